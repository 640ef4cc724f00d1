// The interop event channel "/ws/v1/interop/?ticket=...&after_seq=...": opened with a single-use
// ticket, it greets with {"type":"hello","protocol":"interconnect1","endpoint_id"}, sends the
// endpoint's events after the cursor from its log in the database, then each new one as it is
// logged, and answers {"type":"ping"} with {"type":"pong"}. A channel too far behind, or whose
// cursor the bounded log no longer reaches, is closed with 4410 so that the program catches up
// page by page; an ended sign-in closes it with 4401, a disabled account with 4403.

#include "contract/interop/InteropChannel.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/interop/InteropConnections.h"
#include "contract/interop/InteropEndpoints.h"
#include "contract/interop/InteropSweeper.h"
#include "store/Metrics.h"
#include "store/Store.h"

#include <map>
#include <set>

namespace orvane::server {

namespace {

constexpr int kBehind = 4410;
constexpr int kSignInEnded = 4401;
constexpr int kEndpointGone = 4404;

// From an event's logging to its handing to the channel's writer, for events that come while the
// channel is open (a backlog sent at opening waited for the program, not for the service).
MetricHistogram& deliveryLag = MetricRegistry::global()
                                   .histograms("orvane_event_delivery_lag_seconds",
                                               "Time from logging an event to handing it to its open channel.",
                                               {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30})
                                   .histogram();

std::mutex holdsMutex;
std::map<const Services*, std::set<std::shared_ptr<ChannelHold>>> holds;

class InteropChannel final : public EventChannel {
public:
    InteropChannel(Services& services, std::shared_ptr<ChannelHold> hold, std::int64_t afterSeq)
        : services_(services), hold_(std::move(hold)), cursor_(afterSeq)
    {
        hold_->heardAt.store(nowMs());
        // Listening starts before the log is read, so that nothing logged in between is missed.
        subscription_ = services_.events.subscribe(hold_->endpointId, hold_->wake);
        holdChannel(services_, hold_);
    }

    ~InteropChannel() override { releaseChannel(services_, hold_); }

    std::vector<std::string> opened() override
    {
        std::vector<std::string> frames{json::serialize(
            json::object{{"type", "hello"}, {"protocol", "interconnect1"}, {"endpoint_id", hold_->endpointId}})};
        std::vector<std::string> backlog = pull(false);
        frames.insert(frames.end(), std::make_move_iterator(backlog.begin()), std::make_move_iterator(backlog.end()));
        return frames;
    }

    std::vector<std::string> received(const std::string& frame) override
    {
        heard();
        boost::system::error_code error;
        const json::value value = json::parse(frame, error);
        if (!error && value.is_object() && textOf(value.as_object(), "type") == "ping")
            return {R"({"type":"pong"})"};
        return {};
    }

    std::vector<std::string> due() override
    {
        if (const int code = hold_->endCode.load(); code != 0) {
            closeCode_ = code;
            return {};
        }
        return pull(true);
    }

    void heard() override { hold_->heardAt.store(nowMs()); }

    void closed() override
    {
        subscription_.reset();
        hold_->ended.store(true);
        releaseChannel(services_, hold_);
        // Another channel of the endpoint (the program reconnected) speaks for it now.
        for (const std::shared_ptr<ChannelHold>& other : heldChannels(services_)) {
            if (other->endpointId == hold_->endpointId)
                return;
        }
        // The presence lapse counts from the last sign of life, not from the end of a channel
        // that fell silent.
        Store::Lease lease = services_.store.connection();
        lease->exec("UPDATE interop_endpoints SET channel_seen_at = ? WHERE id = ?",
                    {hold_->heardAt.load(), hold_->endpointId});
    }

    int closing() const override { return closeCode_; }

private:
    // The events after the cursor, or a close when they cannot all be sent.
    std::vector<std::string> pull(bool live)
    {
        if (closeCode_ != 0)
            return {};
        Store::Lease lease = services_.store.connection();
        const std::int64_t backlog = services_.config.interop.channelBacklog;
        // The events first, the log's bounds after, as the catch-up reads them.
        const std::vector<SqlRow> rows =
            lease->query("SELECT seq, body, created_at FROM interop_events WHERE endpoint_id = ? AND seq > ? ORDER BY seq "
                         "LIMIT ?",
                         {hold_->endpointId, cursor_, backlog + 1});
        const std::optional<SqlRow> log =
            lease->queryOne("SELECT last_seq, pruned_seq FROM interop_endpoints WHERE id = ?", {hold_->endpointId});
        if (!log) {
            // Signing out ends the endpoint too: the sign-in is the reason the program is told.
            const std::optional<SqlRow> signIn =
                lease->queryOne("SELECT revoked FROM token_families WHERE id = ?", {hold_->familyId});
            closeCode_ = signIn && signIn->integer(0) != 0 ? kSignInEnded : kEndpointGone;
            return {};
        }
        if (cursor_ < log->integer(1) || cursor_ > log->integer(0) || static_cast<std::int64_t>(rows.size()) > backlog) {
            closeCode_ = kBehind;
            return {};
        }
        std::vector<std::string> frames;
        const std::int64_t now = nowMs();
        for (const SqlRow& row : rows) {
            frames.push_back(row.text(1));
            cursor_ = row.integer(0);
            if (live)
                deliveryLag.observe(static_cast<double>(std::max<std::int64_t>(0, now - row.integer(2))) / 1000.0);
        }
        return frames;
    }

    Services& services_;
    std::shared_ptr<ChannelHold> hold_;
    std::shared_ptr<void> subscription_;
    std::int64_t cursor_;
    int closeCode_ = 0;
};

ChannelOpening refuse(int code, std::string reason)
{
    ChannelOpening opening;
    opening.refuseCode = code;
    opening.refuseReason = std::move(reason);
    return opening;
}

} // namespace

void holdChannel(const Services& services, const std::shared_ptr<ChannelHold>& hold)
{
    std::lock_guard lock(holdsMutex);
    holds[&services].insert(hold);
}

void releaseChannel(const Services& services, const std::shared_ptr<ChannelHold>& hold)
{
    std::lock_guard lock(holdsMutex);
    const auto found = holds.find(&services);
    if (found == holds.end())
        return;
    found->second.erase(hold);
    if (found->second.empty())
        holds.erase(found);
}

std::vector<std::shared_ptr<ChannelHold>> heldChannels(const Services& services)
{
    std::lock_guard lock(holdsMutex);
    const auto found = holds.find(&services);
    return found == holds.end() ? std::vector<std::shared_ptr<ChannelHold>>{}
                                : std::vector<std::shared_ptr<ChannelHold>>(found->second.begin(), found->second.end());
}

ChannelOpening openInteropChannel(Services& services, const Request& request, std::function<void()> wake)
{
    const std::optional<std::int64_t> after = canonicalDecimal(request.queryValue("after_seq").value_or("0"));
    const std::string ticket = request.queryValue("ticket").value_or("");
    if (ticket.empty() || ticket.size() > 512)
        return refuse(kSignInEnded, "ticket");
    if (!after)
        return refuse(1008, "after_seq");

    Store::Lease lease = services.store.connection();
    Request changes;
    auto hold = std::make_shared<ChannelHold>();
    {
        SqlTransaction transaction(*lease);
        const std::int64_t now = nowMs();
        // Single use: the ticket goes whatever follows.
        const std::optional<SqlRow> granted = lease->queryOne(
            "SELECT endpoint_id, user_id, family_id, expires_at FROM interop_tickets WHERE token_hash = ?",
            {tokenHash(ticket)});
        if (granted)
            lease->exec("DELETE FROM interop_tickets WHERE token_hash = ?", {tokenHash(ticket)});
        if (!granted || granted->integer(3) <= now) {
            transaction.commit();
            return refuse(kSignInEnded, "ticket");
        }
        const std::optional<SqlRow> account = lease->queryOne(
            "SELECT f.revoked, u.is_active, u.approval FROM token_families f JOIN users u ON u.id = f.user_id "
            "WHERE f.id = ? AND u.id = ?",
            {granted->text(2), granted->integer(1)});
        if (!account || account->integer(1) == 0 || account->text(2) != "approved") {
            transaction.commit();
            return refuse(4403, "account");
        }
        if (account->integer(0) != 0) {
            transaction.commit();
            return refuse(kSignInEnded, "signed out");
        }
        hold->endpointId = granted->text(0);
        hold->userId = granted->integer(1);
        hold->familyId = granted->text(2);
        const std::optional<SqlRow> before =
            lease->queryOne("SELECT online FROM interop_endpoints WHERE id = ?", {hold->endpointId});
        lease->exec("UPDATE interop_endpoints SET channel_seen_at = ?, online = 1 WHERE id = ?", {now, hold->endpointId});
        // Back, it could answer for its connections again: their lease runs from now.
        const std::int64_t held = now + services.config.interop.connectionLease.count();
        for (const char* side : {"source", "target"}) {
            const std::string column = std::string(side) + "_lease_until";
            lease->exec("UPDATE interop_connections SET " + column + " = ? WHERE status = 'active' AND " + side
                            + "_endpoint_id = ? AND " + column + " < ?",
                        {held, hold->endpointId, held});
        }
        if (before && before->integer(0) == 0)
            announceEndpoint(*lease, changes, services, hold->endpointId);
        transaction.commit();
    }
    services.events.notify(changes.wake);
    hold->wake = std::move(wake);
    ChannelOpening opening;
    opening.channel = std::make_unique<InteropChannel>(services, hold, *after);
    opening.caller.userId = hold->userId;
    opening.caller.familyId = hold->familyId;
    return opening;
}

} // namespace orvane::server

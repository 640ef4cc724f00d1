#include "contract/interop/InteropSweeper.h"

#include "contract/Events.h"
#include "contract/Services.h"
#include "contract/interop/InteropConnections.h"
#include "contract/interop/InteropEndpoints.h"
#include "store/ServiceLog.h"
#include "store/Store.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace orvane::server {

namespace {

// Commands keep their sender for acknowledgements this long.
constexpr std::int64_t kCommandMs = 86'400'000;
// Ids per statement when many are asked about at once.
constexpr std::size_t kIdsPerQuery = 100;

std::string placeholders(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ", ?";
    return text;
}

// Runs `function` on the ids a chunk at a time.
template <class Function>
void inChunks(const std::vector<std::string>& ids, Function function)
{
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerQuery) {
        const std::size_t end = std::min(ids.size(), start + kIdsPerQuery);
        SqlParams params(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
        function(placeholders(end - start), params);
    }
}

} // namespace

InteropSweeper::InteropSweeper(Services& services) : services_(services), thread_([this] { run(); }) {}

InteropSweeper::~InteropSweeper()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

void InteropSweeper::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            sweep();
        } catch (const std::exception& error) {
            logWarning(std::string("interconnect sweep failed: ") + error.what());
        }
        lock.lock();
        stop_.wait_for(lock, services_.config.interop.sweepPeriod, [this] { return stopping_; });
    }
}

void InteropSweeper::renewChannels(std::int64_t now)
{
    // Often enough that an open channel never looks older than a part of the lapse.
    if (now - lastRenewal_ < services_.config.interop.presenceLapse.count() / 4)
        return;
    lastRenewal_ = now;
    const std::vector<std::shared_ptr<ChannelHold>> holds = heldChannels(services_);
    if (holds.empty())
        return;
    // Each channel counts from its own last sign of life, to a quarter second: one that stopped
    // answering (a frozen program) goes offline when a killed one would, while its socket lingers.
    // An open one counts as heard a quarter lapse ago at least: the front's pings, which come once
    // per half of its silence limit, never make one that answers them look gone under a short lapse.
    const std::int64_t recent = now - services_.config.interop.presenceLapse.count() / 4;
    std::map<std::int64_t, std::vector<std::string>> byHeard;
    for (const std::shared_ptr<ChannelHold>& hold : holds) {
        const bool ended = hold->ended.load();
        const bool replaced = std::any_of(holds.begin(), holds.end(), [&](const std::shared_ptr<ChannelHold>& other) {
            return other != hold && other->endpointId == hold->endpointId && !other->ended.load();
        });
        if (ended && replaced)
            continue;
        const std::int64_t heard = hold->heardAt.load() / 250 * 250;
        byHeard[ended ? heard : std::max(heard, recent)].push_back(hold->endpointId);
    }
    Store::Lease lease = services_.store.connection();
    const std::int64_t held = services_.config.interop.connectionLease.count();
    for (const auto& [heard, endpoints] : byHeard) {
        inChunks(endpoints, [&](const std::string& marks, const SqlParams& ids) {
            const auto withIds = [&ids](std::int64_t value) {
                SqlParams params{value, value};
                params.insert(params.end(), ids.begin(), ids.end());
                return params;
            };
            lease->exec("UPDATE interop_endpoints SET channel_seen_at = CASE WHEN channel_seen_at < ? THEN ? "
                        "ELSE channel_seen_at END WHERE id IN (" + marks + ")",
                        withIds(heard));
            // A party whose channel answers could have answered for its connections too: their
            // lease runs from there, so one that was only cut off is still held when it is back.
            for (const char* side : {"source", "target"}) {
                const std::string column = std::string(side) + "_lease_until";
                lease->exec("UPDATE interop_connections SET " + column + " = CASE WHEN " + column + " < ? THEN ? ELSE "
                                + column + " END WHERE status = 'active' AND " + side + "_endpoint_id IN (" + marks + ")",
                            withIds(heard + held));
            }
        });
    }
}

void InteropSweeper::checkSignIns()
{
    const std::vector<std::shared_ptr<ChannelHold>> channels = heldChannels(services_);
    if (channels.empty())
        return;
    std::vector<std::string> families;
    for (const std::shared_ptr<ChannelHold>& hold : channels)
        families.push_back(hold->familyId);
    // 0: still fine; otherwise the close code the channel ends with.
    std::map<std::string, int> verdict;
    for (const std::string& family : families)
        verdict[family] = 4403; // a sign-in that is gone with its account
    Store::Lease lease = services_.store.connection();
    inChunks(families, [&](const std::string& marks, const SqlParams& params) {
        for (const SqlRow& row : lease->query("SELECT f.id, f.revoked, u.is_active, u.approval FROM token_families f "
                                              "JOIN users u ON u.id = f.user_id WHERE f.id IN (" + marks + ")",
                                              params)) {
            const bool allowed = row.integer(2) != 0 && row.text(3) == "approved";
            verdict[row.text(0)] = !allowed ? 4403 : row.integer(1) != 0 ? 4401 : 0;
        }
    });
    for (const std::shared_ptr<ChannelHold>& hold : channels) {
        const int code = verdict[hold->familyId];
        if (code != 0 && hold->endCode.exchange(code) == 0)
            hold->wake();
    }
}

void InteropSweeper::forgiveDowntime(SqlConnection& connection, std::int64_t now)
{
    const std::int64_t period = services_.config.interop.sweepPeriod.count();
    const std::optional<SqlRow> last = connection.queryOne("SELECT swept_at FROM interop_sweeps WHERE id = 1");
    if (!last) {
        connection.exec("INSERT INTO interop_sweeps (id, swept_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", {now});
        return;
    }
    const std::int64_t gap = now - last->integer(0);
    if (gap > 3 * period + 1000) {
        // Nobody could renew or answer while nothing swept: the clocks of what was alive then
        // move on by the time lost, so that a restarted server does not end every collaboration
        // at once and programs have their full lapse to come back.
        const std::int64_t lost = gap - period;
        connection.exec("UPDATE interop_connections SET source_lease_until = source_lease_until + ?, "
                        "target_lease_until = target_lease_until + ? WHERE status = 'active'",
                        {lost, lost});
        connection.exec("UPDATE interop_endpoints SET last_seen_at = last_seen_at + ?, channel_seen_at = CASE WHEN "
                        "channel_seen_at > 0 THEN channel_seen_at + ? ELSE 0 END WHERE online = 1",
                        {lost, lost});
        logWarning("interconnect: nothing swept for " + std::to_string(lost)
                   + " ms; leases and presence moved on by as much");
    }
    connection.exec("UPDATE interop_sweeps SET swept_at = ? WHERE id = 1 AND swept_at < ?", {now, now});
}

void InteropSweeper::sweep()
{
    const InteropTiming& timing = services_.config.interop;
    const std::int64_t now = nowMs();
    renewChannels(now);
    checkSignIns();

    Request changes;
    Store::Lease lease = services_.store.connection();
    {
        SqlTransaction transaction(*lease);
        forgiveDowntime(*lease, now);
        // Endpoints whose heartbeats and channels fell silent.
        const std::int64_t silentSince = now - timing.presenceLapse.count();
        for (const SqlRow& row : lease->query("SELECT id FROM interop_endpoints WHERE online = 1 AND last_seen_at <= ? "
                                              "AND channel_seen_at <= ?",
                                              {silentSince, silentSince})) {
            if (lease->exec("UPDATE interop_endpoints SET online = 0 WHERE id = ? AND online = 1", {row.text(0)}) == 1)
                announceEndpoint(*lease, changes, services_, row.text(0));
        }
        // Connections whose lease a party let lapse, and invitations nobody answered.
        for (const SqlRow& row : lease->query(
                 "SELECT id FROM interop_connections WHERE (status = 'active' AND (source_lease_until <= ? OR "
                 "target_lease_until <= ?)) OR (status = 'pending' AND expires_at <= ?)",
                 {now, now, now})) {
            std::optional<ConnectionRow> connection = loadConnection(*lease, row.text(0));
            if (!connection)
                continue;
            if (connection->active())
                closeLapsedConnection(*lease, changes, *connection, now);
            else
                closeConnection(*lease, changes, *connection);
        }
        // LAN routes nobody renews: one that carried the project waits for the editor's fall back.
        for (const SqlRow& row : lease->query(
                 "SELECT connection_id, verified FROM interop_routes WHERE status = 'active' AND expires_at <= ?", {now})) {
            const std::string status = row.integer(1) != 0 ? "resync_required" : "closed";
            lease->exec("UPDATE interop_routes SET status = ?, updated_at = ? WHERE connection_id = ?",
                        {status, now, row.text(0)});
            if (status == "closed")
                lease->exec("DELETE FROM interop_lan_tickets WHERE connection_id = ?", {row.text(0)});
            const std::optional<ConnectionRow> connection = loadConnection(*lease, row.text(0));
            if (connection && connection->active())
                emitToParties(*lease, changes, *connection, "transport.changed", json::object{});
        }
        // Earlier runs on a computer that went without a word, once they are offline, a newer run
        // of the same program there registered, and no collaboration of theirs waits for them any
        // more: the contacts list each computer once.
        for (const SqlRow& row : lease->query(
                 "SELECT DISTINCT earlier.id FROM interop_endpoints earlier JOIN interop_endpoints newer ON "
                 "newer.user_id = earlier.user_id AND newer.client = earlier.client AND newer.label = earlier.label "
                 "AND newer.created_at > earlier.created_at WHERE earlier.online = 0 AND earlier.label <> '' AND NOT "
                 "EXISTS (SELECT 1 FROM interop_connections c WHERE c.status = 'active' AND (c.source_endpoint_id = "
                 "earlier.id OR c.target_endpoint_id = earlier.id))"))
            retireEndpoint(*lease, changes, row.text(0));
        // Endpoints of runs that ended long ago, with their logs.
        const std::int64_t goneSince = now - timing.endpointRetention.count();
        for (const SqlRow& row : lease->query("SELECT id FROM interop_endpoints WHERE online = 0 AND last_seen_at <= ? "
                                              "AND channel_seen_at <= ?",
                                              {goneSince, goneSince}))
            retireEndpoint(*lease, changes, row.text(0));
        transaction.commit();
    }
    services_.events.notify(changes.wake);

    // The logs keep their bound; what ended long ago goes.
    SqlTransaction transaction(*lease);
    for (const SqlRow& row : lease->query("UPDATE interop_endpoints SET pruned_seq = last_seq - ? "
                                          "WHERE last_seq - ? > pruned_seq RETURNING id, pruned_seq",
                                          {timing.keptEvents, timing.keptEvents}))
        lease->exec("DELETE FROM interop_events WHERE endpoint_id = ? AND seq <= ?", {row.text(0), row.integer(1)});
    lease->exec("DELETE FROM interop_tickets WHERE expires_at <= ?", {now});
    lease->exec("DELETE FROM interop_lan_tickets WHERE expires_at <= ?", {now});
    lease->exec("DELETE FROM interop_commands WHERE created_at <= ?", {now - kCommandMs});
    lease->exec("DELETE FROM interop_connections WHERE status IN ('closed', 'rejected') AND updated_at <= ?",
                {now - timing.closedConnections.count()});
    transaction.commit();
}

} // namespace orvane::server

/*
 * Runs a background thread that ends what has lapsed in the interconnect's tables, pausing for the
 * sweep period between passes. A pass first records that open channels are alive, then checks the
 * sign-ins behind them, and only then looks for silent endpoints, so a live channel is not taken
 * for a silent one. State changes and the events that announce them share one transaction, and
 * channels are woken after its commit. Pruning follows in a second transaction. The mutex guards
 * the stop flag and is free while a pass runs.
 */
#include "contract/InteropSweeper.h"

#include "contract/Events.h"
#include "contract/InteropConnections.h"
#include "contract/InteropEndpoints.h"
#include "contract/Services.h"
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

// A count of 3 gives "?, ?, ?". The caller below asks for at least one mark, because an empty "IN
// ()" is not portable SQL.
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
    // 250 ids make three calls with 100, 100 and 50 marks; an empty list makes none.
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerQuery) {
        const std::size_t end = std::min(ids.size(), start + kIdsPerQuery);
        SqlParams params(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
        function(placeholders(end - start), params);
    }
}

} // namespace

// The thread may enter run() before the constructor returns, so the members it uses must be
// declared ahead of thread_.
InteropSweeper::InteropSweeper(Services& services) : services_(services), thread_([this] { run(); }) {}

InteropSweeper::~InteropSweeper()
{
    {
        // Setting the flag under the mutex keeps the thread from missing it between testing the
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    // Waits for a pass in progress to finish, so the services must outlive this object.
    thread_.join();
}

void InteropSweeper::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        // A pass that throws a std::exception is logged and the next one tries again; an exception
        // that left the thread function would end the process.
        try {
            sweep();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "interconnect sweep failed: %s\n", error.what());
        }
        lock.lock();
        // The condition is tested before sleeping too, so a stop requested during the pass ends
        // the loop without waiting out the period.
        stop_.wait_for(lock, services_.config.interop.sweepPeriod, [this] { return stopping_; });
    }
}

// With a presence lapse of 45,000 ms, the times are written at most once in 11,250 ms, although a
// pass may run every second.
void InteropSweeper::renewChannels(std::int64_t now)
{
    // Often enough that an open channel never looks older than a part of the lapse.
    if (now - lastRenewal_ < services_.config.interop.presenceLapse.count() / 4)
        return;
    lastRenewal_ = now;
    const std::vector<std::shared_ptr<ChannelHold>> holds = heldChannels(services_);
    std::vector<std::string> endpoints;
    for (const std::shared_ptr<ChannelHold>& hold : holds)
        endpoints.push_back(hold->endpointId);
    if (endpoints.empty())
        return;
    Store::Lease lease = services_.store.connection();
    inChunks(endpoints, [&](const std::string& marks, const SqlParams& params) {
        lease->exec("UPDATE interop_endpoints SET channel_seen_at = " + std::to_string(now) + " WHERE id IN (" + marks + ")",
                    params);
    });
    // A channel that ended meanwhile leaves the time it was last heard of, as its close wrote it,
    // unless another channel of its endpoint is open.
    for (const std::shared_ptr<ChannelHold>& hold : holds) {
        // Of two holds on one endpoint, one ended and one open, the open one counts as the
        // replacement, and the time written above stands.
        const bool replaced = std::any_of(holds.begin(), holds.end(), [&](const std::shared_ptr<ChannelHold>& other) {
            return other != hold && other->endpointId == hold->endpointId && !other->ended.load();
        });
        if (hold->ended.load() && !replaced)
            lease->exec("UPDATE interop_endpoints SET channel_seen_at = ? WHERE id = ?",
                        {hold->heardAt.load(), hold->endpointId});
    }
}

// Stores a close code on holds whose sign-in no longer counts and wakes them; the closing itself
// is not done here.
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
    // The join below returns no row for a family or user that is gone, so this entry stays; a row
    // that is found overwrites it.
    for (const std::string& family : families)
        verdict[family] = 4403; // a sign-in that is gone with its account
    Store::Lease lease = services_.store.connection();
    inChunks(families, [&](const std::string& marks, const SqlParams& params) {
        for (const SqlRow& row : lease->query("SELECT f.id, f.revoked, u.is_active, u.approval FROM token_families f "
                                              "JOIN users u ON u.id = f.user_id WHERE f.id IN (" + marks + ")",
                                              params)) {
            const bool allowed = row.integer(2) != 0 && row.text(3) == "approved";
            // The state of the account outranks revocation: a revoked family gives 4403 when its
            // user is inactive or not approved, and 4401 otherwise.
            verdict[row.text(0)] = !allowed ? 4403 : row.integer(1) != 0 ? 4401 : 0;
        }
    });
    for (const std::shared_ptr<ChannelHold>& hold : channels) {
        const int code = verdict[hold->familyId];
        // The exchange returns the previous code, so a hold is woken only when its code leaves 0,
        // not again on each later pass that finds the same sign-in refused.
        if (code != 0 && hold->endCode.exchange(code) == 0)
            hold->wake();
    }
}

void InteropSweeper::sweep()
{
    const InteropTiming& timing = services_.config.interop;
    // One clock reading serves the whole pass, so the renewed presence times and the cut-offs
    // below are measured from the same moment.
    const std::int64_t now = nowMs();
    renewChannels(now);
    checkSignIns();

    // No client asked for this pass; the object is handed to the helpers below, and its wake list
    // is read back for the notify.
    Request changes;
    Store::Lease lease = services_.store.connection();
    {
        SqlTransaction transaction(*lease);
        // Endpoints whose heartbeats and channels fell silent.
        const std::int64_t silentSince = now - timing.presenceLapse.count();
        // Both times must be old: a heartbeat from 10 s ago keeps an endpoint online even if its
        // channel was last seen a minute ago.
        for (const SqlRow& row : lease->query("SELECT id FROM interop_endpoints WHERE online = 1 AND last_seen_at <= ? "
                                              "AND channel_seen_at <= ?",
                                              {silentSince, silentSince})) {
            // The update tests online again and its row count decides, so an endpoint is announced
            // only when this statement took it offline.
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
            // The query selects two statuses, so the other branch is for invitations past their
            // expiry.
            if (connection->active())
                closeLapsedConnection(*lease, changes, *connection, now);
            else
                closeConnection(*lease, changes, *connection);
        }
        // LAN routes nobody renews: one that carried the project waits for the editor's fall back.
        for (const SqlRow& row : lease->query(
                 "SELECT connection_id, verified FROM interop_routes WHERE status = 'active' AND expires_at <= ?", {now})) {
            // A verified route keeps its LAN tickets at this step, an unverified one loses them.
            // Either way the row leaves 'active', so the next pass does not pick it up again.
            const std::string status = row.integer(1) != 0 ? "resync_required" : "closed";
            lease->exec("UPDATE interop_routes SET status = ?, updated_at = ? WHERE connection_id = ?",
                        {status, now, row.text(0)});
            if (status == "closed")
                lease->exec("DELETE FROM interop_lan_tickets WHERE connection_id = ?", {row.text(0)});
            const std::optional<ConnectionRow> connection = loadConnection(*lease, row.text(0));
            if (connection && connection->active())
                emitToParties(*lease, changes, *connection, "transport.changed", json::object{});
        }
        // Endpoints of runs that ended long ago, with their logs.
        const std::int64_t goneSince = now - timing.endpointRetention.count();
        // This comes after the offline step, so an endpoint silent for the whole retention is
        // first taken offline and announced, then retired, even within one pass.
        for (const SqlRow& row : lease->query("SELECT id FROM interop_endpoints WHERE online = 0 AND last_seen_at <= ? "
                                              "AND channel_seen_at <= ?",
                                              {goneSince, goneSince}))
            retireEndpoint(*lease, changes, row.text(0));
        transaction.commit();
    }
    // Waking before the commit could let a channel read its log and find nothing new. If the
    // transaction throws, this line is not reached and nobody is woken for changes that were
    // rolled back.
    services_.events.notify(changes.wake);

    // The logs keep their bound; what ended long ago goes.
    SqlTransaction transaction(*lease);
    // With 1000 events kept and last_seq at 2500, pruned_seq becomes 1500 and events 1501 to 2500
    // remain. The condition passes over endpoints with nothing more to prune, so pruned_seq only
    // grows here.
    for (const SqlRow& row : lease->query("UPDATE interop_endpoints SET pruned_seq = last_seq - ? "
                                          "WHERE last_seq - ? > pruned_seq RETURNING id, pruned_seq",
                                          {timing.keptEvents, timing.keptEvents}))
        lease->exec("DELETE FROM interop_events WHERE endpoint_id = ? AND seq <= ?", {row.text(0), row.integer(1)});
    lease->exec("DELETE FROM interop_tickets WHERE expires_at <= ?", {now});
    lease->exec("DELETE FROM interop_lan_tickets WHERE expires_at <= ?", {now});
    lease->exec("DELETE FROM interop_commands WHERE created_at <= ?", {now - kCommandMs});
    // Limited to ended connections: an active or pending one stays, however old its updated_at is.
    lease->exec("DELETE FROM interop_connections WHERE status IN ('closed', 'rejected') AND updated_at <= ?",
                {now - timing.closedConnections.count()});
    transaction.commit();
}

} // namespace orvane::server

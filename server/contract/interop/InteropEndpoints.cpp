/*
 * Builds the records that describe an account's endpoints, works out whether each is online, and
 * tells other endpoints when one changes. Online state comes from two stored timestamps compared
 * with the clock at read time; the online column is written here but not read. Announcements take
 * their record from the same builder as the lists, so both have one shape. Nothing here opens a
 * transaction, so a caller that needs the steps of an ending to hold together must wrap them.
 */
#include "contract/interop/InteropEndpoints.h"

#include "contract/Events.h"
#include "contract/Services.h"
#include "contract/interop/InteropConnections.h"
#include "contract/social/Contacts.h"
#include "store/Store.h"

#include <algorithm>
#include <set>

namespace orvane::server {

// The later of the two signs of life counts, so an open channel keeps an endpoint online without
// heartbeats and the other way round. The bound is strict: with a lapse of 60000 and now at
// 100000, a sign at 40001 is online and one at 40000 is not.
bool endpointOnline(const InteropTiming& timing, std::int64_t lastSeenAt, std::int64_t channelSeenAt, std::int64_t now)
{
    return std::max(lastSeenAt, channelSeenAt) > now - timing.presenceLapse.count();
}

json::array interopEndpointRecords(SqlConnection& connection, const Services& services, std::int64_t ownerId,
                                   std::int64_t viewerId)
{
    const std::int64_t now = nowMs();
    // Asked once, since the answer depends on the two accounts and not on the endpoint.
    const bool invitable = mayContact(connection, viewerId, ownerId);
    json::array records;
    for (const SqlRow& row : connection.query(
             "SELECT id, label, client, capabilities, last_seen_at, channel_seen_at FROM interop_endpoints "
             "WHERE user_id = ? ORDER BY created_at, id",
             {ownerId})) {
        const bool online = endpointOnline(services.config.interop, row.integer(4), row.integer(5), now);
        json::object record{{"id", row.text(0)},
                            {"client", row.text(2)},
                            {"online", online},
                            {"connectable", online && invitable},
                            {"capabilities", storedObject(row.text(3))},
                            {"user_id", ownerId},
                            // The member id people know each other by is the account number.
                            {"member_id", std::to_string(ownerId)}};
        // An endpoint registered without a label has none: the program names it by its client.
        if (!row.text(1).empty())
            record["label"] = row.text(1);
        records.push_back(std::move(record));
    }
    return records;
}

// Gathers the recipients' ids in a set, so an endpoint that is both a friend's and a connection's
// peer gets one event. An unknown id is ignored.
void announceEndpoint(SqlConnection& connection, Request& request, const Services& services, std::string_view endpointId)
{
    const std::optional<SqlRow> owner =
        connection.queryOne("SELECT user_id FROM interop_endpoints WHERE id = ?", {std::string(endpointId)});
    if (!owner)
        return;
    const std::int64_t userId = owner->integer(0);
    json::object record;
    // The record is built with the owner as viewer and sent unchanged to every recipient, so
    // "connectable" in it is not worked out per recipient.
    for (const json::value& value : interopEndpointRecords(connection, services, userId, userId)) {
        if (value.as_object().at("id").as_string() == endpointId)
            record = value.as_object();
    }
    std::set<std::string> told;
    std::vector<std::int64_t> users = friendsOf(connection, userId);
    users.push_back(userId);
    for (const std::int64_t user : users) {
        for (const SqlRow& row : connection.query("SELECT id FROM interop_endpoints WHERE user_id = ?", {user}))
            told.insert(row.text(0));
    }
    // A peer's account need not be among the friends, so the open connections are searched as
    // well.
    for (const SqlRow& row : connection.query(
             "SELECT source_endpoint_id, target_endpoint_id FROM interop_connections "
             "WHERE status IN ('pending', 'active') AND (source_endpoint_id = ? OR target_endpoint_id = ?)",
             {std::string(endpointId), std::string(endpointId)}))
        told.insert(row.text(0) == endpointId ? row.text(1) : row.text(0));
    // The owner's own endpoints were added above, this one among them.
    told.erase(std::string(endpointId));
    for (const std::string& id : told)
        appendEvent(connection, request, id, "endpoint.changed", json::object{{"endpoint", record}});
}

void endEndpoint(SqlConnection& connection, Request& request, const Services& services, std::string_view endpointId)
{
    const std::string id(endpointId);
    // Both timestamps must go to zero, as either one alone could still count as online in the
    // announced record. The announcement comes before the retirement because it reads this row and
    // the connections that retiring ends.
    connection.exec("UPDATE interop_endpoints SET online = 0, last_seen_at = 0, channel_seen_at = 0 WHERE id = ?", {id});
    announceEndpoint(connection, request, services, id);
    retireEndpoint(connection, request, id);
}

void endEndpointsOfSignIn(SqlConnection& connection, Request& request, const Services& services,
                          const std::string& familyId)
{
    // An empty id would match every endpoint stored with an empty family_id.
    if (familyId.empty())
        return;
    for (const SqlRow& row : connection.query("SELECT id FROM interop_endpoints WHERE family_id = ?", {familyId})) {
        const std::string id = row.text(0);
        endEndpoint(connection, request, services, id);
        // Its own channel is not woken: the sweep closes it for the ended sign-in within a moment,
        // after the program has taken its sign-out in.
        request.wake.erase(std::remove(request.wake.begin(), request.wake.end(), id), request.wake.end());
    }
}

} // namespace orvane::server

// The interconnect service: what it offers, the endpoints that running programs and phones
// register, their heartbeats, the tickets of the event channel and the catch-up of an endpoint's
// numbered events.
//
// A phone app ("tavimo") uses the same routes as the program: it registers (client "tavimo",
// capabilities {"control": true, ...}), heartbeats, opens the event channel with a ticket, and
// takes part in connections (decision, renew). On a connection with the "control" scope it posts
// its lamp devices to "connections/{id}/devices/" and receives each control of the other side as
// a "control.requested" event ({"command_id", "endpoint_id", "device_id", "action", "params"});
// it answers each with "connections/{id}/commands/{command_id}/ack/" ({"endpoint_id", "status",
// "detail"}), which reaches the sender as "command.result".

#include "contract/interop/InteropRoutes.h"

#include "contract/Events.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/interop/InteropConnections.h"
#include "contract/interop/InteropEndpoints.h"
#include "store/Store.h"

#include <algorithm>

namespace orvane::server {

namespace {

constexpr std::string_view kChannelPath = "/ws/v1/interop/";
// More endpoints than this per account are refused; offline ones of earlier runs make room.
constexpr std::int64_t kEndpointsPerUser = 32;
constexpr std::size_t kRegistrationBytes = 4096;
constexpr std::int64_t kEventPage = 100;

[[noreturn]] void throwInvalidEndpoint()
{
    refuse(400, "登记信息不完整。", "invalid_endpoint");
}

bool isClientName(std::string_view text)
{
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

// A small JSON object of the registration, kept as it came; refused when it is no object or too big.
std::string registrationObject(const json::object& body, std::string_view key, bool required)
{
    const json::value* value = body.if_contains(key);
    if (!value) {
        if (required)
            throwInvalidEndpoint();
        return "{}";
    }
    if (!value->is_object())
        throwInvalidEndpoint();
    std::string text = json::serialize(*value);
    if (text.size() > kRegistrationBytes)
        throwInvalidEndpoint();
    return text;
}

// The caller's endpoint named in the path; 404 for anything else (also one that was retired:
// the program registers anew when it hears so).
std::string ownEndpointOfPath(SqlConnection& connection, const Request& request)
{
    const std::string& id = request.params.at(0);
    if (!ownsEndpoint(connection, request, id))
        throwNotFound();
    return id;
}

Reply capabilities(Services&, Request& request)
{
    return Reply::json(200, json::object{{"protocol", "interconnect1"},
                                         {"implemented", true},
                                         {"max_snapshot_bytes", kMaxSnapshotBytes},
                                         {"resource_folders", json::object{{"protocol", "interconnect-space1"}}},
                                         {"transport", json::object{{"protocol", "lan-sync1"}}},
                                         {"authenticated", request.caller.signedIn()}});
}

Reply registerEndpoint(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const std::string client = textOf(body, "client");
    if (!isClientName(client))
        throwInvalidEndpoint();
    const std::string capabilities = registrationObject(body, "capabilities", true);
    const std::string device = registrationObject(body, "device", false);
    const std::string instance = textOf(body, "instance_id");
    const std::string label = textOf(body, "label");
    if (instance.size() > 64 || label.size() > 320 || (body.contains("label") && !body.at("label").is_string()))
        throwInvalidEndpoint();

    const std::int64_t user = request.caller.userId;
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const std::int64_t now = nowMs();
    // The same run registering again (after it forgot its endpoint) replaces the endpoint it had.
    if (!instance.empty()) {
        for (const SqlRow& row : lease->query("SELECT id FROM interop_endpoints WHERE user_id = ? AND instance_id = ?",
                                              {user, instance}))
            retireEndpoint(*lease, request, row.text(0));
    }
    const std::vector<SqlRow> existing = lease->query(
        "SELECT id, last_seen_at, channel_seen_at FROM interop_endpoints WHERE user_id = ? "
        "ORDER BY last_seen_at, created_at",
        {user});
    auto count = static_cast<std::int64_t>(existing.size());
    for (const SqlRow& row : existing) {
        if (count < kEndpointsPerUser)
            break;
        if (!endpointOnline(services.config.interop, row.integer(1), row.integer(2), now)) {
            retireEndpoint(*lease, request, row.text(0));
            --count;
        }
    }
    if (count >= kEndpointsPerUser)
        refuse(409, "登记的设备过多，请先关闭其他设备。", "too_many_endpoints");
    // Earlier runs of the program on the same computer that went without a word (killed, crashed)
    // are replaced by this one, unless a collaboration of theirs still waits for them: the
    // contacts list each computer once.
    if (!label.empty()) {
        for (const SqlRow& row : lease->query(
                 "SELECT id, last_seen_at, channel_seen_at FROM interop_endpoints e WHERE user_id = ? AND client = ? "
                 "AND label = ? AND NOT EXISTS (SELECT 1 FROM interop_connections c WHERE c.status = 'active' AND "
                 "(c.source_endpoint_id = e.id OR c.target_endpoint_id = e.id))",
                 {user, client, label})) {
            if (!endpointOnline(services.config.interop, row.integer(1), row.integer(2), now))
                retireEndpoint(*lease, request, row.text(0));
        }
    }
    const std::string id = newUuid();
    lease->exec("INSERT INTO interop_endpoints (id, user_id, client, instance_id, label, registration, capabilities, "
                "created_at, last_seen_at, online, family_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                {id, user, client, instance, label, json::serialize(json::object{{"device", json::parse(device)}}),
                 capabilities, now, now, request.caller.familyId});
    announceEndpoint(*lease, request, services, id);
    json::object record;
    for (const json::value& value : interopEndpointRecords(*lease, services, user, user)) {
        if (value.as_object().at("id").as_string() == id)
            record = value.as_object();
    }
    transaction.commit();
    return Reply::json(201, record);
}

Reply listEndpoints(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    return Reply::json(200, json::object{{"results", interopEndpointRecords(*lease, services, request.caller.userId,
                                                                            request.caller.userId)}});
}

Reply heartbeat(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const std::string id = ownEndpointOfPath(*lease, request);
    // The program quits: its peers hear so now, not when its presence lapses.
    if (textOf(body, "state") == "closed") {
        endEndpoint(*lease, request, services, id);
        transaction.commit();
        return Reply::json(200, json::object{{"ok", true}});
    }
    const std::optional<SqlRow> before = lease->queryOne("SELECT online FROM interop_endpoints WHERE id = ?", {id});
    lease->exec("UPDATE interop_endpoints SET last_seen_at = ?, foreground = ?, online = 1 WHERE id = ?",
                {nowMs(), std::int64_t{boolOf(body, "foreground") ? 1 : 0}, id});
    if (before && before->integer(0) == 0)
        announceEndpoint(*lease, request, services, id);
    transaction.commit();
    return Reply::json(200, json::object{{"ok", true}});
}

Reply issueTicket(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const std::string endpointId = textOf(body, "endpoint_id");
    Store::Lease lease = services.store.connection();
    if (!ownsEndpoint(*lease, request, endpointId))
        throwNotFound();
    const std::string ticket = newToken();
    const std::int64_t now = nowMs();
    const auto lifetime = services.config.interop.channelTicket.count();
    lease->exec("DELETE FROM interop_tickets WHERE expires_at < ?", {now});
    lease->exec("INSERT INTO interop_tickets (token_hash, endpoint_id, user_id, family_id, expires_at) "
                "VALUES (?, ?, ?, ?, ?)",
                {tokenHash(ticket), endpointId, request.caller.userId, request.caller.familyId, now + lifetime});
    return Reply::json(201, json::object{{"ticket", ticket}, {"ws_path", kChannelPath}, {"expires_in", lifetime / 1000}});
}

Reply listEvents(Services& services, Request& request)
{
    const std::optional<std::int64_t> after = canonicalDecimal(request.queryValue("after_seq").value_or("0"));
    if (!after)
        throwBadRequest("事件游标无效。", "invalid_cursor");
    std::int64_t limit = kEventPage;
    if (const std::optional<std::string> text = request.queryValue("limit")) {
        const std::optional<std::int64_t> asked = canonicalDecimal(*text);
        limit = std::clamp<std::int64_t>(asked.value_or(kEventPage), 1, kEventPage);
    }
    Store::Lease lease = services.store.connection();
    const std::string id = ownEndpointOfPath(*lease, request);
    // The events first, the log's bounds after: a log pruned meanwhile then answers a fresh start.
    const std::vector<SqlRow> rows = lease->query(
        "SELECT seq, body FROM interop_events WHERE endpoint_id = ? AND seq > ? ORDER BY seq LIMIT ?",
        {id, *after, limit + 1});
    const std::optional<SqlRow> log =
        lease->queryOne("SELECT last_seq, pruned_seq FROM interop_endpoints WHERE id = ?", {id});
    if (!log)
        throwNotFound();
    if (*after < log->integer(1) || *after > log->integer(0)) {
        Reply reply = Reply::json(410, json::object{{"detail", "事件记录已更新，请重新同步。"},
                                                    {"code", "resync_required"},
                                                    {"fresh_cursor", std::to_string(log->integer(0))}});
        return reply;
    }
    json::array results;
    std::int64_t next = *after;
    for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < limit; ++i) {
        boost::system::error_code error;
        json::value event = json::parse(rows[i].text(1), error);
        if (!error)
            results.push_back(std::move(event));
        next = rows[i].integer(0);
    }
    return Reply::json(200, json::object{{"results", std::move(results)},
                                         {"more", static_cast<std::int64_t>(rows.size()) > limit},
                                         {"next_seq", std::to_string(next)}});
}

} // namespace

void addInteropRoutes(Router& router)
{
    const std::string root(kInteropRoot);
    router.add({"GET", root + "capabilities/", Access::Anyone, capabilities});
    router.add({"POST", root + "endpoints/", Access::SignedIn, registerEndpoint, false, BodyKind::Small, 32 << 10});
    router.add({"GET", root + "endpoints/", Access::SignedIn, listEndpoints});
    router.add({"POST", root + "endpoints/{id}/heartbeat/", Access::SignedIn, heartbeat, false, BodyKind::Small, 4 << 10});
    router.add({"GET", root + "endpoints/{id}/events/", Access::SignedIn, listEvents});
    router.add({"POST", root + "tickets/", Access::SignedIn, issueTicket, false, BodyKind::Small, 4 << 10});
    addInteropConnectionRoutes(router);
    addInteropSyncRoutes(router);
}

} // namespace orvane::server

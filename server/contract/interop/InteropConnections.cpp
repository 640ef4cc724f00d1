/*
 * Loads connections, decides whether a caller may act on one, and closes them. A ConnectionRow is
 * a copy of the database row, and the closing functions keep it in step with what they write so
 * that it can be turned into JSON straight away. Handlers first obtain a Party, which proves the
 * caller's endpoint, and then call requireActive for state and scope. Closing by a party, by a
 * lapsed lease, by separating two users or by retiring an endpoint ends in endConnection, which
 * acts only while the connection is pending or active. Nothing here commits; that is left to the
 * caller.
 */
#include "contract/interop/InteropConnections.h"

#include "contract/Events.h"
#include "contract/interop/InteropEndpoints.h"
#include "store/Store.h"


namespace orvane::server {

namespace {

// rowOf reads these by position, so the order is binding: a new column goes at the end, with its
// index added there.
constexpr std::string_view kConnectionColumns =
    "id, status, source_endpoint_id, target_endpoint_id, source_user_id, target_user_id, scopes, editing_mode, "
    "editor_endpoint_id, epoch, expires_at, source_lease_until, target_lease_until, source_paused, target_paused, "
    "closed_reason, source_lapsed, target_lapsed, source_pause_reason, target_pause_reason";

ConnectionRow rowOf(const SqlRow& row)
{
    ConnectionRow connection;
    connection.id = row.text(0);
    connection.status = row.text(1);
    connection.source = row.text(2);
    connection.target = row.text(3);
    connection.sourceUser = row.integer(4);
    connection.targetUser = row.integer(5);
    // Scopes that cannot be read leave the list empty, so hasScope refuses every operation that
    // needs one instead of the load failing.
    boost::system::error_code error;
    json::value scopes = json::parse(row.text(6), error);
    if (!error && scopes.is_array())
        connection.scopes = std::move(scopes.as_array());
    connection.editingMode = row.text(7);
    connection.editor = row.text(8);
    connection.epoch = row.integer(9);
    connection.expiresAt = row.integer(10);
    connection.sourceLease = row.integer(11);
    connection.targetLease = row.integer(12);
    connection.sourcePaused = row.integer(13) != 0;
    connection.targetPaused = row.integer(14) != 0;
    connection.closedReason = row.text(15);
    connection.sourceLapsed = row.integer(16) != 0;
    connection.targetLapsed = row.integer(17) != 0;
    connection.sourcePauseReason = row.text(18);
    connection.targetPauseReason = row.text(19);
    return connection;
}

[[noreturn]] void throwNotParty()
{
    refuse(403, "无权操作此连接。", "not_party");
}

} // namespace

// Exact comparison; entries that are not strings are passed over.
bool ConnectionRow::hasScope(std::string_view scope) const
{
    for (const json::value& value : scopes) {
        if (value.is_string() && value.as_string() == scope)
            return true;
    }
    return false;
}

std::optional<ConnectionRow> loadConnection(SqlConnection& connection, std::string_view id)
{
    // A malformed id is answered like an unknown one, without a query.
    if (!isCanonicalUuid(id))
        return std::nullopt;
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT " + std::string(kConnectionColumns) + " FROM interop_connections WHERE id = ?", {std::string(id)});
    if (!row)
        return std::nullopt;
    return rowOf(*row);
}

namespace {

// The endpoints of the parties flagged, in the order of their ids.
json::array partiesFlagged(const ConnectionRow& row, bool source, bool target)
{
    json::array ids;
    if (source)
        ids.emplace_back(row.source);
    if (target)
        ids.emplace_back(row.target);
    // Sorted by id so that the order does not reveal or depend on which side invited: source
    // "b..." and target "a..." give the target first.
    if (ids.size() == 2 && ids[1].as_string() < ids[0].as_string())
        std::swap(ids[0], ids[1]);
    return ids;
}

// Ends a connection for the reason given; nothing when it had ended already.
void endConnection(SqlConnection& connection, Request& request, ConnectionRow& row, std::string_view reason,
                   bool sourceLapsed, bool targetLapsed)
{
    const std::int64_t now = nowMs();
    // The status condition makes closing happen once. If the connection has ended before, no row
    // changes, and the return below leaves the caller's row untouched and sends no second event.
    if (connection.exec("UPDATE interop_connections SET status = 'closed', source_lease_until = 0, "
                        "target_lease_until = 0, closed_reason = ?, source_lapsed = ?, target_lapsed = ?, "
                        "updated_at = ? WHERE id = ? AND status IN ('pending', 'active')",
                        {std::string(reason), std::int64_t{sourceLapsed}, std::int64_t{targetLapsed}, now, row.id})
        == 0)
        return;
    // What belongs to an open connection goes with it: its route is closed, its tickets and
    // announced devices are deleted. No transport.changed is sent, as connection.changed already
    // tells both sides.
    connection.exec("UPDATE interop_routes SET status = 'closed', updated_at = ? WHERE connection_id = ?", {now, row.id});
    connection.exec("DELETE FROM interop_lan_tickets WHERE connection_id = ?", {row.id});
    connection.exec("DELETE FROM interop_devices WHERE connection_id = ?", {row.id});
    // Must come before the event, whose payload is built from this row; otherwise the parties
    // would be sent the old status.
    row.status = "closed";
    row.sourceLease = 0;
    row.targetLease = 0;
    row.closedReason = reason;
    row.sourceLapsed = sourceLapsed;
    row.targetLapsed = targetLapsed;
    emitToParties(connection, request, row, "connection.changed", json::object{{"connection", connectionJson(row, now)}});
}

} // namespace

// The form in which clients see a connection. "usable" and "lease_ready" differ: at time 1000 an
// active connection with leases up to 1500 and 900 is usable but not ready. A lease ending exactly
// at now counts as over, as in closeLapsedConnection.
json::object connectionJson(const ConnectionRow& row, std::int64_t now)
{
    json::object record{{"id", row.id},
                        {"status", row.status},
                        {"usable", row.active()},
                        {"scopes", row.scopes},
                        {"source_endpoint_id", row.source},
                        {"target_endpoint_id", row.target},
                        {"editing_mode", row.editingMode},
                        {"editor_endpoint_id", row.editor},
                        {"epoch", row.epoch},
                        {"expires_at", isoTime(row.expiresAt)},
                        {"lease_ready", row.active() && row.sourceLease > now && row.targetLease > now},
                        {"paused_endpoint_ids", partiesFlagged(row, row.sourcePaused, row.targetPaused)}};
    // Keyed by endpoint id, and present only when a paused side has given a reason; a pause
    // without one still shows in paused_endpoint_ids.
    json::object reasons;
    if (row.sourcePaused && !row.sourcePauseReason.empty())
        reasons[row.source] = row.sourcePauseReason;
    if (row.targetPaused && !row.targetPauseReason.empty())
        reasons[row.target] = row.targetPauseReason;
    if (!reasons.empty())
        record["pause_reasons"] = std::move(reasons);
    if (row.status == "closed") {
        // Rows closed before the reason was kept were closed by a party or unanswered.
        record["closed_reason"] = row.closedReason.empty() ? "closed" : row.closedReason;
        if (row.closedReason == "lease_lapsed")
            record["lapsed_endpoint_ids"] = partiesFlagged(row, row.sourceLapsed, row.targetLapsed);
    }
    return record;
}

// The format is tested first, so a malformed id gives false without a query.
bool ownsEndpoint(SqlConnection& connection, const Request& request, std::string_view endpointId)
{
    return isCanonicalUuid(endpointId)
        && connection.queryOne("SELECT 1 FROM interop_endpoints WHERE id = ? AND user_id = ?",
                               {std::string(endpointId), request.caller.userId});
}

// Empty for an unknown endpoint, so a comparison with a client name simply fails.
std::string endpointClient(SqlConnection& connection, std::string_view endpointId)
{
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT client FROM interop_endpoints WHERE id = ?", {std::string(endpointId)});
    return row ? row->text(0) : std::string();
}

// Gives the connection as seen from one endpoint, with the other as peer. An account that takes no
// part gets 404, as if the connection did not exist; one that does but names a wrong or foreign
// endpoint gets 403.
Party requireParty(SqlConnection& connection, const Request& request, std::string_view connectionId,
                   std::string_view endpointId)
{
    std::optional<ConnectionRow> row = loadConnection(connection, connectionId);
    if (!row || !row->takesPart(request.caller.userId))
        throwNotFound();
    if ((endpointId != row->source && endpointId != row->target) || !ownsEndpoint(connection, request, endpointId))
        throwNotParty();
    Party party{std::move(*row), std::string(endpointId), {}};
    // Taken from party.connection because row has just been moved from.
    party.peerId = party.connection.peerOf(endpointId);
    return party;
}

// For requests that name no endpoint: finds the side that belongs to the caller. If one account
// owns both endpoints, the source is chosen.
Party requirePartyOfCaller(SqlConnection& connection, const Request& request, std::string_view connectionId)
{
    std::optional<ConnectionRow> row = loadConnection(connection, connectionId);
    if (!row || !row->takesPart(request.caller.userId))
        throwNotFound();
    const std::string own = ownsEndpoint(connection, request, row->source) ? row->source
        : ownsEndpoint(connection, request, row->target)                  ? row->target
                                                                           : std::string();
    // Possible although the account takes part, because an endpoint may have been retired while
    // its connection rows remain.
    if (own.empty())
        throwNotParty();
    return requireParty(connection, request, connectionId, own);
}

// State comes before scope: a closed connection gives 409 even if the scope is missing too. An
// empty scope checks the state alone, as renewing a lease needs.
void requireActive(const ConnectionRow& row, std::string_view scope)
{
    if (!row.active())
        refuse(409, "连接不可用。", "connection_not_active");
    if (!scope.empty() && !row.hasScope(scope))
        refuse(403, "连接未授权此操作。", "scope_missing");
}

// Appends one event per endpoint, each with the same payload, so it must hold nothing meant for
// one side only.
void emitToParties(SqlConnection& connection, Request& request, const ConnectionRow& row, std::string_view type,
                   const json::object& payload)
{
    appendEvent(connection, request, row.source, type, payload, row.id);
    appendEvent(connection, request, row.target, type, payload, row.id);
}

// Ends the transport route but not the connection. Tickets are deleted in any case; the event goes
// out only if an open route was closed and the connection is active, so a second call stays
// silent.
void closeRoute(SqlConnection& connection, Request& request, const ConnectionRow& row)
{
    const std::int64_t changed = connection.exec(
        "UPDATE interop_routes SET status = 'closed', updated_at = ? WHERE connection_id = ? AND status <> 'closed'",
        {nowMs(), row.id});
    connection.exec("DELETE FROM interop_lan_tickets WHERE connection_id = ?", {row.id});
    if (changed > 0 && row.active())
        emitToParties(connection, request, row, "transport.changed", json::object{});
}

void closeConnection(SqlConnection& connection, Request& request, ConnectionRow& row)
{
    endConnection(connection, request, row, "closed", false, false);
}

// Closes an active connection once either lease is over and records which side let it lapse. With
// now at 5000, a source lease of 5000 and a target lease of 8000, only the source is marked.
void closeLapsedConnection(SqlConnection& connection, Request& request, ConnectionRow& row, std::int64_t now)
{
    const bool source = row.sourceLease <= now;
    const bool target = row.targetLease <= now;
    // The active check keeps pending invitations out: their leases are granted only on acceptance.
    if (row.active() && (source || target))
        endConnection(connection, request, row, "lease_lapsed", source, target);
}

namespace {

// Closes each open connection the query (of their ids) finds.
void closeFound(SqlConnection& connection, Request& request, const std::string& sql, const SqlParams& params)
{
    // The query gives ids only; each row is loaded in full because closing updates it and sends it
    // to both parties.
    for (const SqlRow& found : connection.query(sql, params)) {
        if (std::optional<ConnectionRow> row = loadConnection(connection, found.text(0)))
            closeConnection(connection, request, *row);
    }
}

} // namespace

// Either user may have been the one who invited, hence both directions and the parameters a, b, b,
// a.
void closeConnectionsBetween(SqlConnection& connection, Request& request, std::int64_t a, std::int64_t b)
{
    closeFound(connection, request,
               "SELECT id FROM interop_connections WHERE status IN ('pending', 'active') AND "
               "((source_user_id = ? AND target_user_id = ?) OR (source_user_id = ? AND target_user_id = ?))",
               {a, b, b, a});
}

// Closes the endpoint's connections before deleting it, so the other parties are told and no open
// connection is left pointing to an endpoint that is gone.
void retireEndpoint(SqlConnection& connection, Request& request, std::string_view endpointId)
{
    closeFound(connection, request,
               "SELECT id FROM interop_connections WHERE status IN ('pending', 'active') "
               "AND (source_endpoint_id = ? OR target_endpoint_id = ?)",
               {std::string(endpointId), std::string(endpointId)});
    connection.exec("DELETE FROM interop_endpoints WHERE id = ?", {std::string(endpointId)});
    // Its open channels look once more and find it gone.
    request.wake.emplace_back(endpointId);
}

// Missing and malformed ids both come back empty, so callers need to test for empty only.
std::string canonicalId(const json::object& body, std::string_view key)
{
    std::string text = textOf(body, key);
    return isCanonicalUuid(text) ? text : std::string();
}

} // namespace orvane::server

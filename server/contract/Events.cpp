/*
 * Numbers an event and stores it in an endpoint's log, then leaves the endpoint in the request's
 * wake list; the per-user form repeats this for each endpoint the user has.
 */
#include "contract/Events.h"

#include "store/Store.h"

namespace orvane::server {

bool appendEvent(SqlConnection& connection, Request& request, std::string_view endpointId, std::string_view type,
                 const json::object& payload, std::string_view connectionId)
{
    // Increment and read are one statement, so two appends cannot get the same number: a last_seq
    // of 41 gives 42 to this event alone.
    const std::optional<SqlRow> row = connection.queryOne(
        "UPDATE interop_endpoints SET last_seq = last_seq + 1 WHERE id = ? RETURNING last_seq", {std::string(endpointId)});
    if (!row)
        return false;
    const std::int64_t seq = row->integer(0);
    // The body carries the number as text, while the row keeps it as an integer that can be
    // compared.
    json::object event{{"seq", std::to_string(seq)}, {"type", type}, {"payload", payload}};
    if (!connectionId.empty())
        event["connection_id"] = connectionId;
    connection.exec("INSERT INTO interop_events (endpoint_id, seq, body, created_at) VALUES (?, ?, ?, ?)",
                    {std::string(endpointId), seq, json::serialize(event), nowMs()});
    request.wake.emplace_back(endpointId);
    return true;
}

void appendEventForUser(SqlConnection& connection, Request& request, std::int64_t userId, std::string_view type,
                        const json::object& payload)
{
    for (const SqlRow& row : connection.query("SELECT id FROM interop_endpoints WHERE user_id = ?", {userId}))
        appendEvent(connection, request, row.text(0), type, payload);
}

} // namespace orvane::server

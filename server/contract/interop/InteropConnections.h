#pragma once

// What the interop routes, the event channel and the sweep share: connection records, who
// takes part in one, how a connection ends and how an endpoint is retired.

#include "contract/Api.h"
#include "contract/Listing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

class Services;
class SqlConnection;

inline constexpr std::string_view kInteropRoot = "/api/v1/interop/";
// The largest project document a state may carry (compact JSON), as the capabilities say.
inline constexpr std::int64_t kMaxSnapshotBytes = 2 * 1024 * 1024;

struct ConnectionRow {
    std::string id;
    std::string status; // "pending", "active", "closed", "rejected"
    std::string source;
    std::string target;
    std::int64_t sourceUser = 0;
    std::int64_t targetUser = 0;
    json::array scopes;
    std::string editingMode;
    std::string editor;
    std::int64_t epoch = 1;
    std::int64_t expiresAt = 0;
    std::int64_t sourceLease = 0;
    std::int64_t targetLease = 0;
    bool sourcePaused = false;
    bool targetPaused = false;
    std::string sourcePauseReason; // "" for a pause of the user's own
    std::string targetPauseReason;
    std::string closedReason; // "closed" or "lease_lapsed" once closed
    bool sourceLapsed = false;
    bool targetLapsed = false;

    bool active() const { return status == "active"; }
    // Whether the account owns one of its two endpoints.
    bool takesPart(std::int64_t userId) const { return userId > 0 && (userId == sourceUser || userId == targetUser); }
    bool hasScope(std::string_view scope) const;
    // The other endpoint of `endpointId`.
    const std::string& peerOf(std::string_view endpointId) const { return endpointId == source ? target : source; }
};

std::optional<ConnectionRow> loadConnection(SqlConnection& connection, std::string_view id);
// The record the client reads (the list, invitations, decisions, events).
json::object connectionJson(const ConnectionRow& row, std::int64_t now);

// The caller's endpoint in a connection and its peer.
struct Party {
    ConnectionRow connection;
    std::string endpointId;
    std::string peerId;
};

// The connection a request names, seen from the caller's endpoint `endpointId` (from the body).
// 404 when the caller's account takes no part in it (it stays invisible); 403 "not_party" when
// `endpointId` is not the caller's endpoint in it.
Party requireParty(SqlConnection& connection, const Request& request, std::string_view connectionId,
                   std::string_view endpointId);
// The same for a request without an endpoint (a GET): whichever of the caller's endpoints takes part.
Party requirePartyOfCaller(SqlConnection& connection, const Request& request, std::string_view connectionId);
// 409 "connection_not_active" unless active; 403 "scope_missing" unless the scope was granted
// (no scope: only active).
void requireActive(const ConnectionRow& row, std::string_view scope = {});

// The caller's own endpoint, or nothing.
bool ownsEndpoint(SqlConnection& connection, const Request& request, std::string_view endpointId);
std::string endpointClient(SqlConnection& connection, std::string_view endpointId);

// An event for both parties of a connection.
void emitToParties(SqlConnection& connection, Request& request, const ConnectionRow& row, std::string_view type,
                   const json::object& payload);
// Ends a connection (pending or active) with "connection.changed" to both parties; its route,
// leases and devices go. Nothing when it had ended already.
void closeConnection(SqlConnection& connection, Request& request, ConnectionRow& row);
// The same for an active connection whose lease of one party or both ran out by `now`: the record
// says so and names them. Nothing when no lease ran out.
void closeLapsedConnection(SqlConnection& connection, Request& request, ConnectionRow& row, std::int64_t now);
// Ends a connection's LAN route (if it has one that is not closed) and tells both parties.
void closeRoute(SqlConnection& connection, Request& request, const ConnectionRow& row);
// Ends the pending and active connections between endpoints of two accounts, as a party's close
// does: invitations between them are withdrawn.
void closeConnectionsBetween(SqlConnection& connection, Request& request, std::int64_t a, std::int64_t b);
// Removes an endpoint with its log and tickets; its open connections end first.
void retireEndpoint(SqlConnection& connection, Request& request, std::string_view endpointId);

// Request reading shared by the interop routes.
std::string canonicalId(const json::object& body, std::string_view key); // "" unless a canonical UUID

} // namespace orvane::server

#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

class SqlConnection;

// Appends an event to an endpoint's log with its next number, inside the caller's transaction:
// {"seq": "<n>", "type", "payload", "connection_id"?}. The request's `wake` list gets the
// endpoint, so its open channels hear of it once the request is done. False when there is no
// such endpoint.
bool appendEvent(SqlConnection& connection, Request& request, std::string_view endpointId, std::string_view type,
                 const json::object& payload, std::string_view connectionId = {});
// The same to every endpoint of a user.
void appendEventForUser(SqlConnection& connection, Request& request, std::int64_t userId, std::string_view type,
                        const json::object& payload);

} // namespace orvane::server

#pragma once

// Endpoints of the interconnect (running programs and phones) as other routes need them: their
// records as the client reads them, whether they are online, and who hears of their changes.

#include "contract/Api.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::server {

class Services;
class SqlConnection;
struct InteropTiming;

// Online while the last heartbeat, or the last sign of life of an event channel, is younger
// than the presence lapse.
bool endpointOnline(const InteropTiming& timing, std::int64_t lastSeenAt, std::int64_t channelSeenAt, std::int64_t now);

// The endpoint records of `ownerId` as `viewerId` reads them, oldest first:
// {"id", "label", "client", "online", "connectable", "capabilities", "user_id", "member_id"}, "label"
// only for an endpoint that registered one.
// "connectable" is online and invitable by the viewer (one the viewer's contacts show).
json::array interopEndpointRecords(SqlConnection& connection, const Services& services, std::int64_t ownerId,
                                   std::int64_t viewerId);

// Announces that an endpoint went online or offline: the other endpoints of its user, its user's
// friends' endpoints and the peers of its pending and active connections get "endpoint.changed".
void announceEndpoint(SqlConnection& connection, Request& request, const Services& services, std::string_view endpointId);

// An endpoint whose program quit or whose sign-in ended: those who hear of it are told it went
// offline, its connections end and it goes with its log.
void endEndpoint(SqlConnection& connection, Request& request, const Services& services, std::string_view endpointId);
// The same for every endpoint registered under one sign-in.
void endEndpointsOfSignIn(SqlConnection& connection, Request& request, const Services& services,
                          const std::string& familyId);

} // namespace orvane::server

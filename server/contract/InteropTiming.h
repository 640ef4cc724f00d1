#pragma once

#include <chrono>
#include <cstdint>

namespace orvane::server {

// How long the interconnect's leases, tickets and records last. The program heartbeats and
// renews its connections every 30 s, renews a LAN route every 10 s and trusts a route for at most
// 30 s; the defaults leave room for a late report on a busy machine or a slow network.
struct InteropTiming {
    using Ms = std::chrono::milliseconds;
    // An endpoint is online while its last heartbeat, or the last sign of life of its event
    // channel, is younger than this: one period of 30 s and half a period more.
    Ms presenceLapse{45'000};
    // A party's hold on an active connection; renewed every 30 s, so three renewals may go lost.
    Ms connectionLease{120'000};
    // A channel ticket is used at once by the program that asked for it.
    Ms channelTicket{60'000};
    // A pending invitation closes unanswered.
    Ms invitation{600'000};
    // A file offer's "expires_at".
    Ms fileOffer{600'000};
    // A LAN route and its ticket; renewed every 10 s by both sides.
    Ms lanRoute{30'000};
    // Advertised LAN candidates; the program advertises every 60 s.
    Ms lanCandidates{180'000};
    // An endpoint offline for this long is removed with its log (every run of the program
    // registers anew, so it never comes back).
    Ms endpointRetention{3'600'000};
    // Closed and rejected connections stay listed this long, so both sides can tell how they ended.
    Ms closedConnections{86'400'000};
    // How often the sweep ends what lapsed.
    Ms sweepPeriod{1'000};
    // Events kept per endpoint; a cursor older than that must start afresh.
    std::int64_t keptEvents = 1000;
    // Events a channel sends at once; a channel further behind is told to catch up page by page.
    std::int64_t channelBacklog = 500;
};

} // namespace orvane::server

#pragma once

#include "contract/Api.h"
#include "contract/teams/Team.h"

#include <cstdint>
#include <string>

namespace orvane::server {

class SqlConnection;

// Presence comes from what devices report: a signed-in program reports its account's session
// every 30 seconds, and every running program (signed in or not) reports its instance. A report
// older than this counts as gone, whatever it said.
constexpr std::int64_t kOfflineAfterSeconds = 90;

// The clients whose reports are kept: the desktop program and the mobile app.
constexpr std::string_view kDesktopClient = "orvane-qt";
constexpr std::string_view kMobileClient = "tavimo";

struct PresenceReport {
    std::string client;
    std::string state; // "open" or "closed"
    json::object device; // "platform", "system_version", "app_version", "model" (texts)
};
// The report of a body; 400 for a client, state or device it does not know.
PresenceReport readPresenceReport(const json::object& body);

// Keeps a signed-in program's report for its sign-in.
void recordAccountPresence(SqlConnection& connection, const Caller& caller, const PresenceReport& report,
                           const std::string& address);
// Keeps a running program's report. The first report of an instance sets its token; a later one
// with another token is refused (403), so nobody closes or takes over another's instance.
void recordInstancePresence(SqlConnection& connection, const std::string& instanceId, const std::string& token,
                            const std::string& installationId, std::int64_t userId, const PresenceReport& report,
                            const std::string& address);

// One account's presence as a viewer with these permissions may see it; "permissions" are the
// viewer's own.
json::object userPresence(SqlConnection& connection, const OnlinePermissions& viewer, std::int64_t userId);
// The counts of the viewer's scope (itself, its team or the platform), one account counted once.
json::object presenceSummary(SqlConnection& connection, const Caller& viewer);

} // namespace orvane::server

#pragma once

namespace orvane::server {

class Router;

// The routes of the team's members, invitations and share groups, and of the overview.
void addMemberRoutes(Router& router);
void addDashboardRoutes(Router& router);

} // namespace orvane::server

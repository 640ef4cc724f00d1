#pragma once

namespace orvane::server {

class Router;

// The routes of the interconnect, by file: endpoints, heartbeats and events; connections and
// their invitations; the shared state, messages and controls of a connection.
void addInteropRoutes(Router& router); // all three
void addInteropConnectionRoutes(Router& router);
void addInteropSyncRoutes(Router& router);

} // namespace orvane::server

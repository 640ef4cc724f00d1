#pragma once

namespace orvane::server {

class Router;

// The routes of file types, boards, announcements and software releases.
void addCatalogRoutes(Router& router);

} // namespace orvane::server

#pragma once

#include "contract/Api.h"

#include <string>
#include <vector>

namespace orvane::server {

class Services;

// Data an administrator loads rather than users make: file types, resource categories (boards),
// announcements, shop products and software releases, from one JSON object whose keys name them.
// Each key replaces or adds its rows; what it loaded, one line per key.
std::vector<std::string> importCatalog(Services& services, const json::object& catalog);

} // namespace orvane::server

#pragma once

#include <string>
#include <vector>

namespace orvane::server {

// "orvane-server serve|admin|backup ...": the exit code.
int runServerCommand(const std::vector<std::string>& arguments);

} // namespace orvane::server

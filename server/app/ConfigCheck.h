#pragma once

#include "front/HttpServer.h"

#include <filesystem>

namespace orvane::server {

// What `serve` needs of the host before it serves, checked without changing anything: the data
// folder (there and writable, or creatable), the embedded store in it (readable and writable),
// the listen address (an address this program can bind), the certificate and key (they load and
// match) and the worker (an executable file). Throws the first fault as its message.
void checkServeSetup(const std::filesystem::path& data, bool externalStore, const ListenOptions& listen,
                     const std::filesystem::path& worker);

} // namespace orvane::server

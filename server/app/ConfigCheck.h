#pragma once

#include "front/HttpServer.h"

#include <filesystem>
#include <string>

namespace orvane::server {

// What `serve` needs of the host before it serves, checked without changing anything: the data
// folder (there and writable, or creatable), the embedded store in it (readable and writable) and
// the worker (an executable file). Throws the first fault as its message. The options themselves
// (addresses, certificate and key, numbers) are checked before, by the reading that serve shares.
void checkServeSetup(const std::filesystem::path& data, bool externalStore, const std::filesystem::path& worker);

// Refuses a host that is not an IP address ("localhost" was made 127.0.0.1 before), naming the
// option, as a bad value of it (UsageError).
void checkListenAddress(const std::string& host, const std::string& option);

// Why the service may not write in `folder` (`error` is the errno of the try), in words an
// administrator acts on: a read-only disk, a folder of another user, or a folder of its own user
// whose mode leaves no writing.
std::string folderProblem(const std::filesystem::path& folder, int error);

} // namespace orvane::server

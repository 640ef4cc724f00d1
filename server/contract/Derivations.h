#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::server {

class SqlConnection;
class Services;

// Work that makes derived files from a stored file, done off the request path by a worker child
// process with a time and memory bound; a bad input can crash only its worker.
struct DerivationRequest {
    std::string subjectKind; // "version", "avatar", ...
    std::string subjectId;
    std::string inputSha256; // the stored file to read
    std::string inputName;   // its original name (for its suffix only; never a path)
    std::string kind;        // "project", "video", "image", "controller", "avatar"
    json::object options;    // e.g. a crop rectangle for an avatar
};

// Queues (or queues again) the work inside the caller's transaction; its state becomes "queued".
void queueDerivation(SqlConnection& connection, const DerivationRequest& request);

struct DerivationState {
    std::string status; // "queued", "processing", "ready", "failed", "unsupported"
    std::string detail;
    json::object metadata; // what the worker reported (e.g. "package_byte_size", "package_sha256")
};
std::optional<DerivationState> derivationState(SqlConnection& connection, const std::string& subjectKind,
                                               const std::string& subjectId);

struct DerivedFile {
    std::string sha256;
    std::int64_t size = 0;
    std::string contentType;
};
// A file the work made, by role ("thumbnail", "preview", "package", "frames/<pattern>/<page>").
std::optional<DerivedFile> derivedFile(SqlConnection& connection, const std::string& subjectKind,
                                       const std::string& subjectId, const std::string& role);

// Runs queued work in the background until stopped (started by `serve`).
class DerivationRunner {
public:
    explicit DerivationRunner(Services& services);
    ~DerivationRunner();
    DerivationRunner(const DerivationRunner&) = delete;
    DerivationRunner& operator=(const DerivationRunner&) = delete;

    void start();
    void stop();

private:
    Services& services_;
};

} // namespace orvane::server

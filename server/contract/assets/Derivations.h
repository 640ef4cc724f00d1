#pragma once

#include "contract/Api.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// How much work waits and runs, in every instance on the database.
struct DerivationQueue {
    std::int64_t queued = 0;
    std::int64_t running = 0;
};
DerivationQueue derivationQueue(SqlConnection& connection);

struct DerivedFile {
    std::string sha256;
    std::int64_t size = 0;
    std::string contentType;
    // The same bytes gzipped, when the work kept such a copy.
    std::optional<std::string> gzipSha256;
    std::int64_t gzipSize = 0;
    // A frame page whose version is written in: sent as it is stored.
    bool asServed = false;
};
// A file the work made, by role ("thumbnail", "preview", "package", "frames/<pattern>/<page>").
std::optional<DerivedFile> derivedFile(SqlConnection& connection, const std::string& subjectKind,
                                       const std::string& subjectId, const std::string& role);

// How the work runs: the worker program and its bounds.
struct DerivationSettings {
    std::filesystem::path worker; // empty: orvane-worker beside this program
    int workers = 2;              // pieces of work at once
    std::chrono::milliseconds timeLimit{std::chrono::minutes(5)};
    std::uint64_t memoryBytes = std::uint64_t{2} << 30;
    int attempts = 3; // runs cut short by the death of the service before the work fails
    std::chrono::milliseconds poll{1000}; // how often an idle runner looks for queued work
    // How long a claim on a piece of work holds unless renewed; a running worker's claim is
    // renewed every third of it. Work whose claim lapsed (its instance died) is queued again by
    // whichever instance looks next.
    std::chrono::milliseconds lease{30'000};
    std::function<void(const std::string&)> log; // the service's own log; may be empty
};

// Runs queued work in the background until stopped (started by `serve`): each piece in a worker
// child process in a private folder below the data folder, with a time and memory bound. What it
// made is kept in the store and its rows and state written in one transaction; a crash or time-out
// of the worker fails the piece with a generic text (its own output goes to the log only).
class DerivationRunner {
public:
    explicit DerivationRunner(Services& services, DerivationSettings settings = {});
    ~DerivationRunner();
    DerivationRunner(const DerivationRunner&) = delete;
    DerivationRunner& operator=(const DerivationRunner&) = delete;

    // Queues again the work that a stopped or killed service left running (failing it once it
    // has been cut short `attempts` times), then starts the threads. On the embedded store, which
    // one process alone opens, that is all work left running; on a shared database only work
    // whose claim lapsed, since other instances may be running the rest. Without a worker
    // program nothing runs and the work stays queued.
    void start();
    // Kills running workers and ends the threads; their work is queued again as it was.
    void stop();
    // Looks at the queue now rather than at the next poll.
    void wake();

    // Where the worker is looked for when none is given.
    static std::filesystem::path defaultWorker();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvane::server

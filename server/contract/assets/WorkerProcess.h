#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::server {

// The bounds of one child process.
struct ChildLimits {
    std::chrono::milliseconds time{std::chrono::minutes(5)};
    std::uint64_t memoryBytes = std::uint64_t{2} << 30; // its address space
    std::size_t outputBytes = 1 << 20;                   // what is kept of its stdout
    std::size_t errorBytes = 16 << 10;                   // what is kept of the end of its stderr
};

struct ChildOutcome {
    enum class End { Exited, Signalled, TimedOut, Stopped, NotStarted };
    End end = End::NotStarted;
    int code = 0; // the exit code, or the signal that ended it
    std::string output;
    std::string errorTail;
};

// Runs `arguments` (the program first) in `folder` with exactly `environment`, in a process group
// of its own, with no descriptor of this process but a stdin of /dev/null and pipes for stdout and
// stderr, no core file, and `limits`. On its time limit, when `stop` is set, or once the child
// ended, the whole group is killed: nothing it started outlives it. The child also dies with the
// thread that started it (a killed service takes its workers along).
ChildOutcome runChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      const std::filesystem::path& folder, const ChildLimits& limits, const std::atomic<bool>& stop);

} // namespace orvane::server

#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::server::test {

struct ProgramRun {
    int code = -1; // the exit code; 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

// Runs `command` (its first word a path or a name on PATH) to its end with stdout and stderr
// apart; a run still going after `bound` is killed (a hang, not a timing).
ProgramRun runProgram(const std::vector<std::string>& command, std::chrono::seconds bound = std::chrono::seconds(600));

// A program left running: its first line of stdout is read at the start.
class BackgroundProgram {
public:
    explicit BackgroundProgram(const std::vector<std::string>& command);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    const std::string& firstLine() const { return firstLine_; }
    // SIGTERM, then its exit code (128 + signal when a signal ended it; -1 when it did not end).
    int terminate(std::chrono::seconds bound = std::chrono::seconds(60));
    std::string errorOutput() const;

private:
    int pid_ = -1;
    std::string firstLine_;
    std::filesystem::path errorFile_;
};

} // namespace orvane::server::test

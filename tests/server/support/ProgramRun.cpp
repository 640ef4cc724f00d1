/*
 * Runs other programs as child processes and collects their exit codes and output. Both ways of
 * running go through spawn and waitBounded: runProgram sends stdout to a scratch file and reads it
 * once the child has ended, while BackgroundProgram reads the first line from a pipe and leaves
 * the child running until terminate or the destructor. In both cases stderr goes to a scratch
 * file.
 */
#include "support/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace orvane::server::test {

namespace fs = std::filesystem;

namespace {

fs::path scratchFile(const char* what)
{
    static int counter = 0;
    return fs::temp_directory_path()
        / ("orvane-run-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + what);
}

std::string readAndRemove(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    fs::remove(file, ignored);
    return text;
}

// Forks and execs `command` with stdout on `out` and stderr into `errorFile`.
int spawn(const std::vector<std::string>& command, int out, const fs::path& errorFile)
{
    const int pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // The pointers lead into `command`, which the child keeps until execvp replaces it. execvp
        // returns only on failure, and _exit(127) then skips the exit handlers copied from the
        // parent.
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

int waitBounded(int pid, std::chrono::seconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // -1 cannot be taken for a result: exit codes run from 0 to 255, and a signal gives
            // 128 plus its number, such as 143 for SIGTERM.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

ProgramRun runProgram(const std::vector<std::string>& command, std::chrono::seconds bound)
{
    const fs::path outFile = scratchFile("out");
    const fs::path errFile = scratchFile("err");
    // Close-on-exec covers this descriptor alone; the copy that dup2 makes as the child's stdout
    // stays open across exec.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        throw std::runtime_error("cannot make " + outFile.string());
    const int pid = spawn(command, out, errFile);
    ::close(out);
    ProgramRun run;
    run.code = waitBounded(pid, bound);
    run.out = readAndRemove(outFile);
    run.err = readAndRemove(errFile);
    return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& command) : errorFile_(scratchFile("err"))
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = spawn(command, out[1], errorFile_);
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that exits without writing a newline
    // ends this loop at end of file instead of leaving it blocked.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        firstLine_.push_back(c);
    ::close(out[0]);
}

BackgroundProgram::~BackgroundProgram()
{
    if (pid_ > 0)
        terminate();
    std::error_code ignored;
    fs::remove(errorFile_, ignored);
}

int BackgroundProgram::terminate(std::chrono::seconds bound)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    const int code = waitBounded(pid_, bound);
    // Cleared so that neither a second call nor the destructor can signal a process id that has
    // since been reused.
    pid_ = -1;
    return code;
}

std::string BackgroundProgram::errorOutput() const
{
    // Reads without removing, so it can be called while the program runs and again after
    // terminate; the destructor removes the file.
    std::ifstream in(errorFile_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace orvane::server::test

/*
 * Runs one child program to its end and collects its stdout, the tail of its stderr and the way it
 * ended. runChild prepares everything the child needs, forks, and lets becomeChild set up the new
 * process and exec; a failure in that set-up shows up as exit code 127. The parent then alternates
 * between reading both pipes and checking for an end, the stop flag, too much output or the
 * deadline. Afterwards the order is fixed: kill the group, drain the pipes, reap the child.
 */
#include "contract/assets/WorkerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace orvane::server {

namespace {

constexpr int kPollMs = 50;
constexpr std::chrono::seconds kDrainAfterEnd{2};

// The pointers lead into the strings of the given vector, so it must outlive the list and stay
// unchanged. Both lists are built before the fork, since allocating memory in the child is not
// async-signal-safe.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    for (std::string& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// Only async-signal-safe calls between fork and exec: the service has many threads.
[[noreturn]] void becomeChild(pid_t parent, int out, int err, const char* folder, const ChildLimits& limits,
                              char* const* argv, char* const* envp)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after prctl. If it died before, getppid
    // already names another process, and the child leaves by itself.
    if (::getppid() != parent)
        ::_exit(127);
    // The service blocks its stop signals and ignores SIGPIPE; none of that is the child's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);
    const rlimit memory{limits.memoryBytes, limits.memoryBytes};
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_AS, &memory);
    ::setrlimit(RLIMIT_CORE, &noCore);
    // dup2 leaves close-on-exec off on the copies, so descriptors 0 to 2 survive the exec. The
    // originals are closed with everything else from 3 upwards.
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0
        || ::dup2(err, STDERR_FILENO) < 0)
        ::_exit(127);
    ::close_range(3, ~0u, 0);
    if (::chdir(folder) != 0)
        ::_exit(127);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

void keepTail(std::string& text, std::size_t limit)
{
    if (text.size() > limit)
        text.erase(0, text.size() - limit);
}

} // namespace

ChildOutcome runChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      const std::filesystem::path& folder, const ChildLimits& limits, const std::atomic<bool>& stop)
{
    ChildOutcome outcome;
    if (arguments.empty())
        return outcome;
    std::vector<std::string> argumentCopy = arguments;
    std::vector<std::string> environmentCopy = environment;
    const std::vector<char*> argv = pointers(argumentCopy);
    const std::vector<char*> envp = pointers(environmentCopy);
    const std::string where = folder.string();
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return outcome;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return outcome;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        becomeChild(parent, out[1], err[1], where.c_str(), limits, argv.data(), envp.data());
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return outcome;
    }
    ::setpgid(pid, pid); // also here, so that killing the group cannot miss a child that has not run yet
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);

    std::array<pollfd, 2> pipes{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    bool overflow = false;
    const auto readPipes = [&](int timeoutMs) {
        // A closed pipe has fd -1, which poll skips. With both closed there is nothing to wait
        // for, and the call returns at once.
        if (pipes[0].fd < 0 && pipes[1].fd < 0)
            return;
        if (::poll(pipes.data(), pipes.size(), timeoutMs) <= 0)
            return;
        char buffer[65536];
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i].fd < 0 || !(pipes[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::read(pipes[i].fd, buffer, sizeof buffer);
            // A read of 0 means that no writer is left. EAGAIN and EINTR only mean nothing was
            // read this time, so the pipe stays open for the next round.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(pipes[i].fd);
                pipes[i].fd = -1;
            } else if (got > 0 && i == 0) {
                // A piece that would cross the limit is dropped whole: with 1,000,000 bytes held
                // and 65,536 read, 1,065,536 exceeds the default 1,048,576 and sets overflow.
                if (outcome.output.size() + static_cast<std::size_t>(got) > limits.outputBytes)
                    overflow = true;
                else
                    outcome.output.append(buffer, static_cast<std::size_t>(got));
            } else if (got > 0) {
                outcome.errorTail.append(buffer, static_cast<std::size_t>(got));
                keepTail(outcome.errorTail, limits.errorBytes);
            }
        }
    };

    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    for (;;) {
        readPipes(kPollMs);
        siginfo_t info{};
        // WNOWAIT: the child stays a zombie, so its group id cannot be reused before the group is killed.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            outcome.end = info.si_code == CLD_EXITED ? ChildOutcome::End::Exited : ChildOutcome::End::Signalled;
            outcome.code = info.si_status;
            break;
        }
        if (stop.load() || overflow || std::chrono::steady_clock::now() > deadline) {
            // When several reasons hold at once, overflow wins over stop, and stop over the time
            // limit.
            outcome.end = stop.load() ? ChildOutcome::End::Stopped : ChildOutcome::End::TimedOut;
            if (overflow)
                outcome.end = ChildOutcome::End::Signalled;
            outcome.code = SIGKILL;
            break;
        }
    }
    ::kill(-pid, SIGKILL);
    // What it wrote just before it ended; the group is gone, so the pipes close soon.
    const auto drainUntil = std::chrono::steady_clock::now() + kDrainAfterEnd;
    while ((pipes[0].fd >= 0 || pipes[1].fd >= 0) && std::chrono::steady_clock::now() < drainUntil)
        readPipes(kPollMs);
    for (const pollfd& pipe : pipes)
        if (pipe.fd >= 0)
            ::close(pipe.fd);
    // This reaps the zombie left by WNOWAIT, so the process id becomes free only after the group
    // was killed.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output that was cut off is not handed out at all; errorTail is kept.
    if (overflow)
        outcome.output.clear();
    return outcome;
}

} // namespace orvane::server

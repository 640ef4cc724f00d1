#include "app/TerminationSignalQuit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>

#ifdef Q_OS_UNIX
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvane {

#ifdef Q_OS_UNIX
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> writeFd{-1};
std::atomic<int> watchWriteFd{-1};
std::atomic<int> lastSignal{0};
std::atomic<unsigned> received{0};
std::atomic<bool> stopWatching{false};
struct sigaction formerActions[std::size(kSignals)];

// What runs beside the event loop when a signal comes; set and read under its mutex.
std::mutex onSignalMutex;
std::shared_ptr<std::function<void()>> onSignalWork;

void startSignalWork()
{
    std::shared_ptr<std::function<void()>> work;
    {
        const std::lock_guard lock(onSignalMutex);
        work = onSignalWork;
    }
    if (!work || !*work)
        return;
    try {
        std::thread([work] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            try {
                (*work)();
            } catch (const std::exception& failure) {
                qWarning("On the termination signal: %s", failure.what());
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the event loop's own path is all there is.
    }
}

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free
                  && std::atomic<bool>::is_always_lock_free,
              "used from a signal handler");

void wake(int fd)
{
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
}

// Async-signal-safe: one byte into each socket wakes the event loop and the watchdog.
void onTerminationSignal(int signal)
{
    const int savedErrno = errno;
    lastSignal.store(signal);
    received.fetch_add(1);
    wake(writeFd.load());
    wake(watchWriteFd.load());
    errno = savedErrno;
}

void drain(int fd)
{
    char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

// Waits for the socket to be readable, at most `timeoutMs` (-1: for ever); true when it is.
bool waitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    return ready > 0;
}

// What the signal would have done without our handler: the process ends by it.
[[noreturn]] void endBySignal(int signal)
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// Times the end of the process from the first signal on; signals are the event loop's to handle.
void watch(int fd)
{
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!stopWatching.load()) {
        if (!waitReadable(fd, -1))
            continue;
        drain(fd);
        const unsigned seen = received.load();
        if (stopWatching.load() || seen == 0)
            continue;
        startSignalWork();
        // The loop taking the signal is not the end: the teardown after it can hang as well (a
        // display that no longer answers), so the grace covers everything up to the exit.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(TerminationSignalQuit::kGraceMs);
        while (!stopWatching.load()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            if (waitReadable(fd, static_cast<int>(left.count()))) {
                drain(fd);
                if (received.load() != seen)
                    break; // a further signal: at once
            }
        }
        if (!stopWatching.load())
            endBySignal(lastSignal.load());
    }
}

} // namespace

TerminationSignalQuit::TerminationSignalQuit(QObject* parent) : QObject(parent)
{
    // Without the channel the signals keep their default action; that is no reason not to start.
    if (writeFd.load() >= 0) {
        qWarning("Termination signals are already handled.");
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
        qWarning("Cannot create the termination signal channel.");
        fds_[0] = fds_[1] = -1;
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, watchFds_) != 0) {
        qWarning("Cannot create the termination signal channel.");
        ::close(fds_[0]);
        ::close(fds_[1]);
        fds_[0] = fds_[1] = watchFds_[0] = watchFds_[1] = -1;
        return;
    }
    received.store(0);
    stopWatching.store(false);
    writeFd.store(fds_[0]);
    watchWriteFd.store(watchFds_[0]);
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignalQuit::onSignalled);
    watchdog_ = std::thread(watch, watchFds_[1]);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        // A signal ignored on purpose (nohup, a background job) stays ignored.
        ::sigaction(kSignals[i], nullptr, &formerActions[i]);
        if (formerActions[i].sa_handler != SIG_IGN)
            ::sigaction(kSignals[i], &action, nullptr);
    }
}

TerminationSignalQuit::~TerminationSignalQuit()
{
    if (!notifier_)
        return;
    // From here on a signal has its former action: by default a second one ends the process at once.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &formerActions[i], nullptr);
    writeFd.store(-1);
    delete notifier_;
    ::close(fds_[0]);
    ::close(fds_[1]);
    if (received.load() != 0) {
        // The process is ending for a signal: the watchdog keeps timing the rest of its teardown,
        // with its channel left open until the exit.
        watchdog_.detach();
        return;
    }
    watchWriteFd.store(-1);
    stopWatching.store(true);
    wake(watchFds_[0]);
    watchdog_.join();
    ::close(watchFds_[0]);
    ::close(watchFds_[1]);
}

void TerminationSignalQuit::setOnSignal(std::function<void()> onSignal)
{
    const std::lock_guard lock(onSignalMutex);
    onSignalWork = onSignal ? std::make_shared<std::function<void()>>(std::move(onSignal)) : nullptr;
}

void TerminationSignalQuit::onSignalled()
{
    drain(fds_[1]);
    if (signalled_)
        return;
    signalled_ = true;
    if (beforeQuit_) {
        try {
            beforeQuit_();
        } catch (const std::exception& failure) {
            qWarning("Before quitting: %s", failure.what());
        }
    }
    QCoreApplication::exit(0);
}
#else
TerminationSignalQuit::TerminationSignalQuit(QObject* parent) : QObject(parent) {}
TerminationSignalQuit::~TerminationSignalQuit() = default;
void TerminationSignalQuit::setOnSignal(std::function<void()>) {}
void TerminationSignalQuit::onSignalled() {}
#endif

} // namespace orvane

#include "app/TerminationSignalQuit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvane {

#ifdef Q_OS_UNIX
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> writeFd{-1};
struct sigaction formerActions[std::size(kSignals)];

// Async-signal-safe: one byte into the socket wakes the event loop.
void onTerminationSignal(int)
{
    const int savedErrno = errno;
    const int fd = writeFd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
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
    writeFd.store(fds_[0]);
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignalQuit::onSignalled);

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
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &formerActions[i], nullptr);
    writeFd.store(-1);
    delete notifier_;
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void TerminationSignalQuit::onSignalled()
{
    char bytes[16];
    while (::read(fds_[1], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::exit(0);
}
#else
TerminationSignalQuit::TerminationSignalQuit(QObject* parent) : QObject(parent) {}
TerminationSignalQuit::~TerminationSignalQuit() = default;
void TerminationSignalQuit::onSignalled() {}
#endif

} // namespace orvane

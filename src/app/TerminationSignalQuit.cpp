#include "app/TerminationSignalQuit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <stdexcept>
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
    if (writeFd.load() >= 0)
        throw std::logic_error("Termination signals are already handled.");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0)
        throw std::runtime_error("Cannot create the termination signal channel.");
    writeFd.store(fds_[0]);
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignalQuit::onSignalled);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &formerActions[i]);
}

TerminationSignalQuit::~TerminationSignalQuit()
{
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

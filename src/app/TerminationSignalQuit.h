#pragma once

#include <QObject>

#include <functional>
#include <thread>

class QSocketNotifier;

namespace orvane {

// Turns SIGTERM, SIGINT and SIGHUP into a clean end of the event loop (exit code 0), so teardown
// runs as after a normal quit. Signals that were ignored stay ignored. One instance at a time (a
// second one changes nothing); the former handlers come back with its destruction.
//
// A process that has not ended within kGraceMs of the signal (its event loop's thread is stuck,
// say in a system call, or the teardown after the loop waits on a display that no longer answers)
// ends as the signal's default action would, and so does a second signal at any time: the
// termination signal always ends the program.
class TerminationSignalQuit : public QObject {
    Q_OBJECT

public:
    // Under 10 s with the time the kernel and the exit take, so the program ends within 10 s.
    static constexpr int kGraceMs = 9'000;

    explicit TerminationSignalQuit(QObject* parent = nullptr);
    ~TerminationSignalQuit() override;
    TerminationSignalQuit(const TerminationSignalQuit&) = delete;
    TerminationSignalQuit& operator=(const TerminationSignalQuit&) = delete;

    // Runs on the event loop's thread when it takes the signal, before the loop ends; what must
    // outlive the process (a recovery copy) is written here, within the grace.
    void setBeforeQuit(std::function<void()> beforeQuit) { beforeQuit_ = std::move(beforeQuit); }
    // Runs on a thread of its own as soon as the first signal comes, whatever the event loop's
    // thread is doing (it may be waiting on a display that no longer answers): what must outlive
    // the process is kept here too. It must not touch the display or the GUI thread's objects.
    // The process may end within the grace while it runs.
    void setOnSignal(std::function<void()> onSignal);
    // Whether the event loop ended for a termination signal.
    bool signalled() const { return signalled_; }

private:
    void onSignalled();

    QSocketNotifier* notifier_ = nullptr;
    int fds_[2] = {-1, -1};
    int watchFds_[2] = {-1, -1};
    std::thread watchdog_;
    std::function<void()> beforeQuit_;
    bool signalled_ = false;
};

} // namespace orvane

#pragma once

#include <QObject>

#include <atomic>
#include <thread>

class QSocketNotifier;

namespace orvane {

// Turns SIGTERM, SIGINT and SIGHUP into a clean end of the event loop (exit code 0), so teardown
// runs as after a normal quit. Signals that were ignored stay ignored. One instance at a time (a
// second one changes nothing); the former handlers come back with its destruction.
//
// A signal the event loop has not taken within kGraceMs (its thread is stuck, say in a system
// call) ends the process as the signal's default action would, and so does the same signal again
// before that: the termination signal always ends the program.
class TerminationSignalQuit : public QObject {
    Q_OBJECT

public:
    static constexpr int kGraceMs = 10'000;

    explicit TerminationSignalQuit(QObject* parent = nullptr);
    ~TerminationSignalQuit() override;
    TerminationSignalQuit(const TerminationSignalQuit&) = delete;
    TerminationSignalQuit& operator=(const TerminationSignalQuit&) = delete;

private:
    void onSignalled();
    void watch();

    QSocketNotifier* notifier_ = nullptr;
    int fds_[2] = {-1, -1};
    int watchFds_[2] = {-1, -1};
    std::atomic<bool> stopWatching_{false};
    std::thread watchdog_;
};

} // namespace orvane

#pragma once

#include <QObject>

class QSocketNotifier;

namespace orvane {

// Turns SIGTERM, SIGINT and SIGHUP into a clean end of the event loop (exit code 0), so teardown
// runs as after a normal quit. Signals that were ignored stay ignored. One instance at a time (a
// second one changes nothing); the former handlers come back with its destruction.
class TerminationSignalQuit : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignalQuit(QObject* parent = nullptr);
    ~TerminationSignalQuit() override;
    TerminationSignalQuit(const TerminationSignalQuit&) = delete;
    TerminationSignalQuit& operator=(const TerminationSignalQuit&) = delete;

private:
    void onSignalled();

    QSocketNotifier* notifier_ = nullptr;
    int fds_[2] = {-1, -1};
};

} // namespace orvane

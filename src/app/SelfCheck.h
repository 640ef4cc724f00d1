#pragma once

#include <QCoreApplication>
#include <QObject>

#include <functional>

class QApplication;
class QMainWindow;

namespace orvane {

// "--smoke-test": presses the lamp-grid button, waits, checks through the widgets that the edit
// went through the whole chain, logs PASS or FAIL and ends the event loop with 0 or 1.
class SelfCheck : public QObject {
public:
    SelfCheck(QApplication& application, QMainWindow& window);

    // Queues the check to start once the event loop runs.
    void arm();
    void startSmokeTest();
    void runSmokeTestCheck();

    static constexpr int kWaitMs = 950;
    // Ends the event loop with the result's exit code; tests replace it.
    std::function<void(int)> finish = [](int code) { QCoreApplication::exit(code); };

private:
    QApplication& application_;
    QMainWindow& window_;
    bool done_ = false;
};

} // namespace orvane

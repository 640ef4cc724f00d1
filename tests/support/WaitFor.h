#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace orvane::test {

// How long a test waits for something that must happen before calling it a hang. Generous on
// purpose: a busy machine may be many times slower, and a wait that succeeds returns at once.
inline constexpr int kTestHangGuardMs = 60'000;

// Runs the event loop until `condition` holds; false when the time ran out first.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = kTestHangGuardMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace orvane::test

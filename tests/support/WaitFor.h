#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace orvane::test {

// Runs the event loop until `condition` holds; false when the time ran out first.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10'000)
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

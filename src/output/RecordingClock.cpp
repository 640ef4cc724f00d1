/*
 * Supplies the steady time base for recordings, a sleep measured on it, and capture ticks from a
 * Qt timer. The ticks need a running event loop on the timer's thread.
 */
#include "output/RecordingClock.h"

#include <QTimer>

#include <chrono>
#include <thread>

namespace orvane {
namespace {

class SteadyRecordingClock final : public RecordingClock {
public:
    SteadyRecordingClock() { timer_.setTimerType(Qt::PreciseTimer); }

    std::int64_t nanoseconds() const override { return steadyClockNanoseconds(); }
    void startTicks(int intervalMs, std::function<void()> tick) override
    {
        // The old connection goes first; otherwise each new start would add one more tick function
        // to the same timer.
        QObject::disconnect(connection_);
        connection_ = QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(tick));
        timer_.start(intervalMs);
    }
    void stopTicks() override
    {
        timer_.stop();
        QObject::disconnect(connection_);
    }

private:
    QTimer timer_;
    QMetaObject::Connection connection_;
};

} // namespace

std::int64_t steadyClockNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepForMilliseconds(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The deadline is fixed once, so an early wake sleeps just the rest, and zero or a negative
    // time returns at once.
    while (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_until(deadline);
}

std::unique_ptr<RecordingClock> makeSteadyRecordingClock()
{
    return std::make_unique<SteadyRecordingClock>();
}

} // namespace orvane

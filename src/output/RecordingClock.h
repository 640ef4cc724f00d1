#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace orvane {

// Nanoseconds on the steady clock; the common time base of recorded sound and pictures.
std::int64_t steadyClockNanoseconds();

// Blocks for at least `milliseconds` on the steady clock (a plain sleep may wake early or be
// stretched by wall-clock changes).
void sleepForMilliseconds(int milliseconds);

// The time base and the capture tick of a screen recording. Frame times are read from the clock
// at each tick, never counted in ticks, so a late tick changes only which frames are repeats.
class RecordingClock {
public:
    virtual ~RecordingClock() = default;
    // Monotonic; only differences count.
    virtual std::int64_t nanoseconds() const = 0;
    // Calls tick every intervalMs on the calling thread until stopTicks; a new start replaces it.
    virtual void startTicks(int intervalMs, std::function<void()> tick) = 0;
    virtual void stopTicks() = 0;
};

// The steady clock with a precise Qt timer.
std::unique_ptr<RecordingClock> makeSteadyRecordingClock();

} // namespace orvane

#pragma once

#include <cstdint>

namespace orvane {

// Nanoseconds on the steady clock; the common time base of recorded sound and pictures.
std::int64_t steadyClockNanoseconds();

// Blocks for at least `milliseconds` on the steady clock (a plain sleep may wake early or be
// stretched by wall-clock changes).
void sleepForMilliseconds(int milliseconds);

} // namespace orvane

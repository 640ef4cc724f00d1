/*
 * Mixes two sound sources on one timeline counted in output frames since restart. Push resamples a
 * block, works out from its arrival time where it belongs and writes it into that source's ring;
 * read sums both rings from the read position, clears what it took and moves on. One mutex guards
 * the rings and positions, and blocks are refused until restart has set the origin.
 */
#include "output/RecordingAudioMix.h"

#include "output/RecordingClock.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane {
namespace {

// A non-finite input counts as silence before interpolation, so it cannot spoil its neighbour.
double finiteOrZero(float value)
{
    return std::isfinite(value) ? static_cast<double>(value) : 0.0;
}

float limitedSample(double value)
{
    if (!std::isfinite(value))
        return 0.0f;
    return static_cast<float>(std::clamp(value, -1.0, 1.0));
}

} // namespace

// The rings hold two seconds, 96000 frames at 48 kHz; sound placed further ahead of the reader is
// dropped.
RecordingAudioMix::RecordingAudioMix(int sampleRate, Clock clock)
    : sampleRate_(sampleRate)
    , capacity_(2 * sampleRate)
    , clock_(clock ? std::move(clock) : Clock(steadyClockNanoseconds))
{
    if (sampleRate != 44100 && sampleRate != 48000)
        throw std::invalid_argument("Recording audio sample rate must be 44100 or 48000 Hz.");
    for (Source& source : sources_)
        source.ring.assign(2 * static_cast<std::size_t>(capacity_), 0.0f);
}

void RecordingAudioMix::resetSource(Source& source)
{
    std::fill(source.ring.begin(), source.ring.end(), 0.0f);
    source.writePosition = -1;
    source.phase = 0.0;
    source.inputRate = 0;
}

void RecordingAudioMix::restart()
{
    const std::int64_t now = clock_();
    std::lock_guard lock(mutex_);
    originNs_ = now;
    readPosition_ = 0;
    started_ = true;
    for (Source& source : sources_)
        resetSource(source);
}

std::int64_t RecordingAudioMix::readPosition() const
{
    std::lock_guard lock(mutex_);
    return readPosition_;
}

void RecordingAudioMix::push(int sourceIndex, std::span<const float> samples, int inRate, int channels)
{
    if (sourceIndex < 0 || sourceIndex > 1 || inRate < 8000 || inRate > 384000 || channels < 1
        || channels > 32 || samples.size() % static_cast<std::size_t>(channels) != 0)
        return;
    const auto n = static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(channels));
    // A block longer than two seconds of its own rate is refused as malformed.
    if (n < 1 || n > 2 * static_cast<std::int64_t>(inRate))
        return;

    // Read before the lock, so that waiting for a reader does not make the block seem to end
    // later.
    const std::int64_t now = clock_();
    std::lock_guard lock(mutex_);
    if (!started_)
        return;
    Source& source = sources_[static_cast<std::size_t>(sourceIndex)];
    // The carried fraction and the position belong to a stream of the old rate, so a new rate
    // starts afresh.
    if (inRate != source.inputRate) {
        source.inputRate = inRate;
        source.phase = 0.0;
        source.writePosition = -1;
    }

    const double p0 = source.phase;
    // The fraction left over moves into the next block, or rounding would shorten the sound. 256
    // frames from 44100 to 48000 Hz make 278.64: 278 are written and 0.64 is carried, so the next
    // block makes 279.28 and writes 279.
    const double produced = static_cast<double>(sampleRate_) * static_cast<double>(n) / inRate + p0;
    const auto count = static_cast<std::int64_t>(std::floor(produced));
    source.phase = produced - static_cast<double>(count);

    // The block is taken to end now; small drift is left alone so consecutive blocks join.
    const std::int64_t end = std::llround(static_cast<double>(now - originNs_) / 1e9 * sampleRate_);
    const std::int64_t start = end - count;
    // A block joins the previous one while the two differ by at most a tenth of a second, 4800
    // frames at 48 kHz; beyond that it jumps to its measured place.
    if (source.writePosition == -1 || std::llabs(source.writePosition - start) > sampleRate_ / 10)
        source.writePosition = start;

    const auto channelCount = static_cast<std::size_t>(channels);
    // Mono fills both sides; channels after the second are ignored.
    const std::size_t rightChannel = std::min<std::size_t>(1, channelCount - 1);
    const double step = static_cast<double>(inRate) / sampleRate_;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t v = source.writePosition + i;
        // Such a frame would wrap into a slot that stands for another moment. The write position
        // still advances past it below.
        if (v < readPosition_ || v >= readPosition_ + capacity_)
            continue;
        // Input position of output frame i. The carried fraction can make the first one negative,
        // hence the limit at 0; at the block's end the last sample is repeated, as the next block
        // is not known yet.
        const double t = std::max(0.0, (static_cast<double>(i) - p0) * step);
        const auto f = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(t), n - 1));
        const auto g = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(f) + 1, n - 1));
        const double fraction = t - static_cast<double>(f);
        const auto interpolate = [&](std::size_t channel) {
            const double a = finiteOrZero(samples[f * channelCount + channel]);
            const double b = finiteOrZero(samples[g * channelCount + channel]);
            return limitedSample(a + (b - a) * fraction);
        };
        const auto slot = 2 * static_cast<std::size_t>(v % capacity_);
        source.ring[slot] = interpolate(0);
        source.ring[slot + 1] = interpolate(rightChannel);
    }
    source.writePosition += count;
}

std::vector<float> RecordingAudioMix::read(int frames)
{
    if (frames < 1 || frames > capacity_)
        return {};
    std::vector<float> mixed(2 * static_cast<std::size_t>(frames));
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < static_cast<std::size_t>(frames); ++k) {
        const auto slot = 2 * static_cast<std::size_t>((readPosition_ + static_cast<std::int64_t>(k)) % capacity_);
        for (std::size_t side = 0; side < 2; ++side) {
            double sum = 0.0;
            for (Source& source : sources_) {
                sum += source.ring[slot + side];
                // Cleared as it is read, so the slot is silent when the ring comes round to it and
                // a gap plays as silence.
                source.ring[slot + side] = 0.0f;
            }
            mixed[2 * k + side] = limitedSample(sum);
        }
    }
    // Advances even when nothing was pushed; the reader's pace alone moves the window that push
    // may fill.
    readPosition_ += frames;
    return mixed;
}

} // namespace orvane

/*
 * Describes raw interleaved samples and turns them into floats. soundSamplesAsFloat walks the
 * whole frames of a buffer, and normalizedSampleValue scales each sample according to the format.
 */
#include "sound/SoundFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvane {

namespace {

template <typename T>
T load(const void* sample)
{
    // Copied rather than read through a cast pointer, since a sample may lie at an unaligned
    // address.
    T value;
    std::memcpy(&value, sample, sizeof value);
    return value;
}

} // namespace

int SoundFormat::bytesPerSample() const
{
    switch (sampleFormat_) {
    case UInt8:
        return 1;
    case Int16:
        return 2;
    case Int32:
    case Float:
        return 4;
    case Unknown:
        break;
    }
    return 0;
}

float SoundFormat::normalizedSampleValue(const void* sample) const
{
    switch (sampleFormat_) {
    case UInt8:
        // 0 gives -1, 127 gives 0 and 255 gives about 1.008, which soundSamplesAsFloat clamps.
        return static_cast<float>(load<std::uint8_t>(sample)) / 127.0f - 1.0f;
    case Int16:
        return static_cast<float>(load<std::int16_t>(sample)) / 32767.0f;
    case Int32:
        // Divided as double because a float cannot hold 2147483647 exactly.
        return static_cast<float>(static_cast<double>(load<std::int32_t>(sample)) / 2147483647.0);
    case Float:
        return load<float>(sample);
    case Unknown:
        break;
    }
    return 0.0f;
}

std::vector<float> soundSamplesAsFloat(const SoundFormat& format, QByteArrayView bytes)
{
    if (!format.isValid())
        return {};
    const auto sampleBytes = static_cast<qsizetype>(format.bytesPerSample());
    const auto frameBytes = static_cast<qsizetype>(format.bytesPerFrame());
    // Ten bytes of 16-bit stereo have 4-byte frames, so 8 bytes are used and four samples come
    // out. The validity check above keeps frameBytes from being zero.
    const qsizetype usable = bytes.size() - bytes.size() % frameBytes;
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(usable / sampleBytes));
    for (qsizetype offset = 0; offset < usable; offset += sampleBytes) {
        const float value = format.normalizedSampleValue(bytes.data() + offset);
        // A NaN from a float source counts as silence.
        samples.push_back(value == value ? std::clamp(value, -1.0f, 1.0f) : 0.0f);
    }
    return samples;
}

} // namespace orvane

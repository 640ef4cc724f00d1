#pragma once

#include <QByteArrayView>

#include <vector>

namespace orvane {

// The layout of interleaved samples as the sound server delivers or takes them.
class SoundFormat {
public:
    enum SampleFormat { Unknown, UInt8, Int16, Int32, Float };

    SoundFormat() = default;
    SoundFormat(int sampleRate, int channelCount, SampleFormat sampleFormat)
        : sampleRate_(sampleRate), channelCount_(channelCount), sampleFormat_(sampleFormat)
    {
    }

    int sampleRate() const { return sampleRate_; }
    int channelCount() const { return channelCount_; }
    SampleFormat sampleFormat() const { return sampleFormat_; }
    void setSampleRate(int rate) { sampleRate_ = rate; }
    void setChannelCount(int channels) { channelCount_ = channels; }
    void setSampleFormat(SampleFormat format) { sampleFormat_ = format; }

    // A positive rate and channel count and a known sample format.
    bool isValid() const { return sampleRate_ > 0 && channelCount_ > 0 && bytesPerSample() > 0; }
    // 0 for an unknown sample format.
    int bytesPerSample() const;
    int bytesPerFrame() const { return bytesPerSample() * channelCount_; }
    // One sample at `sample` on a scale where full scale is 1: the negative end of signed formats
    // and the top of unsigned ones reach a little past it.
    float normalizedSampleValue(const void* sample) const;

    friend bool operator==(const SoundFormat&, const SoundFormat&) = default;

private:
    int sampleRate_ = 0;
    int channelCount_ = 0;
    SampleFormat sampleFormat_ = Unknown;
};

// Whole frames of bytes as interleaved floats limited to −1..1; a trailing partial frame is
// ignored, and an invalid format gives nothing.
std::vector<float> soundSamplesAsFloat(const SoundFormat& format, QByteArrayView bytes);

} // namespace orvane

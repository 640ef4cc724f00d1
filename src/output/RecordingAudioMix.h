#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace orvane {

// Where the sound of a recording meets: system audio (source 0) and the microphone (source 1)
// are resampled to the recording's rate, placed on one timeline against the steady clock and
// handed out summed as interleaved stereo. Thread-safe: the capture thread pushes while the
// GUI thread reads.
class RecordingAudioMix {
public:
    static constexpr int kSystemAudio = 0;
    static constexpr int kMicrophone = 1;

    // Nanoseconds on a steady clock; tests pass their own to place blocks exactly.
    using Clock = std::function<std::int64_t()>;

    // Throws std::invalid_argument unless sampleRate is 44100 or 48000.
    explicit RecordingAudioMix(int sampleRate, Clock clock = {});

    int sampleRate() const { return sampleRate_; }
    int capacity() const { return capacity_; }

    // Accepts blocks only after restart(); malformed blocks are dropped silently.
    void push(int source, std::span<const float> samples, int sampleRate, int channels);
    // 2 × frames interleaved stereo samples, or empty unless 1 ≤ frames ≤ capacity().
    std::vector<float> read(int frames);
    std::int64_t readPosition() const;
    // Frame 0 of the timeline is now; everything pushed before is forgotten.
    void restart();

private:
    struct Source {
        std::vector<float> ring;   // capacity stereo frames, interleaved
        std::int64_t writePosition = -1;
        double phase = 0.0;        // fractional output frame carried between blocks
        int inputRate = 0;
    };

    void resetSource(Source& source);

    const int sampleRate_;
    const int capacity_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::array<Source, 2> sources_;
    std::int64_t originNs_ = 0;
    std::int64_t readPosition_ = 0;
    bool started_ = false;
};

} // namespace orvane

#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <span>

namespace orvane {

// What the default playback device plays, delivered as interleaved float blocks on a capture
// thread (the sound thread for the program's own source).
class SystemAudioCapture {
public:
    // Called on the capture thread.
    using SampleCallback = std::function<void(std::span<const float> samples, int sampleRate, int channels)>;
    // An empty text once capture runs, the user-facing reason on any failure; capture thread too.
    using StatusCallback = std::function<void(const QString& status)>;

    virtual ~SystemAudioCapture() = default;
    // Starts anew when it runs.
    virtual void start(SampleCallback onSamples, StatusCallback onStatus) = 0;
    // No callback comes after it returns.
    virtual void stop() = 0;
};

// The system-audio source of this platform.
std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture();

} // namespace orvane

#pragma once

#include "sound/SoundDevice.h"

#include <QByteArrayView>

#include <functional>
#include <memory>
#include <span>
#include <vector>

class QObject;

namespace orvane {

class SoundCapture;

enum class MicrophonePermission { Undetermined, Granted, Denied };

// Qt 6.4 has no permission API and Linux desktops do not gate the microphone: always granted.
MicrophonePermission microphonePermission();
// Answers through the event loop, as the permission request of newer Qt does; nothing when
// context is gone by then.
void requestMicrophonePermission(QObject* context, std::function<void(MicrophonePermission)> answer);

// Records one input device through the sound connection (SoundCapture.h), so that opening and
// reading it never wait on the sound server. Its samples reach `samples` on the sound thread as
// they arrive, without a detour through a busy owner; a failure reaches `failed` once on the
// owner's thread, with whether the device had opened. A device that goes, or a server that goes,
// fails it. Nothing reaches either after the capture is gone.
class MicrophoneCapture {
public:
    using Samples = std::function<void(std::span<const float> samples, int sampleRate, int channels)>;

    MicrophoneCapture(const SoundDevice& device, const SoundFormat& format, QObject* owner, Samples samples,
                      std::function<void(bool opened)> failed);
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

private:
    std::shared_ptr<bool> alive_; // GUI thread
    std::unique_ptr<SoundCapture> capture_;
};

// A positive rate and channel count, and 8-bit unsigned, 16- or 32-bit signed or float samples.
bool isUsableMicrophoneFormat(const SoundFormat& format);
// Whole frames of bytes as interleaved floats limited to −1..1; a trailing partial frame is ignored.
std::vector<float> microphoneSamples(const SoundFormat& format, QByteArrayView bytes);

} // namespace orvane

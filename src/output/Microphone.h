#pragma once

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArrayView>

#include <functional>
#include <memory>
#include <vector>

class QObject;

namespace orvane {

enum class MicrophonePermission { Undetermined, Granted, Denied };

// Qt 6.4 has no permission API and Linux desktops do not gate the microphone: always granted.
MicrophonePermission microphonePermission();
// Answers through the event loop, as the permission request of newer Qt does; nothing when
// context is gone by then.
void requestMicrophonePermission(QObject* context, std::function<void(MicrophonePermission)> answer);

// Records one input device on the sound thread (AudioSystem.h), so that opening it and reading it
// never wait on the sound server on the owner's thread. Samples (as microphoneSamples gives them)
// and a failure reach the callbacks on the owner's thread, in order, while the capture lives; the
// failure comes once, with whether the device had opened.
class MicrophoneCapture {
public:
    MicrophoneCapture(const QAudioDevice& device, const QAudioFormat& format, QObject* owner,
                      std::function<void(const std::vector<float>&)> samples, std::function<void(bool opened)> failed);
    // Stops it without waiting; nothing more reaches the callbacks.
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // What is shared with the sound thread; defined beside the capture.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// A positive rate and channel count, and 8-bit unsigned, 16- or 32-bit signed or float samples.
bool isUsableMicrophoneFormat(const QAudioFormat& format);
// Whole frames of bytes as interleaved floats on Qt's scale (which reaches a little past full
// scale at the negative end of signed and the top of unsigned formats), limited to −1..1; a
// trailing partial frame is ignored.
std::vector<float> microphoneSamples(const QAudioFormat& format, QByteArrayView bytes);

} // namespace orvane

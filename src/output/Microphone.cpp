/*
 * Connects the microphone side of a recording to SoundCapture and carries its failures over to the
 * owner's thread. Samples go straight from the capture to the caller's function, while a failure
 * is posted to the owner as a queued call. A shared flag, cleared in the destructor, cancels a
 * failure that is still waiting in the owner's event queue.
 */
#include "output/Microphone.h"

#include "sound/SoundCapture.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace orvane {

MicrophonePermission microphonePermission()
{
    return MicrophonePermission::Granted;
}

void requestMicrophonePermission(QObject* context, std::function<void(MicrophonePermission)> answer)
{
    // The permission is read when the timer fires, so the answer comes after the request has
    // returned, even though it is known at once.
    auto reply = [answer = std::move(answer)] { answer(microphonePermission()); };
    if (context != nullptr)
        QTimer::singleShot(0, context, std::move(reply));
    else
        QTimer::singleShot(0, std::move(reply));
}

bool isUsableMicrophoneFormat(const SoundFormat& format)
{
    return format.isValid();
}

std::vector<float> microphoneSamples(const SoundFormat& format, QByteArrayView bytes)
{
    return soundSamplesAsFloat(format, bytes);
}

MicrophoneCapture::MicrophoneCapture(const SoundDevice& device, const SoundFormat& format, QObject* owner,
                                     Samples samples, std::function<void(bool opened)> failed)
    : alive_(std::make_shared<bool>(true))
{
    SoundCapture::Source source;
    source.name = device.id;
    source.format = format;
    source.keepsDevice = true; // a recording of another input than the chosen one would be wrong
    source.streamName = "Screen recording microphone";
    capture_ = std::make_unique<SoundCapture>(
        std::move(source), std::move(samples), nullptr,
        // The owner outlives the capture, which calls nothing once closed.
        [alive = alive_, owner, failed = std::move(failed)](const SoundCapture::Failure& failure) {
            // Checked on arrival: the capture may have gone meanwhile.
            QMetaObject::invokeMethod(
                owner,
                [alive, failed, opened = failure.opened] {
                    if (*alive)
                        failed(opened);
                },
                Qt::QueuedConnection);
        });
}

// The flag is cleared before the close, so a failure queued earlier finds false and is dropped.
MicrophoneCapture::~MicrophoneCapture()
{
    *alive_ = false;
    capture_->close();
}

} // namespace orvane

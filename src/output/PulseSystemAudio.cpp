/*
 * Captures what the default output plays by reading PulseAudio's default monitor as a SoundCapture
 * stream. Samples pass straight to the caller; the status callback gets either an empty text or a
 * failure text with a hex code that names the cause. A new start closes the running capture first.
 */
#include "output/PulseSystemAudio.h"

#include "sound/SoundCapture.h"

#include <pulse/def.h>

namespace orvane {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

// A missing server outranks the error code. Connections that are refused, ended, invalid or timed
// out share its code, and an unlisted error gets the general setup code.
std::uint32_t setupFailureCode(const SoundCapture::Failure& failure)
{
    if (failure.noServer)
        return kSystemAudioNoServerCode;
    switch (failure.error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_TIMEOUT:
        return kSystemAudioNoServerCode;
    case PA_ERR_NOENTITY:
        return kSystemAudioNoDeviceCode;
    default:
        return kSystemAudioSetupFailedCode;
    }
}

// Pads with zeros to eight digits: 0x4005 becomes 00004005.
QString hexCode(std::uint32_t code)
{
    return QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0'));
}

} // namespace

QString systemAudioUnavailableText(std::uint32_t code)
{
    return QStringLiteral("系统声音采集不可用（0x%1）。请检查默认播放设备。").arg(hexCode(code));
}

QString systemAudioDisconnectedText(std::uint32_t code)
{
    return QStringLiteral("系统声音设备已断开或采集失败（0x%1）。").arg(hexCode(code));
}

PulseSystemAudio::PulseSystemAudio(QByteArray server) : server_(std::move(server)) {}

PulseSystemAudio::~PulseSystemAudio()
{
    stop();
}

void PulseSystemAudio::start(SampleCallback onSamples, StatusCallback onStatus)
{
    stop();
    SoundCapture::Source source;
    source.server = server_;
    source.name = QByteArrayLiteral("@DEFAULT_MONITOR@");
    source.format = SoundFormat(kRate, kChannels, SoundFormat::Float);
    source.streamName = "Screen recording";
    capture_ = std::make_unique<SoundCapture>(
        std::move(source), std::move(onSamples), [onStatus] { onStatus(QString()); },
        [onStatus](const SoundCapture::Failure& failure) {
            // A stream that had opened is reported as disconnected whatever its error; the cause
            // is looked up just for one that never opened.
            onStatus(failure.opened ? systemAudioDisconnectedText(kSystemAudioDisconnectedCode)
                                    : systemAudioUnavailableText(setupFailureCode(failure)));
        });
}

void PulseSystemAudio::stop()
{
    if (capture_)
        capture_->close();
    capture_.reset();
}

std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture()
{
    return std::make_unique<PulseSystemAudio>();
}

} // namespace orvane

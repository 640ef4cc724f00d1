#include "output/PulseSystemAudio.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <vector>

namespace orvane {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = kRate / 100; // 10 ms: stop requests are seen this often

std::uint32_t setupFailureCode(int error)
{
    switch (error) {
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

QString hexCode(std::uint32_t code)
{
    return QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0'));
}

void captureSystemAudio(const QByteArray& server, const SystemAudioCapture::SampleCallback& onSamples,
                        const SystemAudioCapture::StatusCallback& onStatus, std::stop_token stop)
{
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
    constexpr std::uint32_t blockBytes = kBlockFrames * kChannels * sizeof(float);
    // Fragments of one block keep the latency at 10 ms instead of the server's default 2 s.
    const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                    static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                    blockBytes};
    int error = 0;
    pa_simple* stream = pa_simple_new(server.isEmpty() ? nullptr : server.constData(), "Orvane",
                                      PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "Screen recording", &format,
                                      nullptr, &attributes, &error);
    if (stream == nullptr) {
        onStatus(systemAudioUnavailableText(setupFailureCode(error)));
        return;
    }
    onStatus(QString());

    std::vector<float> block(static_cast<std::size_t>(kBlockFrames * kChannels));
    while (!stop.stop_requested()) {
        if (pa_simple_read(stream, block.data(), blockBytes, &error) < 0) {
            if (!stop.stop_requested())
                onStatus(systemAudioDisconnectedText(kSystemAudioDisconnectedCode));
            break;
        }
        if (stop.stop_requested())
            break;
        onSamples(block, kRate, kChannels);
    }
    pa_simple_free(stream);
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
    thread_ = std::jthread([server = server_, onSamples = std::move(onSamples),
                            onStatus = std::move(onStatus)](std::stop_token stop) {
        captureSystemAudio(server, onSamples, onStatus, stop);
    });
}

void PulseSystemAudio::stop()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture()
{
    return std::make_unique<PulseSystemAudio>();
}

} // namespace orvane

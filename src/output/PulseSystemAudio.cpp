#include "output/PulseSystemAudio.h"

#include "output/RecordingClock.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace orvane {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);
constexpr std::uint32_t kFragmentBytes = kRate / 100 * kFrameBytes; // 10 ms
constexpr std::size_t kMaxBlockFrames = 96000;
// One pass of the loop waits at most this long, so the silence check runs even when nothing comes.
constexpr int kPollMicroseconds = 50'000;
constexpr std::int64_t kSetupLimitNs = 10'000'000'000;
// A monitor delivers (silence included) in real time: a second without data is a server that
// stopped sending or a suspended device. Before the first block an idle sink may still be
// sleeping out its long default latency (about two seconds for a null sink), hence more time.
constexpr std::int64_t kSilenceLimitNs = 1'000'000'000;
constexpr std::int64_t kFirstDataLimitNs = 5'000'000'000;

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

// One connection to the server with its record stream, driven on the capture thread by a main
// loop of its own whose waits are bounded, so that no read can outlast a stop request.
class PulseRecording {
public:
    explicit PulseRecording(std::stop_token stop)
        : loop_(pa_mainloop_new())
        , wake_(std::in_place, std::move(stop), [loop = loop_] { pa_mainloop_wakeup(loop); })
    {
    }
    ~PulseRecording()
    {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        wake_.reset(); // before the loop goes
        pa_mainloop_free(loop_);
    }
    PulseRecording(const PulseRecording&) = delete;
    PulseRecording& operator=(const PulseRecording&) = delete;

    // The failure code of the setup, or nothing once the stream records (or a stop came first).
    std::optional<std::uint32_t> open(const QByteArray& server, const std::stop_token& stop)
    {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Orvane");
        if (context_ == nullptr)
            return kSystemAudioSetupFailedCode;
        if (pa_context_connect(context_, server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOFLAGS,
                               nullptr)
            < 0)
            return setupFailureCode(pa_context_errno(context_));
        if (const auto failure = waitUntilReady(stop, [this] { return contextState(); }))
            return failure;
        if (stop.stop_requested())
            return std::nullopt;

        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
        stream_ = pa_stream_new(context_, "Screen recording", &format, nullptr);
        if (stream_ == nullptr)
            return setupFailureCode(pa_context_errno(context_));
        // Fragments of 10 ms keep the latency low instead of the server's default two seconds.
        const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        kFragmentBytes};
        if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            return setupFailureCode(pa_context_errno(context_));
        return waitUntilReady(stop, [this] { return streamState(); });
    }

    // Delivers what arrives until a stop request; false when the server failed or went silent.
    bool record(const std::stop_token& stop, const SystemAudioCapture::SampleCallback& onSamples)
    {
        std::int64_t lastData = steadyClockNanoseconds();
        std::int64_t silenceLimit = kFirstDataLimitNs;
        std::vector<float> block;
        while (!stop.stop_requested()) {
            if (!iterate() || contextState() != Ready || streamState() != Ready)
                return stop.stop_requested();
            bool heard = false;
            while (!stop.stop_requested() && pa_stream_readable_size(stream_) > 0) {
                const void* data = nullptr;
                std::size_t bytes = 0;
                if (pa_stream_peek(stream_, &data, &bytes) < 0)
                    return false;
                if (bytes == 0)
                    break;
                // A hole in the stream is silence, so the sound keeps its place on the timeline.
                block.assign(bytes / kFrameBytes * kChannels, 0.0f);
                if (data != nullptr)
                    std::memcpy(block.data(), data, block.size() * sizeof(float));
                pa_stream_drop(stream_);
                deliver(block, onSamples);
                heard = true;
            }
            const std::int64_t now = steadyClockNanoseconds();
            if (heard) {
                lastData = now;
                silenceLimit = kSilenceLimitNs;
            } else if (now - lastData > silenceLimit) {
                return stop.stop_requested();
            }
        }
        return true;
    }

private:
    enum Progress { Waiting, Ready, Failed };

    Progress contextState() const
    {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY ? Ready : PA_CONTEXT_IS_GOOD(state) ? Waiting : Failed;
    }
    Progress streamState() const
    {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY ? Ready : PA_STREAM_IS_GOOD(state) ? Waiting : Failed;
    }

    bool iterate()
    {
        return pa_mainloop_prepare(loop_, kPollMicroseconds) >= 0 && pa_mainloop_poll(loop_) >= 0
            && pa_mainloop_dispatch(loop_) >= 0;
    }

    // A server that accepts the connection and then answers nothing counts as no server.
    template <typename State>
    std::optional<std::uint32_t> waitUntilReady(const std::stop_token& stop, State state)
    {
        const std::int64_t deadline = steadyClockNanoseconds() + kSetupLimitNs;
        while (!stop.stop_requested()) {
            switch (state()) {
            case Ready:
                return std::nullopt;
            case Failed:
                return setupFailureCode(pa_context_errno(context_));
            case Waiting:
                break;
            }
            if (steadyClockNanoseconds() > deadline)
                return kSystemAudioNoServerCode;
            if (!iterate())
                return kSystemAudioSetupFailedCode;
        }
        return std::nullopt;
    }

    static void deliver(std::span<const float> samples, const SystemAudioCapture::SampleCallback& onSamples)
    {
        constexpr std::size_t blockSamples = kMaxBlockFrames * kChannels;
        for (std::size_t offset = 0; offset < samples.size(); offset += blockSamples)
            onSamples(samples.subspan(offset, std::min(blockSamples, samples.size() - offset)), kRate, kChannels);
    }

    pa_mainloop* const loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    // A stop request wakes the loop at once instead of after its next wait.
    std::optional<std::stop_callback<std::function<void()>>> wake_;
};

void captureSystemAudio(const QByteArray& server, const SystemAudioCapture::SampleCallback& onSamples,
                        const SystemAudioCapture::StatusCallback& onStatus, const std::stop_token& stop)
{
    PulseRecording recording(stop);
    if (const auto failure = recording.open(server, stop)) {
        onStatus(systemAudioUnavailableText(*failure));
        return;
    }
    if (stop.stop_requested())
        return;
    onStatus(QString());
    if (!recording.record(stop, onSamples))
        onStatus(systemAudioDisconnectedText(kSystemAudioDisconnectedCode));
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

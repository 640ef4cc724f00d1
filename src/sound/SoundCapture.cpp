#include "sound/SoundCapture.h"

#include "sound/AudioSystem.h"
#include "sound/SoundConnection.h"

#include <QMetaObject>

#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <mutex>

namespace orvane {

namespace {

// Fragments of 10 ms keep the latency low instead of the server's default of two seconds.
constexpr int kFragmentMs = 10;
// A server that takes the connection and then answers nothing counts as no server.
constexpr std::int64_t kSetupLimitMs = 10'000;
// A running source delivers in real time, silence included: a second without data is a server
// that stopped sending or a suspended source. Before the first block an idle source may still be
// sleeping out its long default latency (about two seconds for a null sink's monitor).
constexpr std::int64_t kSilenceLimitMs = 1'000;
constexpr std::int64_t kFirstDataLimitMs = 5'000;
// More than this in one turn is the backlog of a stall (of this thread or of the server), which
// may still be arriving over the next turns.
constexpr std::int64_t kBurstMs = 40;
constexpr std::int64_t kMaxHeldMs = 2'000;

} // namespace

struct SoundCapture::Shared {
    Source source;
    Samples samples;
    Opened opened;
    Failed failed;
    // Held while a callback runs, so that close() cannot return meanwhile.
    std::mutex mutex;
    bool closed = false;
    QObject* host = nullptr; // on the sound thread only
};

namespace {

class CaptureHost final : public QObject, private SoundConnection::Client {
public:
    CaptureHost(std::shared_ptr<SoundCapture::Shared> shared, QObject* parent)
        : QObject(parent), shared_(std::move(shared)), format_(shared_->source.format),
          connection_(SoundConnection::to(shared_->source.server)), ticket_(connection_->hurry()),
          startedMs_(soundClockMs())
    {
        shared_->host = this;
        connection_->attach(this);
    }

    ~CaptureHost() override
    {
        connection_->detach(this);
        release();
        if (shared_->host == this)
            shared_->host = nullptr;
    }

    CaptureHost(const CaptureHost&) = delete;
    CaptureHost& operator=(const CaptureHost&) = delete;

private:
    void turn() override
    {
        if (done_)
            return;
        const std::int64_t now = soundClockMs();
        if (stream_ == nullptr) {
            if (connection_->ready())
                open();
            else if (connection_->failedSince(ticket_) || now - startedMs_ > kSetupLimitMs)
                fail({false, true, PA_ERR_CONNECTIONREFUSED});
            return;
        }
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (!PA_STREAM_IS_GOOD(state)) {
            const int error = pa_context_errno(pa_stream_get_context(stream_));
            fail({opened_, false, error});
            return;
        }
        if (state != PA_STREAM_READY) {
            if (now - startedMs_ > kSetupLimitMs)
                fail({false, true, PA_ERR_TIMEOUT});
            return;
        }
        if (!opened_) {
            opened_ = true;
            lastDataMs_ = now;
            call([](SoundCapture::Shared& shared) {
                if (shared.opened)
                    shared.opened();
            });
        }
        if (read()) {
            lastDataMs_ = now;
            heard_ = true;
        } else if (now - lastDataMs_ > (heard_ ? kSilenceLimitMs : kFirstDataLimitMs))
            fail({true, false, 0});
    }

    void open()
    {
        const pa_sample_spec sample = pulseSampleOf(format_);
        stream_ = pa_stream_new(connection_->context(), shared_->source.streamName, &sample, nullptr);
        if (stream_ == nullptr) {
            fail({false, false, pa_context_errno(connection_->context())});
            return;
        }
        const auto any = static_cast<std::uint32_t>(-1);
        const auto fragment =
            static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kFragmentMs) * 1000, &sample));
        const pa_buffer_attr attributes{any, any, any, any, fragment};
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (shared_->source.keepsDevice)
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        const QByteArray& name = shared_->source.name;
        if (pa_stream_connect_record(stream_, name.isEmpty() ? nullptr : name.constData(), &attributes, flags) < 0)
            fail({false, false, pa_context_errno(connection_->context())});
    }

    // Takes all the stream holds and delivers it in one go; whether anything came. A consumer
    // places a block as ending when it arrives, so a backlog is held until the flow is back to
    // normal and then delivered whole, never split into parts that each claim to end now.
    bool read()
    {
        bool any = false;
        const qsizetype before = pending_.size();
        while (pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0)
                break;
            // A hole in the stream is silence, so the sound keeps its place on the timeline.
            if (data != nullptr)
                pending_.append(static_cast<const char*>(data), static_cast<qsizetype>(bytes));
            else
                pending_.append(static_cast<qsizetype>(bytes), '\0');
            pa_stream_drop(stream_);
            any = true;
        }
        const qsizetype frameBytes = format_.bytesPerFrame();
        const auto msOf = [&](qsizetype bytes) {
            return frameBytes > 0 ? static_cast<std::int64_t>(bytes / frameBytes) * 1000 / format_.sampleRate() : 0;
        };
        if (msOf(pending_.size() - before) > kBurstMs && msOf(pending_.size()) < kMaxHeldMs)
            return any;
        const qsizetype whole = frameBytes > 0 ? pending_.size() - pending_.size() % frameBytes : 0;
        if (whole > 0) {
            const std::vector<float> samples = soundSamplesAsFloat(format_, QByteArrayView(pending_).first(whole));
            pending_.remove(0, whole);
            deliver(samples);
        }
        return any;
    }

    // In blocks of at most two seconds, which every consumer takes whole.
    void deliver(const std::vector<float>& samples)
    {
        const auto channels = static_cast<std::size_t>(format_.channelCount());
        const std::size_t block = static_cast<std::size_t>(kMaxHeldMs / 1000 * format_.sampleRate()) * channels;
        call([&](SoundCapture::Shared& shared) {
            for (std::size_t offset = 0; offset < samples.size(); offset += block)
                shared.samples(std::span<const float>(samples).subspan(offset, std::min(block, samples.size() - offset)),
                               format_.sampleRate(), format_.channelCount());
        });
    }

    void fail(const SoundCapture::Failure& failure)
    {
        done_ = true;
        release();
        call([failure](SoundCapture::Shared& shared) {
            if (shared.failed)
                shared.failed(failure);
        });
    }

    void release()
    {
        if (stream_ == nullptr)
            return;
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    template <typename Call>
    void call(const Call& callback)
    {
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->closed)
            callback(*shared_);
    }

    std::shared_ptr<SoundCapture::Shared> shared_;
    const SoundFormat format_;
    std::shared_ptr<SoundConnection> connection_;
    const std::uint64_t ticket_;
    const std::int64_t startedMs_;
    pa_stream* stream_ = nullptr;
    QByteArray pending_;
    std::int64_t lastDataMs_ = 0;
    bool opened_ = false;
    bool heard_ = false;
    bool done_ = false;
};

} // namespace

SoundCapture::SoundCapture(Source source, Samples samples, Opened opened, Failed failed)
    : shared_(std::make_shared<Shared>())
{
    shared_->source = std::move(source);
    shared_->samples = std::move(samples);
    shared_->opened = std::move(opened);
    shared_->failed = std::move(failed);
    QObject* room = audioSystemRoom();
    QMetaObject::invokeMethod(
        room,
        [shared = shared_, room] {
            {
                const std::lock_guard lock(shared->mutex);
                if (shared->closed)
                    return;
            }
            new CaptureHost(shared, room);
        },
        Qt::QueuedConnection);
}

SoundCapture::~SoundCapture()
{
    close();
}

void SoundCapture::close()
{
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->closed)
            return;
        shared_->closed = true;
    }
    QMetaObject::invokeMethod(
        audioSystemRoom(), [shared = shared_] { delete shared->host; }, Qt::QueuedConnection);
}

} // namespace orvane

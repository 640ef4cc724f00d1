#include "sound/SoundOutputStream.h"

#include "sound/SoundConnection.h"

#include <pulse/operation.h>
#include <pulse/stream.h>

#include <algorithm>

namespace orvane {

namespace {

// How often the server is asked for its clock while it has something to play, and a little
// longer, until it has played all out; the position runs on by itself in between.
constexpr std::int64_t kTimingMs = 40;
// As often as the stream is fed while its first samples are awaited: the moment they sound is what
// a picture waiting for them goes by.
constexpr std::int64_t kStartTimingMs = 0;
constexpr std::int64_t kTimingAfterWriteMs = 1000;
// What the server must hold before it starts, and starts again after running dry: small, so
// that the last few samples of a sound play too.
constexpr int kStartMs = 20;

} // namespace

SoundOutputStream::SoundOutputStream(int rate, int channels, int bufferMs, Pull pull)
    : rate_(rate), channels_(channels), bufferMs_(bufferMs), pull_(std::move(pull)),
      connection_(SoundConnection::standard()), ticket_(connection_->hurry())
{
}

SoundOutputStream::~SoundOutputStream()
{
    if (timing_ != nullptr)
        pa_operation_unref(timing_);
    if (stream_ != nullptr) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
}

void SoundOutputStream::feed()
{
    if (stream_ == nullptr && !refused_ && connection_->ready())
        open();
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    write();
    // Until the server has handed the device more than it holds, nothing is heard, whatever the
    // clock, which runs on from the stream's start, says.
    if (!sounding_) {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        sounding_ = timing != nullptr && timing->playing != 0 && timing->since_underrun > 0
                    && pa_bytes_to_usec(static_cast<std::uint64_t>(timing->since_underrun), pa_stream_get_sample_spec(stream_))
                           > timing->sink_usec;
    }
    const std::int64_t now = soundClockMs();
    if (now - wroteMs_ <= kTimingAfterWriteMs && now - timingAskedMs_ >= (sounding_ ? kTimingMs : kStartTimingMs)
        && (timing_ == nullptr || pa_operation_get_state(timing_) != PA_OPERATION_RUNNING)) {
        if (timing_ != nullptr)
            pa_operation_unref(timing_);
        timing_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
        timingAskedMs_ = now;
    }
}

bool SoundOutputStream::failed() const
{
    if (refused_)
        return true;
    if (stream_ == nullptr)
        return !connection_->ready() && connection_->failedSince(ticket_);
    // Lost with its connection too.
    return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
}

std::int64_t SoundOutputStream::playedFrames() const
{
    pa_usec_t played = 0;
    if (!sounding_ || stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY
        || pa_stream_get_time(stream_, &played) < 0)
        return 0;
    return static_cast<std::int64_t>(played * static_cast<pa_usec_t>(rate_) / 1'000'000);
}

void SoundOutputStream::open()
{
    const pa_sample_spec format{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(rate_),
                                static_cast<std::uint8_t>(channels_)};
    stream_ = pa_stream_new(connection_->context(), "Animation preview", &format, nullptr);
    if (stream_ == nullptr) {
        refused_ = true;
        return;
    }
    const auto bytesOf = [&format](int ms) {
        return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * 1000, &format));
    };
    const auto any = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr buffer{any, bytesOf(bufferMs_), bytesOf(kStartMs), any, any};
    pa_stream_set_write_callback(
        stream_, [](pa_stream*, std::size_t, void* self) { static_cast<SoundOutputStream*>(self)->write(); }, this);
    // The clock runs on between two answers of the server; it may have to step back when the next
    // answer says the stream ran dry meanwhile.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY
                                                      | PA_STREAM_NOT_MONOTONIC);
    if (pa_stream_connect_playback(stream_, nullptr, &buffer, flags, nullptr, nullptr) < 0)
        refused_ = true;
}

void SoundOutputStream::write()
{
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    const auto frameBytes = static_cast<std::size_t>(channels_) * sizeof(qint16);
    std::size_t room = pa_stream_writable_size(stream_);
    while (room != static_cast<std::size_t>(-1) && room >= frameBytes) {
        void* data = nullptr;
        std::size_t bytes = room;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr)
            return;
        const std::size_t frames = std::min(bytes, room) / frameBytes;
        const std::int64_t given =
            frames == 0 ? 0 : pull_(static_cast<qint16*>(data), static_cast<std::int64_t>(frames));
        if (given <= 0) {
            pa_stream_cancel_write(stream_);
            return;
        }
        const std::size_t written = static_cast<std::size_t>(given) * frameBytes;
        if (pa_stream_write(stream_, data, written, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        wroteMs_ = soundClockMs();
        if (static_cast<std::size_t>(given) < frames)
            return; // nothing more to give now
        room -= written;
    }
}

} // namespace orvane

#include "animation/PcmAudioPlayer.h"

#include "animation/AnimationAudio.h"
#include "model/ProjectLimits.h"
#include "sound/AudioSystem.h"
#include "sound/SoundConnection.h"
#include "sound/SoundOutputStream.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane {

namespace {

constexpr int kChannels = 2;
// Decoded ahead of the read position, and kept behind it for small backward seeks: with one
// decoded chunk on top, this bounds a voice's samples to about 5.2 s (1 MB at 48 kHz).
constexpr int kAheadSeconds = 4;
constexpr int kBehindSeconds = 1;
// A seek at most this far past the decoded part waits for the running decoder instead of
// starting a new one.
constexpr int kReachMs = 1000;
// How long before a loop's end the decoding of its start begins.
constexpr int kLoopLeadSeconds = 2;
// How much of a loop's start is kept decoded once it was heard.
constexpr int kLoopHeadSeconds = 2;
// What the server is asked to hold of a voice, its own output's buffer included (about half of it
// waits in the stream): what a busy machine may hold up the feeding, or the server itself, without
// a gap, and what a sink that takes its samples in large steps takes at once (200 ms ran dry there
// again and again, and the server skipped samples; 500 ms still did now and then with every core
// busy). A pause is heard at once all the same: the stream goes with what it holds.
constexpr int kSinkBufferMs = 1'000;
// The first samples of a new output rise from silence over this long, so a sound that starts in
// the middle of its file does not click.
constexpr int kFadeInMs = 5;
// A new output is handed nothing until this much is decoded from where it starts (or the sound's
// end): a decoder that delivered its first samples and is then held up on a busy machine would
// leave the output to run dry right after it began.
constexpr int kStartAheadMs = 300;
constexpr int kOutputTickMs = 10;
// How often a failed output asks the connection to try the server again.
constexpr int kReturnCheckMs = 400;
// How slowly the clock a voice goes by is drawn toward the server's, and the step of the server's
// clock that is taken at once.
constexpr double kClockSmoothingSeconds = 0.5;
constexpr double kClockJumpSeconds = 0.3;
// Between two turns of the sound thread the clock runs on by itself, this far at the most: a sound
// thread held up on a busy machine leaves the position neither standing nor running off.
constexpr double kClockRunOnSeconds = 0.25;
// The server's clock standing this long means its sound stands: nothing should go by it then.
constexpr std::chrono::milliseconds kClockStall{300};
constexpr int kWatchMs = 40;
constexpr int kStopWaitMs = 5'000;

std::atomic<bool> threadsStopping = false;

// The pool of decoders every voice shares, each of which sleeps while its voice is far enough
// ahead. It ends with the application.
class PreviewDecoders : public QObject {
public:
    explicit PreviewDecoders(QObject* parent) : QObject(parent), pool_(new QThreadPool)
    {
        // A decoder sleeps beside each voice, and replaced ones take a moment to end.
        pool_->setMaxThreadCount(4 * static_cast<int>(kMaxAudioPreviewVoices));
    }

    ~PreviewDecoders() override
    {
        threadsStopping = true;
        if (pool_->waitForDone(kStopWaitMs))
            delete pool_;
    }

    QThreadPool* pool() const { return pool_; }

private:
    QThreadPool* pool_;
};

QThreadPool* previewDecoders()
{
    static PreviewDecoders* const decoders = new PreviewDecoders(QCoreApplication::instance());
    return decoders->pool();
}

int outputRate(const SoundDevice& device)
{
    const int preferred = device.preferredFormat.sampleRate();
    return preferred >= 8'000 && preferred <= 192'000 ? preferred : 48'000;
}

qint16 toSample(float value)
{
    if (!std::isfinite(value))
        return 0;
    return static_cast<qint16>(std::lrintf(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}

std::int64_t framesOf(std::int64_t ms, int rate) { return ms * rate / 1000; }

} // namespace

// The samples one decoder delivers from `first` on; the decoder's only link to the player.
struct PcmAudioPlayer::Stream {
    Stream(std::int64_t from, int frameRate) : rate(frameRate), first(from), readFrame(from) {}

    const int rate;
    std::atomic<bool> cancel = false;
    std::mutex mutex;
    std::condition_variable room; // the reader moved on, or the decoder is to stop
    // Guarded by the mutex:
    std::deque<qint16> samples; // interleaved stereo, from `first`
    std::int64_t first;
    std::int64_t readFrame;     // where the sink reads next; the decoder keeps ahead of it
    bool finished = false;
    bool delivered = false;     // any sample at all
    QString error;

    std::int64_t end() const { return first + static_cast<std::int64_t>(samples.size()) / kChannels; }

    // The samples from `from` on, up to `frames` of them, when the stream still holds all of them
    // (or all there are); empty otherwise.
    std::vector<qint16> headFrom(std::int64_t from, std::int64_t frames)
    {
        const std::lock_guard lock(mutex);
        if (first != from || !error.isEmpty() || (end() - first < frames && !finished))
            return {};
        const auto count = static_cast<std::ptrdiff_t>(std::min(end() - first, frames) * kChannels);
        return {samples.begin(), samples.begin() + count};
    }

    void stop()
    {
        cancel = true;
        room.notify_all();
    }

    // Whether a read at `frame` is served by this stream; if so, reading goes on from there.
    bool moveTo(std::int64_t frame)
    {
        const std::lock_guard lock(mutex);
        const std::int64_t reach = finished ? 0 : framesOf(kReachMs, rate);
        if (frame < first || frame > end() + reach)
            return false;
        readFrame = frame;
        room.notify_all();
        return true;
    }

    // Copies up to `frames` frames from `frame` on into `out`; returns how many.
    std::int64_t read(std::int64_t frame, qint16* out, std::int64_t frames)
    {
        const std::lock_guard lock(mutex);
        // A seek a little past the decoded part waits here for the decoder.
        if (frame < first || frame >= end())
            return 0;
        const std::int64_t count = std::min(end() - frame, frames);
        const auto from = samples.begin() + static_cast<std::ptrdiff_t>((frame - first) * kChannels);
        std::copy(from, from + static_cast<std::ptrdiff_t>(count * kChannels), out);
        readFrame = frame + count;
        room.notify_all();
        return count;
    }

    // Whether an output may start at `frame`: as much as kStartAheadMs is decoded from there on,
    // or the sound ends within it.
    bool readyToStartAt(std::int64_t frame)
    {
        const std::lock_guard lock(mutex);
        return finished || (frame >= first && end() - frame >= framesOf(kStartAheadMs, rate));
    }

    bool hasDelivered()
    {
        const std::lock_guard lock(mutex);
        return delivered;
    }

    // Whether the sound has ended by `frame`.
    bool endedBy(std::int64_t frame)
    {
        const std::lock_guard lock(mutex);
        return finished && error.isEmpty() && frame >= end();
    }

    // The decoder's side: keeps at most kAheadSeconds ahead of the reader and kBehindSeconds behind.
    bool append(const float* values, qsizetype frames)
    {
        std::vector<qint16> converted(static_cast<std::size_t>(frames * kChannels));
        std::transform(values, values + frames * kChannels, converted.begin(), toSample);
        std::unique_lock lock(mutex);
        const std::int64_t ahead = std::int64_t(kAheadSeconds) * rate;
        // Woken by the reader; the application's end is noticed within a tenth of a second.
        while (!cancel && !threadsStopping && end() - readFrame >= ahead)
            room.wait_for(lock, std::chrono::milliseconds(100));
        if (cancel || threadsStopping)
            return false;
        samples.insert(samples.end(), converted.begin(), converted.end());
        delivered = true;
        const std::int64_t keepFrom = readFrame - std::int64_t(kBehindSeconds) * rate;
        if (keepFrom > first) {
            const std::int64_t drop = std::min(keepFrom, end()) - first;
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop * kChannels));
            first += drop;
        }
        return true;
    }

    void finish(const QString& failure)
    {
        const std::lock_guard lock(mutex);
        finished = true;
        if (!cancel)
            error = failure;
    }
};

// What the player and its sink share. The sink's thread reads samples at `cursor` and hands
// them out; the player moves the cursor and reads the position.
struct PcmAudioPlayer::Voice {
    struct Handed {
        std::int64_t at;    // frames handed to the sink before this run
        std::int64_t frame; // the run's first media frame
        std::int64_t count;
    };

    std::mutex mutex;
    // Set by the player:
    std::shared_ptr<Stream> stream;
    std::shared_ptr<Stream> loopStream; // taken over by the sink at loopEnd
    std::int64_t loopEnd = -1;
    std::int64_t loopStart = -1;
    std::int64_t cursor = 0;
    bool playing = false;
    float volume = 1.0f;
    bool closed = false;
    int generation = 0; // of the sink that plays the voice; a failed one is replaced by the next
    int rate = 0;
    // Set by the sink's thread:
    std::int64_t handed = 0;     // frames handed to the sink since it started
    std::int64_t played = 0;     // frames the sink reports played
    std::chrono::steady_clock::time_point playedAt; // when played was taken
    bool clockRuns = false;      // the device plays: played runs on after playedAt
    std::deque<Handed> runs;     // handed since the last seek and not yet known to be played
    bool outputFailed = false;
    bool outputReturned = false; // after it failed, the server answers again
    bool looped = false;         // the sink went on at the loop's start; the player follows

    // Frames played by now: what the sink's thread last took, run on since.
    std::int64_t playedNow() const
    {
        if (!clockRuns)
            return played;
        const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - playedAt).count();
        const auto ahead = static_cast<std::int64_t>(std::llround(std::clamp(since, 0.0, kClockRunOnSeconds) * rate));
        return std::min(played + ahead, std::max(handed, played));
    }

    // The media frame now heard; the cursor right after a seek, until the sink plays what was
    // handed after it.
    std::int64_t heardFrame()
    {
        const std::int64_t now = playedNow();
        while (runs.size() > 1 && runs[1].at <= now)
            runs.pop_front();
        if (runs.empty())
            return cursor;
        const Handed& run = runs.front();
        return run.frame + std::clamp<std::int64_t>(now - run.at, 0, run.count);
    }
};

struct PcmAudioPlayer::StatedLength {
    std::atomic<bool> cancel = false;
    std::atomic<bool> known = false; // asked, whatever the answer
    std::atomic<std::int64_t> frames = -1;
};

namespace {

// Asks the file for its length. One that states none, or that the tool cannot read, leaves the
// end to the decoders, which meet it as they go.
void stateLength(const std::shared_ptr<PcmAudioPlayer::StatedLength>& length, const QString& path, int rate)
{
    std::int64_t frames = -1;
    try {
        const std::int64_t us = probeAudioLengthUs(path, length->cancel);
        if (us > 0)
            frames = static_cast<std::int64_t>(std::llround(static_cast<double>(us) * rate / 1e6));
    } catch (const std::exception&) {
        frames = -1;
    }
    length->frames = frames;
    length->known = true;
}

// A voice's output on the sound thread: a libpulse stream that pulls the voice's samples while it
// plays. It lives until the player is gone or has made a new one, and then ends itself.
class SinkHost final : public QObject {
public:
    SinkHost(std::shared_ptr<PcmAudioPlayer::Voice> voice, int generation, int rate, QObject* parent)
        : QObject(parent), voice_(std::move(voice)), generation_(generation), fadeFrames_(rate * kFadeInMs / 1000), rate_(rate),
          output_(rate, kChannels, kSinkBufferMs,
                  [this](qint16* out, std::int64_t frames) { return pull(out, frames); })
    {
        connect(&tick_, &QTimer::timeout, this, &SinkHost::tick);
        tick_.start(kOutputTickMs);
    }

private:
    // Asked by the output when the server has room.
    std::int64_t pull(qint16* out, std::int64_t frames)
    {
        PcmAudioPlayer::Voice& voice = *voice_;
        const std::lock_guard lock(voice.mutex);
        if (!voice.playing || !voice.stream || voice.closed || voice.generation != generation_ || voice.outputFailed)
            return 0;
        if (voice.handed == 0 && !voice.stream->readyToStartAt(voice.cursor))
            return 0;
        std::int64_t given = 0;
        while (given < frames) {
            if (voice.cursor == voice.loopEnd && voice.loopStream) {
                // The loop point: on at its start, decoded ahead, in the same write.
                voice.stream = std::exchange(voice.loopStream, nullptr);
                voice.cursor = voice.loopStart;
                voice.looped = true;
            }
            std::int64_t wanted = frames - given;
            if (voice.loopEnd > voice.cursor)
                wanted = std::min(wanted, voice.loopEnd - voice.cursor);
            std::int64_t count = voice.stream->read(voice.cursor, out + given * kChannels, wanted);
            if (count == 0 && voice.loopEnd > voice.cursor && voice.loopStream && voice.stream->endedBy(voice.cursor)) {
                // A sound that ends before the loop's end is silent until then.
                count = wanted;
                std::fill_n(out + given * kChannels, count * kChannels, qint16{0});
            }
            if (count == 0)
                break;
            handOut(voice, out + given * kChannels, count);
            given += count;
        }
        return given;
    }

    void handOut(PcmAudioPlayer::Voice& voice, qint16* out, std::int64_t count)
    {
        for (std::int64_t frame = 0; frame < count; ++frame) {
            float gain = voice.volume;
            if (voice.handed + frame < fadeFrames_)
                gain *= static_cast<float>(voice.handed + frame) / static_cast<float>(fadeFrames_);
            for (int channel = 0; channel < kChannels; ++channel) {
                qint16& sample = out[frame * kChannels + channel];
                sample = static_cast<qint16>(std::lrintf(sample * gain));
            }
        }
        if (!voice.runs.empty() && voice.runs.back().at + voice.runs.back().count == voice.handed
            && voice.runs.back().frame + voice.runs.back().count == voice.cursor)
            voice.runs.back().count += count;
        else
            voice.runs.push_back({voice.handed, voice.cursor, count});
        voice.handed += count;
        voice.cursor += count;
    }

    void tick()
    {
        {
            const std::lock_guard lock(voice_->mutex);
            if (voice_->closed || voice_->generation != generation_) {
                tick_.stop();
                deleteLater();
                return;
            }
        }
        if (failed_) {
            watchForReturn();
            return;
        }
        output_.feed();
        failed_ = output_.failed();
        const std::int64_t raw = output_.playedFrames();
        const std::int64_t played = follow(raw);
        const auto now = std::chrono::steady_clock::now();
        if (raw > lastRaw_) {
            lastRaw_ = raw;
            advancedAt_ = now;
        }
        const std::lock_guard lock(voice_->mutex);
        if (voice_->generation != generation_)
            return;
        if (failed_) {
            voice_->outputFailed = true;
            voice_->clockRuns = false;
        } else {
            voice_->played = played;
            voice_->playedAt = now;
            // A server that stands still (stopped, say) stops the clock a voice goes by.
            voice_->clockRuns = raw > 0 && now - advancedAt_ < kClockStall;
        }
    }

    // The server's clock for the stream runs on between its answers and is put right by the next
    // one, which on a sink that works in large steps can hold it for a while and then jump ahead.
    // What the voice goes by runs with the steady clock instead, drawn toward the server's smoothly,
    // so a voice is neither put back nor the picture moved for the server's wavering; a jump too
    // large for that (the server stood still, say) is taken at once.
    std::int64_t follow(std::int64_t raw)
    {
        const auto now = std::chrono::steady_clock::now();
        if (raw <= 0) {
            clockKnown_ = false;
            return 0;
        }
        if (!clockKnown_) {
            clockKnown_ = true;
            clockAt_ = now;
            clock_ = static_cast<double>(raw);
            return raw;
        }
        const double seconds = std::chrono::duration<double>(now - clockAt_).count();
        clockAt_ = now;
        const double expected = clock_ + seconds * rate_;
        const double error = static_cast<double>(raw) - expected;
        if (std::abs(error) > kClockJumpSeconds * rate_)
            clock_ = static_cast<double>(raw);
        else
            clock_ = expected + error * std::min(1.0, seconds / kClockSmoothingSeconds);
        return std::llround(clock_);
    }

    // A failed output waits for the server to answer again, asking the connection to try it now
    // and then, so the player learns of it soon and can open a new one.
    void watchForReturn()
    {
        if (returned_)
            return;
        const std::shared_ptr<SoundConnection> connection = SoundConnection::standard();
        if (!connection->ready()) {
            away_ = true;
            const std::int64_t now = soundClockMs();
            if (now - askedMs_ >= kReturnCheckMs) {
                askedMs_ = now;
                connection->hurry();
            }
            return;
        }
        // A server that refused the stream but stayed is no return.
        if (!away_)
            return;
        returned_ = true;
        const std::lock_guard lock(voice_->mutex);
        if (voice_->generation == generation_)
            voice_->outputReturned = true;
    }

    std::shared_ptr<PcmAudioPlayer::Voice> voice_;
    const int generation_;
    const std::int64_t fadeFrames_;
    const int rate_;
    SoundOutputStream output_;
    QTimer tick_;
    bool failed_ = false;
    bool away_ = false;
    bool clockKnown_ = false;
    std::int64_t lastRaw_ = 0;
    std::chrono::steady_clock::time_point advancedAt_;
    std::chrono::steady_clock::time_point clockAt_;
    double clock_ = 0; // frames played, as the voice goes by
    bool returned_ = false;
    std::int64_t askedMs_ = 0;
};

// Decodes `path` from `stream->first` on until the sound ends or the stream is stopped.
void decodeInto(const std::shared_ptr<PcmAudioPlayer::Stream>& stream, const QString& path)
{
    QString failure;
    std::int64_t from = 0;
    {
        const std::lock_guard lock(stream->mutex);
        from = stream->end();
    }
    try {
        decodeAudioPcm(
            path, stream->rate, kChannels, stream->cancel,
            [&stream](const float* samples, qsizetype frames) { return stream->append(samples, frames); },
            from);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    stream->finish(failure);
}

} // namespace

PcmAudioPlayer::PcmAudioPlayer(const SoundDevice& device, QObject* parent)
    : AnimationAudioPlayer(parent), rate_(outputRate(device)), voice_(std::make_shared<Voice>())
{
    voice_->rate = rate_;
    setObjectName(QStringLiteral("AnimationAudioPlayer"));
    watch_.setInterval(kWatchMs);
    connect(&watch_, &QTimer::timeout, this, &PcmAudioPlayer::watch);
}

PcmAudioPlayer::~PcmAudioPlayer()
{
    if (statedLength_)
        statedLength_->cancel = true;
    dropStream();
    dropLoopStream();
    const std::lock_guard lock(voice_->mutex);
    voice_->closed = true;
}

void PcmAudioPlayer::setSource(const QString& localPath)
{
    dropStream();
    dropLoopStream();
    loopHead_.clear();
    path_ = localPath;
    if (statedLength_)
        statedLength_->cancel = true;
    statedLength_.reset();
    endFrame_ = -1;
    endDecoded_ = false;
    endBoundFrame_ = -1;
    playing_ = false;
    stopped_ = true;
    loaded_ = false;
    decodeFailed_ = false;
    {
        const std::lock_guard lock(voice_->mutex);
        voice_->playing = false;
        voice_->cursor = 0;
        voice_->runs.clear();
    }
    if (path_.isEmpty())
        return;
    // Asked beside the first decoding, so a seek while it plays knows how much is left of the sound
    // before any decoder has met its end.
    statedLength_ = std::make_shared<StatedLength>();
    previewDecoders()->start([length = statedLength_, path = path_, rate = rate_] { stateLength(length, path, rate); });
    startStream(0, 0);
}

void PcmAudioPlayer::play()
{
    // A failed output kept to tell of the server's return goes; the new one may find it.
    if (!playing_ && outputFailed_)
        forgetOutput();
    stopped_ = false;
    playing_ = true;
    if (!stream_ && !path_.isEmpty()) {
        std::int64_t cursor = 0;
        {
            const std::lock_guard lock(voice_->mutex);
            cursor = voice_->cursor;
        }
        startStream(cursor, cursor);
    }
    makeOutput();
    const std::lock_guard lock(voice_->mutex);
    voice_->playing = true;
}

void PcmAudioPlayer::pause()
{
    stopped_ = false;
    if (!playing_)
        return;
    playing_ = false;
    std::int64_t heard = 0;
    bool holds = false;
    {
        const std::lock_guard lock(voice_->mutex);
        voice_->playing = false;
        heard = voice_->heardFrame();
        holds = voice_->handed > 0;
    }
    // An output that holds samples goes with them, so the pause is heard at once; the next play
    // opens a new one from where the sound stopped. One that was given nothing yet (its server
    // has not answered, say) stays for the next play, so a stalled server is not asked for a new
    // stream at every play, and a failed one stays to tell when the server answers again.
    if (holds && !outputFailed_)
        forgetOutput();
    {
        const std::lock_guard lock(voice_->mutex);
        voice_->cursor = heard;
    }
    placeStreams(heard, heard);
}

void PcmAudioPlayer::stop()
{
    pause();
    stopped_ = true;
    seekFrame(0);
}

std::int64_t PcmAudioPlayer::positionMs() const
{
    std::int64_t frame = 0;
    {
        const std::lock_guard lock(voice_->mutex);
        frame = voice_->heardFrame();
    }
    // Without a loop nothing is heard past the end, whatever was put after it before it was known.
    if (const std::int64_t end = endOfSound(); end >= 0 && loopStartFrame_ < 0)
        frame = std::min(frame, end);
    return frame * 1000 / sampleRate();
}

void PcmAudioPlayer::setPositionMs(std::int64_t positionMs)
{
    seekFrame(framesOf(std::max<std::int64_t>(positionMs, 0), sampleRate()));
}

void PcmAudioPlayer::setVolume(float volume)
{
    const std::lock_guard lock(voice_->mutex);
    voice_->volume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f;
}

bool PcmAudioPlayer::awaitingSound() const
{
    if (!playing_ || !outputMade_ || outputFailed_ || decodeFailed_)
        return false;
    const std::lock_guard lock(voice_->mutex);
    // A sound that has ended and does not loop has nothing more to sound.
    const std::int64_t end = endOfSound();
    const bool ended = end >= 0 && voice_->cursor >= end && loopEndFrame_ < 0;
    return voice_->played == 0 && !voice_->outputFailed && !ended;
}

bool PcmAudioPlayer::loadingSound() const
{
    if (!stream_ || !awaitingSound())
        return false;
    std::int64_t cursor = 0;
    {
        const std::lock_guard lock(voice_->mutex);
        // Once the output holds samples, what it waits for is the server.
        if (voice_->handed > 0)
            return false;
        cursor = voice_->cursor;
    }
    return !stream_->readyToStartAt(cursor);
}

bool PcmAudioPlayer::isSounding() const
{
    if (!playing_ || !outputMade_ || outputFailed_)
        return false;
    const std::lock_guard lock(voice_->mutex);
    // What the output was given is heard to its end: it ran dry, its server stands still, or
    // the sound ended.
    const bool heardAll = voice_->playedNow() >= voice_->handed;
    return voice_->played > 0 && voice_->clockRuns && !heardAll && !voice_->outputFailed;
}

void PcmAudioPlayer::seekFrame(std::int64_t frame)
{
    followLoop(); // a seek right after the loop point moves the stream that plays
    learnEnd();
    const std::int64_t end = endOfSound();
    if (end >= 0)
        frame = std::min(frame, end);
    // Without a loop nothing follows the end: what the output holds beyond what is left of the
    // sound would be heard in place of its last part, so the output goes with it and the voice
    // starts at once where it was put.
    bool flush = false;
    if (end >= 0 && loopStartFrame_ < 0 && playing_ && outputMade_ && !outputFailed_) {
        const std::lock_guard lock(voice_->mutex);
        flush = voice_->handed - voice_->playedNow() > end - frame;
    }
    if (flush)
        forgetOutput();
    std::int64_t next = frame;
    {
        const std::lock_guard lock(voice_->mutex);
        voice_->runs.clear();
        // While the output plays, what it holds is still heard first: the new samples go after
        // it, at the place the sound has reached by then, so what is heard is where it was put
        // without flushing the output (a gap) or seeking again when it is late.
        const std::int64_t heardUpTo = voice_->playedNow();
        std::int64_t queued = playing_ && outputMade_ ? std::max<std::int64_t>(voice_->handed - heardUpTo, 0) : 0;
        // Without a loop, a sound heard to its end stays there.
        if (end >= 0 && loopStartFrame_ < 0)
            queued = std::min(queued, end - frame);
        if (queued > 0) {
            voice_->runs.push_back({heardUpTo, frame, queued});
            next = frame + queued;
            const std::int64_t loopLength = loopEndFrame_ - loopStartFrame_;
            if (loopStartFrame_ >= 0 && frame < loopEndFrame_ && next >= loopEndFrame_)
                next = loopStartFrame_ + (next - loopEndFrame_) % loopLength;
        }
        voice_->cursor = next;
    }
    placeStreams(next, frame);
    if (flush)
        makeOutput();
}

void PcmAudioPlayer::placeStreams(std::int64_t frame, std::int64_t from)
{
    bool served = false;
    bool servedByLoop = false;
    {
        const std::lock_guard lock(voice_->mutex);
        served = stream_ && stream_->moveTo(frame);
        // A place at the loop's start, when the sound ended before the loop's end, say.
        servedByLoop = !served && loopStream_ && loopStream_->moveTo(frame);
        if (servedByLoop) {
            voice_->stream = loopStream_;
            voice_->loopStream.reset();
        }
    }
    if (servedByLoop) {
        if (stream_)
            stream_->stop();
        stream_ = std::exchange(loopStream_, nullptr);
        return;
    }
    if (served)
        return;
    dropStream();
    // A paused voice decodes only once it plays, so scrubbing starts no decoder; one still
    // loading its file goes on loading from the new place.
    if (!path_.isEmpty() && (playing_ || !loaded_))
        startStream(frame, from);
}

std::shared_ptr<PcmAudioPlayer::Stream> PcmAudioPlayer::decodeFrom(std::int64_t frame, const std::vector<qint16>& head)
{
    auto stream = std::make_shared<Stream>(frame, sampleRate());
    // Decoding goes on where the head ends.
    stream->samples.assign(head.begin(), head.end());
    stream->delivered = !head.empty();
    // The task holds only the stream, so it never reaches a player that is gone.
    previewDecoders()->start([stream, path = path_] { decodeInto(stream, path); });
    return stream;
}

void PcmAudioPlayer::startStream(std::int64_t frame, std::int64_t from)
{
    stream_ = decodeFrom(std::min(from, frame));
    stream_->moveTo(frame);
    {
        const std::lock_guard lock(voice_->mutex);
        voice_->stream = stream_;
    }
    watch_.start();
}

void PcmAudioPlayer::setLoop(std::int64_t endMs, std::int64_t restartMs)
{
    const bool none = endMs < 0 || restartMs < 0 || restartMs >= endMs;
    const std::int64_t end = none ? -1 : framesOf(endMs, sampleRate());
    const std::int64_t start = none ? -1 : framesOf(restartMs, sampleRate());
    if (end == loopEndFrame_ && start == loopStartFrame_)
        return;
    dropLoopStream();
    loopHead_.clear();
    loopEndFrame_ = end;
    loopStartFrame_ = start;
    {
        const std::lock_guard lock(voice_->mutex);
        voice_->loopEnd = end;
        voice_->loopStart = start;
    }
}

// Decodes the loop's start ahead of time, as far as a voice decodes ahead, so the sink can go on
// there at the loop's end without waiting for a decoder to start. Once the loop's first seconds are
// kept, the voice's own start is decoded and the decoder that goes on after them starts at once: it
// has the rest of the round to begin, where a busy machine took seconds to start one. Without them,
// from a little before the loop's end, so it does not decode alongside the voice's own start.
void PcmAudioPlayer::startLoopStream(std::int64_t cursor)
{
    if (!playing_ || loopStartFrame_ < 0 || path_.isEmpty() || loopStream_)
        return;
    if (loopHead_.empty() && cursor < loopEndFrame_ - std::int64_t(kLoopLeadSeconds) * sampleRate())
        return;
    loopStream_ = decodeFrom(loopStartFrame_, loopHead_);
    const std::lock_guard lock(voice_->mutex);
    voice_->loopStream = loopStream_;
}

// Keeps the first seconds of the loop once a stream from its start holds them: every later round
// starts from memory, so a decoder that is slow to start on a busy machine leaves no gap there.
void PcmAudioPlayer::keepLoopHead()
{
    if (!loopHead_.empty() || loopStartFrame_ < 0 || !stream_)
        return;
    const std::int64_t frames = std::min(loopEndFrame_ - loopStartFrame_, std::int64_t(kLoopHeadSeconds) * sampleRate());
    loopHead_ = stream_->headFrom(loopStartFrame_, frames);
    // A loop stream whose decoder has given nothing yet starts over from the head.
    if (!loopHead_.empty() && loopStream_ && !loopStream_->hasDelivered())
        dropLoopStream();
}

void PcmAudioPlayer::followLoop()
{
    std::shared_ptr<Stream> left;
    {
        const std::lock_guard lock(voice_->mutex);
        if (!std::exchange(voice_->looped, false))
            return;
        // The sink went on with the loop's stream: it is the voice's stream now.
        left = std::exchange(stream_, voice_->stream);
        loopStream_.reset();
    }
    if (left)
        left->stop();
}

void PcmAudioPlayer::dropLoopStream()
{
    if (!loopStream_)
        return;
    loopStream_->stop();
    loopStream_.reset();
    const std::lock_guard lock(voice_->mutex);
    voice_->loopStream.reset();
}

void PcmAudioPlayer::dropStream()
{
    followLoop();
    if (!stream_)
        return;
    stream_->stop();
    stream_.reset();
    const std::lock_guard lock(voice_->mutex);
    voice_->stream.reset();
}

void PcmAudioPlayer::makeOutput()
{
    if (outputMade_)
        return;
    outputMade_ = true;
    int generation = 0;
    {
        const std::lock_guard lock(voice_->mutex);
        generation = voice_->generation;
    }
    QObject* room = audioSystemRoom();
    QMetaObject::invokeMethod(
        room,
        [voice = voice_, generation, rate = sampleRate(), room] {
            {
                const std::lock_guard lock(voice->mutex);
                if (voice->closed || voice->generation != generation)
                    return;
            }
            new SinkHost(voice, generation, rate, room);
        },
        Qt::QueuedConnection);
    watch_.start();
}

void PcmAudioPlayer::forgetOutput()
{
    outputMade_ = false;
    outputFailed_ = false;
    audible_ = false;
    const std::lock_guard lock(voice_->mutex);
    ++voice_->generation; // the sink ends itself
    voice_->outputFailed = false;
    voice_->outputReturned = false;
    voice_->handed = 0;
    voice_->played = 0;
    voice_->clockRuns = false;
    voice_->runs.clear();
}

std::int64_t PcmAudioPlayer::endOfSound() const
{
    if (endDecoded_ || endBoundFrame_ < 0)
        return endFrame_;
    return endFrame_ < 0 ? endBoundFrame_ : std::min(endFrame_, endBoundFrame_);
}

void PcmAudioPlayer::learnEnd()
{
    if (stream_) {
        const std::lock_guard lock(stream_->mutex);
        if (stream_->finished && stream_->error.isEmpty()) {
            // A decoder that gave samples met the end itself; one that started past it only tells
            // that the end lies before its start.
            if (stream_->delivered) {
                endFrame_ = endDecoded_ ? std::min(endFrame_, stream_->end()) : stream_->end();
                endDecoded_ = true;
            } else {
                endBoundFrame_ = endBoundFrame_ < 0 ? stream_->end() : std::min(endBoundFrame_, stream_->end());
            }
        }
    }
    if (!endDecoded_ && statedLength_ && statedLength_->known)
        endFrame_ = statedLength_->frames;
}

void PcmAudioPlayer::watch()
{
    bool nowLoaded = false;
    QString decodeError;
    if (stream_) {
        const std::lock_guard lock(stream_->mutex);
        nowLoaded = !loaded_ && stream_->delivered;
        if (stream_->finished && !decodeFailed_)
            decodeError = stream_->error;
    }
    learnEnd();
    // A seek before the file's length is known could not tell what is left of the sound.
    nowLoaded = nowLoaded && (!statedLength_ || statedLength_->known);
    followLoop();
    bool outputNowFailed = false;
    bool nowAudible = false;
    bool returned = false;
    std::int64_t cursor = 0;
    {
        const std::lock_guard lock(voice_->mutex);
        cursor = voice_->cursor;
        outputNowFailed = !outputFailed_ && voice_->outputFailed;
        nowAudible = outputMade_ && !audible_ && !voice_->outputFailed && voice_->played > 0;
        returned = outputFailed_ && voice_->outputReturned;
    }
    // The failed output goes; a play opens a new one on the server that answers again.
    if (returned)
        forgetOutput();
    keepLoopHead();
    startLoopStream(cursor);
    if (!outputMade_ && (!stream_ || loaded_ || !decodeError.isEmpty()))
        watch_.stop(); // nothing more can happen until it plays or gets a file

    // Receivers may call back into this player, so the state is settled before any signal.
    decodeFailed_ = decodeFailed_ || !decodeError.isEmpty();
    outputFailed_ = outputFailed_ || outputNowFailed;
    audible_ = audible_ || nowAudible;
    loaded_ = loaded_ || nowLoaded;
    const QPointer<PcmAudioPlayer> self(this);
    if (nowLoaded) {
        Q_EMIT becameSeekable();
        if (self)
            Q_EMIT loaded();
    }
    if (self && !decodeError.isEmpty())
        Q_EMIT failed(decodeError);
    if (self && outputNowFailed)
        Q_EMIT outputFailed();
    if (self && nowAudible)
        Q_EMIT audible();
    if (self && returned)
        Q_EMIT outputReturned();
}

} // namespace orvane

/*
 * Runs the bundled ffprobe and ffmpeg as child processes and turns their output into stream facts,
 * float samples, a waveform or a mixed WAVE file. One loop starts the tool, passes its standard
 * output on chunk by chunk, and throws std::runtime_error on cancel, time-out or a bad exit;
 * probing and decoding both go through it. The decoder cuts the chunks into whole frames, so the
 * waveform and the mix know their place in the sound just by adding up the frames they were given.
 * The mix file gets its header and full length first, then clips are added one after another by
 * reading, summing and writing back.
 */
#include "animation/AnimationAudio.h"

#include "generation/FfmpegTools.h"
#include "model/ProjectLimits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvane {

namespace {

constexpr int kStartTimeoutMs = 5'000;
constexpr int kPollMs = 100;
// The longest silence of the tool. The clock restarts after the receiver has returned, so a slow
// receiver is not taken for a stuck tool.
constexpr qint64 kIdleTimeoutMs = 30'000;
constexpr qint64 kTotalTimeoutMs = 1'800'000;
// Only the end of standard error is kept for the message of a failed run, so a tool that warns
// about every frame cannot fill the memory.
constexpr qsizetype kErrorTailBytes = 16'384;
constexpr qint64 kOutputChunkBytes = 65'536;
// The size of what waveHeader() writes, and so the offset of the first sample: frame n of the mix
// lies at 44 + 8 * n.
constexpr qint64 kWaveHeaderBytes = 44;
constexpr qint64 kMixFrameBytes = 8; // two 32-bit floats

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

void throwIfCancelled(const std::atomic<bool>& cancel)
{
    if (cancel.load())
        fail("Canceled.");
}

// Runs one tool child to its end or until `receiver` answers false (the child is then killed and
// its exit not judged). Only the exit counts: decoders write warnings about damaged frames and
// still deliver the rest.
void runAudioTool(const QString& toolPath, const QStringList& arguments, const std::atomic<bool>& cancel,
                  const std::function<bool(const QByteArray&)>& receiver, const char* timeoutText)
{
    if (toolPath.isEmpty())
        fail("Bundled FFmpeg component is missing.");
    throwIfCancelled(cancel);

    QProcess process;
    // Warnings must not get between the samples or into the JSON, both of which come over standard
    // output.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // Declared after the process and so destroyed before it: on every return or throw below, the
    // stopper still has a live process object to end.
    ToolChildStopper stopper(process);
    process.start(toolPath, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(kStartTimeoutMs))
        raiseRuntimeError(process.errorString());

    QElapsedTimer idle;
    QElapsedTimer total;
    QElapsedTimer held;
    idle.start();
    total.start();
    qint64 heldMs = 0; // time the receiver kept chunks (a player waiting for room), not the tool's
    QByteArray errorTail;
    // Called on each round to take what the tool has written to standard error. With 20,000 bytes
    // gathered, the first 3,616 go and the last 16,384 stay.
    const auto keepErrors = [&] {
        errorTail.append(process.readAllStandardError());
        if (errorTail.size() > kErrorTailBytes)
            errorTail.remove(0, errorTail.size() - kErrorTailBytes);
    };

    for (;;) {
        throwIfCancelled(cancel);
        keepErrors();
        bool delivered = false;
        // Takes all the output there is before the state or the clocks are looked at, and checks
        // for a cancel between chunks because a receiver may hold each one for long.
        while (process.bytesAvailable() > 0) {
            throwIfCancelled(cancel);
            const QByteArray chunk = process.read(kOutputChunkBytes);
            if (chunk.isEmpty())
                break;
            delivered = true;
            held.start();
            const bool more = receiver(chunk);
            heldMs += held.elapsed();
            idle.restart();
            if (!more)
                return; // the stopper ends the child
        }
        // A child that has ended is judged only after a round that delivered nothing, so its last
        // output is not lost.
        if (process.state() == QProcess::NotRunning) {
            if (delivered || process.bytesAvailable() > 0)
                continue; // output that arrived with the end is delivered before judging
            break;
        }
        // The total leaves out the time spent in the receiver: 35 minutes on the clock with 10 of
        // them held count as 25, and the run goes on.
        if (idle.elapsed() > kIdleTimeoutMs || total.elapsed() - heldMs > kTotalTimeoutMs)
            fail(timeoutText);
        // Returns early when output arrives. Otherwise the wait ends after 100 ms, which bounds
        // how long a cancel goes unnoticed here; the result is not needed, since the next round
        // looks at the bytes and the state itself.
        process.waitForReadyRead(kPollMs);
    }

    // Fetches the error text that came after the last round's read, often the very line that tells
    // why the tool gave up.
    keepErrors();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        raiseRuntimeError(QStringLiteral("Cannot decode audio: %1").arg(QString::fromUtf8(errorTail).trimmed()));
}

// A duration field of the probe's JSON: a decimal string (or, leniently, a number); NaN otherwise.
double durationField(const QJsonObject& object)
{
    const QJsonValue value = object.value(QStringLiteral("duration"));
    if (value.isDouble())
        return value.toDouble();
    // A missing field or a text that is no number, such as "N/A", fails the conversion and ends as
    // NaN. "inf" does convert, so callers test with std::isfinite() before they use the value.
    bool ok = false;
    const double seconds = value.toString().toDouble(&ok);
    return ok ? seconds : std::numeric_limits<double>::quiet_NaN();
}

// Asks for each stream's type, length and cover-picture flag, and for the container's length, as
// JSON. The protocol list keeps a media file that refers to other sources from making the tool
// open network addresses. The path is expected to be absolute already.
QStringList probeArguments(const QString& path)
{
    return {QStringLiteral("-v"),
            QStringLiteral("error"),
            QStringLiteral("-protocol_whitelist"),
            QStringLiteral("file,pipe"),
            QStringLiteral("-show_entries"),
            QStringLiteral("stream=codec_type,duration:stream_disposition=attached_pic:format=duration"),
            QStringLiteral("-of"),
            QStringLiteral("json"),
            QStringLiteral("-i"),
            path};
}

// An absolute path is always read as a plain file: a name such as "pipe:0" or "-x" in the picked
// folder can never become a protocol or an option of the tool.
QString toolInputPath(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

void writeLittle32(char* at, quint32 value) { qToLittleEndian(value, at); }
void writeLittle16(char* at, quint16 value) { qToLittleEndian(value, at); }

// Builds the header for 32-bit float stereo. The size fields have 32 bits, so the caller must have
// bounded `frames` before; mixAnimationAudio() does. One second at 48000 Hz gives 384,000 data
// bytes.
QByteArray waveHeader(qint64 frames, int sampleRate)
{
    QByteArray header(kWaveHeaderBytes, '\0');
    char* bytes = header.data();
    const auto dataBytes = static_cast<quint32>(frames * kMixFrameBytes);
    std::memcpy(bytes, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 bytes of header, plus the data.
    writeLittle32(bytes + 4, 36u + dataBytes);
    std::memcpy(bytes + 8, "WAVEfmt ", 8);
    writeLittle32(bytes + 16, 16u);
    // Format tag 3 means floating-point samples; as plain PCM (1) the same bytes would be read as
    // integers.
    writeLittle16(bytes + 20, 3u);
    writeLittle16(bytes + 22, 2u);
    writeLittle32(bytes + 24, static_cast<quint32>(sampleRate));
    writeLittle32(bytes + 28, static_cast<quint32>(sampleRate) * 8u);
    writeLittle16(bytes + 32, 8u);
    writeLittle16(bytes + 34, 32u);
    std::memcpy(bytes + 36, "data", 4);
    writeLittle32(bytes + 40, dataBytes);
    return header;
}

bool finiteAtLeastZero(double value) { return std::isfinite(value) && value >= 0.0; }

// Adds one clip into the open mixed file of `frames` frames.
void mixClip(QFile& file, const VideoAudioClip& clip, qint64 frames, int rate, const std::atomic<bool>& cancel)
{
    // Source frames s0 up to but not including s1 go to the mix from frame o on. At 48000 Hz, an
    // offset of 1.5 s, a duration of 2 s and a start of 0.5 s give s0 = 72000, s1 = 168000 and o =
    // 24000.
    const qint64 s0 = std::llround(rate * clip.sourceOffset);
    const qint64 s1 = s0 + std::llround(rate * clip.duration);
    const qint64 o = std::llround(rate * clip.start);
    const float gain = static_cast<float>(clip.gain);
    std::vector<float> mixed; // the file's samples under one decoded buffer
    // The source frame at which the current buffer begins. The decode below starts at the file's
    // beginning, so counting from 0 is right.
    qint64 p = 0;
    decodeAudioPcm(clip.path, rate, 2, cancel, [&](const float* samples, qsizetype n) {
        // The part of this buffer that lies within the clip. With s0 = 72000 and o = 24000, a
        // buffer of 4000 frames at p = 70000 gives first = 72000 and end = 74000: its later 2000
        // frames go to mix frame 24000.
        const qint64 first = std::max(p, s0);
        const qint64 end = std::min(s1, p + n);
        if (first < end) {
            const qint64 out = o + (first - s0);
            // Cut at the end of the mix; the result can be zero or negative when the clip runs
            // past it, and then nothing is touched.
            const qint64 count = std::min(end - first, frames - out);
            if (count > 0) {
                const auto values = static_cast<std::size_t>(count * 2);
                mixed.resize(values);
                const qint64 at = kWaveHeaderBytes + kMixFrameBytes * out;
                const qint64 bytes = count * kMixFrameBytes;
                if (!file.seek(at))
                    fail("Cannot seek mixed audio.");
                if (file.read(reinterpret_cast<char*>(mixed.data()), bytes) != bytes)
                    fail("Cannot read mixed audio.");
                // Skips the frames before the clip, two floats for each: 2000 frames are 4000
                // floats.
                const float* source = samples + (first - p) * 2;
                for (std::size_t i = 0; i < values; ++i) {
                    // The file holds little-endian floats, zero where no clip has been added yet.
                    // Sums are not clamped: overlapping loud clips may go beyond 1.0, which the
                    // float format can hold.
                    const float sum = qFromLittleEndian(mixed[i]) + gain * source[i];
                    if (!std::isfinite(sum))
                        fail("Invalid decoded audio samples.");
                    mixed[i] = qToLittleEndian(sum);
                }
                if (!file.seek(at))
                    fail("Cannot seek mixed audio.");
                if (file.write(reinterpret_cast<const char*>(mixed.data()), bytes) != bytes)
                    fail("Cannot write mixed audio.");
            }
        }
        p += n;
        // Nothing after the clip's end or the file's end is needed: stop decoding there.
        return p < s1 && o + (p - s0) < frames;
    });
}

} // namespace

bool animationSoloActive(const AnimationComposition& composition)
{
    return std::any_of(composition.layers.begin(), composition.layers.end(),
                       [](const AnimationLayer& layer) { return layer.solo; });
}

bool animationLayerSounds(const AnimationLayer& layer, const AnimationMediaAsset* asset, bool soloActive)
{
    return asset && asset->hasAudio && layer.visible && layer.audioEnabled && layer.audioVolume > 0.0
           && (!soloActive || layer.solo);
}

void runFfprobe(const QString& toolPath, const QStringList& arguments, const std::atomic<bool>& cancel,
                const ToolChunkReceiver& receiver)
{
    runAudioTool(toolPath, arguments, cancel,
                 [&receiver](const QByteArray& chunk) {
                     // A probe cannot be ended early by its answer, so its exit is judged in every
                     // run that gets that far. A receiver can still break it off by throwing, as
                     // the metadata size checks do.
                     receiver(chunk);
                     return true;
                 },
                 "Audio inspection timed out.");
}

void decodeAudioPcm(const QString& path, int sampleRate, int channels, const std::atomic<bool>& cancel,
                    const AudioPcmReceiver& receiver, std::int64_t fromFrame)
{
    if (sampleRate < 1 || channels < 1 || fromFrame < 0)
        fail("Audio decoder cannot provide the requested PCM format.");
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                          QStringLiteral("-nostdin"),     QStringLiteral("-protocol_whitelist"),
                          QStringLiteral("file,pipe")};
    // Frame 12000 at 48000 Hz becomes "0.250000". Six decimals are microseconds, much finer than
    // the 20.8 microseconds of one such frame.
    if (fromFrame > 0) {
        // Before the input, so the tool seeks in the file and then drops up to the exact sample.
        arguments << QStringLiteral("-ss")
                  << QString::number(static_cast<double>(fromFrame) / sampleRate, 'f', 6);
    }
    // Options before this apply to reading the input, those after it to the output, so the order
    // of the two groups matters.
    arguments << QStringLiteral("-i") << toolInputPath(path);
    arguments << QStringList{QStringLiteral("-map"),
                                QStringLiteral("0:a:0"),
                                // The default resampler loses very short sounds entirely.
                                QStringLiteral("-af"),
                                QStringLiteral("aresample=resampler=soxr"),
                                QStringLiteral("-vn"),
                                QStringLiteral("-sn"),
                                QStringLiteral("-dn"),
                                QStringLiteral("-ac"),
                                QString::number(channels),
                                QStringLiteral("-ar"),
                                QString::number(sampleRate),
                                QStringLiteral("-c:a"),
                                QStringLiteral("pcm_f32le"),
                                QStringLiteral("-f"),
                                QStringLiteral("f32le"),
                                QStringLiteral("pipe:1")};
    // Chunks end anywhere, also inside a sample. In stereo a frame has 8 bytes: of 65,533 bytes,
    // 8191 frames are passed on and 5 bytes wait for the next chunk.
    const qsizetype frameBytes = qsizetype(sizeof(float)) * channels;
    QByteArray pending; // bytes of a frame split between two chunks
    std::vector<float> samples;
    qint64 decoded = 0;
    runAudioTool(
        ffmpegToolPath(), arguments, cancel,
        [&](const QByteArray& chunk) {
            pending.append(chunk);
            const qsizetype frames = pending.size() / frameBytes;
            if (frames == 0)
                return true;
            samples.resize(static_cast<std::size_t>(frames * channels));
            // Copied rather than cast, because the byte buffer need not be aligned for floats. The
            // vector is used again for the next chunk, so the receiver may use the pointer only
            // during its call.
            std::memcpy(samples.data(), pending.constData(), static_cast<std::size_t>(frames * frameBytes));
            for (float& sample : samples)
                sample = qFromLittleEndian(sample);
            pending.remove(0, frames * frameBytes);
            // Counted before the receiver is asked, so a decode that it ends at the first buffer
            // is not taken for an empty file below.
            decoded += frames;
            throwIfCancelled(cancel);
            return receiver(samples.data(), frames);
        },
        "Audio decoding timed out.");
    if (decoded == 0 && fromFrame == 0)
        fail("Audio contains no decodable samples.");
}

std::int64_t probeAudioLengthUs(const QString& path, const std::atomic<bool>& cancel)
{
    const QStringList arguments{QStringLiteral("-v"),
                                QStringLiteral("error"),
                                QStringLiteral("-protocol_whitelist"),
                                QStringLiteral("file,pipe"),
                                QStringLiteral("-select_streams"),
                                QStringLiteral("a:0"),
                                QStringLiteral("-show_entries"),
                                QStringLiteral("stream=duration:format=duration"),
                                QStringLiteral("-of"),
                                QStringLiteral("json"),
                                QStringLiteral("-i"),
                                toolInputPath(path)};
    QByteArray metadata;
    runFfprobe(ffprobeToolPath(), arguments, cancel, [&metadata](const QByteArray& chunk) {
        if (metadata.size() + chunk.size() > kMaxMediaMetadataBytes)
            fail("Media metadata is too large.");
        metadata.append(chunk);
    });
    // Text that is not valid JSON gives an empty object here, hence no streams and -1 instead of
    // an error.
    const QJsonObject root = QJsonDocument::fromJson(metadata).object();
    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    if (streams.isEmpty())
        return -1;
    // The stream's own length comes first; the container's is the fallback for formats that state
    // only that one.
    double seconds = durationField(streams.first().toObject());
    if (!std::isfinite(seconds) || seconds <= 0.0)
        seconds = durationField(root.value(QStringLiteral("format")).toObject());
    const double maximum = double(kMaxAnimationTimeUs) / 1e6;
    // A length beyond the animation limit is treated as not stated. The finite test also turns
    // away NaN from a missing field.
    if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > maximum)
        return -1;
    return std::llround(seconds * 1e6);
}

// Works in two passes: the probe tells the kinds of stream and the length, then a mono decode at a
// low rate fills the peaks. The length has to come first, since it decides which peak a sample
// belongs to.
AnimationAudioInfo inspectAnimationAudio(const QString& path, const std::atomic<bool>& cancel)
{
    QByteArray metadata;
    runFfprobe(ffprobeToolPath(), probeArguments(toolInputPath(path)), cancel, [&metadata](const QByteArray& chunk) {
        if (metadata.size() + chunk.size() > kMaxMediaMetadataBytes)
            fail("Media metadata is too large.");
        metadata.append(chunk);
    });

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(metadata, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        fail("Invalid media metadata.");
    const QJsonObject root = document.object();

    AnimationAudioInfo info;
    double seconds = -1.0; // the longest sound stream that states a usable length
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QStringLiteral("codec_type")).toString();
        if (type == QLatin1String("video")) {
            const QJsonObject disposition = stream.value(QStringLiteral("disposition")).toObject();
            // A cover picture in a music file is reported as a video stream too; its flag keeps
            // such a file from counting as a video.
            if (disposition.value(QStringLiteral("attached_pic")).toInt() == 0)
                info.hasVideo = true;
        } else if (type == QLatin1String("audio")) {
            info.hasAudio = true;
            const double streamSeconds = durationField(stream);
            if (std::isfinite(streamSeconds) && streamSeconds > 0.0)
                seconds = std::max(seconds, streamSeconds);
        }
    }
    // Without sound the length stays 0 and the waveform empty, and nothing is decoded.
    if (!info.hasAudio)
        return info;

    // Still -1 when no sound stream stated a usable length. The container's value may be NaN,
    // which the range check below turns into an error.
    if (seconds <= 0.0)
        seconds = durationField(root.value(QStringLiteral("format")).toObject());
    const double minimum = double(kMinAnimationDurationUs) / 1e6;
    const double maximum = double(kMaxAnimationTimeUs) / 1e6;
    if (!std::isfinite(seconds) || seconds < minimum || seconds > maximum)
        fail("Audio duration must be between 1 ms and 1 hour.");
    info.durationUs = std::llround(seconds * 1e6);

    info.waveform.assign(kAnimationWaveformPeaks, 0.0);
    // The number of frames the stated length promises, at least 1 because it is divided by. Two
    // seconds make 16000 frames, so frame 8000 falls into peak 8000 * 1024 / 16000 = 512.
    const qint64 expected = std::max<qint64>(1, std::llround(seconds * kAnimationWaveformRate));
    qint64 seen = 0;
    decodeAudioPcm(path, kAnimationWaveformRate, 1, cancel, [&](const float* samples, qsizetype frames) {
        for (qsizetype i = 0; i < frames; ++i, ++seen) {
            // A file that decodes to more than it stated puts the surplus into the last peak:
            // frame 17000 of 16000 would be peak 1088 and becomes 1023.
            const auto bucket = static_cast<std::size_t>(std::min<qint64>(seen * kAnimationWaveformPeaks / expected,
                                                                          kAnimationWaveformPeaks - 1));
            const float sample = samples[i];
            // A NaN or infinite sample leaves the peak as it is but still counts as a frame, so
            // later samples keep their place.
            if (std::isfinite(sample))
                info.waveform[bucket] = std::max(info.waveform[bucket], std::min(double(std::fabs(sample)), 1.0));
        }
        return true;
    });
    return info;
}

void mixAnimationAudio(const std::vector<VideoAudioClip>& clips, double seconds, const QString& outputPath,
                       const std::atomic<bool>& cancel, int sampleRate)
{
    if (sampleRate != 44100 && sampleRate != 48000)
        fail("Audio sample rate must be 44100 or 48000 Hz.");
    const double rate = sampleRate;
    // Tested before rounding, so that the product below fits into 64 bits. At 48000 Hz the bound
    // is about 11,184 seconds.
    if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > 4'294'967'251.0 / (rate * 8.0))
        fail("Mixed audio exceeds WAVE size limits.");
    const qint64 frames = std::llround(rate * seconds);
    // Tested again in whole frames: a very short length can round to none (0.00001 s at 48000 Hz
    // is 0.48 frames), and the data plus 36 must fit the header's 32-bit size.
    if (frames <= 0 || kMixFrameBytes * frames >= 4'294'967'249LL)
        fail("Mixed audio exceeds WAVE size limits.");

    QFile file(outputPath);
    // Growing the emptied file fills it with zero bytes, which are silent samples. mixClip()
    // depends on this, as it reads each region before adding to it.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)
        || !file.resize(kWaveHeaderBytes + kMixFrameBytes * frames))
        fail("Cannot create temporary mixed audio.");
    const QByteArray header = waveHeader(frames, sampleRate);
    if (!file.seek(0) || file.write(header) != header.size())
        fail("Cannot create temporary mixed audio.");

    for (const VideoAudioClip& clip : clips) {
        throwIfCancelled(cancel);
        const bool valid = finiteAtLeastZero(clip.sourceOffset) && finiteAtLeastZero(clip.start)
                           && std::isfinite(clip.duration) && clip.duration > 0.0 && std::isfinite(clip.gain)
                           && clip.gain >= 0.0 && clip.gain <= kMaxMusicVolume;
        if (!valid)
            fail("Invalid animation audio clip.");
        // Comes after the validity check, so a broken clip is an error even where it would not be
        // heard.
        if (clip.start >= seconds || clip.gain == 0.0)
            continue;
        // The bound is 2^63 frames, beyond which the rounding in mixClip() would not fit into its
        // 64-bit frame numbers.
        if (clip.sourceOffset + clip.duration >= 9'223'372'036'854'775'808.0 / rate)
            fail("Audio source range is too large.");
        mixClip(file, clip, frames, sampleRate, cancel);
    }
    if (!file.flush())
        fail("Cannot finish mixed audio.");
    file.close();
    // close() returns nothing, so a write that fails only then shows up just in the error state.
    if (file.error() != QFileDevice::NoError)
        fail("Cannot finish mixed audio.");
}

} // namespace orvane

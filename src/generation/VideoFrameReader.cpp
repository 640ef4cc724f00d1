/*
 * Turns a time in a video into the decoded picture shown at that time. Opening probes the file and
 * builds a sorted table of frame starts in microseconds. A lookup then searches that table and
 * reads raw RGBA from one ffmpeg process that decodes forward. nextIndex_ names the frame the
 * process delivers next, so whatever restarts the process must set both together. Cached images
 * are keyed by frame index and stay valid across restarts.
 */
#include "generation/VideoFrameReader.h"

#include "generation/FfmpegTools.h"
#include "generation/GeneratedFrames.h"
#include "model/ProjectLimits.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

constexpr std::size_t kRecentFrames = 12;
// How many frames may be decoded and dropped to reach a target before a seek is used instead. With
// nextIndex_ at 5 and scaling on, frame 8 is reached by reading on, while frame 9 restarts the
// decoder.
constexpr std::int64_t kScaledDecodeAhead = 3;
constexpr std::int64_t kFullDecodeAhead = 90;

bool sameFile(const QString& path, qint64 size, const QDateTime& modified)
{
    const QFileInfo info(path);
    return info.exists() && info.size() == size && info.lastModified() == modified;
}

} // namespace

VideoFrameReaderPtr openVideoFrameReader(const QString& path, GenerationControl& control, int maxSide)
{
    const QFileInfo file(path);
    const QString ffmpeg = ffmpegToolPath();
    const QString ffprobe = ffprobeToolPath();
    if (path.isEmpty() || !file.isFile() || !file.isReadable() || ffmpeg.isEmpty() || ffprobe.isEmpty())
        raiseRuntimeError(QStringLiteral("视频素材离线或内置解码器缺失：%1").arg(path));

    VideoFrameReaderPtr reader(new VideoFrameReader());
    reader->path_ = file.absoluteFilePath();
    reader->ffmpegPath_ = ffmpeg;
    reader->fileSize_ = file.size();
    reader->lastModified_ = file.lastModified();
    reader->info_ = readInfo(ffprobe, reader->path_, control);

    // Checked before the frame scan, which is the long step. The product is taken in 64 bits so
    // that two large sides cannot overflow int.
    const QSize size = reader->info_.size;
    if (size.width() < 1 || size.height() < 1 || size.width() > kMaxSamplingRasterSide
        || size.height() > kMaxSamplingRasterSide || std::int64_t{size.width()} * size.height() > kMaxSamplingRasterPixels)
        raiseRuntimeError(QStringLiteral("视频尺寸超出支持范围。"));
    reader->rasterSize_ = size;
    // Set for a positive maxSide even if the video already fits, because it also selects the short
    // decode-ahead and the recent-frame cache. A 1920x1080 video with maxSide 480 gives 480x270. A
    // very flat one, such as 4000x2 at 100, would round to height 0, so each side is raised to at
    // least 1.
    reader->scaled_ = maxSide > 0;
    if (reader->scaled_ && maxSide < std::max(size.width(), size.height()))
        reader->rasterSize_ = size.scaled(maxSide, maxSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));

    const std::vector<FrameTiming> timings =
        readFrameTimings(ffprobe, reader->path_, reader->info_, kMaxListedVideoFrames, control);
    // Besides the lengths, this call refuses timestamps that repeat or run backwards, which keeps
    // the table below in order for the binary search in frameAt.
    const std::vector<std::int32_t> durations = computeFrameDurations(timings, reader->info_);
    // One missing timestamp rules them all out, since real times and summed durations cannot be
    // mixed in one table.
    reader->timestampsUsable_ =
        std::all_of(timings.begin(), timings.end(), [](const FrameTiming& timing) { return timing.hasTimestamp; });
    reader->firstTimestamp_ = reader->timestampsUsable_ ? timings.front().timestamp : 0.0;
    std::vector<std::int64_t>& starts = reader->frameStartsUs_;
    starts.reserve(timings.size());
    std::int64_t runningUs = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        if (reader->timestampsUsable_) {
            // Starts are relative to the first frame: timestamps 1.40 and 1.44 s become 0 and
            // 40000.
            starts.push_back(std::llround((timings[i].timestamp - timings.front().timestamp) * 1'000'000.0));
        } else {
            starts.push_back(runningUs);
            runningUs += std::int64_t{durations[i]} * 1000;
        }
    }
    reader->totalDurationUs_ = starts.back() + std::int64_t{durations.back()} * 1000;
    reader->restartAt(0);
    return reader;
}

void closeVideoFrameReader(VideoFrameReader* reader) { delete reader; }

VideoFrameReader::~VideoFrameReader() { stopDecoder(); }

void VideoFrameReader::stopDecoder()
{
    // Killed and waited for before the QProcess is destroyed. A null decoder_ afterwards makes the
    // next frameAt start a new one.
    if (decoder_ && decoder_->state() != QProcess::NotRunning) {
        decoder_->kill();
        decoder_->waitForFinished(kToolStopWaitMs);
    }
    decoder_.reset();
}

// Leaves a running decoder whose first output is frameIndex. Callers pass 0 when timestamps are
// unusable, because no seek is added then and output begins at the first frame.
void VideoFrameReader::restartAt(std::int64_t frameIndex)
{
    stopDecoder();
    nextIndex_ = frameIndex;
    lastImage_ = QImage();
    errorOutput_.clear();
    frameFilled_ = 0;

    QStringList seek;
    if (frameIndex > 0 && timestampsUsable_) {
        // Absolute in the file's own time base, 2 µs early so the accurate seek lands on the frame.
        const double seconds =
            static_cast<double>(frameStartsUs_[static_cast<std::size_t>(frameIndex)]) / 1'000'000.0 + firstTimestamp_
            - 0.000002;
        // With seek_timestamp on, ffmpeg takes the -ss value as a timestamp in the file, not as an
        // offset from its start, which is why firstTimestamp_ was added back. A start of 40000
        // with a first timestamp of 1.4 gives 1.439998.
        seek << QStringLiteral("-seek_timestamp") << QStringLiteral("1") << QStringLiteral("-accurate_seek")
             << QStringLiteral("-ss") << QString::number(seconds, 'f', 6);
    }
    QStringList scale;
    if (scaled_)
        scale << QStringLiteral("-vf") << QStringLiteral("scale=%1:%2").arg(rasterSize_.width()).arg(rasterSize_.height());
    const QStringList arguments = rawRgbaDecodeArguments(path_, seek, scale);

    decoder_ = std::make_unique<QProcess>();
    decoder_->setProcessChannelMode(QProcess::SeparateChannels);
    // ffmpeg reads interactive commands from standard input, so it gets an empty one.
    decoder_->setStandardInputFile(QProcess::nullDevice());
    decoder_->setReadChannel(QProcess::StandardOutput);
    decoder_->start(ffmpegPath_, arguments, QIODevice::ReadOnly);
    ++decoderStarts_;
    if (!decoder_->waitForStarted(kToolStartTimeoutMs)) {
        // Copied first, because stopDecoder destroys the process that holds the message.
        const QString reason = decoder_->errorString();
        stopDecoder();
        raiseRuntimeError(QStringLiteral("无法启动内置视频解码器：%1").arg(reason));
    }
}

QImage VideoFrameReader::readNextFrame(GenerationControl& control)
{
    if (!decoder_)
        raiseRuntimeError(QStringLiteral("视频被截断或解码超时，未提交采集结果。"));
    const qsizetype frameBytes = qsizetype{rasterSize_.width()} * rasterSize_.height() * 4;
    if (frameBuffer_.size() != frameBytes)
        frameBuffer_ = QByteArray(frameBytes, Qt::Uninitialized);
    QElapsedTimer idle;
    idle.start();
    while (frameFilled_ < frameBytes) {
        if (control.isCancelled()) {
            stopDecoder();
            raiseRuntimeError(QStringLiteral("已取消"));
        }
        // QProcess reads from one channel at a time. The switch back to standard output must come
        // before the pixel read and the wait below, as both act on the current channel.
        decoder_->setReadChannel(QProcess::StandardError);
        errorOutput_ += decoder_->read(kToolErrorChunkBytes);
        decoder_->setReadChannel(QProcess::StandardOutput);
        if (errorOutput_.size() > kToolErrorTailBytes)
            errorOutput_.remove(0, errorOutput_.size() - kToolErrorTailBytes);
        // Any text on the error channel fails the read, even if pixels are still arriving.
        if (!errorOutput_.trimmed().isEmpty()) {
            const QString text = QString::fromUtf8(errorOutput_.trimmed());
            stopDecoder();
            raiseRuntimeError(QStringLiteral("视频解码失败：%1").arg(text));
        }
        const qint64 got = decoder_->read(frameBuffer_.data() + frameFilled_,
                                          std::min<qint64>(frameBytes - frameFilled_, kToolOutputChunkBytes));
        if (got <= 0) {
            // Tested only after an empty read, so output left over from a decoder that has already
            // exited is still used. The idle time counts from the last bytes received, not from
            // the start of the frame.
            if (decoder_->state() == QProcess::NotRunning || idle.elapsed() > kToolIdleTimeoutMs)
                raiseRuntimeError(QStringLiteral("视频被截断或解码超时，未提交采集结果。"));
            decoder_->waitForReadyRead(kToolPollMs);
            continue;
        }
        frameFilled_ += got;
        idle.restart();
    }
    ++nextIndex_;
    // This image only borrows frameBuffer_, which the next read overwrites, so the result must be
    // a rotated or a deep copy.
    const QImage stored(reinterpret_cast<const uchar*>(frameBuffer_.constData()), rasterSize_.width(),
                        rasterSize_.height(), rasterSize_.width() * 4, QImage::Format_RGBA8888);
    QImage image = info_.rotation != 0 ? stored.transformed(QTransform().rotate(info_.rotation)) : stored.copy();
    frameFilled_ = 0;
    return image;
}

QImage VideoFrameReader::frameAt(std::int64_t timeUs, GenerationControl& control)
{
    // Comes before the cache lookups, so a changed file is refused even when the picture is
    // already held.
    if (!sameFile(path_, fileSize_, lastModified_))
        raiseRuntimeError(QStringLiteral("视频素材在处理期间已改变，未提交结果。"));
    if (timeUs < 0 || timeUs >= totalDurationUs_)
        raiseRuntimeError(QStringLiteral("视频图层超出原始素材时长，请重新设置裁剪范围。"));

    // The last start not after timeUs: with starts 0, 40000 and 80000, both 40000 and 50000 give
    // frame 1. The first start is 0, so k is never negative.
    const auto k = static_cast<std::int64_t>(
        std::upper_bound(frameStartsUs_.begin(), frameStartsUs_.end(), timeUs) - frameStartsUs_.begin() - 1);
    // The decoder has already moved past this frame, so asking for it again would otherwise force
    // a restart.
    if (!lastImage_.isNull() && k == lastIndex_)
        return lastImage_;
    if (scaled_) {
        for (const auto& recent : recentFrames_)
            if (recent.first == k)
                return recent.second;
    }

    // A decoder started by another thread cannot be read here; a fresh one takes over.
    const bool foreignDecoder = decoder_ && decoder_->thread() != QThread::currentThread();
    const std::int64_t decodeAhead = scaled_ ? kScaledDecodeAhead : kFullDecodeAhead;
    if (!decoder_ || foreignDecoder || k < nextIndex_)
        restartAt(timestampsUsable_ ? k : 0); // without timestamps only the start can be found again
    else if (timestampsUsable_ && k - nextIndex_ > decodeAhead)
        restartAt(k);

    QImage image;
    // Here nextIndex_ is at most k, so at least one frame is read. Frames passed on the way are
    // dropped and not cached.
    while (nextIndex_ <= k)
        image = readNextFrame(control);
    lastImage_ = image;
    lastIndex_ = k;
    if (scaled_) {
        recentFrames_.emplace_back(k, image);
        if (recentFrames_.size() > kRecentFrames)
            recentFrames_.pop_front();
    }
    return image;
}

} // namespace orvane

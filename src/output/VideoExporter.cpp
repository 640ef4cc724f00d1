/*
 * Encodes RGB frames into an MP4 by feeding them to an ffmpeg process, and replaces the target
 * only after the encode has succeeded. encodeMp4 checks the request, probes the tool, then hands
 * over to EncodeRun. There the calling thread renders and converts frames and pushes them to
 * EncoderPump, whose own thread starts the process, writes its standard input and waits for its
 * exit. The two threads share the queue, the frame count and the failure text under one mutex. The
 * encoder writes a partial file beside the target, copied over at the end. Reasons travel as
 * QString; an empty one means success.
 */
#include "output/VideoExporter.h"

#include "generation/FfmpegTools.h"
#include "model/ProjectLimits.h"
#include "model/SystemErrorText.h"
#include "storage/DurableFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane {

namespace {

constexpr int kStartMs = 5000;
// Counted after a successful start, so a probe blocks for at most 5 + 8 + 3 seconds, the last 3
// being for stopping the child.
constexpr int kListingMs = 8000;
constexpr int kKillMs = 3000;
constexpr int kSliceMs = 200;
constexpr int kIdleSliceMs = 10; // while the next frame is rendered
// Time without progress on the pipe before the encoder counts as stuck. The message in send()
// spells out 30 seconds, so the two have to change together.
constexpr qint64 kStallMs = 30'000;
// Total time from closing the pipe to the encoder's exit, not a stall limit: draining buffered
// bytes, finishing the encode and the faststart pass all have to fit in it.
constexpr qint64 kFinishMs = 120'000;
constexpr qint64 kPipeBacklog = 1'048'576; // no more is queued while this much still waits
constexpr qint64 kWriteChunk = 65'536;
constexpr qint64 kCopyChunk = 1'048'576;
// A partial file shorter than this is rejected in commit() even after a clean exit.
constexpr qint64 kMinEncodedBytes = 1024;
// Older error output is dropped from the front, so a talkative encoder cannot grow the tail
// without limit.
constexpr qsizetype kErrorTailBytes = 16'384;

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// 12 significant digits, shortest form: 25, 29.97, 12.
QString decimal(double value)
{
    // QString::number ignores the system locale, so the separator is a point even where the user's
    // language writes a comma; ffmpeg would read a comma as something else.
    return QString::number(value, 'g', 12);
}

bool matches(const QString& listing, const char* pattern)
{
    // MultilineOption lets ^ match at the start of each listing line and not just at the start of
    // the text.
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::MultilineOption)
        .match(listing)
        .hasMatch();
}

struct EncoderListing {
    bool started = false;
    bool finished = false; // within the time allowed; the child is stopped otherwise
    bool cleanExit = false;
    QString startError;
    QString text;
};

// Runs the tool once and takes its encoder table from standard output. The text is filled in only
// when the child ended in time; otherwise the child is killed and startError holds the process's
// own wording.
EncoderListing listEncoders(const QString& tool)
{
    EncoderListing listing;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(tool, {QStringLiteral("-hide_banner"), QStringLiteral("-encoders")}, QIODevice::ReadOnly);
    listing.started = process.waitForStarted(kStartMs);
    listing.finished = listing.started && process.waitForFinished(kListingMs);
    if (!listing.finished) {
        listing.startError = process.errorString();
        process.kill();
        process.waitForFinished(kKillMs);
        return listing;
    }
    // The exit code means something only after a normal exit, so a crash has to be ruled out as
    // well.
    listing.cleanExit = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    listing.text = QString::fromUtf8(process.readAllStandardOutput());
    return listing;
}

// Collects the checks that need no process. The pixel product is computed in 64 bits, so it cannot
// overflow.
bool requestValid(quint64 frameCount, const VideoExportOptions& options, const VideoFrameSource& source)
{
    const auto side = [](std::int32_t value) {
        // Sides have to be even because yuv420p stores one chroma sample for each block of 2 by 2
        // pixels.
        return value >= kMinVideoSide && value <= kMaxVideoSide && value % 2 == 0;
    };
    // The isfinite test is needed beside the range: for a NaN both fps comparisons are false, so
    // it would otherwise pass as valid.
    if (!source || frameCount < 1 || frameCount > kMaxVideoFrames || !side(options.width) || !side(options.height)
        || std::int64_t{options.width} * options.height > kMaxVideoPixels || !std::isfinite(options.fps)
        || options.fps < kMinVideoFps || options.fps > kMaxVideoFps)
        return false;
    // An existing regular file is accepted as the target; a folder, a symbolic link or a missing
    // parent folder is not. The suffix test takes clip.MP4 as well as clip.mp4.
    const QFileInfo target(options.outputPath);
    return !options.outputPath.isEmpty() && target.absoluteDir().exists() && !target.isDir() && !target.isSymLink()
           && target.suffix().compare(QStringLiteral("mp4"), Qt::CaseInsensitive) == 0;
}

// One frame as the pipe takes it: the image's own bytes when its lines are packed, else a packed
// copy (image lines are padded to 4-byte multiples).
struct RawFrame {
    // Has to live until the frame is sent, since data() may point into it.
    QImage image;
    QByteArray packed;

    const char* data() const
    {
        return packed.isNull() ? reinterpret_cast<const char*>(image.constBits()) : packed.constData();
    }
    qint64 size() const { return packed.isNull() ? image.sizeInBytes() : packed.size(); }
};

// The encoder process, fed from a thread of its own: while it sends one frame down the pipe, the
// encoding thread already renders the next, so rendering overlaps encoding. Owns the process from
// start to exit; everything it reports crosses under its mutex.
class EncoderPump {
public:
    EncoderPump(QString tool, QStringList arguments, std::atomic<bool>* cancel)
        : tool_(std::move(tool)), arguments_(std::move(arguments)), cancel_(cancel)
    {
        // Started in the body and not in the initializer list: the members declared after thread_,
        // such as the mutex and the queue, are constructed by then, and work() uses them at once.
        thread_ = std::thread([this] { work(); });
    }
    ~EncoderPump()
    {
        // Stopping first keeps the destructor from waiting for a whole encode.
        stop();
        join();
    }
    EncoderPump(const EncoderPump&) = delete;
    EncoderPump& operator=(const EncoderPump&) = delete;

    // Queues a packed frame, waiting while two are still queued; false once the pump has ended.
    bool push(RawFrame frame)
    {
        std::unique_lock lock(mutex_);
        // No timeout is needed: a cancel, an encoder exit or a stall ends the pump thread, and
        // work() then sets ended_ and wakes this wait. Two queued frames and the one being sent
        // bound the memory, at 2,764,800 bytes each for 1280 x 720.
        changed_.wait(lock, [this] { return ended_ || queue_.size() < 2; });
        if (ended_)
            return false;
        queue_.push_back(std::move(frame));
        changed_.notify_all();
        return true;
    }
    // No more frames: the pump lets the encoder finish.
    void close()
    {
        const std::lock_guard lock(mutex_);
        // Frames already queued are still sent; run() leaves its loop for finish() only when the
        // queue is empty too.
        inputClosed_ = true;
        changed_.notify_all();
    }
    // Ends the run: the encoder is stopped.
    void stop()
    {
        // The flag is atomic because send() and finish() poll it without the mutex. Taking the
        // lock before notifying keeps the wake-up from falling between a waiter's check and its
        // sleep.
        stopped_ = true;
        const std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    // Waits until the pump has ended and its encoder is gone.
    void join()
    {
        // A thread that was joined is no longer joinable, so repeated calls return at once.
        if (thread_.joinable())
            thread_.join();
    }
    // Frames handed completely to the encoder, waiting up to `ms` for that to change or the pump
    // to end.
    int handed(int known, int ms)
    {
        std::unique_lock lock(mutex_);
        // `known` is the count the caller saw last, so a change that came before the call returns
        // without waiting. With `ms` = 0 this is a plain poll.
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_ || handed_ != known; });
        return handed_;
    }
    bool ended()
    {
        const std::lock_guard lock(mutex_);
        return ended_;
    }
    // After the end: empty when the encoder exited cleanly after the last frame, else the reason.
    QString failure()
    {
        const std::lock_guard lock(mutex_);
        return failure_;
    }
    QByteArray errorTail()
    {
        const std::lock_guard lock(mutex_);
        return tail_;
    }

private:
    // A run is ended by stop() or by the caller's flag, which may be null. Nothing notifies
    // changed_ when the caller's flag is set, hence the short polling waits on the pump thread.
    bool cancelled() const { return stopped_ || (cancel_ && cancel_->load()); }
    void readErrors(QProcess& process)
    {
        // Read without the lock, as the process is used by the pump thread alone; the tail is what
        // the other thread reads.
        const QByteArray more = process.readAllStandardError();
        if (more.isEmpty())
            return;
        const std::lock_guard lock(mutex_);
        tail_ += more;
        if (tail_.size() > kErrorTailBytes)
            tail_ = tail_.right(kErrorTailBytes);
    }
    void work();
    QString run(QProcess& process);
    QString send(QProcess& process, const RawFrame& frame, QElapsedTimer& stallClock);
    QString finish(QProcess& process);

    QString tool_;
    QStringList arguments_;
    // Not owned; it has to outlive the pump, whose thread keeps reading it.
    std::atomic<bool>* cancel_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RawFrame> queue_;
    bool inputClosed_ = false;
    std::atomic<bool> stopped_{false};
    bool ended_ = false;
    // Counts frames whose bytes QProcess has accepted; a little over 1 MiB of them may still wait
    // in its buffer.
    int handed_ = 0;
    QString failure_;
    QByteArray tail_;
};

// The process is a local here because a QProcess has to be used on the thread that created it.
// However run() ends, the child is stopped and its last error output read before ended_ is set, so
// a caller that sees ended_ can take failure_ and the tail as final.
void EncoderPump::work()
{
    QProcess process;
    QString failure;
    try {
        failure = run(process);
    } catch (const std::exception& exception) {
        failure = QString::fromUtf8(exception.what());
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillMs);
    }
    // Takes the mutex itself, so it has to come before the lock below; std::mutex is not
    // recursive.
    readErrors(process);
    const std::lock_guard lock(mutex_);
    failure_ = failure;
    ended_ = true;
    changed_.notify_all();
}

// Takes one frame at a time, sends it outside the lock and then counts it. Success can come only
// through finish(), that is, after close() and with the queue empty.
QString EncoderPump::run(QProcess& process)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(tool_, arguments_, QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartMs))
        return text("启动视频编码失败：%1").arg(process.errorString());
    QElapsedTimer stallClock;
    stallClock.start();
    for (;;) {
        RawFrame frame;
        {
            std::unique_lock lock(mutex_);
            while (queue_.empty() && !inputClosed_ && !stopped_) {
                // The process calls below can block for 10 ms, so they run unlocked and push()
                // stays free to add a frame. The loop condition is read again under the lock.
                lock.unlock();
                // Waiting for the renderer: keep the pipe full meanwhile and watch the encoder.
                if (cancelled())
                    return text("已取消视频导出。");
                readErrors(process);
                if (process.state() != QProcess::Running)
                    return text("视频编码器提前退出。");
                if (process.bytesToWrite() > 0)
                    process.waitForBytesWritten(kIdleSliceMs);
                lock.lock();
                // With bytes left, waitForBytesWritten has already used the slice; with none, this
                // wait keeps the loop from spinning. It has no predicate, so a frame queued while
                // the lock was open is picked up after 10 ms at the latest.
                if (process.bytesToWrite() == 0)
                    changed_.wait_for(lock, std::chrono::milliseconds(kIdleSliceMs));
            }
            if (stopped_)
                return text("已取消视频导出。");
            if (queue_.empty())
                break;
            frame = std::move(queue_.front());
            queue_.pop_front();
            // Wakes a push() that waits for room in the queue.
            changed_.notify_all();
        }
        if (const QString failure = send(process, frame, stallClock); !failure.isEmpty())
            return failure;
        const std::lock_guard lock(mutex_);
        ++handed_;
        changed_.notify_all();
    }
    return finish(process);
}

// Writes the frame in 64 KiB chunks: 1280 x 720 has 2,764,800 bytes and takes 43 writes, the last
// of 12,288. QProcess buffers what the pipe has not taken, so the backlog test is what holds this
// thread to the encoder's speed.
QString EncoderPump::send(QProcess& process, const RawFrame& frame, QElapsedTimer& stallClock)
{
    qint64 sent = 0;
    while (sent < frame.size()) {
        if (cancelled())
            return text("已取消视频导出。");
        readErrors(process);
        if (process.state() != QProcess::Running)
            return text("视频编码器提前退出。");
        const qint64 waiting = process.bytesToWrite();
        if (waiting >= kPipeBacklog) {
            process.waitForBytesWritten(kSliceMs);
            readErrors(process);
            // A shrinking backlog is progress too, although no new byte was written.
            if (process.bytesToWrite() < waiting)
                stallClock.restart();
        } else {
            const qint64 written = process.write(frame.data() + sent, std::min(kWriteChunk, frame.size() - sent));
            if (written < 0) {
                // A pipe closed by an encoder that has just exited reads as its exit.
                process.waitForFinished(kSliceMs);
                return process.state() == QProcess::Running ? text("无法写入视频帧。") : text("视频编码器提前退出。");
            }
            if (written > 0) {
                sent += written;
                stallClock.restart();
            } else {
                process.waitForBytesWritten(kSliceMs);
            }
        }
        // The clock runs on across frames and while the renderer is awaited. After a long render
        // it may be past the limit already, but a write accepted above has restarted it before
        // this test.
        if (stallClock.elapsed() > kStallMs)
            return text("视频编码器连续30秒无进展。");
    }
    return QString();
}

QString EncoderPump::finish(QProcess& process)
{
    // QProcess closes the channel once its buffered bytes are written. The encoder then reads the
    // end of its input and completes the file; without this it would wait for more frames.
    process.closeWriteChannel();
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
        if (cancelled())
            return text("已取消视频导出。");
        process.waitForFinished(kSliceMs);
        readErrors(process);
        if (process.state() != QProcess::NotRunning && clock.elapsed() > kFinishMs)
            return text("视频编码器结束超时。");
    }
    readErrors(process);
    // Frames still queued, or refused by a closed pipe, never reached an encoder that exited early.
    if (process.bytesToWrite() > 0 || process.error() == QProcess::WriteError)
        return text("视频编码器提前退出。");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return text("H.264/AAC 视频编码失败。");
    return QString();
}

// One encode: the listing, the frames, the pump and the commit of the partial file.
class EncodeRun {
public:
    EncodeRun(const VideoExportOptions& options, std::atomic<bool>* cancel, QString* error)
        : options_(options), cancel_(cancel), error_(error)
    {
    }

    // `encoder`: the H.264 encoder the tool offers, as probeEncoders found it.
    bool run(quint64 frameCount, const VideoFrameSource& source, const VideoProgress& progress, const QString& encoder);

private:
    bool cancelled() const { return cancel_ && cancel_->load(); }
    bool fail(const QString& message);
    QString encode(quint64 frameCount, const VideoFrameSource& source, const VideoProgress& progress);
    QString commit();

    // A reference, so the options have to outlive the run.
    const VideoExportOptions& options_;
    std::atomic<bool>* cancel_;
    QString* error_;
    std::unique_ptr<EncoderPump> pump_;
    // Empty until run() sets it; from then on fail() deletes the file.
    QString partialPath_;
};

// Common end of a failed run, returning false so that callers can pass it on. The encoder is gone
// before the partial file is deleted, which Windows may refuse while a process has it open. After
// a failed commit the pump is already reset, so no encoder output is added.
bool EncodeRun::fail(const QString& message)
{
    QByteArray tail;
    if (pump_) {
        pump_->stop();
        pump_->join(); // the encoder is stopped and its last words are in the tail
        tail = pump_->errorTail();
        pump_.reset();
    }
    if (!partialPath_.isEmpty())
        QFile::remove(partialPath_);
    if (error_) {
        const QString said = QString::fromUtf8(tail);
        // A reason of the file system, worded as a save words it, at the user's file: the encoder
        // wrote to a temporary file of ours.
        if (const QString reason = systemReasonIn(said); !reason.isEmpty()) {
            *error_ = saveFailureText(SaveStep::Write, options_.outputPath, reason);
            return false;
        }
        *error_ = message;
        if (!said.isEmpty()) {
            // Encoder messages name the partial file, which the user never chose, so the target's
            // path is shown in its place.
            QString shown = said;
            if (!partialPath_.isEmpty())
                shown.replace(partialPath_, options_.outputPath);
            *error_ += QLatin1Char('\n') + shown;
        }
    }
    return false;
}

// Renders, converts and queues the frames on the calling thread, then waits for the pump to end.
// Cleaning up after a returned reason is left to fail().
QString EncodeRun::encode(quint64 frameCount, const VideoFrameSource& source, const VideoProgress& progress)
{
    const auto total = static_cast<int>(frameCount);
    int reported = 0;
    // Progress is called on this thread once per frame even when the count jumps: from 3 to 5 it
    // gets 4 and then 5.
    const auto report = [&](int handed) {
        for (; reported < handed; ++reported)
            if (progress)
                progress(reported + 1, total);
    };
    // A refused push means that the pump ended first, so the reason is taken from there.
    const auto pumpFailure = [this] {
        pump_->join();
        return pump_->failure();
    };
    // Three bytes per pixel. A line of 1280 pixels has 3840 bytes and needs no copy; one of 1282
    // has 3846 in a stride of 3848 and is packed, or the encoder would read the 2 spare bytes as
    // colour.
    const auto rowBytes = static_cast<qsizetype>(options_.width) * 3;
    for (quint64 i = 0; i < frameCount; ++i) {
        if (cancelled())
            return text("已取消视频导出。");
        RawFrame frame{source(i).convertToFormat(QImage::Format_RGB888), QByteArray()};
        const QImage& image = frame.image;
        // A null image from the source stays null through the conversion and is caught here too.
        // The encoder was told one size, so a frame of another would shift all that follow it.
        if (image.isNull() || image.width() != options_.width || image.height() != options_.height)
            return text("视频帧像素步长无效。");
        if (image.bytesPerLine() != rowBytes) {
            frame.packed = QByteArray(rowBytes * options_.height, Qt::Uninitialized);
            for (int y = 0; y < options_.height; ++y)
                std::memcpy(frame.packed.data() + rowBytes * y, image.constScanLine(y),
                            static_cast<std::size_t>(rowBytes));
        }
        if (!pump_->push(std::move(frame)))
            return pumpFailure();
        report(pump_->handed(reported, 0));
    }
    pump_->close();
    while (!pump_->ended()) {
        if (cancelled())
            return text("已取消视频导出。");
        // Waits 200 ms at most, so a cancel is noticed soon.
        report(pump_->handed(reported, kSliceMs));
    }
    pump_->join();
    // Frames may have been counted between the last wait and the end of the pump, so the count is
    // taken once more.
    report(pump_->handed(reported, 0));
    return pump_->failure();
}

// Copies the partial file into the target in 1 MiB pieces, with a look at the cancel flag between
// them. On failure the partial file stays for fail() to remove.
QString EncodeRun::commit()
{
    QFile partial(partialPath_);
    if (!partial.open(QIODevice::ReadOnly) || partial.size() < kMinEncodedBytes)
        return text("编码结果无效或无法读取。");
    DurableFile target(options_.outputPath);
    if (!target.open(QIODevice::WriteOnly))
        return saveFailureText(SaveStep::Create, options_.outputPath, target.errorString());
    // An uncommitted save file leaves the target as it was when it goes out of scope.
    for (;;) {
        if (cancelled())
            return QStringLiteral("Canceled video export.");
        const QByteArray chunk = partial.read(kCopyChunk);
        if (chunk.isEmpty()) {
            // An empty read can mean the end or an error; a short copy must not be committed.
            if (partial.error() != QFileDevice::NoError || !partial.atEnd())
                return text("读取编码结果失败。");
            break;
        }
        if (target.write(chunk) != chunk.size())
            return saveFailureText(SaveStep::Write, options_.outputPath, target.errorString());
    }
    if (!target.commit())
        return saveFailureText(SaveStep::Commit, options_.outputPath, target.errorString());
    // Closed first, as Windows may refuse to delete an open file.
    partial.close();
    QFile::remove(partialPath_);
    return QString();
}

bool EncodeRun::run(quint64 frameCount, const VideoFrameSource& source, const VideoProgress& progress,
                    const QString& encoder)
{
    const QString tool = videoEncoderToolLocator() ? videoEncoderToolLocator()() : QString();
    const QFileInfo target(options_.outputPath);
    // For clip.mp4 this gives .clip.UUID.partial.mp4 in the same folder. The arguments name no
    // output format, so ffmpeg takes it from the extension and .mp4 has to stay last. The UUID
    // keeps two exports to one target apart.
    const QString partialPath = target.absoluteDir().filePath(
        QStringLiteral(".%1.%2.partial.mp4")
            .arg(target.completeBaseName(), QUuid::createUuid().toString(QUuid::WithoutBraces)));
    try {
        // Set before the encoder can create the file, so that any later failure removes it.
        partialPath_ = partialPath;
        pump_ = std::make_unique<EncoderPump>(
            tool, buildEncoderArguments(options_, static_cast<int>(frameCount), encoder, partialPath_), cancel_);
        if (const QString failure = encode(frameCount, source, progress); !failure.isEmpty())
            return fail(failure);
        // The encoder has exited by now; dropping the pump keeps its error output out of a commit
        // failure's message.
        pump_.reset();
        if (const QString failure = commit(); !failure.isEmpty())
            return fail(failure);
        return true;
    } catch (const std::exception& exception) {
        return fail(QString::fromUtf8(exception.what()));
    }
}

} // namespace

std::function<QString()>& videoEncoderToolLocator()
{
    // One function for the whole program: assigning through the returned reference changes the
    // tool for later probes and exports. There is no lock, so replace it while none is running.
    static std::function<QString()> locator = [] { return ffmpegToolPath(); };
    return locator;
}

QString pickH264Encoder(const QString& listing)
{
    // The order of this table decides, not that of the listing. V at the start of the flags marks
    // a video encoder, and the white space required after the name keeps a line for libx264rgb
    // from counting as libx264.
    static const char* const kChoices[][2] = {
        {"(?m)^\\s*V\\S*\\s+libx264\\s", "libx264"},
        {"(?m)^\\s*V\\S*\\s+libopenh264\\s", "libopenh264"},
        {"(?m)^\\s*V\\S*\\s+h264_videotoolbox\\s", "h264_videotoolbox"},
    };
    for (const auto& choice : kChoices)
        if (matches(listing, choice[0]))
            return QString::fromLatin1(choice[1]);
    return QString();
}

namespace {

// probeVideoEncoders, and the H.264 encoder picked from the listing in *encoder when usable: an
// export lists the tool's encoders once.
QString probeEncoders(bool requireAac, QString* encoder)
{
    const QString tool = videoEncoderToolLocator() ? videoEncoderToolLocator()() : QString();
    if (tool.isEmpty())
        return text("未找到随程序提供的视频编码组件。");
    const EncoderListing listing = listEncoders(tool);
    if (!listing.started)
        return text("无法启动视频编码组件：%1").arg(listing.startError);
    if (!listing.finished)
        return text("查询视频编码器超时。");
    if (!listing.cleanExit)
        return text("无法查询视频编码器。");
    *encoder = pickH264Encoder(listing.text);
    if (encoder->isEmpty())
        return text("当前视频组件不支持 H.264 编码。");
    // The name has to be exactly aac; a line for aac_at does not match, because white space must
    // follow.
    if (requireAac && !matches(listing.text, "(?m)^\\s*A\\S*\\s+aac\\s"))
        return text("当前视频组件不支持 AAC 音频编码。");
    return QString();
}

} // namespace

QString probeVideoEncoders(bool requireAac)
{
    QString encoder;
    return probeEncoders(requireAac, &encoder);
}

QStringList buildEncoderArguments(const VideoExportOptions& options, int frameCount, const QString& encoder,
                                  const QString& partialPath)
{
    const bool music = !options.musicFile.isEmpty();
    // For example, 250 frames at 25 fps give 10 seconds.
    const double duration = frameCount / options.fps;
    // Raw frames carry no header, so pixel format, size and rate have to be given, and before -i,
    // since ffmpeg applies options to the next file named.
    QStringList arguments{QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"),
                          QStringLiteral("error"),
                          QStringLiteral("-f"),
                          QStringLiteral("rawvideo"),
                          QStringLiteral("-pix_fmt"),
                          QStringLiteral("rgb24"),
                          QStringLiteral("-s:v"),
                          QStringLiteral("%1x%2").arg(options.width).arg(options.height),
                          QStringLiteral("-r"),
                          decimal(options.fps),
                          QStringLiteral("-i"),
                          QStringLiteral("pipe:0")};
    if (music) {
        // An input option, so it has to precede the music's -i. The value -1 repeats without end;
        // the trim and -t below stop it.
        if (options.loopMusic)
            arguments << QStringLiteral("-stream_loop") << QStringLiteral("-1");
        // Absolute and marked as a plain file, so no part of a file name is read as a protocol.
        arguments << QStringLiteral("-i") << QStringLiteral("file:") + QFileInfo(options.musicFile).absoluteFilePath();
    }
    // Input 0 is the pipe and input 1 the music. Mapping them by hand keeps a cover picture inside
    // the music file from being taken as video.
    arguments << QStringLiteral("-map") << QStringLiteral("0:v:0");
    if (music)
        arguments << QStringLiteral("-map") << QStringLiteral("1:a:0");
    arguments << QStringLiteral("-c:v") << encoder;
    if (encoder == QLatin1String("libx264")) {
        arguments << QStringLiteral("-preset") << QStringLiteral("medium") << QStringLiteral("-crf")
                  << (options.highQuality ? QStringLiteral("20") : QStringLiteral("26"));
    } else {
        // The floor applies before the doubling. 1280 x 720 at 25 fps gives 1,382,400 bit/s, or
        // 2,764,800 in high quality; 320 x 240 gives 115,200, raised to 500,000.
        const double base = std::max(double(options.width) * options.height * options.fps * 0.06, 500000.0);
        arguments << QStringLiteral("-b:v") << QString::number(std::llround(options.highQuality ? base * 2 : base));
        // VideoToolbox may fall back to software and need not keep up with real time. With
        // libopenh264, frame skipping is turned off, as its rate control could otherwise drop
        // frames.
        if (encoder == QLatin1String("h264_videotoolbox"))
            arguments << QStringLiteral("-allow_sw") << QStringLiteral("1") << QStringLiteral("-realtime")
                      << QStringLiteral("0");
        else
            arguments << QStringLiteral("-allow_skip_frames") << QStringLiteral("0");
        // A key frame at least about every two seconds: 50 frames at 25 fps, 60 at 29.97. The
        // lower bound keeps a very low rate from giving 0.
        arguments << QStringLiteral("-g") << QString::number(std::max<long long>(1, std::llround(2 * options.fps)));
    }
    if (!music) {
        arguments << QStringLiteral("-an");
    } else {
        // The order matters: scale, delay all channels, pad with endless silence, cut to the
        // video's length, restamp. A delay of 1.5 s becomes 1500 ms and leaves 8.5 s for music in
        // a 10 s video.
        const QString filter = QStringLiteral("volume=%1,adelay=%2:all=1,apad,atrim=duration=%3,asetpts=N/SR/TB")
                                   .arg(decimal(options.musicVolume))
                                   .arg(std::llround(options.musicDelaySeconds * 1000))
                                   .arg(decimal(duration));
        arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-profile:a")
                  << QStringLiteral("aac_low") << QStringLiteral("-b:a") << QStringLiteral("128k")
                  << QStringLiteral("-ar") << QString::number(options.audioSampleRate) << QStringLiteral("-ac")
                  << QStringLiteral("2") << QStringLiteral("-af") << filter << QStringLiteral("-t")
                  << decimal(duration);
    }
    arguments << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    if (!music)
        arguments << QStringLiteral("-frames:v") << QString::number(frameCount);
    // With -y ffmpeg does not ask before overwriting; its input carries frames and could not
    // answer. The path comes last because the options before it apply to it.
    arguments << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-y") << partialPath;
    return arguments;
}

// On success *error is left as it was. The cancel flag is looked at from the encode on; the probe
// before it ends by its own time limits.
bool VideoExporter::encodeMp4(quint64 frameCount, const VideoExportOptions& options, const VideoFrameSource& source,
                              std::atomic<bool>* cancel, const VideoProgress& progress, QString* error)
{
    if (!requestValid(frameCount, options, source)) {
        if (error)
            *error = QStringLiteral("Invalid video frame count, dimensions, FPS or output path.");
        return false;
    }
    // Applies to silent videos as well, although the rate is used only with music.
    if (options.audioSampleRate != 44100 && options.audioSampleRate != 48000) {
        if (error)
            *error = QStringLiteral("Audio sample rate must be 44100 or 48000 Hz.");
        return false;
    }
    QString encoder;
    if (const QString problem = probeEncoders(!options.musicFile.isEmpty(), &encoder); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return false;
    }
    EncodeRun run(options, cancel, error);
    return run.run(frameCount, source, progress, encoder);
}

} // namespace orvane

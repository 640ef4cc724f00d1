/*
 * Turns a local video into lamp frames with two tools running side by side: ffprobe describes the
 * file and, for a capture, lists its frame durations on a worker thread, while ffmpeg streams raw
 * RGBA frames to the calling thread. The probe must be in before bytes can be cut into frames. The
 * listing may come later, so frames are sampled at once and are checked and timed against it
 * afterwards. Failures travel as exceptions up to decode, which turns them into the result's error
 * text or its cancelled flag.
 */
#include "generation/FfmpegFrameDecoder.h"

#include "generation/FfmpegTools.h"
#include "generation/LampSamplingMap.h"
#include "generation/VideoProbe.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QThread>
#include <QTransform>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace orvane {

namespace {

// Serves twice: as the duration of a preview frame, and as the placeholder for captured frames
// sampled before the listing is in.
constexpr std::int32_t kPreviewDurationMs = 40;
// Upper bound on how long a waiting decoder goes without passing on a cancel request.
constexpr int kAnalysisPollMs = 25;

// Size and modification time, compared before and after the run to notice that the file was
// changed meanwhile.
struct FileStamp {
    qint64 size = -1;
    QDateTime modified;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const QString& path)
{
    const QFileInfo info(path);
    return FileStamp{info.size(), info.lastModified()};
}

// A relative path is refused because it would depend on the current working directory.
bool usableTool(const QString& path)
{
    const QFileInfo info(path);
    return QDir::isAbsolutePath(path) && info.isFile() && info.isExecutable();
}

// Probing and, for a capture, the frame listing, run on their own thread while the decoder
// starts: each tool start costs tens of milliseconds, and the listing decodes the whole video a
// second time inside ffprobe. The decoder's output waits in its pipe until the probe is in.
class SourceAnalysis {
public:
    // The thread starts in the constructor body, when every member it touches has been built.
    // Without a listing limit only the probe runs, which is the preview case.
    SourceAnalysis(const QString& ffprobe, const QString& videoPath, std::optional<std::size_t> listingLimit)
    {
        thread_.reset(QThread::create([this, ffprobe, videoPath, listingLimit] { run(ffprobe, videoPath, listingLimit); }));
        thread_->start();
    }
    // The worker uses this object's members, so it must have ended before they are destroyed.
    // Cancelling first keeps the wait from lasting as long as a full listing.
    ~SourceAnalysis()
    {
        control_.cancelled.exchange(true);
        thread_->wait();
    }
    SourceAnalysis(const SourceAnalysis&) = delete;
    SourceAnalysis& operator=(const SourceAnalysis&) = delete;

    // Also true after a failure, so a caller that then asks for the listing gets the exception at
    // once instead of waiting.
    bool isListed() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return listed_;
    }
    // Passes the job's cancel request in and the listed count out.
    void relay(GenerationControl& job)
    {
        if (job.isCancelled())
            control_.cancelled.exchange(true);
        job.scanned.exchange(control_.scanned.load());
    }
    // The stream's description; throws the probe's failure.
    VideoInfo awaitInfo(GenerationControl& job)
    {
        // The returned lock is still held while the info is copied out, and it is released by
        // unwinding if the failure is raised.
        std::unique_lock<std::mutex> lock = await(job, [this] { return probed_; });
        // Tests infoOk_ and not error_, because a listing that failed after a good probe leaves a
        // usable description behind.
        if (!infoOk_)
            raiseRuntimeError(error_);
        return info_;
    }
    // Every frame's duration; throws the failure of the probe or of the listing.
    std::vector<std::int32_t> awaitListing(GenerationControl& job)
    {
        std::unique_lock<std::mutex> lock = await(job, [this] { return listed_; });
        if (!error_.isEmpty())
            raiseRuntimeError(error_);
        return durations_;
    }
    // Meaningful once awaitListing has returned, since the flag is published together with the
    // durations.
    bool timestampsMissing() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return timestampsMissing_;
    }

private:
    // Runs on the worker thread. No exception may leave it, so each one is stored as text and
    // raised again on the thread that waits.
    void run(const QString& ffprobe, const QString& videoPath, std::optional<std::size_t> listingLimit)
    {
        try {
            const VideoInfo info = readInfo(ffprobe, videoPath, control_);
            publish([&] {
                info_ = info;
                infoOk_ = true;
                probed_ = true;
                // With no listing to follow, the probe completes both stages in one step, so
                // nobody waits for a second one.
                listed_ = !listingLimit;
            });
            if (!listingLimit)
                return;
            const std::vector<FrameTiming> timings = readFrameTimings(ffprobe, videoPath, info, *listingLimit, control_);
            std::vector<std::int32_t> durations = computeFrameDurations(timings, info);
            const bool missing = std::any_of(timings.begin(), timings.end(),
                                             [](const FrameTiming& timing) { return !timing.hasTimestamp; });
            publish([&] {
                durations_ = std::move(durations);
                timestampsMissing_ = missing;
                listed_ = true;
            });
        } catch (const std::exception& failure) {
            fail(QString::fromUtf8(failure.what()));
        } catch (...) {
            fail(unknownJobFailureText());
        }
    }
    // Applies a group of changes under one lock, so a waiting thread sees either none or all of
    // them.
    template <typename F>
    void publish(F&& change)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    // Marks both stages as done so that no waiter is left blocked; error_ and infoOk_ then tell
    // which stage failed.
    void fail(const QString& text)
    {
        publish([&] {
            error_ = text;
            probed_ = true;
            listed_ = true;
        });
    }
    // Sleeps in short slices instead of waiting for a notification alone, because a cancel request
    // on the job does not signal this condition variable. The cancel is relayed to the worker,
    // whose own end then makes the stage ready.
    template <typename Ready>
    std::unique_lock<std::mutex> await(GenerationControl& job, Ready ready)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ready()) {
            changed_.wait_for(lock, std::chrono::milliseconds(kAnalysisPollMs));
            relay(job);
        }
        relay(job);
        return lock;
    }

    GenerationControl control_;
    std::unique_ptr<QThread> thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool probed_ = false;
    bool infoOk_ = false;
    bool listed_ = false;
    VideoInfo info_;
    QString error_;
    std::vector<std::int32_t> durations_;
    bool timestampsMissing_ = false;
};

// A view of one raw RGBA frame; valid while `bytes` is unchanged.
QImage rawFrameView(const QByteArray& bytes, QSize size)
{
    return QImage(reinterpret_cast<const uchar*>(bytes.constData()), size.width(), size.height(), size.width() * 4,
                  QImage::Format_RGBA8888);
}

// An unrotated frame needs a deep copy, since the stored image is a view of the buffer that the
// next frame overwrites.
QImage displayedFrame(const QImage& stored, std::int32_t rotation)
{
    return rotation == 0 ? stored.copy() : stored.transformed(QTransform().rotate(rotation));
}

// Fills the result step by step and throws on the first failed check, so it may leave the result
// half filled; decode clears the frames and the preview then.
void decodeVideo(const MediaDecodeOptions& options, const ProjectDocument& document, GenerationControl& control,
                 GeneratedFrames& result)
{
    if (control.isCancelled())
        raiseRuntimeError(QStringLiteral("已取消"));

    const QFileInfo source(options.sourcePath);
    if (options.sourcePath.isEmpty() || !source.isFile() || !source.isReadable())
        raiseRuntimeError(QStringLiteral("请选择有效的本地视频文件。"));
    const QString sourcePath = source.absoluteFilePath();
    // Taken before either tool opens the file, so that the comparison at the end covers both of
    // their reads.
    const FileStamp stamp = stampOf(sourcePath);

    const QString ffmpeg = options.ffmpegPath.isEmpty() ? ffmpegToolPath() : options.ffmpegPath;
    const QString ffprobe = options.ffprobePath.isEmpty() ? ffprobeToolPath() : options.ffprobePath;
    if (!usableTool(ffmpeg) || !usableTool(ffprobe))
        raiseRuntimeError(QStringLiteral("内置视频组件缺失或不可用，请重新安装完整的Orvane软件包。"));

    // A maxFrames of 0, its default, gives a capacity of 0 and is refused just below.
    const std::uint64_t capacity = std::min(effectFrameCapacity(document, -1), options.maxFrames);
    if (capacity == 0)
        raiseRuntimeError(QStringLiteral("当前工程没有剩余的灯点帧容量。"));
    // A lastFrame of -1 means up to the end. First 10 with last 10 asks for one frame, while first
    // 10 with last 9 is refused.
    if (options.firstFrame < 0 || options.lastFrame < -1
        || (options.lastFrame >= 0 && options.lastFrame < options.firstFrame))
        raiseRuntimeError(QStringLiteral("视频采集帧范围无效。"));

    control.scanning.exchange(true);
    const bool ranged = options.firstFrame != 0 || options.lastFrame >= 0;
    // A range may lie far beyond the capacity, for example frames 5000 to 5009 with room for 100,
    // so the listing has to reach past it. Without a range every frame is kept, and listing more
    // than the capacity would be of no use.
    const std::size_t listingLimit =
        ranged ? kMaxListedVideoFrames : static_cast<std::size_t>(std::min<std::uint64_t>(capacity, SIZE_MAX));
    // Lives until this function returns or throws, so each way out also stops and joins the worker
    // thread.
    SourceAnalysis analysis(ffprobe, sourcePath,
                            options.previewOnly ? std::nullopt : std::optional<std::size_t>(listingLimit));

    // Set once the probe is in, before the first frame is looked at.
    VideoInfo info;
    LampSamplingMap map;
    LampSamplingMap storedMap;
    QSize storedSize;
    qsizetype frameBytes = 0;
    std::optional<GeneratedFrameSpool> spool;
    std::vector<AnimationFrame> previewFrames;
    QByteArray buffer; // one whole frame, allocated once
    qsizetype filled = 0;
    bool probed = false;
    // Blocks until the probe is in, then sets up everything that depends on the picture size. It
    // has to come before any byte is split: with frameBytes still 0 the copy loop would never
    // advance.
    const auto adoptInfo = [&] {
        info = analysis.awaitInfo(control);
        QString mapError;
        map = buildLampSamplingMap(document, info.displaySize(), &mapError);
        if (map.isEmpty())
            raiseRuntimeError(mapError);
        // Lamps read the stored frames directly, so no frame is turned or copied for sampling.
        storedMap = samplingMapForStoredFrames(map, info.rotation);
        storedSize = info.size;
        frameBytes = qsizetype{storedSize.width()} * storedSize.height() * 4;
        if (storedMap.rasterSize != storedSize)
            raiseRuntimeError(QStringLiteral("视频方向与采样尺寸不一致。"));
        if (!options.previewOnly) {
            // An estimate for the spool, taken from the range or the probed frame count and
            // clamped to at least 2. Frames 10 to 19 give 10; a probed count of 0 gives 2.
            const std::int64_t expected = options.lastFrame >= 0
                                              ? std::int64_t{options.lastFrame} - options.firstFrame + 1
                                              : std::int64_t{info.frameCount} - options.firstFrame;
            spool.emplace(document.frameCache,
                          std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(expected, 2)), 2,
                                                    std::max<std::uint64_t>(capacity, 2)));
        }
        buffer = QByteArray(frameBytes, Qt::Uninitialized);
        probed = true;
    };

    // Until the listing is in, frames are sampled with a stand-in duration and judged afterwards;
    // nothing leaves this function before every check has passed.
    std::vector<std::int32_t> durations;
    std::int64_t expectedDecoded = 0;
    bool listed = false;
    // Blocks until the listing is in, then fixes what the run must deliver. For a listing of 100
    // frames and the range 10 to 19, end is 20, durations holds 10 entries and expectedDecoded is
    // 100, because ffmpeg still decodes the whole video.
    const auto adoptListing = [&] {
        if (options.previewOnly) {
            durations.assign(1, kPreviewDurationMs);
            // The preview run stops ffmpeg right after the wanted frame: for source frame 5 it
            // decodes 6 frames and keeps 1.
            expectedDecoded = std::int64_t{options.firstFrame} + 1;
        } else {
            const std::vector<std::int32_t> listedDurations = analysis.awaitListing(control);
            const auto n = static_cast<std::int64_t>(listedDurations.size());
            const std::int64_t end = options.lastFrame < 0 ? n : std::int64_t{options.lastFrame} + 1;
            // The first two tests make end greater than firstFrame, so the difference is positive
            // when it is cast to unsigned. An empty listing fails the first test.
            if (options.firstFrame >= n || end > n || static_cast<std::uint64_t>(end - options.firstFrame) > capacity)
                raiseRuntimeError(QStringLiteral("采集帧范围超过视频或当前工程容量。"));
            durations.assign(listedDurations.begin() + options.firstFrame, listedDurations.begin() + end);
            expectedDecoded = n;
        }
        listed = true;
        const auto count = static_cast<std::int64_t>(durations.size());
        result.sourceFrameCount = options.previewOnly ? 0 : static_cast<std::int32_t>(count);
        const QString part = options.previewOnly
                                 ? QStringLiteral("预览源帧%1").arg(options.firstFrame)
                                 : QStringLiteral("源帧%1至%2，完整采集%3帧（包含两端）")
                                       .arg(options.firstFrame)
                                       .arg(std::int64_t{options.firstFrame} + count - 1)
                                       .arg(count);
        const QSize displaySize = info.displaySize();
        result.summary = QStringLiteral("原帧%1×%2像素；DXF灯点%3；%4")
                             .arg(displaySize.width())
                             .arg(displaySize.height())
                             .arg(map.lampPixels.size())
                             .arg(part);
        if (!options.previewOnly && analysis.timestampsMissing())
            result.summary += QStringLiteral("；时间戳缺失，按源帧时长／标称帧率计时");
        control.setTotal(static_cast<std::int32_t>(count));
        control.scanning.exchange(false);
    };

    std::int64_t decoded = 0;
    std::int64_t kept = 0;
    // Tests upper bounds alone, since lower counts are normal while frames are still arriving.
    // Exact equality is checked after the stream has ended.
    const auto checkAgainstListing = [&] {
        if (decoded > expectedDecoded)
            raiseRuntimeError(QStringLiteral("实际解码帧数超过源帧清单，视频可能在处理中变化。"));
        if (kept > static_cast<std::int64_t>(durations.size()))
            raiseRuntimeError(QStringLiteral("采集帧范围与源帧清单不一致。"));
    };
    const auto keepLimit = static_cast<std::int64_t>(std::min<std::uint64_t>(capacity, INT64_MAX));

    // Handles one complete frame in the buffer. Skipped frames still count as decoded, because the
    // total is compared with the listing of the whole video.
    const auto takeFrame = [&] {
        const std::int64_t index = decoded;
        const bool skipped = index < options.firstFrame
                             || (options.previewOnly ? index != options.firstFrame
                                                     : options.lastFrame >= 0 && index > options.lastFrame);
        // Past what the listing may hold, only its verdict can tell what went wrong.
        if (!listed && (index >= static_cast<std::int64_t>(listingLimit) || (!skipped && kept >= keepLimit)))
            adoptListing();
        // Both counters go up before the check, so a surplus frame is refused before kept - 1 is
        // used as an index into durations.
        ++decoded;
        if (!skipped)
            ++kept;
        if (listed)
            checkAgainstListing();
        if (!skipped) {
            const QImage stored = rawFrameView(buffer, storedSize);
            if (result.preview.isNull())
                result.preview = displayedFrame(stored, info.rotation);
            const std::int32_t duration = listed ? durations[static_cast<std::size_t>(kept - 1)] : kPreviewDurationMs;
            AnimationFrame frame = storedMap.sampleImage(stored, static_cast<std::uint32_t>(duration));
            if (spool)
                spool->append(std::move(frame));
            else
                previewFrames.push_back(std::move(frame));
            control.setProgress(static_cast<std::int32_t>(kept));
        }
        // The sample has been taken and the preview is its own image, so the buffer is free for
        // the next frame.
        filled = 0;
        if (!skipped && control.isCancelled())
            raiseRuntimeError(QStringLiteral("已取消"));
    };

    QStringList frameLimit;
    if (options.previewOnly)
        frameLimit << QStringLiteral("-frames:v") << QString::number(std::int64_t{options.firstFrame} + 1);
    try {
        runToolProcess(ffmpeg, rawRgbaDecodeArguments(sourcePath, {}, {}, frameLimit), control,
                       [&](const QByteArray& chunk) {
                           analysis.relay(control);
                           if (!probed)
                               adoptInfo();
                           // Looks without blocking, so decoding goes on while the listing is
                           // still being made. A listing failure also gets through here and ends
                           // the run early.
                           if (!listed && analysis.isListed())
                               adoptListing();
                           qsizetype at = 0;
                           while (at < chunk.size()) {
                               // Chunks do not line up with frames. With 8-byte frames, a chunk of
                               // 20 bytes completes two and leaves filled at 4 for the next chunk
                               // to continue from.
                               const qsizetype take = std::min(chunk.size() - at, frameBytes - filled);
                               std::memcpy(buffer.data() + filled, chunk.constData() + at, static_cast<std::size_t>(take));
                               at += take;
                               filled += take;
                               if (filled == frameBytes)
                                   takeFrame();
                           }
                       });
    } catch (const std::exception&) {
        // The analysis would have run first on its own, so its failure is the one to report.
        // Each step repeats its own failure, so the first failing step in that order is reported.
        if (!control.isCancelled()) {
            // Either call may wait for the worker and then throws its failure in place of the
            // decoder's. If both succeed, the decoder's own exception is passed on. A cancelled
            // run skips this wait.
            if (!probed)
                adoptInfo();
            if (!listed)
                adoptListing();
        }
        throw;
    }
    // Reached unprobed when ffmpeg ended normally without any output; the probe and the listing
    // then still have their say.
    if (!probed)
        adoptInfo();
    if (!listed)
        adoptListing();
    checkAgainstListing();

    const auto count = static_cast<std::int64_t>(durations.size());
    // A nonzero filled means that the stream ended inside a frame. Any mismatch discards the whole
    // run instead of delivering a shortened one.
    if (filled != 0 || decoded != expectedDecoded || kept != count)
        raiseRuntimeError(QStringLiteral("预期解码%1帧，实际%2帧；采集范围预期%3帧，实际%4帧。未提交截短结果。")
                              .arg(expectedDecoded)
                              .arg(decoded)
                              .arg(count)
                              .arg(kept));
    result.frames = spool ? spool->finish() : std::move(previewFrames);
    // Replaces the placeholder durations. The check above made kept equal to durations.size(), so
    // entry i belongs to kept frame i.
    for (std::size_t i = 0; i < result.frames.size(); ++i)
        result.frames[i].durationMs = durations[i];
    // Last, because ffprobe and ffmpeg read the file separately: a change in between could pair
    // the durations of one content with the pictures of another.
    if (stampOf(sourcePath) != stamp)
        raiseRuntimeError(QStringLiteral("视频文件在采集过程中变化，未提交结果。"));
}

} // namespace

GeneratedFrames FfmpegFrameDecoder::decode(const MediaDecodeOptions& options, const ProjectDocument& document,
                                           GenerationControl& control) const
{
    GeneratedFrames result;
    // A cancelled run reports the flag without an error text, whatever exception ended it.
    const auto fail = [&](const QString& text) {
        result.frames.clear();
        result.preview = QImage();
        result.cancelled = control.isCancelled();
        if (!result.cancelled)
            result.error = text;
    };
    try {
        decodeVideo(options, document, control, result);
    } catch (const std::exception& failure) {
        fail(QString::fromUtf8(failure.what()));
    } catch (...) {
        fail(unknownJobFailureText());
    }
    // Also needed after a failure, which can come before the listing step that normally clears the
    // flag.
    control.scanning.exchange(false);
    return result;
}

} // namespace orvane

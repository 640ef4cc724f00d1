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
#include <QTransform>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

namespace orvane {

namespace {

constexpr std::int32_t kPreviewDurationMs = 40;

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

bool usableTool(const QString& path)
{
    const QFileInfo info(path);
    return QDir::isAbsolutePath(path) && info.isFile() && info.isExecutable();
}

// A view of one raw RGBA frame; valid while `bytes` is unchanged.
QImage rawFrameView(const QByteArray& bytes, QSize size)
{
    return QImage(reinterpret_cast<const uchar*>(bytes.constData()), size.width(), size.height(), size.width() * 4,
                  QImage::Format_RGBA8888);
}

QImage displayedFrame(const QImage& stored, std::int32_t rotation)
{
    return rotation == 0 ? stored.copy() : stored.transformed(QTransform().rotate(rotation));
}

void decodeVideo(const MediaDecodeOptions& options, const ProjectDocument& document, GenerationControl& control,
                 GeneratedFrames& result)
{
    if (control.isCancelled())
        raiseRuntimeError(QStringLiteral("已取消"));

    const QFileInfo source(options.sourcePath);
    if (options.sourcePath.isEmpty() || !source.isFile() || !source.isReadable())
        raiseRuntimeError(QStringLiteral("请选择有效的本地视频文件。"));
    const QString sourcePath = source.absoluteFilePath();
    const FileStamp stamp = stampOf(sourcePath);

    const QString ffmpeg = options.ffmpegPath.isEmpty() ? ffmpegToolPath() : options.ffmpegPath;
    const QString ffprobe = options.ffprobePath.isEmpty() ? ffprobeToolPath() : options.ffprobePath;
    if (!usableTool(ffmpeg) || !usableTool(ffprobe))
        raiseRuntimeError(QStringLiteral("内置视频组件缺失或不可用，请重新安装完整的Orvane软件包。"));

    const std::uint64_t capacity = std::min(effectFrameCapacity(document, -1), options.maxFrames);
    if (capacity == 0)
        raiseRuntimeError(QStringLiteral("当前工程没有剩余的灯点帧容量。"));
    if (options.firstFrame < 0 || options.lastFrame < -1
        || (options.lastFrame >= 0 && options.lastFrame < options.firstFrame))
        raiseRuntimeError(QStringLiteral("视频采集帧范围无效。"));

    control.scanning.exchange(true);
    const VideoInfo info = readInfo(ffprobe, sourcePath, control);
    const QSize displaySize = info.displaySize();
    QString mapError;
    const LampSamplingMap map = buildLampSamplingMap(document, displaySize, &mapError);
    if (map.isEmpty())
        raiseRuntimeError(mapError);

    std::vector<std::int32_t> durations;
    std::int64_t expectedDecoded = 0;
    bool timestampsMissing = false;
    if (options.previewOnly) {
        durations.push_back(kPreviewDurationMs);
        expectedDecoded = std::int64_t{options.firstFrame} + 1;
    } else {
        const bool ranged = options.firstFrame != 0 || options.lastFrame >= 0;
        const std::size_t limit =
            ranged ? kMaxListedVideoFrames : static_cast<std::size_t>(std::min<std::uint64_t>(capacity, SIZE_MAX));
        const std::vector<FrameTiming> timings = readFrameTimings(ffprobe, sourcePath, info, limit, control);
        const std::vector<std::int32_t> listed = computeFrameDurations(timings, info);
        timestampsMissing = std::any_of(timings.begin(), timings.end(),
                                        [](const FrameTiming& timing) { return !timing.hasTimestamp; });
        const auto n = static_cast<std::int64_t>(listed.size());
        const std::int64_t end = options.lastFrame < 0 ? n : std::int64_t{options.lastFrame} + 1;
        if (options.firstFrame >= n || end > n || static_cast<std::uint64_t>(end - options.firstFrame) > capacity)
            raiseRuntimeError(QStringLiteral("采集帧范围超过视频或当前工程容量。"));
        durations.assign(listed.begin() + options.firstFrame, listed.begin() + end);
        expectedDecoded = n;
    }

    const auto count = static_cast<std::int64_t>(durations.size());
    result.sourceFrameCount = options.previewOnly ? 0 : static_cast<std::int32_t>(count);
    const QString part = options.previewOnly
                             ? QStringLiteral("预览源帧%1").arg(options.firstFrame)
                             : QStringLiteral("源帧%1至%2，完整采集%3帧（包含两端）")
                                   .arg(options.firstFrame)
                                   .arg(std::int64_t{options.firstFrame} + count - 1)
                                   .arg(count);
    result.summary = QStringLiteral("原帧%1×%2像素；DXF灯点%3；%4")
                         .arg(displaySize.width())
                         .arg(displaySize.height())
                         .arg(map.lampPixels.size())
                         .arg(part);
    if (!options.previewOnly && timestampsMissing)
        result.summary += QStringLiteral("；时间戳缺失，按源帧时长／标称帧率计时");
    control.setTotal(static_cast<std::int32_t>(count));
    control.scanning.exchange(false);

    // Lamps read the stored frames directly, so no frame is turned or copied for sampling.
    const LampSamplingMap storedMap = samplingMapForStoredFrames(map, info.rotation);
    const QSize storedSize = info.size;
    const qsizetype frameBytes = qsizetype{storedSize.width()} * storedSize.height() * 4;
    if (storedMap.rasterSize != storedSize)
        raiseRuntimeError(QStringLiteral("视频方向与采样尺寸不一致。"));

    std::optional<GeneratedFrameSpool> spool;
    if (!options.previewOnly)
        spool.emplace(document.frameCache, static_cast<std::uint64_t>(count));
    std::vector<AnimationFrame> previewFrames;
    QByteArray buffer;
    buffer.reserve(frameBytes);
    std::int64_t decoded = 0;
    std::int64_t kept = 0;

    const auto takeFrame = [&] {
        const std::int64_t index = decoded;
        if (index >= expectedDecoded)
            raiseRuntimeError(QStringLiteral("实际解码帧数超过源帧清单，视频可能在处理中变化。"));
        ++decoded;
        const bool skipped = index < options.firstFrame
                             || (options.previewOnly ? index != options.firstFrame
                                                     : options.lastFrame >= 0 && index > options.lastFrame);
        if (!skipped) {
            if (kept >= count)
                raiseRuntimeError(QStringLiteral("采集帧范围与源帧清单不一致。"));
            const QImage stored = rawFrameView(buffer, storedSize);
            if (result.preview.isNull())
                result.preview = displayedFrame(stored, info.rotation);
            AnimationFrame frame =
                storedMap.sampleImage(stored, static_cast<std::uint32_t>(durations[static_cast<std::size_t>(kept)]));
            if (spool)
                spool->append(std::move(frame));
            else
                previewFrames.push_back(std::move(frame));
            ++kept;
            control.setProgress(static_cast<std::int32_t>(kept));
        }
        buffer.clear();
        if (!skipped && control.isCancelled())
            raiseRuntimeError(QStringLiteral("已取消"));
    };

    QStringList frameLimit;
    if (options.previewOnly)
        frameLimit << QStringLiteral("-frames:v") << QString::number(expectedDecoded);
    runToolProcess(ffmpeg, rawRgbaDecodeArguments(sourcePath, {}, {}, frameLimit), control, [&](const QByteArray& chunk) {
        qsizetype at = 0;
        while (at < chunk.size()) {
            const qsizetype take = std::min(chunk.size() - at, frameBytes - buffer.size());
            buffer.append(chunk.constData() + at, take);
            at += take;
            if (buffer.size() == frameBytes)
                takeFrame();
        }
    });

    if (!buffer.isEmpty() || decoded != expectedDecoded || kept != count)
        raiseRuntimeError(QStringLiteral("预期解码%1帧，实际%2帧；采集范围预期%3帧，实际%4帧。未提交截短结果。")
                              .arg(expectedDecoded)
                              .arg(decoded)
                              .arg(count)
                              .arg(kept));
    result.frames = spool ? spool->finish() : std::move(previewFrames);
    if (stampOf(sourcePath) != stamp)
        raiseRuntimeError(QStringLiteral("视频文件在采集过程中变化，未提交结果。"));
}

} // namespace

GeneratedFrames FfmpegFrameDecoder::decode(const MediaDecodeOptions& options, const ProjectDocument& document,
                                           GenerationControl& control) const
{
    GeneratedFrames result;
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
    control.scanning.exchange(false);
    return result;
}

} // namespace orvane

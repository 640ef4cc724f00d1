/*
 * Asks ffprobe about a video and turns its text output into checked stream facts and frame
 * timings. The stream query comes first, because its frame size is what each frame line is
 * compared with and its frame rate is the last resort for missing durations. The timings then
 * become whole-millisecond durations. Doubtful input raises an error instead of being repaired,
 * and only the summary for display turns such errors into a message in its result.
 */
#include "generation/VideoProbe.h"

#include "generation/FfmpegTools.h"
#include "generation/GeneratedFrames.h"
#include "model/ProjectLimits.h"
#include "model/UserFiles.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

namespace orvane {

namespace {

// These two caps bound how much tool output is held in memory: the whole stream reply, and one
// unfinished frame line.
constexpr qsizetype kMaxStreamMetadataBytes = 131'072;
constexpr qsizetype kMaxFrameLineBytes = 16'384;
constexpr double kMaxTimingMagnitude = 1'000'000'000.0;
constexpr double kMaxEstimatedFrames = 100'000.0;
constexpr double kMaxVideoSeconds = 6'000'000.0;
constexpr std::int64_t kFixedOne = 65'536;               // 1.0 in the display matrix's 16.16 form
constexpr std::int64_t kMatrixCorner = 1'073'741'824;    // 1.0 in its 2.30 form
constexpr std::int64_t kUnitDeterminant = 4'294'967'296; // kFixedOne squared

// The angle ffprobe reports must be a whole number of quarter turns.
std::int32_t displayRotation(const QJsonValue& value)
{
    // A missing or non-numeric angle becomes 1e20, which the range test below then refuses.
    const double r = value.isDouble() ? value.toDouble() : 1e20;
    if (!std::isfinite(r) || std::abs(r) > 3600.0 || std::abs(r / 90.0 - std::round(r / 90.0)) > 0.00001)
        raiseRuntimeError(QStringLiteral("视频包含非直角旋转，请先转换为标准横向或竖向视频。"));
    // The sign is flipped and whole turns are dropped, but the result may stay negative: -90
    // becomes 90, 90 becomes -90, and 450 also becomes -90.
    return static_cast<std::int32_t>(std::fmod(-std::round(r), 360.0));
}

// Only a pure rotation is acceptable: no mirror, scale or shear.
void checkDisplayMatrix(const QString& text)
{
    // Matches one printed matrix row: a hexadecimal offset, a colon and three integers. Other
    // lines in the text are passed over, and the row count is checked afterwards.
    static const QRegularExpression row(QStringLiteral(R"(^\s*[0-9a-fA-F]+:\s*(-?\d+)\s+(-?\d+)\s+(-?\d+))"),
                                        QRegularExpression::MultilineOption);
    std::vector<std::array<std::int64_t, 3>> rows;
    bool numbersOk = true;
    for (auto it = row.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        std::array<std::int64_t, 3> values{};
        for (int column = 0; column < 3; ++column) {
            bool ok = false;
            values[static_cast<std::size_t>(column)] = match.captured(column + 1).toLongLong(&ok);
            // One number too large for 64 bits spoils the whole matrix.
            numbersOk = numbersOk && ok;
        }
        rows.push_back(values);
    }
    const auto refuse = [] {
        raiseRuntimeError(QStringLiteral("视频包含镜像、缩放或非标准显示矩阵，请先转换为标准视频。"));
    };
    // The third column and bottom row must be those of a plain 2D transform without translation,
    // ending in 1.0.
    if (!numbersOk || rows.size() != 3 || rows[0][2] != 0 || rows[1][2] != 0 || rows[2][0] != 0 || rows[2][1] != 0
        || rows[2][2] != kMatrixCorner)
        refuse();
    const std::int64_t a = rows[0][0];
    const std::int64_t b = rows[0][1];
    const std::int64_t c = rows[1][0];
    const std::int64_t d = rows[1][1];
    // Must precede the determinant: with entries no larger than 65536, each product stays within
    // 4294967296 and cannot overflow.
    for (const std::int64_t entry : {a, b, c, d})
        if (std::abs(entry) > kFixedOne)
            refuse();
    // A quarter turn with a = 0, b = 65536, c = -65536, d = 0 gives exactly 4294967296. A
    // horizontal flip with a = -65536, d = 65536 gives the negative of that and is refused.
    if (a * d - b * c != kUnitDeterminant)
        refuse();
}

// A finite number within the plausible range, else nothing.
bool readTimingNumber(const QByteArray& text, double& value)
{
    bool ok = false;
    const double number = text.toDouble(&ok);
    // Text that is not a number leaves value untouched, so the caller's default remains and its
    // has-flag becomes false.
    if (!ok || !std::isfinite(number) || std::abs(number) > kMaxTimingMagnitude)
        return false;
    value = number;
    return true;
}

// One "frame|key=value|..." line; false for an empty line.
bool parseFrameLine(const QByteArray& line, const VideoInfo& info, FrameTiming& timing)
{
    if (line.isEmpty())
        return false;
    if (!line.startsWith("frame|"))
        raiseRuntimeError(QStringLiteral("视频帧元数据格式异常。"));
    timing = FrameTiming{};
    // Stays at -1 when the key is absent or unreadable, which matches no real frame size, so such
    // a line is refused below.
    int width = -1;
    int height = -1;
    for (const QByteArray& part : line.split('|')) {
        // The leading "frame" tag has no equals sign and is skipped here.
        const qsizetype equals = part.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = part.left(equals);
        const QByteArray value = part.mid(equals + 1);
        bool ok = false;
        if (key == "width") {
            const int number = value.toInt(&ok);
            width = ok ? number : -1;
        } else if (key == "height") {
            const int number = value.toInt(&ok);
            height = ok ? number : -1;
        } else if (key == "best_effort_timestamp_time") {
            timing.hasTimestamp = readTimingNumber(value, timing.timestamp);
        } else if (key == "duration_time") {
            timing.hasDuration = readTimingNumber(value, timing.duration);
        }
    }
    if (width != info.size.width() || height != info.size.height())
        raiseRuntimeError(QStringLiteral("视频帧分辨率变化，不能保证固定灯点映射。"));
    return true;
}

} // namespace

VideoInfo readInfo(const QString& ffprobePath, const QString& videoPath, GenerationControl& control)
{
    // The selector V:0 takes the first video stream that is not an attached picture or cover. The
    // protocol whitelist keeps ffprobe from opening network addresses named inside a media file.
    const QStringList arguments{
        QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-protocol_whitelist"), QStringLiteral("file,pipe"),
        QStringLiteral("-select_streams"), QStringLiteral("V:0"), QStringLiteral("-show_streams"),
        QStringLiteral("-show_entries"),
        QStringLiteral("stream=width,height,avg_frame_rate,r_frame_rate,nb_frames,duration:stream_side_data=rotation,"
                       "displaymatrix:stream_tags=:stream_disposition="),
        QStringLiteral("-of"), QStringLiteral("json"), QStringLiteral("-i"), videoPath};
    QByteArray output;
    runToolProcess(ffprobePath, arguments, control, [&output](const QByteArray& chunk) {
        // Tested before appending, so the buffer never exceeds the cap.
        if (output.size() + chunk.size() > kMaxStreamMetadataBytes)
            raiseRuntimeError(QStringLiteral("视频流元数据超过安全上限。"));
        output += chunk;
    });

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &parseError);
    // A failed parse yields an empty object and so an empty array, which lets all the checks share
    // one test below.
    const QJsonArray streams = document.object().value(QStringLiteral("streams")).toArray();
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || streams.size() != 1)
        raiseRuntimeError(QStringLiteral("视频中没有可用画面流，或流元数据无效。"));
    const QJsonObject stream = streams.first().toObject();

    VideoInfo info;
    // Missing sides become 0 and are not refused here; openVideoFrameReader does that before it
    // uses the size.
    info.size = QSize(stream.value(QStringLiteral("width")).toInt(0), stream.value(QStringLiteral("height")).toInt(0));
    info.frameRate = parseFrameRate(stream.value(QStringLiteral("avg_frame_rate")).toString());
    // Written as a negation so that NaN also falls through to the second rate.
    if (!(info.frameRate > 0.0))
        info.frameRate = parseFrameRate(stream.value(QStringLiteral("r_frame_rate")).toString());

    bool countOk = false;
    // ffprobe writes this count as a JSON string, hence the text conversion. Many containers do
    // not store it at all.
    info.frameCount = stream.value(QStringLiteral("nb_frames")).toString().toInt(&countOk, 10);
    if (!countOk)
        info.frameCount = 0;
    if (info.frameCount < 1) {
        info.frameCount = 0;
        bool durationOk = false;
        const double seconds = stream.value(QStringLiteral("duration")).toString().toDouble(&durationOk);
        // Without a stored count, duration times rate stands in: 12.5 s at 24 fps gives 300,
        // flagged as estimated. A result that is not positive or lies above the limit leaves the
        // count at 0, meaning unknown.
        const double estimate = durationOk ? seconds * info.frameRate : 0.0;
        if (std::isfinite(estimate) && estimate > 0.0 && estimate <= kMaxEstimatedFrames) {
            info.frameCount = static_cast<std::int32_t>(std::lround(estimate));
            info.frameCountEstimated = true;
        }
    }

    for (const QJsonValue& entry : stream.value(QStringLiteral("side_data_list")).toArray()) {
        const QJsonObject sideData = entry.toObject();
        // The matrix is checked only in entries that also report a rotation. If several do, the
        // last one sets the angle.
        if (!sideData.contains(QStringLiteral("rotation")))
            continue;
        info.rotation = displayRotation(sideData.value(QStringLiteral("rotation")));
        const QString matrix = sideData.value(QStringLiteral("displaymatrix")).toString();
        if (!matrix.isEmpty())
            checkDisplayMatrix(matrix);
    }
    return info;
}

std::vector<FrameTiming> readFrameTimings(const QString& ffprobePath, const QString& videoPath, const VideoInfo& info,
                                          std::size_t maxFrames, GenerationControl& control)
{
    // Listing frames makes ffprobe go through the entire stream, so this is far slower than
    // readInfo. The compact format prints one line per frame, with the section name first and keys
    // kept, which is the form parseFrameLine expects. The stream selector must stay the same as in
    // readInfo, or sizes would be compared across streams.
    const QStringList arguments{
        QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-protocol_whitelist"), QStringLiteral("file,pipe"),
        QStringLiteral("-threads"), QStringLiteral("2"), QStringLiteral("-select_streams"), QStringLiteral("V:0"),
        QStringLiteral("-show_frames"), QStringLiteral("-show_entries"),
        QStringLiteral("frame=width,height,best_effort_timestamp_time,duration_time:frame_side_data="),
        QStringLiteral("-of"), QStringLiteral("compact=p=1:nk=0"), QStringLiteral("-i"), videoPath};

    std::vector<FrameTiming> timings;
    const auto addLine = [&](const QByteArray& line) {
        FrameTiming timing;
        if (!parseFrameLine(line.trimmed(), info, timing))
            return;
        // Exactly maxFrames frames are accepted; one more aborts the scan rather than cutting the
        // list short.
        if (timings.size() >= maxFrames)
            raiseRuntimeError(
                QStringLiteral("视频超过当前工程可容纳的%1帧。未截断、未写入任何帧；请减少现有效果或分段视频。").arg(maxFrames));
        timings.push_back(timing);
        // Publishes the running count as progress while the scan goes on, held at the int32
        // maximum.
        control.scanned.exchange(static_cast<std::int32_t>(
            std::min<std::size_t>(timings.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))));
    };

    QByteArray pending;
    runToolProcess(ffprobePath, arguments, control, [&](const QByteArray& chunk) {
        // Chunks can end in the middle of a line. Complete lines are consumed and the rest waits
        // for the next chunk, so "frame|wid" followed by "th=640" is parsed as one line.
        pending += chunk;
        qsizetype start = 0;
        for (qsizetype end = pending.indexOf('\n', start); end >= 0; end = pending.indexOf('\n', start)) {
            addLine(pending.mid(start, end - start));
            start = end + 1;
        }
        pending.remove(0, start);
        // Measured after complete lines are removed, so a large chunk of many short lines passes.
        if (pending.size() > kMaxFrameLineBytes)
            raiseRuntimeError(QStringLiteral("视频帧元数据行超过安全上限。"));
    });
    // Handles a last line without a newline; an empty remainder is ignored by parseFrameLine.
    addLine(pending);
    if (timings.empty())
        raiseRuntimeError(QStringLiteral("视频没有可解码的画面帧。"));
    return timings;
}

// Rounds each frame's end on the common time line and takes differences, so rounding errors do not
// add up. At 30 fps the ends 33.3, 66.7 and 100 ms round to 33, 67 and 100, giving durations 33,
// 34 and 33. Rounding each frame alone would give 99 in total.
std::vector<std::int32_t> computeFrameDurations(const std::vector<FrameTiming>& timings, const VideoInfo& info)
{
    const std::size_t n = timings.size();
    const bool allTimed =
        std::all_of(timings.begin(), timings.end(), [](const FrameTiming& timing) { return timing.hasTimestamp; });
    std::vector<std::int32_t> durations;
    durations.reserve(n);
    double previousEnd = 0.0;
    std::int64_t previousEndMs = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double end = 0.0;
        if (allTimed && i + 1 < n) {
            // Equal timestamps are refused too, since the earlier frame would have no length.
            if (timings[i].timestamp >= timings[i + 1].timestamp)
                raiseRuntimeError(QStringLiteral("视频时间戳重复或倒退，无法保留原帧时间。"));
            end = timings[i + 1].timestamp - timings[0].timestamp;
        } else {
            // Reached by the last frame, which has no successor, and by all frames if any
            // timestamp is missing. The frame's own duration is preferred, then the gap before it
            // when timestamps are complete, then one frame at the stream's rate.
            double d = 0.0;
            if (timings[i].hasDuration && timings[i].duration > 0.0)
                d = timings[i].duration;
            else if (i > 0 && allTimed)
                d = timings[i].timestamp - timings[i - 1].timestamp;
            else if (info.frameRate > 0.0)
                d = 1.0 / info.frameRate;
            if (!(d > 0.0))
                raiseRuntimeError(QStringLiteral("视频缺少可用帧时间戳和帧时长。"));
            end = previousEnd + d;
        }
        if (!std::isfinite(end) || end < 0.0 || end > kMaxVideoSeconds)
            raiseRuntimeError(QStringLiteral("视频时间范围异常。"));
        const std::int64_t endMs = std::llround(end * 1000.0);
        const std::int64_t duration = endMs - previousEndMs;
        // Catches frames that vanish in rounding: at 3000 fps the first end, 0.33 ms, rounds to 0
        // and is refused.
        if (duration < 1 || duration > std::int64_t{kMaxFrameDurationMs})
            raiseRuntimeError(QStringLiteral("原视频帧时长超出工程支持的1至60000毫秒，未重采样或丢帧。"));
        durations.push_back(static_cast<std::int32_t>(duration));
        // The unrounded end is carried forward for summing, while the rounded one serves just for
        // the difference.
        previousEnd = end;
        previousEndMs = endMs;
    }
    return durations;
}

// Reports failures derived from std::exception in the error field instead of throwing. It reads
// stream data without listing frames, so the count may be an estimate or 0.
MediaSourceInfo readMediaSourceInfo(const QString& videoPath, GenerationControl& control)
{
    MediaSourceInfo result;
    try {
        const QString ffprobe = ffprobeToolPath();
        const QFileInfo file(videoPath);
        if (userFileRefusal(videoPath) || ffprobe.isEmpty()) {
            result.error = QStringLiteral("请选择可读取的视频文件；内置视频组件必须完整。");
            return result;
        }
        const VideoInfo info = readInfo(ffprobe, file.absoluteFilePath(), control);
        result.size = info.displaySize();
        result.frameRate = info.frameRate;
        result.frameCount = info.frameCount;
        result.frameCountEstimated = info.frameCountEstimated;
    } catch (const std::exception& failure) {
        // Drops fields already filled in, so a failed result carries nothing but its error.
        result = MediaSourceInfo{};
        result.error = QString::fromUtf8(failure.what());
    }
    return result;
}

} // namespace orvane

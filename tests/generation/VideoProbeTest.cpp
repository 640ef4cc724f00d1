#include "generation/VideoProbe.h"

#include "TestVideos.h"
#include "generation/FfmpegTools.h"
#include "generation/GeneratedFrames.h"
#include "support/ErrorText.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace orvane {
namespace {

using test::errorOf;
using test::testVideos;

// A stand-in ffprobe that prints a fixed text, whatever it is asked.
class FakeProbe {
public:
    // The text goes into a file of its own that the script prints with cat, so it needs no shell
    // quoting. Both files live in dir_, so the object must outlive every run of the probe.
    explicit FakeProbe(const QByteArray& output)
    {
        const QString data = dir_.filePath(QStringLiteral("output"));
        QFile dataFile(data);
        EXPECT_TRUE(dataFile.open(QIODevice::WriteOnly));
        dataFile.write(output);
        dataFile.close();
        path_ = dir_.filePath(QStringLiteral("ffprobe"));
        QFile script(path_);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ncat '" + data.toUtf8() + "'\n");
        // Writes are buffered, so the script has to be closed before it is started.
        script.close();
        // A newly written file is not executable; without the owner's execute bit the script could
        // not be started as a program.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QString& path() const { return path_; }

private:
    QTemporaryDir dir_;
    QString path_;
};

// The comma before the inserted fields is fixed, so fields must hold at least one member or the
// text is not valid JSON.
QByteArray streamJson(const QByteArray& fields) { return R"({"streams": [{"width": 64, "height": 48, )" + fields + "}]}"; }

// Turns rows separated by semicolons into numbered matrix lines, so that "0 65536 0" as the first
// row becomes "00000000:  0 65536 0". The line breaks are written as a backslash and an n, because
// a raw line break inside a JSON string would make the whole output invalid.
QByteArray sideData(const QByteArray& rotation, const QByteArray& matrixRows)
{
    QByteArray matrix;
    int row = 0;
    for (const QByteArray& values : matrixRows.split(';'))
        matrix += "\\n0000000" + QByteArray::number(row++) + ":  " + values;
    return R"("avg_frame_rate": "25/1", "side_data_list": [{"displaymatrix": ")" + matrix + R"(\n", "rotation": )"
           + rotation + "}]";
}

constexpr const char* kNoStream = "视频中没有可用画面流，或流元数据无效。";
constexpr const char* kNotRightAngle = "视频包含非直角旋转，请先转换为标准横向或竖向视频。";
constexpr const char* kBadMatrix = "视频包含镜像、缩放或非标准显示矩阵，请先转换为标准视频。";

TEST(VideoProbe, StreamMetadataRulesOnStatedOutput)
{
    const struct {
        const char* name;
        // Display matrices use fixed point in which 65536 stands for 1.0 in the first two columns.
        // So 131072 doubles the picture, and a single negative diagonal entry mirrors it, while
        // two negative ones are a half turn.
        QByteArray output;
        const char* error;
        // The stated angle with its sign reversed: -90 gives 90, 180 gives -180 and 270 gives
        // -270.
        int rotation;
        double rate;
        // A stated count is taken as it is; otherwise duration times rate gives an estimate, 10.0
        // × 25 = 250. The result is 0 if neither is available, or if the estimate is too large, as
        // with 4000.04 × 25 = 100'001.
        int frameCount;
        bool estimated;
    } cases[] = {
        {"portrait phone video", streamJson(sideData("-90", "0 65536 0;-65536 0 0;0 0 1073741824")), "", 90, 25.0, 0,
         false},
        {"upside down", streamJson(sideData("180", "-65536 0 0;0 -65536 0;0 0 1073741824")), "", -180, 25.0, 0, false},
        {"rotation without matrix", streamJson(R"("side_data_list": [{"rotation": 270}])"), "", -270, 0.0, 0, false},
        {"45 degrees", streamJson(sideData("45", "46341 46341 0;-46341 46341 0;0 0 1073741824")), kNotRightAngle, 0,
         0, 0, false},
        {"rotation as text", streamJson(R"("side_data_list": [{"rotation": "90"}])"), kNotRightAngle, 0, 0, 0, false},
        {"mirror", streamJson(sideData("0", "-65536 0 0;0 65536 0;0 0 1073741824")), kBadMatrix, 0, 0, 0, false},
        {"scaled", streamJson(sideData("0", "131072 0 0;0 131072 0;0 0 1073741824")), kBadMatrix, 0, 0, 0, false},
        {"two rows", streamJson(sideData("0", "65536 0 0;0 65536 0")), kBadMatrix, 0, 0, 0, false},
        {"estimated count", streamJson(R"("avg_frame_rate": "25/1", "duration": "10.0")"), "", 0, 25.0, 250, true},
        {"estimate too large", streamJson(R"("avg_frame_rate": "25/1", "duration": "4000.04")"), "", 0, 25.0, 0,
         false},
        {"stated count wins", streamJson(R"("avg_frame_rate": "25/1", "nb_frames": "7", "duration": "10.0")"), "", 0,
         25.0, 7, false},
        {"real frame rate as fallback", streamJson(R"("avg_frame_rate": "0/0", "r_frame_rate": "30000/1001")"), "", 0,
         30000.0 / 1001.0, 0, false},
        {"no stream", R"({"streams": []})", kNoStream, 0, 0, 0, false},
        {"two streams", R"({"streams": [{"width": 1}, {"width": 2}]})", kNoStream, 0, 0, 0, false},
        {"not JSON", "Invalid data", kNoStream, 0, 0, 0, false},
        {"too much metadata", streamJson(R"("pad": ")" + QByteArray(140'000, 'x') + "\""), "视频流元数据超过安全上限。",
         0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeProbe probe(c.output);
        GenerationControl control;
        std::optional<VideoInfo> info;
        const std::string error = errorOf([&] { info = readInfo(probe.path(), QStringLiteral("/x.mp4"), control); });
        EXPECT_EQ(QString::fromStdString(error), QString::fromUtf8(c.error));
        // After an error there is no info to compare; an error that was not expected has already
        // failed the check above.
        if (!info)
            continue;
        EXPECT_EQ(info->size, QSize(64, 48));
        EXPECT_EQ(info->rotation, c.rotation);
        // Quarter turns leave a remainder modulo 180 (-270 leaves -90) and swap the sides; -180
        // leaves 0 and keeps them.
        EXPECT_EQ(info->displaySize(), c.rotation % 180 != 0 ? QSize(48, 64) : QSize(64, 48));
        EXPECT_DOUBLE_EQ(info->frameRate, c.rate);
        EXPECT_EQ(info->frameCount, c.frameCount);
        EXPECT_EQ(info->frameCountEstimated, c.estimated);
    }
}

TEST(VideoProbe, FrameListingParsesCompactLinesAndRefusesWhatItCannotKeep)
{
    // The plain case gathers what the parser must accept: an empty line, fields in a different
    // order, N/A as a missing timestamp, a bare side_data field and a last line without a line
    // break.
    const struct {
        const char* name;
        QByteArray output;
        std::size_t maxFrames;
        const char* error;
        // Frames counted in control.scanned by the time the listing ends. The line that causes the
        // error is not counted, so three frames against a limit of 2 leave 2.
        std::size_t listed;
    } cases[] = {
        {"plain", "frame|width=64|height=48|best_effort_timestamp_time=0.0|duration_time=0.04\n"
                  "\n"
                  "frame|best_effort_timestamp_time=N/A|width=64|height=48|side_data|\n"
                  "frame|width=64|height=48|best_effort_timestamp_time=0.08",
         10, "", 3},
        {"foreign line", "frame|width=64|height=48\nstream|index=0\n", 10, "视频帧元数据格式异常。", 1},
        {"size change", "frame|width=64|height=48\nframe|width=32|height=48\n", 10,
         "视频帧分辨率变化，不能保证固定灯点映射。", 1},
        {"size missing", "frame|best_effort_timestamp_time=0.0\n", 10, "视频帧分辨率变化，不能保证固定灯点映射。", 0},
        {"endless line", "frame|width=64|height=48|" + QByteArray(20'000, 'x'), 10, "视频帧元数据行超过安全上限。", 0},
        {"no frames", "\n\n", 10, "视频没有可解码的画面帧。", 0},
        {"over the limit", "frame|width=64|height=48\nframe|width=64|height=48\nframe|width=64|height=48\n", 2,
         "视频超过当前工程可容纳的2帧。未截断、未写入任何帧；请减少现有效果或分段视频。", 2},
    };
    VideoInfo info;
    // Listed frames are compared with this size, which would otherwise come from readInfo.
    info.size = QSize(64, 48);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeProbe probe(c.output);
        GenerationControl control;
        std::vector<FrameTiming> timings;
        const std::string error =
            errorOf([&] { timings = readFrameTimings(probe.path(), QStringLiteral("/x.mp4"), info, c.maxFrames, control); });
        EXPECT_EQ(QString::fromStdString(error), QString::fromUtf8(c.error));
        EXPECT_EQ(static_cast<std::size_t>(control.scanned.load()), c.listed);
        if (!error.empty())
            continue;
        // Only the plain case is free of errors, so its three frames can be checked by index here.
        ASSERT_EQ(timings.size(), 3u);
        EXPECT_TRUE(timings[0].hasTimestamp && timings[0].hasDuration);
        EXPECT_DOUBLE_EQ(timings[0].duration, 0.04);
        EXPECT_FALSE(timings[1].hasTimestamp);
        EXPECT_FALSE(timings[1].hasDuration);
        EXPECT_DOUBLE_EQ(timings[2].timestamp, 0.08);
    }
}

FrameTiming timed(double timestamp, std::optional<double> duration = std::nullopt)
{
    // A missing duration is stored as 0.0 with its flag off, so the flag and not the number tells
    // whether the value may be used.
    return FrameTiming{timestamp, true, duration.value_or(0.0), duration.has_value()};
}

FrameTiming untimed(std::optional<double> duration = std::nullopt)
{
    return FrameTiming{0.0, false, duration.value_or(0.0), duration.has_value()};
}

TEST(VideoProbe, DurationsFollowRoundedEndTimes)
{
    // Durations are differences between rounded end times, so rounding errors do not add up. Ends
    // at 33.3, 66.7, 100 and 150 ms round to 33, 67, 100 and 150, which gives 33, 34, 33 and 50.
    const struct {
        const char* name;
        std::vector<FrameTiming> timings;
        // 0.0 means that no rate is known. At 10.0, a frame that has neither a following timestamp
        // nor a duration of its own gets 100 ms.
        double rate;
        std::vector<std::int32_t> durations;
        const char* error;
    } cases[] = {
        {"steady 25 per second", {timed(0), timed(0.04), timed(0.08, 0.04)}, 0.0, {40, 40, 40}, ""},
        {"30000/1001 without drift", {timed(0), timed(0.0333), timed(0.0667), timed(0.1, 0.05)}, 0.0, {33, 34, 33, 50},
         ""},
        {"last frame from its predecessor", {timed(5.0), timed(5.02), timed(5.05)}, 0.0, {20, 30, 30}, ""},
        {"last frame from the rate", {timed(0)}, 25.0, {40}, ""},
        {"gaps from own durations, else the rate", {timed(0), untimed(0.05), timed(0.2)}, 10.0, {100, 50, 100}, ""},
        {"repeated timestamp", {timed(0), timed(0)}, 25.0, {}, "视频时间戳重复或倒退，无法保留原帧时间。"},
        {"backwards timestamp", {timed(1), timed(0.5)}, 25.0, {}, "视频时间戳重复或倒退，无法保留原帧时间。"},
        {"nothing to time by", {untimed(), untimed()}, 0.0, {}, "视频缺少可用帧时间戳和帧时长。"},
        {"rounds to 0 ms", {timed(0), timed(0.0004), timed(0.05)}, 25.0, {}, "原视频帧时长超出工程支持的1至60000毫秒，未重采样或丢帧。"},
        {"61 s still", {timed(0), timed(61)}, 25.0, {}, "原视频帧时长超出工程支持的1至60000毫秒，未重采样或丢帧。"},
        {"beyond any video", {untimed(7'000'000.0)}, 0.0, {}, "视频时间范围异常。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoInfo info;
        info.frameRate = c.rate;
        std::vector<std::int32_t> durations;
        const std::string error = errorOf([&] { durations = computeFrameDurations(c.timings, info); });
        EXPECT_EQ(QString::fromStdString(error), QString::fromUtf8(c.error));
        // A throw leaves the vector as it was, so error cases must compare equal to an empty list.
        EXPECT_EQ(durations, c.durations);
    }
}

TEST(VideoProbe, RealVideosAreProbedAndListed)
{
    GenerationControl control;
    const QString ffprobe = ffprobeToolPath();
    const VideoInfo info = readInfo(ffprobe, testVideos().mp4, control);
    EXPECT_EQ(info.size, QSize(64, 48));
    EXPECT_EQ(info.rotation, 0);
    EXPECT_DOUBLE_EQ(info.frameRate, 25.0);
    EXPECT_EQ(info.frameCount, 100);

    const VideoInfo rotated = readInfo(ffprobe, testVideos().rotatedMp4, control);
    EXPECT_EQ(rotated.size, QSize(64, 48));
    // Either direction of the quarter turn will do, since both swap the displayed sides.
    EXPECT_EQ(std::abs(rotated.rotation), 90);
    EXPECT_EQ(rotated.displaySize(), QSize(48, 64));

    // The info was read from the mp4 but fits the mkv, which has the same picture size and rate. A
    // limit equal to the frame count is accepted; the limit of 99 further down is one too few.
    const std::vector<FrameTiming> timings = readFrameTimings(ffprobe, testVideos().mkv, info, 100, control);
    ASSERT_EQ(timings.size(), 100u);
    EXPECT_EQ(control.scanned.load(), 100);
    EXPECT_NEAR(timings.front().timestamp, 1.5, 1e-9) << "the offset start is kept";
    EXPECT_EQ(computeFrameDurations(timings, info), std::vector<std::int32_t>(100, 40));
    EXPECT_EQ(QString::fromStdString(errorOf([&] { readFrameTimings(ffprobe, testVideos().mp4, info, 99, control); })),
              QStringLiteral("视频超过当前工程可容纳的99帧。未截断、未写入任何帧；请减少现有效果或分段视频。"));
}

TEST(VideoProbe, SourceInfoForTheDialogsNeverThrows)
{
    GenerationControl control;
    const MediaSourceInfo rotated = readMediaSourceInfo(testVideos().rotatedMp4, control);
    EXPECT_EQ(rotated.error, QString());
    // The dialogs get the size as displayed, whereas VideoInfo::size stays at 64 × 48 for this
    // file.
    EXPECT_EQ(rotated.size, QSize(48, 64));
    EXPECT_EQ(rotated.frameCount, 100);

    const MediaSourceInfo missing = readMediaSourceInfo(testVideos().folder + QStringLiteral("/gone.mp4"), control);
    EXPECT_EQ(missing.error, QStringLiteral("请选择可读取的视频文件；内置视频组件必须完整。"));
    // QSize's own default is (-1, -1), the invalid size, so a failed read cannot be mistaken for a
    // real picture size.
    EXPECT_EQ(missing.size, QSize(-1, -1));

    const MediaSourceInfo text = readMediaSourceInfo(testVideos().notAVideo, control);
    // A text file may end in either of two ways: no usable stream, or a decoding failure of which
    // only the start of the message is fixed.
    EXPECT_TRUE(text.error == QString::fromUtf8(kNoStream) || text.error.startsWith(QStringLiteral("视频解析／解码失败：")))
        << text.error.toStdString();
    EXPECT_EQ(text.size, QSize(-1, -1));
    EXPECT_EQ(text.frameCount, 0);

    // Raised last because the flag stays set, and any read after it with the same control would be
    // cancelled too.
    control.cancelled = true;
    EXPECT_EQ(readMediaSourceInfo(testVideos().mp4, control).error, QStringLiteral("已取消"));
}

} // namespace
} // namespace orvane

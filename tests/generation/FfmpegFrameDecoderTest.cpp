/*
 * Decodes short test videos with the real ffmpeg and ffprobe and compares every lamp's colour with
 * the pixel the video is known to have there. A LampSamplingMap built for the picture size says
 * which pixel each lamp reads. For cases the real tools do not produce by themselves, shell
 * wrappers alter the frame listing, hold one tool back, touch the source file or keep a tool
 * running. The tests also check that a refused, failed or cancelled decode hands over no frames.
 * The wrappers need a Unix shell with sed, awk and touch.
 */
#include "generation/FfmpegFrameDecoder.h"

#include "TestVideos.h"
#include "generation/FfmpegTools.h"
#include "generation/LampSamplingMap.h"
#include "support/TestDocuments.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace orvane {
namespace {

using test::expectedPixel;
using test::testVideos;

// A last frame of -1 means up to the end of the video. maxFrames is far above the 100 frames of
// the test videos, so it matters only where a test lowers it.
MediaDecodeOptions capture(const QString& path, int first = 0, int last = -1)
{
    MediaDecodeOptions options;
    options.sourcePath = path;
    options.firstFrame = first;
    options.lastFrame = last;
    options.maxFrames = 100'000;
    return options;
}

std::vector<Color> colorsOf(const AnimationFrame& frame)
{
    const SharedColors colors = frame.payload.colors();
    // Missing colours become an empty list, so the comparison fails with a message and the test
    // does not crash.
    return colors ? *colors : std::vector<Color>{};
}

// What each lamp of `document` shows for stored frame n of the test videos.
std::vector<Color> expectedLamps(const LampSamplingMap& map, int n)
{
    std::vector<Color> colors;
    for (const LampPixel& pixel : map.lampPixels)
        colors.push_back(expectedPixel(n, pixel.x, pixel.y));
    return colors;
}

// A tool wrapper: runs `before`, then the real tool with the same arguments through `pipe`.
QString wrapTool(const QTemporaryDir& dir, const QString& name, const QByteArray& before, const QByteArray& pipe = {})
{
    const QString real = name == QLatin1String("ffmpeg") ? ffmpegToolPath() : ffprobeToolPath();
    const QString path = dir.filePath(name);
    QFile script(path);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    // With a pipe, the script's exit status is that of its last command, so a failure of the real
    // tool no longer shows in the status. `pipe` may also continue with "; command", which runs
    // after the pipeline has ended.
    script.write("#!/bin/sh\n" + before + "\n'" + real.toUtf8() + "' \"$@\"" + (pipe.isEmpty() ? "" : " | " + pipe)
                 + "\n");
    // Closed before use, so the whole script is on disk when the decoder starts it; the execute
    // permission below is needed for the same start.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Each test gets a fresh fixture, but several decodes within one test share control_, so its
// counters and its cancel flag carry over from one call to the next.
class VideoDecoding : public ::testing::Test {
protected:
    GeneratedFrames decode(const MediaDecodeOptions& options) { return FfmpegFrameDecoder().decode(options, document_, control_); }

    ProjectDocument document_ = test::gridLampDocument();
    GenerationControl control_;
    QTemporaryDir dir_;
};

TEST_F(VideoDecoding, WholeVideoKeepsEveryFrameWithItsColoursAndDuration)
{
    const GeneratedFrames result = decode(capture(testVideos().mp4));
    ASSERT_EQ(result.error, QString());
    ASSERT_TRUE(result.succeeded());
    ASSERT_EQ(result.frames.size(), 100u);
    EXPECT_EQ(result.sourceFrameCount, 100);
    // The summary counts both ends: frames 0 to 99 make 100. The same count is expected for total,
    // progress and scanned.
    EXPECT_EQ(result.summary, QStringLiteral("原帧64×48像素；DXF灯点12；源帧0至99，完整采集100帧（包含两端）"));
    EXPECT_EQ(control_.total.load(), 100);
    EXPECT_EQ(control_.progress.load(), 100);
    EXPECT_EQ(control_.scanned.load(), 100);
    EXPECT_FALSE(control_.scanning.load());

    const LampSamplingMap map = buildLampSamplingMap(document_, QSize(64, 48));
    for (int n = 0; n < 100; ++n) {
        // 40 ms per frame, the same for all 100 frames, including the last one, which has no
        // following frame to measure against.
        EXPECT_EQ(result.frames[static_cast<std::size_t>(n)].durationMs, 40) << n;
        EXPECT_EQ(colorsOf(result.frames[static_cast<std::size_t>(n)]), expectedLamps(map, n)) << "frame " << n;
    }
    ASSERT_EQ(result.preview.size(), QSize(64, 48));
    // The preview is the first frame at full picture size, checked at one pixel away from the
    // edges.
    EXPECT_EQ(result.preview.pixelColor(40, 30), QColor(expectedPixel(0, 40, 30).r, expectedPixel(0, 40, 30).g,
                                                         expectedPixel(0, 40, 30).b));
}

TEST_F(VideoDecoding, RangesAndPreviewsKeepOnlyTheirFrames)
{
    const LampSamplingMap map = buildLampSamplingMap(document_, QSize(64, 48));

    // Both ends belong to the range, so 10 to 19 gives ten frames, and the first one returned is
    // source frame 10.
    const GeneratedFrames range = decode(capture(testVideos().mkv, 10, 19));
    ASSERT_EQ(range.error, QString());
    ASSERT_EQ(range.frames.size(), 10u);
    EXPECT_EQ(range.sourceFrameCount, 10);
    EXPECT_TRUE(range.summary.endsWith(QStringLiteral("；源帧10至19，完整采集10帧（包含两端）"))) << range.summary.toStdString();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(colorsOf(range.frames[static_cast<std::size_t>(i)]), expectedLamps(map, 10 + i)) << i;

    // With only a first frame given, 95 to 99 remain, which is five frames.
    const GeneratedFrames tail = decode(capture(testVideos().mp4, 95));
    ASSERT_EQ(tail.frames.size(), 5u);
    EXPECT_EQ(colorsOf(tail.frames.back()), expectedLamps(map, 99));

    // A preview returns the one frame asked for with its duration, but reports a source frame
    // count of 0.
    MediaDecodeOptions preview = capture(testVideos().mp4, 5);
    preview.previewOnly = true;
    preview.maxFrames = 1;
    const GeneratedFrames shown = decode(preview);
    ASSERT_EQ(shown.error, QString());
    ASSERT_EQ(shown.frames.size(), 1u);
    EXPECT_EQ(shown.frames[0].durationMs, 40);
    EXPECT_EQ(shown.sourceFrameCount, 0);
    EXPECT_EQ(colorsOf(shown.frames[0]), expectedLamps(map, 5));
    EXPECT_TRUE(shown.summary.endsWith(QStringLiteral("；预览源帧5")));
}

TEST_F(VideoDecoding, RotatedVideoSamplesLikeFfmpegsOwnTurnedPicture)
{
    const GeneratedFrames result = decode(capture(testVideos().rotatedMp4));
    ASSERT_EQ(result.error, QString());
    ASSERT_EQ(result.frames.size(), 100u);
    // Width and height are swapped against the 64 × 48 of the other videos, so the sampling map
    // below has to be built for the turned size.
    EXPECT_TRUE(result.summary.startsWith(QStringLiteral("原帧48×64像素；"))) << result.summary.toStdString();
    EXPECT_EQ(result.preview.size(), QSize(48, 64));

    // ffmpeg turns the picture itself when not told otherwise.
    const QByteArray turned = test::runFfmpeg({QStringLiteral("-i"), testVideos().rotatedMp4, QStringLiteral("-f"),
                                               QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                               QStringLiteral("rgba"), QStringLiteral("pipe:1")});
    // Raw RGBA has four bytes per pixel and no padding between rows, so frame n starts at n *
    // frameBytes.
    const qsizetype frameBytes = 48 * 64 * 4;
    ASSERT_EQ(turned.size(), 100 * frameBytes);
    const LampSamplingMap map = buildLampSamplingMap(document_, QSize(48, 64));
    for (int n = 0; n < 100; ++n) {
        // This QImage only refers to the bytes in `turned`, which must stay unchanged while it is
        // in use.
        const QImage picture(reinterpret_cast<const uchar*>(turned.constData() + n * frameBytes), 48, 64, 48 * 4,
                             QImage::Format_RGBA8888);
        // Both sides are sampled through a map for the same size, so a difference can only come
        // from the pixels. The 40 is the frame duration and does not enter the comparison.
        EXPECT_EQ(colorsOf(result.frames[static_cast<std::size_t>(n)]), colorsOf(map.sampleImage(picture, 40)))
            << "frame " << n;
        if (n == 0) {
            // Converted first because images in different formats may not compare equal even when
            // they show the same picture.
            EXPECT_EQ(result.preview.convertToFormat(QImage::Format_RGBA8888), picture);
        }
    }
}

TEST_F(VideoDecoding, RefusalsBeforeAnyDecoding)
{
    ProjectDocument full = document_;
    // 128 effects without any frames: it is the number of effects that leaves no room here, not
    // the number of frames.
    full.effects.resize(128);
    ProjectDocument empty = test::documentWith({});
    MediaDecodeOptions missingTool = capture(testVideos().mp4);
    // Only absolute tool paths are accepted, so this one is refused whatever the folder contains.
    missingTool.ffmpegPath = QStringLiteral("relative/ffmpeg");

    const struct {
        const char* name;
        MediaDecodeOptions options;
        const ProjectDocument* document;
        const char* error;
    } cases[] = {
        {"missing file", capture(dir_.filePath(QStringLiteral("gone.mp4"))), &document_, "请选择有效的本地视频文件。"},
        {"folder", capture(dir_.path()), &document_, "请选择有效的本地视频文件。"},
        {"tool not absolute", missingTool, &document_, "内置视频组件缺失或不可用，请重新安装完整的Orvane软件包。"},
        {"no room left", capture(testVideos().mp4), &full, "当前工程没有剩余的灯点帧容量。"},
        {"last before first", capture(testVideos().mp4, 5, 4), &document_, "视频采集帧范围无效。"},
        {"negative first", capture(testVideos().mp4, -1), &document_, "视频采集帧范围无效。"},
        {"beyond the video", capture(testVideos().mp4, 90, 100), &document_, "采集帧范围超过视频或当前工程容量。"},
        {"first past the end", capture(testVideos().mp4, 100), &document_, "采集帧范围超过视频或当前工程容量。"},
        {"no lamps", capture(testVideos().mp4), &empty, "当前工程没有剩余的灯点帧容量。"},
    };
    for (const auto& c : cases) {
        // A new control for each case, so no state passes from one refusal to the next.
        GenerationControl control;
        const GeneratedFrames result = FfmpegFrameDecoder().decode(c.options, *c.document, control);
        EXPECT_EQ(result.error, QString::fromUtf8(c.error)) << c.name;
        EXPECT_TRUE(result.frames.empty()) << c.name;
        EXPECT_FALSE(result.cancelled) << c.name;
    }

    MediaDecodeOptions tooMany = capture(testVideos().mp4);
    // One less than the video has. With an open end the text names the limit of 99 frames; with
    // the last frame given as 99, the same excess is reported as a range error.
    tooMany.maxFrames = 99;
    EXPECT_EQ(decode(tooMany).error,
              QStringLiteral("视频超过当前工程可容纳的99帧。未截断、未写入任何帧；请减少现有效果或分段视频。"));
    tooMany.lastFrame = 99;
    EXPECT_EQ(decode(tooMany).error, QStringLiteral("采集帧范围超过视频或当前工程容量。"));
}

TEST_F(VideoDecoding, NotAVideoFailsWithoutFrames)
{
    const GeneratedFrames result = decode(capture(testVideos().notAVideo));
    // Either text is accepted: the file may be reported as having no usable picture stream, or as
    // failing to parse, with details after the prefix.
    EXPECT_TRUE(result.error == QStringLiteral("视频中没有可用画面流，或流元数据无效。")
                || result.error.startsWith(QStringLiteral("视频解析／解码失败：")))
        << result.error.toStdString();
    EXPECT_TRUE(result.frames.empty());
    EXPECT_TRUE(result.preview.isNull());
}

TEST_F(VideoDecoding, DisagreementBetweenListingAndDecodingCommitsNothing)
{
    // The sed filter drops the first frame line, which leaves 99 listed against 100 decoded. The
    // awk filter adds a frame at 4.0 s, right after the last one at 3.96 s, which makes 101. Its
    // flag limits this to output that lists frames, so other ffprobe calls pass unchanged.
    const struct {
        const char* name;
        QByteArray listingFilter;
        const char* error;
    } cases[] = {
        {"one frame more decoded than listed", "sed '0,/^frame/{/^frame/d}'",
         "实际解码帧数超过源帧清单，视频可能在处理中变化。"},
        {"one frame fewer decoded than listed", "awk '{print} /^frame/ {listing = 1} END {if (listing) print \"frame|width=64|height=48|best_effort_timestamp_time=4.0\"}'",
         "预期解码101帧，实际100帧；采集范围预期101帧，实际100帧。未提交截短结果。"},
    };
    for (const auto& c : cases) {
        MediaDecodeOptions options = capture(testVideos().mp4);
        options.ffprobePath = wrapTool(dir_, QStringLiteral("ffprobe"), {}, c.listingFilter);
        const GeneratedFrames result = decode(options);
        EXPECT_EQ(result.error, QString::fromUtf8(c.error)) << c.name;
        // Frames decoded before the mismatch was found must not come back, and neither may the
        // preview.
        EXPECT_TRUE(result.frames.empty()) << c.name;
        EXPECT_TRUE(result.preview.isNull()) << c.name;
    }
}

TEST_F(VideoDecoding, ListedDurationsArriveWhicheverPassEndsFirst)
{
    // The listing claims frames of 40 and 20 ms in turn; whether it ends before the decoder starts
    // or only after the decoder is done, every frame gets its own listed duration.
    const QByteArray retime = "awk '/^frame/ {sub(/best_effort_timestamp_time=[^|]*/, "
                              "sprintf(\"best_effort_timestamp_time=%.6f\", 0.03 * n + 0.01 * (n % 2))); n++} {print}'";
    // Marker files let one wrapper wait until the other tool has finished, which fixes the order
    // without relying on timing.
    const QByteArray listed = dir_.filePath(QStringLiteral("listed")).toUtf8();
    const QByteArray decoded = dir_.filePath(QStringLiteral("decoded")).toUtf8();
    const QByteArray waitForListing = "while [ ! -e '" + listed + "' ]; do sleep 0.01; done";
    // Only the call with -show_frames waits; other ffprobe calls must go through at once, or the
    // decoder could not get as far as starting ffmpeg.
    const QByteArray waitForDecoding = "case \"$*\" in *-show_frames*) while [ ! -e '" + decoded
                                       + "' ]; do sleep 0.01; done;; esac";
    const struct {
        const char* name;
        QByteArray probeBefore;
        QByteArray probeAfter;
        QByteArray decoderBefore;
        QByteArray decoderAfter;
    } orders[] = {
        {"listing first", {}, "; case \"$*\" in *-show_frames*) touch '" + listed + "';; esac", waitForListing, {}},
        {"decoding first", waitForDecoding, {}, {}, "; touch '" + decoded + "'"},
    };
    const LampSamplingMap map = buildLampSamplingMap(document_, QSize(64, 48));
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        // A marker left over from an earlier run would end the wait at once, so both are removed
        // before each order.
        QFile::remove(QString::fromUtf8(listed));
        QFile::remove(QString::fromUtf8(decoded));
        // Ends at 98, not 99, so the last frame kept still has a following timestamp from which
        // its duration follows.
        MediaDecodeOptions options = capture(testVideos().mp4, 1, 98);
        options.ffprobePath = wrapTool(dir_, QStringLiteral("ffprobe"), order.probeBefore, retime + order.probeAfter);
        // cat passes the pictures on unchanged, and the marker is set only after all of them have
        // gone through.
        options.ffmpegPath = wrapTool(dir_, QStringLiteral("ffmpeg"), order.decoderBefore, "cat" + order.decoderAfter);
        const GeneratedFrames result = decode(options);
        ASSERT_EQ(result.error, QString());
        ASSERT_EQ(result.frames.size(), 98u);
        for (std::size_t i = 0; i < 98; ++i) {
            // The filter gives timestamps 0, 0.04, 0.06, 0.10 and so on, so even source frames
            // last 40 ms and odd ones 20 ms. Index 0 is source frame 1, hence 20 first.
            EXPECT_EQ(result.frames[i].durationMs, i % 2 == 0 ? 20 : 40) << i;
            EXPECT_EQ(colorsOf(result.frames[i]), expectedLamps(map, static_cast<int>(i) + 1)) << i;
        }
    }
}

TEST_F(VideoDecoding, TouchingTheFileDuringCaptureDiscardsTheResult)
{
    // A copy, because the videos from testVideos() are shared with the other tests.
    const QString copy = dir_.filePath(QStringLiteral("copy.mp4"));
    ASSERT_TRUE(QFile::copy(testVideos().mp4, copy));
    MediaDecodeOptions options = capture(copy);
    // Only the modification time changes, before the real ffmpeg runs. The content stays the same,
    // so the new time alone must be enough to discard the result.
    options.ffmpegPath = wrapTool(dir_, QStringLiteral("ffmpeg"), "touch -d '2001-02-03 04:05:06' '" + copy.toUtf8() + "'");
    const GeneratedFrames result = decode(options);
    EXPECT_EQ(result.error, QStringLiteral("视频文件在采集过程中变化，未提交结果。"));
    EXPECT_TRUE(result.frames.empty());
}

TEST_F(VideoDecoding, CancelEndsWithoutErrorOrFrames)
{
    // Set before the call, so the decoder has to notice it even though nothing has started.
    control_.cancelled = true;
    GeneratedFrames result = decode(capture(testVideos().mp4));
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.error, QString());

    // Cancelled once every frame is sampled, while the tool is still running.
    control_.cancelled = false;
    MediaDecodeOptions options = capture(testVideos().mp4);
    // All frames arrive, then the tool stays alive for a minute. With exec, sleep takes over the
    // shell's process, so ending that process leaves no sleep behind.
    options.ffmpegPath = wrapTool(dir_, QStringLiteral("ffmpeg"), {}, "cat; exec sleep 60");
    std::thread canceller([this] {
        // Waits for all 100 frames, so the decode must get that far; if it failed earlier, this
        // loop and the join below would not end.
        while (control_.progress.load() < 100)
            std::this_thread::yield();
        control_.cancelled = true;
    });
    result = decode(options);
    canceller.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.error, QString());
    // Although every frame had been sampled, a cancelled decode returns neither frames nor
    // preview.
    EXPECT_TRUE(result.frames.empty());
    EXPECT_TRUE(result.preview.isNull());
}

} // namespace
} // namespace orvane

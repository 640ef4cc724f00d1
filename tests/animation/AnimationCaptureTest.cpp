/*
 * Checks captureAnimationFrames, which renders a time range of one composition and turns each
 * picture into a frame of lamp colours lasting whole milliseconds. Most tests use a strip layout
 * with a canvas two pixels high, run the capture and read its frames, preview, error text and
 * counters. The GenerationControl works both ways: the run writes total and progress to it and
 * reads the cancel flag from it. Scripted videos let a test fail or cancel the run at a chosen
 * media time.
 */
#include "animation/AnimationCapture.h"

#include "animation/AnimationTestMaterial.h"
#include "animation/CompositionRenderer.h"
#include "generation/TestVideos.h"
#include "model/FramePayload.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <numeric>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::compositionOf;
using test::fullLayer;
using test::line;

using Kind = AnimationLayerKind;

// Lamps 0.5, 1.5, ... 10.5 spread to 0.5, 100.4, ... 999.5.
void stretchAlongX(LightGraph& graph)
{
    for (std::size_t i = 0; i < graph.points.size(); ++i) {
        LightPoint& point = graph.points.editable(i);
        point.x = 0.5 + (point.x - 0.5) * 99.9;
    }
}

// A row of lamps 1000 units long and one unit high: a 2048 x 2 canvas, cheap to render.
ProjectDocument stripDocument(AnimationComposition composition)
{
    ProjectDocument document = test::documentWith({line(1, 1, 11, 0.5, 0.0)});
    stretchAlongX(document.editableGraph(0));
    document.editableAnimationAuthoring().compositions = {std::move(composition)};
    return document;
}

std::vector<std::int32_t> durationsOf(const GeneratedFrames& result)
{
    std::vector<std::int32_t> durations;
    for (const AnimationFrame& frame : result.frames)
        durations.push_back(frame.durationMs);
    return durations;
}

TEST(AnimationCapture, FrameCountsAndMillisecondDurations)
{
    struct Case {
        std::int64_t firstUs;
        std::int64_t endUs;
        std::int32_t fps;
        std::size_t frames;
        std::int32_t totalMs;
        std::vector<std::int32_t> head; // the first durations
        // The last frame is cut at the rounded end of the range. A start at 1000 and an end at
        // 1017 leave 17; the range from 250 to 751 starts its 13th frame at 730, which leaves 21.
        std::int32_t lastMs;
    };
    // Frame starts are rounded to milliseconds and a duration is the gap between two starts, so
    // rounding errors do not add up. At 30 frames a second the starts are 0, 33, 67, 100, 133, 167
    // and 200, which gives 33, 34, 33, 33, 34, 33.
    const std::vector<Case> cases{
        {0, 1'000'000, 30, 30, 1000, {33, 34, 33, 33, 34, 33}, 33},
        {0, 1'016'667, 30, 31, 1017, {33, 34, 33}, 17},
        {0, 1'000'400, 30, 30, 1000, {33, 34, 33}, 33}, // the 31st frame would start on the last millisecond
        {0, 70'000'000, 1, 70, 70'000, {1000, 1000}, 1000},
        {250'400, 750'600, 25, 13, 501, {40, 40, 40}, 21}, // ends rounded half up: 250 .. 751 ms
        {0, -1, 25, 50, 2000, {40}, 40},                    // no end: the composition's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstUs) + ".." + std::to_string(c.endUs) + " @" + std::to_string(c.fps));
        // A negative end asks for the composition's own end, here 2 s, or 50 frames at 25 a
        // second. Otherwise the composition lasts at least as long as the range, because a later
        // end is refused.
        const std::int64_t length = c.endUs < 0 ? 2'000'000 : std::max<std::int64_t>(c.endUs, 1'000'000);
        const ProjectDocument document = stripDocument(
            compositionOf("c", {fullLayer("s", Kind::Solid, 0xFF0000FFu, 2048, 2)}, length, c.fps));
        GenerationControl control;
        const GeneratedFrames result = captureAnimationFrames(document, "c", c.firstUs, c.endUs, control);
        ASSERT_EQ(result.error, QString());
        EXPECT_FALSE(result.cancelled);
        const std::vector<std::int32_t> durations = durationsOf(result);
        ASSERT_EQ(durations.size(), c.frames);
        EXPECT_EQ(std::accumulate(durations.begin(), durations.end(), 0), c.totalMs);
        EXPECT_EQ(std::vector(durations.begin(), durations.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
        EXPECT_EQ(durations.back(), c.lastMs);
        EXPECT_EQ(result.sourceFrameCount, static_cast<std::int32_t>(c.frames));
        EXPECT_EQ(control.total.load(), static_cast<std::int32_t>(c.frames));
        // Progress counts finished frames, so a complete run ends with it equal to total.
        EXPECT_EQ(control.progress.load(), static_cast<std::int32_t>(c.frames));
        EXPECT_EQ(result.summary, QStringLiteral("c"));
    }
}

TEST(AnimationCapture, EveryLampTakesItsCanvasPixel)
{
    // A grid of lamps over a 2048 x 1024 canvas: red on the left half, blue on the right.
    ProjectDocument document = test::documentWith({});
    // The rows lie from 0.5 to 499.5, so with their radius of 0.5 the lamps span 1000 by 500
    // units, which makes the canvas 2048 by 1024. Ids start at 1, 101, 201 and so on, which keeps
    // the 11 of one row clear of the next.
    for (int row = 0; row < 5; ++row)
        document.editableGraphs().push_back(
            line(row + 1, static_cast<std::uint64_t>(row * 100 + 1), 11, 0.5, 0.5 + 124.75 * row));
    for (std::size_t row = 0; row < 5; ++row)
        stretchAlongX(document.editableGraph(row));
    AnimationLayer left = fullLayer("left", Kind::Solid, 0xFF0000FFu, 1024, 1024);
    AnimationLayer right = fullLayer("right", Kind::Solid, 0x0000FFFFu, 1024, 1024);
    // The position is the layer's centre: 512 pixels to each side of 1536 cover the columns from
    // 1024 to 2048.
    right.x.value = 1536;
    document.editableAnimationAuthoring().compositions = {compositionOf("c", {left, right}, 1'000'000, 4)};

    GenerationControl control;
    const GeneratedFrames result = captureAnimationFrames(document, "c", 0, -1, control);
    ASSERT_EQ(result.error, QString());
    ASSERT_EQ(result.frames.size(), 4u);
    EXPECT_EQ(result.preview.size(), QSize(2048, 1024)) << "captured at the full canvas";
    for (const AnimationFrame& frame : result.frames) {
        const SharedColors colors = frame.payload.colors();
        ASSERT_EQ(colors->size(), 55u);
        for (std::size_t i = 0; i < colors->size(); ++i) {
            // Colours come line by line, 11 to a row. The lamp with index 4 in its row stands at
            // 400.1, on red; index 5 stands at 500, which is pixel column 1024, the first blue
            // one.
            const bool onLeft = i % 11 < 5;
            EXPECT_EQ((*colors)[i], (onLeft ? Color{255, 0, 0, 255, 0} : Color{0, 0, 255, 255, 0})) << i;
        }
    }
}

TEST(AnimationCapture, RefusalsAndFailuresBecomeTheErrorText)
{
    const AnimationComposition red = compositionOf("c", {fullLayer("s", Kind::Solid, 0xFF0000FFu, 2048, 2)}, 2'000'000, 25);
    struct Case {
        const char* what;
        std::function<void(ProjectDocument&)> change;
        std::string id;
        std::int64_t firstUs;
        std::int64_t endUs;
        std::string error;
    };
    const std::string badRange = "Create a light layout and choose a valid capture range first.";
    // The ends 1'000'100 and 1'000'499 differ, yet both round to 1000 ms, so no frame would have a
    // length. The last row must be reported as invalid data, not as too many frames; its 2^60
    // microseconds times 25 frames a second would not fit in a signed 64-bit integer.
    const std::vector<Case> cases{
        {"unknown composition", [](ProjectDocument&) {}, "x", 0, -1, "Animation source is missing."},
        {"negative first", [](ProjectDocument&) {}, "c", -1, -1, badRange},
        {"empty range", [](ProjectDocument&) {}, "c", 500'000, 500'000, badRange},
        {"end after the composition", [](ProjectDocument&) {}, "c", 0, 2'000'001, badRange},
        {"no lamps on lines", [](ProjectDocument& d) { d.editableGraphs().clear(); }, "c", 0, -1, badRange},
        {"bad frame rate", [](ProjectDocument& d) { d.editableAnimationAuthoring().compositions[0].fps = 121; }, "c", 0, -1,
         "Invalid animation frame rate."},
        {"both ends on one millisecond", [](ProjectDocument&) {}, "c", 1'000'100, 1'000'499, "The capture range is too short for millisecond timing."},
        {"over 100,000 frames",
         [](ProjectDocument& d) {
             auto& c = d.editableAnimationAuthoring().compositions[0];
             // An hour at 30 frames a second makes 108,000 frames.
             c.durationUs = 3'600'000'000;
             c.fps = 30;
         },
         "c", 0, -1, "Capture exceeds the project frame capacity."},
        {"invalid data, from the renderer", [](ProjectDocument& d) { d.editableAnimationAuthoring().compositions[0].revision = 0; }, "c", 0, -1,
         "Invalid animation composition duration, FPS, identity or layer count."},
        {"more than an hour of invalid data",
         [](ProjectDocument& d) { d.editableAnimationAuthoring().compositions[0].durationUs = std::int64_t{1} << 60; }, "c", 0, -1,
         "Invalid animation composition duration, FPS, identity or layer count."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The composition is passed by value, so red stays as it is and each case spoils only its
        // own copy.
        ProjectDocument document = stripDocument(red);
        c.change(document);
        GenerationControl control;
        const GeneratedFrames result = captureAnimationFrames(document, c.id, c.firstUs, c.endUs, control);
        EXPECT_EQ(result.error.toStdString(), c.error);
        EXPECT_TRUE(result.frames.empty());
        EXPECT_TRUE(result.preview.isNull());
        EXPECT_FALSE(result.cancelled);
    }
}

TEST(AnimationCapture, AFailingFrameDropsEverything)
{
    // The picture goes missing after the first frames: nothing of the run is kept.
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.mp4");
    // The file holds just a word. The pictures come from the scripted opener handed to the
    // capture, and its onRead hook sees the media time of each read.
    test::writeAll(path, "video");
    test::ScriptedVideos videos;
    videos.onRead = [](std::int64_t mediaUs, GenerationControl&) {
        // At 10 frames a second the reads at 0, 100, 200 and 300 ms succeed and the one at 400 ms
        // throws, hence the progress of 4 below.
        if (mediaUs >= 400'000)
            throw std::runtime_error("视频被截断或解码超时，未提交采集结果。");
    };
    ProjectDocument document = stripDocument(compositionOf("c", {test::mediaLayer("v", Kind::Video, "va")}, 1'000'000, 10));
    document.editableAnimationAuthoring().assets = {test::mediaAsset("va", Kind::Video, path, 64, 2)};
    GenerationControl control;
    const GeneratedFrames result = captureAnimationFrames(document, "c", 0, -1, control, videos.opener());
    EXPECT_EQ(result.error, QStringLiteral("视频被截断或解码超时，未提交采集结果。"));
    EXPECT_TRUE(result.frames.empty());
    EXPECT_TRUE(result.preview.isNull());
    EXPECT_EQ(control.progress.load(), 4);
}

TEST(AnimationCapture, CancelLeavesNoFramesAndNoText)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.mp4");
    test::writeAll(path, "video");
    ProjectDocument document = stripDocument(compositionOf(
        "c", {test::mediaLayer("v", Kind::Video, "va"), fullLayer("s", Kind::Solid, 0xFF0000FFu, 2048, 2)}, 1'000'000, 10));
    document.editableAnimationAuthoring().assets = {test::mediaAsset("va", Kind::Video, path, 64, 2)};

    struct Case {
        const char* what;
        std::int64_t cancelAtUs; // the media time whose read cancels; -1: cancelled before the start
        std::int32_t progress;
    };
    for (const Case& c : {Case{"before the start", -1, 0}, Case{"inside a frame", 300'000, 3}}) {
        SCOPED_TRACE(c.what);
        test::ScriptedVideos videos;
        videos.onRead = [&c](std::int64_t mediaUs, GenerationControl& control) {
            // Raised while the frame at 300 ms is being made. The frames at 0, 100 and 200 ms are
            // finished, so progress stays at 3 and the broken-off frame is not counted.
            if (mediaUs == c.cancelAtUs)
                control.cancelled.store(true);
        };
        GenerationControl control;
        // No media time equals -1, so the hook does nothing in this case and the flag is set here,
        // before the capture begins.
        if (c.cancelAtUs < 0)
            control.cancelled.store(true);
        const GeneratedFrames result = captureAnimationFrames(document, "c", 0, -1, control, videos.opener());
        EXPECT_TRUE(result.cancelled);
        // An empty text together with the cancelled flag is what sets a cancelled run apart from a
        // failed one, which has a text and no flag.
        EXPECT_TRUE(result.error.isEmpty());
        EXPECT_TRUE(result.frames.empty());
        EXPECT_TRUE(result.preview.isNull());
        EXPECT_EQ(control.progress.load(), c.progress);
    }
}

TEST(AnimationCapture, VideoFramesFollowTheCaptureClock)
{
    // The lossless test video runs at the composition's 25 frames a second, so capture frame i
    // shows video frame i + 5 (the trim); its left half's red and green count the frames.
    AnimationLayer clip = test::mediaLayer("clip", Kind::Video, "va");
    clip.durationUs = 2'000'000;
    clip.sourceOffsetUs = 200'000;
    ProjectDocument document = stripDocument(compositionOf("c", {clip}, 2'000'000, 25));
    document.editableAnimationAuthoring().assets = {
        test::mediaAsset("va", Kind::Video, test::testVideos().mp4, 64, 48, 4'000'000)};
    GenerationControl control;
    // No opener is passed here, so the capture reads the real file by its default way. The 400 ms
    // of the range hold 10 frames of 40 ms.
    const GeneratedFrames result = captureAnimationFrames(document, "c", 400'000, 800'000, control);
    ASSERT_EQ(result.error, QString());
    ASSERT_EQ(result.frames.size(), 10u);
    for (std::size_t i = 0; i < result.frames.size(); ++i) {
        // The range starts at 400 ms, which is composition frame 10, and the 200 ms trim adds 5
        // more, so the first result must show video frame 15.
        const Color expected = test::expectedPixel(static_cast<int>(i) + 15, 0, 0);
        const SharedColors colors = result.frames[i].payload.colors();
        // Lamps 0 to 4 reach 400.1 of the 1000 units, which keeps them inside the left half, where
        // red and green count the frames.
        for (std::size_t lamp = 0; lamp < 5; ++lamp) {
            EXPECT_EQ((*colors)[lamp].r, expected.r) << "frame " << i << " lamp " << lamp;
            EXPECT_EQ((*colors)[lamp].g, expected.g) << "frame " << i << " lamp " << lamp;
        }
    }
}

} // namespace
} // namespace orvane

/*
 * Drives the preview controller against scripted videos and checks which requested frames get
 * rendered, which answers are delivered, and when the renderer and its video are opened or
 * dropped. Requests go in on the test thread, rendering happens on the preview thread, and answers
 * come back as signals counted by the fixture's spies. A closed gate holds a render inside its
 * video read, so a test can act at a known moment and then open the gate. Counts are compared with
 * a baseline taken first, because reads, opens and signals accumulate over a test. The last test
 * decodes a real video instead.
 */
#include "animation/AnimationPreviewController.h"

#include "animation/AnimationTestMaterial.h"
#include "generation/TestVideos.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::compositionOf;
using test::mediaAsset;
using test::mediaLayer;
using test::waitFor;

using Kind = AnimationLayerKind;

// Two compositions that each show one full-canvas video layer of the scripted videos.
class PreviewController : public ::testing::Test {
public:
    PreviewController()
    {
        // The scripted opener records the path and ignores the content, so one letter per file is
        // enough.
        test::writeAll(dir.filePath("a.mp4"), "a");
        test::writeAll(dir.filePath("b.mp4"), "b");
        document = test::wideCanvasDocument();
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        // At 64 by 32 the media has the same 2:1 shape as the 2048 by 1024 canvas its layer
        // covers.
        authoring.assets = {mediaAsset("va", Kind::Video, dir.filePath("a.mp4"), 64, 32),
                            mediaAsset("vb", Kind::Video, dir.filePath("b.mp4"), 64, 32)};
        authoring.compositions = {compositionOf("c1", {mediaLayer("l1", Kind::Video, "va")}),
                                  compositionOf("c2", {mediaLayer("l2", Kind::Video, "vb")})};
        controller = std::make_unique<AnimationPreviewController>(nullptr, videos.opener());
        frames = std::make_unique<QSignalSpy>(controller.get(), &AnimationPreviewController::frameReady);
        cleared = std::make_unique<QSignalSpy>(controller.get(), &AnimationPreviewController::cacheCleared);
    }

    void request(const std::string& compositionId, std::int64_t timeUs, std::uint64_t key, bool deliverSuperseded = false)
    {
        controller->requestFrame(document, compositionId, timeUs, key, deliverSuperseded);
    }

    // Waits until the preview thread sits in a video read.
    bool renderBlocked() { return waitFor([&] { return videos.waitingReads() == 1; }); }

    // Media times of the reads so far, in the order they began; a read is listed before it waits
    // at the gate, so a blocked one is included.
    std::vector<std::int64_t> readTimes() const
    {
        std::vector<std::int64_t> times;
        for (const auto& read : videos.reads())
            times.push_back(read.mediaUs);
        return times;
    }

    // A release posted now runs after everything already posted to the preview thread, and its
    // answer arrives after every result posted before it.
    bool settle()
    {
        // Comparing with the present count lets a test settle repeatedly. The release also drops
        // the renderer, so the next request opens its video again.
        const auto before = cleared->count();
        controller->releaseRenderer();
        return waitFor([&] { return cleared->count() > before; });
    }

    QTemporaryDir dir;
    ProjectDocument document;
    // Declared before the controller and so destroyed after it: the opener and each open source
    // refer back to this object.
    test::ScriptedVideos videos;
    std::unique_ptr<AnimationPreviewController> controller;
    std::unique_ptr<QSignalSpy> frames;
    std::unique_ptr<QSignalSpy> cleared;
};

TEST_F(PreviewController, DeliversAPreviewPicture)
{
    request("c1", 40'000, 1);
    ASSERT_TRUE(waitFor([&] { return frames->count() == 1; }));
    const QImage image = frames->at(0).at(0).value<QImage>();
    // The 2048 by 1024 canvas is scaled until its longer side is 960, which makes the height 480;
    // the same limit reaches the opener as maxSide.
    EXPECT_EQ(image.size(), QSize(960, 480));
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(image.pixelColor(480, 240), QColor(Qt::green));
    EXPECT_TRUE(frames->at(0).at(1).toString().isEmpty());
    EXPECT_EQ(videos.opens().at(0).maxSide, 960);
}

TEST_F(PreviewController, RequestsDuringARenderCollapseIntoTheNewest)
{
    for (const bool deliverSuperseded : {false, true}) {
        SCOPED_TRACE(deliverSuperseded);
        // The gate has to close before the request, otherwise the read could finish before
        // renderBlocked sees it waiting.
        videos.closeGate();
        const std::size_t readsBefore = videos.reads().size();
        const auto framesBefore = frames->count();
        request("c1", 1'000'000, 1, deliverSuperseded);
        ASSERT_TRUE(renderBlocked());
        request("c1", 2'000'000, 1, deliverSuperseded);
        request("c1", 3'000'000, 1, deliverSuperseded);
        request("c1", 4'000'000, 1, deliverSuperseded);
        videos.openGate();
        // A read is counted when it begins, so this wait proves the second render started, not
        // that its picture arrived; settling covers the delivery.
        ASSERT_TRUE(waitFor([&] { return videos.reads().size() == readsBefore + 2; }));
        ASSERT_TRUE(settle());

        EXPECT_EQ(readTimes()[readsBefore], 1'000'000);
        EXPECT_EQ(readTimes()[readsBefore + 1], 4'000'000) << "only the third request of the three is rendered";
        // The frame that was under way is handed out only for playback.
        EXPECT_EQ(frames->count() - framesBefore, deliverSuperseded ? 2 : 1);
    }
}

TEST_F(PreviewController, StaleResultsAreDropped)
{
    // The frame under way asked to be delivered even when superseded; what happens meanwhile
    // decides whether it still may be.
    struct Case {
        const char* what;
        std::function<void(PreviewController&)> meanwhile;
        // Pictures expected from the whole case, counting the one that was under way.
        int delivered;
        // Reads expected from the whole case, counting the blocked one, so 1 means that nothing
        // queued meanwhile was rendered.
        std::size_t rendered;
    };
    // Clearing discards both the running result and a waiting request, giving 0 delivered and 1
    // rendered. A new composition or key still renders the newer request but drops the older
    // picture, giving 1 and 2. Only when both match do both pictures arrive, giving 2 and 2.
    const std::vector<Case> cases{
        {"cleared", [](PreviewController& t) { t.controller->clearCache(); }, 0, 1},
        {"cleared after a newer request", [](PreviewController& t) { t.request("c1", 0, 1, true); t.controller->clearCache(); }, 0, 1},
        {"another composition", [](PreviewController& t) { t.request("c2", 0, 1, true); }, 1, 2},
        {"another key", [](PreviewController& t) { t.request("c1", 0, 2, true); }, 1, 2},
        {"same composition and key", [](PreviewController& t) { t.request("c1", 0, 1, true); }, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        videos.closeGate();
        const auto framesBefore = frames->count();
        const std::size_t readsBefore = videos.reads().size();
        request("c1", 1'000'000, 1, true);
        ASSERT_TRUE(renderBlocked());
        c.meanwhile(*this);
        videos.openGate();
        ASSERT_TRUE(waitFor([&] { return videos.reads().size() == readsBefore + c.rendered; }));
        ASSERT_TRUE(settle());
        EXPECT_EQ(frames->count() - framesBefore, c.delivered);
        // In the cleared cases the blocked read already satisfies the wait above, so this count
        // after settling is what catches an unwanted extra render.
        EXPECT_EQ(videos.reads().size(), readsBefore + c.rendered);
    }
}

TEST_F(PreviewController, RendererFollowsCompositionAndKey)
{
    // Waits for each answer before returning, so no request supersedes another and every call
    // yields one signal, whether picture or error.
    const auto frameFor = [&](const std::string& id, std::int64_t t, std::uint64_t key) {
        const auto before = frames->count();
        request(id, t, key);
        return waitFor([&] { return frames->count() == before + 1; });
    };
    ASSERT_TRUE(frameFor("c1", 0, 1));
    ASSERT_TRUE(frameFor("c1", 40'000, 1));
    ASSERT_TRUE(frameFor("c1", 80'000, 2)); // updated in place: the layer keeps its video
    EXPECT_EQ(videos.opens().size(), 1u);
    ASSERT_TRUE(frameFor("c2", 0, 2)); // another composition: a new renderer
    ASSERT_EQ(videos.opens().size(), 2u);
    EXPECT_EQ(videos.opens()[1].path, dir.filePath("b.mp4").toStdString());
    EXPECT_EQ(videos.liveSources(), 1) << "the old renderer and its video are gone";

    // A failed render answers its text with an empty picture and discards the renderer, so the
    // next request for the same composition opens a new one.
    videos.onRead = [](std::int64_t mediaUs, GenerationControl&) {
        // The hook stays installed, but only this time throws, so the later requests at 160'000
        // and 200'000 render normally.
        if (mediaUs == 120'000)
            throw std::runtime_error("视频素材在处理期间已改变，未提交结果。");
    };
    ASSERT_TRUE(frameFor("c2", 120'000, 2));
    EXPECT_TRUE(frames->last().at(0).value<QImage>().isNull());
    EXPECT_EQ(frames->last().at(1).toString(), QStringLiteral("视频素材在处理期间已改变，未提交结果。"));
    ASSERT_TRUE(frameFor("c2", 160'000, 2));
    EXPECT_FALSE(frames->last().at(0).value<QImage>().isNull());
    // One open for c1, one for c2 and one more for c2 after the failure.
    EXPECT_EQ(videos.opens().size(), 3u);

    // Releasing drops the renderer: the next frame opens the video again.
    ASSERT_TRUE(settle());
    EXPECT_EQ(videos.liveSources(), 0);
    ASSERT_TRUE(frameFor("c2", 200'000, 2));
    EXPECT_EQ(videos.opens().size(), 4u);
}

TEST_F(PreviewController, FailuresBecomeTheFrameText)
{
    request("missing", 0, 1);
    ASSERT_TRUE(waitFor([&] { return frames->count() == 1; }));
    EXPECT_TRUE(frames->at(0).at(0).value<QImage>().isNull());
    EXPECT_EQ(frames->at(0).at(1).toString(), QStringLiteral("Animation no longer exists."));

    // The composition lasts 10'000'000 microseconds, so its exact end is already outside: valid
    // times stop just short of the duration.
    request("c1", 10'000'000, 1);
    ASSERT_TRUE(waitFor([&] { return frames->count() == 2; }));
    EXPECT_EQ(frames->at(1).at(1).toString(), QStringLiteral("Animation time is outside the composition."));
}

// settle depends on this answer, since it may be called when no renderer exists.
TEST_F(PreviewController, ReleasingWithoutARendererStillAnswers)
{
    controller->releaseRenderer();
    EXPECT_TRUE(waitFor([&] { return cleared->count() == 1; }));
    EXPECT_EQ(frames->count(), 0);
}

TEST_F(PreviewController, DestroyingMidRenderReturns)
{
    videos.closeGate(); // the read waits until the render is cancelled
    request("c1", 0, 1);
    ASSERT_TRUE(renderBlocked());
    request("c1", 40'000, 1); // waiting, and discarded
    // The spies watch the controller, so they go first, as they do when the fixture itself is
    // destroyed.
    frames.reset();
    cleared.reset();
    // The gate is still closed, so the read can end only through cancellation; without it this
    // call would not return.
    controller.reset();
    EXPECT_EQ(videos.reads().size(), 1u);
    EXPECT_EQ(videos.liveSources(), 0) << "the renderer went with the controller";
}

TEST(PreviewControllerDecoding, VideoFramesOnThePreviewThread)
{
    ProjectDocument document = test::wideCanvasDocument();
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    authoring.assets = {mediaAsset("va", Kind::Video, test::testVideos().mp4, 64, 48, 4'000'000)};
    AnimationLayer layer = mediaLayer("layer", Kind::Video, "va");
    layer.durationUs = 4'000'000;
    authoring.compositions = {compositionOf("c", {layer}, 4'000'000)};
    // Built without an opener, so the controller uses its own video decoding.
    AnimationPreviewController controller;
    QSignalSpy frames(&controller, &AnimationPreviewController::frameReady);
    // Frames 3 and 4 are neighbours and 60 is a jump ahead. At 25 frames per second each lasts
    // 40'000 microseconds, so frame 60 is requested at 2'400'000.
    for (const int frame : {3, 4, 60}) {
        controller.requestFrame(document, "c", frame * 40'000, 1, false);
        ASSERT_TRUE(waitFor([&] { return !frames.isEmpty(); }));
        // Taking the answer empties the spy, so the next pass waits for its own signal.
        const QList<QVariant> answer = frames.takeFirst();
        ASSERT_EQ(answer.at(1).toString(), QString());
        const Color expected = test::expectedPixel(frame, 0, 0);
        EXPECT_EQ(answer.at(0).value<QImage>().pixelColor(60, 30), QColor(expected.r, expected.g, expected.b));
    }
}

} // namespace
} // namespace orvane

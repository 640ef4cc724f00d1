/*
 * Plays one audio layer through the real controller into a test sound server and checks where its
 * voice starts, that it advances, and when it goes away. A generated wave file becomes an asset, a
 * layer uses that asset, and a composition holds the layer. Each sync call then gives the
 * controller a timeline position and a playing flag, from which the voice follows.
 */
#include "animation/AnimationAudioController.h"

#include "../AnimationTestMaterial.h"
#include "../SoundTestMedia.h"
#include "output/sound/SoundServer.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The program's own player, on the private sound server's null sink.
TEST(AnimationAudioPlaybackTest, AVoicePlaysItsLayerFromTheRightPlace)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();

    // Declared ahead of the controller, so it is destroyed after it and the wave file outlives the
    // player reading it.
    QTemporaryDir folder;
    const QString tone = test::makeFloatWave(QDir(folder.path()), QStringLiteral("tone.wav"),
                                             QStringLiteral("0.3*sin(2*PI*440*t)"), QStringLiteral("0.3*sin(2*PI*440*t)"),
                                             4.0);
    ProjectDocument document = test::wideCanvasDocument();
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    // The 4'000'000 µs length has to match the 4.0 seconds of tone written above.
    AnimationMediaAsset asset = test::mediaAsset("tone", AnimationLayerKind::Audio, tone, 1, 1, 4'000'000);
    asset.sourceBytes = QFileInfo(tone).size();
    asset.sourceModifiedMs = QFileInfo(tone).lastModified().toMSecsSinceEpoch();
    authoring.assets.push_back(asset);
    AnimationLayer layer = test::mediaLayer("voice", AnimationLayerKind::Audio, "tone");
    layer.sourceOffsetUs = 1'000'000;
    authoring.compositions.push_back(test::compositionOf("c", {layer}));

    AnimationAudioController controller;
    // Attached before the first sync, so an error raised while the voice is being created is
    // counted too.
    QSignalSpy errors(&controller, &AnimationAudioController::errorOccurred);
    // 0.5 s into the layer, 1 s into the file: the voice starts at 1500 ms.
    controller.sync(document, "c", 500'000, true);
    auto* player = controller.findChild<AnimationAudioPlayer*>(QStringLiteral("AnimationAudioPlayer"));
    ASSERT_NE(player, nullptr);
    // A voice merely placed at 1500 ms fails this: it must play on for over 100 ms. The wait also
    // keeps the event loop running.
    EXPECT_TRUE(QTest::qWaitFor([player] { return !player->isStopped() && player->positionMs() > 1600; }, 15'000))
        << "position " << player->positionMs();
    EXPECT_LT(player->positionMs(), 4000);
    // Asked while the voice still plays, since a moving position alone would not show that a
    // stream reached the server.
    EXPECT_FALSE(server.run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"),
                                                      QStringLiteral("sink-inputs")})
                     .trimmed()
                     .isEmpty())
        << "the voice plays into the sound server";
    EXPECT_EQ(errors.count(), 0) << (errors.isEmpty() ? std::string() : errors.at(0).at(0).toString().toStdString());

    controller.pauseAll();
    // Pausing keeps the voice and its player, which must report something other than stopped.
    EXPECT_FALSE(player->isStopped());
    // Past the layer's end the voice goes.
    controller.sync(document, "c", 10'000'000, false);
    EXPECT_EQ(controller.voiceCount(), 0u);
}

} // namespace
} // namespace orvane

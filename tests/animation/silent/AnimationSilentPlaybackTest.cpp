#include "animation/AnimationAudioController.h"
#include "animation/AnimationPreviewController.h"
#include "sound/AudioSystem.h"
#include "sound/SoundDevices.h"

#include "../AnimationTestMaterial.h"
#include "../SoundTestMedia.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

// A two-second video with a stereo tone whose picture is red for half a second, then blue.
QString makeRedThenBlueVideoWithSound(const QDir& folder)
{
    const QString path = folder.filePath(QStringLiteral("clip.mp4"));
    test::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("color=red:size=48x32:rate=25:duration=0.5"), QStringLiteral("-f"),
                     QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("color=blue:size=48x32:rate=25:duration=1.5"), QStringLiteral("-f"),
                     QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=440:duration=2:sample_rate=48000"), QStringLiteral("-filter_complex"),
                     QStringLiteral("[0:v][1:v]concat=n=2:v=1:a=0[v]"), QStringLiteral("-map"), QStringLiteral("[v]"),
                     QStringLiteral("-map"), QStringLiteral("2:a"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                     QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
                     QStringLiteral("aac"), QStringLiteral("-ac"), QStringLiteral("2"), path});
    return path;
}

// The program's own players on a machine where no sound server answers: playback goes on without
// sound, the missing output is reported once, and nothing crashes.
TEST(AnimationSilentPlaybackTest, AVideoLayerPlaysOnWithoutASoundDevice)
{
    ASSERT_TRUE(defaultAudioOutput().isNull()) << "a sound server answered; this test needs none";

    QTemporaryDir folder;
    const QString video = makeRedThenBlueVideoWithSound(QDir(folder.path()));
    ProjectDocument document = test::wideCanvasDocument();
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    AnimationMediaAsset asset = test::mediaAsset("clip", AnimationLayerKind::Video, video, 48, 32, 2'000'000);
    asset.hasAudio = true;
    asset.sourceBytes = QFileInfo(video).size();
    asset.sourceModifiedMs = QFileInfo(video).lastModified().toMSecsSinceEpoch();
    authoring.assets.push_back(asset);
    AnimationLayer layer = test::mediaLayer("video", AnimationLayerKind::Video, "clip");
    layer.durationUs = 2'000'000;
    authoring.compositions.push_back(test::compositionOf("c", {layer}, 2'000'000));

    AnimationAudioController audio;
    QSignalSpy errors(&audio, &AnimationAudioController::errorOccurred);
    QSignalSpy unavailable(&audio, &AnimationAudioController::outputUnavailable);
    AnimationPreviewController preview;
    QSignalSpy frames(&preview, &AnimationPreviewController::frameReady);
    // One second at 25 frames a second, each step waiting for its picture.
    std::vector<QColor> colours;
    for (int step = 0; step < 25; ++step) {
        const std::int64_t timeUs = step * 40'000;
        audio.sync(document, "c", timeUs, true);
        preview.requestFrame(document, "c", timeUs, 1, true);
        ASSERT_TRUE(QTest::qWaitFor([&frames, step] { return frames.count() > step; }, 60'000)) << "step " << step;
        const QImage image = frames.at(step).at(0).value<QImage>();
        ASSERT_FALSE(image.isNull()) << frames.at(step).at(1).toString().toStdString();
        colours.push_back(image.pixelColor(image.width() / 2, image.height() / 2));
    }
    audio.pauseAll();

    EXPECT_EQ(unavailable.count(), 1);
    EXPECT_EQ(errors.count(), 0) << (errors.isEmpty() ? std::string() : errors.at(0).at(0).toString().toStdString());
    EXPECT_EQ(audio.voiceCount(), 0u);
    // The picture advanced from the red half-second into the blue part.
    EXPECT_GT(colours.front().red(), 200);
    EXPECT_LT(colours.front().blue(), 60);
    EXPECT_GT(colours.back().blue(), 200);
    EXPECT_LT(colours.back().red(), 60);
}

} // namespace
} // namespace orvane

// Hides every sound server from this process before the media back end first looks for one: no
// server address, a private empty runtime folder, no display to find one through, no autospawn.
int main(int argc, char** argv)
{
    QTemporaryDir runtime;
    if (!runtime.isValid())
        return 2;
    const QString clientConfig = runtime.filePath(QStringLiteral("client.conf"));
    QFile config(clientConfig);
    if (!config.open(QIODevice::WriteOnly) || config.write("autospawn = no\n") < 0)
        return 2;
    config.close();
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_SINK", "DISPLAY", "WAYLAND_DISPLAY"})
        qunsetenv(name);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("PULSE_CLIENTCONFIG", QFile::encodeName(clientConfig));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int code = 0;
    {
        QGuiApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    return orvane::leaveProcess(code);
}

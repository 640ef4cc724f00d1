#include "../RecordingMedia.h"
#include "../ServiceRecording.h"
#include "SoundServer.h"

#include "output/ScreenRecordingService.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ScreenRecordingSoundTest, TheRecordingCarriesWhatTheDefaultSinkPlays)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();

    const QRect region(40, 40, 64, 48);
    const std::unique_ptr<QWidget> window = test::colouredWindow(region, Qt::blue);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    QTemporaryDir folder;
    ScreenRecordingService service;
    test::RecordingSignals spies(service);
    ScreenRecordingOptions options;
    options.screen = QGuiApplication::primaryScreen();
    options.region = region;
    options.outputDirectory = folder.path();
    options.audioSampleRate = 44100;
    options.systemAudio = true;
    service.start(options);
    ASSERT_TRUE(test::waitFor([&] { return service.state() == ScreenRecordingService::Recording || spies.ended(); }));
    ASSERT_EQ(service.state(), ScreenRecordingService::Recording) << spies.failure().toStdString();

    // The tone outlasts the recording, so its sound runs from about the start to the end.
    const std::unique_ptr<QProcess> player = server.playTone(440.0, 0.5, 6.0);
    ASSERT_TRUE(test::recordFor(service, spies, 3000));
    player->kill();
    player->waitForFinished();
    ASSERT_EQ(spies.saved.count(), 1) << spies.failure().toStdString();

    const QString path = spies.saved.first().first().toString();
    const test::ProbedRecording probed = test::probeRecording(path);
    ASSERT_EQ(probed.audioStreams, 1);
    EXPECT_EQ(probed.audioRate, 44100);
    EXPECT_EQ(probed.audioChannels, 2);
    EXPECT_NEAR(probed.audioDuration, static_cast<double>(probed.frames) / 25.0, 0.05);

    // The second second of the recording: the tone, heard on both sides.
    const std::vector<float> sound = test::decodedSound(path, 44100);
    ASSERT_GE(sound.size(), 2u * 2u * 44100u);
    const std::span<const float> middle(sound.data() + 2 * 44100, 2 * 44100);
    for (int channel : {0, 1}) {
        const test::ToneMeasure tone = test::measureTone(middle, 2, channel, 44100);
        EXPECT_GT(tone.level, 0.2) << "channel " << channel;
        EXPECT_NEAR(tone.frequency, 440.0, 15.0) << "channel " << channel;
    }
}

} // namespace
} // namespace orvane

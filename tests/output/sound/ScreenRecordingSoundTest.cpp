#include "../RecordingMedia.h"
#include "../ServiceRecording.h"
#include "SoundServer.h"

#include "output/ScreenRecordingService.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Only a guard against a hang: nothing here depends on how fast the machine is.
constexpr int kPatienceMs = 30'000;
// The sound is what these tests are about: few frames keep the encoder's share of a busy machine small.
constexpr int kFps = 5;

ScreenRecordingOptions soundOptions(const QRect& region, const QString& folder)
{
    ScreenRecordingOptions options;
    options.screen = QGuiApplication::primaryScreen();
    options.region = region;
    options.outputDirectory = folder;
    options.fps = kFps;
    options.audioSampleRate = 44100;
    options.systemAudio = true;
    return options;
}

TEST(ScreenRecordingSoundTest, TheRecordingCarriesWhatTheDefaultSinkPlays)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();

    const QRect region(40, 40, 64, 48);
    const std::unique_ptr<QWidget> window = test::colouredWindow(region, Qt::blue);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // The tone starts before the recording and outlasts it, so it runs through the whole file.
    const std::unique_ptr<QProcess> player = server.playTone(440.0, 0.5, 20.0);
    QTemporaryDir folder;
    ScreenRecordingService service;
    test::RecordingSignals spies(service);
    QElapsedTimer sinceStart;
    sinceStart.start();
    service.start(soundOptions(region, folder.path()));
    ASSERT_TRUE(test::waitFor([&] { return service.state() == ScreenRecordingService::Recording || spies.ended(); },
                              kPatienceMs));
    ASSERT_EQ(service.state(), ScreenRecordingService::Recording) << spies.failure().toStdString();

    test::StopWindow stopped;
    ASSERT_TRUE(test::recordFor(service, spies, 3000, sinceStart, stopped));
    player->kill();
    player->waitForFinished();
    // The real clock runs here: a machine too busy to encode may fail the recording, as it should.
    if (spies.failure() == test::kOverloadText)
        GTEST_SKIP() << "the encoder could not keep up on this machine";
    ASSERT_EQ(spies.saved.count(), 1) << spies.failure().toStdString();

    const QString path = spies.saved.first().first().toString();
    const test::ProbedRecording probed = test::probeRecording(path);
    test::expectFramesOfTheRecording(probed.frames, kFps, stopped);
    ASSERT_EQ(probed.audioStreams, 1);
    EXPECT_EQ(probed.audioRate, 44100);
    EXPECT_EQ(probed.audioChannels, 2);
    EXPECT_NEAR(probed.audioDuration, static_cast<double>(probed.frames) / kFps, 0.05);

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

// A sound server that stays connected but sends nothing does not hold up the stop.
TEST(ScreenRecordingSoundTest, AStopEndsWhenTheSoundServerStopsSending)
{
    const QRect region(40, 40, 64, 48);
    const std::unique_ptr<QWidget> window = test::colouredWindow(region, Qt::blue);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QString disconnected = QStringLiteral("系统声音设备已断开或采集失败（0x88890004）。");
    for (const test::SoundServer::Silence& c : test::SoundServer::kSilences) {
        test::SoundServer server; // its own, since this test silences it
        if (!server.isRunning())
            GTEST_SKIP() << server.failure().toStdString();
        const QByteArray former = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", server.address());
        const auto restore = qScopeGuard([&] {
            if (former.isNull())
                qunsetenv("PULSE_SERVER");
            else
                qputenv("PULSE_SERVER", former);
        });

        QTemporaryDir folder;
        ScreenRecordingService service;
        test::RecordingSignals spies(service);
        service.start(soundOptions(region, folder.path()));
        ASSERT_TRUE(test::waitFor(
            [&] { return service.state() == ScreenRecordingService::Recording || spies.ended(); }, kPatienceMs))
            << c.what;
        ASSERT_EQ(service.state(), ScreenRecordingService::Recording) << c.what << ": " << spies.failure().toStdString();

        const auto resume = qScopeGuard([&] { server.resume(); });
        server.silence(c);
        // The sound reader now waits on a silent server; the stop comes one progress report later,
        // or not at all when the silence already ended the recording.
        const qsizetype reports = spies.progress.count();
        ASSERT_TRUE(test::waitFor([&] { return spies.progress.count() > reports || spies.ended(); }, kPatienceMs))
            << c.what;
        {
            const test::HangGuard guard("stopping a recording whose sound server is silent", kPatienceMs / 1000);
            service.stop();
        }
        ASSERT_TRUE(test::waitFor([&] { return spies.ended(); }, kPatienceMs)) << c.what;
        if (spies.saved.isEmpty()) {
            EXPECT_EQ(spies.failure(), disconnected) << c.what;
        }
        EXPECT_EQ(spies.stateList().last(), ScreenRecordingService::Idle) << c.what;
    }
}

} // namespace
} // namespace orvane

#include "SoundServer.h"

#include "output/PulseSystemAudio.h"
#include "output/RecordingAudioMix.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane {
namespace {

// What a capture source reported, filled on its capture thread.
struct Heard {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<int> formats; // rate and channel count of each block
    std::vector<QString> statuses;

    std::optional<QString> waitForStatus(std::size_t index, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            {
                std::lock_guard lock(mutex);
                if (statuses.size() > index)
                    return statuses[index];
            }
            QThread::msleep(5);
        }
        return std::nullopt;
    }
    void waitForProcess(QProcess& process)
    {
        ASSERT_TRUE(process.waitForFinished(10000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
};

SystemAudioCapture::StatusCallback statusInto(Heard& heard)
{
    return [&heard](const QString& status) {
        std::lock_guard lock(heard.mutex);
        heard.statuses.push_back(status);
    };
}

TEST(SystemAudioTest, HearsWhatTheDefaultSinkPlaysAndMixesItAtTheRecordingRate)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();

    Heard heard;
    auto mix = std::make_shared<RecordingAudioMix>(44100);
    PulseSystemAudio capture(server.address());
    capture.start(
        [&heard, mix](std::span<const float> samples, int rate, int channels) {
            mix->push(RecordingAudioMix::kSystemAudio, samples, rate, channels);
            std::lock_guard lock(heard.mutex);
            heard.samples.insert(heard.samples.end(), samples.begin(), samples.end());
            heard.formats.insert(heard.formats.end(), {rate, channels});
        },
        statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(0, 5000), QString()) << "capture did not report that it runs";

    mix->restart(); // the two-second ring holds the tone
    auto player = server.playTone(1000.0, 0.5, 0.6);
    heard.waitForProcess(*player);
    QThread::msleep(150);
    capture.stop();

    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.statuses.size(), 1u) << "no failure while running";
    for (std::size_t i = 0; i < heard.formats.size(); i += 2) {
        ASSERT_EQ(heard.formats[i], 48000);
        ASSERT_EQ(heard.formats[i + 1], 2);
    }
    // Skip the tone's first 50 ms and measure the next 300 ms.
    const std::vector<float> sounding = test::soundingPart(heard.samples, 2, 0.1f);
    ASSERT_GE(sounding.size(), 2u * 48000u * 35u / 100u) << "the tone was not heard";
    const std::span<const float> steady(sounding.data() + 2 * 2400, 2 * 14400);
    for (int channel : {0, 1}) {
        const test::ToneMeasure tone = test::measureTone(steady, 2, channel, 48000);
        EXPECT_NEAR(tone.frequency, 1000.0, 20.0) << "channel " << channel;
        EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.03) << "channel " << channel;
    }

    // The same sound through the mixer, resampled to 44.1 kHz.
    std::vector<float> mixed;
    while (mix->readPosition() + 4410 <= static_cast<std::int64_t>(mix->capacity()))
        for (float sample : mix->read(4410))
            mixed.push_back(sample);
    const std::vector<float> mixedSounding = test::soundingPart(mixed, 2, 0.1f);
    ASSERT_GE(mixedSounding.size(), 2u * 44100u * 35u / 100u) << "the tone did not reach the mix";
    const test::ToneMeasure mixedTone =
        test::measureTone(std::span<const float>(mixedSounding.data() + 2 * 2205, 2 * 13230), 2, 0, 44100);
    EXPECT_NEAR(mixedTone.frequency, 1000.0, 20.0);
    EXPECT_NEAR(mixedTone.level, 0.5 / std::sqrt(2.0), 0.03);
}

TEST(SystemAudioTest, WithoutASoundServerReportsUnavailableWithAFixedCode)
{
    QTemporaryDir nowhere;
    Heard heard;
    PulseSystemAudio capture("unix:" + nowhere.path().toUtf8() + "/missing");
    capture.start([&heard](std::span<const float> samples, int, int) {
        std::lock_guard lock(heard.mutex);
        heard.samples.insert(heard.samples.end(), samples.begin(), samples.end());
    }, statusInto(heard));
    EXPECT_EQ(heard.waitForStatus(0, 5000),
              QStringLiteral("系统声音采集不可用（0x88890010）。请检查默认播放设备。"));
    capture.stop();
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.statuses.size(), 1u);
    EXPECT_TRUE(heard.samples.empty());
}

TEST(SystemAudioTest, ReportsADisconnectWhenTheSoundServerGoesAway)
{
    test::SoundServer server; // its own, since this test ends it
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    Heard heard;
    PulseSystemAudio capture(server.address());
    capture.start([](std::span<const float>, int, int) {}, statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(0, 5000), QString());
    server.kill();
    EXPECT_EQ(heard.waitForStatus(1, 5000), QStringLiteral("系统声音设备已断开或采集失败（0x88890004）。"));
    capture.stop();
}

TEST(SystemAudioTest, StartsAgainWhileRunningAndStops)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    Heard heard;
    PulseSystemAudio capture(server.address());
    capture.start([](std::span<const float>, int, int) {}, statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(0, 5000), QString());
    capture.start([](std::span<const float>, int, int) {}, statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(1, 5000), QString());
    capture.stop();
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.statuses.size(), 2u);
}

} // namespace
} // namespace orvane

/*
 * Captures what a sound server plays and checks both the samples delivered and the statuses
 * reported. The capture calls back on its own thread; the callbacks append to a Heard under its
 * mutex, while the test thread polls the same object until a status or enough samples have come.
 * An empty status means that the capture runs and a later non-empty one that it broke off, so the
 * tests wait for the empty one before they play, kill or silence anything. Where a needed server
 * does not run, the test is skipped.
 */
#include "SoundServer.h"

#include "output/PulseSystemAudio.h"
#include "output/RecordingAudioMix.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane {
namespace {

// Only a guard against a hang: nothing here depends on how fast the machine is.
constexpr int kPatienceMs = 30'000;

// What a capture source reported, filled on its capture thread.
struct Heard {
    // Guards the three lists below. A test that reads them directly takes this lock too, and does
    // so after stop() rather than before, so that a callback in progress can still finish.
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<int> formats; // rate and channel count of each block
    std::vector<QString> statuses;

    // Polls every 5 ms and drops the lock between looks, so that the capture thread can add to the
    // list. Running out of time gives nullopt, which differs from an empty QString: a comparison
    // with QString() passes only when an empty status really arrived.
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
    // Waits until `done` holds for the samples heard so far.
    bool waitForSamples(const std::function<bool(const std::vector<float>&)>& done)
    {
        const QDeadlineTimer deadline(kPatienceMs);
        while (!deadline.hasExpired()) {
            {
                // `done` runs with the lock held, so it must not take the mutex itself.
                std::lock_guard lock(mutex);
                if (done(samples))
                    return true;
            }
            QThread::msleep(5);
        }
        return false;
    }
    void waitForProcess(QProcess& process)
    {
        ASSERT_TRUE(process.waitForFinished(kPatienceMs));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
};

// The callback keeps a reference, so the Heard must outlive the capture. The tests declare it
// before the capture, and it is therefore destroyed after it.
SystemAudioCapture::StatusCallback statusInto(Heard& heard)
{
    return [&heard](const QString& status) {
        std::lock_guard lock(heard.mutex);
        heard.statuses.push_back(status);
    };
}

SystemAudioCapture::SampleCallback samplesInto(Heard& heard)
{
    return [&heard](std::span<const float> samples, int rate, int channels) {
        std::lock_guard lock(heard.mutex);
        heard.samples.insert(heard.samples.end(), samples.begin(), samples.end());
        heard.formats.insert(heard.formats.end(), {rate, channels});
    };
}

TEST(SystemAudioTest, HearsWhatTheDefaultSinkPlaysAndMixesItAtTheRecordingRate)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();

    Heard heard;
    // The mix's clock follows the frames heard, not the wall: on a loaded machine neither a late
    // player nor a late capture thread then moves the tone on the mix's timeline.
    auto heardFrames = std::make_shared<std::atomic<std::int64_t>>(0);
    // Turns frames into nanoseconds at 48 kHz: 14400 frames give 300,000,000 ns, or 0.3 s. The
    // counter is shared because this clock and the capture callback both hold it.
    auto mix = std::make_shared<RecordingAudioMix>(
        44100, [heardFrames] { return heardFrames->load() * 1'000'000'000 / 48000; });
    PulseSystemAudio capture(server.address());
    capture.start(
        [&heard, mix, heardFrames, toneBegun = false,
         into = samplesInto(heard)](std::span<const float> samples, int rate, int channels) mutable {
            // The two-second ring starts with the block in which the tone begins.
            if (!toneBegun && !test::soundingPart(samples, channels, 0.1f).empty()) {
                toneBegun = true;
                mix->restart();
            }
            *heardFrames += static_cast<std::int64_t>(samples.size()) / std::max(channels, 1);
            mix->push(RecordingAudioMix::kSystemAudio, samples, rate, channels);
            into(samples, rate, channels);
        },
        statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(0, kPatienceMs), QString()) << "capture did not report that it runs";

    auto player = server.playTone(1000.0, 0.5, 0.6);
    heard.waitForProcess(*player);
    // The monitor may deliver the tone's end a little after the player ended.
    EXPECT_TRUE(heard.waitForSamples([](const std::vector<float>& samples) {
        // 33600 samples, or 350 ms of stereo at 48 kHz: the 50 ms skipped and the 300 ms measured
        // below.
        return test::soundingPart(samples, 2, 0.1f).size() >= 2u * 48000u * 35u / 100u;
    })) << "the tone was not heard";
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
    // Skips 4800 samples and takes 28800, together exactly the 33600 asserted above, so the span
    // stays within the vector.
    const std::span<const float> steady(sounding.data() + 2 * 2400, 2 * 14400);
    for (int channel : {0, 1}) {
        const test::ToneMeasure tone = test::measureTone(steady, 2, channel, 48000);
        EXPECT_NEAR(tone.frequency, 1000.0, 20.0) << "channel " << channel;
        // A sine with a peak of 0.5 has an RMS level of 0.5 / sqrt(2), about 0.354.
        EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.03) << "channel " << channel;
    }

    // The same sound through the mixer, resampled to 44.1 kHz.
    std::vector<float> mixed;
    while (mix->readPosition() + 4410 <= static_cast<std::int64_t>(mix->capacity()))
        for (float sample : mix->read(4410))
            mixed.push_back(sample);
    const std::vector<float> mixedSounding = test::soundingPart(mixed, 2, 0.1f);
    // 30870 samples are 350 ms at 44.1 kHz: the 4410 skipped and the 26460 measured next.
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
    // The directory exists but holds nothing named missing, so there is no socket to connect to.
    // The failure comes as the first status, in place of the empty one.
    PulseSystemAudio capture("unix:" + nowhere.path().toUtf8() + "/missing");
    capture.start([&heard](std::span<const float> samples, int, int) {
        std::lock_guard lock(heard.mutex);
        heard.samples.insert(heard.samples.end(), samples.begin(), samples.end());
    }, statusInto(heard));
    EXPECT_EQ(heard.waitForStatus(0, kPatienceMs),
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
    ASSERT_EQ(heard.waitForStatus(0, kPatienceMs), QString());
    // Killed only after the capture has reported that it runs, so the disconnect is the second
    // status and not a failed start.
    server.kill();
    EXPECT_EQ(heard.waitForStatus(1, kPatienceMs), QStringLiteral("系统声音设备已断开或采集失败（0x88890004）。"));
    capture.stop();
}

TEST(SystemAudioTest, ReportsADisconnectWhenTheServerStaysConnectedButSendsNothing)
{
    for (const test::SoundServer::Silence& c : test::SoundServer::kSilences) {
        test::SoundServer server; // its own, since this test silences it
        if (!server.isRunning())
            GTEST_SKIP() << server.failure().toStdString();
        Heard heard;
        PulseSystemAudio capture(server.address());
        capture.start(samplesInto(heard), statusInto(heard));
        ASSERT_EQ(heard.waitForStatus(0, kPatienceMs), QString()) << c.what;
        // Samples have to flow before the silence begins; otherwise a stream that broke off could
        // not be told from one that never began.
        ASSERT_TRUE(heard.waitForSamples([](const std::vector<float>& samples) { return !samples.empty(); }))
            << c.what << ": the monitor sent nothing";

        // Set up before silence(), so that any way out of this round resumes the server. Locals
        // are destroyed in reverse order, so this runs before the capture and the server go.
        const auto resume = qScopeGuard([&] { server.resume(); });
        server.silence(c);
        EXPECT_EQ(heard.waitForStatus(1, kPatienceMs), QStringLiteral("系统声音设备已断开或采集失败（0x88890004）。"))
            << c.what;
        const test::HangGuard guard("stopping the system sound", kPatienceMs / 1000);
        capture.stop();
    }
}

TEST(SystemAudioTest, StopsAtOnceWhileTheServerSendsNothing)
{
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    Heard heard;
    PulseSystemAudio capture(server.address());
    capture.start(samplesInto(heard), statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(0, kPatienceMs), QString());
    ASSERT_TRUE(heard.waitForSamples([](const std::vector<float>& samples) { return !samples.empty(); }));
    const auto resume = qScopeGuard([&] { server.resume(); });
    server.silence({"the daemon stopped", true});
    {
        // Unlike the test above, stop() is called here without waiting for a disconnect to be
        // reported first.
        const test::HangGuard guard("stopping the system sound", kPatienceMs / 1000);
        capture.stop();
    }
    // The stop may come after the silence was noticed, but nothing else is reported.
    std::lock_guard lock(heard.mutex);
    // Status 0 was the empty one checked above. If no other followed, the loop checks nothing,
    // which is a pass too.
    for (std::size_t i = 1; i < heard.statuses.size(); ++i)
        EXPECT_EQ(heard.statuses[i], QStringLiteral("系统声音设备已断开或采集失败（0x88890004）。"));
}

TEST(SystemAudioTest, StartsAgainWhileRunningAndStops)
{
    test::SoundServer& server = test::sharedSoundServer();
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    Heard heard;
    PulseSystemAudio capture(server.address());
    capture.start([](std::span<const float>, int, int) {}, statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(0, kPatienceMs), QString());
    capture.start([](std::span<const float>, int, int) {}, statusInto(heard));
    ASSERT_EQ(heard.waitForStatus(1, kPatienceMs), QString());
    capture.stop();
    std::lock_guard lock(heard.mutex);
    // One empty status for each start: replacing the running capture reports no disconnect for the
    // first.
    EXPECT_EQ(heard.statuses.size(), 2u);
}

} // namespace
} // namespace orvane

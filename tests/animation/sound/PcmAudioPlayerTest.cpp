#include "animation/PcmAudioPlayer.h"

#include "sound/SoundDevices.h"
#include "../SoundTestMedia.h"
#include "output/sound/SoundServer.h"
#include "SinkRecorder.h"
#include "support/ChildProcesses.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <span>
#include <vector>

namespace orvane {
namespace {

constexpr int kHeardRate = test::SinkRecorder::kRate;

// The ffmpeg children of this process that still run.
int runningDecoders() { return static_cast<int>(test::runningChildren(::getpid(), "ffmpeg").size()); }

class PcmAudioPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!server().isRunning())
            GTEST_SKIP() << server().failure().toStdString();
        // The output is looked up as the program looks it up, on the sound thread.
        ASSERT_TRUE(test::waitFor([] { return !defaultAudioOutput().isNull(); }));
    }

    static test::SoundServer& server() { return test::sharedSoundServer(); }

    std::unique_ptr<PcmAudioPlayer> makePlayer()
    {
        return std::make_unique<PcmAudioPlayer>(defaultAudioOutput(), nullptr);
    }

    // Sets the file and waits for the player to load it.
    static void load(PcmAudioPlayer& player, const QString& path)
    {
        QSignalSpy seekable(&player, &AnimationAudioPlayer::becameSeekable);
        QSignalSpy loaded(&player, &AnimationAudioPlayer::loaded);
        player.setSource(path);
        EXPECT_FALSE(player.isSeekable());
        ASSERT_TRUE(test::waitFor([&] { return loaded.count() == 1; }));
        EXPECT_EQ(seekable.count(), 1);
        EXPECT_TRUE(player.isSeekable());
    }

    // The position once it stays the same for a while: what was handed to the output has played out.
    static std::int64_t positionOnceItStands(const PcmAudioPlayer& player)
    {
        std::int64_t held = -1;
        EXPECT_TRUE(test::waitFor([&] {
            const std::int64_t before = player.positionMs();
            test::waitFor([] { return false; }, 300);
            held = player.positionMs();
            return held == before;
        }));
        return held;
    }

    // A seek to `target` while the player plays, and the position read right after it: the
    // position runs on from the target with the time, so it lies between the target and the
    // target plus the time from before the seek to after the read, within the little the sound
    // server's clock may stray from this process's (20 ms).
    static ::testing::AssertionResult seeksTo(PcmAudioPlayer& player, std::int64_t target)
    {
        constexpr std::int64_t kClockStrayMs = 20;
        QElapsedTimer clock;
        clock.start();
        player.setPositionMs(target);
        const std::int64_t read = player.positionMs();
        const std::int64_t tookMs = (clock.nsecsElapsed() + 999'999) / 1'000'000;
        if (read >= target - kClockStrayMs && read <= target + tookMs + kClockStrayMs)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "read " << read << " ms, " << tookMs << " ms after the seek to "
                                             << target << " ms began";
    }

    QTemporaryDir folder;
    const QDir dir{folder.path()};
};

TEST_F(PcmAudioPlayerTest, PlaysBothChannelsFromWhereItIsPutAtItsVolume)
{
    // At 44.1 kHz, so the decoder resamples it to the output's rate.
    const QString tone = test::makeFloatWave(dir, QStringLiteral("tone.wav"), QStringLiteral("0.4*sin(2*PI*440*t)"),
                                             QStringLiteral("0.2*sin(2*PI*660*t)*gte(t\\,2)"), 8.0, 44100);
    const std::unique_ptr<PcmAudioPlayer> player = makePlayer();
    QSignalSpy failures(player.get(), &AnimationAudioPlayer::failed);
    load(*player, tone);
    EXPECT_TRUE(player->isStopped());

    test::SinkRecorder recorder(server());
    // The right channel is silent for the first two seconds: what sounds comes from 2 s on.
    player->setPositionMs(2000);
    EXPECT_EQ(player->positionMs(), 2000);
    player->setVolume(0.5f);
    player->play();
    QElapsedTimer since;
    since.start();
    EXPECT_FALSE(player->isStopped());
    ASSERT_TRUE(test::waitFor([&] {
        return test::soundingPart(recorder.heard(), 2, 0.05f).size() >= 2u * kHeardRate * 7u / 10u;
    })) << "heard " << recorder.heard().size() / 2 << " frames";
    const std::int64_t position = player->positionMs();
    const qint64 elapsed = since.elapsed();
    EXPECT_GT(position, 2000);
    // It runs with the time. The server's clock, which it follows, may run a little ahead for a
    // moment: the server's next answer, late on a busy machine, puts it right, and a voice is
    // drawn back to it smoothly, not put back, for a step of less than 0.3 s.
    std::printf("after %lld ms the position had run on by %lld ms\n", static_cast<long long>(elapsed),
                static_cast<long long>(position - 2000));
    EXPECT_LE(position, 2000 + elapsed + 300);

    const std::vector<float> sounding = test::soundingPart(recorder.heard(), 2, 0.05f);
    // The middle of what was heard, past the start of the sound.
    const std::span<const float> steady(sounding.data() + 2 * kHeardRate / 10, 2 * kHeardRate / 2);
    const test::ToneMeasure left = test::measureTone(steady, 2, 0, kHeardRate);
    const test::ToneMeasure right = test::measureTone(steady, 2, 1, kHeardRate);
    EXPECT_NEAR(left.frequency, 440.0, 4.0);
    EXPECT_NEAR(right.frequency, 660.0, 6.0);
    EXPECT_NEAR(left.level, 0.4 * 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(right.level, 0.2 * 0.5 / std::sqrt(2.0), 0.01);

    // Paused, what was handed to the output plays out, and then the position stays.
    player->pause();
    EXPECT_FALSE(player->isStopped());
    const std::int64_t held = positionOnceItStands(*player);
    recorder.forget();
    test::waitFor([] { return false; }, 500);
    EXPECT_TRUE(test::soundingPart(recorder.heard(), 2, 0.01f).empty()) << "nothing sounds while paused";
    EXPECT_EQ(player->positionMs(), held);

    player->stop();
    EXPECT_TRUE(player->isStopped());
    EXPECT_EQ(player->positionMs(), 0);
    EXPECT_EQ(failures.count(), 0) << (failures.isEmpty() ? std::string() : failures.at(0).at(0).toString().toStdString());
}

TEST_F(PcmAudioPlayerTest, SeeksNearAndFarAndStopsAtTheEnd)
{
    const QString tone = test::makeFloatWave(dir, QStringLiteral("long.wav"), QStringLiteral("0.3*sin(2*PI*440*t)"),
                                             QStringLiteral("0.3*sin(2*PI*440*t)"), 12.0);
    const std::unique_ptr<PcmAudioPlayer> player = makePlayer();
    QSignalSpy failures(player.get(), &AnimationAudioPlayer::failed);
    load(*player, tone);
    player->play();
    ASSERT_TRUE(test::waitFor([&] { return player->positionMs() > 300; }));

    // Inside the decoded part, and then far past it: each seek is the position at once (which runs
    // on with the time), and playback goes on from there.
    for (const std::int64_t target : {1000, 9000, 600}) {
        EXPECT_TRUE(seeksTo(*player, target));
        EXPECT_TRUE(test::waitFor([&] { return player->positionMs() > target + 300; }))
            << "from " << target << " ms: at " << player->positionMs() << " ms";
    }

    // Near the end it plays out and stays at the end; a seek past the end lands there too.
    player->setPositionMs(11'500);
    EXPECT_TRUE(test::waitFor([&] { return player->positionMs() >= 11'900; }));
    test::waitFor([] { return false; }, 500);
    EXPECT_LE(player->positionMs(), 12'000);
    player->setPositionMs(20'000);
    EXPECT_TRUE(test::waitFor([&] { return player->positionMs() <= 12'000; }));
    EXPECT_GE(player->positionMs(), 11'900);
    EXPECT_EQ(failures.count(), 0);

    // Played from the start again after a stop.
    player->stop();
    player->play();
    EXPECT_TRUE(test::waitFor([&] { return player->positionMs() > 300 && player->positionMs() < 5000; }));
}

// How long the right channel of `heard` (interleaved stereo) sounds, in seconds, counted in
// stretches of 5 ms.
double rightSoundsFor(const std::vector<float>& heard)
{
    constexpr std::size_t kStretch = kHeardRate / 200;
    std::size_t loud = 0;
    for (std::size_t at = 0; 2 * (at + kStretch) <= heard.size(); at += kStretch) {
        double sum = 0;
        for (std::size_t frame = at; frame < at + kStretch; ++frame)
            sum += static_cast<double>(heard[2 * frame + 1]) * heard[2 * frame + 1];
        if (sum / kStretch > 0.01)
            ++loud;
    }
    return static_cast<double>(loud * kStretch) / kHeardRate;
}

// A seek while it plays to less before the end than the output still holds: what is left of the
// sound is heard and the position stops at the file's true end, which a later seek also knows.
TEST_F(PcmAudioPlayerTest, ASeekCloserToTheEndThanTheOutputHoldsSoundsWhatIsLeft)
{
    // The right channel sounds only in the last second, so the end is told apart from what the
    // output still held of the start.
    const QString tone = test::makeFloatWave(dir, QStringLiteral("ending.wav"), QStringLiteral("0.3*sin(2*PI*440*t)"),
                                             QStringLiteral("0.3*sin(2*PI*660*t)*gte(t\\,11)"), 12.0);
    const std::unique_ptr<PcmAudioPlayer> player = makePlayer();
    QSignalSpy failures(player.get(), &AnimationAudioPlayer::failed);
    load(*player, tone);
    test::SinkRecorder recorder(server());
    player->play();
    // By now the output holds far more than the 0.3 s left after the seek, and the decoder, a few
    // seconds ahead, has not met the end.
    ASSERT_TRUE(test::waitFor([&] { return player->positionMs() > 500; }));
    recorder.forget();
    EXPECT_TRUE(seeksTo(*player, 11'700));
    EXPECT_TRUE(test::waitFor([&] { return player->positionMs() >= 11'950; })) << "at " << player->positionMs() << " ms";
    const std::int64_t held = positionOnceItStands(*player);
    EXPECT_GE(held, 11'950);
    EXPECT_LE(held, 12'000);
    const double endHeard = rightSoundsFor(recorder.heard());
    std::printf("the end sounded for %.3f s; the position stood at %lld ms\n", endHeard, static_cast<long long>(held));
    EXPECT_GE(endHeard, 0.2) << "the last 0.3 s were not heard";
    EXPECT_LE(endHeard, 0.35);

    // From the middle it sounds and runs on as ever.
    recorder.forget();
    EXPECT_TRUE(seeksTo(*player, 6'000));
    EXPECT_TRUE(test::waitFor([&] { return player->positionMs() > 6'300; })) << "at " << player->positionMs() << " ms";
    EXPECT_TRUE(test::waitFor(
        [&] { return test::soundingPart(recorder.heard(), 2, 0.05f).size() >= 2u * kHeardRate * 3u / 10u; }))
        << "heard " << recorder.heard().size() / 2 << " frames";
    EXPECT_LT(player->positionMs(), 11'000);
    EXPECT_EQ(rightSoundsFor(recorder.heard()), 0.0) << "the middle sounded as the end";

    // Past the end it lands at the true end.
    player->setPositionMs(20'000);
    EXPECT_LE(player->positionMs(), 12'000);
    test::waitFor([] { return false; }, 500);
    EXPECT_LE(player->positionMs(), 12'000);
    EXPECT_GE(player->positionMs(), 11'950);
    EXPECT_EQ(failures.count(), 0);
}

TEST_F(PcmAudioPlayerTest, AFileThatCannotBeDecodedFailsOnceAndStaysSilent)
{
    const QString garbage = dir.filePath(QStringLiteral("garbage.mp3"));
    test::writeAll(garbage, QByteArray(4096, 'x'));
    const std::unique_ptr<PcmAudioPlayer> player = makePlayer();
    QSignalSpy failures(player.get(), &AnimationAudioPlayer::failed);
    QSignalSpy loaded(player.get(), &AnimationAudioPlayer::loaded);
    player->setSource(garbage);
    player->play();
    ASSERT_TRUE(test::waitFor([&] { return failures.count() > 0; }));
    EXPECT_TRUE(failures.at(0).at(0).toString().startsWith(QStringLiteral("Cannot decode audio"))
                || failures.at(0).at(0).toString() == QStringLiteral("Audio contains no decodable samples."))
        << failures.at(0).at(0).toString().toStdString();
    test::waitFor([] { return false; }, 300);
    EXPECT_EQ(failures.count(), 1);
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_FALSE(player->isSeekable());
    EXPECT_EQ(player->positionMs(), 0);

    // A good file afterwards loads as ever.
    const QString tone = test::makeFloatWave(dir, QStringLiteral("tone.wav"), QStringLiteral("0.3*sin(2*PI*440*t)"),
                                             QStringLiteral("0"), 2.0);
    load(*player, tone);
    EXPECT_EQ(failures.count(), 1);
}

TEST_F(PcmAudioPlayerTest, DecodingEndsWithTheSourceAndThePlayer)
{
    const QString video = test::makeVideoWithSound(dir, QStringLiteral("long.mp4"), 60.0);
    const QString tone = test::makeFloatWave(dir, QStringLiteral("tone.wav"), QStringLiteral("0.3*sin(2*PI*440*t)"),
                                             QStringLiteral("0"), 60.0);
    ASSERT_TRUE(test::waitFor([] { return runningDecoders() == 0; }));
    {
        std::unique_ptr<PcmAudioPlayer> player = makePlayer();
        // Each new file and each far seek ends the decoder before it; one is left running, ahead
        // of the voice and waiting for it.
        for (int i = 0; i < 6; ++i) {
            player->setSource(i % 2 ? video : tone);
            player->play();
            player->setPositionMs(10'000 * i);
        }
        EXPECT_TRUE(test::waitFor([&] { return player->isSeekable(); }));
        EXPECT_TRUE(test::waitFor([] { return runningDecoders() == 1; })) << runningDecoders() << " decoders";
        // A player deleted while its decoder runs and its sink plays.
        player.reset();
    }
    EXPECT_TRUE(test::waitFor([] { return runningDecoders() == 0; })) << runningDecoders() << " decoders";
}

// A server of the test's own, which the test may kill, and a minute's tone. The process's sound
// must go to it, so these tests run only as the first sound user of their process (as CTest runs
// them); the output is looked up as the program looks it up, on the sound thread.
class PcmAudioPlayerOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!own.isRunning())
            GTEST_SKIP() << own.failure().toStdString();
        qputenv("PULSE_SERVER", own.address());
        ASSERT_TRUE(test::waitFor([this] { return !(device = defaultAudioOutput()).isNull(); }));
        tone = test::makeFloatWave(QDir(folder.path()), QStringLiteral("tone.wav"),
                                   QStringLiteral("0.3*sin(2*PI*440*t)"), QStringLiteral("0"), 60.0);
    }

    test::SoundServer own;
    SoundDevice device;
    QTemporaryDir folder;
    QString tone;
};

// A sound server that goes away under a voice that plays: the output's failure is reported once,
// and the player goes on answering.
TEST_F(PcmAudioPlayerOutputTest, AnOutputThatFailsIsReportedOnce)
{
    auto player = std::make_unique<PcmAudioPlayer>(device, nullptr);
    QSignalSpy failures(player.get(), &AnimationAudioPlayer::outputFailed);
    QSignalSpy fileFailures(player.get(), &AnimationAudioPlayer::failed);
    player->setSource(tone);
    player->play();
    const auto playsHere = [this] {
        return !own.run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"),
                                                  QStringLiteral("sink-inputs")})
                    .trimmed()
                    .isEmpty();
    };
    if (!test::waitFor(playsHere, 10'000))
        GTEST_SKIP() << "this process's sound already goes to another server; run this test on its own";
    ASSERT_TRUE(test::waitFor([&] { return player->positionMs() > 300; }));

    own.kill();
    ASSERT_TRUE(test::waitFor([&] { return failures.count() > 0; }));
    player->setPositionMs(2000);
    EXPECT_EQ(player->positionMs(), 2000);
    test::waitFor([] { return false; }, 500);
    EXPECT_EQ(failures.count(), 1);
    EXPECT_EQ(fileFailures.count(), 0) << "the file is fine";
    player.reset();
    test::waitFor([] { return false; }, 200);
}

// The sound server is killed while a voice plays and started again: the next play opens the
// output anew, and the sound reaches the new server.
TEST_F(PcmAudioPlayerOutputTest, TheNextPlayAfterAFailedOutputSoundsOnTheServerStartedAgain)
{
    test::HangGuard hang("the output's new opening", 120);
    auto player = std::make_unique<PcmAudioPlayer>(device, nullptr);
    QSignalSpy failures(player.get(), &AnimationAudioPlayer::outputFailed);
    QSignalSpy audible(player.get(), &AnimationAudioPlayer::audible);
    player->setSource(tone);
    player->play();
    ASSERT_TRUE(test::waitFor([&] { return audible.count() == 1; }, 10'000));

    own.kill();
    ASSERT_TRUE(test::waitFor([&] { return failures.count() == 1; }, 10'000));
    own.restart();
    ASSERT_TRUE(own.isRunning()) << own.failure().toStdString();
    test::SinkRecorder recorder(own);
    // A play before the new server answers fails again.
    const bool sounds = test::waitFor(
        [&] {
            player->pause();
            player->play();
            test::waitFor([&] { return audible.count() == 2; }, 1'500);
            return audible.count() == 2;
        },
        30'000);
    ASSERT_TRUE(sounds) << failures.count() << " failures";
    EXPECT_TRUE(test::waitFor(
        [&] { return test::soundingPart(recorder.heard(), 2, 0.05f).size() >= 2u * kHeardRate / 2u; }, 10'000))
        << "the tone reaches the server started again";
    player.reset();
    test::waitFor([] { return false; }, 200);
}

} // namespace
} // namespace orvane

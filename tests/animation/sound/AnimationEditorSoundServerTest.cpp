#include "sound/SoundDevices.h"

#include "../AnimationTestMaterial.h"
#include "../SoundTestMedia.h"
#include "../gui/EditorFixture.h"
#include "SinkRecorder.h"
#include "output/sound/SoundServer.h"
#include "support/WaitFor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

namespace orvane {
namespace {

constexpr int kHeardRate = test::SinkRecorder::kRate;

// The editor plays a 440 Hz tone into a sound server of the test's own, which the test kills and
// starts again. The process's sound must go to it, so this runs only as the first sound user of
// its process (as CTest runs it).
class EditorSoundServer : public test::EditorFixture {
protected:
    void SetUp() override
    {
        if (!server.isRunning())
            GTEST_SKIP() << server.failure().toStdString();
        qputenv("PULSE_SERVER", server.address());
        if (serverLate) {
            server.kill();
            ASSERT_TRUE(test::waitFor([] { return SoundDevices::audioOutputs().isEmpty(); }));
        } else {
            ASSERT_TRUE(test::waitFor([] { return !defaultAudioOutput().isNull(); }));
        }
        const QString tone = test::makeFloatWave(QDir(folder.path()), QStringLiteral("tone.wav"),
                                                 QStringLiteral("0.3*sin(2*PI*440*t)"), rightChannel, toneSeconds);
        const auto length = static_cast<std::int64_t>(toneSeconds * 1e6);
        ProjectDocument document = test::wideCanvasDocument();
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        AnimationMediaAsset asset = test::mediaAsset("tone", AnimationLayerKind::Audio, tone, 1, 1, length);
        asset.sourceBytes = QFileInfo(tone).size();
        asset.sourceModifiedMs = QFileInfo(tone).lastModified().toMSecsSinceEpoch();
        authoring.assets = {asset};
        AnimationLayer layer = test::mediaLayer("sound", AnimationLayerKind::Audio, "tone");
        layer.durationUs = length;
        authoring.compositions = {test::compositionOf("c", {layer}, length)};
        load(document);
    }

    // The transport's play/pause button, clicked.
    void clickPlay() { QTest::mouseClick(find<QToolButton>("AnimationPlayPause"), Qt::LeftButton); }

    // The tone sounds on the server, at its pitch, and still sounds. A voice that starts on a busy
    // machine may first be heard a moment from elsewhere before its decoder caught up with the
    // timeline; the pitch is measured blind to such a pause.
    static void expectTone(test::SinkRecorder& recorder)
    {
        const auto sounding = [&recorder] { return test::soundingPart(recorder.heard(), 2, 0.05f); };
        const auto soundsNow = [&](const std::vector<float>& heard) {
            const std::size_t tail = 2u * kHeardRate * 3u / 10u;
            return heard.size() >= tail
                && test::measureTone(std::span<const float>(heard).last(tail), 2, 0, kHeardRate).level > 0.1;
        };
        ASSERT_TRUE(test::waitFor(
            [&] {
                const std::vector<float> heard = sounding();
                return heard.size() >= 2u * kHeardRate * 6u / 10u && soundsNow(heard);
            },
            30'000))
            << "heard " << recorder.heard().size() / 2 << " frames";
        const std::vector<float> heard = sounding();
        const std::span<const float> steady = std::span<const float>(heard).subspan(2 * kHeardRate / 10);
        EXPECT_NEAR(test::measureTone(steady, 2, 0, kHeardRate).frequency, 440.0, 4.0);
    }

    test::SoundServer server;
    QTemporaryDir folder;
    double toneSeconds = 40.0; // as long as the timeline
    QString rightChannel = QStringLiteral("0.3*sin(2*PI*440*t)");
    bool serverLate = false;   // the server is away until the test starts it
};

// The sound server is killed while the editor plays and a new one starts on its socket after a
// while: the message line says the output failed, a play while no server answers changes nothing,
// and the next play after the server is back sounds on it and takes the message back, however
// long the server was away.
TEST_F(EditorSoundServer, TheNextPlaySoundsOnAServerStartedAgainHoweverLongItWasAway)
{
    test::HangGuard hang("the editor's sound beside a sound server started again", 400);
    const QString failed = QStringLiteral("音频输出中断，预览将静音播放；再次播放时会重新打开音频输出。");
    clickPlay();
    ASSERT_TRUE(editor().isPlaying());
    {
        test::SinkRecorder recorder(server);
        expectTone(recorder);
    }

    for (const int awayMs : {6'000, 500, 2'500}) {
        SCOPED_TRACE("the server was away for " + std::to_string(awayMs) + " ms");
        server.kill();
        QElapsedTimer away;
        away.start();
        ASSERT_TRUE(test::waitFor([&] { return editor().message() == failed; })) << editor().message().toStdString();
        // The user tries again while no server answers.
        test::waitFor([] { return false; }, static_cast<int>(awayMs / 2 - away.elapsed()));
        clickPlay();
        clickPlay();
        ASSERT_TRUE(editor().isPlaying());
        test::waitFor([] { return false; }, static_cast<int>(awayMs - away.elapsed()));
        EXPECT_EQ(editor().message(), failed);

        server.restart();
        ASSERT_TRUE(server.isRunning()) << server.failure().toStdString();
        test::SinkRecorder recorder(server);
        clickPlay();
        EXPECT_FALSE(editor().isPlaying());
        clickPlay();
        ASSERT_TRUE(editor().isPlaying());
        expectTone(recorder);
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(test::waitFor([&] { return editor().message().isEmpty(); }, 10'000))
            << editor().message().toStdString();
    }
    clickPlay();
    EXPECT_FALSE(editor().isPlaying());
}

// A tone as long as the timeline: playing on over the loop point, the tone goes on without a gap a
// listener hears. Its right channel grows louder along the timeline, so what was heard tells where
// in the timeline the sound stopped before a pause.
class EditorSoundLoop : public EditorSoundServer {
protected:
    static constexpr double kLoopSeconds = 1.5;
    static constexpr double kRightFrom = 0.05; // the right channel's level at the start...
    static constexpr double kRightTo = 0.3;    // ...and at the end, where the left's stays

    EditorSoundLoop()
    {
        toneSeconds = kLoopSeconds;
        rightChannel = QStringLiteral("(%1+%2*t/%3)*sin(2*PI*440*t)").arg(kRightFrom).arg(kRightTo - kRightFrom).arg(kLoopSeconds);
    }

    // A run of silence inside the tone: its first frame and its length.
    struct Gap {
        std::size_t at;
        std::size_t frames;
    };

    // The runs of silence of more than a millisecond inside the sounding part (a sine is near zero
    // for a few frames at each crossing); silence after the last loud frame is the end, not a gap.
    static std::vector<Gap> gapsIn(const std::vector<float>& sounding)
    {
        std::vector<Gap> gaps;
        std::size_t run = 0;
        for (std::size_t frame = 0; frame < sounding.size() / 2; ++frame) {
            if (std::abs(sounding[2 * frame]) < 0.02f) {
                ++run;
                continue;
            }
            if (run > static_cast<std::size_t>(kHeardRate / 1000))
                gaps.push_back({frame - run, run});
            run = 0;
        }
        return gaps;
    }

    // Where in the timeline the sound heard in the 5 ms before `end` was, in seconds: the right
    // channel's level against the left's.
    static double timelineBefore(const std::vector<float>& sounding, std::size_t end)
    {
        const std::size_t from = end - std::min(end, static_cast<std::size_t>(kHeardRate / 200));
        double left = 0;
        double right = 0;
        for (std::size_t frame = from; frame < end; ++frame) {
            left += static_cast<double>(sounding[2 * frame]) * sounding[2 * frame];
            right += static_cast<double>(sounding[2 * frame + 1]) * sounding[2 * frame + 1];
        }
        const double level = left > 0 ? 0.3 * std::sqrt(right / left) : 0;
        return kLoopSeconds * (level - kRightFrom) / (kRightTo - kRightFrom);
    }
};

TEST_F(EditorSoundLoop, TheLoopPointPlaysOnWithoutAGap)
{
    test::HangGuard hang("the editor's sound over its loop point", 300);
    test::SinkRecorder recorder(server);
    clickPlay();
    ASSERT_TRUE(editor().isPlaying());
    // Three loop points and a little.
    ASSERT_TRUE(test::waitFor([&] { return test::soundingPart(recorder.heard(), 2, 0.05f).size() >= 2u * kHeardRate * 5u; },
                              60'000))
        << "heard " << recorder.heard().size() / 2 << " frames";
    clickPlay();
    // A machine too busy to feed its sound server leaves a pause anywhere; a pause where the sound
    // reached the loop's end is the player's own.
    const std::vector<float> sounding = test::soundingPart(recorder.heard(), 2, 0.05f);
    for (const Gap& gap : gapsIn(sounding)) {
        const double ms = 1000.0 * static_cast<double>(gap.frames) / kHeardRate;
        const double stoppedAt = timelineBefore(sounding, gap.at);
        const bool atLoopPoint = stoppedAt > kLoopSeconds - 0.04;
        std::printf("a gap of %.1f ms at %.3f s of what was heard, after %.3f s of the timeline%s\n", ms,
                    static_cast<double>(gap.at) / kHeardRate, stoppedAt, atLoopPoint ? ": the loop point" : "");
        if (atLoopPoint) {
            EXPECT_LE(gap.frames, static_cast<std::size_t>(kHeardRate / 50))
                << "a gap of " << ms << " ms at the loop point, " << static_cast<double>(gap.at) / kHeardRate
                << " s into what was heard";
        }
    }
}

// No sound server answers when the editor first plays: it says so and plays on silently; once a
// server starts, the playback sounds on it without a step of the user and the message goes.
class EditorSoundLateServer : public EditorSoundServer {
protected:
    EditorSoundLateServer() { serverLate = true; }
};

TEST_F(EditorSoundLateServer, SoundsOnAServerThatStartsAfterIt)
{
    test::HangGuard hang("the editor's sound on a server started after it", 300);
    const QString missing = QStringLiteral("未找到可用的音频输出设备，预览将静音播放。");
    clickPlay();
    ASSERT_TRUE(editor().isPlaying());
    ASSERT_TRUE(test::waitFor([&] { return editor().message() == missing; })) << editor().message().toStdString();
    test::waitFor([] { return false; }, 3'000);
    server.restart();
    ASSERT_TRUE(server.isRunning()) << server.failure().toStdString();
    test::SinkRecorder recorder(server);
    expectTone(recorder);
    EXPECT_TRUE(test::waitFor([&] { return editor().message().isEmpty(); }, 10'000)) << editor().message().toStdString();
}

} // namespace
} // namespace orvane

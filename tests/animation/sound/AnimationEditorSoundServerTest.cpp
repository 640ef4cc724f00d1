#include "animation/AnimationAudioController.h"
#include "animation/AnimationCanvasWidget.h"
#include "sound/SoundDevices.h"

#include "../AnimationTestMaterial.h"
#include "../SoundTestMedia.h"
#include "../gui/EditorFixture.h"
#include "HeardTone.h"
#include "SinkRecorder.h"
#include "output/sound/SoundServer.h"
#include "support/WaitFor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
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
    explicit EditorSoundServer(bool keepSinkRunning = true) : server(keepSinkRunning) {}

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
        if (dropped) {
            load(test::wideCanvasDocument());
            return;
        }
        const auto length = static_cast<std::int64_t>(tone.seconds * 1e6);
        load(toneDocument(0, length));
    }

    // A project whose animation of `timelineUs` sounds the tone from `startUs` on.
    ProjectDocument toneDocument(std::int64_t startUs, std::int64_t timelineUs)
    {
        const QString path = tone.write(QDir(folder.path()), QStringLiteral("tone.wav"));
        const auto length = static_cast<std::int64_t>(tone.seconds * 1e6);
        ProjectDocument document = test::wideCanvasDocument();
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        AnimationMediaAsset asset = test::mediaAsset("tone", AnimationLayerKind::Audio, path, 1, 1, length);
        asset.sourceBytes = QFileInfo(path).size();
        asset.sourceModifiedMs = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        authoring.assets = {asset};
        AnimationLayer layer = test::mediaLayer("sound", AnimationLayerKind::Audio, "tone");
        layer.startUs = startUs;
        layer.durationUs = length;
        authoring.compositions = {test::compositionOf("c", {layer}, timelineUs)};
        return document;
    }

    // The user drops the tone's file on the canvas of the empty project: a new animation as long as
    // the file, with a layer that sounds it from the start.
    void dropTone()
    {
        const QString path = tone.write(QDir(folder.path()), QStringLiteral("tone.wav"));
        Q_EMIT find<AnimationCanvasWidget>("AnimationCanvas")->filesDropped({path});
        ASSERT_TRUE(test::waitFor([this] {
            const auto& animation = session.document().animationAuthoring;
            return animation && !animation->compositions.empty() && !animation->compositions.front().layers.empty();
        })) << editor().message().toStdString();
    }

    // The player of the one sounding layer; null without one.
    AnimationAudioPlayer* player()
    {
        return editor().findChild<AnimationAudioPlayer*>(QStringLiteral("AnimationAudioPlayer"));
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
    test::TimelineTone tone{40.0}; // as long as the timeline
    bool serverLate = false;       // the server is away until the test starts it
    bool dropped = false;          // the project starts empty, for dropTone
};

// The sound server is killed while the editor plays and a new one starts on its socket after a
// while: the message line says the output failed, a play while no server answers changes nothing,
// and the next play after the server is back sounds on it and takes the message back, however
// long the server was away.
TEST_F(EditorSoundServer, TheNextPlaySoundsOnAServerStartedAgainHoweverLongItWasAway)
{
    test::HangGuard hang("the editor's sound beside a sound server started again", 400);
    const QString failed = QStringLiteral("音频输出中断，预览暂时静音播放；音频输出恢复后声音会自动继续。");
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

    EditorSoundLoop() { tone.seconds = kLoopSeconds; }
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
    for (const test::ToneGap& gap : test::gapsIn(sounding, kHeardRate)) {
        const double ms = 1000.0 * static_cast<double>(gap.frames) / kHeardRate;
        const double stoppedAt = tone.timelineBefore(sounding, gap.at, kHeardRate);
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

// The user drops a sound file on the canvas of an empty project and plays it.
class EditorDroppedSound : public EditorSoundServer {
protected:
    explicit EditorDroppedSound(bool keepSinkRunning = true) : EditorSoundServer(keepSinkRunning)
    {
        dropped = true;
        tone.seconds = 6.0;
    }
};

// Until the sound is heard the picture holds at the start, so the first pass sounds from the
// timeline's start with its picture. Only sound that has not begun after the picture's longest wait
// (a stalled server) lets the picture go on alone.
TEST_F(EditorDroppedSound, TheFirstPassStartsItsSoundWithThePicture)
{
    test::HangGuard hang("the first sound of the editor", 300);
    constexpr qint64 kLongestWaitMs = 3'000; // the editor's
    dropTone();
    test::SinkRecorder recorder(server);
    ASSERT_TRUE(test::waitFor([&] { return !recorder.heard().empty(); }));
    QElapsedTimer sincePlay;
    sincePlay.start();
    clickPlay();
    ASSERT_TRUE(editor().isPlaying());
    // What is heard is what the server reports played. It reports the first samples some time
    // after they began, and on a starved machine the output plays in fits before it sounds
    // steadily. So at every look the picture may be as far as the sound is heard, or as the time
    // since the sound began (it goes on alone while the output runs dry), and past the editor's
    // longest wait as far as the time since that; plus the editor's allowance for following sound.
    // When the sound began is told best by the report that lagged least: the looks are judged
    // once they are all in.
    constexpr std::int64_t kFollowUs = 20'000; // the editor's
    struct Look {
        qint64 nowMs = 0;
        std::int64_t pictureUs = 0;
        std::int64_t heardMs = 0;
    };
    std::vector<Look> looks;
    std::optional<qint64> begunAtMs; // by the server's reports, on the click's clock
    ASSERT_TRUE(test::waitFor(
        [&] {
            const std::int64_t picture = editor().playheadUs();
            const AnimationAudioPlayer* voice = player();
            const qint64 nowMs = sincePlay.elapsed();
            const std::int64_t heardMs = voice ? voice->positionMs() : 0;
            const bool sounding = voice && voice->isSounding();
            if (sounding || heardMs > 0)
                begunAtMs = std::min(begunAtMs.value_or(nowMs), nowMs - heardMs);
            looks.push_back(Look{nowMs, picture, heardMs});
            // Watched on for a while, as the editor notices the sound at its next tick.
            return sounding && nowMs - *begunAtMs >= 1'000;
        },
        30'000));
    std::int64_t pictureMovedTo = 0;
    std::int64_t worstLeadUs = std::numeric_limits<std::int64_t>::min();
    for (const Look& look : looks) {
        const qint64 sinceBegunMs = std::max<qint64>(0, look.nowMs - *begunAtMs);
        const std::int64_t allowedUs = std::max<std::int64_t>(look.heardMs, sinceBegunMs) * 1000 + kFollowUs
                                       + std::max<qint64>(0, look.nowMs - kLongestWaitMs) * 1000;
        pictureMovedTo = std::max(pictureMovedTo, look.pictureUs);
        worstLeadUs = std::max(worstLeadUs, look.pictureUs - allowedUs);
    }
    const qint64 nowMs = looks.back().nowMs;
    std::printf("the sound began %lld ms after the click; the picture had moved to %lld µs at %lld ms; its worst lead "
                "over what was allowed %lld µs\n",
                static_cast<long long>(begunAtMs.value_or(-1)), static_cast<long long>(pictureMovedTo),
                static_cast<long long>(nowMs), static_cast<long long>(worstLeadUs));
    EXPECT_LE(worstLeadUs, 0) << "the picture ran ahead of its sound";
    ASSERT_TRUE(test::waitFor(
        [&] { return test::soundingPart(recorder.heard(), 2, 0.05f).size() >= 2u * kHeardRate / 2u; }, 30'000));
    const std::vector<float> sounding = test::soundingPart(recorder.heard(), 2, 0.05f);
    EXPECT_LT(tone.timelineIn(sounding, 0, kHeardRate / 50), 0.06) << "the first sound was not the timeline's start";
}

// The server is killed while the preview plays and comes back: the preview sounds on it again by
// itself, in step with the picture, and the message of the failure goes.
TEST_F(EditorDroppedSound, APlayingPreviewSoundsAgainByItselfOnceItsServerIsBack)
{
    test::HangGuard hang("the editor's sound on a server that came back", 300);
    const QString failed = QStringLiteral("音频输出中断，预览暂时静音播放；音频输出恢复后声音会自动继续。");
    dropTone();
    clickPlay();
    ASSERT_TRUE(editor().isPlaying());
    {
        test::SinkRecorder recorder(server);
        expectTone(recorder);
    }
    server.kill();
    ASSERT_TRUE(test::waitFor([&] { return editor().message() == failed; })) << editor().message().toStdString();
    test::waitFor([] { return false; }, 2'000);

    server.restart();
    ASSERT_TRUE(server.isRunning()) << server.failure().toStdString();
    test::SinkRecorder recorder(server);
    expectTone(recorder);
    EXPECT_TRUE(editor().isPlaying());
    EXPECT_TRUE(test::waitFor([&] { return editor().message().isEmpty(); }, 10'000)) << editor().message().toStdString();
    // Where the voice is heard and where the picture stands agree, up to the picture's last step.
    const auto apartUs = [&] {
        const AnimationAudioPlayer* voice = player();
        const auto length = static_cast<std::int64_t>(tone.seconds * 1e6);
        const std::int64_t apart = voice ? (voice->positionMs() * 1000 - editor().playheadUs()) % length : length;
        return std::min(std::llabs(apart), length - std::llabs(apart));
    };
    EXPECT_TRUE(test::waitFor([&] { return apartUs() < 60'000; }, 10'000)) << apartUs() << " µs apart";
}

// A server that stands still (stopped) while the preview plays holds neither the window nor the
// picture, which plays on as it would without sound.
TEST_F(EditorDroppedSound, AServerThatStandsStillLeavesThePicturePlaying)
{
    test::HangGuard hang("the editor beside a stopped sound server", 300);
    dropTone();
    clickPlay();
    ASSERT_TRUE(test::waitFor([&] {
        const AnimationAudioPlayer* voice = player();
        return voice && voice->isSounding();
    }));
    server.silence({"the daemon stopped", true});
    const auto length = static_cast<std::int64_t>(tone.seconds * 1e6);
    std::int64_t before = editor().playheadUs();
    std::int64_t movedUs = 0;
    const bool playsOn = test::waitFor(
        [&] {
            const std::int64_t now = editor().playheadUs();
            movedUs += (now - before + length) % length;
            before = now;
            return movedUs >= 2'000'000;
        },
        30'000);
    server.resume();
    EXPECT_TRUE(playsOn) << "the picture moved " << movedUs / 1000 << " ms while the server stood still";
    EXPECT_TRUE(editor().isPlaying());
}

// A layer whose sound begins while the preview plays: the picture does not stand still for its
// output to start, as it does for the sound it starts with. A server that stands still would hold
// it there for as long as the picture ever waits.
TEST_F(EditorDroppedSound, ThePictureRunsOnPastALayerThatStartsWhileItPlays)
{
    test::HangGuard hang("the editor past a layer that starts while it plays", 300);
    tone.seconds = 2.0;
    load(toneDocument(1'000'000, 4'000'000));
    server.silence({"the daemon stopped", true});
    clickPlay();
    ASSERT_TRUE(editor().isPlaying());
    // The longest the picture stood at one place until it passed the end of the layer's first
    // second.
    QElapsedTimer clock;
    clock.start();
    std::int64_t at = editor().playheadUs();
    qint64 since = 0;
    qint64 longestMs = 0;
    const bool passed = test::waitFor(
        [&] {
            const std::int64_t now = editor().playheadUs();
            longestMs = std::max(longestMs, clock.elapsed() - since);
            if (now != at) {
                at = now;
                since = clock.elapsed();
            }
            return now >= 2'000'000;
        },
        30'000);
    server.resume();
    ASSERT_TRUE(passed) << "the picture stands at " << at / 1000 << " ms";
    EXPECT_LT(longestMs, 2'000) << "the picture stood " << longestMs << " ms at one place";
}

// Without a server, the project gets its sound file: the message says the preview will be silent.
// A server that starts then takes the message back while the preview stands, and playing sounds.
class EditorDroppedSoundLateServer : public EditorDroppedSound {
protected:
    EditorDroppedSoundLateServer() { serverLate = true; }
};

TEST_F(EditorDroppedSoundLateServer, TheMessageOfNoOutputGoesOnceAServerStarts)
{
    test::HangGuard hang("the editor's message of no output", 300);
    const QString missing = QStringLiteral("未找到可用的音频输出设备，预览将静音播放。");
    dropTone();
    ASSERT_TRUE(test::waitFor([&] { return editor().message() == missing; })) << editor().message().toStdString();
    EXPECT_FALSE(editor().isPlaying());

    server.restart();
    ASSERT_TRUE(server.isRunning()) << server.failure().toStdString();
    EXPECT_TRUE(test::waitFor([&] { return editor().message().isEmpty(); }, 20'000)) << editor().message().toStdString();
    test::SinkRecorder recorder(server);
    clickPlay();
    expectTone(recorder);
    EXPECT_TRUE(editor().message().isEmpty()) << editor().message().toStdString();
}

// A sink that renders in long steps, as one that nothing else plays to or records from: a steady
// tone plays from its start on along its timeline, over its loop point, without being put back, at
// its pitch. The stream asks the server to hold enough that such a sink, or a writer held up for a
// moment, does not run it dry.
class EditorSteadySound : public EditorDroppedSound {
protected:
    EditorSteadySound() : EditorDroppedSound(false) { tone.seconds = kLoopSeconds; }

    static constexpr double kLoopSeconds = 4.0;
    // Where the timeline is read from what was heard: a stretch this long at a time.
    static constexpr std::size_t kStretch = kHeardRate / 50;
};

TEST_F(EditorSteadySound, TheToneRunsOnAlongItsTimelineAtItsPitch)
{
    test::HangGuard hang("the editor's steady tone", 300);
    dropTone();
    // Recording as a recorder started by hand does. Until it has passed something on, the server
    // would leave the start of any new stream out of what it records.
    test::SinkRecorder recorder(server, 0);
    ASSERT_TRUE(test::waitFor([&] { return !recorder.heard().empty(); }));
    clickPlay();
    ASSERT_TRUE(editor().isPlaying());
    // What the server holds of the stream, as it runs down and is filled up again.
    const QRegularExpression bufferLatency(QStringLiteral("Buffer Latency: (\\d+) usec"));
    qint64 mostHeldUs = 0;
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    // Twice over the loop point and a little.
    ASSERT_TRUE(test::waitFor(
        [&] {
            if (sinceAsked.elapsed() >= 200) {
                const QString inputs = QString::fromUtf8(
                    server.run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")}));
                if (const QRegularExpressionMatch held = bufferLatency.match(inputs); held.hasMatch())
                    mostHeldUs = std::max(mostHeldUs, held.captured(1).toLongLong());
                sinceAsked.restart();
            }
            return test::soundingPart(recorder.heard(), 2, 0.05f).size() >= 2u * kHeardRate * 19u / 2u;
        },
        120'000))
        << "heard " << recorder.heard().size() / 2 << " frames";
    clickPlay();
    std::printf("the server held at most %lld ms of the stream\n", static_cast<long long>(mostHeldUs / 1000));
    EXPECT_GE(mostHeldUs, 200'000) << "the preview's stream holds too little ahead of the sink";

    // The stream holds enough that a busy machine leaves neither a pause nor a step: either is the
    // preview's own doing.
    const std::vector<float> sounding = test::soundingPart(recorder.heard(), 2, 0.05f);
    EXPECT_LT(tone.timelineIn(sounding, 0, kStretch), 0.06) << "the first pass did not sound from its start";
    const double stretchSeconds = static_cast<double>(kStretch) / kHeardRate;
    double before = -1;
    std::size_t sinceLoopEnd = 2; // stretches since one reached the timeline's end
    for (std::size_t at = 0; at + kStretch <= sounding.size() / 2; at += kStretch) {
        const double now = tone.timelineIn(sounding, at, at + kStretch);
        if (now < 0 || before < 0) {
            before = now;
            continue;
        }
        const double step = now - before - stretchSeconds;
        // The stretch that holds the loop point tells a place between its end and its start.
        sinceLoopEnd = before > kLoopSeconds - 2 * stretchSeconds ? 0 : sinceLoopEnd + 1;
        const bool loopPoint = step < -kLoopSeconds / 2 || sinceLoopEnd < 2;
        if (!loopPoint && std::abs(step) > 0.05) {
            std::printf("the timeline heard stepped by %.0f ms at %.3f s of what was heard\n", 1000 * step,
                        static_cast<double>(at) / kHeardRate);
            ADD_FAILURE() << "the sound was put " << (step < 0 ? "back" : "forward") << " by " << std::abs(1000 * step)
                          << " ms at " << static_cast<double>(at) / kHeardRate << " s of what was heard";
        }
        before = now;
    }
    for (const test::ToneGap& gap : test::gapsIn(sounding, kHeardRate)) {
        const double ms = 1000.0 * static_cast<double>(gap.frames) / kHeardRate;
        std::printf("a gap of %.1f ms at %.3f s of what was heard\n", ms, static_cast<double>(gap.at) / kHeardRate);
        EXPECT_LE(gap.frames, static_cast<std::size_t>(kHeardRate / 50))
            << "a dropout of " << ms << " ms at " << static_cast<double>(gap.at) / kHeardRate << " s of what was heard";
    }
    // The tone's own pitch, and the pitch heard along the time, over the loop point: samples the
    // server skips, or the sound put forward or back, move the latter.
    const std::span<const float> steady = std::span<const float>(sounding).subspan(2 * kHeardRate, 2 * kHeardRate * 6);
    EXPECT_NEAR(test::measureTone(steady, 2, 0, kHeardRate).frequency, 440.0, 0.44);
    EXPECT_NEAR(test::pitchAlongTime(steady, kHeardRate), 440.0, 0.44);
}

} // namespace
} // namespace orvane

#include "animation/AnimationAudioController.h"
#include "sound/SoundDevices.h"

#include "../AnimationTestMaterial.h"
#include "../SoundTestMedia.h"
#include "output/sound/SoundServer.h"
#include "support/WaitFor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

// The stress runs this many seconds; ORVANE_SOUND_STRESS_SECONDS asks for a longer run by hand.
int stressSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("ORVANE_SOUND_STRESS_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 5;
}

AnimationMediaAsset recordedAsset(const std::string& id, AnimationLayerKind kind, const QString& path)
{
    AnimationMediaAsset asset = test::mediaAsset(id, kind, path, 48, 32, 6'000'000);
    asset.hasAudio = kind != AnimationLayerKind::Image;
    asset.sourceBytes = QFileInfo(path).size();
    asset.sourceModifiedMs = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    return asset;
}

// Runs the event loop for `ms` milliseconds, as the editor's thread would between two refreshes.
void runEvents(int ms)
{
    QElapsedTimer clock;
    clock.start();
    do
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    while (clock.elapsed() < ms);
}

// Eight voices: sounds at 48 and 44.1 kHz and a video's sound, beside a picture layer with keys.
class AnimationAudioStressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!server.isRunning())
            GTEST_SKIP() << server.failure().toStdString();
        // The output is looked up on the sound thread: known once it has answered.
        ASSERT_TRUE(test::waitFor([] { return !defaultAudioOutput().isNull(); }));
        const QDir dir(folder.path());
        const QString low = test::makeFloatWave(dir, QStringLiteral("low.wav"), QStringLiteral("0.2*sin(2*PI*330*t)"),
                                                QStringLiteral("0.2*sin(2*PI*330*t)"), 6.0);
        const QString high = test::makeFloatWave(dir, QStringLiteral("high.wav"),
                                                 QStringLiteral("0.2*sin(2*PI*660*t)"),
                                                 QStringLiteral("0.1*sin(2*PI*660*t)"), 6.0, 44100);
        const QString video = test::makeVideoWithSound(dir, QStringLiteral("clip.mp4"), 6.0);
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        authoring.assets = {recordedAsset("low", AnimationLayerKind::Audio, low),
                            recordedAsset("high", AnimationLayerKind::Audio, high),
                            recordedAsset("clip", AnimationLayerKind::Video, video),
                            recordedAsset("picture", AnimationLayerKind::Image, dir.filePath(QStringLiteral("p.png")))};
        std::vector<AnimationLayer> layers;
        for (std::size_t i = 0; i < 8; ++i) {
            const std::string& sound = kSounds[i % kSounds.size()];
            AnimationLayer voice = test::mediaLayer("voice" + std::to_string(i), kindOf(sound), sound);
            voice.durationUs = 6'000'000;
            voice.sourceOffsetUs = 100'000 * static_cast<std::int64_t>(i);
            layers.push_back(voice);
        }
        AnimationLayer picture = test::mediaLayer("picture", AnimationLayerKind::Image, "picture");
        picture.x.keys = {{0, 100.0, 0}, {2'000'000, 900.0, 1}, {4'000'000, 300.0, 2}};
        layers.push_back(picture);
        authoring.compositions = {test::compositionOf("c", layers, 6'000'000)};
    }

    static AnimationLayerKind kindOf(const std::string& sound)
    {
        return sound == "clip" ? AnimationLayerKind::Video : AnimationLayerKind::Audio;
    }
    AnimationLayer& layer(std::size_t index)
    {
        return document.editableAnimationAuthoring().compositions[0].layers[index];
    }

    // Every voice sounds, heard and put back at its layer's place 1 s in: each moves on from there.
    void expectEveryVoicePlaysOn()
    {
        for (std::size_t i = 0; i < 8; ++i) {
            layer(i).audioEnabled = true;
            layer(i).audioVolume = 0.5;
        }
        // An output that was not found while the server was stopped is found once it answers.
        ASSERT_TRUE(test::waitFor([this] {
            controller.sync(document, "c", 1'000'000, false);
            return controller.voiceCount() == 8u;
        })) << controller.voiceCount() << " voices";
        controller.sync(document, "c", 1'000'000, true);
        QElapsedTimer since;
        since.start();
        std::vector<AnimationAudioPlayer*> players;
        std::vector<std::int64_t> fromMs;
        for (std::size_t i = 0; i < 8; ++i) {
            players.push_back(controller.playerOf(layer(i).id));
            ASSERT_NE(players.back(), nullptr) << i;
            fromMs.push_back((layer(i).sourceOffsetUs + 1'000'000) / 1000);
        }
        const auto advanced = [&] {
            for (std::size_t i = 0; i < 8; ++i) {
                if (players[i]->positionMs() <= fromMs[i] + 300)
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(test::waitFor(advanced));
        for (std::size_t i = 0; i < 8; ++i) {
            // No further than the time since it was put there, and a little latency.
            EXPECT_LE(players[i]->positionMs(), fromMs[i] + since.elapsed() + 500)
                << "voice " << i << " put at " << fromMs[i] << " ms";
            EXPECT_GT(players[i]->positionMs(), fromMs[i] + 300) << "voice " << i << " put at " << fromMs[i] << " ms";
        }
    }

    inline static const std::vector<std::string> kSounds{"low", "high", "clip"};
    test::SoundServer& server = test::sharedSoundServer();
    QTemporaryDir folder;
    ProjectDocument document = test::wideCanvasDocument();
    AnimationAudioController controller;
    QSignalSpy errors{&controller, &AnimationAudioController::errorOccurred};
    QSignalSpy unavailable{&controller, &AnimationAudioController::outputUnavailable};
};

// Eight voices told to play, pause, seek, change volume and file every few milliseconds, while
// the sound server stops (SIGSTOP) and goes on again and again: nothing crashes, nothing hangs,
// and once the server is back every voice plays from where it was put.
TEST_F(AnimationAudioStressTest, EightVoicesOutlastRapidChangesWhileTheServerStopsAndGoesOn)
{
    const int seconds = stressSeconds();
    test::HangGuard hang("the sound stress", seconds + 300);

    controller.sync(document, "c", 0, true);
    ASSERT_EQ(controller.voiceCount(), 8u);

    // The server stops and goes on from a thread of its own, as an outside hand would: the GUI
    // thread may be held by a call into the stopped server, but it is never what lets it go on.
    std::atomic<bool> done = false;
    std::thread stopper([this, &done] {
        std::mt19937 random(0x5709);
        const auto ms = [&random](int from, int to) {
            return std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(random));
        };
        while (!done) {
            std::this_thread::sleep_for(ms(200, 900));
            server.silence({"the daemon stopped", true});
            std::this_thread::sleep_for(ms(100, 400));
            server.resume();
        }
    });
    const auto letGo = [&] {
        done = true;
        if (stopper.joinable())
            stopper.join();
        server.resume();
    };
    const auto letGoAtLast = qScopeGuard(letGo);

    std::mt19937 random(0x5eed);
    const auto below = [&random](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
    std::int64_t playheadUs = 0;
    bool playing = true;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer stepClock;
    stepClock.start();
    qint64 longestStepMs = 0;
    int steps = 0;
    while (clock.elapsed() < seconds * 1000) {
        const std::size_t which = static_cast<std::size_t>(below(8));
        switch (below(7)) {
        case 0: // a playback step
            playing = true;
            playheadUs = (playheadUs + 40'000) % 5'000'000;
            break;
        case 1: // a scrub
            playing = false;
            playheadUs = below(5'000) * 1000;
            break;
        case 2:
            controller.pauseAll();
            playing = false;
            break;
        case 3:
            layer(which).audioVolume = 0.05 + below(95) / 100.0;
            break;
        case 4:
            layer(which).assetId = kSounds[static_cast<std::size_t>(below(3))];
            layer(which).kind = kindOf(layer(which).assetId);
            break;
        case 5: // the voice goes, and comes back on a later change
            layer(which).audioEnabled = !layer(which).audioEnabled;
            break;
        default: // the player itself, between two refreshes
            if (AnimationAudioPlayer* player = controller.playerOf(layer(which).id)) {
                player->setPositionMs(below(5'000));
                player->setVolume(static_cast<float>(below(100)) / 100.0f);
                if (below(2) == 0)
                    player->play();
                else
                    player->pause();
                (void)player->positionMs();
            }
            break;
        }
        controller.sync(document, "c", playheadUs, playing);
        runEvents(1 + below(5));
        longestStepMs = std::max(longestStepMs, stepClock.restart());
        ++steps;
    }
    letGo();
    std::printf("%d changes in %d s; the longest step took %lld ms\n", steps, seconds,
                static_cast<long long>(longestStepMs));

    expectEveryVoicePlaysOn();
    EXPECT_EQ(unavailable.count(), 0);
    for (const QList<QVariant>& error : errors)
        std::printf("reported: %s\n", qPrintable(error.at(0).toString()));
}


// While the server stays stopped, voices are made, played, moved and paused: none of that waits
// for the server, and every voice sounds once it goes on.
TEST_F(AnimationAudioStressTest, AStoppedServerNeverHoldsTheEditor)
{
    constexpr int kStoppedSeconds = 20;
    std::mutex mutex;
    std::condition_variable wake;
    bool over = false;
    server.silence({"the daemon stopped", true});
    // Should the editor be held, this thread still lets the server go on, and the editor with it.
    std::thread resumer([&] {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::seconds(kStoppedSeconds), [&over] { return over; });
        server.resume();
    });
    const auto letGo = [&] {
        {
            const std::lock_guard lock(mutex);
            over = true;
        }
        wake.notify_one();
        if (resumer.joinable())
            resumer.join();
    };
    const auto letGoAtLast = qScopeGuard(letGo);

    qint64 longestMs = 0;
    QElapsedTimer clock;
    clock.start();
    for (int step = 0; clock.elapsed() < 6'000; ++step) {
        QElapsedTimer call;
        call.start();
        if (step % 25 == 24)
            controller.pauseAll();
        else if (step % 10 == 9)
            controller.sync(document, "c", 3'000'000, false);
        else
            controller.sync(document, "c", step % 100 * 40'000, true);
        longestMs = std::max(longestMs, call.elapsed());
        runEvents(20);
    }
    // A call that waited for the server would have taken until it went on.
    EXPECT_LT(longestMs, kStoppedSeconds * 1000 / 4) << "the editor waited for the stopped sound server";
    // The process's first look for an output may find none while the server does not answer.
    EXPECT_LE(unavailable.count(), 1);
    letGo();
    expectEveryVoicePlaysOn();
}

} // namespace
} // namespace orvane

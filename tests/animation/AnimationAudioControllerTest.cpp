#include "animation/AnimationAudioController.h"
#include "sound/AudioSystem.h"

#include "AnimationTestMaterial.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace orvane {
namespace {

// A player that records what it is told; its position and seekability are set by the test.
class FakePlayer final : public AnimationAudioPlayer {
public:
    using AnimationAudioPlayer::AnimationAudioPlayer;

    void setSource(const QString& localPath) override { sources.push_back(localPath); }
    void play() override { state = "playing"; }
    void pause() override { state = "paused"; }
    void stop() override { state = "stopped"; }
    bool isStopped() const override { return state == "stopped"; }
    bool isSeekable() const override { return seekable; }
    std::int64_t positionMs() const override { return position; }
    void setPositionMs(std::int64_t ms) override
    {
        seeks.push_back(ms);
        position = ms;
    }
    void setVolume(float value) override { volume = value; }
    void setLoop(std::int64_t endMs, std::int64_t restartMs) override { loop = {endMs, restartMs}; }
    bool awaitingSound() const override { return awaiting; }
    bool isSounding() const override { return sounding; }

    // Announces what a real player announces once it has loaded a file.
    void finishLoading()
    {
        seekable = true;
        Q_EMIT becameSeekable();
        Q_EMIT loaded();
    }
    void fail(const QString& text) { Q_EMIT failed(text); }

    std::vector<QString> sources;
    std::vector<std::int64_t> seeks;
    std::string state = "stopped";
    bool seekable = true;
    std::int64_t position = 0;
    float volume = -1.0f;
    std::pair<std::int64_t, std::int64_t> loop{-2, -2}; // as last set; -2 before
    bool awaiting = false;
    bool sounding = false;
};

class AnimationAudioControllerTest : public ::testing::Test {
protected:
    AnimationAudioControllerTest()
        : controller(nullptr, [this](QObject* parent) -> AnimationAudioPlayer* {
              if (!outputAvailable)
                  return nullptr;
              auto* player = new FakePlayer(parent);
              player->seekable = newPlayersSeekable;
              made.push_back(player);
              return player;
          })
    {
        tone = folder.filePath(QStringLiteral("tone.wav"));
        test::writeAll(tone, QByteArray(1000, 'w'));
        document = test::wideCanvasDocument();
        document.animationAuthoring->assets.push_back(soundAsset("song", tone));
        document.animationAuthoring->assets.push_back(
            test::mediaAsset("picture", AnimationLayerKind::Image, folder.filePath(QStringLiteral("p.png")), 4, 4));
    }

    AnimationMediaAsset soundAsset(const std::string& id, const QString& file) const
    {
        AnimationMediaAsset asset = test::mediaAsset(id, AnimationLayerKind::Audio, file, 1, 1);
        asset.sourceBytes = QFileInfo(file).size();
        asset.sourceModifiedMs = QFileInfo(file).lastModified().toMSecsSinceEpoch();
        return asset;
    }
    static AnimationLayer soundLayer(const std::string& id, std::int64_t startUs = 0,
                                     std::int64_t durationUs = 10'000'000, const std::string& asset = "song")
    {
        AnimationLayer layer = test::mediaLayer(id, AnimationLayerKind::Audio, asset);
        layer.startUs = startUs;
        layer.durationUs = durationUs;
        return layer;
    }
    void compose(std::vector<AnimationLayer> layers, const std::string& id = "c")
    {
        auto& compositions = document.animationAuthoring->compositions;
        std::erase_if(compositions, [&id](const AnimationComposition& c) { return c.id == id; });
        compositions.push_back(test::compositionOf(id, std::move(layers)));
    }
    FakePlayer* player(const std::string& layerId) const
    {
        return static_cast<FakePlayer*>(controller.playerOf(layerId));
    }
    QStringList messages() const
    {
        QStringList texts;
        for (const QList<QVariant>& call : *errors)
            texts << call.at(0).toString();
        return texts;
    }

    QTemporaryDir folder;
    QString tone;
    ProjectDocument document;
    bool newPlayersSeekable = true;
    bool outputAvailable = true;
    std::vector<FakePlayer*> made;
    AnimationAudioController controller;
    std::unique_ptr<QSignalSpy> errors =
        std::make_unique<QSignalSpy>(&controller, &AnimationAudioController::errorOccurred);
};

TEST_F(AnimationAudioControllerTest, VoiceStartsAtTheLayersPlaceInItsFile)
{
    AnimationLayer layer = soundLayer("a", 2'000'000);
    layer.sourceOffsetUs = 500'000;
    layer.audioVolume = 0.75;
    compose({layer});
    controller.sync(document, "c", 3'000'000, true);
    ASSERT_EQ(controller.voiceCount(), 1u);
    FakePlayer* voice = player("a");
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->sources, std::vector<QString>{tone});
    EXPECT_EQ(voice->seeks, std::vector<std::int64_t>{1500});
    EXPECT_EQ(voice->state, "playing");
    EXPECT_EQ(voice->volume, 0.75f);
    EXPECT_TRUE(messages().isEmpty());

    // Sub-millisecond parts are cut, not rounded.
    controller.sync(document, "c", 3'000'999, false);
    EXPECT_EQ(voice->seeks.back(), 1500);
    EXPECT_EQ(voice->state, "paused");
}

TEST_F(AnimationAudioControllerTest, RunningVoicesAreReSeekedOnlyBeyondTheDriftAllowance)
{
    compose({soundLayer("a")});
    controller.sync(document, "c", 1'000'000, true);
    FakePlayer* voice = player("a");
    ASSERT_NE(voice, nullptr);
    ASSERT_EQ(voice->seeks.size(), 1u);

    const struct {
        std::int64_t playerMs;
        bool reseek;
    } cases[] = {{2000 - 100, false}, {2000 + 100, false}, {2000 + 120, false}, {2000 - 130, true}, {2000 + 130, true}};
    for (const auto& test : cases) {
        voice->seeks.clear();
        voice->position = test.playerMs;
        controller.sync(document, "c", 2'000'000, true);
        EXPECT_EQ(voice->seeks, test.reseek ? std::vector<std::int64_t>{2000} : std::vector<std::int64_t>{})
            << "player at " << test.playerMs << " ms";
    }

    // Paused, every sync aligns again (scrubbing), and so does the first sync after a pause.
    voice->seeks.clear();
    voice->position = 2000;
    controller.sync(document, "c", 2'000'000, false);
    EXPECT_EQ(voice->seeks, std::vector<std::int64_t>{2000});
    controller.sync(document, "c", 2'000'000, true);
    EXPECT_EQ(voice->seeks, (std::vector<std::int64_t>{2000, 2000}));
    controller.pauseAll();
    EXPECT_EQ(voice->state, "paused");
    controller.sync(document, "c", 2'000'000, true);
    EXPECT_EQ(voice->seeks.size(), 3u);
    EXPECT_EQ(voice->state, "playing");
}

TEST_F(AnimationAudioControllerTest, AtMostEightVoicesWithOneMessage)
{
    std::vector<AnimationLayer> layers;
    for (int i = 0; i < 9; ++i)
        layers.push_back(soundLayer("layer" + std::to_string(i)));
    compose(layers);
    controller.sync(document, "c", 1'000'000, true);
    EXPECT_EQ(controller.voiceCount(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(player("layer" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(player("layer8"), nullptr);
    const QStringList once{QStringLiteral("Preview supports up to 8 simultaneous audio tracks. Reduce overlapping tracks.")};
    EXPECT_EQ(messages(), once);

    for (const std::int64_t timeUs : {2'000'000, 3'000'000, 1'000'000})
        controller.sync(document, "c", timeUs, false);
    EXPECT_EQ(messages(), once) << "scrubbing does not repeat it";
    EXPECT_EQ(made.size(), 8u) << "voices are kept, not remade";
}

TEST_F(AnimationAudioControllerTest, OnlyAudibleLayersAtThePlayheadGetAVoice)
{
    const auto with = [](std::function<void(AnimationLayer&)> change) {
        AnimationLayer layer = soundLayer("a", 1'000'000, 2'000'000);
        change(layer);
        return layer;
    };
    AnimationLayer pictureSolo = test::mediaLayer("pic", AnimationLayerKind::Image, "picture");
    pictureSolo.solo = true;
    const struct {
        const char* what;
        std::vector<AnimationLayer> layers;
        std::int64_t timeUs;
        bool sounds;
    } cases[] = {
        {"inside", {with([](AnimationLayer&) {})}, 2'000'000, true},
        {"at its start", {with([](AnimationLayer&) {})}, 1'000'000, true},
        {"before its start", {with([](AnimationLayer&) {})}, 999'999, false},
        {"at its end", {with([](AnimationLayer&) {})}, 3'000'000, false},
        {"volume 0", {with([](AnimationLayer& l) { l.audioVolume = 0.0; })}, 2'000'000, false},
        {"sound off", {with([](AnimationLayer& l) { l.audioEnabled = false; })}, 2'000'000, false},
        {"hidden", {with([](AnimationLayer& l) { l.visible = false; })}, 2'000'000, false},
        {"picture layer", {test::mediaLayer("a", AnimationLayerKind::Image, "picture")}, 2'000'000, false},
        {"another layer solo", {with([](AnimationLayer&) {}), pictureSolo}, 2'000'000, false},
        {"itself solo", {with([](AnimationLayer& l) { l.solo = true; }), pictureSolo}, 2'000'000, true},
    };
    for (const auto& test : cases) {
        compose(test.layers);
        controller.sync(document, "c", test.timeUs, true);
        EXPECT_EQ(controller.voiceCount(), test.sounds ? 1u : 0u) << test.what;
        EXPECT_EQ(player("a") != nullptr, test.sounds) << test.what;
    }
    EXPECT_TRUE(messages().isEmpty());

    // A composition that is gone silences everything.
    compose({with([](AnimationLayer&) {})});
    controller.sync(document, "c", 2'000'000, true);
    ASSERT_EQ(controller.voiceCount(), 1u);
    document.animationAuthoring->compositions.clear();
    controller.sync(document, "c", 2'000'000, true);
    EXPECT_EQ(controller.voiceCount(), 0u);
}

TEST_F(AnimationAudioControllerTest, MissingOrReplacedMediaIsReportedOncePerLayer)
{
    const QString unrecorded = folder.filePath(QStringLiteral("unrecorded.wav"));
    test::writeAll(unrecorded, "x");
    AnimationMediaAsset loose = soundAsset("loose", unrecorded);
    loose.sourceBytes = 0; // only readability counts
    document.animationAuthoring->assets.push_back(loose);
    compose({soundLayer("a"), soundLayer("b", 0, 10'000'000, "loose")});
    controller.sync(document, "c", 0, true);
    EXPECT_EQ(controller.voiceCount(), 2u);

    // Replaced by a file of another size: silence and one message naming the asset.
    test::writeAll(tone, QByteArray(2000, 'r'));
    test::writeAll(unrecorded, "longer than before");
    for (int i = 0; i < 3; ++i)
        controller.sync(document, "c", 1000 * i, true);
    EXPECT_EQ(controller.voiceCount(), 1u);
    EXPECT_EQ(player("a"), nullptr);
    EXPECT_NE(player("b"), nullptr);
    const QStringList once{QStringLiteral("Audio media is missing or was replaced: song file")};
    EXPECT_EQ(messages(), once);

    // Another composition and back: the message comes again.
    compose({}, "other");
    controller.sync(document, "other", 0, true);
    controller.sync(document, "c", 0, true);
    EXPECT_EQ(messages(), once + once);

    // Relocated to an intact file, it plays again without a word.
    document.animationAuthoring->assets[0] = soundAsset("song", tone);
    controller.sync(document, "c", 0, true);
    EXPECT_NE(player("a"), nullptr);
    EXPECT_EQ(messages().size(), 2);
}

// The timeline loops from its end to its start: a layer that sounds at both has its sound looped
// there, and a voice on either side of the loop point a little before or after the timeline is in
// step, so the loop is not broken by a seek.
TEST_F(AnimationAudioControllerTest, ALayerThatSpansTheLoopPointLoopsItsSoundThere)
{
    const struct {
        const char* what;
        std::int64_t startUs;
        std::int64_t durationUs;
        std::int64_t offsetUs;
        std::pair<std::int64_t, std::int64_t> loop;
    } cases[] = {
        {"the whole timeline", 0, 10'000'000, 0, {10'000, 0}},
        {"from a place in its file", 0, 10'000'000, 250'000, {10'250, 250}},
        {"longer than the timeline", 0, 12'000'000, 0, {10'000, 0}},
        {"begins late", 1'000'000, 9'000'000, 0, {-1, -1}},
        {"ends early", 0, 9'000'000, 0, {-1, -1}},
    };
    for (const auto& c : cases) {
        AnimationLayer layer = soundLayer("a", c.startUs, c.durationUs);
        layer.sourceOffsetUs = c.offsetUs;
        compose({layer});
        controller.sync(document, "c", 5'000'000, true);
        ASSERT_NE(player("a"), nullptr) << c.what;
        EXPECT_EQ(player("a")->loop, c.loop) << c.what;
        controller.pauseAll();
        controller.sync(document, "c", 5'000'000, false);
    }

    compose({soundLayer("a")});
    FakePlayer& voice = *player("a");
    controller.sync(document, "c", 9'960'000, true);
    voice.position = 9'960;
    controller.sync(document, "c", 9'980'000, true);
    const std::size_t seeks = voice.seeks.size();
    voice.position = 10; // the voice went on at the loop's start a moment early
    controller.sync(document, "c", 9'990'000, true);
    voice.position = 9'995; // the timeline wrapped a moment before the voice
    controller.sync(document, "c", 20'000, true);
    voice.position = 40;
    controller.sync(document, "c", 40'000, true);
    EXPECT_EQ(voice.seeks.size(), seeks) << "a seek breaks the loop";
    voice.position = 3'000; // truly off
    controller.sync(document, "c", 60'000, true);
    EXPECT_EQ(voice.seeks.size(), seeks + 1);
}

// The picture waits while sound is about to start and nothing sounds yet, and goes by where a
// sounding voice is heard while that is within the drift allowance, either side of the loop point.
TEST_F(AnimationAudioControllerTest, ThePictureLearnsWhereASoundingVoiceIsHeard)
{
    AnimationLayer late = soundLayer("late", 2'000'000, 8'000'000);
    late.sourceOffsetUs = 500'000;
    compose({soundLayer("a"), late});
    controller.sync(document, "c", 3'000'000, true);
    FakePlayer& looping = *player("a");
    FakePlayer& other = *player("late");
    looping.awaiting = true;
    EXPECT_TRUE(controller.awaitingSound());
    EXPECT_FALSE(controller.soundTimeUs());
    EXPECT_FALSE(controller.soundOffsetUs(3'000'000));
    // Its first samples were played before the output says it sounds: as the picture stops
    // waiting, it goes on from where that voice is heard.
    looping.awaiting = false;
    looping.position = 3'210;
    EXPECT_FALSE(controller.soundTimeUs());
    EXPECT_EQ(controller.startedSoundTimeUs(), 3'210'000);
    looping.awaiting = true;
    other.sounding = true; // one voice sounds: the picture does not wait for the other
    EXPECT_FALSE(controller.awaitingSound());
    other.position = 1'600; // its file from 0.5 s on lies at 2 s on the timeline
    EXPECT_EQ(controller.soundTimeUs(), 3'100'000);
    EXPECT_EQ(controller.startedSoundTimeUs(), 3'100'000) << "a sounding voice comes first";
    other.sounding = false;
    looping.awaiting = false;
    looping.sounding = true;

    const struct {
        std::int64_t positionMs;
        std::int64_t timeUs;
        std::optional<std::int64_t> offsetUs;
    } cases[] = {
        {3'050, 3'000'000, 50'000},
        {2'950, 3'000'000, -50'000},
        {3'120, 3'000'000, 120'000},
        {3'130, 3'000'000, std::nullopt}, // a seek puts this one right
        {20, 9'990'000, 30'000},          // the voice went on at the loop's start first
        {9'990, 10'000, -20'000},         // the timeline did
    };
    for (const auto& c : cases) {
        looping.position = c.positionMs;
        EXPECT_EQ(controller.soundOffsetUs(c.timeUs), c.offsetUs) << c.positionMs << " ms at " << c.timeUs << " µs";
    }
    looping.position = 20;
    EXPECT_EQ(controller.soundTimeUs(), 20'000);
}

// The picture waits for the sound it starts with, and for a voice whose output came back; a layer
// that begins while it plays does not stop it.
TEST_F(AnimationAudioControllerTest, ThePictureWaitsOnlyForTheSoundItStartsWith)
{
    compose({soundLayer("first"), soundLayer("later", 2'000'000, 3'000'000)});
    controller.sync(document, "c", 0, true);
    FakePlayer& first = *player("first");
    first.awaiting = true;
    EXPECT_TRUE(controller.awaitingSound());
    first.awaiting = false;

    controller.sync(document, "c", 2'100'000, true);
    FakePlayer& later = *player("later");
    later.awaiting = true;
    EXPECT_FALSE(controller.awaitingSound()) << "a layer that began while playing";
    Q_EMIT later.outputReturned();
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller.awaitingSound()) << "its output came back";

    controller.sync(document, "c", 2'200'000, false);
    EXPECT_FALSE(controller.awaitingSound()) << "paused";
    controller.sync(document, "c", 2'200'000, true);
    EXPECT_TRUE(controller.awaitingSound()) << "played again";
}

TEST_F(AnimationAudioControllerTest, SeeksWaitUntilThePlayerCanSeek)
{
    newPlayersSeekable = false;
    AnimationLayer layer = soundLayer("a");
    layer.sourceOffsetUs = 250'000;
    compose({layer});
    controller.sync(document, "c", 1'000'000, false);
    FakePlayer* voice = player("a");
    ASSERT_NE(voice, nullptr);
    EXPECT_TRUE(voice->seeks.empty());
    controller.sync(document, "c", 2'000'000, true);
    EXPECT_TRUE(voice->seeks.empty());
    voice->finishLoading();
    EXPECT_EQ(voice->seeks, std::vector<std::int64_t>{2250}) << "one seek, to where the layer is now";
    EXPECT_EQ(voice->state, "playing");

    // A player failure names the asset, every time.
    voice->fail(QStringLiteral("decoder broke"));
    voice->fail(QStringLiteral("decoder broke"));
    QCoreApplication::processEvents();
    EXPECT_EQ(messages(), QStringList(2, QStringLiteral("song file: decoder broke")));

    // A layer pointed at another file restarts its voice on that file.
    const QString other = folder.filePath(QStringLiteral("other.wav"));
    test::writeAll(other, "other");
    document.animationAuthoring->assets[0] = soundAsset("song", other);
    controller.sync(document, "c", 2'000'000, true);
    EXPECT_EQ(voice->sources, (std::vector<QString>{tone, other}));
}

TEST_F(AnimationAudioControllerTest, WithoutAnOutputLayersStaySilentAndItIsReportedOncePerPlay)
{
    QSignalSpy unavailable(&controller, &AnimationAudioController::outputUnavailable);
    outputAvailable = false;
    compose({soundLayer("a"), soundLayer("b")});
    for (const std::int64_t timeUs : {0, 40'000, 80'000})
        controller.sync(document, "c", timeUs, true);
    EXPECT_EQ(unavailable.count(), 1) << "once for every layer and sync while it plays";
    controller.pauseAll();
    controller.sync(document, "c", 80'000, false);
    EXPECT_EQ(unavailable.count(), 1) << "not while paused";
    // Another message may have replaced it meanwhile: the next play tells again.
    compose({soundLayer("a")}, "other");
    controller.sync(document, "other", 0, true);
    controller.sync(document, "other", 40'000, true);
    EXPECT_EQ(controller.voiceCount(), 0u);
    EXPECT_EQ(unavailable.count(), 2);
    EXPECT_TRUE(messages().isEmpty());

    // An output that comes back sounds again; when it is lost later, that is reported anew.
    outputAvailable = true;
    controller.sync(document, "other", 0, true);
    EXPECT_EQ(controller.voiceCount(), 1u);
    outputAvailable = false;
    compose({soundLayer("a"), soundLayer("b")}, "other");
    controller.sync(document, "other", 0, true);
    EXPECT_EQ(controller.voiceCount(), 1u) << "the voice made before plays on";
    EXPECT_NE(player("a"), nullptr);
    EXPECT_EQ(unavailable.count(), 3);
}

// The thread that feeds the sound server asks for a raised priority, so that a machine whose every
// core is busy does not hold it up for longer than the streams hold. It has it where the system
// allows this process one, and runs at the ordinary one otherwise.
TEST(SoundThread, RunsAtARaisedPriorityWhereTheSystemAllowsOne)
{
    int soundThreadNice = 0;
    QMetaObject::invokeMethod(
        audioSystemRoom(), [&soundThreadNice] { soundThreadNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); },
        Qt::BlockingQueuedConnection);
    int raised = -1;
    std::thread([&raised] { raised = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -11); }).join();
    EXPECT_EQ(soundThreadNice, raised == 0 ? -11 : 0);
}

} // namespace
} // namespace orvane

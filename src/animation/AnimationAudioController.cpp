/*
 * Keeps the preview's sound in step with the timeline, with one player for each layer that sounds
 * at the current time. sync() drops everything when the composition changes, has the voices of the
 * sounding layers made or updated, removes the rest and only then sends its messages. Players
 * answer later through signals, which finish a seek that had to wait or are passed on as messages
 * from the event loop. The time queries go the other way and turn a player's position into
 * timeline time, so that a picture can follow what is heard. Without an output, a timer can search
 * until one appears.
 */
#include "animation/AnimationAudioController.h"

#include "animation/AnimationAudio.h"
#include "animation/AnimationMediaStore.h"
#include "animation/PcmAudioPlayer.h"
#include "model/AnimationModel.h"
#include "model/ProjectLimits.h"
#include "sound/AudioSystem.h"
#include "sound/SoundConnection.h"
#include "sound/SoundDevices.h"

#include <QMetaObject>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace orvane {

namespace {

// Up to this difference a playing voice is left alone, since each seek would be heard as a break.
// soundOffsetUs() uses the same bound.
constexpr std::int64_t kDriftMs = 120;
// How often the preview that runs silent for want of an output looks for one; the connection is
// asked to try the server each time, so one that starts is found within about this long.
constexpr int kOutputSearchMs = 400;
// Kept in the same set as the ids of layers already warned about, so this message too is sent once
// until the composition changes.
constexpr const char* kVoiceLimitKey = "voice-limit";
constexpr const char* kVoiceLimitMessage =
    "Preview supports up to 8 simultaneous audio tracks. Reduce overlapping tracks.";

} // namespace

// Gives null when the system has no default output; syncLayers() then reports the output as
// missing. The voice owns the player and may delete it before its parent goes.
AnimationAudioPlayer* makeMediaAudioPlayer(QObject* parent)
{
    const SoundDevice device = defaultAudioOutput();
    if (device.isNull())
        return nullptr;
    return new PcmAudioPlayer(device, parent);
}

// A layer's player together with what the last sync wanted of it. Signals that come between two
// syncs act on these wishes.
struct AnimationAudioController::Voice {
    // Deleting the player at once also cuts its connections, so no late signal reaches a voice
    // that is gone.
    std::unique_ptr<AnimationAudioPlayer> player;
    QString source;
    // Where in the media file, not on the timeline, the player should be.
    std::int64_t targetMs = 0;
    // The wanted state; the player itself may still be loading.
    bool playing = false;
    // A seek is owed. Whichever comes first with a seekable player, a sync or the player's
    // signals, makes it and clears this.
    bool needsSeek = false;
    float volume = 1.0f;
    // Where the layer's sound lies on the timeline, as of the last sync.
    std::int64_t startUs = 0;
    std::int64_t sourceOffsetUs = 0;
    std::int64_t loopUs = 0; // the timeline's length when the sound loops with it, else 0
    // The picture waits for this voice's sound to start: it plays from the start of playback, or
    // again after its output came back. A voice that starts while the picture runs does not stop it.
    bool awaited = false;
};

AnimationAudioController::AnimationAudioController(QObject* parent, AnimationAudioPlayerFactory makePlayer)
    : QObject(parent), makePlayer_(makePlayer ? std::move(makePlayer) : AnimationAudioPlayerFactory(makeMediaAudioPlayer)),
      systemOutputs_(!makePlayer)
{
    // Only set up here; sync() starts it when a voice could get no player.
    outputSearch_.setInterval(kOutputSearchMs);
    connect(&outputSearch_, &QTimer::timeout, this, &AnimationAudioController::lookForOutput);
}

// The players go while the controller's other members still exist.
AnimationAudioController::~AnimationAudioController() { voices_.clear(); }

// The pointer stays owned by the voice, and the next sync may delete it. Null when the layer has
// no voice.
AnimationAudioPlayer* AnimationAudioController::playerOf(const std::string& layerId) const
{
    const auto found = voices_.find(layerId);
    return found == voices_.end() ? nullptr : found->second->player.get();
}

AnimationAudioController::Voice* AnimationAudioController::voiceFor(const std::string& layerId,
                                                                    const std::string& assetName)
{
    if (const auto found = voices_.find(layerId); found != voices_.end())
        return found->second.get();
    auto voice = std::make_unique<Voice>();
    voice->player.reset(makePlayer_(this));
    AnimationAudioPlayer* player = voice->player.get();
    // Nothing has been stored yet, so the next sync simply tries again.
    if (!player)
        return nullptr;
    // A player could be made, so an output is there: the search ends, and a later loss is reported
    // anew.
    outputMissingReported_ = false;
    outputSearch_.stop();
    const QString name = QString::fromStdString(assetName);
    // Queued: a receiver of the message may sync again, which can delete this very player.
    connect(player, &AnimationAudioPlayer::failed, this, [this, name](const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, message = name + QStringLiteral(": ") + text] { Q_EMIT errorOccurred(message); },
            Qt::QueuedConnection);
    });
    // Queued for the same reason.
    connect(player, &AnimationAudioPlayer::outputFailed, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Several voices can lose the same output together; the first one reports it and
                // the others stay quiet until sound is back.
                if (outputFailureReported_)
                    return;
                outputFailureReported_ = true;
                Q_EMIT outputFailed();
            },
            Qt::QueuedConnection);
    });
    connect(player, &AnimationAudioPlayer::audible, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                outputFailureReported_ = false;
                Q_EMIT outputBack();
            },
            Qt::QueuedConnection);
    });
    // The pointer may be out of date by the time the queued call runs. It is used only to find the
    // voice, and the player is touched only after voiceWith() has matched it.
    connect(player, &AnimationAudioPlayer::outputReturned, this, [this, layerId, player] {
        QMetaObject::invokeMethod(
            this, [this, layerId, player] { onOutputReturned(layerId, player); }, Qt::QueuedConnection);
    });
    // These two handlers emit nothing themselves, so they need no detour through the event loop.
    connect(player, &AnimationAudioPlayer::loaded, this, [this, layerId, player] { onLoaded(layerId, player); });
    connect(player, &AnimationAudioPlayer::becameSeekable, this,
            [this, layerId, player] { onSeekable(layerId, player); });
    return voices_.emplace(layerId, std::move(voice)).first->second.get();
}

// Checks the player as well as the layer: the voice may have been dropped and made again since the
// signal was sent, and the new one must not act on the old one's news.
AnimationAudioController::Voice* AnimationAudioController::voiceWith(const std::string& layerId,
                                                                     const AnimationAudioPlayer* player)
{
    const auto found = voices_.find(layerId);
    return found == voices_.end() || found->second->player.get() != player ? nullptr : found->second.get();
}

void AnimationAudioController::onLoaded(const std::string& layerId, AnimationAudioPlayer* player)
{
    Voice* voice = voiceWith(layerId, player);
    if (!voice)
        return;
    // The seek comes before play(), so that the sound does not begin at the wrong place. If the
    // player is not seekable yet, onSeekable() makes up for it.
    if (voice->needsSeek && player->isSeekable()) {
        voice->needsSeek = false;
        player->setPositionMs(voice->targetMs);
    }
    if (voice->playing)
        player->play();
    else if (!player->isStopped())
        player->pause();
}

void AnimationAudioController::onSeekable(const std::string& layerId, AnimationAudioPlayer* player)
{
    Voice* voice = voiceWith(layerId, player);
    if (voice && voice->needsSeek) {
        voice->needsSeek = false;
        player->setPositionMs(voice->targetMs);
    }
}

void AnimationAudioController::onOutputReturned(const std::string& layerId, AnimationAudioPlayer* player)
{
    // A voice that plays sounds again at once, where the timeline is, without a step of the user.
    if (Voice* voice = voiceWith(layerId, player); voice && voice->playing) {
        // Makes the picture wait again until this voice is heard.
        voice->awaited = true;
        // The position is set right here, so a seek still owed would only repeat it.
        voice->needsSeek = false;
        player->setPositionMs(voice->targetMs);
        player->play();
    }
    // Also done for a voice that is gone or paused, because the output itself is back for the
    // others.
    outputFailureReported_ = false;
    Q_EMIT outputBack();
}

void AnimationAudioController::lookForOutput()
{
    if (SoundDevices::current().defaultOutput.isNull()) {
        // Queued to the object that audioSystemRoom() gives, so hurry() runs in that object's
        // thread and this one does not wait for it.
        QMetaObject::invokeMethod(audioSystemRoom(), [] { SoundConnection::standard()->hurry(); }, Qt::QueuedConnection);
        return;
    }
    // Makes no voices itself; it only tells that an output is there, and the next sync creates the
    // players.
    outputSearch_.stop();
    outputMissingReported_ = false;
    Q_EMIT outputBack();
}

bool AnimationAudioController::awaitingSound() const
{
    bool awaiting = false;
    for (const auto& entry : voices_) {
        if (entry.second->player->isSounding())
            return false;
        // Gathered instead of returned at once, because a voice further on may already sound, and
        // one that sounds ends the waiting for all.
        awaiting = awaiting || (entry.second->awaited && entry.second->player->awaitingSound());
    }
    return awaiting;
}

bool AnimationAudioController::loadingSound() const
{
    bool loading = false;
    for (const auto& entry : voices_) {
        if (entry.second->player->isSounding())
            return false;
        // Same rule as in awaitingSound(): a voice that sounds outweighs others that still load.
        loading = loading || (entry.second->awaited && entry.second->player->loadingSound());
    }
    return loading;
}

std::int64_t AnimationAudioController::heardAtUs(const Voice& voice)
{
    // The reverse of targetMs in syncLayers(). A layer that starts at 2,000,000 with a source
    // offset of 500,000 and a player at 1500 ms is heard at 3,000,000.
    std::int64_t timeUs = voice.startUs + voice.player->positionMs() * 1000 - voice.sourceOffsetUs;
    if (voice.loopUs > 0)
        timeUs %= voice.loopUs;
    // A player still before the layer's source offset could give a time below zero.
    return std::max<std::int64_t>(timeUs, 0);
}

std::optional<std::int64_t> AnimationAudioController::soundTimeUs() const
{
    for (const auto& entry : voices_) {
        if (entry.second->player->isSounding())
            return heardAtUs(*entry.second);
    }
    return std::nullopt;
}

std::optional<std::int64_t> AnimationAudioController::startedSoundTimeUs() const
{
    if (const std::optional<std::int64_t> sounding = soundTimeUs())
        return sounding;
    // Nothing sounds now, so the position of a voice the picture waits for is used.
    for (const auto& entry : voices_) {
        if (entry.second->awaited)
            return heardAtUs(*entry.second);
    }
    return std::nullopt;
}

// Positive when the sound is ahead of `timeUs`. The first sounding voice found decides; the others
// are not asked.
std::optional<std::int64_t> AnimationAudioController::soundOffsetUs(std::int64_t timeUs) const
{
    for (const auto& entry : voices_) {
        const Voice& voice = *entry.second;
        if (!voice.player->isSounding())
            continue;
        std::int64_t offset = voice.startUs + voice.player->positionMs() * 1000 - voice.sourceOffsetUs - timeUs;
        // Either side of the loop point.
        if (voice.loopUs > 0) {
            // With a loop of 10,000,000, a timeline at 9,950,000 and a sound already round at
            // 30,000, the raw offset is -9,920,000. That is below minus half the loop, so one loop
            // is added and the sound is 80,000 ahead.
            offset %= voice.loopUs;
            if (offset > voice.loopUs / 2)
                offset -= voice.loopUs;
            else if (offset < -voice.loopUs / 2)
                offset += voice.loopUs;
        }
        // Too far apart to be even out by degrees, so no offset is given; while playing,
        // syncLayers() seeks at such a distance.
        if (std::llabs(offset) > kDriftMs * 1000)
            return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

namespace {

// The timeline loops from its end to its start while it plays: a layer that sounds at both gets
// its sound looped there. Media positions in milliseconds; -1 for none.
struct LayerLoop {
    std::int64_t endMs = -1;
    std::int64_t restartMs = -1;

    // How far apart two positions are along a sound that may loop.
    std::int64_t distance(std::int64_t a, std::int64_t b) const
    {
        const std::int64_t direct = std::llabs(a - b);
        if (endMs < 0)
            return direct;
        // Also measures across the loop point. With a loop from 0 to 10,000 ms, positions 9950 and
        // 30 are 9920 apart directly but only 80 the other way.
        const std::int64_t length = endMs - restartMs;
        return std::min<std::int64_t>({direct, std::llabs(a - b - length), std::llabs(a - b + length)});
    }
};

LayerLoop layerLoop(const AnimationComposition& composition, const AnimationLayer& layer)
{
    // Only a layer that covers the whole timeline sounds on both sides of the loop point; the
    // others get no loop.
    if (layer.startUs > 0 || animationLayerEndUs(layer) < composition.durationUs || composition.durationUs <= 0)
        return {};
    // The media positions that belong to the timeline's start and end. A layer from 0 with a
    // source offset of 2,000,000 in a composition of 10,000,000 loops from 12,000 ms back to 2000
    // ms.
    const std::int64_t restartMs = (layer.sourceOffsetUs - layer.startUs) / 1000;
    const std::int64_t endMs = (layer.sourceOffsetUs + composition.durationUs - layer.startUs) / 1000;
    return restartMs >= 0 && endMs > restartMs ? LayerLoop{endMs, restartMs} : LayerLoop{};
}

} // namespace

// Emits nothing: messages and the missing output go back to sync() through the references, because
// a receiver might sync again while the layers are being walked. Layers not entered in `active`
// lose their voice afterwards.
void AnimationAudioController::syncLayers(const ProjectDocument& document, std::int64_t timeUs, bool playing,
                                          std::set<std::string>& active, QStringList& messages,
                                          bool& outputMissing)
{
    if (!document.animationAuthoring)
        return;
    const AnimationAuthoring& authoring = *document.animationAuthoring;
    const AnimationComposition* composition = findAnimationComposition(authoring, compositionId_);
    if (!composition)
        return;
    const bool solo = animationSoloActive(*composition);
    for (const AnimationLayer& layer : composition->layers) {
        const AnimationMediaAsset* asset = findAnimationAsset(authoring, layer.assetId);
        // animationLayerSounds() comes first since it also turns away a null asset, which is
        // dereferenced below. The end is exclusive, so of two layers that adjoin only the later
        // one sounds at the seam.
        if (!animationLayerSounds(layer, asset, solo) || timeUs < layer.startUs || timeUs >= animationLayerEndUs(layer))
            continue;
        // Not entering the layer in `active` also silences a voice that was already playing the
        // old file. The warning comes once for each layer until the composition changes.
        if (!animationMediaFileUnchanged(*asset)) {
            if (warned_.insert(layer.id).second)
                messages.push_back(QStringLiteral("Audio media is missing or was replaced: %1")
                                       .arg(QString::fromStdString(asset->name)));
            continue;
        }
        // Counts the voices wanted now, not those left from the last sync. Layers are taken in the
        // composition's order, so the first ones keep their sound.
        if (active.size() >= kMaxAudioPreviewVoices) {
            if (warned_.insert(kVoiceLimitKey).second)
                messages.push_back(QString::fromUtf8(kVoiceLimitMessage));
            return;
        }
        Voice* made = voiceFor(layer.id, asset->name);
        if (!made) {
            if (!outputMissingReported_) {
                outputMissingReported_ = true;
                outputMissing = true;
            }
            continue;
        }
        active.insert(layer.id);
        Voice& voice = *made;
        AnimationAudioPlayer& player = *voice.player;
        // Timeline time to media position: at 3,000,000, a layer that starts at 2,000,000 with a
        // source offset of 500,000 is at 1500 ms.
        voice.targetMs = (layer.sourceOffsetUs + timeUs - layer.startUs) / 1000;
        // Set when playback starts and kept while it runs. A voice that first appears in the
        // middle of playback stays false, and a pause clears it.
        voice.awaited = playing && (voice.awaited || !wasPlaying_);
        voice.playing = playing;
        voice.startUs = layer.startUs;
        voice.sourceOffsetUs = layer.sourceOffsetUs;

        const QString source = QString::fromStdString(asset->path);
        const bool sourceChanged = voice.source != source;
        // A new source begins at its own start, so the seek is noted before the player gets it.
        if (sourceChanged) {
            voice.needsSeek = true;
            player.stop();
            voice.source = source;
            player.setSource(source);
        }
        voice.volume = static_cast<float>(layer.audioVolume);
        player.setVolume(voice.volume);
        const LayerLoop loop = layerLoop(*composition, layer);
        player.setLoop(loop.endMs, loop.restartMs);
        voice.loopUs = loop.endMs >= 0 ? composition->durationUs : 0;
        // A voice just past the loop point while the timeline is not yet, or the other way round,
        // is in step.
        if (sourceChanged || !playing || !wasPlaying_ || loop.distance(player.positionMs(), voice.targetMs) > kDriftMs)
            voice.needsSeek = true;
        if (playing)
            player.play();
        else if (!player.isStopped())
            player.pause();
        // If the player cannot seek yet, the wish stays and onLoaded() or onSeekable() fulfils it
        // with the latest target. While paused, every sync asks for a seek, so moving along the
        // timeline moves the players too.
        if (voice.needsSeek && player.isSeekable()) {
            voice.needsSeek = false;
            player.setPositionMs(voice.targetMs);
        }
    }
}

void AnimationAudioController::sync(const ProjectDocument& document, const std::string& compositionId,
                                    std::int64_t timeUs, bool playing)
{
    QStringList messages;
    bool outputMissing = false;
    try {
        // Voices and warnings are kept by layer id and must not carry over to another composition.
        // Clearing wasPlaying_ makes its first playing sync count as a start of playback.
        if (compositionId != compositionId_) {
            voices_.clear();
            warned_.clear();
            compositionId_ = compositionId;
            wasPlaying_ = false;
        }
        // Each start of playback tells again that it will be silent: the message may have been
        // replaced meanwhile.
        if (playing && !wasPlaying_)
            outputMissingReported_ = false;
        std::set<std::string> active;
        syncLayers(document, timeUs, playing, active, messages, outputMissing);
        // Erasing a voice deletes its player. With no composition found, `active` is empty and all
        // voices go.
        for (auto it = voices_.begin(); it != voices_.end();) {
            if (active.count(it->first))
                ++it;
            else
                it = voices_.erase(it);
        }
        // Set last, because syncLayers() compares with the state of the previous sync to recognize
        // a start.
        wasPlaying_ = playing;
    } catch (const std::exception& error) {
        messages.push_back(QString::fromUtf8(error.what()));
    }
    // Sent once the voices are settled, so a receiver may sync again at once.
    if (outputMissing) {
        if (systemOutputs_)
            outputSearch_.start();
        Q_EMIT outputUnavailable();
    }
    // The list is local, so a receiver that syncs again does not disturb this loop.
    for (const QString& message : messages)
        Q_EMIT errorOccurred(message);
}

// The voices and their loaded sources are kept. The next playing sync counts as a start and seeks
// each voice anew, and a player that finishes loading meanwhile stays silent because its wish is
// off.
void AnimationAudioController::pauseAll()
{
    for (auto& entry : voices_) {
        entry.second->playing = false;
        entry.second->player->pause();
    }
    wasPlaying_ = false;
}

} // namespace orvane

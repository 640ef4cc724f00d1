#pragma once

#include "model/ProjectDocument.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace orvane {

// One voice's player: it plays one file's sound on the audio output (a stand-in in tests).
class AnimationAudioPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void setSource(const QString& localPath) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool isStopped() const = 0;
    virtual bool isSeekable() const = 0;
    virtual std::int64_t positionMs() const = 0;
    virtual void setPositionMs(std::int64_t positionMs) = 0;
    virtual void setVolume(float volume) = 0;
    // While it plays, the sound goes from `endMs` straight on at `restartMs`, as the timeline that
    // loops there does, so the loop point is heard without a gap; -1 for none. A player that cannot
    // do that leaves the loop to the next seek.
    virtual void setLoop(std::int64_t endMs, std::int64_t restartMs)
    {
        Q_UNUSED(endMs);
        Q_UNUSED(restartMs);
    }
    // Told to play on an output that works, and nothing of it heard yet: its sound is about to
    // start. A player that cannot tell never waits.
    virtual bool awaitingSound() const { return false; }
    // Awaiting its sound, which is still being read from its file: its output has nothing to play
    // yet. The file's decoder bounds that wait itself.
    virtual bool loadingSound() const { return false; }
    // Its output plays its sound now (a server that stands still plays none).
    virtual bool isSounding() const { return false; }

Q_SIGNALS:
    void failed(const QString& error);
    void loaded();         // the media is loaded and ready to play
    void becameSeekable();
    // The audio output stopped working (the sound server went, say); the next play opens it anew.
    void outputFailed();
    // The output plays the sound: sent once after it was opened, and again after each new opening.
    void audible();
    // After the output failed, the sound server answers again; the next play opens a new output.
    void outputReturned();
};

// Makes a player under `parent`; the caller owns it. Null when there is no audio output to play on.
using AnimationAudioPlayerFactory = std::function<AnimationAudioPlayer*(QObject* parent)>;

// The program's player (PcmAudioPlayer, named "AnimationAudioPlayer") on the default audio
// output; null while the system offers no audio output device.
AnimationAudioPlayer* makeMediaAudioPlayer(QObject* parent);

// Sounds the audible layers of the open composition at the playhead: one voice per layer, at most
// eight, each kept on its file, position, volume and play state. Runs on the GUI thread; the
// editor calls sync on every refresh. Problems go out through errorOccurred, never as exceptions.
class AnimationAudioController : public QObject {
    Q_OBJECT

public:
    // An empty factory uses makeMediaAudioPlayer.
    explicit AnimationAudioController(QObject* parent = nullptr, AnimationAudioPlayerFactory makePlayer = {});
    ~AnimationAudioController() override;

    void sync(const ProjectDocument& document, const std::string& compositionId, std::int64_t timeUs, bool playing);
    // Pauses every voice; the next sync re-aligns them all.
    void pauseAll();

    // Sound of a voice told to play as playback started (or again after its output came back) is
    // about to start, and no voice sounds yet: the picture may wait for it, so that both start
    // together.
    bool awaitingSound() const;
    // Awaited sound that is still being read from its file (none sounds yet).
    bool loadingSound() const;
    // The time of the timeline that a sounding voice is heard at now; none while no voice sounds.
    std::optional<std::int64_t> soundTimeUs() const;
    // The same as the picture stops waiting for sound, else the time a voice it waited for is heard
    // at: the server reports the first samples played well after they began, and a starved output
    // plays in fits before it sounds steadily. None without either voice.
    std::optional<std::int64_t> startedSoundTimeUs() const;
    // How far a sounding voice is heard ahead of (or, negative, behind) the timeline's `timeUs`,
    // when that is within what sync lets a running voice drift; none otherwise.
    std::optional<std::int64_t> soundOffsetUs(std::int64_t timeUs) const;

    std::size_t voiceCount() const { return voices_.size(); }
    // The player of a layer's voice; null without one.
    AnimationAudioPlayer* playerOf(const std::string& layerId) const;

Q_SIGNALS:
    void errorOccurred(const QString& error);
    // No player could be made for an audible layer: the preview runs silent. Sent once while it
    // plays, and again at the next start of playback or after a player was made in between.
    void outputUnavailable();
    // A voice's audio output failed: the preview runs silent until playback starts again. Sent
    // once, and again only after sound played in between.
    void outputFailed();
    // A voice's output plays sound, or an output is there again, after no output was found or
    // one failed.
    void outputBack();

private:
    struct Voice;

    // Null when no player can be made.
    Voice* voiceFor(const std::string& layerId, const std::string& assetName);
    // The layer's voice while `player` is still its player; null otherwise.
    Voice* voiceWith(const std::string& layerId, const AnimationAudioPlayer* player);
    // The time of the timeline a voice is heard at now.
    static std::int64_t heardAtUs(const Voice& voice);
    void onLoaded(const std::string& layerId, AnimationAudioPlayer* player);
    void onSeekable(const std::string& layerId, AnimationAudioPlayer* player);
    void onOutputReturned(const std::string& layerId, AnimationAudioPlayer* player);
    // While the preview runs silent for want of an output: whether the server offers one now.
    void lookForOutput();
    void syncLayers(const ProjectDocument& document, std::int64_t timeUs, bool playing,
                    std::set<std::string>& active, QStringList& messages, bool& outputMissing);

    AnimationAudioPlayerFactory makePlayer_;
    std::map<std::string, std::unique_ptr<Voice>> voices_;
    std::string compositionId_;
    bool wasPlaying_ = false;
    std::set<std::string> warned_;
    bool outputMissingReported_ = false;
    bool outputFailureReported_ = false; // since sound last played
    // Only the program's own players play on the server's outputs, which are then looked for.
    bool systemOutputs_ = false;
    QTimer outputSearch_;
};

} // namespace orvane

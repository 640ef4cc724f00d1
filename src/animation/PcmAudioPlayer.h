#pragma once

#include "animation/AnimationAudioController.h"
#include "sound/SoundDevice.h"

#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

// A preview voice of our own. The bundled ffmpeg decodes the file's sound off the GUI thread, from
// the play position on and at most a few seconds ahead of it, as 16-bit stereo at the output's
// rate; a stream of the sound connection pulls it on the sound thread (SoundOutputStream.h). The GUI thread never calls into the sound server, so a stalled
// or vanished server can neither hold it nor crash it, and the decoders and the sink touch only
// state they share with the player, never the player itself.
//
// Positions follow the samples the sink reports played; a seek is at once what positionMs()
// answers. Seeking inside the decoded stretch only moves the read position; elsewhere the decode
// starts again there. A seek while it plays leaves what the output holds to play out and goes on
// after it, where the sound has reached by then, so the output never runs dry for it; one to less
// before the end than the output holds lets the output go and plays what is left at once. The end
// is the file's stated length until a decoder meets the end itself. Pausing lets
// the output go with what it holds; each play opens a new one, whose first samples fade in. The
// player is seekable once its file gave the first samples and was asked its length (then becameSeekable and loaded are
// sent); a file that cannot be decoded is reported once through failed, an output that fails once
// through outputFailed, and the server answering again after that through outputReturned; the next
// play then opens the default output anew. With a loop set, the decoding of the loop's start runs
// ahead, and the output goes on there from the loop's end sample by sample.
class PcmAudioPlayer final : public AnimationAudioPlayer {
public:
    // Plays on the server's default output at `device`'s preferred rate.
    PcmAudioPlayer(const SoundDevice& device, QObject* parent);
    // Cancels the decoding and lets the sink go; neither waits.
    ~PcmAudioPlayer() override;

    void setSource(const QString& localPath) override;
    void play() override;
    void pause() override;
    void stop() override;
    bool isStopped() const override { return stopped_; }
    bool isSeekable() const override { return loaded_; }
    std::int64_t positionMs() const override;
    void setPositionMs(std::int64_t positionMs) override;
    void setVolume(float volume) override;
    void setLoop(std::int64_t endMs, std::int64_t restartMs) override;
    bool awaitingSound() const override;
    bool loadingSound() const override;
    bool isSounding() const override;

    // Frames a second that the sound is decoded at and played with.
    int sampleRate() const { return rate_; }

    // What the player shares with one decoder, and with its sink; defined beside the player.
    struct Stream;
    struct Voice;
    // The file's length as its file states it, once asked.
    struct StatedLength;

private:
    void seekFrame(std::int64_t frame);
    // Reading goes on at `frame`: in a decoded stream that holds it, or in a new one.
    // A new one decodes from `from` on (at most `frame`), so that it meets the sound's end when that
    // lies between the two.
    void placeStreams(std::int64_t frame, std::int64_t from);
    void startStream(std::int64_t frame, std::int64_t from);
    void dropStream();
    // A stream from `frame` on that starts with `head` (the samples from there, if known) and
    // decodes the rest.
    std::shared_ptr<Stream> decodeFrom(std::int64_t frame, const std::vector<qint16>& head = {});
    // Where the sound ends as far as it is known; -1 while unknown.
    std::int64_t endOfSound() const;
    void learnEnd();
    void keepLoopHead();
    void startLoopStream(std::int64_t cursor);
    void dropLoopStream();
    // Takes over the loop's stream once the sink went on with it.
    void followLoop();
    void makeOutput();
    void forgetOutput();
    void watch();

    int rate_;
    std::shared_ptr<Voice> voice_;   // shared with the output thread
    std::shared_ptr<Stream> stream_; // shared with its decoder; null while none runs
    std::shared_ptr<Stream> loopStream_; // the loop's start, decoded ahead; null without a loop
    std::int64_t loopEndFrame_ = -1;
    std::int64_t loopStartFrame_ = -1;
    std::vector<qint16> loopHead_; // the loop's first seconds once heard; empty before
    QString path_;
    QTimer watch_;
    std::shared_ptr<StatedLength> statedLength_; // of the file; null without one
    // Where the sound ends: as a decoder met it, or else as the file states it; -1 while unknown.
    std::int64_t endFrame_ = -1;
    bool endDecoded_ = false;
    // A decoder that started here gave nothing: the sound ends there at the latest; -1 if none did.
    std::int64_t endBoundFrame_ = -1;
    bool outputMade_ = false;
    bool playing_ = false;
    bool stopped_ = true;
    bool loaded_ = false;
    bool decodeFailed_ = false;
    bool outputFailed_ = false;
    bool audible_ = false;
};

} // namespace orvane

#pragma once

#include "animation/AnimationAudioController.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

namespace orvane {

// The system's default audio output, looked up on the preview's output thread, so that a sound
// server that does not answer holds the GUI thread at most a few seconds, and only at the first
// look. Each call answers with the output last seen (none before the first answer) and asks
// again. Null while there is none.
QAudioDevice defaultPreviewOutput();

// A preview voice of our own. The bundled ffmpeg decodes the file's sound off the GUI thread, from
// the play position on and at most a few seconds ahead of it, as 16-bit stereo at the output's
// rate; a QAudioSink pulls it on a thread that every voice shares. The GUI thread never calls into
// the sound server, so a stalled or vanished server can neither hold it nor crash it, and the
// decoders and the sink touch only state they share with the player, never the player itself.
//
// Positions follow the samples the sink reports played; a seek is at once what positionMs()
// answers. Seeking inside the decoded stretch only moves the read position; elsewhere the decode
// starts again there. Pausing stops feeding the sink, whose short buffer plays out. The player is
// seekable once its file gave the first samples (then becameSeekable and loaded are sent); a file
// that cannot be decoded, and an output that fails, are each reported once through failed.
class PcmAudioPlayer final : public AnimationAudioPlayer {
public:
    PcmAudioPlayer(const QAudioDevice& device, QObject* parent);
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

    // Frames a second that the sound is decoded at and played with.
    int sampleRate() const { return format_.sampleRate(); }

    // What the player shares with one decoder, and with its sink; defined beside the player.
    struct Stream;
    struct Voice;

private:
    void seekFrame(std::int64_t frame);
    void startStream(std::int64_t frame);
    void dropStream();
    void makeOutput();
    void watch();

    QAudioDevice device_;
    QAudioFormat format_;
    std::shared_ptr<Voice> voice_;   // shared with the output thread
    std::shared_ptr<Stream> stream_; // shared with its decoder; null while none runs
    QString path_;
    QTimer watch_;
    std::int64_t endFrame_ = -1; // where the sound is known to end at the latest; -1 while unknown
    bool outputMade_ = false;
    bool playing_ = false;
    bool stopped_ = true;
    bool loaded_ = false;
    bool decodeFailed_ = false;
    bool outputFailed_ = false;
};

} // namespace orvane

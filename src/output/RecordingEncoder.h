#pragma once

#include "output/RecordingJournal.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <span>

namespace orvane {

// The first H.264 encoder of ours that an "ffmpeg -encoders" listing offers; empty for none.
QString chooseRecordingVideoEncoder(const QString& encoderList);
bool listsAacEncoder(const QString& encoderList);
// Raw RGB24 frames from standard input into videoPath, without sound, as a fragmented MP4 with a
// key frame every second that is written out fragment by fragment: a run cut off at any moment
// leaves a file that plays up to its last whole fragment.
QStringList recordingVideoArguments(const QString& encoderName, const QSize& frameSize, int fps,
                                    const QString& videoPath);
// The video stream copied and the raw stereo float sound encoded, both cut or padded to
// frames / fps seconds, into an MP4 whose index comes first; without audioPath the video alone.
QStringList recordingFinishingArguments(const QString& videoPath, const QString& audioPath, int audioSampleRate,
                                        std::int64_t frames, int fps, const QString& finishingPath);

// Turns the frames and the mixed sound of one screen recording into an MP4 file through a chain
// of ffmpeg runs: an encoder probe, the video run fed through a pipe, and a finishing run that
// copies the video and adds the raw sound file, if any. Everything is written beside the output
// under its name plus ".video.mp4", ".audio.f32" and ".finishing.mp4", and only the finished file
// takes the output name. Exactly one of completed and failed ends a chain that was not cancelled;
// after a failure the temporary files stay for the user. While the temporary files are written a
// note in the journal folder names them; an encoder destroyed before its chain ended (its program
// going away) leaves the note, so that a later start finishes the recording (RecordingRecovery).
// GUI thread only.
class RecordingEncoder : public QObject {
    Q_OBJECT

public:
    enum Stage { Idle = 0, Probing = 1, Video = 2, Finishing = 3 };

    // ffmpegBaseDirectory: where tools/ffmpeg lives; empty for beside the program. journalFolder:
    // where the note of the recording goes; empty for none.
    explicit RecordingEncoder(QString ffmpegBaseDirectory = {}, QString journalFolder = recordingJournalFolder());
    ~RecordingEncoder() override;
    RecordingEncoder(const RecordingEncoder&) = delete;
    RecordingEncoder& operator=(const RecordingEncoder&) = delete;

    // Frame sides must be even, at most 3840 × 2160 pixels in all, fps 1..60, the sound
    // 44100 or 48000 Hz.
    void start(const QString& outputPath, const QSize& frameSize, int fps, bool recordsAudio, int audioSampleRate);
    // True when the frame went to the video run; false while it is not taking frames, for a frame
    // of another size, and while two frames still wait in the pipe.
    bool writeFrame(const QImage& image);
    // Interleaved stereo at the recording's rate, appended to the sound file, which is handed to the
    // system about every second.
    bool writeAudio(std::span<const float> stereo);
    // Ends the video input; the chain then finishes on its own.
    void finishInput();
    // Stops whatever runs, without a signal; no file is removed, the note goes.
    void cancel();
    // Stops as cancel does and removes the temporary files, for a recording that holds nothing.
    void discard();

    int stage() const { return stage_; }
    bool finishing() const { return finishing_; }
    std::int64_t framesWritten() const { return framesWritten_; }
    bool recordsAudio() const { return recordsAudio_; }

Q_SIGNALS:
    void ready();
    void completed(const QString& path);
    void failed(const QString& message);

private:
    void fail(const QString& message);
    void handleProcessFinished(int result);
    // Kills a running process and closes the sound file; the note stays.
    void halt();
    void startVideo();
    void startFinishing();
    void commit();
    void readStandardError();

    const QString ffmpegBaseDirectory_;
    const QString journalFolder_;
    RecordingJournal journal_;
    int stage_ = Idle;
    QProcess process_;
    QFile audioFile_;
    QTimer timeout_;
    QMetaObject::Connection readyConnection_;
    QString outputPath_;
    QString videoPath_;
    QString audioPath_;
    QString finishingPath_;
    QString ffmpegPath_;
    QString encoderName_;
    QSize frameSize_;
    int fps_ = 25;
    int audioSampleRate_ = 48000;
    bool recordsAudio_ = false;
    bool finishing_ = false;
    std::int64_t framesWritten_ = 0;
    qint64 unflushedAudioBytes_ = 0;
    QByteArray stderrTail_;
};

} // namespace orvane

#pragma once

#include "output/RecordingClock.h"
#include "sound/SoundDevice.h"

#include <QDateTime>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QIODevice;

namespace orvane {

class MicrophoneCapture;
class RecordingAudioMix;
class RecordingEncoder;
class RecordingScreen;
class SystemAudioCapture;

struct ScreenRecordingOptions {
    QPointer<QScreen> screen;
    QRect region; // in the screen's own logical coordinates
    QString outputDirectory;
    int fps = 25;
    int audioSampleRate = 48000;
    bool systemAudio = true;
    bool microphone = false;
    SoundDevice microphoneDevice;
};

// "录屏_<yyyyMMdd_HHmmss>_<first 8 hex digits of id>.mp4".
QString recordingFileName(const QDateTime& localTime, const QUuid& id);

// Why recordings cannot be saved in `folder` (not a folder, a kernel or device folder, not
// writable), in the interface's language; nothing when they can. A folder not there yet is judged
// by the nearest one that is, in which a start makes it.
std::optional<QString> recordingFolderRefusal(const QString& folder);

// Free space (bytes; negative when unknown) that refuses a start, or stops a running recording.
bool isTooLittleSpaceToStart(std::int64_t bytesAvailable);
bool isTooLittleSpaceToGoOn(std::int64_t bytesAvailable);

// The frames one capture tick sends when frame `due` is due and `lastFrameIndex` was the last one
// sent: true for the newest picture, false for a repeat of the last sent one. At most four; the
// newest picture comes only as the frame that reaches `due`, so a stalled tick repeats first.
std::vector<bool> recordingFrameRounds(std::int64_t lastFrameIndex, std::int64_t due);

// Records a rectangle of one screen, with optional system sound and microphone, into an MP4
// file. State 0 idle, 1 starting, 2 recording, 3 stopping; each accepted recording ends with
// exactly one of saved and failed. A sound source that fails once frames are being recorded ends
// the recording as a stop does: the file keeps what was captured until then, and saved tells why
// it ended early. GUI thread only; the system sound and the microphone arrive on the sound thread
// and meet in the shared mixer, so a busy GUI thread neither delays nor drops them. A stop writes the frames still due up to that moment
// as repeats of the last picture before the file is finished, so the video lasts as long as the
// recording.
class ScreenRecordingService : public QObject {
    Q_OBJECT

public:
    enum State { Idle = 0, Starting = 1, Recording = 2, Stopping = 3 };

    // clock: the time base and capture tick; null for the steady clock with a precise timer.
    explicit ScreenRecordingService(QObject* parent = nullptr, std::unique_ptr<RecordingClock> clock = nullptr);
    ~ScreenRecordingService() override;
    ScreenRecordingService(const ScreenRecordingService&) = delete;
    ScreenRecordingService& operator=(const ScreenRecordingService&) = delete;

    // Ignored unless idle; a refused request answers with failed at once.
    void start(const ScreenRecordingOptions& options);
    // Ends a starting or running recording; the file follows through saved or failed.
    void stop();
    int state() const { return state_; }
    // The frames handed to the encoder so far; a busy machine's encoder may trail the clock.
    std::int64_t framesHanded() const { return lastFrameIndex_ + 1; }

Q_SIGNALS:
    void previewReady(const QImage& image);
    void stateChanged(int state);
    void progress(qint64 durationMs, qint64 skippedFrames);
    // interruption: the failure of a sound source that ended the recording; empty after a stop.
    void saved(const QString& path, const QString& interruption);
    void failed(const QString& message);

private:
    void setState(int state);
    void beginCapture();
    void captureTick();
    // Writes the repeats still due at the stop, as far as the encoder takes them, then ends the input.
    void drainFrames();
    std::int64_t elapsedMicroseconds() const;
    // More than two seconds of frames behind for a while: the encoder cannot keep up.
    bool isOverloaded(std::int64_t due);
    void failOverloaded();
    void onEncoderReady();
    bool writeAudioUntil(std::int64_t targetFrames);
    void fail(const QString& message);
    // A failure of the system sound or the microphone.
    void soundSourceFailed(const QString& message);
    // Stops the timers and every source; the encoder goes on.
    void haltCapture();
    // Stops the encoder; its files stay for the user unless they hold no frame.
    void stopEncoder();
    // Stop before any frame was taken: "录制过短" unless a failure came first.
    void endWithoutVideo();
    void scheduleFinalize();
    void finalize();

    ScreenRecordingOptions options_;
    int state_ = Idle;
    std::unique_ptr<RecordingScreen> screen_;
    std::unique_ptr<RecordingEncoder> encoder_;
    std::unique_ptr<MicrophoneCapture> microphone_;
    std::unique_ptr<SystemAudioCapture> systemAudio_;
    std::shared_ptr<RecordingAudioMix> mix_;
    std::unique_ptr<RecordingClock> clock_;
    QTimer firstFrameGuard_;
    std::int64_t originNs_ = -1; // on clock_, when frame 0 was due
    std::int64_t lastFrameIndex_ = -1;
    std::int64_t finalFrameIndex_ = -1;    // the last frame due at the stop
    std::int64_t lastDrainProgressNs_ = 0; // on clock_
    std::int64_t backlogSinceNs_ = -1;     // on clock_, while more than two seconds of frames are due
    std::int64_t lastDiskCheckSecond_ = -1;
    std::int64_t skippedFrames_ = 0;
    std::int64_t generation_ = 0;
    QSize screenSizeAtStart_;
    QSize frameSize_;
    QImage lastImage_;
    QString outputPath_;
    QString errorText_;
    QString interruption_;
    QMetaObject::Connection screenDestroyed_;
};

} // namespace orvane

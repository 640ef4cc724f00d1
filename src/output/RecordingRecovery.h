#pragma once

#include "output/RecordingJournal.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>

namespace orvane {

// Finishes, at a start of the program, the recordings whose program died while they ran: for each
// note of the journal folder that nobody holds any more, the video written until then (playable up
// to its last whole fragment) and the sound recorded until then go through the finishing run of a
// stop, cut to the video's length, and become the MP4 the recording would have been; the temporary
// files and the note go. A recording whose MP4 had already taken its name when its program died
// is done: only its leftovers and its note go, and it counts as recovered all the same. A note
// still held (a recording of another running instance, or an encoder run that outlived its
// program and still writes) is looked at again every second while this object lives. A video
// without a single frame holds nothing worth keeping: its files and note go without a word. A
// recording that cannot be finished (a folder that takes no file, a run that fails) is told and
// left as it was for the next start. GUI thread only; the tools run as child processes, one at a
// time.
class RecordingRecovery : public QObject {
    Q_OBJECT

public:
    // ffmpegBaseDirectory: where tools/ffmpeg lives; empty for beside the program.
    explicit RecordingRecovery(QString journalFolder = recordingJournalFolder(), QString ffmpegBaseDirectory = {},
                               QObject* parent = nullptr);
    ~RecordingRecovery() override;
    RecordingRecovery(const RecordingRecovery&) = delete;
    RecordingRecovery& operator=(const RecordingRecovery&) = delete;

    // Looks at the notes; the work goes on through the event loop.
    void start();
    // Nothing is being finished and no note is waited for.
    bool isDone() const { return stage_ == Idle && queue_.isEmpty() && !retry_.isActive(); }
    // Nothing is being finished and no note is left to look at now (a held one may be looked at
    // again later).
    bool isSettled() const { return stage_ == Idle && queue_.isEmpty(); }

Q_SIGNALS:
    void recovered(const QString& path);
    // The recording that was to become `path` stays as it was, its files beside that path, for the
    // next start; `reason` is the system's reason in the interface's language, a tool's own line,
    // or a text of ours (Chinese).
    void notFinished(const QString& path, const QString& reason);
    // The notes there were to look at have been looked at: sent each time that becomes true.
    void settled();

private:
    enum Stage { Idle, Probing, Finishing };

    void next();
    // Starts on the note just taken; false when it needed no tool run.
    bool beginEntry();
    // result: the exit code; -1 for a run that crashed, timed out or never started.
    void processEnded(int result);
    void startFinishing(std::int64_t frames);
    void commit();
    // The note taken is of a recording whose MP4 took its name: what is left of it goes.
    void completeFinished();
    // Removes the temporary files of the note taken, and the note.
    void dropEntry();
    // Lets go of the note taken, which stays with its files for the next start.
    void keepEntry(const QString& reason);

    const QString journalFolder_;
    const QString ffmpegBaseDirectory_;
    RecordingJournal journal_;
    QProcess process_;
    QTimer timeout_;
    QTimer retry_;
    QStringList queue_;
    QSet<QString> handled_;
    bool anyBusy_ = false;
    Stage stage_ = Idle;
    QString videoPath_;
    QString audioPath_;
    QString finishingPath_;
};

} // namespace orvane

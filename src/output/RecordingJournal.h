#pragma once

#include <QString>

class QProcess;

namespace orvane {

// What a later start needs to finish a recording that its program left behind.
struct RecordingJournalEntry {
    QString outputPath; // the temporary files extend it
    int fps = 25;
    int audioSampleRate = 48000;
    bool recordsAudio = false;

    // The temporary files, beside the output: the video as it comes, the raw sound, and the MP4
    // that takes the output's name once finished.
    QString videoPath() const { return outputPath + QStringLiteral(".video.mp4"); }
    QString audioPath() const { return outputPath + QStringLiteral(".audio.f32"); }
    QString finishingPath() const { return outputPath + QStringLiteral(".finishing.mp4"); }
};

// The per-user folder of the notes of recordings in progress; empty when there is none.
QString recordingJournalFolder();

// The note one recording in progress keeps in the journal folder. It is written when the recording
// starts writing files and removed when the recording ends, either way; only a recording whose
// program died leaves it behind. The note is locked for as long as its program or any encoder run
// it shared the lock with lives, so a note that can be locked is one nobody writes for any more,
// and a running instance never takes another instance's recording. Linux: flock on the note.
class RecordingJournal {
public:
    enum Claim { Taken, Busy, Gone };

    RecordingJournal() = default;
    // Lets go of the note, which stays: a recording that did not end is for a later start.
    ~RecordingJournal();
    RecordingJournal(const RecordingJournal&) = delete;
    RecordingJournal& operator=(const RecordingJournal&) = delete;

    // Writes and holds the note of a recording that starts; false when it could not.
    bool begin(const QString& folder, const RecordingJournalEntry& entry);
    // Takes a note found in the journal folder: Taken with its entry, Busy while it is held, Gone
    // when it went meanwhile. A note that does not read as one is removed and Gone.
    Claim claim(const QString& notePath);
    // The recording ended: the note goes.
    void end();
    // Lets go of the note, which stays.
    void release();

    const RecordingJournalEntry& entry() const { return entry_; }
    // The processes `process` starts from now on hold the note too, for as long as they run.
    void shareWith(QProcess& process) const;

private:
    QString path_;
    int fd_ = -1;
    RecordingJournalEntry entry_;
};

} // namespace orvane

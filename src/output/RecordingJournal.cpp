/*
 * Keeps a small JSON note on disk for a recording in progress and uses an flock on it to show
 * whether anyone still works on it. A note is obtained either by begin, which writes a new one, or
 * by claim, which locks an existing one; both leave the open, locked descriptor in fd_. From there
 * shareWith can extend the lock to child processes, end removes the note, and release or
 * destruction leaves it for a later claim.
 */
#include "output/RecordingJournal.h"

#include "storage/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

// begin writes these keys and parseEntry reads them: after a rename, notes already on disk no
// longer parse, and claim deletes them.
const QString kOutputKey = QStringLiteral("output");
const QString kFpsKey = QStringLiteral("fps");
const QString kSampleRateKey = QStringLiteral("audioSampleRate");
const QString kAudioKey = QStringLiteral("audio");

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// A write may take only part of the bytes: if 60 of 100 go out, the next round sends the remaining
// 40 from offset 60.
bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // A read error ends the loop like the end of the file; JSON cut short by it is then turned
        // down by parseEntry.
        if (got <= 0)
            return bytes;
        bytes.append(chunk, got);
    }
}

std::optional<RecordingJournalEntry> parseEntry(const QByteArray& bytes)
{
    const QJsonObject note = QJsonDocument::fromJson(bytes).object();
    RecordingJournalEntry entry;
    entry.outputPath = note.value(kOutputKey).toString();
    entry.fps = note.value(kFpsKey).toInt();
    entry.audioSampleRate = note.value(kSampleRateKey).toInt();
    entry.recordsAudio = note.value(kAudioKey).toBool();
    // Broken JSON gives an empty object, so the path is empty and not absolute; a missing fps
    // reads as 0 and fails the range.
    if (!QFileInfo(entry.outputPath).isAbsolute() || entry.fps < 1 || entry.fps > 60
        || (entry.audioSampleRate != 44100 && entry.audioSampleRate != 48000))
        return std::nullopt;
    return entry;
}

} // namespace

QString recordingJournalFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return base.isEmpty() ? QString() : QDir(base).filePath(QStringLiteral("recordings-in-progress"));
}

RecordingJournal::~RecordingJournal()
{
    release();
}

bool RecordingJournal::begin(const QString& folder, const RecordingJournalEntry& entry)
{
    release();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return false;
    const QString path = QDir(folder).filePath(QFileInfo(entry.outputPath).fileName() + QStringLiteral(".json"));
    // Written under another name and renamed: a note is never seen half written.
    const QString part = path + QStringLiteral(".part");
    // The lock belongs to this open file and follows it through the rename, so the note appears
    // under its final name already locked.
    const int fd = ::open(native(part).constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QJsonObject note{{kOutputKey, entry.outputPath},
                           {kFpsKey, entry.fps},
                           {kSampleRateKey, entry.audioSampleRate},
                           {kAudioKey, entry.recordsAudio}};
    // On disk before its name, and its name with the folder: a power cut leaves the note whole.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd, QJsonDocument(note).toJson(QJsonDocument::Compact))
        || ::fsync(fd) != 0 || ::rename(native(part).constData(), native(path).constData()) != 0) {
        ::unlink(native(part).constData());
        ::close(fd);
        return false;
    }
    syncFolder(folder);
    // Set only once everything succeeded: after a failure fd_ stays -1 and end has nothing to
    // remove.
    path_ = path;
    fd_ = fd;
    entry_ = entry;
    return true;
}

RecordingJournal::Claim RecordingJournal::claim(const QString& notePath)
{
    release();
    const QByteArray name = native(notePath);
    const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return Gone;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read before close, which may change errno.
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? Busy : Gone;
    }
    // Removed or renamed by its holder before the lock came free.
    struct stat opened = {};
    // Compares the locked file with the one now bearing the name; a lock on an unlinked file would
    // protect nothing.
    struct stat named = {};
    if (::fstat(fd, &opened) != 0 || ::stat(name.constData(), &named) != 0 || opened.st_ino != named.st_ino
        || opened.st_dev != named.st_dev) {
        ::close(fd);
        return Gone;
    }
    const std::optional<RecordingJournalEntry> entry = parseEntry(readAll(fd));
    if (!entry) {
        ::unlink(name.constData());
        ::close(fd);
        return Gone;
    }
    path_ = notePath;
    fd_ = fd;
    entry_ = *entry;
    return Taken;
}

void RecordingJournal::end()
{
    if (fd_ < 0)
        return;
    ::unlink(native(path_).constData()); // while still locked
    release();
}

void RecordingJournal::release()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
}

// Call it after begin or claim, since the descriptor is captured by value here. Parent and child
// share one flock, so release in the parent does not free the note while the child runs.
void RecordingJournal::shareWith(QProcess& process) const
{
    // Runs in the child between fork and exec: only the child keeps the descriptor open.
    process.setChildProcessModifier([fd = fd_] {
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, 0);
    });
}

} // namespace orvane

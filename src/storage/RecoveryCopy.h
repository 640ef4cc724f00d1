#pragma once

#include "model/ProjectDocument.h"
#include "storage/ProjectFile.h"

#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane {

class ProjectSession;

// "<application data>/recovery": where the recovery copies of unsaved work are kept.
QString recoveryFolder();

// What a recovery copy holds beside the project: shown in the offer, and where the project belongs.
struct RecoveryCopyInfo {
    QString copyPath;    // the project's copy, in the project's own container
    QString projectName; // the project file's name, or "未保存" for a project never saved
    QString projectPath; // the file it was saved to or opened from; empty for a new one
    QString sourcePath;
    bool converted = false;
    QDateTime savedAt; // when the copy was written (UTC)
    // False when its description could not be read: what could be is kept, and savedAt is the
    // time of the copy's file.
    bool described = true;
    // Valid when the work went on after this copy and could not be kept: the time (UTC) of the
    // last change the copy lacks.
    QDateTime unkeptChangeAt;
};

// The copy of a process that is gone, held by this process (its lock taken) until it is
// restored, removed or let go, so no other instance offers it meanwhile.
class OrphanedRecovery {
public:
    OrphanedRecovery(QString base, int lockFd, RecoveryCopyInfo info);
    ~OrphanedRecovery(); // lets the copy go, for a later start to offer
    OrphanedRecovery(const OrphanedRecovery&) = delete;
    OrphanedRecovery& operator=(const OrphanedRecovery&) = delete;

    const RecoveryCopyInfo& info() const { return info_; }
    const QString& base() const { return base_; }
    // Deletes the copy: it is not wanted. A copy that cannot be deleted stays held.
    void remove();
    // Gives the lock to the caller, who holds the copy from then on; -1 when none is held.
    int handOverLock();

private:
    QString base_; // the folder and the copy's name without suffix
    int lockFd_ = -1;
    RecoveryCopyInfo info_;
};

// The copies in `folder` whose processes are gone, newest first, each held. A copy whose
// description cannot be read is offered with what can be; leftover locks and descriptions of
// processes that left no copy are removed.
std::vector<std::unique_ptr<OrphanedRecovery>> takeOrphanedRecoveries(const QString& folder);

// Keeps a recovery copy of the session's unsaved work in `folder`: while the project has unsaved
// changes, every `intervalMs` a snapshot of the document (shared, not copied) is written on a
// worker thread, durably, in the project's own container. The copy is removed when the project
// is no longer modified (saved, replaced) and by discard(). A copy left behind by a process that
// ended without discard() (a signal, a lost display, a crash) is offered at the next start.
// A copy that cannot be written takes the former one with it, so that what a later start offers
// is never older than the last copy written, and is tried again at the next interval. Where the
// former copy cannot be removed (a read-only folder), the settings keep a mark that it is older
// than the work, with the time of the last change it lacks, and its offer says so.
class RecoveryKeeper : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultIntervalMs = 30'000;

    RecoveryKeeper(ProjectSession& session, QString folder, int intervalMs = kDefaultIntervalMs,
                   QObject* parent = nullptr);
    ~RecoveryKeeper() override; // waits for a write in flight; the copy stays unless discarded

    enum class Attempt {
        Interval, // as the timer writes it: a failure takes the former copy with it, to be tried again
        Last,     // the process ends: a failure keeps the former copy, marked as older than the work
    };
    // Writes the copy now on this thread when the one on disk is older than the project. A copy is
    // written whole (the project and its description) or not at all. Errors are logged.
    void writeNow(Attempt attempt = Attempt::Last);
    // Removes the copy and writes no more: the unsaved changes were given up.
    void discard();
    // Opens the copy in the session as the unsaved work of its project; the copy becomes this
    // keeper's. False with the reason when it cannot be read (the copy is then left as it is).
    bool restore(OrphanedRecovery& orphan, QString* error = nullptr);
    // The same with the copy already read (loadProjectFile of its copyPath), for a caller that
    // reads it on a worker.
    bool restore(OrphanedRecovery& orphan, ProjectLoadResult loaded, QString* error = nullptr);

    // Writes the newest unsaved state the session has had, unless the copy on disk holds it
    // already or the work was given up. For a thread that must not wait on the GUI thread (a
    // termination signal while the display hangs) and for the exit handlers: callable from any
    // thread, at any time, also after the keeper is gone. A failure only logs; the former copy stays.
    std::function<void()> writerForAnyThread() const;

    // The copy of this process ("<folder>/<pid>-<random>.vdx"); it exists only while kept.
    QString copyPath() const;
    bool hasCopy() const;

Q_SIGNALS:
    // A write ended; `error` is empty when the copy on disk is now that of the revision written.
    void copyWritten(const QString& error);
    // Copies cannot be written for `reason`: said once for a run of failures with one reason.
    void copyFailing(const QString& reason);
    // A copy was written again after copyFailing.
    void copyRecovered();

private:
    struct Snapshot {
        ProjectDocument document;
        QJsonObject metadata;
        RecoveryCopyInfo info;
        std::uint64_t revision = 0;
        QDateTime changedAt; // when the session reached this revision (UTC)
    };
    // What the keeper's writers share, whichever thread they run on. Every write of the copy, and
    // its removal, holds the mutex.
    struct Shared {
        std::mutex writing; // held through every write of the copy, and its removal
        std::mutex state;   // held briefly, for the fields below
        QString base;
        std::shared_ptr<const Snapshot> latest; // the newest state worth keeping; null: none
        std::optional<std::uint64_t> onDisk;    // the revision of the copy on disk
    };
    // Writes `taken` unless the copy on disk holds its revision, or (with `onlyIfLatest`) it is
    // no longer the newest state worth keeping: its error, or nothing.
    static QString writeShared(Shared& shared, const Snapshot& taken, bool onlyIfLatest);
    // The session's state as the newest to keep, or none (nothing unsaved, or given up).
    void publish();
    Snapshot snapshot() const;
    // When the session reached its current revision (UTC).
    QDateTime lastChangeAt() const;
    bool needsCopy() const;
    void tick();
    void onWritten();
    // Takes the lock of a copy of this process's own; the system's reason when it cannot.
    QString takeOwnLock();
    // Whether the copy's lock is held, taken now if need be; a failure is said as a write's.
    bool ensureLock();
    // The outcome of a write of `taken`.
    void settle(const QString& error, const Snapshot& taken, Attempt attempt);
    // Says that copies fail for `reason`, once for a run of them, and marks each copy left on disk
    // as lacking the changes up to `changedAt`.
    void fail(const QString& reason, const QDateTime& changedAt);
    // Removes the copy; in a folder that takes no writes it stays, and so does what is known of it.
    void removeCopy();
    // Removes the restored copy that could not be made this keeper's own, once this keeper's copy
    // or the end of the work makes it needless.
    void releaseAdopted();
    void waitForWrite();

    ProjectSession& session_;
    QString folder_;
    QString base_;
    int lockFd_ = -1;
    bool discarded_ = false;
    std::uint64_t writtenRevision_ = 0;
    bool written_ = false;
    bool writing_ = false;
    QString failing_; // the reason last said by copyFailing, until a copy is written again
    std::shared_ptr<const Snapshot> writingSnapshot_;
    std::uint64_t changedRevision_ = 0;
    QDateTime changedAt_;   // when the session last changed its revision (UTC)
    QDateTime markedOlder_; // the time of the mark in the settings; invalid: no mark
    // A restored copy that stayed where its process left it (its folder took no renames).
    QString adoptedBase_;
    int adoptedLockFd_ = -1;
    QDateTime adoptedMarked_;
    QTimer timer_;
    QFutureWatcher<QString> watcher_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace orvane

#include "storage/RecoveryCopy.h"

#include "model/ProjectSession.h"
#include "model/SystemErrorText.h"
#include "storage/DurableFile.h"
#include "storage/ProjectFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

const QString kCopySuffix = QStringLiteral(".vdx");
const QString kInfoSuffix = QStringLiteral(".json");
const QString kLockSuffix = QStringLiteral(".lock");
// Settings group of the marks of copies older than the work they were kept for, by copy name.
const QString kOlderMarks = QStringLiteral("recovery/olderCopies");

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

// The lock of a copy, taken without waiting; -1 while its process holds it. A lock file is
// removed only by whoever holds it, so the one taken is checked to still be the file's.
int takeLock(const QString& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(nativePath(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // In a folder that takes no writes (a read-only mount) a lock that is there still locks.
        if (fd < 0 && (errno == EROFS || errno == EACCES))
            fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        struct stat held = {};
        struct stat named = {};
        if (::fstat(fd, &held) == 0 && ::stat(nativePath(path).constData(), &named) == 0
            && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd); // removed by its former holder meanwhile: take the new file's
    }
    return -1;
}

// The folder, owner-only when this makes it. Whatever is in its place already keeps its mode: a
// folder the user made, or a file that is no folder at all.
void makeOwnFolder(const QString& folder)
{
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    QDir().mkpath(QFileInfo(absolute).path());
    ::mkdir(nativePath(absolute).constData(), 0700);
}

// The description first: a copy without it is never offered.
void removeFiles(const QString& base)
{
    QFile::remove(base + kInfoSuffix);
    QFile::remove(base + kCopySuffix);
    QFile::remove(previousVersionPath(base + kCopySuffix));
}

QJsonObject infoObject(const RecoveryCopyInfo& info)
{
    return QJsonObject{{QStringLiteral("projectName"), info.projectName},
                       {QStringLiteral("projectPath"), info.projectPath},
                       {QStringLiteral("sourcePath"), info.sourcePath},
                       {QStringLiteral("converted"), info.converted},
                       {QStringLiteral("savedAt"), info.savedAt.toString(Qt::ISODateWithMs)}};
}

QDateTime parseTime(const QJsonValue& value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

// The copy's description as it is written, or nothing when it would not read back whole: written
// late in the process's teardown, a description can come out empty.
std::optional<QByteArray> describe(const RecoveryCopyInfo& info)
{
    const QJsonObject object = infoObject(info);
    if (!info.savedAt.isValid() || parseTime(object.value(QLatin1String("savedAt"))) != info.savedAt)
        return std::nullopt;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The copy's description, or nothing when there is no copy. A description that is missing or
// cannot be read gives what can be, with the time of the copy's file.
std::optional<RecoveryCopyInfo> readInfo(const QString& base)
{
    const QFileInfo copy(base + kCopySuffix);
    if (!copy.isFile())
        return std::nullopt;
    RecoveryCopyInfo info;
    info.copyPath = copy.filePath();
    QFile file(base + kInfoSuffix);
    QJsonParseError parsed{};
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &parsed) : QJsonDocument();
    const QJsonObject object = document.object();
    info.projectName = object.value(QLatin1String("projectName")).toString();
    info.projectPath = object.value(QLatin1String("projectPath")).toString();
    info.sourcePath = object.value(QLatin1String("sourcePath")).toString();
    info.converted = object.value(QLatin1String("converted")).toBool();
    info.savedAt = parseTime(object.value(QLatin1String("savedAt")));
    if (document.isObject() && parsed.error == QJsonParseError::NoError && info.savedAt.isValid())
        return info;
    info.described = false;
    info.savedAt = copy.lastModified().toUTC();
    return info;
}

QString markKey(const QString& base) { return kOlderMarks + QLatin1Char('/') + QFileInfo(base).fileName(); }

// The marks live in the settings: they must hold where the recovery folder takes no writes.
void writeOlderMark(const QString& base, const QDateTime& changedAt)
{
    QSettings settings;
    if (changedAt.isValid())
        settings.setValue(markKey(base), QStringList{QFileInfo(base).absoluteFilePath(),
                                                     changedAt.toString(Qt::ISODateWithMs)});
    else
        settings.remove(markKey(base));
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning("Cannot keep the mark of an older recovery copy in the settings.");
}

// Keeps the mark of the copy at `base` at `changedAt` (invalid: none); `marked` is the mark in
// place, and the settings are written only when it changes.
void updateOlderMark(const QString& base, QDateTime& marked, const QDateTime& changedAt)
{
    if (marked == changedAt)
        return;
    writeOlderMark(base, changedAt);
    marked = changedAt;
}

// The mark of each copy in `folder`; the marks of copies in it that are gone are dropped.
QHash<QString, QDateTime> readOlderMarks(const QString& folder)
{
    QHash<QString, QDateTime> marks;
    QSettings settings;
    settings.beginGroup(kOlderMarks);
    const QString inFolder = QFileInfo(folder).absoluteFilePath();
    bool dropped = false;
    for (const QString& name : settings.childKeys()) {
        const QStringList mark = settings.value(name).toStringList();
        const QString base = mark.value(0);
        if (QFileInfo(base).absolutePath() != inFolder)
            continue;
        if (!QFileInfo::exists(base + kCopySuffix)) {
            settings.remove(name);
            dropped = true;
            continue;
        }
        marks.insert(name, QDateTime::fromString(mark.value(1), Qt::ISODateWithMs));
    }
    if (dropped)
        settings.sync();
    return marks;
}

// Runs on a worker: the project first, its description after it, each durably. An older copy
// stays whole until the new one has replaced it; between the two the new project has the former
// description, which still reads.
QString writeCopy(const QString& base, const ProjectDocument& document, const QJsonObject& metadata,
                  const RecoveryCopyInfo& info)
{
    try {
        // The description is made and written aside first: without it nothing is replaced and
        // the former copy stays whole.
        const std::optional<QByteArray> description = describe(info);
        if (!description)
            return QStringLiteral("无法生成副本的说明。");
        DurableFile file(base + kInfoSuffix);
        if (!file.open(QIODevice::WriteOnly))
            return fileErrorText(file);
        writeProjectBytes(file, *description);
        const ProjectSaveResult saved = saveProjectFile(base + kCopySuffix, document, metadata);
        if (!saved.ok)
            return saved.error;
        // The save keeps the former copy for a project file; a recovery copy needs none.
        QFile::remove(previousVersionPath(base + kCopySuffix));
        if (!file.commit())
            return fileErrorText(file);
        return {};
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    }
}

} // namespace

QString recoveryFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/recovery");
}

OrphanedRecovery::OrphanedRecovery(QString base, int lockFd, RecoveryCopyInfo info)
    : base_(std::move(base)), lockFd_(lockFd), info_(std::move(info))
{
}

OrphanedRecovery::~OrphanedRecovery()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

void OrphanedRecovery::remove()
{
    removeFiles(base_);
    if (QFileInfo::exists(base_ + kCopySuffix))
        return; // held on: the copy is still there
    if (info_.unkeptChangeAt.isValid())
        writeOlderMark(base_, {});
    QFile::remove(base_ + kLockSuffix);
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = -1;
}

int OrphanedRecovery::handOverLock() { return std::exchange(lockFd_, -1); }

std::vector<std::unique_ptr<OrphanedRecovery>> takeOrphanedRecoveries(const QString& folder)
{
    std::vector<std::unique_ptr<OrphanedRecovery>> orphans;
    const QDir dir(folder);
    QStringList names;
    for (const QString& pattern : {kLockSuffix, kInfoSuffix, kCopySuffix})
        for (const QString& name : dir.entryList({QLatin1Char('*') + pattern}, QDir::Files))
            names << QFileInfo(name).completeBaseName();
    names.removeDuplicates();
    const QHash<QString, QDateTime> marks = readOlderMarks(folder);
    for (const QString& name : std::as_const(names)) {
        if (name.endsWith(QLatin1String(".previous")))
            continue;
        const QString base = dir.filePath(name);
        const int fd = takeLock(base + kLockSuffix);
        if (fd < 0)
            continue; // its process runs
        if (std::optional<RecoveryCopyInfo> info = readInfo(base)) {
            info->unkeptChangeAt = marks.value(name);
            orphans.push_back(std::make_unique<OrphanedRecovery>(base, fd, std::move(*info)));
            continue;
        }
        // A process that ended with nothing to keep.
        removeFiles(base);
        QFile::remove(base + kLockSuffix);
        ::close(fd);
    }
    std::sort(orphans.begin(), orphans.end(),
              [](const auto& a, const auto& b) { return a->info().savedAt > b->info().savedAt; });
    return orphans;
}

RecoveryKeeper::RecoveryKeeper(ProjectSession& session, QString folder, int intervalMs, QObject* parent)
    : QObject(parent), session_(session), folder_(std::move(folder))
{
    const QString reason = takeOwnLock();
    if (!reason.isEmpty())
        qWarning("%s", qUtf8Printable(reason));
    connect(&watcher_, &QFutureWatcher<QString>::finished, this, &RecoveryKeeper::onWritten);
    connect(&session_, &ProjectSession::stateChanged, this, [this] {
        publish();
        // Only a copy on disk is removed: the session's state changes far more often than a save.
        if ((written_ || !adoptedBase_.isEmpty()) && !session_.isModified() && !watcher_.isRunning())
            removeCopy();
    });
    connect(&session_, &ProjectSession::documentChanged, this, &RecoveryKeeper::publish);
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, &RecoveryKeeper::tick);
    // Without its lock no copy is written (it would be offered to other instances while this one
    // runs): the lock is tried again at each interval while there is work to keep.
    timer_.start();
}

RecoveryKeeper::~RecoveryKeeper()
{
    waitForWrite();
    if (adoptedLockFd_ >= 0)
        ::close(adoptedLockFd_); // the restored copy stays for the next start
    if (lockFd_ < 0)
        return;
    if (!hasCopy())
        QFile::remove(base_ + kLockSuffix);
    ::close(lockFd_);
}

QString RecoveryKeeper::takeOwnLock()
{
    makeOwnFolder(folder_);
    int failure = 0;
    for (int attempt = 0; attempt < 3 && lockFd_ < 0; ++attempt) {
        base_ = QDir(folder_).filePath(QStringLiteral("%1-%2")
                                           .arg(QCoreApplication::applicationPid())
                                           .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        lockFd_ = takeLock(base_ + kLockSuffix);
        failure = errno;
    }
    {
        const std::lock_guard writing(shared_->writing);
        shared_->base = base_;
    }
    if (lockFd_ >= 0)
        return {};
    // The system says only that a part of the path is no folder; a file in the folder's own place
    // is named as what it is.
    const QFileInfo place(folder_);
    if (place.exists() && !place.isDir())
        return QStringLiteral("%1 是一个文件，不是文件夹").arg(QDir::toNativeSeparators(folder_));
    return QStringLiteral("无法在 %1 中锁定恢复副本：%2").arg(QDir::toNativeSeparators(folder_), systemErrorText(failure));
}

bool RecoveryKeeper::ensureLock()
{
    if (lockFd_ >= 0)
        return true;
    const QString reason = takeOwnLock();
    if (!reason.isEmpty()) {
        fail(reason, lastChangeAt());
        return false;
    }
    publish();
    return true;
}

QString RecoveryKeeper::copyPath() const { return base_ + kCopySuffix; }

bool RecoveryKeeper::hasCopy() const
{
    return QFileInfo::exists(base_ + kCopySuffix) && QFileInfo::exists(base_ + kInfoSuffix);
}

RecoveryKeeper::Snapshot RecoveryKeeper::snapshot() const
{
    Snapshot taken{session_.document(), session_.metadata(), {}, session_.revision(), {}};
    RecoveryCopyInfo& info = taken.info;
    info.projectPath = session_.projectPath();
    info.sourcePath = session_.sourcePath();
    info.converted = session_.isConverted();
    const QString shown = info.projectPath.isEmpty() ? info.sourcePath : info.projectPath;
    info.projectName = !session_.cloudProjectName().isEmpty() ? session_.cloudProjectName()
                                                               : (shown.isEmpty() ? QString() : QFileInfo(shown).fileName());
    info.savedAt = QDateTime::currentDateTimeUtc();
    taken.changedAt = lastChangeAt();
    return taken;
}

QDateTime RecoveryKeeper::lastChangeAt() const
{
    return changedRevision_ == session_.revision() && changedAt_.isValid() ? changedAt_ : QDateTime::currentDateTimeUtc();
}

void RecoveryKeeper::publish()
{
    if (session_.revision() != changedRevision_) {
        changedRevision_ = session_.revision();
        changedAt_ = QDateTime::currentDateTimeUtc();
    }
    // A copy of the document shares its buffers: keeping the newest one costs a few counts.
    std::shared_ptr<const Snapshot> latest;
    if (lockFd_ >= 0 && !discarded_ && session_.isModified())
        latest = std::make_shared<const Snapshot>(snapshot());
    const std::lock_guard lock(shared_->state);
    shared_->latest = std::move(latest);
}

QString RecoveryKeeper::writeShared(Shared& shared, const Snapshot& taken, bool onlyIfLatest)
{
    const std::lock_guard writing(shared.writing);
    {
        const std::lock_guard lock(shared.state);
        if (shared.onDisk == taken.revision)
            return {};
        if (onlyIfLatest && (!shared.latest || shared.latest->revision != taken.revision))
            return {};
    }
    const QString error = writeCopy(shared.base, taken.document, taken.metadata, taken.info);
    const std::lock_guard lock(shared.state);
    if (error.isEmpty())
        shared.onDisk = taken.revision;
    return error;
}

std::function<void()> RecoveryKeeper::writerForAnyThread() const
{
    return [shared = shared_] {
        std::shared_ptr<const Snapshot> latest;
        {
            const std::lock_guard lock(shared->state);
            latest = shared->latest;
        }
        if (!latest)
            return;
        Snapshot taken = *latest;
        taken.info.savedAt = QDateTime::currentDateTimeUtc();
        const QString error = writeShared(*shared, taken, true);
        if (!error.isEmpty())
            qWarning("Recovery copy not written: %s", qUtf8Printable(error));
    };
}

bool RecoveryKeeper::needsCopy() const
{
    return lockFd_ >= 0 && !discarded_ && session_.isModified() && (!written_ || writtenRevision_ != session_.revision());
}

void RecoveryKeeper::tick()
{
    if (watcher_.isRunning() || discarded_ || !session_.isModified() || !ensureLock() || !needsCopy())
        return;
    // The snapshot shares the session's buffers; the worker never reads the live document.
    writingSnapshot_ = std::make_shared<const Snapshot>(snapshot());
    writing_ = true;
    watcher_.setFuture(QtConcurrent::run([shared = shared_, taken = writingSnapshot_] {
        return writeShared(*shared, *taken, false);
    }));
}

void RecoveryKeeper::onWritten()
{
    if (!writing_)
        return;
    writing_ = false;
    const QString error = watcher_.result();
    const std::shared_ptr<const Snapshot> taken = std::move(writingSnapshot_);
    settle(error, *taken, Attempt::Interval);
    if (discarded_ || !session_.isModified())
        removeCopy();
    Q_EMIT copyWritten(error);
}

void RecoveryKeeper::settle(const QString& error, const Snapshot& taken, Attempt attempt)
{
    if (error.isEmpty()) {
        written_ = true;
        writtenRevision_ = taken.revision;
        updateOlderMark(base_, markedOlder_, {});
        releaseAdopted();
        if (!failing_.isEmpty()) {
            failing_.clear();
            Q_EMIT copyRecovered();
        }
        return;
    }
    // The copy on disk holds older work than the project now has: offered after a crash it would
    // pass for the unsaved work. Between intervals it goes, and the next one tries again; at the
    // end nothing follows, and it is the most there is to keep. Either way what stays is marked.
    if (attempt == Attempt::Interval)
        removeCopy();
    fail(error, taken.changedAt);
}

void RecoveryKeeper::fail(const QString& reason, const QDateTime& changedAt)
{
    qWarning("Recovery copy not written: %s", qUtf8Printable(reason));
    if (lockFd_ >= 0 && QFileInfo::exists(copyPath()))
        updateOlderMark(base_, markedOlder_, changedAt);
    if (!adoptedBase_.isEmpty())
        updateOlderMark(adoptedBase_, adoptedMarked_, changedAt);
    if (reason != failing_) {
        failing_ = reason;
        Q_EMIT copyFailing(reason);
    }
}

void RecoveryKeeper::waitForWrite()
{
    if (!writing_)
        return;
    watcher_.waitForFinished();
    onWritten();
}

void RecoveryKeeper::writeNow(Attempt attempt)
{
    waitForWrite();
    if (discarded_ || !session_.isModified() || !ensureLock() || !needsCopy())
        return;
    const Snapshot taken = snapshot();
    settle(writeShared(*shared_, taken, false), taken, attempt);
}

void RecoveryKeeper::discard()
{
    discarded_ = true;
    publish();
    timer_.stop();
    waitForWrite();
    removeCopy();
}

void RecoveryKeeper::removeCopy()
{
    releaseAdopted();
    const std::lock_guard writing(shared_->writing);
    removeFiles(base_);
    // In a read-only folder the copy stays, and so does what is known of it.
    if (QFileInfo::exists(copyPath()))
        return;
    {
        const std::lock_guard lock(shared_->state);
        shared_->onDisk.reset();
    }
    written_ = false;
    updateOlderMark(base_, markedOlder_, {});
}

void RecoveryKeeper::releaseAdopted()
{
    if (adoptedBase_.isEmpty())
        return;
    removeFiles(adoptedBase_);
    if (QFileInfo::exists(adoptedBase_ + kCopySuffix))
        return;
    updateOlderMark(adoptedBase_, adoptedMarked_, {});
    QFile::remove(adoptedBase_ + kLockSuffix);
    if (adoptedLockFd_ >= 0)
        ::close(adoptedLockFd_);
    adoptedLockFd_ = -1;
    adoptedBase_.clear();
}

bool RecoveryKeeper::restore(OrphanedRecovery& orphan, QString* error)
{
    return restore(orphan, loadProjectFile(orphan.info().copyPath), error);
}

bool RecoveryKeeper::restore(OrphanedRecovery& orphan, ProjectLoadResult loaded, QString* error)
{
    if (!loaded.document) {
        if (error)
            *error = loaded.error;
        return false;
    }
    waitForWrite();
    const RecoveryCopyInfo info = orphan.info();
    if (!session_.restoreUnsavedProject(std::move(*loaded.document), loaded.metadata, info.projectPath,
                                        info.sourcePath, info.converted, error))
        return false;
    // The copy becomes this process's own: whatever happens next, it stays on disk. The opened
    // document keeps reading its frames from the file it opened, renamed or not. A copy without
    // its description is written whole at the next interval. One that cannot be moved (a folder
    // that takes no writes) is held where it is, until this keeper's own copy replaces it.
    bool moved = false;
    bool whole = false;
    {
        const std::lock_guard writing(shared_->writing);
        moved = lockFd_ >= 0
                && ::rename(nativePath(orphan.base() + kCopySuffix).constData(), nativePath(base_ + kCopySuffix).constData()) == 0;
        whole = moved && info.described
                && ::rename(nativePath(orphan.base() + kInfoSuffix).constData(), nativePath(base_ + kInfoSuffix).constData()) == 0;
        if (moved)
            syncFolder(folder_);
        const std::lock_guard lock(shared_->state);
        if (whole)
            shared_->onDisk = session_.revision();
    }
    if (moved) {
        orphan.remove();
    } else {
        releaseAdopted();
        adoptedBase_ = orphan.base();
        adoptedLockFd_ = orphan.handOverLock();
        adoptedMarked_ = info.unkeptChangeAt;
    }
    written_ = whole;
    writtenRevision_ = session_.revision();
    return true;
}

} // namespace orvane

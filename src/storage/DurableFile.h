#pragma once

#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <functional>

namespace orvane {

// A file written beside its target that takes the target's place only on commit(): the data
// is on disk before the rename, the folder entry after it, and until then the target is
// untouched. A target that is a symbolic link is followed: the file it names is replaced.
//
// Where the file system allows, the file has no name until commit (O_TMPFILE), so a process
// killed while saving leaves nothing behind. Elsewhere it is "<target>.<pid>-<random>.orvane-tmp",
// removed when the object is destroyed; names of processes that no longer run are swept by the
// next save of the same target.
class DurableFile : public QFile {
public:
    explicit DurableFile(QString targetPath);
    ~DurableFile() override;

    // Whether open() may use an unnamed file; tests turn it off to exercise the named one.
    void setUnnamedAllowed(bool allowed) { unnamedAllowed_ = allowed; }
    // Starts writing each further `pieceBytes` to the disk as soon as they are written, so that
    // commit() waits only for the last piece rather than the whole file. 0 (the default) leaves
    // it all to commit(). Worth it for files of many megabytes.
    void setEarlyWriteback(qint64 pieceBytes) { writebackPiece_ = pieceBytes; }
    // The committed file gets mode 0600 whatever the target had (files holding secrets); commit
    // fails when that mode cannot be set.
    void setOwnerOnly(bool ownerOnly) { ownerOnly_ = ownerOnly; }

    using QFile::open;
    // Creates the temporary file and opens it write-only and unbuffered; the mode is not used.
    // On failure errorString() says why.
    bool open(OpenMode mode) override;

    // Flushes and syncs the file, gives it the mode of the file it replaces (or the default mode
    // of a new file), renames it over the target and syncs the folder. On failure errorString()
    // says why: "Flush open error %1", "Flush error %1" or "Replace error %1" with errno, or the
    // flush's own error text.
    bool commit();

    const QString& targetPath() const { return targetPath_; }
    bool isCommitted() const { return committed_; }
    // The temporary file's name; empty while it has none.
    const QString& temporaryPath() const { return temporaryPath_; }

protected:
    // Straight to the descriptor, so a failed write reports the system's reason.
    qint64 writeData(const char* data, qint64 length) override;

private:
    QString targetPath_;
    QString writePath_; // the target with symbolic links followed
    QString temporaryPath_;
    bool unnamedAllowed_ = true;
    bool ownerOnly_ = false;
    bool committed_ = false;
    qint64 writebackPiece_ = 0;
    qint64 written_ = 0;       // bytes written since open
    qint64 writebackStart_ = 0; // first byte whose writing has not been started

};

// Makes the renames and new entries in `folder` durable. Returns 0 or errno; file systems that
// cannot sync a folder, and folders that cannot be opened for reading, are not failures.
int syncFolder(const QString& folder);

// Renames a file or folder in one step unless `to` exists (as anything, a dangling link
// included), which is never replaced. Returns 0 or errno (EEXIST when `to` exists).
int renameWithoutReplacing(const QString& from, const QString& to);

// Removes the temporary files that saves of `targetPath` (and of its previous-version copy) left
// when their process died; files of running processes stay.
void sweepAbandonedSaves(const QString& targetPath);

// Writes every byte or throws std::runtime_error "工程写入失败：%1" with the device's error text.
void writeProjectBytes(QIODevice& device, QByteArrayView bytes);

// Opens a file read-only on a descriptor of its own. Others may still rename, replace or delete
// the file, and the descriptor keeps reading the contents it had. Returns -1 with errno set on
// failure.
int openSharedReadDescriptor(const QString& path);

// "<folder>/<complete base name>.previous.vdx": where the former project file is kept.
QString previousVersionPath(const QString& targetPath);

// How keepPreviousVersion kept the former file.
enum class PreviousCopyWay {
    HardLink,   // a second name for the former file: no data copied
    KernelCopy, // copied by the kernel (copy_file_range; shared extents where the file system can)
    Pieces,     // read and written piece by piece
};

struct PreviousCopyOptions {
    bool allowHardLink = true;
    bool allowKernelCopy = true;
    qint64 pieceBytes = 8'388'608;
    // Runs before each piece is copied (never for a hard link); a save waits here until
    // playback readers are idle and reports its progress.
    std::function<void()> beforePiece;
};

// Keeps the file at targetPath as previousPath. A former previousPath is replaced only once the
// new one is complete and on disk; on failure it is untouched and no temporary file remains.
// Throws std::runtime_error: "无法保留上一个工程版本：%1" (the file cannot be opened),
// "无法创建工程回退副本：%1", "无法读取上一个工程版本。", "工程写入失败：%1" or
// "无法保存工程回退副本：%1".
PreviousCopyWay keepPreviousVersion(const QString& targetPath, const QString& previousPath,
                                    const PreviousCopyOptions& options = {});

} // namespace orvane

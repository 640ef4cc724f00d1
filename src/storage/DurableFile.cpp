#include "storage/DurableFile.h"

#include "model/InterfaceLanguage.h"
#include "model/SystemErrorText.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

std::runtime_error failure(const char* prefix, const QString& detail)
{
    return std::runtime_error(prefix + detail.toStdString());
}

// Why a write to `device` failed, in words of the program's own.
QString deviceErrorText(const QIODevice& device)
{
    if (const auto* file = qobject_cast<const QFileDevice*>(&device))
        return fileErrorText(*file);
    qWarning("Write failed: %s", qUtf8Printable(device.errorString()));
    return interfaceText("写入文件时出错");
}

mode_t processUmask()
{
    // umask() can only be read by setting it, which races with other threads; the kernel
    // also reports it here.
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 022;
    char line[256];
    unsigned value = 022;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "Umask: %o", &value) == 1)
            break;
    }
    std::fclose(status);
    return static_cast<mode_t>(value & 0777);
}

// A replaced file keeps its permissions; a new one gets what the process would give any new file
// (the temporary file was created owner-only).
mode_t modeForTarget(const QString& targetPath)
{
    struct stat info {};
    if (::stat(nativePath(targetPath).constData(), &info) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 0777;
    return 0666 & ~processUmask();
}

QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

const QLatin1String kTemporarySuffix(".orvane-tmp");

// "<path>.<pid>-<random>.orvane-tmp": recognisable, and naming the process that writes it.
QString temporaryNameFor(const QString& path)
{
    return path + QStringLiteral(".%1-%2").arg(::getpid()).arg(QRandomGenerator::global()->generate(), 8, 16,
                                                                 QLatin1Char('0'))
           + kTemporarySuffix;
}

// The process a temporary name was made by; 0 when the name is not one of ours.
pid_t writerOf(const QString& entry, const QString& prefix)
{
    if (!entry.startsWith(prefix) || !entry.endsWith(kTemporarySuffix))
        return 0;
    const QString middle = entry.mid(prefix.size(), entry.size() - prefix.size() - kTemporarySuffix.size());
    const qsizetype dash = middle.indexOf(QLatin1Char('-'));
    bool ok = false;
    const long pid = dash > 0 ? middle.left(dash).toLong(&ok) : 0;
    return ok && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// A symbolic link is followed to the file it names, as the JSON save does; a dangling link
// names the file to create.
QString followLinks(const QString& path)
{
    QFileInfo info(path);
    for (int hops = 0; info.isSymLink() && hops < 40; ++hops) {
        const QString next = info.symLinkTarget();
        if (next.isEmpty())
            break;
        info = QFileInfo(next);
    }
    return info.absoluteFilePath();
}

// Gives the open file a second name beside `previousPath` and renames that over it. Returns false
// when the file system cannot link, so the caller copies instead.
bool linkAsPrevious(int fd, const QString& previousPath)
{
    struct stat file {};
    struct stat previous {};
    if (::fstat(fd, &file) == 0 && ::stat(nativePath(previousPath).constData(), &previous) == 0
        && file.st_dev == previous.st_dev && file.st_ino == previous.st_ino)
        return true; // already kept (a save whose final rename failed); renaming a name over
                     // another name of the same file would leave the extra name behind
    // Linking the open descriptor (not the path) keeps exactly the file that was opened, even
    // when the target is a symbolic link or is replaced meanwhile.
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    QByteArray linkName;
    for (int attempt = 0;; ++attempt) {
        linkName = nativePath(temporaryNameFor(previousPath));
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, linkName.constData(), AT_SYMLINK_FOLLOW) == 0)
            break;
        if (errno != EEXIST || attempt == 16)
            return false;
    }
    if (::rename(linkName.constData(), nativePath(previousPath).constData()) != 0) {
        const int error = errno;
        ::unlink(linkName.constData());
        throw failure("无法保存工程回退副本：", systemErrorText(error));
    }
    if (const int error = syncFolder(folderOf(previousPath)))
        throw failure("无法保存工程回退副本：", systemErrorText(error));
    return true;
}

} // namespace

int syncFolder(const QString& folder)
{
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int error = 0;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS)
        error = errno;
    ::close(fd);
    return error;
}

int renameWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray source = nativePath(from);
    const QByteArray destination = nativePath(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without the flag: look first. Only a name made in between can still be
    // replaced, and rename() refuses to replace a folder that holds anything.
    struct stat existing {};
    if (::lstat(destination.constData(), &existing) == 0)
        return EEXIST;
    return ::rename(source.constData(), destination.constData()) == 0 ? 0 : errno;
}

DurableFile::DurableFile(QString targetPath) : targetPath_(std::move(targetPath)) {}

DurableFile::~DurableFile()
{
    close();
    if (!committed_ && !temporaryPath_.isEmpty())
        ::unlink(nativePath(temporaryPath_).constData());
}

bool DurableFile::open(OpenMode)
{
    writePath_ = followLinks(targetPath_);
    sweepAbandonedSaves(writePath_);
    const QByteArray folder = nativePath(folderOf(writePath_));
    int fd = -1;
    if (unnamedAllowed_)
        fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
            temporaryPath_ = temporaryNameFor(writePath_);
            fd = ::open(nativePath(temporaryPath_).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            const int error = errno;
            temporaryPath_.clear();
            setErrorString(systemErrorText(error));
            return false;
        }
    }
    if (!QFile::open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

qint64 DurableFile::writeData(const char* data, qint64 length)
{
    qint64 written = 0;
    while (written < length) {
        const ssize_t n = ::write(handle(), data + written, static_cast<std::size_t>(length - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            setErrorString(systemErrorText(error));
            return written > 0 ? written : -1;
        }
        written += n;
    }
    written_ += written;
    if (writebackPiece_ > 0 && written_ - writebackStart_ >= writebackPiece_) {
        // Only a hint to the kernel: a failure here shows again, and is reported, at the sync.
        ::sync_file_range(handle(), writebackStart_, written_ - writebackStart_, SYNC_FILE_RANGE_WRITE);
        writebackStart_ = written_;
    }
    return written;
}

bool DurableFile::commit()
{
    if (committed_)
        return true;
    if (!isOpen() || handle() < 0) {
        setErrorString(systemErrorText(EBADF));
        return false;
    }
    if (!flush())
        return false;
    if (ownerOnly_) {
        if (::fchmod(handle(), 0600) != 0) {
            setErrorString(systemErrorText(errno));
            return false;
        }
    } else {
        ::fchmod(handle(), modeForTarget(writePath_)); // best effort: the data matters more
    }
    if (::fsync(handle()) != 0) {
        const int error = errno;
        setErrorString(systemErrorText(error));
        return false;
    }
    if (temporaryPath_.isEmpty()) {
        // The unnamed file gets its name only now, right before it replaces the target.
        const std::string source = "/proc/self/fd/" + std::to_string(handle());
        QString named;
        int error = EEXIST;
        for (int attempt = 0; error == EEXIST && attempt < 16; ++attempt) {
            named = temporaryNameFor(writePath_);
            error = ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, nativePath(named).constData(), AT_SYMLINK_FOLLOW) == 0
                        ? 0
                        : errno;
        }
        if (error != 0) {
            setErrorString(systemErrorText(error));
            return false;
        }
        temporaryPath_ = named;
    }
    close();
    // rename() replaces an existing target in one step and creates a missing one alike.
    if (::rename(nativePath(temporaryPath_).constData(), nativePath(writePath_).constData()) != 0) {
        const int error = errno;
        setErrorString(systemErrorText(error));
        return false;
    }
    temporaryPath_.clear();
    if (const int error = syncFolder(folderOf(writePath_))) {
        setErrorString(systemErrorText(error));
        return false;
    }
    committed_ = true;
    return true;
}

void sweepAbandonedSaves(const QString& targetPath)
{
    const QFileInfo target(targetPath);
    const QDir folder = target.absoluteDir();
    for (const QString& path : {target.absoluteFilePath(), previousVersionPath(target.absoluteFilePath())}) {
        const QString prefix = QFileInfo(path).fileName() + QLatin1Char('.');
        const QStringList entries =
            folder.entryList({prefix + QLatin1Char('*') + kTemporarySuffix}, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& entry : entries) {
            const pid_t writer = writerOf(entry, prefix);
            // Only files whose writing process is gone; a live one may still commit its file.
            if (writer > 0 && writer != ::getpid() && ::kill(writer, 0) != 0 && errno == ESRCH)
                ::unlink(nativePath(folder.filePath(entry)).constData());
        }
    }
}

void writeProjectBytes(QIODevice& device, QByteArrayView bytes)
{
    if (device.write(bytes.data(), bytes.size()) != bytes.size())
        throw failure("工程写入失败：", deviceErrorText(device));
}

int openSharedReadDescriptor(const QString& path)
{
    // POSIX never locks a file against renames or deletion, and an open descriptor keeps its
    // file's contents after the name is replaced.
    return ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
}

QString previousVersionPath(const QString& targetPath)
{
    const QFileInfo info(targetPath);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".previous.vdx"));
}

PreviousCopyWay keepPreviousVersion(const QString& targetPath, const QString& previousPath,
                                    const PreviousCopyOptions& options)
{
    sweepAbandonedSaves(followLinks(targetPath));
    QFile former(targetPath);
    if (!former.open(QIODevice::ReadOnly))
        throw failure("无法保留上一个工程版本：", fileErrorText(former));
    if (options.allowHardLink && linkAsPrevious(former.handle(), previousPath))
        return PreviousCopyWay::HardLink;

    DurableFile copy(previousPath);
    if (!copy.open(QIODevice::WriteOnly))
        throw failure("无法创建工程回退副本：", fileErrorText(copy));

    PreviousCopyWay way = options.allowKernelCopy ? PreviousCopyWay::KernelCopy : PreviousCopyWay::Pieces;
    const qint64 size = former.size();
    const qint64 pieceBytes = options.pieceBytes > 0 ? options.pieceBytes : 8'388'608;
    qint64 done = 0;
    while (done < size) {
        if (options.beforePiece)
            options.beforePiece();
        const qint64 want = std::min(pieceBytes, size - done);
        if (way == PreviousCopyWay::KernelCopy) {
            loff_t in = done;
            loff_t out = done;
            const ssize_t copied = ::copy_file_range(former.handle(), &in, copy.handle(), &out,
                                                     static_cast<std::size_t>(want), 0);
            if (copied > 0) {
                done += copied;
                continue;
            }
            if (copied == 0)
                throw std::runtime_error("无法读取上一个工程版本。");
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
                throw failure("工程写入失败：", systemErrorText(errno));
            // Not offered between these files: read and write the rest, starting with this piece.
            way = PreviousCopyWay::Pieces;
            if (!former.seek(done) || !copy.seek(done))
                throw std::runtime_error("无法读取上一个工程版本。");
        }
        const QByteArray piece = former.read(want);
        if (piece.isEmpty())
            throw std::runtime_error("无法读取上一个工程版本。");
        writeProjectBytes(copy, piece);
        done += piece.size();
    }
    former.close();
    if (!copy.commit())
        throw failure("无法保存工程回退副本：", fileErrorText(copy));
    return way;
}

} // namespace orvane

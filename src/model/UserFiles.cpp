/*
 * Opens files for reading and checks folders for writing, refusing whatever is not ordinary
 * storage. Reading and checking a path share one opening routine, so both give the same verdict
 * and the same reason. Compiled-in resources bypass it, as they have no descriptor. Each
 * descriptor is either handed to the caller's QFile or closed before the function returns.
 */
#include "model/UserFiles.h"

#include "model/InterfaceLanguage.h"
#include "model/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace orvane {

namespace {

// File systems whose files the kernel makes up as they are read.
bool isKernelFileSystem(unsigned long type)
{
    constexpr std::array<unsigned long, 17> kTypes{
        PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC,      TRACEFS_MAGIC,  SECURITYFS_MAGIC,
        CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,       PSTOREFS_MAGIC, EFIVARFS_MAGIC,
        DEVPTS_SUPER_MAGIC, BINFMTFS_MAGIC,      SELINUX_MAGIC,      SMACK_MAGIC,    NSFS_MAGIC,
        0x62656570 /* configfs */, 0x65735543 /* fusectl */};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool isKernelFolder(const QString& folder)
{
    struct statfs system {};
    // A failed statfs decides nothing here; the check by name below still follows.
    if (::statfs(QFile::encodeName(folder).constData(), &system) == 0
        && isKernelFileSystem(static_cast<unsigned long>(system.f_type)))
        return true;
    // The device folder looks like any memory file system from here.
    return QStorageInfo(folder).fileSystemType() == "devtmpfs";
}

QString notAnOrdinaryFolderText() { return interfaceText("不是普通文件夹"); }

// Holds either an open descriptor, which the receiver must close or pass on, or the reason there
// is none.
struct Opened {
    int fd = -1;
    QString reason; // when fd < 0
};

// A compiled-in resource (":/..."), which Qt reads from memory.
bool isResource(const QString& path) { return path.startsWith(QLatin1Char(':')); }

Opened openRegularFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty())
        return {-1, systemErrorText(ENOENT)};
    // Looked at before opening: opening a device may act on it, and a pipe waits for a writer.
    struct stat info {};
    // stat follows symbolic links, so a link is judged by its target.
    if (::stat(name.constData(), &info) != 0)
        return {-1, systemErrorText(errno)};
    if (S_ISDIR(info.st_mode))
        return {-1, systemErrorText(EISDIR)};
    if (!S_ISREG(info.st_mode))
        return {-1, notARegularFileText()};
    int fd = -1;
    // A signal may interrupt open before it is done; that is no failure of the file, so the call
    // is repeated.
    do {
        // Never waits, not even for another program's lease.
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return {-1, systemErrorText(errno)};
    // What was opened counts: the name may have changed since it was looked at.
    struct stat opened {};
    struct statfs system {};
    // The descriptor is checked rather than the name, so a swap after stat cannot get past. If
    // fstatfs itself fails, the file is still accepted.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)
        || (::fstatfs(fd, &system) == 0 && isKernelFileSystem(static_cast<unsigned long>(system.f_type)))) {
        ::close(fd);
        return {-1, notARegularFileText()};
    }
    return {fd, {}};
}

} // namespace

bool openUserFile(QFile& file, const QString& path, QString* reason)
{
    if (isResource(path)) {
        file.setFileName(path);
        if (file.open(QIODevice::ReadOnly))
            return true;
        if (reason != nullptr)
            *reason = systemErrorText(ENOENT);
        return false;
    }
    Opened opened = openRegularFile(path);
    // With AutoCloseHandle a successful open passes the descriptor to `file`, which closes it
    // later. After a failed one it is still ours to close.
    if (opened.fd >= 0 && !file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        opened.reason = fileErrorText(file);
        opened.fd = -1;
    }
    if (opened.fd < 0 && reason != nullptr)
        *reason = opened.reason;
    return opened.fd >= 0;
}

std::optional<QString> userFileRefusal(const QString& path)
{
    if (isResource(path))
        return QFile::exists(path) ? std::nullopt : std::optional<QString>(systemErrorText(ENOENT));
    const Opened opened = openRegularFile(path);
    if (opened.fd < 0)
        return opened.reason;
    ::close(opened.fd);
    return std::nullopt;
}

std::optional<QString> writableFolderRefusal(const QString& folder)
{
    const QByteArray name = QFile::encodeName(folder);
    struct stat info {};
    // An empty name never reaches stat, so errno would be stale; ENOENT stands in for it.
    if (name.isEmpty() || ::stat(name.constData(), &info) != 0)
        return systemErrorText(name.isEmpty() ? ENOENT : errno);
    if (!S_ISDIR(info.st_mode))
        return systemErrorText(ENOTDIR);
    if (isKernelFolder(folder))
        return notAnOrdinaryFolderText();
    // Permissions, read-only mounts and whatever else the system decides show only when trying.
    QByteArray probe = QFile::encodeName(QDir(folder).filePath(QStringLiteral(".orvane-write-check-XXXXXX")));
    // mkostemp writes the name it chose over the X's in `probe`, which is why the buffer is
    // writable and why unlink below removes the right file.
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return systemErrorText(errno);
    ::unlink(probe.constData());
    ::close(fd);
    return std::nullopt;
}

// What `bytes` holds on entry counts towards `limit`. On failure it keeps what was read so far.
bool readAtMost(QFile& file, qint64 limit, QByteArray& bytes)
{
    constexpr qint64 kPieceBytes = 1'048'576;
    for (;;) {
        const qsizetype before = bytes.size();
        // The one byte beyond `limit` tells a file that just fits from one too large. With an
        // empty `bytes` and a limit of 10, a file of 25 bytes yields 11 and the loop ends; one of
        // 10 yields 10, and the next read returns 0.
        const qint64 wanted = std::min<qint64>(kPieceBytes, limit + 1 - before);
        bytes.resize(before + static_cast<qsizetype>(wanted));
        const qint64 got = file.read(bytes.data() + before, wanted);
        // Cuts off the part of the piece that was not filled; a result of -1 counts as 0, so the
        // size never drops below `before`.
        bytes.resize(before + static_cast<qsizetype>(std::max<qint64>(got, 0)));
        if (got < 0 || file.error() != QFileDevice::NoError)
            return false;
        if (got == 0 || bytes.size() > limit)
            return true;
    }
}

} // namespace orvane

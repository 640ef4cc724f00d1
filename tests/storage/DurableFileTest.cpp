/*
 * Checks, on real files in a temporary folder, that a project save either lands whole under the
 * target's name or leaves the former file alone. A save runs open, then writeProjectBytes or
 * write, then commit; without a commit the destructor cleans up. Small helpers write, read, list
 * and stat files around these steps, and the later tests cover moving a folder without replacing
 * anything and keeping the former version next to the target. Some tests change process-wide state
 * (umask, file-size limit, signal handling) or fork, so nothing else should run in the process
 * beside them.
 */
#include "storage/DurableFile.h"

#include "model/SystemErrorText.h"
#include "support/ErrorText.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

#include <csignal>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

using test::errorOf;

// A failed ASSERT leaves only this helper, and the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The marker text keeps a file that cannot be opened apart from an empty one, which reads as an
// empty array.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList filesIn(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// EXPECT, because ASSERT cannot be used in a function that returns a value.
struct stat statOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 1792
// + 1, which is 1 after the cast. A swapped 4096-byte piece therefore shows up.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// Sets the process umask for one test and restores it.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : former_(::umask(mask)) {}
    ~UmaskScope() { ::umask(former_); }

private:
    mode_t former_;
};

TEST(DurableFile, CommitCreatesANewTargetWithTheUsualMode)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("show.vdx");
    const UmaskScope umask(027);
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        // The first round's commit leaves the target in place, and the second must start without
        // it for the exists check below.
        QFile::remove(target);
        DurableFile file(target);
        file.setUnnamedAllowed(unnamed);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)); // the mode is not used
        EXPECT_TRUE(file.isWritable());
        writeProjectBytes(file, "new contents");
        EXPECT_FALSE(QFile::exists(target));
        if (unnamed) {
            EXPECT_TRUE(filesIn(dir).isEmpty()) << "the file has no name until it is committed";
        } else {
            ASSERT_EQ(filesIn(dir).size(), 1);
            // The name carries the process number; a later save goes by it when it clears
            // leftovers of dead processes.
            EXPECT_TRUE(filesIn(dir).front().startsWith(QStringLiteral("show.vdx.%1-").arg(::getpid())));
            EXPECT_TRUE(filesIn(dir).front().endsWith(".orvane-tmp"));
        }

        ASSERT_TRUE(file.commit()) << file.errorString().toStdString();
        EXPECT_TRUE(file.isCommitted());
        EXPECT_EQ(readFile(target), "new contents");
        // 0666 without the bits of mask 027 is 0640.
        EXPECT_EQ(statOf(target).st_mode & 0777, 0640u);
        EXPECT_EQ(filesIn(dir), QStringList{"show.vdx"});
    }
}

// Runs `body` in a child process, which the body ends with SIGKILL; returns once the child is gone.
void killedChild(const std::function<void()>& body)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(3); // never return into the test in the child
        }
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A body that threw ends in _exit(3) and is caught here, as that is no death by signal.
    ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(DurableFile, AKilledSaveLeavesNoTemporaryFileBehind)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("show.vdx");
    writeFile(target, "former contents");
    const QByteArray big = patternBytes(1 << 20);

    // Unnamed: nothing to leave.
    killedChild([&] {
        // SIGKILL runs no destructors, so the cleanup of an uncommitted DurableFile never happens
        // here.
        DurableFile file(target);
        if (file.open(QIODevice::WriteOnly))
            writeProjectBytes(file, big);
        ::raise(SIGKILL); // with the file open, mid-save
    });
    EXPECT_EQ(filesIn(dir), QStringList{"show.vdx"});
    EXPECT_EQ(readFile(target), "former contents");

    // Named: the leftover of the dead process goes with the next save of the target.
    killedChild([&] {
        DurableFile file(target);
        file.setUnnamedAllowed(false);
        if (file.open(QIODevice::WriteOnly))
            writeProjectBytes(file, big);
        ::raise(SIGKILL); // with the file open, mid-save
    });
    // The target and the one temporary file. This also shows that the open in the child worked,
    // which the child itself does not report.
    ASSERT_EQ(filesIn(dir).size(), 2);
    EXPECT_EQ(readFile(target), "former contents");
    // A temporary file of a running process (here the first process of the system) stays; the
    // half-made previous-version link of a dead one goes too.
    const QString live = dir.filePath("show.vdx.1-0badcafe.orvane-tmp");
    writeFile(live, "in progress elsewhere");
    // A child that exits at once and is reaped gives a process number that was real and is now
    // free; an invented number might belong to a running process.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The link is named after the previous version, not the target, so clearing has to look for
    // both names.
    writeFile(dir.filePath(QStringLiteral("show.previous.vdx.%1-12345678.orvane-tmp").arg(gone)), "orphan link");
    {
        DurableFile next(target);
        ASSERT_TRUE(next.open(QIODevice::WriteOnly));
        writeProjectBytes(next, "next contents");
        ASSERT_TRUE(next.commit());
    }
    EXPECT_EQ(filesIn(dir), (QStringList{"show.vdx", "show.vdx.1-0badcafe.orvane-tmp"}));
    EXPECT_EQ(readFile(target), "next contents");
}

TEST(DurableFile, ASaveThroughASymbolicLinkReplacesTheFileItNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("real"));
    const QString real = dir.filePath("real/show.vdx");
    const QString link = dir.filePath("show.vdx");
    writeFile(real, "former contents");
    ASSERT_TRUE(QFile::link(real, link));
    DurableFile file(link);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    writeProjectBytes(file, "through the link");
    ASSERT_TRUE(file.commit()) << file.errorString().toStdString();
    // A rename onto the link's own path would turn it into a plain file and leave the real one
    // with its former contents.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readFile(real), "through the link");
    EXPECT_EQ(readFile(link), "through the link");
}

TEST(DurableFile, AFailedWriteSaysWhatTheSystemSaid)
{
    // A file-size limit stands in for a full disk: the write fails with the system's reason, in
    // the interface's words.
    QTemporaryDir dir;
    rlimit former {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &former), 0);
    // The default action of SIGXFSZ ends the process; once ignored, the write returns an error
    // instead.
    const auto formerHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = former;
    // Only the soft limit drops, so it can be raised again without privileges. The four blocks
    // below make 262144 bytes, and the limit falls inside the second.
    small.rlim_cur = 100'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    {
        DurableFile file(dir.filePath("show.vdx"));
        // Not ASSERT: returning here would leave the low limit and the ignored signal in force for
        // the tests that follow.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        error = errorOf([&] {
            for (int i = 0; i < 4; ++i)
                writeProjectBytes(file, patternBytes(65536));
        });
    }
    ::setrlimit(RLIMIT_FSIZE, &former);
    // The limit goes back first, so the low limit is never in force together with the signal's
    // former action.
    std::signal(SIGXFSZ, formerHandler);
    EXPECT_EQ(error, "工程写入失败：文件过大");
    EXPECT_TRUE(filesIn(dir).isEmpty());
}

TEST(DurableFile, CommitReplacesTheTargetWhileOpenReadersKeepTheFormerContents)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("show.vdx");
    writeFile(target, "former contents");
    // A mode that the common umask 022 would not produce (0666 gives 0644), so finding it after
    // the commit shows it came from the former file.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0604), 0);

    const int reader = openSharedReadDescriptor(target);
    ASSERT_GE(reader, 0);
    {
        DurableFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        writeProjectBytes(file, "replacement");
        EXPECT_EQ(readFile(target), "former contents");
        ASSERT_TRUE(file.commit()) << file.errorString().toStdString();
    }
    EXPECT_EQ(readFile(target), "replacement");
    EXPECT_EQ(statOf(target).st_mode & 0777, 0604u);
    EXPECT_EQ(filesIn(dir), QStringList{"show.vdx"});

    char buffer[64] = {};
    // The descriptor still refers to the former inode, whose name alone was taken over by the new
    // file. pread starts at offset 0 whatever the descriptor's position.
    const ssize_t got = ::pread(reader, buffer, sizeof buffer, 0);
    ::close(reader);
    EXPECT_EQ(QByteArray(buffer, static_cast<int>(got)), "former contents");
}

TEST(DurableFile, UncommittedFileIsRemovedAndTheTargetUntouched)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("show.vdx");
    writeFile(target, "former contents");
    {
        DurableFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        writeProjectBytes(file, "abandoned");
    }
    EXPECT_EQ(readFile(target), "former contents");
    EXPECT_EQ(filesIn(dir), QStringList{"show.vdx"});
}

TEST(DurableFile, FailuresSayWhy)
{
    QTemporaryDir dir;

    DurableFile inMissingFolder(dir.filePath("missing/show.vdx"));
    EXPECT_FALSE(inMissingFolder.open(QIODevice::WriteOnly));
    EXPECT_FALSE(inMissingFolder.errorString().isEmpty());
    EXPECT_TRUE(filesIn(dir).isEmpty());

    DurableFile neverOpened(dir.filePath("show.vdx"));
    EXPECT_FALSE(neverOpened.commit());
    EXPECT_EQ(neverOpened.errorString(), systemErrorText(EBADF));

    // A folder in the target's place cannot be replaced by a file.
    const QString folderTarget = dir.filePath("taken");
    ASSERT_TRUE(QDir(dir.path()).mkpath("taken/inner"));
    {
        DurableFile file(folderTarget);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        writeProjectBytes(file, "data");
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.errorString(), systemErrorText(EISDIR));
        EXPECT_FALSE(file.isCommitted());
    }
    EXPECT_TRUE(QFileInfo(folderTarget).isDir());
    EXPECT_TRUE(filesIn(dir).isEmpty());

    QBuffer closed;
    // The buffer was never opened, so the write fails. rfind with position 0 tests for a prefix
    // and leaves the reason after it open.
    EXPECT_EQ(errorOf([&] { writeProjectBytes(closed, "x"); }).rfind("工程写入失败：", 0), 0u);
}

TEST(DurableFile, PreviousVersionPathDropsOnlyTheLastSuffix)
{
    EXPECT_EQ(previousVersionPath("/data/show.vdx"), "/data/show.previous.vdx");
    EXPECT_EQ(previousVersionPath("/data/my.show.VDX"), "/data/my.show.previous.vdx");
    EXPECT_EQ(previousVersionPath("/data/plain"), "/data/plain.previous.vdx");
}

TEST(DurableFile, EarlyWritebackCommitsTheSameBytes)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("large.bin");
    const QByteArray bytes = patternBytes(100'000);
    DurableFile file(target);
    file.setEarlyWriteback(4096);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Steps of 3000 bytes do not line up with the 4096 set above. The last one, at 99000, has only
    // 1000 bytes left, which mid() cuts to fit.
    for (qsizetype at = 0; at < bytes.size(); at += 3000)
        ASSERT_EQ(file.write(bytes.mid(at, 3000)), std::min<qsizetype>(3000, bytes.size() - at));
    ASSERT_TRUE(file.commit()) << file.errorString().toStdString();
    EXPECT_EQ(readFile(target), bytes);
}

TEST(DurableFile, RenamingNeverReplacesWhatIsThere)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("source");
    ASSERT_TRUE(QDir().mkdir(source));
    writeFile(source + "/inside.bin", "data");
    const struct {
        const char* what;
        std::function<void(const QString&)> occupy; // makes the destination exist
    } cases[] = {
        {"an empty folder", [](const QString& to) { ASSERT_TRUE(QDir().mkdir(to)); }},
        {"a file", [](const QString& to) { writeFile(to, "file"); }},
        {"a dangling link", [&](const QString& to) { ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), to)); }},
    };
    // A dangling link counts as occupied too, although QFile::exists says false for one, so a
    // check by existence ahead of the rename would miss it.
    for (const auto& c : cases) {
        const QString to = dir.filePath(QString::fromLatin1(c.what));
        c.occupy(to);
        EXPECT_EQ(renameWithoutReplacing(source, to), EEXIST) << c.what;
        EXPECT_EQ(readFile(source + "/inside.bin"), "data") << c.what;
    }
    const QString free = dir.filePath("free");
    EXPECT_EQ(renameWithoutReplacing(source, free), 0);
    EXPECT_EQ(readFile(free + "/inside.bin"), "data");
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_EQ(renameWithoutReplacing(source, dir.filePath("again")), ENOENT);
}

class KeepPreviousVersion : public ::testing::Test {
protected:
    // Each test starts with an older fallback in place, so it can show whether that was replaced
    // or kept. 10000 bytes in pieces of 4096 make three pieces: 4096, 4096 and 1808.
    void SetUp() override
    {
        target = dir.filePath("show.vdx");
        previous = previousVersionPath(target);
        contents = patternBytes(10'000);
        writeFile(target, contents);
        writeFile(previous, "older fallback");
    }

    PreviousCopyOptions options(bool link, bool kernel)
    {
        PreviousCopyOptions result;
        result.allowHardLink = link;
        result.allowKernelCopy = kernel;
        result.pieceBytes = 4096;
        result.beforePiece = [this] { ++pieces; };
        return result;
    }

    QTemporaryDir dir;
    QString target;
    QString previous;
    QByteArray contents;
    int pieces = 0;
};

TEST_F(KeepPreviousVersion, HardLinkKeepsTheFormerFileWithoutCopying)
{
    EXPECT_EQ(keepPreviousVersion(target, previous, options(true, true)), PreviousCopyWay::HardLink);
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(statOf(previous).st_ino, statOf(target).st_ino);
    EXPECT_EQ(readFile(previous), contents);

    // Again on the same file (a save whose final rename failed): nothing new appears.
    EXPECT_EQ(keepPreviousVersion(target, previous, options(true, true)), PreviousCopyWay::HardLink);
    // POSIX rename does nothing when both names already belong to one file, so a temporary link
    // would survive such a rename unless it were removed separately.
    EXPECT_EQ(filesIn(dir), (QStringList{"show.previous.vdx", "show.vdx"}));

    // Replacing the target afterwards leaves the fallback with the former contents.
    DurableFile next(target);
    ASSERT_TRUE(next.open(QIODevice::WriteOnly));
    writeProjectBytes(next, "next save");
    ASSERT_TRUE(next.commit());
    // Holds only because commit puts a new file under the target's name; writing in place would
    // change the shared inode and the fallback with it.
    EXPECT_EQ(readFile(previous), contents);
}

TEST_F(KeepPreviousVersion, CopiesPieceByPieceWhenLinkingIsNotUsed)
{
    struct Case {
        bool kernel;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        pieces = 0;
        ASSERT_EQ(::unlink(QFile::encodeName(previous).constData()), 0);
        writeFile(previous, "older fallback");
        const PreviousCopyWay way = keepPreviousVersion(target, previous, options(false, c.kernel));
        // The kernel may decline copy_file_range on some file systems; the pieces then take over.
        if (c.kernel) {
            EXPECT_NE(way, PreviousCopyWay::HardLink);
        } else {
            EXPECT_EQ(way, PreviousCopyWay::Pieces);
        }
        EXPECT_EQ(readFile(previous), contents) << "kernel " << c.kernel;
        EXPECT_NE(statOf(previous).st_ino, statOf(target).st_ino);
        // copy_file_range may copy less than asked, so a kernel copy can need more than three
        // calls. The plain loop needs exactly three, even after the kernel declined.
        EXPECT_GE(pieces, 3);
        if (way == PreviousCopyWay::Pieces) {
            EXPECT_EQ(pieces, 3);
        }
        EXPECT_EQ(filesIn(dir), (QStringList{"show.previous.vdx", "show.vdx"}));
    }
}

TEST_F(KeepPreviousVersion, FailedCopyLeavesTheFormerFallbackAndNoTemporaryFile)
{
    for (bool kernel : {true, false}) {
        PreviousCopyOptions failing = options(false, kernel);
        failing.beforePiece = [this] {
            if (++pieces == 2)
                throw std::runtime_error("stopped");
        };
        // Without the reset the second round would count on from 2 to 3, and the test for 2 would
        // never hit.
        pieces = 0;
        EXPECT_EQ(errorOf([&] { keepPreviousVersion(target, previous, failing); }), "stopped");
        EXPECT_EQ(readFile(previous), "older fallback");
        EXPECT_EQ(filesIn(dir), (QStringList{"show.previous.vdx", "show.vdx"}));
    }

    const std::string missing = errorOf(
        [&] { keepPreviousVersion(dir.filePath("absent.vdx"), dir.filePath("absent.previous.vdx")); });
    EXPECT_EQ(missing.rfind("无法保留上一个工程版本：", 0), 0u) << missing;
    EXPECT_GT(missing.size(), std::string("无法保留上一个工程版本：").size());

    const std::string noFolder = errorOf(
        [&] { keepPreviousVersion(target, dir.filePath("gone/show.previous.vdx"), options(false, true)); });
    EXPECT_EQ(noFolder.rfind("无法创建工程回退副本：", 0), 0u) << noFolder;
}

TEST_F(KeepPreviousVersion, EmptyFormerFileGivesAnEmptyFallback)
{
    writeFile(target, QByteArray());
    EXPECT_EQ(keepPreviousVersion(target, previous, options(false, true)), PreviousCopyWay::KernelCopy);
    // No bytes, so no piece begins, yet the older fallback must still give way to an empty file.
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(readFile(previous), QByteArray());
}

} // namespace
} // namespace orvane

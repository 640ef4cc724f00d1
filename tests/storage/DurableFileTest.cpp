#include "storage/DurableFile.h"
#include "support/ErrorText.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

using test::errorOf;

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList filesIn(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

struct stat statOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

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
    DurableFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)); // the mode is not used
    EXPECT_TRUE(file.isWritable());
    writeProjectBytes(file, "new contents");
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(filesIn(dir).size(), 1);
    EXPECT_TRUE(filesIn(dir).front().startsWith("show.vdx."));

    ASSERT_TRUE(file.commit()) << file.errorString().toStdString();
    EXPECT_TRUE(file.isCommitted());
    EXPECT_EQ(readFile(target), "new contents");
    EXPECT_EQ(statOf(target).st_mode & 0777, 0640u);
    EXPECT_EQ(filesIn(dir), QStringList{"show.vdx"});
}

TEST(DurableFile, CommitReplacesTheTargetWhileOpenReadersKeepTheFormerContents)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("show.vdx");
    writeFile(target, "former contents");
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
    EXPECT_EQ(neverOpened.errorString(), QStringLiteral("Flush open error %1").arg(EBADF));

    // A folder in the target's place cannot be replaced by a file.
    const QString folderTarget = dir.filePath("taken");
    ASSERT_TRUE(QDir(dir.path()).mkpath("taken/inner"));
    {
        DurableFile file(folderTarget);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        writeProjectBytes(file, "data");
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.errorString(), QStringLiteral("Replace error %1").arg(EISDIR));
        EXPECT_FALSE(file.isCommitted());
    }
    EXPECT_TRUE(QFileInfo(folderTarget).isDir());
    EXPECT_TRUE(filesIn(dir).isEmpty());

    QBuffer closed;
    EXPECT_EQ(errorOf([&] { writeProjectBytes(closed, "x"); }).rfind("工程写入失败：", 0), 0u);
}

TEST(DurableFile, PreviousVersionPathDropsOnlyTheLastSuffix)
{
    EXPECT_EQ(previousVersionPath("/data/show.vdx"), "/data/show.previous.vdx");
    EXPECT_EQ(previousVersionPath("/data/my.show.VDX"), "/data/my.show.previous.vdx");
    EXPECT_EQ(previousVersionPath("/data/plain"), "/data/plain.previous.vdx");
}

class KeepPreviousVersion : public ::testing::Test {
protected:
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
    EXPECT_EQ(filesIn(dir), (QStringList{"show.previous.vdx", "show.vdx"}));

    // Replacing the target afterwards leaves the fallback with the former contents.
    DurableFile next(target);
    ASSERT_TRUE(next.open(QIODevice::WriteOnly));
    writeProjectBytes(next, "next save");
    ASSERT_TRUE(next.commit());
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
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(readFile(previous), QByteArray());
}

} // namespace
} // namespace orvane

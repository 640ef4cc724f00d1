// The files the front keeps open for replies: what a reply reads is always the file under its
// name now, however long one was kept.

#include "front/OpenFiles.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

std::string readAll(const OpenedFile& opened)
{
    std::string bytes(opened.size, '\0');
    const ssize_t got = ::pread(opened.file->descriptor(), bytes.data(), bytes.size(), 0);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

void write(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(OpenFiles, AKeptFileIsOpenedAnewOnceItsNameNoLongerLeadsToIt)
{
    TempFolder folder;
    const fs::path path = folder.path() / "stored";
    const fs::path beside = folder.path() / "beside";
    OpenFiles files(4);
    boost::system::error_code error;
    write(path, "first bytes");
    const OpenedFile first = files.open(path, true, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(readAll(first), "first bytes");
    EXPECT_EQ(files.open(path, true, error).file, first.file) << "asked again: the kept one";

    // Removed: missing, though a reply still sending it reads it whole.
    fs::remove(path);
    EXPECT_FALSE(files.open(path, true, error).file);
    EXPECT_TRUE(error);
    EXPECT_EQ(readAll(first), "first bytes");

    // Another file renamed into its name: that one.
    write(path, "first bytes");
    const OpenedFile again = files.open(path, true, error);
    write(beside, "other bytes, longer");
    fs::rename(beside, path);
    const OpenedFile renamed = files.open(path, true, error);
    ASSERT_FALSE(error);
    EXPECT_NE(renamed.file, again.file);
    EXPECT_EQ(readAll(renamed), "other bytes, longer");

    // A small unchanging file's bytes come with it; a large one's, and a changing one's, do not.
    ASSERT_TRUE(renamed.bytes);
    EXPECT_EQ(*renamed.bytes, "other bytes, longer");
    const fs::path large = folder.path() / "large";
    write(large, std::string(OpenFiles::kSmallFile + 1, 'x'));
    const OpenedFile big = files.open(large, true, error);
    EXPECT_FALSE(big.bytes);
    EXPECT_EQ(readAll(big).size(), OpenFiles::kSmallFile + 1);
    EXPECT_FALSE(files.open(beside.string() + "-none", false, error).file);
    write(beside, "changing");
    EXPECT_FALSE(files.open(beside, false, error).bytes);

    // A directory is no file to send.
    EXPECT_FALSE(files.open(folder.path(), true, error).file);
    EXPECT_TRUE(error);
}

TEST(OpenFiles, OnlyUnchangingFilesAreKeptAndNoMoreThanTheBound)
{
    TempFolder folder;
    OpenFiles files(3);
    boost::system::error_code error;
    for (int i = 0; i < 3; ++i) {
        write(folder.path() / std::to_string(i), "changing " + std::to_string(i));
        EXPECT_EQ(readAll(files.open(folder.path() / std::to_string(i), false, error)), "changing " + std::to_string(i));
    }
    EXPECT_EQ(files.keptCount(), 0u);
    for (int i = 0; i < 10; ++i) {
        write(folder.path() / ("kept" + std::to_string(i)), "kept " + std::to_string(i));
        EXPECT_EQ(readAll(files.open(folder.path() / ("kept" + std::to_string(i)), true, error)),
                  "kept " + std::to_string(i));
        EXPECT_LE(files.keptCount(), 3u);
    }
    // The most recently asked stay; one let go opens again.
    const OpenedFile recent = files.open(folder.path() / "kept9", true, error);
    EXPECT_EQ(files.open(folder.path() / "kept9", true, error).file, recent.file);
    EXPECT_EQ(readAll(files.open(folder.path() / "kept0", true, error)), "kept 0");
    EXPECT_EQ(files.keptCount(), 3u);
}

} // namespace
} // namespace orvane::server::test

/*
 * Feeds multipart form bodies to a MultipartReader backed by a FileStore in a temporary folder,
 * and checks the parts it yields, the bodies it refuses and the files it leaves behind. A reader
 * is used in a fixed order: construct it with the content type, feed the body in pieces, finish,
 * then take the parts. Fields arrive as values in memory and files as stored files with size and
 * hash; an error text explains a refusal.
 */
#include "front/MultipartReader.h"

#include "store/FileStore.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane::server {
namespace {

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The same body fed whole and in pieces of every size from 1 byte: boundaries split across
// pieces must not matter.
TEST(MultipartReader, ReadsFieldsAndFilesWhateverThePieces)
{
    test::TempFolder folder;
    FileStore files(folder.path());
    using namespace std::string_literals;
    // Holds what could confuse a boundary search: a line that starts with two dashes, an empty
    // line, a zero byte and a non-text byte. The s suffix keeps the bytes after the zero, which a
    // plain literal would lose in becoming a string.
    const std::string payload = "line one\r\n--not the boundary\r\n\r\n\0binary\xff"s + std::string(3000, 'x');
    const auto [boundary, body] =
        test::multipartBody({{"title", "灯 A", std::nullopt}, {"sha256", "abc", std::nullopt},
                             {"file", payload, std::string("lamps.vdx")}});
    // The whole body is the first size. With one byte at a time every boundary and header is split
    // at each possible place; substr shortens the last piece by itself.
    for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
        MultipartReader reader("multipart/form-data; boundary=\"" + boundary + "\"", files);
        for (std::size_t at = 0; at < body.size(); at += piece)
            ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, piece))) << reader.error();
        ASSERT_TRUE(reader.finish()) << reader.error();
        std::vector<FormPart> parts = reader.takeParts();
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].name, "title");
        EXPECT_EQ(parts[0].value, "灯 A");
        EXPECT_FALSE(parts[0].fileName);
        ASSERT_TRUE(parts[2].file);
        EXPECT_EQ(*parts[2].fileName, "lamps.vdx");
        // Size, hash and stored bytes are each compared with the payload, so neither a lost byte
        // nor a piece of the boundary left in the file goes unnoticed.
        EXPECT_EQ(parts[2].file->size(), static_cast<std::int64_t>(payload.size()));
        EXPECT_EQ(parts[2].file->sha256(), sha256Hex(payload));
        EXPECT_EQ(contents(parts[2].file->path()), payload);
    }
}

TEST(MultipartReader, RefusesMalformedBodies)
{
    test::TempFolder folder;
    FileStore files(folder.path());
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
    };
    // The oversized field is 1048586 bytes, ten more than 1 MiB; the endless header is 20000 bytes
    // without a line end.
    const std::vector<Case> cases{
        {"no boundary", "multipart/form-data", "--x\r\n"},
        {"not multipart", "application/json; boundary=x", "{}"},
        {"no closing boundary", "multipart/form-data; boundary=x",
         "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
        {"a part without a name", "multipart/form-data; boundary=x",
         "--x\r\nContent-Disposition: form-data\r\n\r\nvalue\r\n--x--\r\n"},
        {"headers that never end", "multipart/form-data; boundary=x", "--x\r\n" + std::string(20000, 'h')},
        {"a field over its limit", "multipart/form-data; boundary=x",
         "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string((1 << 20) + 10, 'v') + "\r\n--x--\r\n"},
    };
    for (const Case& c : cases) {
        MultipartReader reader(c.contentType, files);
        // A refusal may come from the constructor, from feed or from finish. The short circuits
        // keep a reader that has already failed from being driven further, and in each case an
        // error text must be there.
        const bool fed = reader.error().empty() && reader.feed(c.body);
        EXPECT_FALSE(fed && reader.finish()) << c.what;
        EXPECT_FALSE(reader.error().empty()) << c.what;
    }
}

TEST(MultipartReader, AFileNotKeptLeavesNothingBehind)
{
    test::TempFolder folder;
    FileStore files(folder.path());
    {
        MultipartReader reader("multipart/form-data; boundary=x", files);
        // The body stops in the middle of the file part, and the reader is destroyed without
        // finish; the bytes received so far must go with it.
        ASSERT_TRUE(reader.feed("--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nbytes"));
    }
    // is_empty throws for a path that doesn't exist, so this also relies on the store having
    // created its tmp folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "tmp"));
}

} // namespace
} // namespace orvane::server

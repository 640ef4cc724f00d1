// Announcements, upload types, boards and the software update service, as the client reads them.

#include "contract_suite/ContractTarget.h"

namespace orvane::server::test {
namespace {

// Needs no helpers of its own: each test fills the catalog through `target` and reads it back
// through `client`.
class CatalogContract : public ContractTest {};

// Makes reproducible content of `size` bytes that count from 0 to 252 and start again, so byte 253
// is 0 once more. As 253 shares no factor with power-of-two block sizes, a block repeated or
// dropped there changes the content: byte 4096 is 48, not 0. Size 0 gives an empty string.
std::string installer(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 253);
    return bytes;
}

TEST_P(CatalogContract, ListsTheProgramReadsBeforeUploading)
{
    const std::string token = signedInUser("alice");
    // Sent without a token, since announcements are readable before sign-in; file types without
    // one are refused at the end of this test.
    const HttpAnswer announcements = client->get("/api/v1/announcements/");
    ASSERT_EQ(announcements.status, 200);
    EXPECT_TRUE(announcements.object().at("results").is_array());
    const HttpAnswer types = client->get("/api/v1/file-types/", token);
    ASSERT_EQ(types.status, 200);
    EXPECT_TRUE(types.object().at("results").is_array());
    EXPECT_EQ(client->get("/api/v1/file-types/").code(), "not_authenticated");
}

TEST_P(CatalogContract, APublicBoardIsOfferedForViewingAndUploading)
{
    const std::string board = target->addPublicBoard("Projects");
    const std::string token = signedInUser("alice");
    // Either filter must return the same board, with both permissions set whichever one was asked
    // for.
    for (const char* permission : {"view", "upload"}) {
        const HttpAnswer answer = client->get(std::string("/api/v1/resource-categories/?permission=") + permission, token);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json::array boards = answer.object().at("results").as_array();
        ASSERT_EQ(boards.size(), 1u) << permission;
        const json::object found = boards.at(0).as_object();
        EXPECT_EQ(found.at("id").as_string(), board);
        EXPECT_EQ(found.at("name").as_string(), "Projects");
        EXPECT_TRUE(found.at("is_active").as_bool());
        EXPECT_TRUE(found.at("permissions").at("view").as_bool());
        EXPECT_TRUE(found.at("permissions").at("upload").as_bool());
    }
}

TEST_P(CatalogContract, TheUpdateCheckNamesTheNewestReleaseAndItsDownload)
{
    const std::string check = "/api/v1/software/Orvane-AE/windows-x64/update/?current_version=6.0.4.60";
    // Asked before any release exists: the reply still names the protocol, product and platform,
    // and only the two flags say there is nothing to fetch.
    json::object none = client->get(check).object();
    EXPECT_EQ(none.at("protocol").as_string(), "software-updates1");
    EXPECT_EQ(none.at("product").as_string(), "Orvane-AE");
    EXPECT_EQ(none.at("platform").as_string(), "windows-x64");
    EXPECT_FALSE(none.at("available").as_bool());
    EXPECT_FALSE(none.at("update_available").as_bool());

    const std::string bytes = installer(70'000);
    target->addRelease("Orvane-AE", "windows-x64", "6.0.4.61", bytes);
    target->addRelease("Orvane-AE", "windows-x64", "6.0.4.9", "old");
    // A higher version for another platform, which must not be offered to windows-x64.
    target->addRelease("Orvane-AE", "linux-x64", "7.0", "other platform");
    const json::object reply = client->get(check).object();
    EXPECT_TRUE(reply.at("available").as_bool());
    EXPECT_TRUE(reply.at("update_available").as_bool());
    EXPECT_EQ(reply.at("version").as_string(), "6.0.4.61");
    EXPECT_EQ(reply.at("file_name").as_string(), "Orvane_Setup_6.0.4.61.exe");
    EXPECT_EQ(reply.at("byte_size").to_number<std::int64_t>(), 70'000);
    // A SHA-256 digest takes 64 hex digits. Only the length is checked here, not the digest
    // against the bytes.
    EXPECT_EQ(reply.at("sha256").as_string().size(), 64u);
    const std::string url(reply.at("download_url").as_string());
    const std::string path = "/api/v1/software/Orvane-AE/windows-x64/releases/6.0.4.61/download/";
    // The client receives an absolute address, while the request below uses just the path.
    EXPECT_EQ(url, target->baseAddress() + path);
    const HttpAnswer download = client->get(path);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);
    EXPECT_EQ(client->get("/api/v1/software/Orvane-AE/windows-x64/releases/1.0/download/").status, 404);
    EXPECT_FALSE(client->get("/api/v1/software/Orvane-AE/windows-x64/update/?current_version=6.0.4.61")
                     .object()
                     .at("update_available")
                     .as_bool());
}

ORVANE_CONTRACT_SUITE(CatalogContract);

} // namespace
} // namespace orvane::server::test

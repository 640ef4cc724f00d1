// The catalogue an administrator loads (`admin import`) and what the program reads of it:
// announcements, upload types, boards per viewer, software updates, installers and sources.

#include "TeamWorld.h"

#include "contract/catalog/Catalog.h"
#include "store/FileStore.h"
#include "store/Store.h"

#include <fstream>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the caller goes on to import it. Binary mode keeps line ends from being
// translated, which would change digests and sizes.
void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the same bytes for the same size every time, so a test can build the expected content
// again instead of keeping it.
std::string installerBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The values run 7, 38, 69 and so on, wrapping below 251; index 8 gives 255 % 251 = 4. The
    // pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes, so a
    // lost or swapped block would show in a comparison.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) % 251);
    return bytes;
}

// Adds to the team fixture a folder that plays the place where a catalogue lies. Tests write
// installers and sources there, import a catalogue given as text, and then read the result through
// the routes.
class CatalogRoutes : public TeamWorld {
protected:
    json::object load(const std::string& text)
    {
        return json::parse(text).as_object();
    }

    // Loads a catalogue straight into the running server, with file names in it taken relative to
    // the test's folder. A faulty catalogue comes out as an exception, which the test of faulty
    // catalogues relies on.
    std::vector<std::string> import(const std::string& text)
    {
        return importCatalog(server.services(), load(text), folder.path());
    }

    // Collects one text member of each result in the order of the answer. Comparing the list with
    // an expected one therefore checks the sorting as well as which entries are there.
    std::vector<std::string> names(const HttpAnswer& answer, const char* key)
    {
        std::vector<std::string> found;
        for (const json::value& item : resultsOf(answer))
            found.emplace_back(item.at(key).as_string());
        return found;
    }

    TempFolder folder;
};

TEST_F(CatalogRoutes, ReleasesAnswerTheUpdateCheckAndStreamTheirInstaller)
{
    const std::string installer = installerBytes(300'000);
    writeFile(folder.path() / "builds" / "setup.exe", installer);
    writeFile(folder.path() / "src.tar.gz", "sources");
    import(R"({"releases": [
        {"product": "Orvane-AE", "platform": "windows-x64", "version": "6.0.4.60", "file": "builds/setup.exe",
         "file_name": "Orvane_Setup_6.0.4.60.exe", "release_notes": "Fixes", "sources": ["src.tar.gz"]},
        {"product": "Orvane-AE", "platform": "windows-x64", "version": "6.0.10", "file": "builds/setup.exe",
         "is_active": false},
        {"product": "Orvane-AE", "platform": "windows-x64", "version": "6.0.3", "file": "builds/setup.exe"}]})");

    struct Case {
        const char* current;
        bool update;
    };
    for (const Case& c : {Case{"6.0.4.59", true}, Case{"6.0.4.60", false}, Case{"6.0.5", false}, Case{"6", true},
                          Case{"", true}, Case{"junk", true}}) {
        const HttpAnswer answer =
            client.get(std::string("/api/v1/software/Orvane-AE/windows-x64/update/?current_version=") + c.current);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json::object reply = answer.object();
        EXPECT_EQ(reply.at("update_available").as_bool(), c.update) << c.current;
        EXPECT_EQ(reply.at("version").as_string(), "6.0.4.60"); // the newest active release
    }
    const json::object reply = client.get("/api/v1/software/Orvane-AE/windows-x64/update/").object();
    EXPECT_EQ(reply.at("protocol").as_string(), "software-updates1");
    EXPECT_EQ(reply.at("product").as_string(), "Orvane-AE");
    EXPECT_EQ(reply.at("platform").as_string(), "windows-x64");
    EXPECT_TRUE(reply.at("available").as_bool());
    EXPECT_EQ(reply.at("file_name").as_string(), "Orvane_Setup_6.0.4.60.exe");
    EXPECT_EQ(reply.at("release_notes").as_string(), "Fixes");
    EXPECT_EQ(reply.at("sha256").as_string(), sha256Hex(installer));
    EXPECT_EQ(reply.at("byte_size").as_int64(), 300'000);
    // Without a configured public address, the loopback address the request came to.
    const std::string url(reply.at("download_url").as_string());
    // The expected address uses the server's own base address, port included, so the link leads
    // back to the server that was asked.
    EXPECT_EQ(url, server.baseAddress() + "/api/v1/software/Orvane-AE/windows-x64/releases/6.0.4.60/download/");

    // The client takes a path, so the base address is cut off the front of the link.
    const HttpAnswer download = client.get(url.substr(server.baseAddress().size()));
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.body, installer);
    EXPECT_EQ(download.header("content-type"), "application/octet-stream");
    // The installer goes out unencoded, so the bytes received are the ones that the sha256 and
    // byte_size of the update answer describe.
    EXPECT_FALSE(download.header("content-encoding"));
    // A withdrawn release was loaded but cannot be downloaded, and it answers just like a version
    // that was never loaded.
    EXPECT_EQ(client.get("/api/v1/software/Orvane-AE/windows-x64/releases/6.0.10/download/").status, 404);
    EXPECT_EQ(client.get("/api/v1/software/Orvane-AE/windows-x64/releases/9.9/download/").status, 404);

    // Another platform has no release yet; it says so.
    const json::object none = client.get("/api/v1/software/Orvane-AE/macos-arm64/update/?current_version=1").object();
    // A platform without releases still gets an ordinary answer with both flags false, not an
    // error the updating program would have to tell apart from a failure.
    EXPECT_FALSE(none.at("available").as_bool());
    EXPECT_FALSE(none.at("update_available").as_bool());

    // The sources of the version, as a page with links beside which the archives are.
    const HttpAnswer page = client.get("/api/v1/software/Orvane-AE/sources/6.0.4.60/");
    ASSERT_EQ(page.status, 200);
    // The link is relative and the page's address ends in a slash, so it resolves to the address
    // fetched on the next line. Without that slash a browser would look one level too high.
    EXPECT_NE(page.body.find("href=\"src.tar.gz\""), std::string::npos) << page.body;
    EXPECT_EQ(client.get("/api/v1/software/Orvane-AE/sources/6.0.4.60/src.tar.gz").body, "sources");
    // Only names listed in the release's "sources" are served from here, and a version that has no
    // release has no page.
    EXPECT_EQ(client.get("/api/v1/software/Orvane-AE/sources/6.0.4.60/other.tar.gz").status, 404);
    EXPECT_EQ(client.get("/api/v1/software/Orvane-AE/sources/1.0/").status, 404);

    // The installers stay while a release names them.
    EXPECT_EQ(server.store().collectGarbage(std::chrono::milliseconds(0)), 0);
    EXPECT_EQ(client.get(url.substr(server.baseAddress().size())).body, installer);
}

TEST(CatalogDownloadAddress, ComesFromThePublicAddressOrALoopbackHostOnly)
{
    TempFolder folder;
    writeFile(folder.path() / "setup.exe", "installer");
    const std::string catalogue = R"({"releases": [{"product": "Orvane-AE", "platform": "windows-x64",
        "version": "1.2", "file": "setup.exe"}]})";
    ServiceConfig config = TestServer::testConfig();
    // Ends in a slash on purpose: the expected link has a single slash after the host. The request
    // itself comes in over loopback, so this also shows that the configured address goes before
    // the one the request used.
    config.publicUrl = "https://updates.example.test/";
    TestServer configured(TestServer::testLimits(), config);
    importCatalog(configured.services(), json::parse(catalogue).as_object(), folder.path());
    TestHttpClient client(configured.baseAddress());
    EXPECT_EQ(client.get("/api/v1/software/Orvane-AE/windows-x64/update/").object().at("download_url").as_string(),
              "https://updates.example.test/api/v1/software/Orvane-AE/windows-x64/releases/1.2/download/");

    TestServer plain;
    importCatalog(plain.services(), json::parse(catalogue).as_object(), folder.path());
    TestHttpClient other(plain.baseAddress());
    // The connection is still a loopback one; just the Host header names something else. Without a
    // public address the server refuses with 503 rather than write a caller's host name into a
    // download link.
    const HttpAnswer answer = other.send(HttpCall{"GET", "/api/v1/software/Orvane-AE/windows-x64/update/", {}, {}, {},
                                                  {{"Host", "evil.example.test"}}});
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.code(), "public_url_missing");
}

TEST_F(CatalogRoutes, AnnouncementsReachTheirAudienceWithinTheirWindow)
{
    import(R"({"announcements": [
        {"id": "0B7D1C52-5D0C-4D9C-9D7B-3F1A2B3C4D5E", "title": " Maintenance ", "body": "Tonight", "url": "https://example.test/a",
         "published_at": "2026-03-07T08:00:00Z"},
        {"title": "Members only", "audience": "signed_in", "published_at": "2026-03-06T08:00:00+08:00"},
        {"title": "Admins only", "audience": "administrators", "published_at": "2026-03-08T00:00:00Z"},
        {"title": "Later", "starts_at": "2999-01-01T00:00:00Z"},
        {"title": "Over", "ends_at": "2001-01-01T00:00:00.000Z"},
        {"title": "Withdrawn", "is_active": false}]})");
    // A visitor sees one entry of the six: two are for narrower audiences, one has not started,
    // one has ended and one is inactive. The title also comes back without its surrounding blanks.
    EXPECT_EQ(names(client.get("/api/v1/announcements/"), "title"), (std::vector<std::string>{"Maintenance"}));
    EXPECT_EQ(names(client.get("/api/v1/announcements/", token("mia")), "title"),
              (std::vector<std::string>{"Maintenance", "Members only"}));
    // The newest publication comes first, whatever the order in the catalogue: 8 March, 7 March,
    // then 6 March. The time written as 08:00+08:00 is midnight UTC on that day.
    EXPECT_EQ(names(client.get("/api/v1/announcements/", token("ada")), "title"),
              (std::vector<std::string>{"Admins only", "Maintenance", "Members only"}));
    const json::object first = client.get("/api/v1/announcements/").object().at("results").at(0).as_object();
    // The id was given in capitals and is kept in small letters, so both spellings mean the same
    // entry when the catalogue is loaded again.
    EXPECT_EQ(first.at("id").as_string(), "0b7d1c52-5d0c-4d9c-9d7b-3f1a2b3c4d5e");
    EXPECT_EQ(first.at("url").as_string(), "https://example.test/a");
    const std::string revision(first.at("revision").as_string());
    EXPECT_FALSE(revision.empty());

    // Loaded again unchanged it keeps its revision; a changed text is a new revision (unread again),
    // and an entry without an id is found again by its title.
    import(R"({"announcements": [{"id": "0b7d1c52-5d0c-4d9c-9d7b-3f1a2b3c4d5e", "title": "Maintenance",
        "body": "Tonight", "url": "https://example.test/a", "published_at": "2026-03-07T08:00:00Z"}]})");
    // This reload wrote the id in small letters and the title without blanks. The revision stays
    // the same, so it depends on the cleaned values and not on how the catalogue spells them.
    EXPECT_EQ(client.get("/api/v1/announcements/").object().at("results").at(0).at("revision").as_string(), revision);
    import(R"({"announcements": [{"id": "0b7d1c52-5d0c-4d9c-9d7b-3f1a2b3c4d5e", "title": "Maintenance",
        "body": "Tomorrow", "published_at": "2026-03-07T08:00:00Z"}, {"title": "Members only", "body": "new"}]})");
    EXPECT_NE(client.get("/api/v1/announcements/").object().at("results").at(0).at("revision").as_string(), revision);
    // Two entries, not three: "Members only" came without an id and replaced the entry of that
    // title instead of being added beside it.
    EXPECT_EQ(names(client.get("/api/v1/announcements/", token("mia")), "title").size(), 2u);
}

TEST_F(CatalogRoutes, BoardsShowEachViewerWhatItMayDoThere)
{
    import(R"({"resource_categories": [
        {"name": "Projects", "kind_key": "project"},
        {"name": "Closed", "is_active": false},
        {"name": "Studio", "public_view": false, "access": [{"username": "mark", "upload": true}]},
        {"name": "Vault", "public_view": false}]})");
    struct Case {
        const char* who;
        const char* permission;
        std::vector<std::string> boards;
    };
    // A visitor sees active public boards and may upload nowhere. A member also sees the inactive
    // board but cannot upload to it. For mark the access entry names upload alone, and that lets
    // him view the hidden board too. The administrator has every board, the inactive one included.
    // The names are in the catalogue's order, which is part of the comparison.
    for (const Case& c : {Case{"", "view", {"Projects"}},
                          Case{"", "upload", {}},
                          Case{"mia", "view", {"Projects", "Closed"}},
                          Case{"mia", "upload", {"Projects"}},
                          Case{"mark", "view", {"Projects", "Closed", "Studio"}},
                          Case{"mark", "upload", {"Projects", "Studio"}},
                          Case{"ada", "view", {"Projects", "Closed", "Studio", "Vault"}},
                          Case{"ada", "edit", {"Projects", "Closed", "Studio", "Vault"}},
                          Case{"mia", "edit", {}}}) {
        // Tests the first character of the name, so the empty name in the table sends an empty
        // token and the request counts as a visitor's.
        const HttpAnswer answer = client.get(std::string("/api/v1/resource-categories/?permission=") + c.permission,
                                             *c.who ? token(c.who) : std::string());
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(names(answer, "name"), c.boards) << c.who << " " << c.permission;
    }
    // Position 0 is "Projects" because the boards keep the catalogue's order.
    const json::object projects = client.get("/api/v1/resource-categories/", token("mia")).object().at("results").at(0).as_object();
    EXPECT_EQ(projects.at("kind_key").as_string(), "project");
    EXPECT_TRUE(projects.at("permissions").at("upload").as_bool());
    EXPECT_FALSE(projects.at("can_moderate").as_bool());
    // An unknown permission is an error rather than an empty list, which would look like a viewer
    // without boards.
    EXPECT_EQ(client.get("/api/v1/resource-categories/?permission=own", token("mia")).status, 400);
    // A lapsed token is refused so that the program refreshes it, not answered as anonymous.
    EXPECT_EQ(client.get("/api/v1/resource-categories/", "lapsed").code(), "token_not_valid");
}

TEST_F(CatalogRoutes, FileTypesCarryTheirLimitWithinTheAccountsOwn)
{
    import(R"({"file_types": [
        {"kind": "video", "label": "视频", "allowed_extensions": [".MP4", "mov"], "max_bytes": 1000000},
        {"kind": "project", "label": "工程", "allowed_extensions": ["vdx", "vd"]},
        {"kind": "image", "label": "图片", "allowed_extensions": ["png"], "is_active": false}]})");
    // Gives one account a quota below the video limit; mark keeps his, so the two answers can be
    // compared.
    sql("UPDATE users SET quota_bytes = 4000 WHERE id = ?", {mia});
    const HttpAnswer answer = client.get("/api/v1/file-types/", token("mark"));
    ASSERT_EQ(answer.status, 200);
    // An inactive type stays in this list and is marked as such, unlike an inactive announcement,
    // which is left out.
    EXPECT_EQ(names(answer, "kind"), (std::vector<std::string>{"video", "project", "image"}));
    const json::array types = answer.object().at("results").as_array();
    // Suffixes are stored without the dot and in small letters: ".MP4" becomes "mp4".
    EXPECT_EQ(types.at(0).at("allowed_extensions"), (json::array{"mp4", "mov"}));
    EXPECT_EQ(types.at(0).at("effective_max_bytes").as_int64(), 1000000);
    // This type gives no max_bytes of its own, so another limit applies: 2 << 30 is 2,147,483,648
    // bytes, or 2 GiB.
    EXPECT_EQ(types.at(1).at("effective_max_bytes").as_int64(), std::int64_t{2} << 30);
    EXPECT_FALSE(types.at(2).at("is_active").as_bool());
    const json::array small = client.get("/api/v1/file-types/", token("mia")).object().at("results").as_array();
    // The smaller of the two limits counts: the type allows 1,000,000 bytes, the account 4,000, so
    // 4,000 is reported.
    EXPECT_EQ(small.at(0).at("effective_max_bytes").as_int64(), 4000);
    // The limits depend on the account, so unlike the announcements this list needs a sign-in.
    EXPECT_EQ(client.get("/api/v1/file-types/").status, 401);
}

TEST_F(CatalogRoutes, AFaultyCatalogueLoadsNothing)
{
    // The file has to exist so that the release rows fail for the reason they name and not because
    // the installer cannot be read.
    writeFile(folder.path() / "setup.exe", "installer");
    const std::string good = R"({"kind": "video", "label": "Video", "allowed_extensions": ["mp4"]})";
    // The message is a fragment to be found in the error text, not the whole of it, so the wording
    // around it may change.
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // Some rows put a valid entry in front of the faulty part. If the import stored entries as it
    // went, those would be left behind and the counts at the end would show them. The wrong digest
    // has the proper 64 hex digits, so it fails the comparison with the file and not a check of
    // its form.
    const std::vector<Case> cases{
        {"unknown key", R"({"file_types": [)" + good + R"(], "posters": []})", "unknown catalogue key"},
        {"kind twice", R"({"file_types": [)" + good + "," + good + "]}", "once"},
        {"suffix with a slash", R"({"file_types": [{"kind": "x", "label": "X", "allowed_extensions": ["a/b"]}]})",
         "suffix"},
        {"plain http link", R"({"file_types": [)" + good + R"(], "announcements": [{"title": "t", "url": "http://x.test/"}]})",
         "https"},
        {"link with user", R"({"announcements": [{"title": "t", "url": "https://me@x.test/"}]})", "https"},
        {"bad time", R"({"announcements": [{"title": "t", "starts_at": "tomorrow"}]})", "time"},
        {"no title", R"({"announcements": [{"body": "b"}]})", "title is missing"},
        {"bad version", R"({"releases": [{"product": "P", "platform": "w", "version": "1.a", "file": "setup.exe"}]})",
         "version"},
        {"product with a slash", R"({"releases": [{"product": "P/Q", "platform": "w", "version": "1", "file": "setup.exe"}]})",
         "plain words"},
        {"missing installer", R"({"releases": [{"product": "P", "platform": "w", "version": "1", "file": "none.exe"}]})",
         "cannot read"},
        {"wrong digest", R"({"releases": [{"product": "P", "platform": "w", "version": "1", "file": "setup.exe", "sha256": ")"
                             + std::string(64, '0') + R"("}]})",
         "SHA-256"},
        {"unknown user", R"({"resource_categories": [{"name": "B", "access": [{"username": "nobody"}]}]})", "nobody"},
        {"shop product without points", R"({"shop_products": [{"id": 1, "name": "X", "kind": "physical", "stock": 1}]})",
         "points"},
    };
    for (const Case& c : cases) {
        // Reaching the line after the import is itself a failure. Only std::runtime_error is
        // caught, so an exception of an unrelated type fails the test instead of passing as a
        // refusal.
        try {
            import(c.text);
            ADD_FAILURE() << c.what << " was loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
        }
    }
    // Checked once after all rows, since no refused import may leave anything behind. A count
    // above zero tells the table but not which row caused it; running the rows one at a time finds
    // it.
    const Store::Lease lease = server.store().connection();
    for (const char* table : {"file_types", "announcements", "software_releases", "boards"})
        EXPECT_EQ(lease->queryOne(std::string("SELECT COUNT(*) FROM ") + table)->integer(0), 0) << table;
}

TEST(CatalogCommand, AdminImportReadsFilesBesideTheCatalogue)
{
    TempFolder folder;
    // The data folder and the catalogue's folder are kept apart, so an installer found by the
    // import must have been looked up beside the catalogue.
    const fs::path data = folder.path() / "data";
    ASSERT_EQ(runServerCommand({"admin", "--data", data.string(), "--password-cost", "10", "create-user", "root",
                                "--admin"},
                               "long password\n")
                  .first,
              0);
    // The catalogue names this file "installers/setup.exe", relative to the folder that holds
    // catalog.json and not to the data folder.
    writeFile(folder.path() / "catalogue" / "installers" / "setup.exe", installerBytes(5000));
    writeFile(folder.path() / "catalogue" / "catalog.json", R"({
        "file_types": [{"kind": "project", "label": "工程", "allowed_extensions": ["vdx"]}],
        "resource_categories": [{"name": "Projects", "kind_key": "project"}],
        "announcements": [{"title": "Welcome"}],
        "releases": [{"product": "Orvane-AE", "platform": "windows-x64", "version": "6.1", "file": "installers/setup.exe"}]})");
    // The command runs to its end before the server starts, so what the server answers below was
    // read from the data folder and not handed over in memory.
    const auto [code, output] =
        runServerCommand({"admin", "--data", data.string(), "import", (folder.path() / "catalogue" / "catalog.json").string()});
    ASSERT_EQ(code, 0) << output;
    // The command reports a count for each key of the catalogue, and the output is printed when a
    // check fails because it carries the reason.
    EXPECT_NE(output.find("releases: 1 loaded"), std::string::npos) << output;
    EXPECT_NE(output.find("file_types: 1 loaded"), std::string::npos) << output;

    ServerProcess process(data);
    TestHttpClient client(process.baseAddress());
    const json::object reply = client.get("/api/v1/software/Orvane-AE/windows-x64/update/?current_version=6.0").object();
    EXPECT_TRUE(reply.at("update_available").as_bool());
    const std::string url(reply.at("download_url").as_string());
    // The expected bytes are generated again from the size, which works because the pattern
    // depends on nothing else.
    EXPECT_EQ(client.get(url.substr(process.baseAddress().size())).body, installerBytes(5000));
    EXPECT_EQ(client.get("/api/v1/announcements/").object().at("results").at(0).at("title").as_string(), "Welcome");
}

} // namespace
} // namespace orvane::server::test

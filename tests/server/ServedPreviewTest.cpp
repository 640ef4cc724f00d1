// A work's preview and frame pages as the public page reads them: the bytes the worker made,
// sent as they are stored (gzipped to a client that takes gzip), with entity tags and ranges.

#include "AssetFixture.h"

#include "contract/assets/Derivations.h"
#include "store/Metrics.h"
#include "support/TestMetrics.h"
#include "support/TestPostgres.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file in binary, so the bytes can be compared exactly. A file that cannot be
// opened gives an empty string, not an error.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A public project whose derived files a stand-in worker wrote as the real one does: the preview
// and a frame page with the version written in, each with a gzipped copy, a page of the older form
// without the version, and the public page's packed layout and frame page with their copies.
struct ServedWorld : AssetWorld {
    ServedWorld()
    {
        // The order matters from here on: the upload gives the id and version that the files below
        // have written into them, and the runner starts only once the worker and its files exist.
        const json::object record = uploaded(alice, "show.vdx", "project bytes", UploadFields().board(board));
        id = idOf(record);
        version = versionOf(record);
        EXPECT_EQ(client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token).status,
                  200);
        std::string frame;
        // Each lamp adds four base64 characters, so the frame is 16000 characters long. The
        // pattern repeats every three lamps, which lets gzip shrink it well; the first test relies
        // on the gzipped page being smaller.
        for (int lamp = 0; lamp < 4000; ++lamp)
            frame += lamp % 3 == 0 ? "/wAA" : "AAD/";
        page = R"({"first_frame":0,"frames_rgb_base64":[")" + frame + R"("],"durations_ms":[40],"version_id":")"
            + version + "\"}";
        // The same frame without a version_id and numbered as frame 1, so an answer shows both
        // which page it came from and whether the service added the version.
        olderPage = R"({"first_frame":1,"frames_rgb_base64":[")" + frame + R"("],"durations_ms":[40]})";
        preview = R"({"preview_schema":2,"version_id":")" + version + R"(","frames_url":"/api/v1/assets/)" + id
            + R"(/frames/","lamp_ids_by_slot":["0"],"lamps":[)";
        // The comma goes before every lamp but the first, which keeps the array valid JSON.
        for (int lamp = 0; lamp < 2000; ++lamp)
            preview += std::string(lamp ? "," : "") + R"({"id":"0","x":1,"y":2,"radius":0.5,"rgb":[255,255,255]})";
        preview += R"(],"patterns":[{"name":"a","fps":25,"frame_count":2,"frames_per_page":1}]})";
        std::ofstream(scripts.path() / "preview.json", std::ios::binary) << preview;
        std::ofstream(scripts.path() / "page.json", std::ios::binary) << page;
        std::ofstream(scripts.path() / "older.json", std::ios::binary) << olderPage;
        // What is inside does not matter to the service: it sends the packed form as stored.
        std::ofstream(scripts.path() / "packed-layout.bin", std::ios::binary) << "OVPL" << preview;
        std::ofstream(scripts.path() / "packed-0-0.bin", std::ios::binary) << "OVPF" << frame << frame;
        const fs::path worker = scripts.path() / "worker.sh";
        // The loop takes the folder that follows --output; the script copies the prepared files
        // there and gzips all but the older page. With -n gzip leaves name and time out of its
        // header, and -k keeps the plain file. The last line printed tells the runner each file's
        // role, type and gzipped copy, if it has one.
        std::ofstream(worker) << "#!/bin/sh\nwhile [ $# -gt 1 ]; do [ \"$1\" = --output ] && out=\"$2\"; shift; done\n"
                              << "cp '" << scripts.path().string() << "/preview.json' '" << scripts.path().string()
                              << "/page.json' '" << scripts.path().string() << "/older.json' '" << scripts.path().string()
                              << "/packed-layout.bin' '" << scripts.path().string() << "/packed-0-0.bin' \"$out/\"\n"
                              << "gzip -n -k \"$out/preview.json\" \"$out/page.json\" \"$out/packed-layout.bin\" "
                                 "\"$out/packed-0-0.bin\"\n"
                              << R"(echo '{"status":"ready","files":[)"
                              << R"({"role":"preview","file":"preview.json","content_type":"application/json","gzip_file":"preview.json.gz"},)"
                              << R"({"role":"frames/0/0","file":"page.json","content_type":"application/json","gzip_file":"page.json.gz"},)"
                              << R"({"role":"packed/layout","file":"packed-layout.bin","content_type":"application/octet-stream","gzip_file":"packed-layout.bin.gz"},)"
                              << R"({"role":"packed/frames/0/0","file":"packed-0-0.bin","content_type":"application/octet-stream","gzip_file":"packed-0-0.bin.gz"},)"
                              << R"({"role":"frames/0/1","file":"older.json","content_type":"application/json"}]}')"
                              << "\n";
        // Each temporary stream above closes at the end of its own statement, so the script is
        // complete by now; it still needs the right to be executed before the runner can start it.
        fs::permissions(worker, fs::perms::owner_all);
        DerivationSettings settings;
        settings.worker = worker;
        // A short poll lets the runner find the waiting work quickly; the wait below looks every
        // 20 ms.
        settings.poll = 50ms;
        runner = std::make_unique<DerivationRunner>(server.services(), std::move(settings));
        runner->start();
        // The wait ends at "ready" or after two minutes, so a worker that fails cannot hang the
        // run. A constructor cannot use ASSERT, which returns from the function, so each test
        // asserts the status again before it goes on.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (status() != "ready" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(status(), "ready");
    }
    // The runner works on the server's services and the script folder, so it is stopped before
    // either is destroyed. One test stops it earlier itself, and stop() then runs a second time
    // here.
    ~ServedWorld() { runner->stop(); }

    std::string status()
    {
        // The lease lasts for this call only, so the loop that waits for "ready" holds no
        // connection while it sleeps.
        Store::Lease lease = server.store().connection();
        const std::optional<DerivationState> state = derivationState(*lease, "version", version);
        return state ? state->status : "";
    }

    // The bytes the store keeps for a role: as made, and gzipped.
    std::pair<std::string, std::string> stored(const std::string& role)
    {
        Store::Lease lease = server.store().connection();
        const std::optional<DerivedFile> file = derivedFile(*lease, "version", version, role);
        // Only for roles with a gzipped copy: "frames/0/1" has none, so asking for it fails the
        // test and gives two empty strings instead of reading through an empty optional.
        EXPECT_TRUE(file && file->gzipSha256) << role;
        if (!file || !file->gzipSha256)
            return {};
        return {readText(*server.store().files().find(file->sha256)),
                readText(*server.store().files().find(*file->gzipSha256))};
    }

    // Page 0 is the current form with a gzipped copy, page 1 the older form without one. The frame
    // addresses name the version as preview_version, the preview and layout addresses as version.
    std::string frames(int pageNumber) const
    {
        return "/api/v1/assets/" + id + "/frames/?preview_version=" + version + "&pattern=0&page="
            + std::to_string(pageNumber);
    }
    std::string previewFile() const { return "/api/v1/assets/" + id + "/files/preview/?version=" + version; }
    std::string packedLayout() const { return "/api/v1/assets/" + id + "/packed/layout/?version=" + version; }
    std::string packedFrames() const
    {
        return "/api/v1/assets/" + id + "/packed/frames/?preview_version=" + version + "&pattern=0&page=0";
    }

    // Account and board are made by their initialisers, before the constructor's body, which
    // uploads as alice to this board.
    Account alice = add("alice");
    std::string board = addBoard("作品");
    TempFolder scripts;
    std::string id;
    std::string version;
    std::string page;
    std::string olderPage;
    std::string preview;
    std::unique_ptr<DerivationRunner> runner;
};

TEST(ServedPreview, PagesAndThePreviewGoOutAsStoredAndGzippedOnlyToAClientThatTakesIt)
{
    ServedWorld world;
    ASSERT_EQ(world.status(), "ready");
    const auto [page, packedPage] = world.stored("frames/0/0");
    const auto [preview, packedPreview] = world.stored("preview");
    const auto [layout, packedLayout] = world.stored("packed/layout");
    const auto [bytes, packedBytes] = world.stored("packed/frames/0/0");
    // A plain comparison inside EXPECT_TRUE, not EXPECT_EQ: a mismatch would otherwise print both
    // bodies, thousands of characters long.
    EXPECT_TRUE(page == world.page) << "the worker's bytes, version inside";
    EXPECT_TRUE(preview == world.preview);
    // The two copies must differ, or the comparisons below could not tell which of them was sent.
    ASSERT_LT(packedPage.size(), page.size());

    // What a client may say and whether gzip follows. Names are matched in any case, x-gzip means
    // gzip, and "*" takes in gzip unless gzip is named with q=0. With "br;q=1.0, gzip;q=0.5" the
    // answer is still gzip, despite the lower weight. No header at all means plain.
    const struct {
        const char* acceptEncoding;
        bool gzip;
    } cases[] = {{nullptr, false},
                 {"gzip, deflate, br", true},
                 {"GZIP", true},
                 {"x-gzip", true},
                 {"*", true},
                 {"br;q=1.0, gzip;q=0.5", true},
                 {"identity", false},
                 {"gzip;q=0", false},
                 {"gzip;q=0, *", false},
                 {"*;q=0", false},
                 {"deflate, br", false}};
    for (const auto& c : cases) {
        const std::string said = c.acceptEncoding ? c.acceptEncoding : "(none)";
        std::vector<std::pair<std::string, std::string>> headers;
        // Null sends no header at all, which is a different request from one with an empty value.
        if (c.acceptEncoding)
            headers.emplace_back("Accept-Encoding", c.acceptEncoding);
        // The public page's packed form as well: a browser without gzip gets it plain.
        for (const auto& [target, plain, packed, type] :
             {std::tuple{world.frames(0), page, packedPage, "application/json"},
              std::tuple{world.previewFile(), preview, packedPreview, "application/json"},
              std::tuple{world.packedLayout(), layout, packedLayout, "application/octet-stream"},
              std::tuple{world.packedFrames(), bytes, packedBytes, "application/octet-stream"}}) {
            const HttpAnswer answer = getWith(world.client, target, headers);
            ASSERT_EQ(answer.status, 200) << said << " " << target << ": " << answer.body;
            EXPECT_TRUE(answer.body == (c.gzip ? packed : plain)) << said << " " << target;
            // A plain answer must leave the header out; a missing one reads as the empty string
            // here.
            EXPECT_EQ(answer.header("content-encoding").value_or(""), c.gzip ? "gzip" : "") << said << " " << target;
            EXPECT_EQ(answer.header("content-type"), type) << said;
            // Expected on plain answers too: a cache that kept one without it could hand it to
            // clients that asked for another encoding.
            EXPECT_EQ(answer.header("vary"), "Accept-Encoding") << said;
            EXPECT_EQ(answer.header("accept-ranges"), "bytes") << said;
        }
    }

    // A page made before versions were written in is still answered with its version.
    const HttpAnswer older = world.client.get(world.frames(1));
    ASSERT_EQ(older.status, 200) << older.body;
    // The stored bytes of this page have no version_id, so it can only have been added for the
    // answer.
    EXPECT_EQ(older.object().at("version_id").as_string(), world.version);
    EXPECT_EQ(older.object().at("first_frame").as_int64(), 1);
}

TEST(ServedPreview, EachEncodingHasItsOwnEntityTagAndRanges)
{
    ServedWorld world;
    ASSERT_EQ(world.status(), "ready");
    const auto [page, packedPage] = world.stored("frames/0/0");
    const std::vector<std::pair<std::string, std::string>> gzip{{"Accept-Encoding", "gzip"}};
    // Both tags are taken from real answers, so this test depends on their being different and not
    // on how they are written.
    const HttpAnswer plainAnswer = world.client.get(world.frames(0));
    const HttpAnswer packedAnswer = getWith(world.client, world.frames(0), gzip);
    const std::string plainTag = plainAnswer.header("etag").value_or("");
    const std::string packedTag = packedAnswer.header("etag").value_or("");
    ASSERT_FALSE(plainTag.empty());
    ASSERT_FALSE(packedTag.empty());
    // With one tag for both, a client holding the plain bytes could be told that the gzipped ones
    // are unchanged.
    EXPECT_NE(plainTag, packedTag);

    const struct {
        const char* what;
        bool gzip;
        // The tag sent is compared with the tag of the encoding asked for, so the other encoding's
        // tag brings the whole page with 200. The W/ prefix is ignored, as If-None-Match compares
        // weakly.
        std::string ifNoneMatch;
        int status;
    } tags[] = {{"its own tag", false, plainTag, 304},
                {"its own tag, gzipped", true, packedTag, 304},
                {"the other encoding's tag", false, packedTag, 200},
                {"the other encoding's tag, gzipped", true, plainTag, 200},
                {"a weak form of its tag", false, "W/" + plainTag, 304}};
    for (const auto& c : tags) {
        std::vector<std::pair<std::string, std::string>> headers{{"If-None-Match", c.ifNoneMatch}};
        if (c.gzip)
            headers.emplace_back("Accept-Encoding", "gzip");
        const HttpAnswer answer = getWith(world.client, world.frames(0), headers);
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (c.status == 304) {
            EXPECT_TRUE(answer.body.empty()) << c.what;
            EXPECT_EQ(answer.header("vary"), "Accept-Encoding") << c.what;
        }
    }

    // Ranges are of the bytes sent: the page's, or its gzipped copy's.
    const struct {
        const char* what;
        bool gzip;
        // Both ends of a range count: "bytes=10-29" is 20 bytes from offset 10, and "bytes=-7" is
        // the last seven.
        std::string range;
        // Sent as If-Range when not empty. While the tag still fits, the part goes out as 206;
        // with the other encoding's tag the range is ignored and the whole page comes with 200,
        // which is why that case expects offset 0 and the full length.
        std::string ifRange;
        int status;
        std::size_t first;
        std::size_t length;
    } ranges[] = {{"the middle", false, "bytes=10-29", "", 206, 10, 20},
                  {"the middle, gzipped", true, "bytes=10-29", "", 206, 10, 20},
                  {"the end", false, "bytes=-7", "", 206, page.size() - 7, 7},
                  {"the end, gzipped", true, "bytes=-7", "", 206, packedPage.size() - 7, 7},
                  {"while its tag holds", true, "bytes=0-3", packedTag, 206, 0, 4},
                  {"after its tag changed", false, "bytes=0-3", packedTag, 200, 0, page.size()},
                  {"past its end", false, "bytes=99999999-", "", 416, 0, 0},
                  {"past its end, gzipped", true, "bytes=99999999-", "", 416, 0, 0}};
    for (const auto& c : ranges) {
        std::vector<std::pair<std::string, std::string>> headers{{"Range", c.range}};
        if (!c.ifRange.empty())
            headers.emplace_back("If-Range", c.ifRange);
        if (c.gzip)
            headers.emplace_back("Accept-Encoding", "gzip");
        const HttpAnswer answer = getWith(world.client, world.frames(0), headers);
        ASSERT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        // Offsets and total size refer to the copy that is sent, so a gzipped answer is cut from
        // and measured against the gzipped bytes.
        const std::string& whole = c.gzip ? packedPage : page;
        // A cache keeps the refusal apart by encoding too: the size it names is that encoding's.
        EXPECT_EQ(answer.header("vary"), "Accept-Encoding") << c.what;
        // A refused range names only the size, with "*" in place of the offsets, and its body is
        // no part of the page, so the checks on bytes are skipped.
        if (c.status == 416) {
            EXPECT_EQ(answer.header("content-range"), "bytes */" + std::to_string(whole.size())) << c.what;
            continue;
        }
        EXPECT_TRUE(answer.body == whole.substr(c.first, c.length)) << c.what;
        if (c.status == 206) {
            // The last offset is included, hence the -1: offset 10 and length 20 give "bytes
            // 10-29/" and the size.
            EXPECT_EQ(answer.header("content-range"), "bytes " + std::to_string(c.first) + "-"
                                                          + std::to_string(c.first + c.length - 1) + "/"
                                                          + std::to_string(whole.size()))
                << c.what;
            EXPECT_EQ(answer.header("content-encoding").value_or(""), c.gzip ? "gzip" : "") << c.what;
        }
    }
}

// The whole answer, head and body, line by line: what a browser or a cache in between reads.
TEST(ServedPreview, AFramePageIsAnsweredWithExactlyTheseHeadersAndBytes)
{
    ServedWorld world;
    ASSERT_EQ(world.status(), "ready");
    const auto [page, packedPage] = world.stored("frames/0/0");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The tag is 32 characters in quotes; the substring starts after the opening quote. The
    // gzipped copy's tag has the same 32 characters with "-gzip" before the closing quote.
    const std::string digest = world.client.get(world.frames(0)).header("etag").value_or("").substr(1, 32);
    const std::string tag = "\"" + digest + "\"";
    const std::string packedTag = "\"" + digest + "-gzip\"";
    // Headers are compared as one ordered list, so an extra, missing or moved header fails a case.
    // This block follows the page's own headers and comes before those on ranges and length.
    const Headers tail{{"x-content-type-options", "nosniff"},
                       {"referrer-policy", "no-referrer"},
                       {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"},
                       {"server", "orvane-server"}};
    const auto join = [](std::initializer_list<Headers> parts) {
        Headers all;
        for (const Headers& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Headers kept{{"cache-control", "private, no-cache"}, {"vary", "Accept-Encoding"}};
    const Headers gzip{{"content-encoding", "gzip"}};
    const Headers json{{"content-type", "application/json"}};
    const Headers ranges{{"accept-ranges", "bytes"}};
    // The length is of the body sent: 7 for "bytes=3-9", not the size of the page.
    const auto length = [](std::size_t bytes) { return Headers{{"content-length", std::to_string(bytes)}}; };
    const struct {
        const char* what;
        int pageNumber;
        Headers ask;
        int status;
        std::string body;
        // The full list expected. The 304 cases leave out type, encoding and accept-ranges as well
        // as the length, and keep the tag, cache-control and vary.
        Headers headers;
    } cases[] = {
        {"plain", 0, {}, 200, page, join({json, {{"etag", tag}}, kept, tail, ranges, length(page.size())})},
        {"gzipped", 0, {{"Accept-Encoding", "gzip, deflate, br"}}, 200, packedPage,
         join({json, {{"etag", packedTag}}, kept, gzip, tail, ranges, length(packedPage.size())})},
        {"a range", 0, {{"Range", "bytes=3-9"}}, 206, page.substr(3, 7),
         join({json, {{"etag", tag}}, kept, tail, ranges,
               {{"content-range", "bytes 3-9/" + std::to_string(page.size())}}, length(7)})},
        {"a range, gzipped", 0, {{"Accept-Encoding", "gzip"}, {"Range", "bytes=-5"}}, 206,
         packedPage.substr(packedPage.size() - 5),
         join({json, {{"etag", packedTag}}, kept, gzip, tail, ranges,
               {{"content-range", "bytes " + std::to_string(packedPage.size() - 5) + "-"
                                      + std::to_string(packedPage.size() - 1) + "/"
                                      + std::to_string(packedPage.size())}},
               length(5)})},
        // A 304 carries no length: 0 would claim an empty body.
        {"unchanged", 0, {{"If-None-Match", tag}}, 304, "", join({{{"etag", tag}}, kept, tail})},
        {"unchanged, gzipped", 0, {{"If-None-Match", packedTag}, {"Accept-Encoding", "gzip"}}, 304, "",
         join({{{"etag", packedTag}}, kept, tail})},
    };
    // Every answer counts with the status it went with (a part as 206, a refused range as 416).
    const auto counted = [](const char* status) {
        // The registry is shared by the whole process and may already hold requests of earlier
        // tests, so the checks compare with a count taken just before and not with a fixed number.
        return parseExposition(MetricRegistry::global().exposition())
            .valueOr0(series("orvane_http_requests_total",
                             {{"method", "GET"}, {"route", "/api/v1/assets/{id}/frames/"}, {"status", status}}));
    };
    // Counted just after the answer went.
    const auto countedOnceIn = [&counted](const char* status, double expected) {
        // The client can have its answer before the server has counted it, so this waits up to ten
        // seconds for the expected count. It returns the count as it then stands, so one that is
        // too high fails the comparison as well as one that is too low.
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             counted(status) < expected && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        return counted(status);
    };
    // Taken before the cases run: two of them, the plain and the gzipped range, are answered with
    // 206, hence the +2 further down.
    const double partsBefore = counted("206");
    for (const auto& c : cases) {
        const HttpAnswer answer = getWith(world.client, world.frames(c.pageNumber), c.ask);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_TRUE(answer.body == c.body) << c.what;
        EXPECT_EQ(answer.headers, c.headers) << c.what;
    }

    // Past its end, and a page of the older form, written again with its version.
    const double refusedBefore = counted("416");
    const HttpAnswer beyond = getWith(world.client, world.frames(0), {{"Range", "bytes=99999999-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.code(), "range_not_satisfiable");
    EXPECT_EQ(beyond.header("content-range"), "bytes */" + std::to_string(page.size()));
    EXPECT_EQ(countedOnceIn("416", refusedBefore + 1), refusedBefore + 1);
    EXPECT_EQ(countedOnceIn("206", partsBefore + 2), partsBefore + 2);
    const HttpAnswer older = world.client.get(world.frames(1));
    ASSERT_EQ(older.status, 200);
    const std::string olderTag = older.header("etag").value_or("");
    // Two quotes, the 32 characters, one separator and the version: with a version of 36
    // characters that makes 71.
    EXPECT_EQ(olderTag.size(), 2 + 32 + 1 + world.version.size()) << olderTag;
    // The body is written for this answer and not sent from a stored file, so there is no
    // accept-ranges and no vary, and the length is taken from the body received.
    EXPECT_EQ(older.headers, join({json, {{"etag", olderTag}}, {{"cache-control", "private, no-cache"}}, tail,
                                   length(older.body.size())}));

    // A stored copy gone from the disk is answered as missing; the other copy still goes out.
    {
        // Only the file goes; its record stays, so the service still expects a gzipped copy. The
        // block gives the connection back before the next requests.
        Store::Lease lease = world.server.store().connection();
        fs::remove(world.server.store().files().pathOf(
            *derivedFile(*lease, "version", world.version, "frames/0/0")->gzipSha256));
    }
    // It counts as the 404 it was answered with.
    const double missingBefore = counted("404");
    const HttpAnswer gone = getWith(world.client, world.frames(0), {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.code(), "file_missing");
    EXPECT_EQ(countedOnceIn("404", missingBefore + 1), missingBefore + 1);
    // The plain copy is a file of its own and unharmed, so a client that does not ask for gzip
    // still gets the page.
    EXPECT_TRUE(world.client.get(world.frames(0)).body == page);
}

// Viewers read pages while the owner changes the work: the request after each change is answered
// as the change says, never from what the work was.
TEST(ServedPreview, TheRequestAfterAChangeToTheWorkSeesIt)
{
    ServedWorld world;
    ASSERT_EQ(world.status(), "ready");
    // Declared before the threads that read it by reference. They are joined only at the end, so
    // the checks written below are EXPECT: an ASSERT would return with threads still joinable, and
    // destroying those ends the process.
    std::atomic<bool> stop{false};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 4; ++i)
        viewers.emplace_back([&] {
            // Each thread has a client of its own and keeps asking for the same page, so the
            // changes below meet requests under way.
            TestHttpClient viewer(world.server.baseAddress());
            while (!stop)
                getWith(viewer, world.frames(0), {{"Accept-Encoding", "gzip"}});
        });
    const std::string work = "/api/v1/assets/" + world.id + "/";
    // Sends a change as the owner and returns only once it is answered; any status from 300 up
    // fails the test, so a change that was refused is not mistaken for one that had no effect.
    const auto change = [&](const std::string& method, const std::string& target, const json::object& body) {
        HttpCall call{method, target, json::serialize(body), "application/json", world.alice.token, {}};
        const HttpAnswer answer = world.client.send(call);
        EXPECT_LT(answer.status, 300) << method << " " << target << ": " << answer.body;
    };
    // Goes to the server's own store and not through a request, so the change also has to be
    // noticed when no handler for the board was involved.
    const auto setBoardPublic = [&](bool open) {
        Store::Lease lease = world.server.store().connection();
        lease->exec("UPDATE boards SET public_view = ? WHERE id = ?", {std::int64_t{open ? 1 : 0}, world.board});
    };
    // The steps build on each other: every 404 is followed by the step that undoes it, so each
    // cause is seen alone. The last one leaves the work public again, which the checks after the
    // loop need.
    const struct {
        const char* what;
        std::function<void()> act;
        int status;
    } steps[] = {
        {"shown", [] {}, 200},
        {"no longer public", [&] { change("PATCH", work, {{"public_preview", false}}); }, 404},
        {"public again", [&] { change("PATCH", work, {{"public_preview", true}}); }, 200},
        {"its board closed to the public", [&] { setBoardPublic(false); }, 404},
        {"its board open again", [&] { setBoardPublic(true); }, 200},
        {"in the trash", [&] { change("DELETE", work, {}); }, 404},
        {"restored", [&] { change("POST", work + "restore/", {}); }, 200},
    };
    TestHttpClient anonymous(world.server.baseAddress());
    for (const auto& step : steps) {
        step.act();
        // Both encodings are asked for after each change, as either one could still be answered
        // from what the work was.
        for (const bool gzip : {false, true}) {
            const HttpAnswer answer = gzip ? getWith(anonymous, world.frames(0), {{"Accept-Encoding", "gzip"}})
                                           : anonymous.get(world.frames(0));
            EXPECT_EQ(answer.status, step.status) << step.what << (gzip ? ", gzipped" : "");
        }
    }

    // A version of its own is read from then on; the earlier version's pages stay its own, and a
    // version of another work is not this one's.
    const json::object other = world.uploaded(world.alice, "other.vdx", "other bytes", UploadFields().board(world.board));
    // The address names this work, which is public again, but the version belongs to the other
    // one, so a version that exists is not enough by itself.
    const HttpAnswer foreign = world.client.get("/api/v1/assets/" + world.id + "/frames/?preview_version="
                                                + world.versionOf(other) + "&pattern=0&page=0");
    EXPECT_EQ(foreign.status, 404) << foreign.body;
    const HttpAnswer again = world.client.get(world.frames(0));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == world.page);
    // Must come before the joins: the viewers loop until they see it, and join would wait for
    // ever.
    stop = true;
    for (std::thread& viewer : viewers)
        viewer.join();
}

// A write to the store from a process of its own (the administrator's commands open it too): the
// pages anonymous viewers were reading are refused within a moment, not served on from before.
TEST(ServedPreview, AChangeWrittenByAnotherProcessReachesTheViewersWithinAMoment)
{
    ServedWorld world;
    ASSERT_EQ(world.status(), "ready");
    // Its runner's looks at the queue would be writes of this process, which end any keeping.
    world.runner->stop();
    TestHttpClient anonymous(world.server.baseAddress());
    // Repeated reads give the server every chance to keep something for this page; without them
    // the change below might meet nothing kept and prove little.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(getWith(anonymous, world.frames(0), {{"Accept-Encoding", "gzip"}}).status, 200);
    const std::string hide = "UPDATE assets SET public_preview = 0 WHERE id = '" + world.id + "'";
    if (postgresRun()) {
        openTestConnection(world.server.dataFolder() / "data")->exec(hide);
    } else {
        // A connection of its own, outside the service's, as another process's would be.
        sqlite3* db = nullptr;
        // Opened without the create flag, so a wrong path fails here and does not leave a new,
        // empty database that nobody reads.
        ASSERT_EQ(sqlite3_open_v2((world.server.dataFolder() / "data" / "orvane.db").c_str(), &db, SQLITE_OPEN_READWRITE,
                                  nullptr),
                  SQLITE_OK);
        // The server may hold the lock at this moment; the write then waits up to ten seconds
        // (10,000 ms) instead of failing at once as busy.
        sqlite3_busy_timeout(db, 10'000);
        const int written = sqlite3_exec(db, hide.c_str(), nullptr, nullptr, nullptr);
        // Closed before the result is checked, since a failed ASSERT returns and would leave the
        // connection open.
        sqlite3_close(db);
        ASSERT_EQ(written, SQLITE_OK);
    }
    const auto hiddenBy = std::chrono::steady_clock::now() + 10s;
    int status = 200;
    // Some answers may still be 200 just after the write. The loop ends at the first other status
    // or after ten seconds, and that status must be 404, so an error of another kind does not
    // count as hidden.
    while (status == 200 && std::chrono::steady_clock::now() < hiddenBy) {
        status = getWith(anonymous, world.frames(0), {{"Accept-Encoding", "gzip"}}).status;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 404);
    // The loop asked only for the gzipped page; once that is refused, the plain one must be
    // refused too, and the gzipped one must stay so.
    for (const bool gzip : {false, true})
        EXPECT_EQ((gzip ? getWith(anonymous, world.frames(0), {{"Accept-Encoding", "gzip"}})
                        : anonymous.get(world.frames(0)))
                      .status,
                  404);
}

} // namespace
} // namespace orvane::server::test

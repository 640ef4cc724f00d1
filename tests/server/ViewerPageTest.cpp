// The public viewer page over plain HTTP: who sees what, its headers, texts and static files.

#include "AssetFixture.h"
#include "store/Metrics.h"
#include "support/TestMetrics.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace orvane::server::test {
namespace {

// A plain byte search, case-sensitive and unaware of HTML, so the expectations below must spell
// markup as the page writes it, down to quotes and the order of attributes. An empty part is found
// in any text, so a check that something is absent must not be given one.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Used as a local object inside the tests, not as a gtest fixture, so a test may build it beside
// other servers. The two members call functions of the base class in their initialisers; this
// works because the base is built first and members follow in the order they are declared.
struct ViewerWorld : AssetWorld {
    Account alice = add("alice");
    std::string board = addBoard("作品");

    // A work of alice's, made public (or not), its derived files made (or not).
    json::object work(const std::string& file, const std::string& title, bool isPublic, bool download,
                      const std::string& status = "ready")
    {
        // The bytes are plain text whatever the file name's extension, so tests that expect a
        // picture or a video depend on the name given here. The byte range test also depends on
        // this exact content: the title "视频" gives an original of "bytes of 视频".
        json::object record = uploaded(alice, file, "bytes of " + title, UploadFields().board(board).titled(title));
        const std::string id = idOf(record);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this
        // function must hand back an object.
        EXPECT_EQ(client.patch("/api/v1/assets/" + id + "/",
                               json::object{{"public_preview", isPublic}, {"public_download", download}}, alice.token)
                      .status,
                  200);
        // Only a "ready" work gets files: a thumbnail and a preview of no lamps. With another
        // status the map is empty, so the work has neither, and a test that later rewrites its job
        // to "ready" still finds no preview behind it.
        finishWork(versionOf(record), status,
                   status == "ready" ? std::map<std::string, std::pair<std::string, std::string>>{
                                           {"thumbnail", {"thumb png", "image/png"}},
                                           {"preview", {R"({"preview_schema":1,"lamps":[]})", "application/json"}}}
                                     : std::map<std::string, std::pair<std::string, std::string>>{});
        // The record is the answer to the upload, taken before the patch and before the work was
        // finished. Its id, version and sha256 still hold, but its view of the work's publicity
        // and state is the old one; read the work again for those.
        return record;
    }
};

TEST(ViewerPage, APublicWorkShowsItsFactsEscapedWithOpenGraphTagsAndTheHeadersOfAPublicPage)
{
    ViewerWorld world;
    // The title holds the four characters <, >, & and the double quote, so one string checks the
    // escaping both in the page's text and inside a quoted attribute, where an unescaped quote
    // would end the value early.
    const json::object record = world.work("a.vdx", "灯光 <秀> & \"夜\"", true, false);
    const std::string id = AssetWorld::idOf(record);
    const HttpAnswer page = world.client.get("/view/" + id + "/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    const std::string& html = page.body;
    // Texts from the store are escaped wherever they appear.
    EXPECT_TRUE(contains(html, "灯光 &lt;秀&gt; &amp; &quot;夜&quot;")) << html;
    EXPECT_FALSE(contains(html, "<秀>"));
    EXPECT_TRUE(contains(html, "<html lang=\"zh-CN\">"));
    EXPECT_TRUE(contains(html, ">alice<")) << "the owner's name (no display name set: the user name)";
    EXPECT_TRUE(contains(html, ">工程<"));
    EXPECT_TRUE(contains(html, "版本 1 · "));
    EXPECT_TRUE(contains(html, "<canvas id=\"canvas\">"));
    EXPECT_TRUE(contains(html, "data-state=\"ready\""));
    EXPECT_FALSE(contains(html, "id=\"download\"")) << "downloading is not allowed";
    // Open Graph: the title and the thumbnail as absolute addresses of the loopback server.
    EXPECT_TRUE(contains(html, "<meta property=\"og:title\" content=\"灯光 &lt;秀&gt; &amp; &quot;夜&quot;\">"));
    EXPECT_TRUE(contains(html, "<meta property=\"og:image\" content=\"" + world.server.baseAddress() + "/api/v1/assets/"
                                   + id + "/files/thumbnail/?version=" + AssetWorld::versionOf(record) + "\">"))
        << html;
    EXPECT_TRUE(contains(html, "<meta property=\"og:url\" content=\"" + world.server.baseAddress() + "/view/" + id + "/\">"));
    // Nothing private: no grant, sha256, other version or account id.
    EXPECT_FALSE(contains(html, std::string(record.at("current_version").as_object().at("sha256").as_string())));

    // With default-src 'none' a browser refuses whatever the policy does not name, so the page's
    // own script runs only because script-src 'self' is there. Without "unsafe-inline" a script or
    // style written into the HTML would not run; new ones have to go into the static files.
    const std::string policy = page.header("content-security-policy").value_or("");
    EXPECT_TRUE(contains(policy, "default-src 'none'")) << policy;
    EXPECT_TRUE(contains(policy, "script-src 'self'"));
    EXPECT_FALSE(contains(policy, "unsafe-inline"));
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_FALSE(page.header("set-cookie"));
    // The same address gives different bytes by language and by encoding, so a shared cache has to
    // keep them apart by both request headers. Leaving one out could hand a Chinese page to an
    // English reader, or gzip to a client that cannot unpack it.
    EXPECT_EQ(page.header("vary"), "Accept-Language, Accept-Encoding");

    // The API answers the page reads carry the same protections.
    const HttpAnswer list = world.client.get("/api/v1/assets/?scope=public&page=1");
    EXPECT_EQ(list.header("x-content-type-options"), "nosniff");
    EXPECT_TRUE(list.header("content-security-policy"));
}

TEST(ViewerPage, WorksNobodyMayViewAnswerTheSame404PageAndUnreadyOnesSaySo)
{
    ViewerWorld world;
    const std::string hidden = AssetWorld::idOf(world.work("h.vdx", "私密作品", false, false));
    const std::string trashed = AssetWorld::idOf(world.work("t.vdx", "删除的作品", true, false));
    ASSERT_EQ(world.client.del("/api/v1/assets/" + trashed + "/", world.alice.token).status, 204);
    // This work is set to public_preview like an open one, so its 404 has to come from the board
    // and not from the work's own switch. Alice is given access to the board before she uploads to
    // it.
    const std::string secretBoard = world.addBoard("内部", false);
    world.giveBoardAccess(secretBoard, world.alice.id, true, true);
    const json::object internal =
        world.uploaded(world.alice, "i.vdx", "i", UploadFields().board(secretBoard).titled("内部版块作品"));
    world.client.patch("/api/v1/assets/" + AssetWorld::idOf(internal) + "/", json::object{{"public_preview", true}},
                       world.alice.token);

    // The page for an id that no work has is the yardstick. The hidden works are compared with it
    // byte for byte, because any difference, even in wording, would tell a visitor that a work
    // exists behind the address.
    const HttpAnswer missing = world.client.get("/view/" + newUuid() + "/");
    ASSERT_EQ(missing.status, 404);
    for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
             {hidden, "私密作品"}, {trashed, "删除的作品"}, {AssetWorld::idOf(internal), "内部版块作品"},
             {"NOT-A-UUID", ""}, {"..%2F..%2Fetc%2Fpasswd", ""}}) {
        const HttpAnswer page = world.client.get("/view/" + id + "/");
        EXPECT_EQ(page.status, 404) << id;
        EXPECT_EQ(page.body, missing.body) << "the same page for every hidden work: " << id;
        // The two malformed ids have no title. Searching for the empty string would find it at
        // position 0 and fail the check, so they skip it.
        if (!title.empty()) {
            EXPECT_FALSE(contains(page.body, title));
        }
    }
    EXPECT_TRUE(contains(missing.body, "此作品不存在或未公开。"));
    EXPECT_TRUE(missing.header("content-security-policy"));

    // Unlike hidden works, unready ones answer 200: they are public and merely lack a preview.
    // "queued" and "running" share the state "pending", as a visitor can do nothing different
    // about them, while "failed" has a state and a text of its own.
    const struct {
        const char* status;
        const char* state;
        const char* text;
    } unready[] = {{"queued", "pending", "预览正在生成"}, {"running", "pending", "预览正在生成"},
                   {"failed", "failed", "预览生成失败。"}};
    for (const auto& c : unready) {
        const std::string id = AssetWorld::idOf(world.work("u.vdx", std::string("未完成 ") + c.status, true, false, c.status));
        const HttpAnswer page = world.client.get("/view/" + id + "/");
        EXPECT_EQ(page.status, 200) << c.status;
        EXPECT_TRUE(contains(page.body, std::string("data-state=\"") + c.state + "\"")) << c.status;
        EXPECT_TRUE(contains(page.body, c.text)) << c.status;
        EXPECT_FALSE(contains(page.body, "<canvas")) << c.status;
    }
}

// A preview that could not be made: the page gives a short reason in its own language, never what
// a reader found inside the file, which stays in the work's details for its owner.
TEST(ViewerPage, AFailedPreviewGivesAShortReasonInThePagesLanguageAndKeepsTheDetailsForTheOwner)
{
    ViewerWorld world;
    // As the worker words a file its reader refused: the reader's lines, joined.
    std::string readerSaid = "工程文件无法读取：Project validation failed:";
    // Eight repeats of a 52-character sentence add 416 characters, so the detail is far longer
    // than the short reason expected on the page, which ends where the reader's own words begin.
    for (int i = 0; i < 8; ++i)
        readerSaid += " Timeline contains a frame with an invalid duration.";
    readerSaid += " ... and 82 more error(s)";
    struct Case {
        const char* name;
        const char* status;
        std::string detail;
        const char* zh; // the page's reason; nullptr: none
        const char* en;
    };
    // In the first two cases the page keeps the words before the colon and drops what the reader
    // said. The memory and time cases carry their numbers into the English sentence (192 and 190
    // MiB, 300 seconds), so a fixed translation would not pass. Wording the page does not
    // recognise gives no reason at all.
    const std::vector<Case> cases{
        {"a reader's findings", "failed", readerSaid, "工程文件无法读取。", "The project file could not be read."},
        {"invalid JSON", "failed", "工程文件无法读取：Invalid JSON at offset 2: illegal value", "工程文件无法读取。",
         "The project file could not be read."},
        {"the memory bound", "failed", "处理所需内存超过工作进程的内存上限 192 MiB（已占用 190 MiB），未能生成预览。",
         "处理所需内存超过工作进程的内存上限 192 MiB（已占用 190 MiB），未能生成预览。",
         "Processing needs more memory than the worker's limit of 192 MiB (190 MiB in use); no preview was made."},
        {"the time limit", "failed", "处理超过 300 秒时限，未能生成预览。", "处理超过 300 秒时限，未能生成预览。",
         "Processing took longer than its 300-second limit; no preview was made."},
        {"a worker that stopped", "failed", "处理程序异常退出，未能生成预览。", "处理程序异常退出，未能生成预览。",
         "The processing program stopped unexpectedly; no preview was made."},
        {"no lamps", "ready", "工程没有灯点，未生成预览。", "工程没有灯点，未生成预览。",
         "The project has no lamps; no preview was made."},
        {"words the page does not know", "failed", "Unexpected <b>token</b> in the decoder", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json::object record = world.work("f.vdx", "失败的作品", true, false, "failed");
        const std::string id = AssetWorld::idOf(record);
        {
            // The braces end the lease before the page is requested, so the test does not sit on a
            // store connection while the server answers.
            Store::Lease lease = world.server.store().connection();
            // Where the detail is stored depends on the job's status: a failed job has it in the
            // detail column with empty metadata, a ready one has an empty column and the text
            // under preview_detail in its metadata. The row is found by the version's id, not the
            // work's.
            lease->exec("UPDATE derivation_jobs SET status = ?, detail = ?, metadata = ? WHERE subject_id = ?",
                        {std::string(c.status), std::string(c.status) == "failed" ? c.detail : std::string(),
                         std::string(c.status) == "ready" ? json::serialize(json::object{{"preview_detail", c.detail}})
                                                          : std::string("{}"),
                         AssetWorld::versionOf(record)});
        }
        for (const auto& [language, notice, reason] :
             {std::tuple{"zh-CN", "预览生成失败。", c.zh}, std::tuple{"en-US", "The preview could not be made.", c.en}}) {
            SCOPED_TRACE(language);
            const HttpAnswer page = getWith(world.client, "/view/" + id + "/", {{"Accept-Language", language}});
            ASSERT_EQ(page.status, 200);
            // This holds for the "no lamps" case too. Its job is "ready", but the work was made as
            // a failed one and has no preview file, so the page has nothing to show and takes the
            // failed state.
            EXPECT_TRUE(contains(page.body, "data-state=\"failed\"")) << page.body;
            EXPECT_TRUE(contains(page.body, notice)) << page.body;
            if (reason) {
                // As HTML writes it: the apostrophe escaped.
                const std::string html = std::regex_replace(std::string(reason), std::regex("'"), "&#39;");
                EXPECT_TRUE(contains(page.body, "<p class=\"detail\" id=\"preview-detail\">" + html + "</p>"))
                    << page.body;
            } else {
                EXPECT_FALSE(contains(page.body, "preview-detail")) << page.body;
            }
            // Each piece occurs in one or more of the details above: "Timeline" and "error(s)" in
            // the long one, "Invalid JSON" in the second, "token" in the unknown one. They are
            // sought on the whole page, so the page's own markup may not use these words either.
            for (const char* inside : {"Timeline", "Invalid JSON", "token", "error(s)"})
                EXPECT_FALSE(contains(page.body, inside)) << inside;
        }
        // The owner reads the details as the work said them.
        const json::object version =
            world.client.get("/api/v1/assets/" + id + "/", world.alice.token).object().at("current_version").as_object();
        // The API gives the text unshortened under one name, whether it was stored in the job's
        // column or in its metadata, so the owner's view does not depend on how the job ended.
        EXPECT_EQ(version.at("preview_detail").as_string(), c.detail);
    }
}

TEST(ViewerPage, DownloadAppearsOnlyWhenAllowedAndMediaShowThemselves)
{
    ViewerWorld world;
    // The picture allows downloads and the video does not, so this pair checks the download block
    // in both directions along with the element chosen for each kind of media.
    const json::object picture = world.work("p.png", "图片作品", true, true);
    const json::object video = world.work("v.mp4", "视频作品", true, false);
    const std::string pictureId = AssetWorld::idOf(picture);
    const HttpAnswer picturePage = world.client.get("/view/" + pictureId + "/");
    ASSERT_EQ(picturePage.status, 200);
    EXPECT_TRUE(contains(picturePage.body, "id=\"download\""));
    // A browser carries no sign-in, which the uploaded file needs: the page says where to get it
    // instead of linking to a refusal.
    EXPECT_TRUE(contains(picturePage.body, "已认证会员可在 Orvane 程序中登录后下载原件"));
    EXPECT_FALSE(contains(picturePage.body, "/files/original/"));
    EXPECT_TRUE(contains(picturePage.body, "<img class=\"media\""));
    const HttpAnswer videoPage = world.client.get("/view/" + AssetWorld::idOf(video) + "/");
    EXPECT_FALSE(contains(videoPage.body, "id=\"download\""));
    EXPECT_TRUE(contains(videoPage.body, "<video class=\"media\""));
}

TEST(ViewerPage, EnglishIsChosenFromAcceptLanguage)
{
    ViewerWorld world;
    const std::string id = AssetWorld::idOf(world.work("a.vdx", "作品", true, true));
    // The choice goes by weight and not by position: "en;q=0.5, zh;q=0.9" is Chinese although
    // English comes first. A language the page does not have is passed over, so "fr, en-GB;q=0.7"
    // is English. When nothing fits, as with "de" or an empty header, or when English is refused
    // by q=0, the page is Chinese.
    const struct {
        const char* header;
        bool english;
    } cases[] = {{"", false},
                 {"en-US,en;q=0.9", true},
                 {"zh-CN,zh;q=0.9,en;q=0.8", false},
                 {"en;q=0.5, zh;q=0.9", false},
                 {"fr, en-GB;q=0.7", true},
                 {"de", false},
                 {"en;q=0", false}};
    for (const auto& c : cases) {
        const HttpAnswer page = getWith(world.client, "/view/" + id + "/", {{"Accept-Language", c.header}});
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(contains(page.body, "<html lang=\"en\">"), c.english) << c.header;
        EXPECT_EQ(contains(page.body, ">Owner<"), c.english) << c.header;
        EXPECT_EQ(contains(page.body, ">Downloads allowed: "), c.english) << c.header;
        // The script's messages travel in data attributes of the page, so they have to follow the
        // same choice of language as the visible text; otherwise an English page would report
        // buffering in Chinese.
        EXPECT_TRUE(contains(page.body, c.english ? "data-t-buffering=\"Buffering…\"" : "data-t-buffering=\"正在缓冲…\""))
            << c.header;
        EXPECT_EQ(page.header("content-language"), c.english ? "en" : "zh-CN") << c.header;
    }
    // The page for a missing work chooses its language too, although there is no work to take
    // anything from.
    const HttpAnswer hidden = getWith(world.client, "/view/" + newUuid() + "/", {{"Accept-Language", "en"}});
    EXPECT_TRUE(contains(hidden.body, "This work does not exist or is not public.")) << hidden.body;
}

TEST(ViewerPage, StaticFilesComeOnlyFromTheShippedFolderWithEntityTags)
{
    ViewerWorld world;
    const HttpAnswer script = world.client.get("/view/static/viewer.js");
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
    const std::string etag = script.header("etag").value_or("");
    ASSERT_FALSE(etag.empty());
    // The tag is sent back exactly as received, quotes included, since they are part of an entity
    // tag.
    EXPECT_EQ(getWith(world.client, "/view/static/viewer.js", {{"If-None-Match", etag}}).status, 304);
    EXPECT_EQ(world.client.get("/view/static/viewer.css").header("content-type"), "text/css; charset=utf-8");
    // The first and last names hide their slashes as %2F, so they test that the name is judged
    // after decoding. The others are a path with plain dots, a name starting with a dot, and files
    // that are not there. They share one answer, 404, so it does not reveal which rule refused a
    // name.
    for (const char* bad : {"/view/static/..%2F..%2FCMakeLists.txt", "/view/static/../viewer.js",
                            "/view/static/.hidden.js", "/view/static/missing.js", "/view/static/viewer.exe",
                            "/view/static/%2Fetc%2Fpasswd"})
        EXPECT_EQ(world.client.get(bad).status, 404) << bad;
}

// The server keeps what it made of a static file (its tag, its gzipped form) only while the file on
// disk is the one it was made of.
TEST(ViewerPage, AStaticFileChangedOnDiskIsServedAnewWithANewTag)
{
    // A web folder of its own lets the test rewrite viewer.js without touching the shipped one. It
    // is declared before the server, so it is destroyed after it, and the server does not lose its
    // files while running.
    TempFolder web;
    std::filesystem::create_directories(web.path() / "viewer");
    const std::filesystem::path file = web.path() / "viewer" / "viewer.js";
    ServiceConfig config = TestServer::testConfig();
    config.webFolder = web.path();
    TestServer server(TestServer::testLimits(), config);
    TestHttpClient client(server.baseAddress());
    const auto fetch = [&](bool gzip) {
        return gzip ? getWith(client, "/view/static/viewer.js", {{"Accept-Encoding", "gzip"}})
                    : client.get("/view/static/viewer.js");
    };
    // The same size a second later, a new size, and a file put in its place by a rename.
    const std::string first = "let a = 1; // " + std::string(400, 'a') + "\n";
    std::string sameSize = first;
    // Position 8 of "let a = 1;" is the digit, so the text becomes "let a = 2;" and both versions
    // are 415 bytes long. The server cannot notice this change by size.
    sameSize[8] = '2';
    const std::string longer = first + "let b = 2;\n";
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before the next line reads the file's time. A named stream might still hold them in its
    // buffer.
    std::ofstream(file, std::ios::binary) << first;
    const auto written = std::filesystem::last_write_time(file);
    // Collects the tags of all steps and both encodings. insert reports false for a tag seen
    // before, so four steps with two encodings must give eight different tags.
    std::set<std::string> tags;
    const auto expectServed = [&](const std::string& bytes, const char* step) {
        for (const bool gzip : {false, true}) {
            const HttpAnswer answer = fetch(gzip);
            ASSERT_EQ(answer.status, 200) << step;
            EXPECT_EQ(gzip ? gunzipped(answer.body) : answer.body, bytes) << step;
            EXPECT_EQ(answer.header("content-encoding").has_value(), gzip) << step;
            const std::string tag = answer.header("etag").value_or("");
            EXPECT_TRUE(tags.insert(tag).second) << step << ": " << tag;
            // The tag is sent back with the encoding it was given for. Plain and gzipped bytes
            // have separate tags, so asking with the other encoding would not give a 304.
            EXPECT_EQ(getWith(client, "/view/static/viewer.js",
                              {{"If-None-Match", tag}, {"Accept-Encoding", gzip ? "gzip" : "identity"}})
                          .status,
                      304)
                << step;
        }
    };
    expectServed(first, "first");
    // A repeated request is made with fetch directly: expectServed would fail here, because the
    // unchanged file rightly has a tag that is already in the set.
    EXPECT_EQ(fetch(false).body, first) << "asked again";
    std::ofstream(file, std::ios::binary) << sameSize;
    // The time is set by hand, one second after the first write. Both writes could otherwise fall
    // within one step of the file system's clock, and with equal sizes nothing would show that the
    // file had changed.
    std::filesystem::last_write_time(file, written + std::chrono::seconds(1));
    expectServed(sameSize, "same size");
    std::ofstream(file, std::ios::binary) << longer;
    expectServed(longer, "longer");
    const std::filesystem::path beside = web.path() / "viewer" / "next.js";
    // The added line is 11 bytes long, just like the "let b = 2;" line of the previous step, so
    // both files have 426 bytes. Size does not tell them apart here either; the rename puts a
    // different file under the same name.
    std::ofstream(beside, std::ios::binary) << first + "// renamed\n";
    std::filesystem::rename(beside, file);
    expectServed(first + "// renamed\n", "renamed into place");
    // Once the file is gone, neither form may be served from what the server kept. The gzipped one
    // is asked for as well, since it exists only in the server's keeping and not on disk.
    std::filesystem::remove(file);
    EXPECT_EQ(fetch(false).status, 404);
    EXPECT_EQ(fetch(true).status, 404);
}

TEST(ViewerPage, ThePageAndItsFilesGoGzippedToABrowserThatTakesGzipAndPlainToOneThatDoesNot)
{
    ViewerWorld world;
    const std::string id = AssetWorld::idOf(world.work("a.vdx", "压缩", true, false));
    // Pages vary by language and encoding, static files by encoding alone. Naming the language for
    // a static file would make caches keep needless copies. The second target is a work that does
    // not exist, so the 404 page is checked for compression too.
    const struct {
        std::string target;
        std::string vary;
    } targets[] = {{"/view/" + id + "/", "Accept-Language, Accept-Encoding"},
                   {"/view/00000000-0000-4000-8000-000000000000/", "Accept-Language, Accept-Encoding"},
                   {"/view/static/viewer.js", "Accept-Encoding"},
                   {"/view/static/viewer.css", "Accept-Encoding"}};
    for (const auto& item : targets) {
        const HttpAnswer plain = world.client.get(item.target);
        const HttpAnswer packed = getWith(world.client, item.target, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
        // q=0 means "not acceptable", so this header names gzip and yet forbids it. A server that
        // only looked for the word would send bytes the client has refused.
        const HttpAnswer refused = getWith(world.client, item.target, {{"Accept-Encoding", "gzip;q=0, identity"}});
        ASSERT_EQ(packed.status, plain.status) << item.target;
        EXPECT_EQ(packed.header("content-encoding"), "gzip") << item.target;
        EXPECT_LT(packed.body.size(), plain.body.size()) << item.target;
        EXPECT_EQ(gunzipped(packed.body), plain.body) << item.target;
        for (const HttpAnswer* answer : {&plain, &packed, &refused})
            EXPECT_EQ(answer->header("vary"), item.vary) << item.target;
        for (const HttpAnswer* answer : {&plain, &refused}) {
            EXPECT_FALSE(answer->header("content-encoding")) << item.target;
            // A rough sign that the body is readable text: a style sheet has a brace, and the
            // pages and the script contain "<". Changing viewer.js so that it has no "<" would
            // fail here without any fault in the encoding.
            EXPECT_TRUE(contains(answer->body, item.target.ends_with(".css") ? "{" : "<")) << item.target;
        }
        // A cache never answers one encoding with the other's tag.
        if (const std::string tag = packed.header("etag").value_or(""); !tag.empty()) {
            EXPECT_NE(tag, plain.header("etag").value_or("")) << item.target;
            // The packed form's tag is sent without asking for gzip. The plain bytes are a
            // different representation, so the answer is a full 200; a 304 would make the client
            // use gzipped bytes it holds as if they were plain.
            EXPECT_EQ(getWith(world.client, item.target, {{"If-None-Match", tag}}).status, 200) << item.target;
            EXPECT_EQ(getWith(world.client, item.target, {{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}}).status,
                      304)
                << item.target;
        }
    }
}

TEST(ViewerPage, DerivedFilesAndFramePagesCarryEntityTags)
{
    ViewerWorld world;
    const json::object record = world.work("a.vdx", "作品", true, false);
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    // Finishing the version a second time stores a frame page; the thumbnail requested below comes
    // from the first time, in work(). The name "frames/0/0" is pattern 0, page 0, which is what
    // the second target asks for.
    world.finishWork(version, "ready",
                     {{"frames/0/0", {R"({"first_frame":0,"frames_rgb_base64":["AAAA"],"durations_ms":[40]})",
                                      "application/json"}}});
    for (const std::string& target : {"/api/v1/assets/" + id + "/files/thumbnail/?version=" + version,
                                     "/api/v1/assets/" + id + "/frames/?preview_version=" + version + "&pattern=0&page=0"}) {
        const HttpAnswer first = world.client.get(target);
        ASSERT_EQ(first.status, 200) << target << first.body;
        const std::string etag = first.header("etag").value_or("");
        ASSERT_FALSE(etag.empty()) << target;
        // "no-cache" allows a browser to keep the file but makes it ask before each use, and
        // "private" keeps it out of shared caches. Access is therefore checked again each time,
        // while the 304 spares sending the bytes.
        EXPECT_EQ(first.header("cache-control"), "private, no-cache") << target;
        const HttpAnswer again = getWith(world.client, target, {{"If-None-Match", etag}});
        EXPECT_EQ(again.status, 304) << target;
        EXPECT_TRUE(again.body.empty());
        EXPECT_EQ(getWith(world.client, target, {{"If-None-Match", "\"other\""}}).status, 200) << target;
    }
}

TEST(ViewerPage, AssetRecordsCarryThePublicViewAddressOnlyForPublicWorks)
{
    ServiceConfig config = TestServer::testConfig();
    // The configured address ends in a slash, and the field expected below has a single slash
    // before "view", so the two parts must be joined without doubling it.
    config.publicUrl = "https://lights.example.test/";
    TestServer server(TestServer::testLimits(), config);
    TestHttpClient client(server.baseAddress());
    server.addUser(TestUser("carol", "password carol"));
    const std::string token = signIn(client, "carol", "password carol");
    const std::string board = newUuid();
    // This server is not part of an AssetWorld, whose helpers make boards elsewhere in these
    // tests, so the row is written directly. It is both active and open to public view, which
    // leaves the works' own public_preview as the only difference between them.
    server.store().connection()->exec(
        "INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, 1, 1, ?)", {board, "b", nowMs()});
    const std::string open = AssetWorld::idOf(uploadWork(client, token, "o.vdx", "o", UploadFields().board(board)).object());
    const std::string closed = AssetWorld::idOf(uploadWork(client, token, "c.vdx", "c", UploadFields().board(board)).object());
    ASSERT_EQ(client.patch("/api/v1/assets/" + open + "/", json::object{{"public_preview", true}}, token).status, 200);
    const json::object details = client.get("/api/v1/assets/" + open + "/", token).object();
    EXPECT_EQ(details.at("public_view_url").as_string(), "https://lights.example.test/view/" + open + "/");
    EXPECT_FALSE(client.get("/api/v1/assets/" + closed + "/", token).object().contains("public_view_url"));
    const json::object list = client.get("/api/v1/assets/?scope=mine&page=1", token).object();
    // Both works belong to carol and appear in her own list, but only one is public, so exactly
    // one entry may carry the address. This shows the list follows the same rule as the details.
    int withAddress = 0;
    for (const json::value& item : list.at("results").as_array())
        withAddress += item.as_object().contains("public_view_url") ? 1 : 0;
    EXPECT_EQ(withAddress, 1);
    // Without a configured public address the field is left out.
    ViewerWorld plain;
    const json::object record = plain.work("a.vdx", "作品", true, false);
    EXPECT_FALSE(plain.client.get("/api/v1/assets/" + AssetWorld::idOf(record) + "/", plain.alice.token)
                     .object()
                     .contains("public_view_url"));
}

} // namespace
} // namespace orvane::server::test

namespace orvane::server::test {
namespace {

TEST(ViewerPage, TheProgramServesTheStaticFilesShippedBesideIt)
{
    // The other tests run the server inside this process; this one starts it as a process of its
    // own, so it shows that the program finds its static files by itself. The folder is declared
    // first and so outlives the server whose data it holds.
    TempFolder folder;
    ServerProcess server(folder.path() / "data");
    TestHttpClient client(server.baseAddress());
    for (const char* file : {"/view/static/viewer.js", "/view/static/viewer.css"})
        EXPECT_EQ(client.get(file).status, 200) << file << ": " << server.errorOutput();
}

} // namespace
} // namespace orvane::server::test

namespace orvane::server::test {
namespace {

// Every byte range a client may ask of a file of `whole` (the bytes sent: gzipped ones where
// `headers` take gzip), and the answers.
void expectByteRanges(TestHttpClient& client, const std::string& target, const std::string& token,
                      const std::string& whole, const std::vector<std::pair<std::string, std::string>>& headers = {})
{
    // The base request: each case below copies it and adds its own headers, so token and encoding
    // stay the same throughout. An ASSERT that fails here leaves only this function; the calling
    // test goes on.
    HttpCall plain;
    plain.target = target;
    plain.token = token;
    plain.headers = headers;
    const HttpAnswer all = client.send(plain);
    ASSERT_EQ(all.status, 200) << target << ": " << all.body;
    ASSERT_EQ(all.body, whole) << target;
    EXPECT_EQ(all.header("accept-ranges"), "bytes") << target;
    // The table uses offsets up to 7 and expects "bytes=2-5" to be four full bytes, so a shorter
    // file would make correct answers look wrong.
    ASSERT_GE(whole.size(), 10u);
    const std::uint64_t size = whole.size();
    const std::string etag = all.header("etag").value_or("");

    // first and length describe the part of the whole expected back. With 28 bytes, "bytes=-3"
    // starts at 25 with length 3, and a suffix longer than the file gives the whole as a 206. For
    // a file without a tag, etag is empty, so the last case sends no If-Range and is still a 206.
    const struct {
        std::string range;
        std::string ifRange;
        int status;
        std::uint64_t first;
        std::uint64_t length;
    } cases[] = {
        {"bytes=2-5", "", 206, 2, 4},
        {"bytes=7-", "", 206, 7, size - 7},
        {"bytes=-3", "", 206, size - 3, 3},
        {"bytes=-100000000", "", 206, 0, size},
        {"bytes=5-100000000", "", 206, 5, size - 5},
        {"bytes=0-0", "", 206, 0, 1},
        {"BYTES=1-2", "", 206, 1, 2},
        {"bytes=100000000-", "", 416, 0, 0},
        {"bytes=-0", "", 416, 0, 0},
        {"bytes=99999999999999999999999-", "", 416, 0, 0},
        // What does not parse, or asks several ranges, is answered whole.
        {"bytes=5-2", "", 200, 0, size},
        {"items=0-1", "", 200, 0, size},
        {"bytes=0-1,4-5", "", 200, 0, size},
        {"bytes=abc", "", 200, 0, size},
        {"bytes=1-x", "", 200, 0, size},
        // A range only of the same file: a strong tag that still holds; never a date.
        {"bytes=2-5", "\"other\"", 200, 0, size},
        {"bytes=2-5", "Wed, 21 Oct 2015 07:28:00 GMT", 200, 0, size},
        {"bytes=2-5", "W/" + etag, 200, 0, size},
        {"bytes=2-5", etag, 206, 2, 4},
    };
    for (const auto& c : cases) {
        HttpCall call = plain;
        call.headers.emplace_back("Range", c.range);
        if (!c.ifRange.empty())
            call.headers.emplace_back("If-Range", c.ifRange);
        const std::string label = target + " Range: " + c.range + " If-Range: " + c.ifRange;
        const HttpAnswer answer = client.send(call);
        ASSERT_EQ(answer.status, c.status) << label << ": " << answer.body;
        // Every answer varies as the whole one does, the refusal too: the size it names is of
        // the bytes that encoding sends.
        EXPECT_EQ(answer.header("vary"), all.header("vary")) << label;
        // A refusal carries an error body and not file bytes, so the checks of encoding and
        // content are skipped. Its Content-Range has "*" in place of a range and tells the client
        // the real size, from which it can ask again.
        if (c.status == 416) {
            EXPECT_EQ(answer.header("content-range"), "bytes */" + std::to_string(size)) << label;
            EXPECT_EQ(answer.code(), "range_not_satisfiable") << label;
            continue;
        }
        EXPECT_EQ(answer.header("content-encoding"), all.header("content-encoding")) << label;
        EXPECT_EQ(answer.body, whole.substr(c.first, c.length)) << label;
        // The last position in Content-Range is inclusive, hence the minus one: first 2 and length
        // 4 of 28 bytes read "bytes 2-5/28". A whole answer must not carry the field, or a client
        // might take it for a part.
        if (c.status == 206)
            EXPECT_EQ(answer.header("content-range"), "bytes " + std::to_string(c.first) + "-"
                                                          + std::to_string(c.first + c.length - 1) + "/"
                                                          + std::to_string(size))
                << label;
        else
            EXPECT_FALSE(answer.header("content-range")) << label;
    }
}

TEST(ViewerPage, EveryFileAPageOrTheProgramDownloadsAnswersByteRanges)
{
    ViewerWorld world;
    const Account bob = world.add("bob");
    const json::object record = world.work("v.mp4", "视频", true, true);
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    const std::string preview = "0123456789 a video's preview";
    // Puts a short video preview in place of the JSON one that work() stored, so that the expected
    // bytes are known exactly.
    world.finishWork(version, "ready", {{"preview", {preview, "video/mp4"}}});
    const std::string files = "/api/v1/assets/" + id + "/files/";

    // The preview a page plays (with its entity tag), the original the program downloads (a
    // download under its file name), and a static file of the page (from memory).
    expectByteRanges(world.client, files + "preview/?version=" + version, {}, preview);
    // The original needs a signed-in member, so bob asks for it. He is not the owner, which means
    // he gets it through the work's public_download setting.
    expectByteRanges(world.client, files + "original/", bob.token, "bytes of 视频");
    // The page's script and style sheet, plain and gzipped: ranges of the bytes sent.
    for (const char* name : {"viewer.css", "viewer.js"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::filesystem::path(TestServer::testConfig().webFolder) / "viewer" / name, std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them C++ reads the
        // line as the declaration of a function and not as a string filled from the file.
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string target = std::string("/view/static/") + name;
        expectByteRanges(world.client, target, {}, file);
        // The gzipped bytes are taken from the server, since another compressor could pack the
        // same text differently. Unpacking them proves they are right; after that, ranges are
        // measured in the packed bytes, which must come out the same on every request.
        const HttpAnswer packed = getWith(world.client, target, {{"Accept-Encoding", "gzip"}});
        ASSERT_EQ(packed.header("content-encoding"), "gzip");
        ASSERT_EQ(gunzipped(packed.body), file);
        expectByteRanges(world.client, target, {}, packed.body, {{"Accept-Encoding", "gzip"}});
    }
    HttpCall part;
    part.target = files + "original/";
    part.token = bob.token;
    part.headers = {{"Range", "bytes=0-4"}};
    const HttpAnswer download = world.client.send(part);
    EXPECT_EQ(download.status, 206);
    EXPECT_EQ(download.header("content-disposition"), "attachment; filename*=UTF-8''v.mp4");

    // Answers that are no file are never cut.
    part.target = "/api/v1/assets/" + id + "/";
    EXPECT_EQ(world.client.send(part).status, 200);
    EXPECT_FALSE(world.client.send(part).header("accept-ranges"));
}

TEST(ViewerPage, AnAddressCutShortGoesOnToThePageAndOtherAddressesAnswerThePagesOwn404)
{
    ViewerWorld world;
    const std::string id = AssetWorld::idOf(world.work("a.vdx", "作品", true, false));
    const HttpAnswer missing = world.client.get("/view/" + newUuid() + "/");
    ASSERT_EQ(missing.status, 404);
    // An id without its final slash is redirected with its query unchanged, so links that lost the
    // slash keep their parameters. The rest includes an encoded zero byte, a broken escape, extra
    // path parts and bad static names; they share the body of the missing work's page, so there is
    // one 404 page to maintain.
    const struct {
        std::string target;
        std::string location; // empty: the page that says nothing is there
    } cases[] = {
        {"/view/" + id, "/view/" + id + "/"},
        {"/view/" + id + "?from=mail&x=%20", "/view/" + id + "/?from=mail&x=%20"},
        {"/view/", ""},
        {"/view", ""},
        {"/view/%00/", ""},
        {"/view/%00", ""},
        {"/view/%zz/", ""},
        {"/view/" + id + "/more/", ""},
        {"/view//", ""},
        {"/view/static/", ""},
        {"/view/static/missing.js", ""},
        {"/view/static/viewer.exe", ""},
        {"/view/static/..%2Fviewer.js", ""},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = world.client.get(c.target);
        if (!c.location.empty()) {
            EXPECT_EQ(answer.status, 301) << c.target;
            EXPECT_EQ(answer.header("location"), c.location) << c.target;
            continue;
        }
        EXPECT_EQ(answer.status, 404) << c.target;
        EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8") << c.target;
        EXPECT_EQ(answer.body, missing.body) << c.target;
        EXPECT_TRUE(answer.header("content-security-policy")) << c.target;
    }
    EXPECT_EQ(world.client.get("/view/" + id + "/").status, 200);
}

TEST(ViewerPage, AbsoluteAddressesNeverComeFromTheHostAClientNamed)
{
    ViewerWorld world;
    const json::object record = world.work("a.vdx", "作品", true, false);
    const std::string id = AssetWorld::idOf(record);
    const std::string url = world.server.baseAddress() + "/view/" + id + "/";
    const struct {
        const char* host;
        bool loopback; // it came by a loopback name: the address it came to is given
    } cases[] = {{"127.evil.example", false},      {"127.0.0.1.evil.example", false}, {"localhost.evil.example", false},
                 {"evil.example:80", false},       {"[::1].evil.example", false},     {"127.0.0.256", false},
                 {"127.0.0.1:1", true},            {"localhost:9", true},             {"[::1]:9", true}};
    for (const auto& c : cases) {
        const HttpAnswer page = getWith(world.client, "/view/" + id + "/", {{"Host", c.host}});
        ASSERT_EQ(page.status, 200) << c.host;
        EXPECT_FALSE(contains(page.body, "evil")) << c.host;
        // The colon and the slash around the port keep the search from matching a real port that
        // merely ends in 9 or 1.
        EXPECT_FALSE(contains(page.body, ":9/") || contains(page.body, ":1/")) << c.host;
        EXPECT_EQ(contains(page.body, "<meta property=\"og:url\" content=\"" + url + "\">"), c.loopback) << c.host;
        // Stricter than the line before: under a foreign name the tag must be missing altogether,
        // not just hold another address.
        EXPECT_EQ(contains(page.body, "og:url"), c.loopback) << c.host;
        EXPECT_EQ(contains(page.body, "<meta property=\"og:image\" content=\"" + world.server.baseAddress()), c.loopback)
            << c.host;
    }
}

TEST(ViewerPage, OnlyAPageWithItsPreviewReadyIsKeptByCaches)
{
    ViewerWorld world;
    const json::object record = world.work("a.vdx", "作品", true, false, "queued");
    const std::string id = AssetWorld::idOf(record);
    const HttpAnswer waiting = world.client.get("/view/" + id + "/");
    ASSERT_EQ(waiting.status, 200);
    ASSERT_TRUE(contains(waiting.body, "预览正在生成"));
    // The pending page becomes outdated the moment the worker finishes. If caches kept it,
    // visitors would go on reading that the preview is being made after it was there.
    EXPECT_EQ(waiting.header("cache-control"), "no-cache");

    world.finishWork(AssetWorld::versionOf(record), "ready",
                     {{"preview", {R"({"preview_schema":1,"lamps":[]})", "application/json"}}});
    const HttpAnswer ready = world.client.get("/view/" + id + "/");
    ASSERT_TRUE(contains(ready.body, "data-state=\"ready\""));
    // A ready page may be reused for 60 seconds without asking, so a change to the work can take
    // up to a minute to reach a visitor behind a cache. Tests that change a work and read the page
    // again must not go through one.
    EXPECT_EQ(ready.header("cache-control"), "public, max-age=60");

    const std::string failed = AssetWorld::idOf(world.work("f.vdx", "失败", true, false, "failed"));
    EXPECT_EQ(world.client.get("/view/" + failed + "/").header("cache-control"), "no-cache");
    // A missing work may be made public later, so its 404 is not kept either.
    EXPECT_EQ(world.client.get("/view/" + newUuid() + "/").header("cache-control"), "no-cache");
}

// A GET of `target` from another loopback address of this machine; its status.
int statusFrom(const std::string& source, const std::string& baseAddress, const std::string& target)
{
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    // Binding before connecting sets the source address the server sees, which makes this client a
    // different visitor from the usual 127.0.0.1. Port 0 lets the system choose a free one. The
    // socket has to be opened first, as bind needs one that exists.
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
    // The search runs from the end because the scheme's own colon comes earlier in the address.
    const std::size_t colon = baseAddress.rfind(':');
    const auto port = static_cast<unsigned short>(std::stoi(baseAddress.substr(colon + 1)));
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // "Connection: close" is essential: the read below goes on until the server closes, and on a
    // connection kept open it would wait.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    // Reading to the end finishes with an end-of-file error by design. Passing an error object
    // keeps asio from throwing it, and whatever arrived before is in the string.
    asio::read(socket, asio::dynamic_buffer(answer), error);
    // The answer begins "HTTP/1.1 200", so the three digits start at position 9. An answer too
    // short to hold them gives 0, which no expected status equals.
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(ViewerPage, AVisitorCountsAsOneViewOfAWorkAnHourAndLooksAgainWithoutAWrite)
{
    ViewerWorld world;
    const Account bob = world.add("bob");
    const json::object record = world.work("v.mp4", "视频", true, false);
    const std::string id = AssetWorld::idOf(record);
    const std::string preview = "/api/v1/assets/" + id + "/files/preview/?version=" + AssetWorld::versionOf(record);
    // Alice owns the work and reads its record, not its preview, so asking for the count does not
    // change it.
    const auto views = [&] {
        return world.client.get("/api/v1/assets/" + id + "/", world.alice.token).object().at("view_count").as_int64();
    };
    // Counts the store's commits through the metrics. The registry is global to the process, so
    // other work that writes to a store while the loop below runs would disturb the comparison.
    const auto writes = [] {
        return parseExposition(MetricRegistry::global().exposition()).valueOr0("orvane_store_commit_seconds_count");
    };

    ASSERT_EQ(world.client.get(preview).status, 200);
    EXPECT_EQ(views(), 1);
    // The same visitor again and again, whole and in ranges (a video being played and sought).
    const double before = writes();
    for (int look = 0; look < 30; ++look) {
        HttpCall call;
        call.target = preview;
        // Every second look asks for a part: look 1 sends "bytes=1-", look 3 "bytes=3-", look 5
        // "bytes=0-". Whole answers are 200 and parts 206, so the check below accepts anything
        // under 300.
        if (look % 2)
            call.headers = {{"Range", "bytes=" + std::to_string(look % 5) + "-"}};
        ASSERT_LT(world.client.send(call).status, 300);
    }
    EXPECT_EQ(writes(), before) << "a look already counted is no write";
    EXPECT_EQ(views(), 1);

    // Other visitors count once each: another address, a member; the owner never.
    EXPECT_EQ(statusFrom("127.0.0.2", world.server.baseAddress(), preview), 200);
    EXPECT_EQ(statusFrom("127.0.0.2", world.server.baseAddress(), preview), 200);
    EXPECT_EQ(views(), 2);
    for (int look = 0; look < 3; ++look) {
        EXPECT_EQ(world.client.get(preview, bob.token).status, 200);
        EXPECT_EQ(world.client.get(preview, world.alice.token).status, 200);
    }
    EXPECT_EQ(views(), 3);
}

} // namespace
} // namespace orvane::server::test

namespace orvane::server::test {
namespace {

TEST(ViewerPage, ThePackedPreviewIsServedAsStoredToWhoeverMaySeeThePreviewAndItsLayoutCountsALook)
{
    ViewerWorld world;
    // The length 8 is given because the text contains zero bytes; without it the string would end
    // at the first one. The layout is thus 72 bytes and the page 88, with different fill, so
    // serving one for the other is noticed.
    const std::string layout = std::string("OVPL\x01\0\0\0", 8) + std::string(64, '\x07');
    const std::string page = std::string("OVPF\x01\0\0\0", 8) + std::string(80, '\x09');
    struct Work {
        std::string id;
        std::string version;
    };
    const auto packedWork = [&](const std::string& title, bool isPublic) {
        const json::object record = world.work("p.vdx", title, isPublic, false);
        const Work made{AssetWorld::idOf(record), AssetWorld::versionOf(record)};
        // work() has already stored the JSON preview; this adds the packed files to the same
        // version. Only pattern 0, page 3 exists, which is why page 4 is a 404 in the table below.
        world.finishWork(made.version, "ready",
                         {{"packed/layout", {layout, "application/octet-stream"}},
                          {"packed/frames/0/3", {page, "application/octet-stream"}}});
        return made;
    };
    const Work open = packedWork("公开", true);
    const Work closed = packedWork("私密", false);
    const auto layoutOf = [](const Work& work) {
        return "/api/v1/assets/" + work.id + "/packed/layout/?version=" + work.version;
    };
    const auto pageOf = [](const Work& work, const std::string& query) {
        return "/api/v1/assets/" + work.id + "/packed/frames/?preview_version=" + work.version + query;
    };
    const auto views = [&](const Work& work) {
        return world.client.get("/api/v1/assets/" + work.id + "/", world.alice.token).object().at("view_count").as_int64();
    };

    // The page names the form it may read.
    EXPECT_TRUE(contains(world.client.get("/view/" + open.id + "/").body, "data-packed=\"1\""));
    // A work with a JSON preview alone must not be marked, or the page's script would ask for
    // packed files that are not there.
    const json::object plain = world.work("q.vdx", "只有 JSON", true, false);
    EXPECT_FALSE(contains(world.client.get("/view/" + AssetWorld::idOf(plain) + "/").body, "data-packed"));

    // A well-formed request for something absent or hidden gives 404, while a pattern or version
    // that cannot be parsed gives 400. The body is compared for 200s only and stays empty
    // elsewhere.
    const struct {
        std::string target;
        std::string token;
        int status;
        std::string body;
    } cases[] = {
        {layoutOf(open), "", 200, layout},
        {pageOf(open, "&pattern=0&page=3"), "", 200, page},
        {layoutOf(closed), "", 404, ""},
        {pageOf(closed, "&pattern=0&page=3"), "", 404, ""},
        {layoutOf(closed), world.alice.token, 200, layout},
        {pageOf(open, "&pattern=0&page=4"), "", 404, ""},
        {pageOf(open, "&pattern=x&page=3"), "", 400, ""},
        {"/api/v1/assets/" + open.id + "/packed/frames/?preview_version=nothing&pattern=0&page=3", "", 400, ""},
        // A version of another work, even one the caller may see, gives none of its pages here.
        {"/api/v1/assets/" + open.id + "/packed/frames/?preview_version=" + closed.version + "&pattern=0&page=3",
         world.alice.token, 404, ""},
        {"/api/v1/assets/" + AssetWorld::idOf(plain) + "/packed/layout/", "", 404, ""},
    };
    for (const auto& item : cases) {
        const HttpAnswer answer = world.client.get(item.target, item.token);
        EXPECT_EQ(answer.status, item.status) << item.target << " " << answer.body;
        if (item.status != 200)
            continue;
        EXPECT_EQ(answer.body, item.body) << item.target;
        EXPECT_EQ(answer.header("content-type"), "application/octet-stream");
        const std::string etag = answer.header("etag").value_or("");
        ASSERT_FALSE(etag.empty()) << item.target;
        HttpCall again;
        // The token goes along again, because a private work has to be permitted before it can be
        // reported as unchanged.
        again.target = item.target;
        again.token = item.token;
        again.headers = {{"If-None-Match", etag}};
        EXPECT_EQ(world.client.send(again).status, 304) << item.target;
    }
    // Reading the layout is a visitor's look, as reading the preview document is; frame pages are not.
    EXPECT_EQ(views(open), 1);
    for (int look = 0; look < 3; ++look)
        world.client.get(pageOf(open, "&pattern=0&page=3"));
    EXPECT_EQ(statusFrom("127.0.0.2", world.server.baseAddress(), layoutOf(open)), 200);
    EXPECT_EQ(views(open), 2);
}

} // namespace
} // namespace orvane::server::test

namespace orvane::server::test {
namespace {

// One request on a connection of its own, and all the server sent until it closed: the status,
// the head's fields (names in lower case) and the bytes after the head.
struct RawAnswer {
    // Stays 0 when no complete head arrived, so a broken exchange fails the comparison of status.
    int status = 0;
    std::map<std::string, std::string> fields;
    std::string after;

    std::string field(const std::string& name) const
    {
        // "(none)" keeps an absent field apart from one that is present but empty, and shows up
        // readably in a failed comparison.
        const auto found = fields.find(name);
        return found == fields.end() ? "(none)" : found->second;
    }
};

RawAnswer exchange(const std::string& baseAddress, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {})
{
    namespace asio = boost::asio;
    // Works on a bare socket so that stray bytes after the head of a HEAD or a 304 become visible;
    // an HTTP client that knows these answers have no body might drop them unnoticed.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const std::size_t colon = baseAddress.rfind(':');
    socket.connect({asio::ip::make_address("127.0.0.1"),
                    static_cast<unsigned short>(std::stoi(baseAddress.substr(colon + 1)))});
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    // The added empty line ends the request's head; without it the server would keep waiting for
    // more fields.
    asio::write(socket, asio::buffer(request + "\r\n"));
    std::string bytes;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(bytes), error);
    RawAnswer answer;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || bytes.size() < 12)
        return answer;
    answer.status = std::stoi(bytes.substr(9, 3));
    answer.after = bytes.substr(end + 4);
    // Starts behind the status line and takes one field per turn. The last field's line break is
    // the one found at end, so the next start is end + 2 and the loop stops before the body. A
    // field sent twice keeps its last value.
    for (std::size_t line = bytes.find("\r\n") + 2; line < end;) {
        const std::size_t next = bytes.find("\r\n", line);
        const std::string text = bytes.substr(line, next - line);
        const std::size_t separator = text.find(':');
        std::string name = text.substr(0, separator);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t value = text.find_first_not_of(' ', separator + 1);
        answer.fields[name] = value == std::string::npos ? std::string() : text.substr(value);
        line = next + 2;
    }
    return answer;
}

// A monitor's or a balancer's HEAD gets what the GET would, without the body: the status, every
// field, and the length of the body it did not send, on the page, its files, the API and the probes.
TEST(ViewerPage, HeadAnswersEveryGetWithItsHeadersAndNoBody)
{
    ViewerWorld world;
    const Account bob = world.add("bob");
    const json::object record = world.work("v.mp4", "视频", true, true);
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    world.finishWork(version, "ready", {{"preview", {"0123456789 a video's preview", "video/mp4"}}});
    const std::string files = "/api/v1/assets/" + id + "/files/";
    const auto views = [&] {
        return world.client.get("/api/v1/assets/" + id + "/", world.alice.token).object().at("view_count").as_int64();
    };
    // The HEAD comes before any GET of the preview, so a count of 0 can only mean that the HEAD
    // was not counted. In the other order, the one view per visitor would hide a mistake.
    ASSERT_EQ(exchange(world.server.baseAddress(), "HEAD", files + "preview/?version=" + version).status, 200);
    EXPECT_EQ(views(), 0) << "a HEAD of the preview is no look";
    const std::string bearer = "Bearer " + bob.token;
    const struct {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {files + "preview/?version=" + version, {}, 200},  // from the disk by sendfile
        {files + "original/", {{"Authorization", bearer}}, 200}, // a download under its name
        {"/view/" + id + "/", {}, 200},
        {"/view/static/viewer.js", {}, 200},
        {"/view/static/viewer.js", {{"Range", "bytes=0-3"}}, 200}, // ranges are a GET's alone
        {"/healthz", {}, 200},
        {"/api/v1/auth/me/", {{"Authorization", bearer}}, 200},
        {"/view/" + id, {}, 301},
        {"/view/static/missing.js", {}, 404},
        {"/api/v1/nothing/", {}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const RawAnswer head = exchange(world.server.baseAddress(), "HEAD", c.target, c.headers);
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.after, "") << "no body after the head";
        std::vector<std::pair<std::string, std::string>> headers = c.headers;
        // A HEAD ignores Range and answers as for the whole file. A GET with the same header would
        // be a 206 with other fields, so the comparison is made with a GET without headers.
        if (std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Range"; }))
            headers.clear(); // the GET to compare with: the whole
        const RawAnswer get = exchange(world.server.baseAddress(), "GET", c.target, headers);
        // Compares the complete set of fields, so a new header whose value changes from one
        // request to the next would make this test fail.
        EXPECT_EQ(head.fields, get.fields);
        // The length is checked against the bytes the GET really sent, so it has to be the true
        // size of the body and not merely the same number in both answers.
        EXPECT_EQ(head.field("content-length"), std::to_string(get.after.size()));
    }
    EXPECT_EQ(views(), 1) << "the GET of the preview is a look";

    // A method a path does not take: 405, naming those it takes.
    const RawAnswer refused = exchange(world.server.baseAddress(), "PUT", "/healthz");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.field("allow"), "GET, HEAD");
}

// A 304 carries no length: a 200's would be the body's, and 0 would claim an empty one.
TEST(ViewerPage, NotModifiedCarriesItsTagAndNoLength)
{
    ViewerWorld world;
    const json::object record = world.work("a.vdx", "作品", true, false);
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    // One target is a static file of the page and the other a file derived from a work, so the
    // rule is checked for both kinds.
    for (const std::string& target :
         {std::string("/view/static/viewer.css"), "/api/v1/assets/" + id + "/files/thumbnail/?version=" + version}) {
        SCOPED_TRACE(target);
        const RawAnswer whole = exchange(world.server.baseAddress(), "GET", target);
        ASSERT_EQ(whole.status, 200);
        const std::string etag = whole.field("etag");
        for (const std::string method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            const RawAnswer unchanged = exchange(world.server.baseAddress(), method, target, {{"If-None-Match", etag}});
            EXPECT_EQ(unchanged.status, 304);
            EXPECT_EQ(unchanged.field("etag"), etag);
            // A 304 renews the copy a cache holds, so it has to repeat the caching rule of the
            // full answer and not bring another.
            EXPECT_EQ(unchanged.field("cache-control"), whole.field("cache-control"));
            EXPECT_FALSE(unchanged.fields.count("content-length"));
            EXPECT_FALSE(unchanged.fields.count("transfer-encoding"));
            EXPECT_EQ(unchanged.after, "");
        }
    }
}

} // namespace
} // namespace orvane::server::test

// The public viewer page in a real browser: Debian's chromium, headless, against the service on
// 127.0.0.1. The page's own counters (published on its root element) say what it drew and played;
// its screenshot is compared with the program's preview of the same frame.

#include "AssetFixture.h"
#include "support/ProgramRun.h"
#include "viewer/DevToolsBrowser.h"

#include "cloud/workspace/CloudPreviewDialog.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <regex>

namespace orvane::server::test {
namespace {

constexpr int kColumns = 16;
constexpr int kRows = 8;
constexpr int kSlots = kColumns * kRows;
constexpr int kFrames = 60;
constexpr int kPerPage = 8;
constexpr double kFps = 25.0;

// The colour of one slot in one frame: every frame differs from the next.
std::array<unsigned char, 3> colourOf(int slot, int frame)
{
    return {static_cast<unsigned char>((slot * 7 + frame * 13) % 256), static_cast<unsigned char>((slot * 29 + 90) % 256),
            static_cast<unsigned char>((frame * 37 + slot) % 256)};
}

std::string frameText(int frame)
{
    QByteArray bytes;
    for (int slot = 0; slot < kSlots; ++slot)
        for (const unsigned char channel : colourOf(slot, frame))
            bytes.append(static_cast<char>(channel));
    return bytes.toBase64().toStdString();
}

std::string lampsText(int count = kSlots)
{
    std::string text = "[";
    for (int slot = 0; slot < count; ++slot) {
        const int x = (slot % kColumns) * 10;
        const int y = (slot / kColumns) * 10;
        text += (slot ? ",{" : "{") + std::string("\"id\":\"") + std::to_string(slot) + "\",\"x\":" + std::to_string(x)
            + ",\"y\":" + std::to_string(y) + ",\"radius\":3,\"rgb\":[10,20,30]}";
    }
    return text + "]";
}

// The paged preview document the derived-file work writes, and its frame pages; one pattern of
// each name (the frame pages are the first one's).
std::string pagedDocument(const std::string& assetId, const std::string& versionId,
                          const std::vector<std::string>& names = {"波浪"})
{
    std::string slots = "[";
    for (int slot = 0; slot < kSlots; ++slot)
        slots += (slot ? ",\"" : "\"") + std::to_string(slot) + "\"";
    slots += "]";
    json::array patterns;
    for (const std::string& name : names)
        patterns.push_back(json::object{{"name", name}, {"fps", 25}, {"frame_count", kFrames}, {"frames_per_page", kPerPage}});
    return R"({"preview_schema":2,"version_id":")" + versionId + R"(","frames_url":"/api/v1/assets/)" + assetId
        + R"(/frames/","lamp_ids_by_slot":)" + slots + ",\"lamps\":" + lampsText() + ",\"patterns\":" + json::serialize(patterns)
        + "}";
}

// The same frames inline, as the program reads a preview without pages.
std::string inlineDocument()
{
    std::string slots = "[";
    std::string frames = "[";
    for (int slot = 0; slot < kSlots; ++slot)
        slots += (slot ? ",\"" : "\"") + std::to_string(slot) + "\"";
    for (int frame = 0; frame < kFrames; ++frame)
        frames += (frame ? ",\"" : "\"") + frameText(frame) + "\"";
    return R"({"preview_schema":1,"lamps":)" + lampsText() + R"(,"patterns":[{"name":"波浪","fps":25,"lamp_ids_by_slot":)"
        + slots + "]" + ",\"frames_rgb_base64\":" + frames + "]}]}";
}

std::map<std::string, std::pair<std::string, std::string>> projectFiles(const std::string& assetId,
                                                                        const std::string& versionId,
                                                                        const std::vector<std::string>& names = {"波浪"})
{
    std::map<std::string, std::pair<std::string, std::string>> files{
        {"preview", {pagedDocument(assetId, versionId, names), "application/json"}},
        {"thumbnail", {"thumbnail png", "image/png"}}};
    for (int first = 0, page = 0; first < kFrames; first += kPerPage, ++page) {
        std::string frames, durations;
        for (int frame = first; frame < std::min(first + kPerPage, kFrames); ++frame) {
            frames.append(frame == first ? "\"" : ",\"").append(frameText(frame)).append("\"");
            durations.append(frame == first ? "" : ",").append(std::to_string(std::lround(1000 / kFps)));
        }
        const std::string role = std::string("frames/0/").append(std::to_string(page));
        files[role] = {
            "{\"first_frame\":" + std::to_string(first) + ",\"frames_rgb_base64\":[" + frames + "],\"durations_ms\":["
                + durations + "]}",
            "application/json"};
    }
    return files;
}

class Browser {
public:
    Browser() : profile_(folder_.path() / "profile") {}

    // Why chromium cannot run here; empty when it can.
    std::string unavailable()
    {
        if (!std::filesystem::exists("/usr/bin/chromium"))
            return "/usr/bin/chromium is not installed";
        const ProgramRun run = runProgram(command({"--dump-dom", "about:blank"}), std::chrono::seconds(120));
        if (run.code != 0 || run.out.find("<html") == std::string::npos)
            return "chromium did not start (exit " + std::to_string(run.code) + "): " + run.err.substr(0, 400);
        return {};
    }

    // The page's DOM once `budgetMs` of virtual time passed.
    std::string dom(const std::string& url, const std::string& windowSize, int budgetMs,
                    const std::string& language = "zh-CN")
    {
        const ProgramRun run = runProgram(command({"--window-size=" + windowSize, "--lang=" + language, "--accept-lang=" + language,
                                                   "--virtual-time-budget=" + std::to_string(budgetMs), "--dump-dom", url}),
                                          std::chrono::seconds(300));
        EXPECT_EQ(run.code, 0) << run.err;
        return run.out;
    }

    QImage screenshot(const std::string& url, const std::string& windowSize, int budgetMs)
    {
        const std::filesystem::path file = folder_.path() / "shot.png";
        std::filesystem::remove(file);
        const ProgramRun run = runProgram(command({"--window-size=" + windowSize, "--virtual-time-budget=" + std::to_string(budgetMs),
                                                   "--screenshot=" + file.string(), url}),
                                          std::chrono::seconds(300));
        EXPECT_EQ(run.code, 0) << run.err;
        return QImage(QString::fromStdString(file.string()));
    }

    // The browser's command line with `extra` after the switches every run takes.
    std::vector<std::string> command(std::vector<std::string> extra)
    {
        // Nothing leaves the machine: every host but loopback fails to resolve, and the browser's
        // own services are off.
        std::vector<std::string> arguments{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                           "--hide-scrollbars", "--force-device-scale-factor=1",
                                           "--user-data-dir=" + profile_.string(), "--no-first-run",
                                           "--no-default-browser-check", "--disable-background-networking",
                                           "--disable-component-update", "--disable-sync", "--disable-extensions",
                                           "--disable-default-apps", "--disable-domain-reliability",
                                           "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

private:
    TempFolder folder_;
    std::filesystem::path profile_;
};

// An attribute of the viewer's root element in a dumped DOM ("" when absent).
std::string viewerData(const std::string& dom, const std::string& name)
{
    const std::regex pattern("<main id=\"viewer\"[^>]*\\sdata-" + name + "=\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(dom, match, pattern) ? match[1].str() : std::string();
}

double number(const std::string& text)
{
    return text.empty() ? 0.0 : std::stod(text);
}

class ViewerBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = browser.unavailable(); !why.empty())
            GTEST_SKIP() << "skipped: the browser tests need Debian's chromium in headless mode: " << why;
        alice = world.add("alice");
        board = world.addBoard("作品");
    }

    // A public project with its derived files; its page's address.
    std::string project(const std::string& title, bool isPublic = true, const std::vector<std::string>& patterns = {"波浪"})
    {
        const json::object record = world.uploaded(alice, "p.vdx", title, UploadFields().board(board).titled(title));
        id = AssetWorld::idOf(record);
        version = AssetWorld::versionOf(record);
        EXPECT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", isPublic}}, alice.token).status,
                  200);
        world.finishWork(version, "ready", projectFiles(id, version, patterns));
        return world.server.baseAddress() + "/view/" + id + "/";
    }

    // A public work of another kind with its preview (of this type); its page's address.
    std::string work(const std::string& file, const std::string& title, const std::string& preview,
                     const std::string& type)
    {
        const json::object record = world.uploaded(alice, file, title, UploadFields().board(board).titled(title));
        id = AssetWorld::idOf(record);
        version = AssetWorld::versionOf(record);
        EXPECT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token).status,
                  200);
        world.finishWork(version, "ready", {{"preview", {preview, type}}});
        return world.server.baseAddress() + "/view/" + id + "/";
    }

    // A browser driven over its DevTools pipe, asking for Chinese pages unless a tab asks otherwise.
    DevToolsBrowser devTools() { return DevToolsBrowser(browser.command({"--lang=zh-CN", "--accept-lang=zh-CN"})); }

    Browser browser;
    AssetWorld world;
    Account alice;
    std::string board;
    std::string id;
    std::string version;
};

TEST_F(ViewerBrowser, APublicProjectIsDrawnAndPlaysAtItsFrameRateHoldingFewPages)
{
    const std::string url = project("公开工程");
    const std::string dom = browser.dom(url, "1000,800", 4000);
    ASSERT_EQ(viewerData(dom, "loaded"), "1") << dom;
    EXPECT_TRUE(viewerData(dom, "error").empty()) << viewerData(dom, "error");
    EXPECT_EQ(viewerData(dom, "lamps"), std::to_string(kSlots));
    EXPECT_EQ(viewerData(dom, "playing"), "1");
    // Frames advance, at the work's rate as the page measures it (generous: a busy machine may
    // pass frames over, never play faster).
    const double advanced = number(viewerData(dom, "frames-advanced"));
    EXPECT_GE(advanced, 10) << dom;
    const double measured = number(viewerData(dom, "measured-fps"));
    EXPECT_GT(measured, kFps * 0.5) << "measured " << measured;
    EXPECT_LT(measured, kFps * 1.2) << "measured " << measured;
    // The frames came page by page, and few were held at once.
    EXPECT_LE(number(viewerData(dom, "max-pages-held")), 3);
    EXPECT_GE(number(viewerData(dom, "frames-drawn")), 2);
    EXPECT_NE(dom.find("公开工程"), std::string::npos);
}

TEST_F(ViewerBrowser, TheScreenshotOfAFrameMatchesTheProgramsPreviewOfIt)
{
    const std::string url = project("截图工程") + "#frame=17";
    const std::string dom = browser.dom(url, "1000,800", 3000);
    ASSERT_EQ(viewerData(dom, "frame"), "17") << dom;
    EXPECT_EQ(viewerData(dom, "playing"), "0");
    ASSERT_FALSE(viewerData(dom, "canvas").empty());

    // The canvas is the one black rectangle of the page (the page's own background is grey).
    const QImage shot = browser.screenshot(url, "1000,800", 3000).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shot.isNull());
    int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixel(x, y) == qRgb(0, 0, 0)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GT(right, left + 100) << "no canvas in the screenshot";
    ASSERT_GT(bottom, top + 100);
    const int width = right - left + 1, height = bottom - top + 1;
    const QImage page = shot.copy(left, top, width, height);

    // The program's preview of the same frame, at the same size.
    TempFolder folder;
    const std::filesystem::path file = folder.path() / "preview.json";
    {
        std::ofstream out(file, std::ios::binary);
        out << inlineDocument();
    }
    CloudPreviewDialog dialog;
    QString error;
    ASSERT_TRUE(dialog.loadProjectPreview(QString::fromStdString(file.string()), &error)) << error.toStdString();
    dialog.showFrame(17);
    QImage program(width, height, QImage::Format_RGB32);
    {
        QPainter painter(&program);
        dialog.paintCanvas(painter, QRect(0, 0, width, height));
    }

    // Tolerances: every lamp's centre within 12 per channel of the program's (and of the frame's
    // colour); over the whole canvas, at most 3 % of the pixels further apart than 96 in a channel
    // (the program smooths the discs' edges, the page does not).
    const double spanX = (kColumns - 1) * 10 + 6, spanY = (kRows - 1) * 10 + 6;
    const double scale = std::min((width - 40) / spanX, (height - 40) / spanY);
    const auto close = [](QRgb a, QRgb b, int tolerance) {
        return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
            && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
    };
    for (int slot = 0; slot < kSlots; ++slot) {
        const double x = (slot % kColumns) * 10 - ((kColumns - 1) * 10) / 2.0;
        const double y = (slot / kColumns) * 10 - ((kRows - 1) * 10) / 2.0;
        const int px = static_cast<int>(std::floor(x * scale + width / 2.0));
        const int py = static_cast<int>(std::floor(y * scale + height / 2.0));
        const auto want = colourOf(slot, 17);
        const QRgb expected = qRgb(want[0], want[1], want[2]);
        EXPECT_TRUE(close(page.pixel(px, py), expected, 12)) << "slot " << slot << " page " << std::hex << page.pixel(px, py);
        EXPECT_TRUE(close(program.pixel(px, py), expected, 12)) << "slot " << slot;
    }
    std::int64_t apart = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            apart += close(page.pixel(x, y), program.pixel(x, y), 96) ? 0 : 1;
    EXPECT_LE(apart * 100, std::int64_t{3} * width * height) << apart << " pixels differ";
}

TEST_F(ViewerBrowser, APrivateWorksPageShowsNothingOfIt)
{
    const std::string url = project("秘密工程", false);
    const std::string dom = browser.dom(url, "1000,800", 2000);
    EXPECT_EQ(dom.find("秘密工程"), std::string::npos) << dom;
    EXPECT_EQ(dom.find(id), std::string::npos);
    EXPECT_NE(dom.find("此作品不存在或未公开。"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<canvas"), std::string::npos);
}

TEST_F(ViewerBrowser, DownloadAppearsOnlyWhenAllowedAndTheEnglishPageOnAPhone)
{
    const std::string url = project("手机工程");
    const std::string plain = browser.dom(url, "390,844", 2000);
    EXPECT_EQ(plain.find("id=\"download\""), std::string::npos);
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_download", true}}, alice.token).status,
              200);
    // A phone's width, English: the page fits the width and still draws the layout.
    const std::string dom = browser.dom(url, "390,844", 3000, "en-US");
    EXPECT_NE(dom.find("id=\"download\""), std::string::npos);
    EXPECT_NE(dom.find("<html lang=\"en\""), std::string::npos);
    EXPECT_NE(dom.find(">Downloads allowed: "), std::string::npos);
    EXPECT_EQ(viewerData(dom, "loaded"), "1") << dom;
    const double pageWidth = number(viewerData(dom, "page-width"));
    const double windowWidth = number(viewerData(dom, "window-width"));
    EXPECT_GT(windowWidth, 0);
    EXPECT_LE(pageWidth, windowWidth) << "nothing wider than the phone's screen";
}

} // namespace
} // namespace orvane::server::test

namespace orvane::server::test {
namespace {

// A script's text as a literal of the page's script.
std::string literal(const std::string& text)
{
    return json::serialize(json::value(text));
}

// Where the browser draws the first `character` of the first text inside `selector`: its left edge.
double leftOf(DevToolsBrowser& browser, const std::string& tab, const std::string& selector, const std::string& character)
{
    const json::value left = browser.evaluate(
        tab, "(() => { const walker = document.createTreeWalker(document.querySelector(" + literal(selector)
                 + "), NodeFilter.SHOW_TEXT); const node = walker.nextNode(); const at = node.data.indexOf("
                 + literal(character) + "); const range = document.createRange(); range.setStart(node, at); "
                   "range.setEnd(node, at + " + literal(character) + ".length); return range.getBoundingClientRect().left; })()");
    return left.to_number<double>();
}

// Waits until the viewer of a project drew its layout or gave up; "loaded" or its error.
std::string waitForViewer(DevToolsBrowser& browser, const std::string& tab)
{
    return std::string(browser
                           .evaluate(tab, "new Promise((done) => { const root = document.getElementById('viewer'); "
                                          "const look = () => root.dataset.error ? done(root.dataset.error) : "
                                          "root.dataset.loaded === '1' ? done('loaded') : setTimeout(look, 50); look(); })")
                           .as_string());
}

std::string readWhole(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ViewerBrowser, AVideoInThePageCanBeSeeked)
{
    TempFolder folder;
    const std::filesystem::path file = folder.path() / "ten-seconds.webm";
    const ProgramRun made = runProgram({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                        "-t", "10", "-c:v", "libvpx", "-b:v", "200k", file.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string url = work("v.mp4", "十秒视频", readWhole(file), "video/webm");

    DevToolsBrowser chromium = devTools();
    const std::string tab = chromium.open(url);
    const json::value seeked = chromium.evaluate(tab, R"(new Promise((done) => {
        const video = document.getElementById('media');
        const seek = () => {
            video.addEventListener('seeked', () => done(video.currentTime), { once: true });
            video.currentTime = 6.5;
        };
        if (video.readyState >= 1) seek(); else video.addEventListener('loadedmetadata', seek, { once: true });
    }))");
    EXPECT_NEAR(seeked.to_number<double>(), 6.5, 0.05) << "the video stayed where it was";
}

TEST_F(ViewerBrowser, AnAddressCutShortLeadsToThePageAndOthersShowThePageThatSaysNothingIsThere)
{
    project("短地址工程");
    const std::string base = world.server.baseAddress();
    DevToolsBrowser chromium = devTools();
    const std::string tab = chromium.open(base + "/view/" + id);
    EXPECT_EQ(chromium.evaluate(tab, "location.pathname").as_string(), "/view/" + id + "/");
    EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('title').textContent").as_string(), "短地址工程");

    for (const std::string& path : {std::string("/view/"), std::string("/view/%00/"), std::string("/view"),
                                    "/view/" + id + "/more/", std::string("/view/%zz")}) {
        const std::string page = chromium.open(base + path);
        EXPECT_EQ(chromium.evaluate(page, "document.contentType").as_string(), "text/html") << path;
        EXPECT_EQ(chromium.evaluate(page, "(document.getElementById('notice') || document.body).textContent").as_string(),
                  "此作品不存在或未公开。")
            << path;
    }
}

TEST_F(ViewerBrowser, StoredTextsAreLaidOutInTheirOwnDirectionApartFromThePagesWords)
{
    // Right-to-left texts ending in "!": laid out right to left, the mark ends up at their left.
    const std::string title = "שלום עולם!";
    const std::string url = project(title, true, {"波浪", "גל ים!"});
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"description", "תיאור קצר!"}}, alice.token).status,
              200);
    world.server.store().connection()->exec("UPDATE users SET display_name = ? WHERE id = ?",
                                            {std::string("דנה!"), alice.id});

    DevToolsBrowser chromium = devTools();
    const std::string tab = chromium.open(url);
    ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
    const struct {
        const char* selector;
        const char* first;
    } texts[] = {{"#title", "ש"}, {"#owner", "ד"}, {"#description", "ת"}};
    for (const auto& text : texts)
        EXPECT_LT(leftOf(chromium, tab, text.selector, "!"), leftOf(chromium, tab, text.selector, text.first))
            << text.selector << " is laid out left to right";
    // The effect chooser's names, likewise (a select's options are not laid out in the page).
    EXPECT_EQ(chromium.evaluate(tab, "getComputedStyle(document.querySelectorAll('#pattern option')[1]).unicodeBidi")
                  .as_string(),
              "isolate");
    // The window's title: the work's title between isolates, so that its marks end with it.
    EXPECT_EQ(chromium.evaluate(tab, "document.title").as_string(), "\u2068" + title + "\u2069 · Orvane");

    // An override left open in a title stops at its end.
    const std::string open = "Holiday \u202Egnp.exe";
    const std::string other = project(open);
    const std::string second = chromium.open(other);
    EXPECT_EQ(chromium.evaluate(second, "document.title").as_string(), "\u2068" + open + "\u2069 · Orvane");
}

TEST_F(ViewerBrowser, ALongEffectNameNeverWidensThePage)
{
    const std::string url = project("长效果名", true, {"波浪", std::string(1024, 'w')});
    DevToolsBrowser chromium = devTools();
    for (const auto& [width, height] : {std::pair{1000, 800}, std::pair{390, 844}}) {
        const std::string tab = chromium.open(url, width, height);
        ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
        EXPECT_FALSE(chromium.evaluate(tab, "document.getElementById('pattern').hidden").as_bool());
        EXPECT_LE(chromium.evaluate(tab, "document.documentElement.scrollWidth").to_number<double>(), width) << width;
        EXPECT_LE(chromium.evaluate(tab, "document.getElementById('pattern').getBoundingClientRect().right")
                      .to_number<double>(),
                  width)
            << width;
    }
}

TEST_F(ViewerBrowser, APageShowsTheDescriptionCountsAsItsLanguageWritesThemAndItsIcon)
{
    // A layout of 1,200 lamps without effects.
    const json::object record = world.uploaded(alice, "p.vdx", "灯阵", UploadFields().board(board).titled("灯阵"));
    id = AssetWorld::idOf(record);
    version = AssetWorld::versionOf(record);
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/",
                                 json::object{{"public_preview", true}, {"description", "第一行\n第二行"}}, alice.token)
                  .status,
              200);
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"description", "第一行\n第二行"}}, alice.token)
                  .status,
              200);
    world.finishWork(version, "ready",
                     {{"preview", {R"({"preview_schema":1,"lamps":)" + lampsText(1200) + R"(,"patterns":[]})",
                                   "application/json"}}});
    const std::string url = world.server.baseAddress() + "/view/" + id + "/";
    const std::string picture = work("p.png", "一张图片", "png bytes", "image/png");

    DevToolsBrowser chromium = devTools();
    const struct {
        const char* language;
        const char* status;
        const char* kind;
    } languages[] = {{"zh-CN", "1,200 灯 · 静态灯位", "图片"}, {"en-US,en;q=0.9", "1,200 lamps · Static lamp positions", "Image"}};
    for (const auto& language : languages) {
        const std::string tab = chromium.open(url, 1000, 800, language.language);
        ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
        EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('status').textContent").as_string(), language.status);
        EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('description').innerText").as_string(), "第一行\n第二行");
        const std::string image = chromium.open(picture, 1000, 800, language.language);
        EXPECT_EQ(chromium.evaluate(image, "document.getElementById('kind').textContent").as_string(), language.kind);
    }

    // Every page names its icon, which is there: no page asks for a missing /favicon.ico.
    for (const std::string& address : {url, world.server.baseAddress() + "/view/" + newUuid() + "/"}) {
        const std::string tab = chromium.open(address);
        const json::value icon = chromium.evaluate(
            tab, "(async () => { const link = document.querySelector('link[rel~=\"icon\"]'); if (!link) return 'no icon'; "
                 "const answer = await fetch(link.href); return answer.status + ' ' + answer.headers.get('content-type'); })()");
        EXPECT_EQ(icon.as_string(), "200 image/svg+xml") << address;
    }
}

} // namespace
} // namespace orvane::server::test

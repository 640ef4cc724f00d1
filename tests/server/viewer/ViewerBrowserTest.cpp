// The public viewer page in a real browser: Debian's chromium, headless, against the service on
// 127.0.0.1. The page's own counters (published on its root element) say what it drew and played;
// its screenshot is compared with the program's preview of the same frame.

#include "AssetFixture.h"
#include "PreviewWork.h"
#include "support/ProgramRun.h"
#include "viewer/DevToolsBrowser.h"

#include "cloud/workspace/CloudPreviewDialog.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <mutex>
#include <regex>
#include <thread>

namespace orvane::server::test {
namespace {

constexpr int kColumns = 16;
constexpr int kRows = 8;
constexpr int kSlots = kColumns * kRows;
constexpr int kFrames = 60;
constexpr int kPerPage = 8;
constexpr double kFps = 25.0;

// A grid of lamps ten units apart, one slot each, row by row.
struct Grid {
    int columns;
    int rows;
    int slots() const { return columns * rows; }
};
constexpr Grid kGrid{kColumns, kRows};

// The colour of one slot in one frame: every frame differs from the next.
std::array<unsigned char, 3> colourOf(int slot, int frame)
{
    return {static_cast<unsigned char>((slot * 7 + frame * 13) % 256), static_cast<unsigned char>((slot * 29 + 90) % 256),
            static_cast<unsigned char>((frame * 37 + slot) % 256)};
}

std::string frameText(int frame, const Grid& grid = kGrid)
{
    QByteArray bytes;
    for (int slot = 0; slot < grid.slots(); ++slot)
        for (const unsigned char channel : colourOf(slot, frame))
            bytes.append(static_cast<char>(channel));
    return bytes.toBase64().toStdString();
}

std::string lampsText(int count = kSlots, const Grid& grid = kGrid)
{
    std::string text = "[";
    for (int slot = 0; slot < count; ++slot) {
        const int x = (slot % grid.columns) * 10;
        const int y = (slot / grid.columns) * 10;
        text += (slot ? ",{" : "{") + std::string("\"id\":\"") + std::to_string(slot) + "\",\"x\":" + std::to_string(x)
            + ",\"y\":" + std::to_string(y) + ",\"radius\":3,\"rgb\":[10,20,30]}";
    }
    return text + "]";
}

// The paged preview document the derived-file work writes, and its frame pages; one pattern of
// each name (the frame pages are the first one's).
std::string pagedDocument(const std::string& assetId, const std::string& versionId,
                          const std::vector<std::string>& names = {"波浪"}, const Grid& grid = kGrid)
{
    std::string slots = "[";
    for (int slot = 0; slot < grid.slots(); ++slot)
        slots += (slot ? ",\"" : "\"") + std::to_string(slot) + "\"";
    slots += "]";
    json::array patterns;
    for (const std::string& name : names)
        patterns.push_back(json::object{{"name", name}, {"fps", 25}, {"frame_count", kFrames}, {"frames_per_page", kPerPage}});
    return R"({"preview_schema":2,"version_id":")" + versionId + R"(","frames_url":"/api/v1/assets/)" + assetId
        + R"(/frames/","lamp_ids_by_slot":)" + slots + ",\"lamps\":" + lampsText(grid.slots(), grid) + ",\"patterns\":" + json::serialize(patterns)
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
                                                                        const std::vector<std::string>& names = {"波浪"},
                                                                        const Grid& grid = kGrid)
{
    std::map<std::string, std::pair<std::string, std::string>> files{
        {"preview", {pagedDocument(assetId, versionId, names, grid), "application/json"}},
        {"thumbnail", {"thumbnail png", "image/png"}}};
    for (int first = 0, page = 0; first < kFrames; first += kPerPage, ++page) {
        std::string frames, durations;
        for (int frame = first; frame < std::min(first + kPerPage, kFrames); ++frame) {
            frames.append(frame == first ? "\"" : ",\"").append(frameText(frame, grid)).append("\"");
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

    // The canvas is the one black rectangle of the page (the page's own background is grey). Taken
    // in real time once the frame is drawn: a worker's drawing is not waited for by virtual time.
    DevToolsBrowser chromium(browser.command({"--lang=zh-CN", "--accept-lang=zh-CN"}));
    const std::string tab = chromium.open(url, 1000, 800);
    chromium.evaluate(tab, "new Promise((done) => { const look = () => orvaneViewer.state().shown === 17 ? done(true) : "
                           "setTimeout(look, 50); look(); }).then(() => orvaneViewer.pixels([[0, 0]])).then(() => new Promise("
                           "(done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true)))))");
    // The worker's canvas reaches the screen on its own clock: taken again until lamps show in it.
    QImage shot;
    int left = 0, top = 0, right = -1, bottom = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string png(chromium.call("Page.captureScreenshot", {{"format", "png"}}, tab).at("data").as_string());
        shot = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(png)), "PNG").convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(shot.isNull());
        left = shot.width(), top = shot.height(), right = -1, bottom = -1;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixel(x, y) == qRgb(0, 0, 0)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        int lit = 0;
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x)
                lit += shot.pixel(x, y) != qRgb(0, 0, 0) ? 1 : 0;
        if (lit * 20 > (right - left + 1) * (bottom - top + 1))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

// Waits until the viewer of a project drew its layout or gave up; "loaded" or its error.
std::string waitForViewer(DevToolsBrowser& browser, const std::string& tab)
{
    return std::string(browser
                           .evaluate(tab, "new Promise((done) => { const root = document.getElementById('viewer'); "
                                          "const look = () => root.dataset.error ? done(root.dataset.error) : "
                                          "root.dataset.loaded === '1' ? done('loaded') : setTimeout(look, 50); look(); })")
                           .as_string());
}

// Waits until `condition` (a script's expression) holds in the tab; a page that never gets there
// fails through the browser's own bound.
void waitFor(DevToolsBrowser& browser, const std::string& tab, const std::string& condition)
{
    browser.evaluate(tab, "new Promise((done) => { const look = () => (" + condition
                              + ") ? done(true) : setTimeout(look, 50); look(); })");
}

TEST_F(ViewerBrowser, ALargeProjectsPreviewMadeByTheWorkerIsDrawnAndOneThatCouldNotBeMadeSaysWhy)
{
    constexpr int kLamps = 200'000;
    TempFolder projects;
    const std::string bytes = largeProjectBytes(projects.path(), kLamps, 4);
    {
        const std::unique_ptr<DerivationRunner> runner = startRealWorker(world);
        const std::string work = uploadPublicWork(world, alice, board, bytes, "二十万灯");
        ASSERT_EQ(finishedVersion(world, alice, work).at("status").as_string(), "ready");
        runner->stop();
        // In real time: the browser's virtual time may run out while the page reads a frame page.
        DevToolsBrowser chromium = devTools();
        const std::string tab = chromium.open(world.server.baseAddress() + "/view/" + work + "/", 1000, 800);
        ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
        waitFor(chromium, tab, "orvaneViewer.state().shown >= 0 || document.getElementById('viewer').dataset.error");
        EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.error || ''").as_string(), "");
        EXPECT_EQ(chromium.evaluate(tab, "orvaneViewer.state().lamps").to_number<double>(), kLamps);
    }

    // The same project with a worker bound below what it needs.
    const std::unique_ptr<DerivationRunner> bounded = startRealWorker(world, std::uint64_t{192} << 20);
    const std::string work =
        uploadPublicWork(world, alice, board, largeProjectBytes(projects.path(), kLamps, 2), "内存不够");
    const json::object failed = finishedVersion(world, alice, work);
    ASSERT_EQ(failed.at("status").as_string(), "failed");
    const std::string detail(failed.at("preview_detail").as_string());
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(detail, figures, std::regex("处理所需内存超过工作进程的内存上限 192 MiB（已占用 ([0-9]+) MiB），未能生成预览。")))
        << detail;
    const std::string english = "Processing needs more memory than the worker's limit of 192 MiB (" + figures[1].str()
        + " MiB in use); no preview was made.";
    for (const auto& [language, notice, said] :
         {std::tuple{"zh-CN", "预览生成失败。", detail}, std::tuple{"en-US", "The preview could not be made.", english}}) {
        SCOPED_TRACE(language);
        const std::string dom = browser.dom(world.server.baseAddress() + "/view/" + work + "/", "1000,800", 2000, language);
        EXPECT_NE(dom.find(notice), std::string::npos) << dom;
        EXPECT_NE(dom.find(said), std::string::npos) << dom;
        EXPECT_EQ(dom.find("<canvas"), std::string::npos);
    }
}

// A project file its reader refuses, through the real worker: the page says in its own language
// that the file could not be read, and no more; the reader's words go to the owner's details and
// to the service's log.
TEST_F(ViewerBrowser, AProjectFileTheReaderRefusesGetsAShortReasonOnThePageAndItsDetailsInTheLog)
{
    std::mutex mutex;
    std::string logged;
    const std::unique_ptr<DerivationRunner> runner =
        startRealWorker(world, DerivationSettings{}.memoryBytes, [&](const std::string& line) {
            const std::lock_guard lock(mutex);
            logged += line + "\n";
        });
    const json::object record =
        world.uploaded(alice, "broken.vd", "{\"lines\": [1, 2,", UploadFields().board(board).titled("坏文件"));
    const std::string work = AssetWorld::idOf(record);
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + work + "/", json::object{{"public_preview", true}}, alice.token).status,
              200);
    const json::object failed = finishedVersion(world, alice, work);
    ASSERT_EQ(failed.at("status").as_string(), "failed") << json::serialize(failed);
    runner->stop();
    const std::string detail(failed.at("preview_detail").as_string());
    EXPECT_EQ(detail.rfind("工程文件无法读取：JSON 格式无效（偏移 ", 0), 0u) << detail;
    {
        const std::lock_guard lock(mutex);
        EXPECT_NE(logged.find(AssetWorld::versionOf(record) + " failed: " + detail), std::string::npos) << logged;
    }
    for (const auto& [language, said] :
         {std::pair{"zh-CN", "工程文件无法读取。"}, std::pair{"en-US", "The project file could not be read."}}) {
        SCOPED_TRACE(language);
        const std::string dom = browser.dom(world.server.baseAddress() + "/view/" + work + "/", "1000,800", 2000, language);
        EXPECT_NE(dom.find(std::string("id=\"preview-detail\">") + said + "<"), std::string::npos) << dom;
        EXPECT_EQ(dom.find("Invalid JSON"), std::string::npos) << dom;
        EXPECT_EQ(dom.find("工程文件无法读取："), std::string::npos) << dom;
    }
}

// The page over a visitor's link (20 Mbit/s, 40 ms round trips), works the real worker made.
class ViewerLink : public ViewerBrowser {
protected:
    static constexpr LinkConditions kVisitorLink{20.0, 40.0};

    // A public work of `lamps` lamps and `frames` frames (random colours with `noise`), its
    // derived files made; its page opened over the link once it shows a frame.
    std::string openOverLink(DevToolsBrowser& chromium, int lamps, int frames, bool noise)
    {
        TempFolder projects;
        const std::unique_ptr<DerivationRunner> runner = startRealWorker(world);
        const std::string work =
            uploadPublicWork(world, alice, board, largeProjectBytes(projects.path(), lamps, frames, noise), "链路");
        EXPECT_EQ(finishedVersion(world, alice, work).at("status").as_string(), "ready");
        runner->stop();
        const std::string tab =
            chromium.open(world.server.baseAddress() + "/view/" + work + "/", 1000, 800, {}, {}, kVisitorLink);
        waitFor(chromium, tab, "orvaneViewer.stats.firstFrameMs > 0 || document.getElementById('viewer').dataset.error");
        EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.error || ''").as_string(), "");
        return tab;
    }

    // Frames played, times play waited for a page, and the page's clock (ms).
    struct Mark {
        double frames;
        double waits;
        double at;
    };
    static Mark mark(DevToolsBrowser& chromium, const std::string& tab)
    {
        const json::array read =
            chromium.evaluate(tab, "[orvaneViewer.stats.framesAdvanced, orvaneViewer.stats.waits, performance.now()]")
                .as_array();
        return {read.at(0).to_number<double>(), read.at(1).to_number<double>(), read.at(2).to_number<double>()};
    }

    // Frames a second between two marks after `seconds` of real time.
    static std::pair<Mark, Mark> play(DevToolsBrowser& chromium, const std::string& tab, int seconds)
    {
        const Mark from = mark(chromium, tab);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return {from, mark(chromium, tab)};
    }
    static double rate(const std::pair<Mark, Mark>& marks)
    {
        return (marks.second.frames - marks.first.frames) * 1000 / (marks.second.at - marks.first.at);
    }
};

TEST_F(ViewerLink, AHundredThousandLampWorkPlaysAtItsRateFromCompressedPagesWithItsFirstFrameWithinTwoSeconds)
{
    DevToolsBrowser chromium = devTools();
    const std::string tab = openOverLink(chromium, 100'000, 100, false);
    const double fps = std::stod(std::string(chromium.evaluate(tab, "document.getElementById('viewer').dataset.fps").as_string()));
    EXPECT_EQ(fps, kFps);
    // From opening the page (its clock's start) to its first frame drawn.
    const double firstFrameMs = chromium.evaluate(tab, "orvaneViewer.stats.firstFrameMs").to_number<double>();
    EXPECT_GT(firstFrameMs, 0);
    EXPECT_LE(firstFrameMs, 2000) << "what it read, when (ms from opening), and its bytes on the link: "
                                  << json::serialize(chromium.evaluate(
                                         tab, "performance.getEntriesByType('resource').map((e) => [e.name.slice(-60), "
                                              "Math.round(e.startTime), Math.round(e.responseEnd), e.encodedBodySize])"));
    waitFor(chromium, tab, "orvaneViewer.state().playing && orvaneViewer.stats.framesAdvanced > 0 "
                           "&& document.getElementById('viewer').dataset.buffering === '0'");
    const auto marks = play(chromium, tab, 6);
    EXPECT_GT(rate(marks), fps * 0.8);
    EXPECT_LT(rate(marks), fps * 1.2);
    EXPECT_EQ(marks.second.waits, marks.first.waits)
        << "play waited for a page: " << json::serialize(chromium.evaluate(tab, "JSON.stringify(orvaneViewer.stats)"));
    // Every packed file came compressed: far fewer bytes on the link than the page reads.
    const json::array sizes = chromium
                                  .evaluate(tab, "performance.getEntriesByType('resource')"
                                                 ".filter((e) => e.name.includes('/packed/'))"
                                                 ".map((e) => [e.encodedBodySize, e.decodedBodySize])")
                                  .as_array();
    ASSERT_GE(sizes.size(), 3u);
    for (const json::value& size : sizes) {
        const double encoded = size.as_array().at(0).to_number<double>();
        const double decoded = size.as_array().at(1).to_number<double>();
        EXPECT_GT(encoded, 0);
        EXPECT_LT(encoded * 4, decoded);
    }
}

TEST_F(ViewerLink, AWorkWhoseFramesDoNotFitTheLinkFillsAheadSayingSoAndThenPlaysWithoutWaiting)
{
    DevToolsBrowser chromium = devTools();
    // 300,000 bytes a frame that do not compress, 25 a second: three times what the link carries.
    const std::string tab = openOverLink(chromium, 100'000, 50, true);
    // What the page says while it fills, read as it fills.
    EXPECT_EQ(chromium
                  .evaluate(tab, "new Promise((done) => { const look = () => "
                                 "document.getElementById('viewer').dataset.buffering === '1' ? "
                                 "done(document.getElementById('status').textContent) : setTimeout(look, 5); look(); })")
                  .as_string(),
              "正在缓冲…");
    waitFor(chromium, tab, "orvaneViewer.state().playing && document.getElementById('viewer').dataset.buffering === '0'");
    EXPECT_NE(chromium.evaluate(tab, "document.getElementById('status').textContent").as_string(), "正在缓冲…");
    // Filled, it plays on through loops of the work without waiting again, at its rate.
    const auto marks = play(chromium, tab, 6);
    EXPECT_EQ(marks.second.waits, marks.first.waits) << "play waited again";
    EXPECT_GT(rate(marks), kFps * 0.8);
    EXPECT_LT(rate(marks), kFps * 1.2);
    EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.buffering").as_string(), "0");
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

    // An override left open in a title stops at its end. Such characters are refused at input now,
    // so the title is one stored before.
    const std::string open = "Holiday \u202Egnp.exe";
    const std::string other = project("Holiday");
    world.server.store().connection()->exec("UPDATE assets SET title = ? WHERE id = ?", {open, id});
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

#include "worker/PackedPreview.h"

namespace orvane::server::test {
namespace {

// The grid of slots with one background lamp between its first four, in its own colour.
constexpr double kBackgroundX = 5.0;
constexpr double kBackgroundY = 5.0;
constexpr std::array<unsigned char, 3> kBackgroundRgb{200, 100, 50};

std::string frameBytes(int frame, const Grid& grid)
{
    std::string bytes;
    for (int slot = 0; slot < grid.slots(); ++slot)
        for (const unsigned char channel : colourOf(slot, frame))
            bytes.push_back(static_cast<char>(channel));
    return bytes;
}

// The same work in the program's JSON form, and in the page's packed form too when `packed`
// (a preview of the first kFrames of `workFrames` when given).
std::map<std::string, std::pair<std::string, std::string>> workFiles(const std::string& assetId,
                                                                     const std::string& versionId, bool packed,
                                                                     const Grid& grid, int workFrames = 0)
{
    std::map<std::string, std::pair<std::string, std::string>> files = projectFiles(assetId, versionId, {"波浪"}, grid);
    std::string document = files.at("preview").first;
    const std::string lampsAt = "\"lamps\":[";
    document.insert(document.find(lampsAt) + lampsAt.size(),
                    R"({"id":"b0","x":5,"y":5,"radius":1,"rgb":[200,100,50]},)");
    files["preview"].first = document;
    if (!packed)
        return files;
    packed::Layout layout;
    json::object pattern{{"name", "波浪"}, {"fps", kFps}, {"frame_count", kFrames}, {"frames_per_page", kPerPage}};
    if (workFrames > 0)
        pattern["work_frame_count"] = workFrames;
    layout.headerJson = json::serialize(json::object{{"version_id", versionId}, {"patterns", json::array{pattern}}});
    layout.background = 1;
    layout.slots = static_cast<std::uint32_t>(grid.slots());
    layout.x = {static_cast<float>(kBackgroundX)};
    layout.y = {static_cast<float>(kBackgroundY)};
    layout.radius = {1.0f};
    layout.rgb = {kBackgroundRgb.begin(), kBackgroundRgb.end()};
    for (int slot = 0; slot < grid.slots(); ++slot) {
        layout.x.push_back(static_cast<float>((slot % grid.columns) * 10));
        layout.y.push_back(static_cast<float>((slot / grid.columns) * 10));
        layout.radius.push_back(3.0f);
        layout.rgb.insert(layout.rgb.end(), {10, 20, 30});
    }
    files["packed/layout"] = {packed::layoutBytes(layout), "application/octet-stream"};
    for (int first = 0, page = 0; first < kFrames; first += kPerPage, ++page) {
        const int count = std::min(kPerPage, kFrames - first);
        std::string bytes = packed::pageHeader(versionId, static_cast<std::uint32_t>(first), layout.slots,
                                               std::vector<std::uint32_t>(static_cast<std::size_t>(count), 40));
        for (int frame = first; frame < first + count; ++frame)
            bytes += frameBytes(frame, grid);
        files["packed/frames/0/" + std::to_string(page)] = {bytes, "application/octet-stream"};
    }
    return files;
}

using Rgb = std::array<int, 3>;

// What the page draws at the centre of each lamp of the grid, at the background lamp, and between
// lamps, read back from its canvas.
struct Drawn {
    std::vector<Rgb> slots;
    Rgb background;
    Rgb between;
};

Drawn drawnColours(DevToolsBrowser& browser, const std::string& tab, const Grid& grid, double zoom)
{
    const json::array size = browser.evaluate(tab, "(() => { const c = document.getElementById('canvas'); return [c.width, c.height]; })()").as_array();
    const double width = size.at(0).to_number<double>(), height = size.at(1).to_number<double>();
    const double spanX = (grid.columns - 1) * 10 + 6, spanY = (grid.rows - 1) * 10 + 6;
    const double scale = zoom * std::min((width - 40) / spanX, (height - 40) / spanY);
    const auto at = [&](double x, double y) {
        return json::array{std::floor((x - ((grid.columns - 1) * 10) / 2.0) * scale + width / 2.0),
                           std::floor((y - ((grid.rows - 1) * 10) / 2.0) * scale + height / 2.0)};
    };
    json::array points;
    for (int slot = 0; slot < grid.slots(); ++slot)
        points.push_back(at((slot % grid.columns) * 10, (slot / grid.columns) * 10));
    points.push_back(at(kBackgroundX, kBackgroundY));
    points.push_back(at(5, 0));
    const std::string script = "orvaneViewer.pixels(" + json::serialize(points) + ").then((read) => JSON.stringify(read))";
    const json::array read = json::parse(std::string(browser.evaluate(tab, script).as_string())).as_array();
    const auto rgb = [&](std::size_t i) {
        const json::array& colour = read.at(i).as_array();
        return Rgb{static_cast<int>(colour.at(0).to_number<double>()), static_cast<int>(colour.at(1).to_number<double>()),
                   static_cast<int>(colour.at(2).to_number<double>())};
    };
    Drawn drawn;
    const auto slots = static_cast<std::size_t>(grid.slots());
    for (std::size_t slot = 0; slot < slots; ++slot)
        drawn.slots.push_back(rgb(slot));
    drawn.background = rgb(slots);
    drawn.between = rgb(slots + 1);
    return drawn;
}

void expectFrame(DevToolsBrowser& browser, const std::string& tab, const Grid& grid, int frame, const std::string& label,
                 double zoom = 1.0)
{
    const Drawn drawn = drawnColours(browser, tab, grid, zoom);
    for (int slot = 0; slot < grid.slots(); ++slot) {
        const auto want = colourOf(slot, frame);
        EXPECT_EQ(drawn.slots[static_cast<std::size_t>(slot)], (Rgb{want[0], want[1], want[2]}))
            << label << ": slot " << slot << " of frame " << frame;
    }
    EXPECT_EQ(drawn.background, (Rgb{kBackgroundRgb[0], kBackgroundRgb[1], kBackgroundRgb[2]})) << label;
    EXPECT_EQ(drawn.between, (Rgb{0, 0, 0})) << label;
}

// The browser tests of the page's drawing: works of a grid, in either form.
class ViewerDrawing : public ViewerBrowser {
protected:
    // A public project of `grid`, in the JSON form and with `packed` in the packed form too; its
    // page's address.
    std::string publicWork(const std::string& title, bool packed, const Grid& grid = kGrid, int workFrames = 0)
    {
        const json::object record = world.uploaded(alice, "p.vdx", title, UploadFields().board(board).titled(title));
        id = AssetWorld::idOf(record);
        version = AssetWorld::versionOf(record);
        EXPECT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token).status,
                  200);
        world.finishWork(version, "ready", workFiles(id, version, packed, grid, workFrames));
        return world.server.baseAddress() + "/view/" + id + "/";
    }
};

TEST_F(ViewerDrawing, EachFormAndWayOfDrawingShowsTheRightColoursInTheRightPlacesPlaysAndSeeks)
{
    // A large grid fills several rows of the page's colour texture (4,096 lamps a row).
    const Grid large{96, 96};
    // The browser's WebGL: on a graphics card, drawn by the processor (headless chromium's own:
    // the page draws in 2D, saying nothing), or none. The 2D drawing is done in a worker, or on
    // the page's own thread by a browser without workers.
    enum class Gl { Card, Software, None };
    const struct {
        bool packed;
        Gl gl;
        const char* renderer;
        Grid grid;
        bool workers = true;
    } cases[] = {{true, Gl::Card, "webgl", kGrid},      {true, Gl::None, "2d", kGrid},   {false, Gl::Card, "webgl", kGrid},
                 {false, Gl::None, "2d", kGrid},        {true, Gl::Card, "webgl", large}, {false, Gl::Card, "webgl", large},
                 {true, Gl::Software, "2d", kGrid},     {true, Gl::Software, "2d", large},
                 {true, Gl::Software, "2d", kGrid, false}, {false, Gl::None, "2d", kGrid, false}};
    for (const auto& item : cases) {
        const bool inWorker = item.workers && std::string(item.renderer) == "2d";
        const std::string label = std::string(item.packed ? "packed" : "JSON") + " form, " + item.renderer
            + (item.gl == Gl::Software ? " for software WebGL" : "") + (item.workers ? "" : " without workers") + ", "
            + std::to_string(item.grid.slots()) + " lamps";
        const std::string url = publicWork(label, item.packed, item.grid);

        std::vector<std::string> switches{"--lang=zh-CN", "--accept-lang=zh-CN"};
        if (item.gl == Gl::None)
            switches.push_back("--disable-3d-apis");
        DevToolsBrowser chromium(browser.command(switches));
        const std::string tab = chromium.open(url + "#play=0", 1000, 800, {},
                                              std::string(item.gl == Gl::Card ? kGraphicsCardScript : "")
                                                  + (item.workers ? "" : "window.Worker = undefined;"));
        ASSERT_EQ(waitForViewer(chromium, tab), "loaded") << label;
        EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.renderer").as_string(), item.renderer);
        EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.drawing").as_string(),
                  inWorker ? "worker" : "page")
            << label;
        EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.softwareGl").as_string(),
                  item.gl == Gl::Software ? "1" : "0")
            << label;
        EXPECT_EQ(chromium.evaluate(tab, "(document.getElementById('drawing-note') || {}).textContent || ''").as_string(),
                  item.gl == Gl::None ? "此浏览器未启用 WebGL，改用普通画布绘制。" : "")
            << label;
        // What the page fetched: the packed layout and pages, or the JSON ones.
        const std::string fetched = std::string(
            chromium.evaluate(tab, "performance.getEntriesByType('resource').map((e) => e.name).join(' ')").as_string());
        EXPECT_EQ(fetched.find("/api/v1/assets/" + id + "/packed/frames/") != std::string::npos, item.packed) << fetched;
        EXPECT_EQ(fetched.find("/api/v1/assets/" + id + "/frames/") != std::string::npos, !item.packed) << fetched;
        waitFor(chromium, tab, "orvaneViewer.state().shown === 0");
        expectFrame(chromium, tab, item.grid, 0, label);

        // Sought to a frame of another page, as a user drags the slider.
        chromium.evaluate(tab, "(() => { const s = document.getElementById('slider'); s.value = '41'; "
                               "s.dispatchEvent(new Event('input')); return true; })()");
        waitFor(chromium, tab, "orvaneViewer.state().shown === 41");
        expectFrame(chromium, tab, item.grid, 41, label + ", sought");

        // Played for a while, then paused: the frame it stops at is the one drawn.
        chromium.evaluate(tab, "document.getElementById('play').click(); true");
        waitFor(chromium, tab, "orvaneViewer.stats.framesAdvanced >= 12");
        chromium.evaluate(tab, "document.getElementById('play').click(); true");
        const json::object state = chromium.evaluate(tab, "orvaneViewer.state()").as_object();
        EXPECT_FALSE(state.at("playing").as_bool()) << label;
        const int stopped = static_cast<int>(state.at("shown").to_number<double>());
        EXPECT_NE(stopped, 41) << label;
        expectFrame(chromium, tab, item.grid, stopped, label + ", played");
        // Zoomed out, the lamps are placed again (the large grid's would merge).
        if (item.grid.slots() == kSlots) {
            chromium.evaluate(tab, "document.getElementById('zoom-out').click(); true");
            expectFrame(chromium, tab, item.grid, stopped, label + ", zoomed out", 0.8);
        }
        EXPECT_TRUE(chromium.evaluate(tab, "document.getElementById('viewer').dataset.error || ''").as_string().empty());
    }
}

} // namespace
} // namespace orvane::server::test

namespace orvane::server::test {
namespace {

// Drawing on its own thread, the page reads each packed page into the memory of one it no longer
// holds: what it draws from there is that page's frames, and a page longer or shorter than its
// frames make is refused. A browser that cannot read an answer into memory of the page's own reads
// it whole, as before; where a worker draws, the worker reads the pages, held by the browser.
TEST_F(ViewerDrawing, PackedPagesReadIntoTheMemoryOfEarlierOnesAreDrawnRightAndOnesOfAnotherLengthAreRefused)
{
    const struct {
        const char* what;
        const char* firstScript;
        bool reused;
    } ways[] = {
        {"read by the drawing worker", "", false},
        {"read into the page's own memory", "window.Worker = undefined;", true},
        {"a browser without readers into the page's memory",
         "window.Worker = undefined; (() => { const own = ReadableStream.prototype.getReader; ReadableStream.prototype.getReader = "
         "function (options) { if (options && options.mode === 'byob') throw new TypeError('not here'); "
         "return own.call(this, options); }; })();",
         false},
    };
    DevToolsBrowser chromium = devTools();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        const std::string url = publicWork(std::string("再读一遍 ") + way.what, true);
        const std::string tab = chromium.open(url + "#play=0", 1000, 800, {}, way.firstScript);
        ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
        // More than once through its eight pages, then back to the first one's frames.
        chromium.evaluate(tab, "document.getElementById('play').click(); true");
        waitFor(chromium, tab, "orvaneViewer.stats.framesAdvanced >= " + std::to_string(kFrames + 2 * kPerPage));
        chromium.evaluate(tab, "document.getElementById('play').click(); true");
        EXPECT_EQ(chromium.evaluate(tab, "orvaneViewer.stats.buffersReused").to_number<double>() > 0, way.reused);
        for (const int frame : {3, 21, kFrames - 1}) {
            chromium.evaluate(tab, "(() => { const s = document.getElementById('slider'); s.value = '" + std::to_string(frame)
                                       + "'; s.dispatchEvent(new Event('input')); return true; })()");
            waitFor(chromium, tab, "orvaneViewer.state().shown === " + std::to_string(frame));
            expectFrame(chromium, tab, kGrid, frame, "sought after playing");
        }
        EXPECT_TRUE(chromium.evaluate(tab, "document.getElementById('viewer').dataset.error || ''").as_string().empty());

        // The second page one byte longer, or one byte shorter, than its frames.
        for (const int change : {1, -1}) {
            const std::string label = change > 0 ? "a byte more" : "a byte less";
            publicWork(label, true);
            const std::string role = "packed/frames/0/1";
            std::string bytes = workFiles(id, version, true, kGrid).at(role).first;
            if (change > 0)
                bytes.push_back('\0');
            else
                bytes.pop_back();
            world.finishWork(version, "ready", {{role, {bytes, "application/octet-stream"}}});
            const std::string page =
                chromium.open(world.server.baseAddress() + "/view/" + id + "/#frame=9", 1000, 800, {}, way.firstScript);
            waitFor(chromium, page, "document.getElementById('viewer').dataset.error");
            EXPECT_EQ(chromium.evaluate(page, "document.getElementById('viewer').dataset.error").as_string(),
                      "云端帧页格式无效。")
                << label;
            EXPECT_EQ(chromium.evaluate(page, "document.getElementById('status').textContent").as_string(), "云端帧页格式无效。")
                << label;
        }
    }
}

TEST_F(ViewerDrawing, APreviewCutToFitItsBudgetSaysHowManyOfTheEffectsFramesItShows)
{
    const struct {
        int workFrames;
        const char* language;
        std::string said; // "" for no note
    } cases[] = {{90, "zh-CN", "预览只含此效果的前 60 帧（作品共 90 帧）。"},
                 {1200, "en-US", "The preview shows the first 60 of this effect's 1,200 frames."},
                 {kFrames, "zh-CN", ""},
                 {0, "en-US", ""}};
    // In real time: the page's frames are drawn by a worker, which virtual time does not wait for.
    DevToolsBrowser chromium = devTools();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workFrames) + " " + c.language);
        const std::string tab = chromium.open(publicWork("截短", true, kGrid, c.workFrames), 1000, 800, c.language);
        ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
        const json::value note = chromium.evaluate(
            tab, "(() => { const note = document.getElementById('cut-note'); return note && !note.hidden && note.tagName === 'P' "
                 "? note.textContent : null; })()");
        if (c.said.empty()) {
            EXPECT_TRUE(note.is_null()) << json::serialize(note);
            continue;
        }
        ASSERT_TRUE(note.is_string());
        EXPECT_EQ(note.as_string(), c.said);
    }
}

TEST_F(ViewerDrawing, AWebGlContextTakenAwayAndGivenBackIsDrawnAgain)
{
    const std::string url = publicWork("失而复得", true);
    DevToolsBrowser chromium = devTools();
    const std::string tab = chromium.open(url + "#frame=9", 1000, 800, {}, kGraphicsCardScript);
    ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
    waitFor(chromium, tab, "orvaneViewer.state().shown === 9");
    ASSERT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.renderer").as_string(), "webgl");

    // The browser takes the context away (as when its graphics process restarts) and gives it back.
    chromium.evaluate(tab, "window.lose = document.getElementById('canvas').getContext('webgl2').getExtension('WEBGL_lose_context');"
                           "new Promise((done) => { document.getElementById('canvas').addEventListener('webglcontextlost', "
                           "() => done(true), { once: true }); lose.loseContext(); })");
    chromium.evaluate(tab, "new Promise((done) => { document.getElementById('canvas').addEventListener('webglcontextrestored', "
                           "() => setTimeout(() => done(true), 0), { once: true }); lose.restoreContext(); })");
    expectFrame(chromium, tab, kGrid, 9, "given back");
}

} // namespace
} // namespace orvane::server::test

namespace orvane::server::test {
namespace {

TEST_F(ViewerDrawing, AGraphicsDriverThatCannotRunThePagesProgramLeavesItDrawingOnAPlainCanvas)
{
    const std::string url = publicWork("驱动", true);
    DevToolsBrowser chromium = devTools();
    const std::string tab = chromium.open("about:blank");
    // A driver whose shader programs never link, from before the page's first script.
    chromium.call("Page.addScriptToEvaluateOnNewDocument",
                  {{"source", std::string(kGraphicsCardScript)
                                  + "WebGL2RenderingContext.prototype.getProgramParameter = function () { return false; };"}},
                  tab);
    chromium.call("Page.navigate", {{"url", url + "#frame=5"}}, tab);
    chromium.waitForEvent(tab, "Page.loadEventFired");
    ASSERT_EQ(waitForViewer(chromium, tab), "loaded");
    EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('viewer').dataset.renderer").as_string(), "2d");
    EXPECT_EQ(chromium.evaluate(tab, "document.getElementById('drawing-note').textContent").as_string(),
              "此浏览器未启用 WebGL，改用普通画布绘制。");
    waitFor(chromium, tab, "orvaneViewer.state().shown === 5");
    expectFrame(chromium, tab, kGrid, 5, "drawn on a plain canvas");
}

} // namespace
} // namespace orvane::server::test

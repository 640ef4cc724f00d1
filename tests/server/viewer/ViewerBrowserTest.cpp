// The public viewer page in a real browser: Debian's chromium, headless, against the service on
// 127.0.0.1. The page's own counters (published on its root element) say what it drew and played;
// its screenshot is compared with the program's preview of the same frame.

#include "AssetFixture.h"
#include "PreviewWork.h"
#include "support/ProgramRun.h"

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

std::string lampsText()
{
    std::string text = "[";
    for (int slot = 0; slot < kSlots; ++slot) {
        const int x = (slot % kColumns) * 10;
        const int y = (slot / kColumns) * 10;
        text += (slot ? ",{" : "{") + std::string("\"id\":\"") + std::to_string(slot) + "\",\"x\":" + std::to_string(x)
            + ",\"y\":" + std::to_string(y) + ",\"radius\":3,\"rgb\":[10,20,30]}";
    }
    return text + "]";
}

// The paged preview document the derived-file work writes, and its frame pages.
std::string pagedDocument(const std::string& assetId, const std::string& versionId)
{
    std::string slots = "[";
    for (int slot = 0; slot < kSlots; ++slot)
        slots += (slot ? ",\"" : "\"") + std::to_string(slot) + "\"";
    slots += "]";
    return R"({"preview_schema":2,"version_id":")" + versionId + R"(","frames_url":"/api/v1/assets/)" + assetId
        + R"(/frames/","lamp_ids_by_slot":)" + slots + ",\"lamps\":" + lampsText()
        + R"(,"patterns":[{"name":"波浪","fps":25,"frame_count":)" + std::to_string(kFrames)
        + ",\"frames_per_page\":" + std::to_string(kPerPage) + "}]}";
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
                                                                        const std::string& versionId)
{
    std::map<std::string, std::pair<std::string, std::string>> files{
        {"preview", {pagedDocument(assetId, versionId), "application/json"}},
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

private:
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
    std::string project(const std::string& title, bool isPublic = true)
    {
        const json::object record = world.uploaded(alice, "p.vdx", title, UploadFields().board(board).titled(title));
        id = AssetWorld::idOf(record);
        version = AssetWorld::versionOf(record);
        EXPECT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", isPublic}}, alice.token).status,
                  200);
        world.finishWork(version, "ready", projectFiles(id, version));
        return world.server.baseAddress() + "/view/" + id + "/";
    }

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
        const std::string dom = browser.dom(world.server.baseAddress() + "/view/" + work + "/", "1000,800", 20000);
        ASSERT_EQ(viewerData(dom, "loaded"), "1") << dom.substr(0, 2000);
        EXPECT_TRUE(viewerData(dom, "error").empty()) << viewerData(dom, "error");
        EXPECT_EQ(viewerData(dom, "lamps"), std::to_string(kLamps));
        EXPECT_GE(number(viewerData(dom, "frames-drawn")), 1);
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

} // namespace
} // namespace orvane::server::test

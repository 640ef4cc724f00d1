// The public viewer page's frame rate in Debian's chromium (headless, software rendering, real
// time), driven through its DevTools protocol: projects of 100,000 and 1,000,000 lamps played from
// their packed frame pages, beside the work's own frame rate (the anchor: the page keeps up when
// it draws every frame), a project of 128 lamps (the browser's own timer and page cost) and the
// 100,000-lamp project read from the program's JSON form. Figures: frames drawn per second over
// ten seconds of play, their ratio to the work's rate, the goal, the milliseconds from opening the
// page to its first frame drawn over loopback, the most frame pages held at once and how long a
// zoom takes to show.
//
// Run by hand: build/bin/orvane_bench_server_viewer

#include "AssetFixture.h"
#include "viewer/DevToolsBrowser.h"
#include "worker/PackedPreview.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <cmath>
#include <thread>

namespace orvane::server::test {
namespace {

constexpr int kFps = 30;

// As the derived-file work pages them: about 4 MiB of frame text a page, and at most 256 MiB of
// it for a pattern (a longer one is cut).
int framesPerPage(int slots)
{
    return std::clamp((4 << 20) / (4 * slots), 1, 256);
}

int framesOf(int slots)
{
    return std::min(120, (256 << 20) / (4 * slots));
}

std::string frameBytes(int slots, int frame)
{
    std::string bytes(static_cast<std::size_t>(3 * slots), '\0');
    for (int slot = 0; slot < slots; ++slot) {
        bytes[static_cast<std::size_t>(3 * slot)] = static_cast<char>((slot + frame * 8) % 256);
        bytes[static_cast<std::size_t>(3 * slot + 1)] = static_cast<char>((slot / 317 + frame * 3) % 256);
        bytes[static_cast<std::size_t>(3 * slot + 2)] = static_cast<char>(frame * 2 % 256);
    }
    return bytes;
}

// A paged project of `slots` lamps in a square grid, as the derived-file work leaves it: in the
// program's JSON form, or with `packed` in the page's form (with a stand-in for the JSON preview:
// the page then reads only the packed form).
void addProject(AssetWorld& world, const std::string& id, const std::string& version, int slots, bool packed)
{
    const int side = static_cast<int>(std::ceil(std::sqrt(slots)));
    const int frames = framesOf(slots);
    const int perPage = framesPerPage(slots);
    const json::object pattern{{"name", "p"}, {"fps", kFps}, {"frame_count", frames}, {"frames_per_page", perPage}};
    if (packed) {
        packed::Layout layout;
        layout.headerJson = json::serialize(json::object{{"version_id", version}, {"patterns", json::array{pattern}}});
        layout.slots = static_cast<std::uint32_t>(slots);
        for (int slot = 0; slot < slots; ++slot) {
            layout.x.push_back(static_cast<float>(slot % side * 4));
            layout.y.push_back(static_cast<float>(slot / side * 4));
            layout.radius.push_back(1.5f);
            layout.rgb.insert(layout.rgb.end(), {20, 20, 20});
        }
        world.finishWork(version, "ready",
                         {{"packed/layout", {packed::layoutBytes(layout), "application/octet-stream"}},
                          {"preview", {R"({"preview_schema":2})", "application/json"}}});
        for (int first = 0, page = 0; first < frames; first += perPage, ++page) {
            const int count = std::min(perPage, frames - first);
            std::string bytes = packed::pageHeader(version, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(slots),
                                                   std::vector<std::uint32_t>(static_cast<std::size_t>(count), 1000 / kFps));
            for (int frame = first; frame < first + count; ++frame)
                bytes += frameBytes(slots, frame);
            world.finishWork(version, "ready", {{"packed/frames/0/" + std::to_string(page), {bytes, "application/octet-stream"}}});
        }
        return;
    }
    std::string lamps = "[", ids = "[";
    for (int slot = 0; slot < slots; ++slot) {
        const std::string name = std::to_string(slot);
        lamps.append(slot ? ",{\"id\":\"" : "{\"id\":\"").append(name).append("\",\"x\":")
            .append(std::to_string(slot % side * 4)).append(",\"y\":").append(std::to_string(slot / side * 4))
            .append(",\"radius\":1.5,\"rgb\":[20,20,20]}");
        ids.append(slot ? ",\"" : "\"").append(name).append("\"");
    }
    lamps += "]";
    ids += "]";
    std::string document = R"({"preview_schema":2,"version_id":")";
    document.append(version).append(R"(","frames_url":"/api/v1/assets/)").append(id)
        .append(R"(/frames/","lamp_ids_by_slot":)").append(ids).append(",\"lamps\":").append(lamps)
        .append(",\"patterns\":[").append(json::serialize(pattern)).append("]}");
    world.finishWork(version, "ready", {{"preview", {document, "application/json"}}});
    for (int first = 0, page = 0; first < frames; first += perPage, ++page) {
        std::string text = "{\"first_frame\":" + std::to_string(first) + ",\"frames_rgb_base64\":[";
        std::string durations;
        for (int frame = first; frame < std::min(first + perPage, frames); ++frame) {
            const std::string bytes = frameBytes(slots, frame);
            text.append(frame == first ? "\"" : ",\"")
                .append(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString())
                .append("\"");
            durations.append(frame == first ? "" : ",").append(std::to_string(1000 / kFps));
        }
        text.append("],\"durations_ms\":[").append(durations).append("]}");
        world.finishWork(version, "ready", {{"frames/0/" + std::to_string(page), {text, "application/json"}}});
    }
}

double number(DevToolsBrowser& browser, const std::string& tab, const std::string& expression)
{
    return browser.evaluate(tab, "Number(" + expression + ")").to_number<double>();
}

// Arguments: lamps, 1 for the packed form (0: the program's JSON form), and 1 for a browser
// without WebGL (the page's 2D drawing).
void BM_ViewerPagePlayback(benchmark::State& state)
{
    if (!std::filesystem::exists("/usr/bin/chromium")) {
        state.SkipWithError("needs Debian's chromium");
        return;
    }
    const int slots = static_cast<int>(state.range(0));
    const bool packed = state.range(1) != 0;
    const bool webgl = state.range(2) == 0;
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    const json::object record = world.uploaded(alice, "p.vdx", "p", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token);
    addProject(world, id, version, slots, packed);
    TempFolder profile;
    double firstFrameMs = 0, drawnFps = 0, advancedFps = 0, browserFps = 0, drawMs = 0, pagesHeld = 0, zoomMs = 0;
    std::string renderer;
    for (auto _ : state) {
        // Nothing leaves the machine; WebGL through the browser's software renderer.
        std::vector<std::string> command{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--hide-scrollbars", "--force-device-scale-factor=1",
                                         "--user-data-dir=" + profile.path().string(), "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--disable-extensions", "--no-proxy-server",
                                         "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
        if (!webgl)
            command.push_back("--disable-3d-apis");
        DevToolsBrowser browser(command, std::chrono::seconds(600));
        const std::string tab = browser.open(world.server.baseAddress() + "/view/" + id + "/", 1280, 900);
        // The page's own figure; for a page that keeps none (an older one, run for comparison), when
        // it was first seen drawn.
        const double seenDrawn = browser.evaluate(tab, "new Promise((done) => { const root = document.getElementById('viewer'); "
                                                       "const look = () => (root.dataset.loaded === '1' || root.dataset.error) ? "
                                                       "done(performance.now()) : setTimeout(look, 20); look(); })")
                                     .to_number<double>();
        const std::string error = std::string(browser.evaluate(tab, "document.getElementById('viewer').dataset.error || ''").as_string());
        if (!error.empty()) {
            state.SkipWithError(("the page failed: " + error).c_str());
            return;
        }
        browser.evaluate(tab, "new Promise((done) => { const root = document.getElementById('viewer'); const look = () => "
                              "(Number(root.dataset.firstFrameMs) > 0 || !('firstFrameMs' in root.dataset)) ? done(true) : "
                              "setTimeout(look, 20); look(); })");
        firstFrameMs = number(browser, tab, "document.getElementById('viewer').dataset.firstFrameMs || 0");
        if (firstFrameMs <= 0)
            firstFrameMs = seenDrawn;
        renderer = std::string(browser.evaluate(tab, "document.getElementById('viewer').dataset.renderer || '2d'").as_string());
        // Ten seconds of play after the first second, counted by the page and by the browser's own
        // animation frames.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        browser.evaluate(tab, "window.benchFrames = 0; (function count() { window.benchFrames += 1; "
                              "requestAnimationFrame(count); })(); true");
        const double drawn0 = number(browser, tab, "orvaneViewer.stats.framesDrawn");
        const double advanced0 = number(browser, tab, "orvaneViewer.stats.framesAdvanced");
        const double start = number(browser, tab, "performance.now()");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double seconds = (number(browser, tab, "performance.now()") - start) / 1000.0;
        drawnFps = (number(browser, tab, "orvaneViewer.stats.framesDrawn") - drawn0) / seconds;
        advancedFps = (number(browser, tab, "orvaneViewer.stats.framesAdvanced") - advanced0) / seconds;
        browserFps = number(browser, tab, "window.benchFrames") / seconds;
        drawMs = number(browser, tab, "orvaneViewer.stats.lastDrawMs");
        // A user's zoom: from the click to the frame after the one that shows it (the lamps placed
        // again on the canvas).
        zoomMs = browser.evaluate(tab, "new Promise((done) => { const start = performance.now(); "
                                       "document.getElementById('zoom-in').click(); requestAnimationFrame(() => "
                                       "requestAnimationFrame(() => done(performance.now() - start))); })")
                     .to_number<double>();
        pagesHeld = number(browser, tab, "orvaneViewer.stats.maxPagesHeld");
    }
    const bool million = slots >= 1'000'000;
    state.SetLabel(std::string(packed ? "packed" : "json") + " form, " + renderer);
    state.counters["lamps"] = slots;
    state.counters["work_fps"] = kFps;
    state.counters["drawn_fps"] = drawnFps;
    state.counters["ratio"] = drawnFps / kFps;
    // The goals: 0.9 of the work's rate at 100,000 lamps, 10 frames a second at a million.
    state.counters["goal_ratio"] = million ? 10.0 / kFps : 0.9;
    state.counters["advanced_fps"] = advancedFps;
    state.counters["browser_fps"] = browserFps;
    state.counters["first_frame_ms"] = firstFrameMs;
    state.counters["draw_ms"] = drawMs;
    state.counters["zoom_ms"] = zoomMs;
    state.counters["max_pages_held"] = pagesHeld;
}
BENCHMARK(BM_ViewerPagePlayback)
    ->Args({128, 1, 0})
    ->Args({100'000, 1, 0})
    ->Args({1'000'000, 1, 0})
    ->Args({100'000, 0, 0})
    ->Args({1'000'000, 0, 0})
    ->Args({100'000, 1, 1})
    ->Args({1'000'000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace orvane::server::test

BENCHMARK_MAIN();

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

#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <tuple>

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

// A public work of `slots` lamps with its paged frames; its id and version.
std::pair<std::string, std::string> publicWork(AssetWorld& world, int slots, bool packed)
{
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    const json::object record = world.uploaded(alice, "p.vdx", "p", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token);
    addProject(world, id, version, slots, packed);
    return {id, version};
}

// Nothing leaves the machine; WebGL through the browser's software renderer (without `webgl`, a
// browser that has none).
std::vector<std::string> browserCommand(const TempFolder& profile, bool webgl)
{
    std::vector<std::string> command{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--hide-scrollbars", "--force-device-scale-factor=1",
                                     "--user-data-dir=" + profile.path().string(), "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-extensions", "--no-proxy-server",
                                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
    if (!webgl)
        command.push_back("--disable-3d-apis");
    return command;
}

// The page's own figure; for a page that keeps none (an older one, run for comparison), when it
// was first seen drawn.
double firstSeenDrawn(DevToolsBrowser& browser, const std::string& tab)
{
    return browser.evaluate(tab, "new Promise((done) => { const root = document.getElementById('viewer'); "
                                 "const look = () => (root.dataset.loaded === '1' || root.dataset.error) ? "
                                 "done(performance.now()) : setTimeout(look, 20); look(); })")
        .to_number<double>();
}

std::string pageError(DevToolsBrowser& browser, const std::string& tab)
{
    return std::string(browser.evaluate(tab, "document.getElementById('viewer').dataset.error || ''").as_string());
}

// Loops that keep cores busy beside the browser, as a visitor's machine doing other work.
class BusyLoops {
public:
    explicit BusyLoops(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                std::uint64_t spun = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    benchmark::DoNotOptimize(++spun);
            });
    }
    ~BusyLoops()
    {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Arguments: lamps, 1 for the packed form (0: the program's JSON form), and the browser's WebGL: 0
// its own (the processor's: the page draws in 2D), 1 none, 2 named as a graphics card's (the page
// draws with the processor's WebGL); `busyLoops` spin beside the browser.
void playPage(benchmark::State& state, int busyLoops)
{
    if (!std::filesystem::exists("/usr/bin/chromium")) {
        state.SkipWithError("needs Debian's chromium");
        return;
    }
    const int slots = static_cast<int>(state.range(0));
    const bool packed = state.range(1) != 0;
    const bool webgl = state.range(2) != 1;
    const std::string firstScript = state.range(2) == 2 ? kGraphicsCardScript : "";
    AssetWorld world;
    const auto [id, version] = publicWork(world, slots, packed);
    TempFolder profile;
    double firstFrameMs = 0, drawnFps = 0, advancedFps = 0, browserFps = 0, drawMs = 0, pagesHeld = 0, zoomMs = 0;
    std::string renderer;
    for (auto _ : state) {
        const BusyLoops busy(busyLoops);
        DevToolsBrowser browser(browserCommand(profile, webgl), std::chrono::seconds(600));
        const std::string tab = browser.open(world.server.baseAddress() + "/view/" + id + "/", 1280, 900, {}, firstScript);
        const double seenDrawn = firstSeenDrawn(browser, tab);
        const std::string error = pageError(browser, tab);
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
        renderer = std::string(browser.evaluate(tab, "document.getElementById('viewer').dataset.renderer || '2d'").as_string())
            + (browser.evaluate(tab, "document.getElementById('viewer').dataset.softwareGl === '1'").as_bool()
                   ? " (WebGL by the processor)" : "");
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
    state.counters["busy_loops"] = busyLoops;
}

void BM_ViewerPagePlayback(benchmark::State& state)
{
    playPage(state, 0);
}
BENCHMARK(BM_ViewerPagePlayback)
    ->Args({128, 1, 0})
    ->Args({100'000, 1, 0})
    ->Args({1'000'000, 1, 0})
    ->Args({100'000, 0, 0})
    ->Args({1'000'000, 0, 0})
    ->Args({100'000, 1, 1})
    ->Args({1'000'000, 1, 1})
    ->Args({100'000, 1, 2})
    ->Args({1'000'000, 1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The same with four busy loops beside the browser, as a visitor's machine doing other work: the
// page's choice (2D where the processor draws WebGL) against WebGL taken anyway.
void BM_ViewerPagePlaybackBusy(benchmark::State& state)
{
    playPage(state, 4);
}
BENCHMARK(BM_ViewerPagePlaybackBusy)
    ->ArgsProduct({{100'000, 1'000'000}, {1}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- the page's own cost beside a bare draw ------------------------------------------------------

// The least a page can do to play the work: the same packed frame pages fetched plainly, each
// frame's colours uploaded as one texture and drawn in one pass (the lamps as a square grid), at
// most at the work's rate; with `held`, every page fetched before the first frame (the bare draw,
// nothing received while it plays). It counts its frames drawn in `bare.drawn`.
std::string barePage(int width, int height, int slots, const std::string& id, const std::string& version, bool held)
{
    std::string html = R"(<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<link rel="icon" href="data:,">
<style>html, body { margin: 0; background: #000; } canvas { display: block; }</style></head>
<body><canvas id="canvas"></canvas><script>
'use strict';
const W = @W, H = @H, SLOTS = @SLOTS, FRAMES = @FRAMES, PER_PAGE = @PER_PAGE, FPS = @FPS, HELD = @KEEP_ALL;
const FRAMES_URL = '/api/v1/assets/@ID/packed/frames/?preview_version=@VERSION&pattern=0&page=';
const WIDE = 4096, FULL_ROWS = Math.floor(SLOTS / WIDE), REST = SLOTS % WIDE, SIDE = Math.ceil(Math.sqrt(SLOTS));
const LAST = Math.floor((FRAMES - 1) / PER_PAGE), AHEAD = HELD ? LAST : Math.max(2, Math.min(16, Math.ceil(FPS / 2 / PER_PAGE)));
const canvas = document.getElementById('canvas');
canvas.width = W; canvas.height = H;
const gl = canvas.getContext('webgl2', { alpha: false, antialias: false, depth: false, stencil: false });
function shader(type, source) { const made = gl.createShader(type); gl.shaderSource(made, source); gl.compileShader(made); return made; }
const program = gl.createProgram();
gl.attachShader(program, shader(gl.VERTEX_SHADER, '#version 300 es\n'
  + 'void main() { vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2)); gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); }'));
gl.attachShader(program, shader(gl.FRAGMENT_SHADER, '#version 300 es\nprecision highp float; precision highp int;\n'
  + 'uniform highp sampler2D colours; out vec4 colour;\n'
  + 'void main() { ivec2 at = ivec2(gl_FragCoord.xy);\n'
  + '  int lamp = at.x * ' + SIDE + ' / ' + W + ' + (' + (H - 1) + ' - at.y) * ' + SIDE + ' / ' + H + ' * ' + SIDE + ';\n'
  + '  colour = lamp < ' + SLOTS + ' ? vec4(texelFetch(colours, ivec2(lamp % ' + WIDE + ', lamp / ' + WIDE + '), 0).rgb, 1.0)'
  + ' : vec4(0.0, 0.0, 0.0, 1.0); }'));
gl.linkProgram(program);
gl.useProgram(program);
gl.bindVertexArray(gl.createVertexArray());
gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGB8, WIDE, FULL_ROWS + (REST ? 1 : 0));
gl.viewport(0, 0, W, H);
window.bare = { drawn: 0, linked: gl.getProgramParameter(program, gl.LINK_STATUS) };
const pages = new Map(), loading = new Set();
// The page of the frame due and those after it (half a second of play, at least two; held: all),
// four at most on their way; pages passed are let go.
function want(page) {
  for (let k = 0; k <= AHEAD && loading.size < 4; ++k) {
    const p = (page + k) % (LAST + 1);
    if (pages.has(p) || loading.has(p)) continue;
    loading.add(p);
    fetch(FRAMES_URL + p).then((answer) => answer.arrayBuffer()).then((buffer) => { loading.delete(p); pages.set(p, buffer); });
  }
  for (const p of Array.from(pages.keys())) if ((p - page + LAST + 1) % (LAST + 1) > AHEAD) pages.delete(p);
}
// Frames in order at the work's rate, none passed over: a frame whose page is late waits for it.
let shown = -1, due = 0;
function step(now) {
  const frame = (shown + 1) % FRAMES;
  const page = Math.floor(frame / PER_PAGE);
  want(page);
  const buffer = pages.get(page);
  if (now >= due && buffer && (!HELD || pages.size === LAST + 1)) {
    const at = 56 + 4 * Math.min(PER_PAGE, FRAMES - page * PER_PAGE) + (frame - page * PER_PAGE) * 3 * SLOTS;
    const bytes = new Uint8Array(buffer, at, 3 * SLOTS);
    if (FULL_ROWS) gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, WIDE, FULL_ROWS, gl.RGB, gl.UNSIGNED_BYTE, bytes, 0);
    if (REST) gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, FULL_ROWS, REST, 1, gl.RGB, gl.UNSIGNED_BYTE, bytes, 3 * WIDE * FULL_ROWS);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    shown = frame;
    due = Math.max(due + 1000 / FPS, now - 1000 / FPS);
    window.bare.drawn += 1;
  }
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>
)";
    const std::pair<std::string, std::string> values[] = {
        {"@W", std::to_string(width)},          {"@H", std::to_string(height)},
        {"@SLOTS", std::to_string(slots)},      {"@FRAMES", std::to_string(framesOf(slots))},
        {"@PER_PAGE", std::to_string(framesPerPage(slots))}, {"@FPS", std::to_string(kFps)},
        {"@ID", id},                             {"@VERSION", version},
        {"@KEEP_ALL", held ? "true" : "false"}};
    for (const auto& [name, value] : values)
        for (std::size_t at = html.find(name); at != std::string::npos; at = html.find(name, at + value.size()))
            html.replace(at, name.size(), value);
    return html;
}

// The main thread's time (its own, not waiting for a core) of the browser's busiest renderer (the
// tab measured: the most time on its main thread and workers together) over a traced window, in
// milliseconds, and the time of each kind of its work; and the time of that renderer's workers
// (the page's work moved off its main thread).
struct MainThreadTime {
    double ms = 0;
    std::map<std::string, double> byName;
    double workersMs = 0;
};

MainThreadTime tracedMainThread(DevToolsBrowser& browser, std::chrono::milliseconds window)
{
    browser.call("Tracing.start", {{"transferMode", "ReportEvents"},
                                   {"traceConfig", {{"recordMode", "recordAsMuchAsPossible"},
                                                    {"includedCategories", json::array{"toplevel", "devtools.timeline", "__metadata"}}}}});
    std::this_thread::sleep_for(window);
    browser.call("Tracing.end");
    std::set<std::pair<std::int64_t, std::int64_t>> mains, workers;
    std::vector<json::object> events;
    for (json::object& chunk : browser.eventsUntil({}, "Tracing.dataCollected", "Tracing.tracingComplete"))
        for (json::value& event : chunk["value"].as_array())
            events.push_back(std::move(event.as_object()));
    const auto thread = [](const json::object& event) {
        return std::pair{event.at("pid").to_number<std::int64_t>(), event.at("tid").to_number<std::int64_t>()};
    };
    for (const json::object& event : events) {
        const json::value* args = event.if_contains("args");
        if (event.at("name") == "thread_name" && args && args->as_object().at("name") == "CrRendererMain")
            mains.insert(thread(event));
        if (event.at("name") == "thread_name" && args && args->as_object().at("name") == "DedicatedWorker thread")
            workers.insert(thread(event));
    }
    std::map<std::int64_t, double> workerMs; // by process
    for (const json::object& event : events) {
        const json::value* duration = event.if_contains("tdur");
        if (event.at("ph") == "X" && duration && event.at("name") == "ThreadControllerImpl::RunTask" && workers.contains(thread(event)))
            workerMs[thread(event).first] += duration->to_number<double>() / 1000.0;
    }
    std::map<std::pair<std::int64_t, std::int64_t>, MainThreadTime> times;
    for (const json::object& event : events) {
        // The thread's own time: on a busy machine a task's wall time is mostly waiting for a core.
        const json::value* duration = event.if_contains("tdur");
        if (event.at("ph") != "X" || !duration || !mains.contains(thread(event)))
            continue;
        MainThreadTime& time = times[thread(event)];
        const double ms = duration->to_number<double>() / 1000.0;
        const std::string name(event.at("name").as_string());
        if (name == "ThreadControllerImpl::RunTask") {
            time.ms += ms;
            const json::value* args = event.if_contains("args");
            const json::value* posted = args && args->is_object() ? args->as_object().if_contains("src_func") : nullptr;
            if (posted && posted->is_string())
                time.byName["task from " + std::string(posted->as_string())] += ms;
        } else
            time.byName[name] += ms;
    }
    MainThreadTime busiest;
    for (const auto& [main, time] : times)
        if (time.ms + workerMs[main.first] > busiest.ms + busiest.workersMs) {
            busiest = time;
            busiest.workersMs = workerMs[main.first];
        }
    return busiest;
}

// A tab's main-thread time over a traced window, the frames it drew in it (counted by `drawn`)
// and the window's length in seconds, by the tab's clock.
std::tuple<MainThreadTime, double, double> traced(DevToolsBrowser& browser, const std::string& tab, const std::string& drawn,
                                                  std::chrono::milliseconds window)
{
    const double drawn0 = number(browser, tab, drawn), start = number(browser, tab, "performance.now()");
    MainThreadTime time = tracedMainThread(browser, window);
    const double frames = number(browser, tab, drawn) - drawn0;
    return {std::move(time), frames, (number(browser, tab, "performance.now()") - start) / 1000.0};
}

void closeTab(DevToolsBrowser& browser, const std::string& tab)
{
    browser.call("Target.closeTarget", {{"targetId", browser.call("Target.getTargetInfo", {}, tab).at("targetInfo").at("targetId")}});
}

// The kinds of work that took most of a traced window, per frame drawn, for reading in the
// output (nested kinds are each counted whole).
std::string largestKinds(const MainThreadTime& time, double frames)
{
    std::vector<std::pair<double, std::string>> kinds;
    for (const auto& [name, ms] : time.byName)
        kinds.emplace_back(ms / std::max(frames, 1.0), name);
    std::sort(kinds.rbegin(), kinds.rend());
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(kinds.size(), 8); ++i)
        text += (i ? ", " : "") + kinds[i].second + " " + std::to_string(kinds[i].first).substr(0, 5);
    return text;
}

// Arguments: lamps, the number of busy loops beside the browser, and 2 to name the browser's WebGL
// as a graphics card's (0: its own, the processor's: the page draws in 2D). The page (packed form)
// and then the bare page, streaming and from memory, play in the same browser; each is traced for
// five seconds after a second of play. Figures: milliseconds of the renderer's main thread per
// frame drawn for each, the page's ratio to the streaming bare page and to the bare draw from
// memory (goal at most 1.5), the page's workers' time per frame (its drawing where it draws in
// 2D: off the main thread, not free), the frames drawn a second, and per frame the kinds of work
// that took most (in the label).
void BM_ViewerPageCost(benchmark::State& state)
{
    if (!std::filesystem::exists("/usr/bin/chromium")) {
        state.SkipWithError("needs Debian's chromium");
        return;
    }
    const int slots = static_cast<int>(state.range(0));
    AssetWorld world;
    const auto [id, version] = publicWork(world, slots, true);
    TempFolder profile;
    const auto window = std::chrono::seconds(5);
    double pageMs = 0, pageWorkerMs = 0, bareMs = 0, heldMs = 0, pageFps = 0, bareFps = 0, heldFps = 0;
    std::string renderer, pageKinds, bareKinds, heldKinds;
    for (auto _ : state) {
        const BusyLoops busy(static_cast<int>(state.range(1)));
        DevToolsBrowser browser(browserCommand(profile, true), std::chrono::seconds(90));
        const std::string base = world.server.baseAddress();
        const std::string tab = browser.open(base + "/view/" + id + "/", 1280, 900, {}, state.range(2) == 2 ? kGraphicsCardScript : "");
        firstSeenDrawn(browser, tab);
        if (const std::string error = pageError(browser, tab); !error.empty()) {
            state.SkipWithError(("the page failed: " + error).c_str());
            return;
        }
        renderer = std::string(browser.evaluate(tab, "document.getElementById('viewer').dataset.renderer").as_string());
        const int width = static_cast<int>(number(browser, tab, "document.getElementById('canvas').width"));
        const int height = static_cast<int>(number(browser, tab, "document.getElementById('canvas').height"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::string pageDrawn = "orvaneViewer.stats.framesDrawn";
        auto [time, drawn, seconds] = traced(browser, tab, pageDrawn, window);
        pageMs = time.ms / std::max(drawn, 1.0);
        pageWorkerMs = time.workersMs / std::max(drawn, 1.0);
        pageFps = drawn / seconds;
        pageKinds = largestKinds(time, drawn);
        closeTab(browser, tab);

        // The bare page streaming the work, then drawing it from memory, each in a tab of its own.
        for (const bool held : {false, true}) {
            const std::string bare =
                browser.openServed(base + "/bench-bare.html", barePage(width, height, slots, id, version, held), 1280, 900);
            if (!browser.evaluate(bare, "window.bare.linked").as_bool()) {
                state.SkipWithError("the bare page's WebGL program did not link");
                return;
            }
            browser.evaluate(bare, "new Promise((done) => { const look = () => bare.drawn > 1 ? done(true) : setTimeout(look, 20); look(); })");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::tie(time, drawn, seconds) = traced(browser, bare, "bare.drawn", window);
            (held ? heldMs : bareMs) = time.ms / std::max(drawn, 1.0);
            (held ? heldFps : bareFps) = drawn / seconds;
            (held ? heldKinds : bareKinds) = largestKinds(time, drawn);
            closeTab(browser, bare);
        }
    }
    state.SetLabel(renderer + "; page per frame: " + pageKinds + "; bare per frame: " + bareKinds
                   + "; bare from memory per frame: " + heldKinds);
    state.counters["lamps"] = slots;
    state.counters["busy_loops"] = static_cast<double>(state.range(1));
    state.counters["page_main_ms"] = pageMs;
    state.counters["page_worker_ms"] = pageWorkerMs;
    state.counters["bare_main_ms"] = bareMs;
    state.counters["held_main_ms"] = heldMs;
    state.counters["ratio"] = pageMs / std::max(bareMs, 1e-9);
    state.counters["ratio_to_held"] = pageMs / std::max(heldMs, 1e-9);
    state.counters["goal_ratio"] = 1.5;
    state.counters["page_fps"] = pageFps;
    state.counters["bare_fps"] = bareFps;
    state.counters["held_fps"] = heldFps;
}
BENCHMARK(BM_ViewerPageCost)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 4}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace orvane::server::test

BENCHMARK_MAIN();

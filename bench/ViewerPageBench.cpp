// The public viewer page's frame rate in Debian's chromium (headless, real time): a project of
// 100,000 lamps played from its frame pages, against its anchor, the same page playing a project
// of 128 lamps (the browser's own timer and page cost). Figures: frames drawn per second as the
// page measures them, the work's own rate, the most frame pages held at once and the milliseconds
// one frame takes to draw.
//
// Run by hand: build/bin/orvane_bench_server_viewer

#include "AssetFixture.h"
#include "support/TestMetrics.h"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <QByteArray>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

namespace orvane::server::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kFrames = 120;
constexpr int kFps = 30;

std::string frameText(int slots, int frame)
{
    QByteArray bytes(3 * slots, '\0');
    for (int slot = 0; slot < slots; ++slot) {
        bytes[3 * slot] = static_cast<char>((slot + frame * 8) % 256);
        bytes[3 * slot + 1] = static_cast<char>((slot / 317 + frame * 3) % 256);
        bytes[3 * slot + 2] = static_cast<char>(frame * 2 % 256);
    }
    return bytes.toBase64().toStdString();
}

// A paged project of `slots` lamps in a square grid, as the derived-file work leaves it.
void addProject(AssetWorld& world, const std::string& id, const std::string& version, int slots, int perPage)
{
    const int side = static_cast<int>(std::ceil(std::sqrt(slots)));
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
        .append(R"(,"patterns":[{"name":"p","fps":)").append(std::to_string(kFps)).append(",\"frame_count\":")
        .append(std::to_string(kFrames)).append(",\"frames_per_page\":").append(std::to_string(perPage)).append("}]}");
    std::map<std::string, std::pair<std::string, std::string>> files{{"preview", {document, "application/json"}}};
    for (int first = 0, page = 0; first < kFrames; first += perPage, ++page) {
        std::string text = "{\"first_frame\":" + std::to_string(first) + ",\"frames_rgb_base64\":[";
        std::string durations;
        for (int frame = first; frame < std::min(first + perPage, kFrames); ++frame) {
            text.append(frame == first ? "\"" : ",\"").append(frameText(slots, frame)).append("\"");
            durations.append(frame == first ? "" : ",").append(std::to_string(1000 / kFps));
        }
        text.append("],\"durations_ms\":[").append(durations).append("]}");
        files[std::string("frames/0/").append(std::to_string(page))] = {text, "application/json"};
    }
    world.finishWork(version, "ready", files);
}

// Chromium headless in real time, driven through its DevTools protocol: the page's own
// counters read after it played for a while.
class DevToolsBrowser {
public:
    DevToolsBrowser(const std::string& url, const std::filesystem::path& profile) : port_(freePort())
    {
        const std::vector<std::string> arguments{
            "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
            "--user-data-dir=" + profile.string(), "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions", "--no-proxy-server",
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=" + std::to_string(port_), url};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            execProgram(arguments);
        }
    }
    ~DevToolsBrowser()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The viewer's data attributes as JSON text; empty when the page cannot be reached.
    std::string viewerData()
    {
        namespace beast = boost::beast;
        namespace http = beast::http;
        namespace websocket = beast::websocket;
        asio::io_context io;
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port_));
        std::string socketUrl;
        for (int attempt = 0; attempt < 100 && socketUrl.empty(); ++attempt) {
            try {
                beast::tcp_stream stream(io);
                stream.connect(endpoints);
                http::request<http::empty_body> request(http::verb::get, "/json/list", 11);
                request.set(http::field::host, "127.0.0.1");
                http::write(stream, request);
                beast::flat_buffer buffer;
                http::response<http::string_body> response;
                http::read(stream, buffer, response);
                const json::value targets = json::parse(response.body());
                for (const json::value& target : targets.as_array())
                    if (target.as_object().at("type").as_string() == "page")
                        socketUrl = std::string(target.as_object().at("webSocketDebuggerUrl").as_string());
            } catch (const std::exception&) {
            }
            if (socketUrl.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (socketUrl.empty())
            return {};
        const std::string path = socketUrl.substr(socketUrl.find('/', std::string("ws://").size()));
        websocket::stream<tcp::socket> socket(io);
        asio::connect(socket.next_layer(), endpoints);
        socket.handshake("127.0.0.1:" + std::to_string(port_), path);
        const json::object call{{"id", 1},
                                {"method", "Runtime.evaluate"},
                                {"params", json::object{{"expression",
                                                         "JSON.stringify(Object.assign({}, document.getElementById('viewer').dataset))"},
                                                        {"returnByValue", true}}}};
        socket.write(asio::buffer(json::serialize(call)));
        for (;;) {
            beast::flat_buffer buffer;
            socket.read(buffer);
            const json::value answer = json::parse(beast::buffers_to_string(buffer.data()));
            if (answer.as_object().contains("id") && answer.as_object().at("id").as_int64() == 1) {
                const json::value* value = answer.as_object().at("result").as_object().at("result").as_object().if_contains("value");
                return value && value->is_string() ? std::string(value->as_string()) : std::string();
            }
        }
    }

private:
    int port_;
    int pid_ = -1;
};

double field(const json::object& data, std::string_view name)
{
    const json::value* value = data.if_contains(name);
    return value && value->is_string() ? std::atof(std::string(value->as_string()).c_str()) : 0.0;
}

void BM_ViewerPagePlayback(benchmark::State& state)
{
    if (!std::filesystem::exists("/usr/bin/chromium")) {
        state.SkipWithError("needs Debian's chromium");
        return;
    }
    const int slots = static_cast<int>(state.range(0));
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    const json::object record = world.uploaded(alice, "p.vdx", "p", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token);
    // As the derived-file work pages them: about 1.5 MB of frame text a page.
    addProject(world, id, version, slots, std::clamp(1'500'000 / (4 * slots), 1, 256));
    TempFolder profile;
    json::object data;
    for (auto _ : state) {
        DevToolsBrowser browser(world.server.baseAddress() + "/view/" + id + "/", profile.path());
        // The page loads and plays for ten seconds of real time.
        for (int wait = 0; wait < 600; ++wait) {
            const std::string text = browser.viewerData();
            if (!text.empty() && json::parse(text).as_object().contains("loaded"))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const std::string text = browser.viewerData();
        if (text.empty()) {
            state.SkipWithError("the page did not answer");
            return;
        }
        data = json::parse(text).as_object();
    }
    state.counters["lamps"] = slots;
    state.counters["work_fps"] = kFps;
    state.counters["drawn_fps"] = field(data, "drawnFps");
    state.counters["advanced_fps"] = field(data, "measuredFps");
    state.counters["draw_ms"] = field(data, "drawMs");
    state.counters["max_pages_held"] = field(data, "maxPagesHeld");
}
BENCHMARK(BM_ViewerPagePlayback)->Arg(128)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace orvane::server::test

BENCHMARK_MAIN();

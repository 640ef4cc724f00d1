// A class of first-time viewers of one public 100,000-lamp work, all behind one address (part of
// orvane_bench_server), beside Debian's nginx serving the same frame pages' bytes in the same run.
//
// The project is made by orvane_large_project, uploaded as the program uploads it and made public;
// the server's own worker makes its preview and frame pages. 200 viewers, each on a connection of
// its own from 127.0.0.1, then make the page's own requests as a browser that takes gzip does: the
// page, its script, style sheet and icon, the preview, and then the frame pages one after another
// (a closed loop: each asks for the next as soon as the last came), for 10 s. The anchor is nginx
// (as many workers as the server has event loops) sending the very bytes the server sent for
// each page, from files, to the same 200 clients asking the same way. Figures: frame pages per
// second per viewer (the slowest viewer and the median), p99 of a page's time, the server's
// resident memory growth (its peak over the run minus its size before the viewers came), and
// the server's pages per second against nginx's (the server measured again after nginx, and the
// mean of its two rounds taken). Goals: >= 3 pages/s for every viewer, p99 <= 1 s,
// growth <= 256 MiB, ratio >= 0.5.
//   build/bin/orvane_bench_server --benchmark_filter=BM_PublicViewers

#include "AssetFixture.h"
#include "ServerBenchSupport.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

namespace orvane::bench::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::server::test::HttpAnswer;
using orvane::server::test::TestHttpClient;

constexpr int kViewers = 200;
constexpr int kLamps = 100'000;
constexpr int kFrames = 150;
constexpr auto kMeasured = 10s;

struct ViewerLoad {
    std::vector<double> pagesPerViewer;
    std::vector<double> latenciesMs;
    std::uint64_t failures = 0;
    std::uint64_t pages = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
};

struct ViewerCounts {
    std::atomic<bool> counting{false};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    ViewerLoad load;
};

// One viewer: the page's first requests, then frame pages in a loop, as fast as they come.
asio::awaitable<void> viewer(tcp::endpoint server, std::vector<std::string> opening, std::vector<std::string> pages,
                             int start, ViewerCounts& counts)
{
    std::vector<double> latencies;
    std::uint64_t got = 0;
    std::uint64_t failures = 0;
    std::uint64_t bytes = 0;
    try {
        tcp::socket socket = co_await asyncConnectFrom(server, asio::ip::make_address("127.0.0.1"));
        std::string buffer;
        for (const std::string& request : opening)
            if ((co_await asyncExchange(socket, buffer, request)).status != 200)
                ++failures;
        for (std::size_t next = static_cast<std::size_t>(start); !counts.stop; next = (next + 1) % pages.size()) {
            const Clock::time_point sent = Clock::now();
            const Answer answer = co_await asyncExchange(socket, buffer, pages[next]);
            if (!counts.counting)
                continue;
            if (answer.status != 200) {
                ++failures;
                continue;
            }
            ++got;
            bytes += answer.body.size();
            latencies.push_back(msBetween(sent, Clock::now()));
        }
    } catch (const std::exception&) {
        ++failures;
    }
    std::lock_guard lock(counts.mutex);
    counts.load.pagesPerViewer.push_back(static_cast<double>(got));
    counts.load.latenciesMs.insert(counts.load.latenciesMs.end(), latencies.begin(), latencies.end());
    counts.load.failures += failures;
    counts.load.pages += got;
    counts.load.bytes += bytes;
}

// 200 viewers against `server` for the measured time; `sample` runs every 100 ms meanwhile.
ViewerLoad viewers(tcp::endpoint server, const std::vector<std::string>& opening, const std::vector<std::string>& pages,
                   const std::function<void()>& sample)
{
    asio::io_context ioc;
    ViewerCounts counts;
    for (int i = 0; i < kViewers; ++i)
        asio::co_spawn(ioc, viewer(server, opening, pages, i % static_cast<int>(pages.size()), counts), asio::detached);
    std::thread clock([&] {
        std::this_thread::sleep_for(2s); // every viewer past its first requests
        counts.counting = true;
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < kMeasured) {
            sample();
            std::this_thread::sleep_for(100ms);
        }
        counts.counting = false;
        counts.load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        counts.stop = true;
    });
    runOn(ioc, 4);
    clock.join();
    for (double& pages_ : counts.load.pagesPerViewer)
        pages_ /= counts.load.seconds;
    return std::move(counts.load);
}

// nginx sending the files of `folder` under /p/ as gzipped JSON, with `workers` workers.
std::unique_ptr<ChildServer> startFileNginx(const fs::path& folder, int workers)
{
    return startNginxWith(folder, workers,
                          "root " + folder.string()
                              + ";\n    location /p/ { default_type application/json; add_header Content-Encoding gzip; }");
}

// A GET as a browser sends it (the shared helper asks for no compression, as the program does).
std::string browserRequest(const std::string& target)
{
    return "GET " + target
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n"
          "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: zh-CN,zh;q=0.9\r\n\r\n";
}

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_PublicViewers(benchmark::State& state)
{
    for (auto _ : state) {
        ServerRun server;
        const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        // The project, as the program saves it.
        const fs::path project = server.scratch() / "show.vdx";
        const auto [made, said] = runProgram({(serverProgram().parent_path() / "orvane_large_project").string(), "make",
                                              std::to_string(kLamps), project.string(), std::to_string(kFrames)});
        if (made != 0)
            throw std::runtime_error("orvane_large_project failed: " + said);
        server.createUser("teacher", "teacher password");
        const fs::path catalogue = server.scratch() / "catalogue.json";
        std::ofstream(catalogue) << R"({"resource_categories": [{"name": "作品"}]})";
        server.admin({"import", catalogue.string()});
        TestHttpClient client(server.baseAddress());
        const std::string board(
            client.get("/api/v1/resource-categories/").object().at("results").as_array().at(0).at("id").as_string());
        const std::string token = orvane::server::test::signIn(client, "teacher", "teacher password");
        const HttpAnswer uploaded =
            orvane::server::test::uploadWork(client, token, "show.vdx", readAll(project),
                                             orvane::server::test::UploadFields().titled("class").board(board));
        if (uploaded.status != 201)
            throw std::runtime_error("upload refused: " + uploaded.body);
        const std::string id(uploaded.object().at("id").as_string());
        const std::string version(uploaded.object().at("current_version").at("id").as_string());
        client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, token);
        // The worker makes the preview and the pages.
        std::string status;
        for (const Clock::time_point until = Clock::now() + 15min; Clock::now() < until;) {
            const json::object details = client.get("/api/v1/assets/" + id + "/", token).object();
            const json::value* found = details.if_contains("current_version");
            const json::value* derived = found && found->is_object() ? found->as_object().if_contains("status")
                                                                      : nullptr;
            status = derived && derived->is_string() ? std::string(derived->as_string()) : "";
            if (status != "queued" && status != "processing" && !status.empty())
                break;
            std::this_thread::sleep_for(1s);
        }
        const HttpAnswer preview = client.get("/api/v1/assets/" + id + "/files/preview/?version=" + version);
        if (preview.status != 200)
            throw std::runtime_error("no preview (" + status + "): " + preview.body.substr(0, 300));
        const json::object document = preview.object();
        const json::object& pattern = document.at("patterns").as_array().at(0).as_object();
        const std::int64_t perPage = pattern.at("frames_per_page").as_int64();
        const std::int64_t pageCount = (pattern.at("frame_count").as_int64() + perPage - 1) / perPage;

        const std::vector<std::string> opening{
            browserRequest("/view/" + id + "/"), browserRequest("/view/static/viewer.js"),
            browserRequest("/view/static/viewer.css"), browserRequest("/view/static/favicon.svg"),
            browserRequest("/api/v1/assets/" + id + "/files/preview/?version=" + version)};
        std::vector<std::string> pages;
        std::vector<std::string> nginxPages;
        const fs::path files = server.scratch() / "nginx";
        fs::create_directories(files / "p");
        // nginx's workers run as another user: they read the files through these folders.
        for (const fs::path& folder : {server.scratch(), files, files / "p"})
            fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read
                                        | fs::perms::group_exec, fs::perm_options::add);
        std::uint64_t plainBytes = 0;
        std::uint64_t sentBytes = 0;
        for (std::int64_t page = 0; page < pageCount; ++page) {
            const std::string target = "/api/v1/assets/" + id + "/frames/?preview_version=" + version + "&pattern=0&page="
                + std::to_string(page);
            pages.push_back(browserRequest(target));
            HttpLink link(server.endpoint());
            const Answer packed = link.exchange(pages.back());
            plainBytes += client.get(target).body.size();
            sentBytes += packed.body.size();
            std::ofstream(files / "p" / (std::to_string(page) + ".json"), std::ios::binary) << packed.body;
            nginxPages.push_back(browserRequest("/p/" + std::to_string(page) + ".json"));
        }

        const std::int64_t before = procStatusKib(server.pid(), "VmRSS");
        std::int64_t peak = before;
        const ViewerLoad ours = viewers(server.endpoint(), opening, pages, [&] {
            peak = std::max(peak, procStatusKib(server.pid(), "VmRSS"));
        });
        const auto nginx = startFileNginx(files, loops);
        ViewerLoad anchor;
        ViewerLoad again;
        if (nginx) {
            anchor = viewers(nginx->endpoint(), {}, nginxPages, [] {});
            // The server once more after nginx: their ratio takes the server's rate on both sides of
            // nginx's, so a change in the machine's load does not tip it.
            again = viewers(server.endpoint(), opening, pages, [&] {
                peak = std::max(peak, procStatusKib(server.pid(), "VmRSS"));
            });
        }

        const auto slowest = *std::min_element(ours.pagesPerViewer.begin(), ours.pagesPerViewer.end());
        const double typical = median(ours.pagesPerViewer);
        const Spread spread = spreadOf(ours.latenciesMs);
        const double growthMib = static_cast<double>(peak - before) / 1024.0;
        const double rate = static_cast<double>(ours.pages) / ours.seconds;
        const double bracketingRate = again.seconds > 0 ? (rate + static_cast<double>(again.pages) / again.seconds) / 2 : rate;
        const double anchorRate = anchor.seconds > 0 ? static_cast<double>(anchor.pages) / anchor.seconds : 0;
        const Spread anchorSpread = spreadOf(anchor.latenciesMs);
        state.counters["pages_per_s"] = rate;
        state.counters["slowest_viewer_pages_per_s"] = slowest;
        state.counters["median_viewer_pages_per_s"] = typical;
        putSpread(state, "page", spread);
        state.counters["rss_growth_mib"] = growthMib;
        state.counters["nginx_pages_per_s"] = anchorRate;
        state.counters["failures"] = static_cast<double>(ours.failures);
        state.counters["page_kib_sent"] = static_cast<double>(sentBytes) / 1024.0 / static_cast<double>(pageCount);
        state.counters["page_kib_plain"] = static_cast<double>(plainBytes) / 1024.0 / static_cast<double>(pageCount);
        const std::string anchorText = nginx ? format("%.1f pages/s", anchorRate / kViewers) + " per viewer (nginx)"
                                             : std::string("nginx not started");
        addTableRow({"frame pages/s of the slowest of 200 viewers, one address (median " + format("%.1f", typical) + ")",
                     format("%.1f", slowest), anchorText, nginx ? format("%.2f", slowest / (anchorRate / kViewers)) : "-",
                     ">= 3", slowest >= 3.0});
        addTableRow({"frame page p99 (ms), 200 viewers", format("%.0f", spread.p99),
                     nginx ? format("%.0f ms (nginx)", anchorSpread.p99) : "-",
                     nginx && anchorSpread.p99 > 0 ? format("%.2f", spread.p99 / anchorSpread.p99) : "-", "<= 1000",
                     spread.p99 <= 1000.0});
        addTableRow({"server RSS growth (MiB), 200 viewers", format("%.0f", growthMib),
                     format("%.0f MiB before", static_cast<double>(before) / 1024.0), "-", "<= 256", growthMib <= 256.0});
        addTableRow({"frame pages/s served, all viewers (mean of the rounds before and after nginx's)",
                     format("%.0f", bracketingRate), nginx ? format("%.0f (nginx, same bytes)", anchorRate) : "-",
                     nginx ? format("%.2f", bracketingRate / anchorRate) : "-", ">= 0.5",
                     nginx && bracketingRate >= 0.5 * anchorRate});
        addTableRow({"frame page bytes (KiB), gzipped", format("%.0f", static_cast<double>(sentBytes) / 1024.0
                                                                           / static_cast<double>(pageCount)),
                     format("%.0f KiB plain", static_cast<double>(plainBytes) / 1024.0 / static_cast<double>(pageCount)),
                     format("%.2f", static_cast<double>(sentBytes) / static_cast<double>(plainBytes)), "-", true});
        if (ours.failures + again.failures > 0)
            addTableRow({"failed requests", std::to_string(ours.failures + again.failures), "-", "-", "0", false});
    }
}
BENCHMARK(BM_PublicViewers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace orvane::bench::server

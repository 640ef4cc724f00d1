// First-time viewers of one public 100,000-lamp work, all behind one address (part of
// orvane_bench_server), beside Debian's nginx serving the same stored bytes in the same run.
//
// The project is made by orvane_large_project, uploaded as the program uploads it and made public;
// the server's own worker makes its preview, packed layout and frame pages. 200 viewers, each on
// a connection of its own from 127.0.0.1, then ask what the public page asks, in its order and
// with a browser's Accept-Encoding: the page, the files it links (style sheet, icon, script), the
// packed layout the script asks for first, and then the packed frame pages from the first on (the
// script asks for the first beside the layout; a browser would send the two on two connections),
// wrapping round as the page plays in a loop (a closed loop: each asks for the next as soon as the
// last came, so a viewer gets all the server can give it), for 10 s. The anchor is nginx (as many
// workers as the server has event loops) sending the very bytes the server sent for each
// address, from files (a compressed copy beside a file the server sent compressed, with
// gzip_static, and an access log as the server keeps one), to the same 200 viewers asking the same
// way. All is measured quiet and again with four busy loops beside it. Figures: frame pages per
// second of the slowest viewer against the pages the work's rate needs (its frames per second
// over the frames of a page), p99 of a page's time, the server's resident memory growth (its peak
// over the run minus its size before the viewers came), and the server's pages per second against
// nginx's (the server measured again after nginx, and the mean of its two rounds taken). Goals:
// every viewer >= the work's rate, p99 <= 1 s, growth <= 256 MiB, ratio >= 0.5.
//   build/bin/orvane_bench_server --benchmark_filter=BM_PublicViewers

#include "AssetFixture.h"
#include "ServerBenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <regex>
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

// What the page asks for, in its order, as request bytes.
struct Site {
    std::vector<std::string> opening; // the page, the files it links, the packed layout
    std::vector<std::string> pages;   // the first effect's frame pages
};

struct ViewerLoad {
    std::vector<double> pagesPerViewer;
    std::vector<double> latenciesMs;
    std::vector<double> firstPageMs; // from a viewer's connect to its first frame page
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

struct Fetched {
    int status = 0;
    std::uint64_t bytes = 0;
    std::string encoding;
};

// One request and its answer on a kept-alive socket, the body read in large pieces and not kept:
// a viewer's own reading must not be what limits the pages it gets.
asio::awaitable<Fetched> fetch(tcp::socket& socket, std::string& buffer, std::vector<char>& scratch,
                               const std::string& request)
{
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::size_t end = 0;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t got = co_await socket.async_read_some(asio::buffer(scratch), asio::use_awaitable);
        buffer.append(scratch.data(), got);
    }
    const std::optional<ResponseHead> head = parseHead(std::string_view(buffer).substr(0, end + 4));
    if (!head)
        throw std::runtime_error("not an HTTP answer");
    const std::size_t inBuffer = std::min(buffer.size() - end - 4, head->contentLength);
    std::size_t left = head->contentLength - inBuffer;
    buffer.erase(0, end + 4 + inBuffer);
    while (left > 0) {
        const std::size_t got = co_await socket.async_read_some(
            asio::buffer(scratch.data(), std::min(left, scratch.size())), asio::use_awaitable);
        left -= got;
    }
    co_return Fetched{head->status, head->contentLength, head->contentEncoding};
}

// One viewer: the page's opening requests, then the frame pages in order, as fast as they come.
asio::awaitable<void> viewer(tcp::endpoint server, const Site& site, ViewerCounts& counts)
{
    std::vector<double> latencies;
    double firstPage = -1;
    std::uint64_t got = 0;
    std::uint64_t failures = 0;
    std::uint64_t bytes = 0;
    try {
        const Clock::time_point opened = Clock::now();
        tcp::socket socket = co_await asyncConnectFrom(server, asio::ip::make_address("127.0.0.1"));
        std::string buffer;
        std::vector<char> scratch(256 << 10);
        for (const std::string& request : site.opening)
            if ((co_await fetch(socket, buffer, scratch, request)).status != 200)
                ++failures;
        for (std::size_t next = 0; !counts.stop; next = (next + 1) % site.pages.size()) {
            const Clock::time_point sent = Clock::now();
            const Fetched answer = co_await fetch(socket, buffer, scratch, site.pages[next]);
            if (firstPage < 0)
                firstPage = msBetween(opened, Clock::now());
            if (!counts.counting)
                continue;
            if (answer.status != 200) {
                ++failures;
                continue;
            }
            ++got;
            bytes += answer.bytes;
            latencies.push_back(msBetween(sent, Clock::now()));
        }
    } catch (const std::exception&) {
        ++failures;
    }
    std::lock_guard lock(counts.mutex);
    counts.load.pagesPerViewer.push_back(static_cast<double>(got));
    counts.load.latenciesMs.insert(counts.load.latenciesMs.end(), latencies.begin(), latencies.end());
    if (firstPage >= 0)
        counts.load.firstPageMs.push_back(firstPage);
    counts.load.failures += failures;
    counts.load.pages += got;
    counts.load.bytes += bytes;
}

// 200 first-time viewers against `server` for the measured time; `sample` runs every 100 ms
// meanwhile.
ViewerLoad viewers(tcp::endpoint server, const Site& site, const std::function<void()>& sample)
{
    asio::io_context ioc;
    ViewerCounts counts;
    for (int i = 0; i < kViewers; ++i)
        asio::co_spawn(ioc, viewer(server, site, counts), asio::detached);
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

// A GET as the browser sends it for the page (the shared helper asks for no compression, as the
// program does).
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

// The value of `name="..."` on the page's viewer element.
std::string attribute(const std::string& html, const std::string& name)
{
    std::smatch found;
    if (!std::regex_search(html, found, std::regex(" " + name + "=\"([^\"]*)\"")))
        return {};
    return found[1];
}

// The files the page links, in the order it names them.
std::vector<std::string> linkedFiles(const std::string& html)
{
    std::vector<std::string> files;
    const std::regex linked("(?:href|src)=\"(/view/static/[^\"]+)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), linked); it != std::sregex_iterator(); ++it)
        files.push_back((*it)[1]);
    return files;
}

// The first effect of a packed layout: its frames per second, frames and frames per page.
struct Effect {
    double fps = 0;
    std::int64_t frames = 0;
    std::int64_t perPage = 0;
};
Effect firstEffect(const std::string& layout)
{
    const auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, layout.data() + at, 4);
        return value;
    };
    if (layout.size() < 20 || layout.compare(0, 4, "OVPL") != 0 || 20 + word(16) > layout.size())
        throw std::runtime_error("not a packed layout");
    const json::value header = json::parse(layout.substr(20, word(16)));
    const json::object& effect = header.at("patterns").as_array().at(0).as_object();
    return {effect.at("fps").to_number<double>(), effect.at("frame_count").to_number<std::int64_t>(),
            effect.at("frames_per_page").to_number<std::int64_t>()};
}

// The same stored bytes as files for nginx, one per address the page asks: what the server sent
// the browser, and when that was compressed, the plain bytes beside it for gzip_static. Returns
// the site of nginx's addresses; `sent` and `plain` add up the frame pages' bytes.
Site mirror(const ServerRun& server, const std::vector<std::string>& openingTargets,
            const std::vector<std::string>& pageTargets, const fs::path& folder, std::uint64_t& sent,
            std::uint64_t& plain)
{
    fs::create_directories(folder / "f");
    // nginx's workers run as another user: they read the files through these folders.
    for (const fs::path& path : {server.scratch(), folder, folder / "f"})
        fs::permissions(path, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read
                                  | fs::perms::group_exec, fs::perm_options::add);
    HttpLink link(server.endpoint());
    int next = 0;
    const auto copy = [&](const std::string& target, bool page) {
        const fs::path file = folder / "f" / std::to_string(next++);
        const Answer browser = link.exchange(browserRequest(target));
        if (browser.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(browser.status));
        std::string bare = browser.body;
        if (browser.encoding == "gzip") {
            std::ofstream(file.string() + ".gz", std::ios::binary) << browser.body;
            bare = link.get(target).body;
        } else if (!browser.encoding.empty()) {
            throw std::runtime_error(target + " came as " + browser.encoding);
        }
        std::ofstream(file, std::ios::binary) << bare;
        if (page) {
            sent += browser.body.size();
            plain += bare.size();
        }
        return browserRequest("/f/" + file.filename().string());
    };
    Site site;
    for (const std::string& target : openingTargets)
        site.opening.push_back(copy(target, false));
    for (const std::string& target : pageTargets)
        site.pages.push_back(copy(target, true));
    return site;
}

// nginx sending the files of `folder` under /f/, a compressed copy where one lies beside a file.
// It writes a line for every request, as the server's access log does.
std::unique_ptr<ChildServer> startFileNginx(const fs::path& folder, int workers)
{
    return startNginxWith(folder, workers,
                          "root " + folder.string() + ";\n    access_log " + (folder / "access.log").string()
                              + ";\n    location /f/ { gzip_static on; types {} default_type application/octet-stream; }");
}

struct Round {
    ViewerLoad ours;
    ViewerLoad anchor;
    ViewerLoad again;
};

void report(const std::string& condition, const Round& round, bool withNginx, double needed)
{
    const ViewerLoad& ours = round.ours;
    const auto slowest = *std::min_element(ours.pagesPerViewer.begin(), ours.pagesPerViewer.end());
    const double typical = median(ours.pagesPerViewer);
    const auto short_ = std::count_if(ours.pagesPerViewer.begin(), ours.pagesPerViewer.end(),
                                      [&](double pages) { return pages < needed; });
    const Spread spread = spreadOf(ours.latenciesMs);
    const Spread first = spreadOf(ours.firstPageMs);
    const double rate = static_cast<double>(ours.pages) / ours.seconds;
    const double again = round.again.seconds > 0 ? static_cast<double>(round.again.pages) / round.again.seconds : 0;
    const double bracketing = again > 0 ? (rate + again) / 2 : rate;
    const double anchorRate = round.anchor.seconds > 0 ? static_cast<double>(round.anchor.pages) / round.anchor.seconds : 0;
    const Spread anchorSpread = spreadOf(round.anchor.latenciesMs);
    const Spread anchorFirst = spreadOf(round.anchor.firstPageMs);
    const double anchorSlowest = round.anchor.pagesPerViewer.empty()
        ? 0
        : *std::min_element(round.anchor.pagesPerViewer.begin(), round.anchor.pagesPerViewer.end());
    addTableRow({"frame pages/s of the slowest of 200 viewers, one address, " + condition + " (median "
                     + format("%.1f", typical) + ", " + std::to_string(short_) + " below the work's rate)",
                 format("%.1f", slowest), withNginx ? format("%.1f (nginx's slowest, median ", anchorSlowest)
                                   + format("%.1f)", median(round.anchor.pagesPerViewer))
                             : "-",
                 withNginx && anchorSlowest > 0 ? format("%.2f", slowest / anchorSlowest) : "-",
                 format(">= %.1f", needed), slowest >= needed});
    addTableRow({"frame page p99 (ms), 200 viewers, " + condition, format("%.0f", spread.p99),
                 withNginx ? format("%.0f ms (nginx)", anchorSpread.p99) : "-",
                 withNginx && anchorSpread.p99 > 0 ? format("%.2f", spread.p99 / anchorSpread.p99) : "-", "<= 1000",
                 spread.p99 <= 1000.0});
    addTableRow({"first frame page after connecting (ms), slowest of 200 viewers, " + condition,
                 format("%.0f", first.max), withNginx ? format("%.0f ms (nginx)", anchorFirst.max) : "-",
                 withNginx && anchorFirst.max > 0 ? format("%.2f", first.max / anchorFirst.max) : "-", "-", true});
    addTableRow({"frame pages/s served, all viewers, " + condition + " (mean of the rounds before and after nginx's)",
                 format("%.0f", bracketing), withNginx ? format("%.0f (nginx, same bytes)", anchorRate) : "-",
                 withNginx ? format("%.2f", bracketing / anchorRate) : "-", ">= 0.5",
                 withNginx && bracketing >= 0.5 * anchorRate});
    const std::uint64_t failures = ours.failures + round.again.failures;
    if (failures > 0)
        addTableRow({"failed requests, " + condition, std::to_string(failures), "-", "-", "0", false});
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

        // What the page asks for: itself, the files it links, the packed layout its script reads
        // (for the version it names), then the frame pages.
        HttpLink link(server.endpoint());
        const Answer page = link.get("/view/" + id + "/");
        const std::string version = attribute(page.body, "data-version");
        if (page.status != 200 || attribute(page.body, "data-packed") != "1" || version.empty())
            throw std::runtime_error("the page reads no packed form (" + status + "): " + page.body.substr(0, 300));
        std::vector<std::string> openingTargets{"/view/" + id + "/"};
        for (const std::string& file : linkedFiles(page.body))
            openingTargets.push_back(file);
        openingTargets.push_back("/api/v1/assets/" + id + "/packed/layout/?version=" + version);
        const Answer layout = link.get(openingTargets.back());
        if (layout.status != 200)
            throw std::runtime_error("no packed layout: " + layout.body.substr(0, 300));
        const Effect effect = firstEffect(layout.body);
        const std::int64_t pageCount = (effect.frames + effect.perPage - 1) / effect.perPage;
        const double needed = effect.fps / static_cast<double>(effect.perPage);
        std::vector<std::string> pageTargets;
        for (std::int64_t n = 0; n < pageCount; ++n)
            pageTargets.push_back("/api/v1/assets/" + id + "/packed/frames/?preview_version=" + version
                                  + "&pattern=0&page=" + std::to_string(n));
        Site site;
        for (const std::string& target : openingTargets)
            site.opening.push_back(browserRequest(target));
        for (const std::string& target : pageTargets)
            site.pages.push_back(browserRequest(target));
        std::uint64_t sentBytes = 0;
        std::uint64_t plainBytes = 0;
        const fs::path files = server.scratch() / "nginx";
        const Site nginxSite = mirror(server, openingTargets, pageTargets, files, sentBytes, plainBytes);
        const auto nginx = startFileNginx(files, loops);

        const std::int64_t before = procStatusKib(server.pid(), "VmRSS");
        std::int64_t peak = before;
        const auto sampleServer = [&] { peak = std::max(peak, procStatusKib(server.pid(), "VmRSS")); };
        const auto measure = [&] {
            Round round;
            round.ours = viewers(server.endpoint(), site, sampleServer);
            if (nginx) {
                round.anchor = viewers(nginx->endpoint(), nginxSite, [] {});
                // The server once more after nginx: their ratio takes the server's rate on both
                // sides of nginx's, so a change in the machine's load does not tip it.
                round.again = viewers(server.endpoint(), site, sampleServer);
            }
            return round;
        };
        const Round quiet = measure();
        Round busy;
        {
            BusyLoops spinning(4);
            busy = measure();
        }

        report("quiet", quiet, nginx != nullptr, needed);
        report("4 busy loops", busy, nginx != nullptr, needed);
        const double growthMib = static_cast<double>(peak - before) / 1024.0;
        addTableRow({"server RSS growth (MiB), 200 viewers, quiet and busy", format("%.0f", growthMib),
                     format("%.0f MiB before", static_cast<double>(before) / 1024.0), "-", "<= 256", growthMib <= 256.0});
        addTableRow({"frame page bytes sent (KiB), " + format("%.0f fps", effect.fps) + ", "
                         + std::to_string(effect.perPage) + " frames a page",
                     format("%.0f", static_cast<double>(sentBytes) / 1024.0 / static_cast<double>(pageCount)),
                     format("%.0f KiB plain", static_cast<double>(plainBytes) / 1024.0 / static_cast<double>(pageCount)),
                     format("%.3f", static_cast<double>(sentBytes) / static_cast<double>(plainBytes)), "-", true});
        // nginx must have sent what the server sent (its compressed copies when the server's were).
        const auto perPage = [](const ViewerLoad& load) {
            return load.pages > 0 ? static_cast<double>(load.bytes) / static_cast<double>(load.pages) / 1024.0 : 0.0;
        };
        if (nginx)
            addTableRow({"frame page bytes per page during the load (KiB)", format("%.1f", perPage(quiet.ours)),
                         format("%.1f KiB (nginx)", perPage(quiet.anchor)),
                         format("%.3f", perPage(quiet.ours) / std::max(perPage(quiet.anchor), 1e-9)), "1",
                         std::abs(perPage(quiet.ours) - perPage(quiet.anchor)) <= 0.01 * perPage(quiet.ours)});

        state.counters["pages_per_s"] = static_cast<double>(quiet.ours.pages) / quiet.ours.seconds;
        state.counters["slowest_viewer_pages_per_s"] =
            *std::min_element(quiet.ours.pagesPerViewer.begin(), quiet.ours.pagesPerViewer.end());
        state.counters["needed_pages_per_s"] = needed;
        putSpread(state, "page", spreadOf(quiet.ours.latenciesMs));
        state.counters["rss_growth_mib"] = growthMib;
        state.counters["nginx_pages_per_s"] =
            quiet.anchor.seconds > 0 ? static_cast<double>(quiet.anchor.pages) / quiet.anchor.seconds : 0;
        state.counters["failures"] = static_cast<double>(quiet.ours.failures + busy.ours.failures);
    }
}
BENCHMARK(BM_PublicViewers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace orvane::bench::server

// orvane-server as a team runs it: the real program (`serve` with its defaults on a temporary data
// folder, 127.0.0.1, a free port), accounts made with its `admin` command, driven over HTTP and
// WebSocket by a lean client in this process. Each benchmark starts a server of its own.
//
// BM_AuthMeRate/N: the server with --threads N. Signed-in GET /api/v1/auth/me/ over 64 and over
//   1,000 keep-alive connections (20 sign-ins from 20 loopback addresses), closed loop (req/s,
//   median of 3 rounds of 3 s after 1 s of warm-up); /healthz the same way. Anchor in the same
//   run: Boost.Beast on Asio with the same number of I/O threads (this binary with
//   --anchor-serve, a child process too) answering every request with a fixed reply of the same
//   size. Goals: /auth/me >= 0.5x, /healthz >= 0.8x, p99 at 1,000 connections <= 50 ms, context
//   switches of the server per request (all its threads, from /proc) <= 1. N = 2, 4 and 8 side
//   by side. For scale, where Debian's nginx is installed: nginx with N workers answering a
//   fixed reply of the same size to the same load.
// BM_AuthMeStores: /auth/me at 8 threads and 64 connections on the embedded store and on
//   PostgreSQL, beside `pgbench -S` at 64 clients on the same cluster and nginx's fixed reply, with
//   context switches per request, and pgbench running the route's own statement (the most the
//   database gives for it). Goals: >= 0.6x the embedded store, >= 0.5x pgbench, <= 1 switch.
// BM_LargeUpload: a 1 GiB work uploaded to a board as the program sends it (multipart, the parts
//   in its order, Idempotency-Key, streamed with its length known) until the 201 (MB/s). Anchor:
//   `dd bs=1M conv=fsync` of the same file into the data folder. Two rounds with two generated
//   files, dd and upload in alternating order. Goal: ratio >= 0.7; the server's memory growth
//   (highest sampled VmRSS and VmHWM over VmRSS before the upload) <= 64 MiB.
// BM_StateFanOut: one editor program connected to 500 viewer programs (500 accounts, friends of
//   the editor, each online with its event channel and an HTTP connection of its own, each from an
//   address of its own), as a team would drive many installations from one desk. The editor
//   publishes one state to every connection (over 6 connections at once, as many as the program
//   opens to one host); each viewer gets "state.changed" on its channel and fetches the state, as
//   the program does. Latency from the publication's request to the event's receipt (the figure)
//   and to the fetched state, over 5 rounds after a warm-up. Anchor: the same viewers, channels
//   and publications against the bare Beast server, which keeps each state in memory and tells
//   its channel at once. Quiet (/0) and with 4 busy loops beside the rounds (/4). Goal: p99 <= 50 ms
//   in both.
// BM_SignInUnderLoad: a signed-in program probes GET /api/v1/auth/me/ and /healthz every 10 ms,
//   first alone, then while 20 programs (from 20 addresses) sign in at once, 3 times each, with
//   the password hash's default cost. Goal: the probe's worst latency with sign-ins exceeds its
//   median without by <= 100 ms.
//
// BM_RelayMemory: an editor program publishes a 13,000-lamp design (just under 2 MiB) after each
//   of 1,000 edits, the viewer hears of each on its channel and fetches it, as a shared project is
//   relayed. The figure: the server's VmRSS after the edits over its VmRSS after 10 warm-up edits.
//   Anchor in the same run: the growth over 1,000 plain small requests (GET /api/v1/auth/me/) on
//   the same server. For scale, the time per relayed edit beside a bare Boost.JSON parse and
//   serialization of the document. Goal: growth <= 64 MiB.
//
// BM_LoadOneInstance, BM_LoadTwoInstances (ServerLoadBench.cpp): 2,000 open event channels and 200
//   requests a second on one instance and on two on one PostgreSQL database. Goal: events p99 <= 100 ms.
// BM_SignInBurst (ServerSignInBench.cpp): 20 and 200 sign-ins sent at one moment, retried as the
//   program retries a busy answer, beside one sign-in alone, quiet and with busy loops. Goals:
//   the first answer <= 2x one sign-in, every first try answered within 10 s, all signed in within
//   twice the hashing work over the hashes at once.
// BM_AuthMeTail (ServerTailBench.cpp): the slowest requests of 1,000 connections to /auth/me
//   opened at once, beside nginx, quiet and with a busy loop on every core. Goals: p99 <= 10x p50,
//   no request unanswered for 5 s.
//
// At the end a table of figure, anchor, ratio and goal is printed, and the load run's two
// configurations side by side. Run by hand (a few minutes):
//   build/bin/orvane_bench_server
// ORVANE_BENCH_SERVER names another orvane-server to measure.

#include "ServerBenchSupport.h"
#include "contract/Secrets.h"
#include "contract/accounts/AccountRoutes.h"
#include "support/InteropSupport.h"
#include "support/LiveSyncProject.h"
#include "support/ProjectRelay.h"
#include "support/TestChannel.h"
#include "support/TestPostgres.h"
#include "store/PostgresDatabase.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::bench::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::server::newUuid;
using orvane::server::test::TestHttpClient;

constexpr int kServerIoThreads = 2; // orvane-server's default
constexpr int kClientThreads = 4;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string hexByte(unsigned char byte)
{
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[byte >> 4], digits[byte & 15]};
}

// ---- The anchor: Beast on Asio answering a fixed reply, and a bare fan-out ------------------

// Its event channels by number ("/ws/N"): a publication to "/publish/N" is kept as channel N's
// state, told to the channel as the service tells "state.changed", and answered by "/state/N".
struct AnchorChannel {
    explicit AnchorChannel(beast::tcp_stream stream) : socket(std::move(stream)) {}
    websocket::stream<beast::tcp_stream> socket;
    std::mutex mutex;
    std::string state = "{}";
    std::int64_t seq = 0;
};

std::mutex anchorChannelsMutex;
std::map<std::string, std::shared_ptr<AnchorChannel>> anchorChannels;

std::shared_ptr<AnchorChannel> anchorChannel(const std::string& key)
{
    std::lock_guard lock(anchorChannelsMutex);
    const auto found = anchorChannels.find(key);
    return found == anchorChannels.end() ? nullptr : found->second;
}

asio::awaitable<void> anchorChannelWrite(std::shared_ptr<AnchorChannel> channel, std::string frame)
{
    co_await channel->socket.async_write(asio::buffer(frame), kNoThrow);
}

asio::awaitable<void> anchorChannelSession(std::shared_ptr<AnchorChannel> channel,
                                           http::request<http::empty_body> upgrade, std::string key)
{
    auto [acceptError] = co_await channel->socket.async_accept(upgrade, kNoThrow);
    if (acceptError)
        co_return;
    channel->socket.text(true);
    const std::string hello = R"({"type":"hello"})";
    co_await channel->socket.async_write(asio::buffer(hello), kNoThrow);
    {
        std::lock_guard lock(anchorChannelsMutex);
        anchorChannels[key] = channel;
    }
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, bytes] = co_await channel->socket.async_read(buffer, kNoThrow);
        if (error)
            break;
        buffer.consume(buffer.size());
    }
    std::lock_guard lock(anchorChannelsMutex);
    anchorChannels.erase(key);
}

// Keeps the published document as the state of the next revision and tells the channel.
asio::awaitable<std::string> anchorPublish(const std::string& key, const std::string& body)
{
    const std::shared_ptr<AnchorChannel> channel = anchorChannel(key);
    boost::system::error_code error;
    json::value publication = json::parse(body, error);
    if (!channel || error || !publication.is_object())
        co_return R"({"detail":"no"})";
    const json::value* base = publication.as_object().if_contains("base_revision");
    const std::int64_t revision = (base && base->is_int64() ? base->as_int64() : 0) + 1;
    std::string frame;
    {
        std::lock_guard lock(channel->mutex);
        channel->state = json::serialize(
            json::object{{"revision", revision}, {"document", publication.as_object()["document"]}});
        frame = json::serialize(json::object{{"seq", std::to_string(++channel->seq)},
                                             {"type", "state.changed"},
                                             {"payload", json::object{{"revision", revision}}}});
    }
    co_await asio::co_spawn(channel->socket.get_executor(), anchorChannelWrite(channel, std::move(frame)),
                            asio::use_awaitable);
    co_return json::serialize(json::object{{"revision", revision}, {"epoch", 1}});
}

std::string anchorState(const std::string& key)
{
    const std::shared_ptr<AnchorChannel> channel = anchorChannel(key);
    if (!channel)
        return "{}";
    std::lock_guard lock(channel->mutex);
    return channel->state;
}

asio::awaitable<void> anchorSession(beast::tcp_stream stream, std::shared_ptr<const std::string> body)
{
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> header;
        header.header_limit(16 << 10);
        stream.expires_after(10s);
        auto [error, bytes] = co_await http::async_read_header(stream, buffer, header, kNoThrow);
        if (error)
            break;
        const std::string target(header.get().target());
        if (websocket::is_upgrade(header.get()) && target.starts_with("/ws/")) {
            stream.expires_never();
            auto channel = std::make_shared<AnchorChannel>(std::move(stream));
            co_await anchorChannelSession(channel, header.release(), target.substr(4));
            co_return;
        }
        http::request_parser<http::string_body> parser(std::move(header));
        if (!parser.is_done()) {
            auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
            if (bodyError)
                break;
        }
        http::response<http::string_body> response(http::status::ok, parser.get().version());
        response.set(http::field::content_type, "application/json");
        response.set(http::field::cache_control, "no-store");
        response.set(http::field::server, "anchor");
        response.keep_alive(parser.keep_alive());
        if (target.starts_with("/publish/"))
            response.body() = co_await anchorPublish(target.substr(9), parser.get().body());
        else if (target.starts_with("/state/"))
            response.body() = anchorState(target.substr(7));
        else
            response.body() = *body;
        response.prepare_payload();
        auto [writeError, written] = co_await http::async_write(stream, response, kNoThrow);
        if (writeError || !parser.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> anchorAccept(tcp::acceptor& acceptor, std::shared_ptr<const std::string> body)
{
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kNoThrow);
        if (error)
            co_return;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, anchorSession(beast::tcp_stream(std::move(socket)), body), asio::detached);
    }
}

int anchorServe(std::size_t bodyBytes, int ioThreads)
{
    std::string body = R"({"fixed":")" + std::string(bodyBytes > 14 ? bodyBytes - 14 : 0, 'x') + "\"}";
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(ioc, anchorAccept(acceptor, std::make_shared<const std::string>(std::move(body))), asio::detached);
    std::printf("http://127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::signal_set stop(ioc, SIGTERM, SIGINT);
    stop.async_wait([&](boost::system::error_code, int) { ioc.stop(); });
    std::vector<std::thread> threads;
    for (int i = 0; i < ioThreads; ++i)
        threads.emplace_back([&ioc] { ioc.run(); });
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}

std::unique_ptr<ChildServer> startAnchor(const fs::path& logFile, std::size_t bodyBytes,
                                         int ioThreads = kServerIoThreads)
{
    return std::make_unique<ChildServer>(std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                                                                  "--anchor-serve", std::to_string(bodyBytes),
                                                                  std::to_string(ioThreads)},
                                         logFile);
}

// ---- 1. Requests per second ----------------------------------------------------------------

struct LoadCounts {
    std::atomic<bool> counting{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answers{0};
    std::atomic<std::uint64_t> failures{0};
    std::mutex latencyMutex;
    std::vector<double> latenciesMs; // of the answers counted
};

// One client's requests in turn; `requests` are sent round in turn from `from` (any when unset).
asio::awaitable<void> closedLoopConnection(tcp::endpoint server, std::string request,
                                           std::optional<asio::ip::address> from, LoadCounts& counts)
{
    std::vector<double> latencies;
    try {
        tcp::socket socket = co_await asyncConnectFrom(server, from);
        std::string buffer;
        while (!counts.stop) {
            const Clock::time_point sent = Clock::now();
            const Answer answer = co_await asyncExchange(socket, buffer, request);
            if (counts.counting) {
                ++(answer.status == 200 ? counts.answers : counts.failures);
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        }
    } catch (const std::exception&) {
        ++counts.failures;
    }
    std::lock_guard lock(counts.latencyMutex);
    counts.latenciesMs.insert(counts.latenciesMs.end(), latencies.begin(), latencies.end());
}

// Context switches of every thread of a process so far.
std::uint64_t contextSwitches(int pid)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

struct LoadFigures {
    double rate = 0;
    Spread latency;
    double switchesPerRequest = 0;
};

// Answers per second of clients that each send the next request when the answer to the last one
// is in, one per request text (the same text for many); client i connects from `sources[i %
// size]` when any are given. The server's context switches (of `pid`) are taken over the counted
// seconds.
LoadFigures closedLoop(tcp::endpoint server, const std::vector<std::string>& requests, int pid,
                       std::uint64_t* failures, const std::vector<asio::ip::address>& sources = {})
{
    asio::io_context ioc;
    LoadCounts counts;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        std::optional<asio::ip::address> from;
        if (!sources.empty())
            from = sources[i % sources.size()];
        asio::co_spawn(ioc, closedLoopConnection(server, requests[i], from, counts), asio::detached);
    }
    double seconds = 0;
    std::uint64_t switches = 0;
    std::thread clock([&] {
        std::this_thread::sleep_for(1s);
        const std::uint64_t switchesBefore = pid > 0 ? contextSwitches(pid) : 0;
        counts.counting = true;
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(3s);
        counts.counting = false;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        switches = pid > 0 ? contextSwitches(pid) - switchesBefore : 0;
        counts.stop = true;
    });
    runOn(ioc, kClientThreads);
    clock.join();
    *failures += counts.failures;
    LoadFigures figures;
    figures.rate = static_cast<double>(counts.answers) / seconds;
    figures.latency = spreadOf(std::move(counts.latenciesMs));
    figures.switchesPerRequest = counts.answers ? static_cast<double>(switches) / static_cast<double>(counts.answers) : 0;
    return figures;
}

// Debian's nginx answering a fixed reply of `bodyBytes` on its own loopback port with `workers`
// worker processes, for scale; none when nginx is not installed or does not start.
std::unique_ptr<ChildServer> startNginx(const fs::path& folder, std::size_t bodyBytes, int workers)
{
    return startNginxWith(folder, workers,
                          "location / { default_type application/json; return 200 '" + std::string(bodyBytes, 'x')
                              + "'; }");
}

// The figures of the middle round by rate, of three.
LoadFigures middle(std::vector<LoadFigures> rounds)
{
    std::sort(rounds.begin(), rounds.end(), [](const LoadFigures& a, const LoadFigures& b) { return a.rate < b.rate; });
    return rounds[rounds.size() / 2];
}

void BM_AuthMeRate(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ServerRun server({"--threads", std::to_string(threads)});
        const std::string password = "bench password";
        server.createUser("probe", password);
        // 1,000 connections: 50 from each of 20 loopback addresses, 50 to each of 20 sign-ins,
        // within what one address and one sign-in may hold.
        constexpr int kMany = 1000;
        constexpr int kSignIns = 20;
        Answer me;
        const std::vector<std::string> tokens = signIns(server, "probe", password, kSignIns, me);
        if (tokens.empty()) {
            state.SkipWithError("sign-in or /auth/me failed");
            return;
        }
        std::vector<asio::ip::address> sources;
        for (int i = 0; i < kSignIns; ++i)
            sources.push_back(asio::ip::make_address_v4(0x7F000100u + static_cast<unsigned>(i) + 1));
        const auto anchor = startAnchor(server.scratch() / "anchor.log", me.body.size(), threads);
        const auto nginx = startNginx(server.scratch() / "nginx", me.body.size(), threads);
        const auto requests = [&](int connections, bool signedIn) {
            std::vector<std::string> texts;
            for (int i = 0; i < connections; ++i)
                texts.push_back(signedIn ? requestBytes("GET", "/api/v1/auth/me/", {},
                                                        tokens[static_cast<std::size_t>(i / (kMany / kSignIns))])
                                         : requestBytes("GET", "/healthz"));
            return texts;
        };
        std::uint64_t failures = 0;
        std::uint64_t anchorFailures = 0;
        for (const int connections : {64, kMany}) {
            const std::vector<asio::ip::address> from = connections > 64 ? sources : std::vector<asio::ip::address>{};
            std::vector<LoadFigures> served, healthy, anchored;
            for (int round = 0; round < 3; ++round) {
                if (round % 2 == 1)
                    anchored.push_back(closedLoop(anchor->endpoint(), requests(connections, true), anchor->pid(),
                                                  &anchorFailures, from));
                served.push_back(closedLoop(server.endpoint(), requests(connections, true), server.pid(), &failures, from));
                healthy.push_back(closedLoop(server.endpoint(), requests(connections, false), server.pid(), &failures, from));
                if (round % 2 == 0)
                    anchored.push_back(closedLoop(anchor->endpoint(), requests(connections, true), anchor->pid(),
                                                  &anchorFailures, from));
            }
            const LoadFigures auth = middle(served);
            const LoadFigures health = middle(healthy);
            const LoadFigures bare = middle(anchored);
            const std::string at = std::to_string(connections);
            if (nginx) {
                std::uint64_t nginxFailures = 0;
                std::vector<LoadFigures> fixed;
                for (int round = 0; round < 3; ++round)
                    fixed.push_back(closedLoop(nginx->endpoint(), requests(connections, true), 0, &nginxFailures, from));
                const LoadFigures reply = middle(fixed);
                state.counters["nginx_req_per_s_" + at] = reply.rate;
                addComparison("GET /auth/me/, " + at + " connections, against nginx's fixed reply: req/s (nginx), ratio",
                              std::to_string(threads) + " threads",
                              format("%.0f", auth.rate) + " (" + format("%.0f", reply.rate) + ") "
                                  + format("%.3f", auth.rate / reply.rate),
                              "(for scale)");
            }
            state.counters["req_per_s_" + at] = auth.rate;
            state.counters["healthz_req_per_s_" + at] = health.rate;
            state.counters["anchor_req_per_s_" + at] = bare.rate;
            state.counters["ratio_" + at] = auth.rate / bare.rate;
            state.counters["healthz_ratio_" + at] = health.rate / bare.rate;
            state.counters["p99_ms_" + at] = auth.latency.p99;
            state.counters["switches_per_req_" + at] = auth.switchesPerRequest;
            const std::string configuration = std::to_string(threads) + " threads";
            const std::string figure = "GET /auth/me/, " + at + " connections: req/s (anchor), ratio";
            addComparison(figure, configuration,
                          format("%.0f", auth.rate) + " (" + format("%.0f", bare.rate) + ") " + format("%.2f", auth.rate / bare.rate), ">= 0.5x");
            addComparison("GET /healthz, " + at + " connections: req/s, ratio", configuration,
                          format("%.0f", health.rate) + " " + format("%.2f", health.rate / bare.rate), ">= 0.8x");
            addComparison("  /auth/me p50 / p99 ms (anchor p99), " + at + " connections", configuration,
                          format("%.1f", auth.latency.p50) + " / " + format("%.1f", auth.latency.p99) + " ("
                              + format("%.1f", bare.latency.p99) + ")",
                          connections > 64 ? "p99 <= 50" : "-");
            addComparison("  context switches per request /auth/me, /healthz (anchor), " + at + " connections",
                          configuration,
                          format("%.2f", auth.switchesPerRequest) + ", " + format("%.2f", health.switchesPerRequest) + " ("
                              + format("%.2f", bare.switchesPerRequest) + ")",
                          "<= 1");
        }
        addComparison("failed requests (anchor)", std::to_string(threads) + " threads",
                      std::to_string(failures) + " (" + std::to_string(anchorFailures) + ")", "0");
        state.counters["failures"] = static_cast<double>(failures);
        state.counters["reply_bytes"] = static_cast<double>(me.body.size());
    }
}
BENCHMARK(BM_AuthMeRate)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

// The transactions per second `pgbench -S` (select-only, its own small table) reaches with
// `clients` connections over `seconds` on `cluster`, in a database of its own; 0 when the tool is
// missing or fails.
double pgbenchSelectRate(const orvane::server::test::PostgresCluster& cluster, int clients, int threads, int seconds)
{
    const std::string tool = "/usr/lib/postgresql/15/bin/pgbench";
    if (!fs::exists(tool))
        return 0;
    {
        std::unique_ptr<orvane::server::SqlConnection> admin = orvane::server::openPostgres(cluster.address());
        admin->script("DROP DATABASE IF EXISTS pgbench_anchor");
        admin->script("CREATE DATABASE pgbench_anchor");
    }
    const std::string address = cluster.address("pgbench_anchor");
    if (runProgram({tool, "--initialize", "--quiet", "--scale=1", address}).first != 0)
        return 0;
    const auto [code, output] = runProgram({tool, "--select-only", "--client=" + std::to_string(clients),
                                            "--jobs=" + std::to_string(threads), "--time=" + std::to_string(seconds),
                                            address});
    const std::size_t at = output.find("tps = ");
    if (code != 0 || at == std::string::npos)
        return 0;
    return std::strtod(output.c_str() + at + 6, nullptr);
}

// The transactions per second `pgbench` reaches running `sql` (its "?" bound to `params`, as
// prepared statements like the server's) with `clients` connections on the cluster's own database,
// which the server used: the most the database itself gives for that statement; 0 when the tool
// is missing or fails.
double pgbenchStatementRate(const orvane::server::test::PostgresCluster& cluster, const std::string& sql,
                            const orvane::server::SqlParams& params, int clients, int threads, int seconds)
{
    const std::string tool = "/usr/lib/postgresql/15/bin/pgbench";
    if (!fs::exists(tool))
        return 0;
    std::string script;
    std::vector<std::string> arguments{tool, "--no-vacuum", "--protocol=prepared"};
    std::size_t next = 0;
    for (const char c : sql) {
        if (c != '?') {
            script += c;
            continue;
        }
        const std::string name = "p" + std::to_string(++next);
        script += ":" + name;
        const orvane::server::SqlValue& value = params.at(next - 1);
        const std::string text = std::holds_alternative<std::int64_t>(value) ? std::to_string(std::get<std::int64_t>(value))
                                                                              : std::get<std::string>(value);
        arguments.push_back("--define=" + name + "=" + text);
    }
    orvane::server::test::TempFolder folder;
    const fs::path file = folder.path() / "statement.sql";
    std::ofstream(file) << script << ";\n";
    fs::permissions(folder.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(file, fs::perms::all, fs::perm_options::add);
    arguments.insert(arguments.end(), {"--file=" + file.string(), "--client=" + std::to_string(clients),
                                       "--jobs=" + std::to_string(threads), "--time=" + std::to_string(seconds),
                                       cluster.address()});
    const auto [code, output] = runProgram(arguments);
    const std::size_t at = output.find("tps = ");
    if (code != 0 || at == std::string::npos)
        return 0;
    return std::strtod(output.c_str() + at + 6, nullptr);
}

// BM_AuthMeStores: GET /api/v1/auth/me/ at 8 threads over 64 keep-alive connections (closed loop,
// median of 3 rounds of 3 s after 1 s of warm-up, the two servers' rounds alternating) on the
// embedded store and on PostgreSQL (a
// private cluster as the tests make it, on its Unix socket), with the server's context switches
// per request. Anchors in the same run: `pgbench -S` with 64 clients on the same cluster (tps),
// and nginx's fixed reply of the same size with 8 workers where it is installed. Goals: PostgreSQL
// >= 0.6x the embedded store, >= 0.5x pgbench -S; <= 1 context switch a request.
void BM_AuthMeStores(benchmark::State& state)
{
    constexpr int kThreads = 8;
    constexpr int kConnections = 64;
    for (auto _ : state) {
        orvane::server::test::PostgresCluster cluster;
        orvane::server::test::TempFolder shared;
        const std::vector<std::string> postgres{"--database", cluster.address(), "--files",
                                                (shared.path() / "files").string()};
        struct Measured {
            LoadFigures figures;
            std::size_t replyBytes = 0;
            std::uint64_t failures = 0;
            std::string token;
        };
        // Both servers run side by side and their rounds alternate, so a change in the machine's
        // load falls on both alike.
        struct Subject {
            std::unique_ptr<ServerRun> server;
            std::vector<std::string> requests;
            std::vector<LoadFigures> rounds;
            Measured measured;
        };
        const auto start = [&](const std::vector<std::string>& storeArguments) {
            Subject subject;
            subject.server = std::make_unique<ServerRun>(std::vector<std::string>{"--threads", std::to_string(kThreads)},
                                                         storeArguments);
            subject.server->createUser("probe", "bench password");
            HttpLink link(subject.server->endpoint());
            const std::string token = signIn(link, "probe", "bench password");
            const Answer me = link.get("/api/v1/auth/me/", token);
            if (token.empty() || me.status != 200)
                throw std::runtime_error("sign-in or /auth/me failed");
            subject.measured.replyBytes = me.body.size();
            subject.measured.token = token;
            subject.requests.assign(kConnections, requestBytes("GET", "/api/v1/auth/me/", {}, token));
            return subject;
        };
        Measured embedded;
        Measured onPostgres;
        try {
            std::array<Subject, 2> subjects{start({}), start(postgres)};
            for (int round = 0; round < 3; ++round) {
                for (Subject& subject : subjects)
                    subject.rounds.push_back(closedLoop(subject.server->endpoint(), subject.requests,
                                                        subject.server->pid(), &subject.measured.failures));
            }
            for (Subject& subject : subjects)
                subject.measured.figures = middle(subject.rounds);
            embedded = subjects[0].measured;
            onPostgres = subjects[1].measured;
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        // The route's own statement, as the server sends it, straight from pgbench; its rounds
        // alternate with pgbench -S.
        const orvane::server::CallerStatement statement = orvane::server::ownAccountStatement(onPostgres.token);
        std::vector<double> pgbenchRounds;
        std::vector<double> statementRounds;
        for (int round = 0; round < 3; ++round) {
            pgbenchRounds.push_back(pgbenchSelectRate(cluster, kConnections, kThreads, 3));
            statementRounds.push_back(
                pgbenchStatementRate(cluster, statement.sql, statement.params, kConnections, kThreads, 3));
        }
        const double pgbench = median(pgbenchRounds);
        const double ownStatement = median(statementRounds);
        double nginxRate = 0;
        {
            orvane::server::test::TempFolder folder;
            if (const auto nginx = startNginx(folder.path() / "nginx", onPostgres.replyBytes, kThreads)) {
                std::uint64_t nginxFailures = 0;
                std::vector<LoadFigures> fixed;
                for (int round = 0; round < 3; ++round)
                    fixed.push_back(closedLoop(nginx->endpoint(),
                                               std::vector<std::string>(kConnections, requestBytes("GET", "/")), 0,
                                               &nginxFailures));
                nginxRate = middle(fixed).rate;
            }
        }
        const double pg = onPostgres.figures.rate;
        const double sqlite = embedded.figures.rate;
        state.counters["postgres_req_per_s"] = pg;
        state.counters["embedded_req_per_s"] = sqlite;
        state.counters["pgbench_tps"] = pgbench;
        state.counters["pgbench_route_statement_tps"] = ownStatement;
        state.counters["nginx_req_per_s"] = nginxRate;
        state.counters["postgres_switches_per_req"] = onPostgres.figures.switchesPerRequest;
        state.counters["embedded_switches_per_req"] = embedded.figures.switchesPerRequest;
        state.counters["failures"] = static_cast<double>(embedded.failures + onPostgres.failures);
        const std::string configuration = "8 threads, 64 connections";
        addComparison("GET /auth/me/ on PostgreSQL: req/s (embedded store), ratio", configuration,
                      format("%.0f", pg) + " (" + format("%.0f", sqlite) + ") " + format("%.2f", pg / sqlite), ">= 0.6x");
        addComparison("GET /auth/me/ on PostgreSQL: req/s (pgbench -S tps), ratio", configuration,
                      format("%.0f", pg) + " (" + format("%.0f", pgbench) + ") "
                          + (pgbench > 0 ? format("%.2f", pg / pgbench) : std::string("-")),
                      ">= 0.5x");
        addComparison("  pgbench running the route's own statement (tps), ratio; its ratio to pgbench -S", configuration,
                      format("%.0f", ownStatement) + " "
                          + (ownStatement > 0 ? format("%.2f", pg / ownStatement) : std::string("-")) + "; "
                          + (pgbench > 0 ? format("%.2f", ownStatement / pgbench) : std::string("-")),
                      "(the database's own ceiling)");
        addComparison("  context switches per request, PostgreSQL (embedded store)", configuration,
                      format("%.2f", onPostgres.figures.switchesPerRequest) + " ("
                          + format("%.2f", embedded.figures.switchesPerRequest) + ")",
                      "<= 1");
        addComparison("  /auth/me p50 / p99 ms, PostgreSQL (embedded store)", configuration,
                      format("%.1f", onPostgres.figures.latency.p50) + " / " + format("%.1f", onPostgres.figures.latency.p99)
                          + " (" + format("%.1f", embedded.figures.latency.p50) + " / "
                          + format("%.1f", embedded.figures.latency.p99) + ")",
                      "-");
        addComparison("  nginx's fixed reply of the same size: req/s, PostgreSQL's ratio", configuration,
                      nginxRate > 0 ? format("%.0f", nginxRate) + " " + format("%.2f", pg / nginxRate) : std::string("-"),
                      "(for scale)");
        addComparison("failed requests (PostgreSQL, embedded store)", configuration,
                      std::to_string(onPostgres.failures) + ", " + std::to_string(embedded.failures), "0");
    }
}
BENCHMARK(BM_AuthMeStores)->Iterations(1)->Unit(benchmark::kSecond);

// ---- 2. A 1 GiB upload ---------------------------------------------------------------------

constexpr std::uint64_t kUploadBytes = std::uint64_t{1} << 30;

// A file of generated bytes (not compressible); its SHA-256 in hex. Written through to the disk
// so that its own write-back does not land on what is measured.
std::string generateFile(const fs::path& path, std::uint64_t size, std::uint64_t seed)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path.string());
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t done = 0; done < size; done += block.size() * sizeof(std::uint64_t)) {
        for (std::uint64_t& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() * 8));
        EVP_DigestUpdate(hash, block.data(), bytes);
        if (::write(fd, block.data(), bytes) != static_cast<ssize_t>(bytes))
            throw std::runtime_error("cannot write " + path.string());
    }
    ::fsync(fd);
    ::close(fd);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash, digest, &length);
    EVP_MD_CTX_free(hash);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += hexByte(digest[i]);
    return hex;
}

struct UploadOutcome {
    double seconds = 0;
    int status = 0;
    std::string body;
    std::int64_t rssBeforeKib = 0;
    std::int64_t rssPeakKib = 0; // highest sampled VmRSS
    std::int64_t hwmKib = 0;     // VmHWM after the upload
};

// The board upload as the program sends it: title, category_id, metadata, sha256, then the file.
UploadOutcome upload(const ServerRun& server, const std::string& token, const std::string& board,
                     const fs::path& source, const std::string& sha256)
{
    const std::string boundary = "boundary_.oOo._" + newUuid();
    const auto field = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string before = field("title", "Bench take") + field("category_id", board) + field("metadata", "{}")
        + field("sha256", sha256) + "--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
    const std::string after = "\r\n--" + boundary + "--\r\n";
    const std::uint64_t size = fs::file_size(source);
    const std::string head = requestBytes("POST", "/api/v1/assets/", {}, token,
                                          {{"Idempotency-Key", newUuid()},
                                           {"Content-Type", "multipart/form-data; boundary=\"" + boundary + "\""},
                                           {"Content-Length", std::to_string(before.size() + size + after.size())}});

    HttpLink link(server.endpoint());
    if (link.get("/api/v1/auth/me/", token).status != 200)
        throw std::runtime_error("/auth/me failed before the upload");
    UploadOutcome outcome;
    outcome.rssBeforeKib = procStatusKib(server.pid(), "VmRSS");
    std::atomic<bool> sampling{true};
    std::int64_t peak = outcome.rssBeforeKib;
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak, procStatusKib(server.pid(), "VmRSS"));
            std::this_thread::sleep_for(10ms);
        }
    });
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> chunk(1 << 20);
    const Clock::time_point start = Clock::now();
    // A refusal may come before the whole body is sent: the answer is read either way.
    boost::system::error_code error;
    asio::write(link.socket(), std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(before)}, error);
    while (!error) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got <= 0)
            break;
        asio::write(link.socket(), asio::buffer(chunk.data(), static_cast<std::size_t>(got)), error);
    }
    if (!error)
        asio::write(link.socket(), asio::buffer(after), error);
    const Answer answer = link.readAnswer();
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    sampling = false;
    sampler.join();
    outcome.rssPeakKib = std::max(peak, procStatusKib(server.pid(), "VmRSS"));
    outcome.hwmKib = procStatusKib(server.pid(), "VmHWM");
    outcome.status = answer.status;
    outcome.body = answer.body;
    return outcome;
}

double ddSeconds(const fs::path& source, const fs::path& target)
{
    const Clock::time_point start = Clock::now();
    const auto [code, output] = runProgram(
        {"/bin/dd", "if=" + source.string(), "of=" + target.string(), "bs=1M", "conv=fsync", "status=none"});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(target);
    if (code != 0)
        throw std::runtime_error("dd failed");
    return seconds;
}

void BM_LargeUpload(benchmark::State& state)
{
    for (auto _ : state) {
        ServerRun server;
        const std::string password = "bench password";
        server.createUser("uploader", password, true);
        const std::string board = newUuid();
        const fs::path catalog = server.scratch() / "catalog.json";
        std::ofstream(catalog) << json::serialize(json::object{
            {"file_types", json::array{json::object{{"kind", "audio"}, {"label", "音频"}, {"allowed_extensions", json::array{"wav"}}}}},
            {"resource_categories",
             json::array{json::object{
                 {"id", board},
                 {"name", "基准"},
                 {"public_view", false},
                 {"access", json::array{json::object{{"username", "uploader"}, {"view", true}, {"upload", true}}}}}}}});
        server.admin({"import", catalog.string()});
        HttpLink link(server.endpoint());
        const std::string token = signIn(link, "uploader", password);

        std::vector<double> uploadRates;
        std::vector<double> ddRates;
        std::int64_t growthKib = 0;
        std::int64_t hwmGrowthKib = 0;
        bool failed = false;
        for (int round = 0; round < 2; ++round) {
            const fs::path source = server.scratch() / "take.wav";
            const std::string sha256 = generateFile(source, kUploadBytes, static_cast<std::uint64_t>(round) + 7);
            const fs::path copy = server.dataFolder() / "dd-copy.bin";
            if (round == 0)
                ddRates.push_back(static_cast<double>(kUploadBytes) / 1e6 / ddSeconds(source, copy));
            const UploadOutcome outcome = upload(server, token, board, source, sha256);
            if (outcome.status != 201) {
                std::fprintf(stderr, "upload answered %d: %s\n", outcome.status, outcome.body.c_str());
                failed = true;
            }
            uploadRates.push_back(static_cast<double>(kUploadBytes) / 1e6 / outcome.seconds);
            growthKib = std::max(growthKib, outcome.rssPeakKib - outcome.rssBeforeKib);
            hwmGrowthKib = std::max(hwmGrowthKib, outcome.hwmKib - outcome.rssBeforeKib);
            if (round == 1)
                ddRates.push_back(static_cast<double>(kUploadBytes) / 1e6 / ddSeconds(source, copy));
            fs::remove(source);
        }
        const double rate = median(uploadRates);
        const double anchorRate = median(ddRates);
        const double growthMib = static_cast<double>(std::max(growthKib, hwmGrowthKib)) / 1024.0;
        state.counters["MB"] = rate;
        state.counters["dd_MB"] = anchorRate;
        state.counters["ratio"] = rate / anchorRate;
        state.counters["rss_growth_MiB"] = static_cast<double>(growthKib) / 1024.0;
        state.counters["hwm_growth_MiB"] = static_cast<double>(hwmGrowthKib) / 1024.0;
        addTableRow({"1 GiB upload (MB/s)", format("%.0f", rate), format("%.0f (dd conv=fsync)", anchorRate),
                     format("%.2f", rate / anchorRate), ">= 0.7x", !failed && rate / anchorRate >= 0.7});
        addTableRow({"server memory growth during the upload (MiB)", format("%.1f", growthMib), "-", "-", "<= 64 MiB",
                     !failed && growthMib <= 64});
    }
}
BENCHMARK(BM_LargeUpload)->Iterations(1)->Unit(benchmark::kSecond);

// ---- 3. One state to 500 event channels ----------------------------------------------------

constexpr int kViewers = 500;
constexpr int kPublishers = 6; // as many connections as the program opens to one host
constexpr int kRounds = 6; // the first warms up
const std::string kWorkspace = "5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f";

// A design of some 200 lamps, as the editor publishes it.
json::object projectDocument(int round)
{
    json::array lamps;
    for (int i = 0; i < 200; ++i)
        lamps.push_back(json::object{{"id", i}, {"x", i % 20 * 12.5}, {"y", i / 20 * 12.5}, {"color", "#ffaa00"}});
    return json::object{{"project", json::object{{"name", "bench"}, {"round", round}, {"lamps", std::move(lamps)}}}};
}

struct Viewer {
    std::string name;
    std::int64_t userId = 0;
    std::string token;
    std::string endpoint;
    std::string ticket;
    std::string connection;
    asio::ip::address address;
    std::string channelPath; // the event channel's target
    std::string statePath;   // where it fetches the state
    std::string publishPath; // where the editor publishes to it
    std::array<Clock::time_point, kRounds> sent{};
    std::array<Clock::time_point, kRounds> answered{}; // the editor's publication answered
    std::array<Clock::time_point, kRounds> told{};
    std::array<Clock::time_point, kRounds> fetched{};
};

struct FanOut {
    std::vector<Viewer> viewers;
    std::string editorToken;
    std::string editorEndpoint;
    tcp::endpoint server;
    std::atomic<int> round{0};
    std::atomic<int> greeted{0};
    std::atomic<int> fetched{0};
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stopping{false};
};

// A viewer program: its channel, read all the time, and on "state.changed" the fetch of the state
// over its own HTTP connection.
asio::awaitable<void> viewerProgram(FanOut& run, Viewer& viewer)
{
    try {
        Channel channel = co_await asyncOpenChannel(run.server, viewer.address, viewer.channelPath);
        tcp::socket http = co_await asyncConnectFrom(run.server, viewer.address);
        std::string httpBuffer;
        std::string fetch; // the state's place is known once the channel is open
        beast::flat_buffer buffer;
        bool greeted = false;
        for (;;) {
            const std::optional<ChannelFrame> frame = co_await nextFrame(channel, buffer);
            if (!frame)
                break;
            const Clock::time_point now = frame->arrived;
            const json::object& object = frame->object;
            if (!greeted && frame->type() == "hello") {
                greeted = true;
                ++run.greeted;
                continue;
            }
            if (frame->type() != "state.changed")
                continue;
            const int round = run.round;
            const json::value* payload = object.if_contains("payload");
            const json::value* revision = payload && payload->is_object() ? payload->as_object().if_contains("revision") : nullptr;
            if (!revision || !revision->is_int64() || revision->as_int64() != round)
                continue;
            viewer.told[static_cast<std::size_t>(round - 1)] = now;
            if (fetch.empty())
                fetch = requestBytes("GET", viewer.statePath, {}, viewer.token);
            const Answer state = co_await asyncExchange(http, httpBuffer, fetch);
            const json::object fetchedState = state.object();
            const json::value* fetchedRevision = fetchedState.if_contains("revision");
            if (state.status != 200 || !fetchedRevision || *fetchedRevision != revision->as_int64()) {
                if (run.failures++ == 0)
                    std::fprintf(stderr, "a viewer's fetch answered %d: %s\n", state.status, state.body.substr(0, 300).c_str());
            }
            viewer.fetched[static_cast<std::size_t>(round - 1)] = Clock::now();
            ++run.fetched;
        }
    } catch (const std::exception&) {
        if (!run.stopping)
            ++run.failures;
    }
}

// One of the editor's connections: publishes the round's state on the next connection until
// every one has it.
asio::awaitable<void> editorPublisher(FanOut& run, std::shared_ptr<const std::string> document)
{
    try {
        tcp::socket socket = co_await asyncConnectFrom(run.server, std::nullopt);
        std::string buffer;
        const int round = run.round;
        for (int i = run.next++; i < kViewers; i = run.next++) {
            Viewer& viewer = run.viewers[static_cast<std::size_t>(i)];
            // The document is spliced in as text: the same bytes for every connection.
            const std::string body = R"({"endpoint_id":")" + run.editorEndpoint + R"(","command_id":")" + newUuid()
                + R"(","base_revision":)" + std::to_string(round - 1) + R"(,"epoch":1,"workspace_id":")" + kWorkspace
                + R"(","references":[],"document":)" + *document + "}";
            const std::string request = requestBytes("POST", viewer.publishPath, body, run.editorToken);
            viewer.sent[static_cast<std::size_t>(round - 1)] = Clock::now();
            const Answer answer = co_await asyncExchange(socket, buffer, request);
            viewer.answered[static_cast<std::size_t>(round - 1)] = Clock::now();
            if (answer.status != 200) {
                if (run.failures++ == 0)
                    std::fprintf(stderr, "a publication answered %d: %s\n", answer.status, answer.body.substr(0, 300).c_str());
            }
        }
    } catch (const std::exception&) {
        ++run.failures;
    }
}

// Accounts, endpoints, friendships and tickets for every viewer, made over HTTP as programs make them.
void prepareViewers(const ServerRun& server, FanOut& run, const std::string& password)
{
    using namespace orvane::server::test;
    inParallel(kViewers, 8, [&](int i) {
        Viewer& viewer = run.viewers[static_cast<std::size_t>(i)];
        viewer.userId = server.createUser(viewer.name, password, true);
    });
    inParallel(kViewers, 8, [&](int i) {
        thread_local std::unique_ptr<TestHttpClient> client;
        if (!client)
            client = std::make_unique<TestHttpClient>(server.baseAddress());
        Viewer& viewer = run.viewers[static_cast<std::size_t>(i)];
        viewer.token = signIn(*client, viewer.name, password);
        viewer.endpoint = registerEndpoint(*client, viewer.token);
        const bool friends = befriend(*client, run.editorToken, viewer.token, viewer.userId);
        viewer.ticket = channelTicket(*client, viewer.token, viewer.endpoint);
        // Tickets are hex: as they are in the query.
        viewer.channelPath = channelTarget(viewer.ticket);
        if (viewer.token.empty() || viewer.endpoint.empty() || !friends || viewer.ticket.empty())
            throw std::runtime_error("setting up " + viewer.name + " failed");
    });
}

// The editor invites every viewer (which is online now) and each accepts.
void connectViewers(const ServerRun& server, FanOut& run)
{
    using namespace orvane::server::test;
    inParallel(kViewers, 8, [&](int i) {
        thread_local std::unique_ptr<TestHttpClient> client;
        if (!client)
            client = std::make_unique<TestHttpClient>(server.baseAddress());
        Viewer& viewer = run.viewers[static_cast<std::size_t>(i)];
        const json::array scopes{"message", "file", "sync"};
        viewer.connection = invite(*client, run.editorToken, run.editorEndpoint, viewer.endpoint, scopes, "remote");
        if (viewer.connection.empty()
            || decide(*client, viewer.token, viewer.connection, viewer.endpoint, true, scopes).status != 200)
            throw std::runtime_error("connecting " + viewer.name + " failed");
        viewer.statePath = connectionPath(viewer.connection, "state/");
        viewer.publishPath = viewer.statePath;
    });
}

struct FanOutFigures {
    bool complete = false;
    Spread event;
    Spread answer;
    Spread fetched;
    double roundMs = 0;
};

// Opens every viewer's channel, runs `connect` once all are open, then the rounds of publication,
// with `busyLoops` threads spinning beside them.
FanOutFigures measureFanOut(FanOut& run, const std::function<void()>& connect, int busyLoops)
{
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i)
        threads.emplace_back([&ioc] { ioc.run(); });
    for (Viewer& viewer : run.viewers)
        asio::co_spawn(asio::make_strand(ioc), viewerProgram(run, viewer), asio::detached);
    FanOutFigures figures;
    figures.complete = orvane::server::test::waitUntil([&] { return run.greeted == kViewers; }, 60s);
    if (figures.complete)
        connect();
    const std::string document = json::serialize(projectDocument(0));
    std::optional<BusyLoops> busy;
    if (busyLoops > 0)
        busy.emplace(busyLoops);
    for (int round = 1; round <= kRounds && figures.complete; ++round) {
        run.next = 0;
        run.fetched = 0;
        run.round = round;
        auto shared = std::make_shared<const std::string>(document);
        for (int p = 0; p < kPublishers; ++p)
            asio::co_spawn(ioc, editorPublisher(run, shared), asio::detached);
        figures.complete = orvane::server::test::waitUntil([&] { return run.fetched == kViewers; }, 30s);
        std::this_thread::sleep_for(200ms);
    }
    busy.reset();
    run.stopping = true;
    work.reset();
    ioc.stop();
    for (std::thread& thread : threads)
        thread.join();

    std::vector<double> toEvent;
    std::vector<double> toAnswer;
    std::vector<double> toState;
    std::vector<double> roundSpans;
    for (std::size_t round = 1; round < kRounds; ++round) {
        Clock::time_point first = Clock::time_point::max();
        Clock::time_point last = Clock::time_point::min();
        for (const Viewer& viewer : run.viewers) {
            toEvent.push_back(msBetween(viewer.sent[round], viewer.told[round]));
            toAnswer.push_back(msBetween(viewer.sent[round], viewer.answered[round]));
            toState.push_back(msBetween(viewer.sent[round], viewer.fetched[round]));
            first = std::min(first, viewer.sent[round]);
            last = std::max(last, viewer.fetched[round]);
        }
        roundSpans.push_back(msBetween(first, last));
    }
    figures.event = spreadOf(toEvent);
    figures.answer = spreadOf(toAnswer);
    figures.fetched = spreadOf(toState);
    figures.roundMs = median(roundSpans);
    return figures;
}

void BM_StateFanOut(benchmark::State& state)
{
    const int busyLoops = static_cast<int>(state.range(0));
    const std::string beside = busyLoops > 0 ? format(", %.0f busy loops", busyLoops) : ", quiet";
    for (auto _ : state) {
        ServerRun server;
        FanOut run;
        run.server = server.endpoint();
        const std::string password = "bench password";
        server.createUser("editor", password, true);
        {
            TestHttpClient client(server.baseAddress());
            run.editorToken = orvane::server::test::signIn(client, "editor", password);
            run.editorEndpoint = orvane::server::test::registerEndpoint(client, run.editorToken);
        }
        run.viewers.resize(kViewers);
        for (int i = 0; i < kViewers; ++i) {
            run.viewers[static_cast<std::size_t>(i)].name = format("viewer%03.0f", i);
            run.viewers[static_cast<std::size_t>(i)].address = loopbackAddress(1, i);
        }
        const Clock::time_point setupStart = Clock::now();
        prepareViewers(server, run, password);
        // The viewers' connections wait for their invitations: the channel must be open first.
        const FanOutFigures figures = measureFanOut(run, [&] { connectViewers(server, run); }, busyLoops);
        const double seconds = std::chrono::duration<double>(Clock::now() - setupStart).count();

        // The anchor: the same viewers, channels and publications against the bare Beast server.
        FanOut bare;
        const auto anchor = startAnchor(server.scratch() / "anchor-fan-out.log", 0);
        bare.server = anchor->endpoint();
        bare.viewers.resize(kViewers);
        for (int i = 0; i < kViewers; ++i) {
            Viewer& viewer = bare.viewers[static_cast<std::size_t>(i)];
            viewer.address = loopbackAddress(1, i);
            viewer.channelPath = "/ws/" + std::to_string(i);
            viewer.statePath = "/state/" + std::to_string(i);
            viewer.publishPath = "/publish/" + std::to_string(i);
        }
        const FanOutFigures anchored = measureFanOut(bare, [] {}, busyLoops);

        putSpread(state, "event", figures.event);
        putSpread(state, "state", figures.fetched);
        putSpread(state, "publish", figures.answer);
        putSpread(state, "anchor_event", anchored.event);
        state.counters["round_ms"] = figures.roundMs;
        state.counters["anchor_round_ms"] = anchored.roundMs;
        state.counters["setup_and_rounds_s"] = seconds;
        state.counters["failures"] = static_cast<double>(run.failures.load() + bare.failures.load());
        const bool complete = figures.complete && anchored.complete;
        if (!complete)
            state.SkipWithError("not every viewer got every state");
        addTableRow({"state to 500 channels" + beside + ": publish -> state.changed p50 / p99 (ms)",
                     format("%.1f", figures.event.p50) + " / " + format("%.1f", figures.event.p99),
                     format("%.1f", anchored.event.p50) + " / " + format("%.1f", anchored.event.p99),
                     format("%.1f", figures.event.p99 / anchored.event.p99) + " (p99)", "p99 <= 50 ms",
                     complete && run.failures == 0 && figures.event.p99 <= 50});
        addTableRow({"  ... -> state fetched p50 / p99 (ms); whole round (ms)",
                     format("%.1f", figures.fetched.p50) + " / " + format("%.1f", figures.fetched.p99) + "; "
                         + format("%.0f", figures.roundMs),
                     format("%.1f", anchored.fetched.p50) + " / " + format("%.1f", anchored.fetched.p99) + "; "
                         + format("%.0f", anchored.roundMs),
                     "-", "(for scale)", complete && run.failures == 0});
    }
}
BENCHMARK(BM_StateFanOut)->Arg(0)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

// ---- 4. Sign-ins beside other requests ------------------------------------------------------

constexpr int kSigners = 20;
constexpr int kSignInsEach = 3;

struct ProbeSamples {
    std::vector<double> me;
    std::vector<double> health;
    int failures = 0;
};

// Probes every 10 ms until `stop`, alternating the two routes.
ProbeSamples probe(tcp::endpoint server, const std::string& token, const std::atomic<bool>& stop)
{
    HttpLink link(server);
    ProbeSamples samples;
    const std::string me = requestBytes("GET", "/api/v1/auth/me/", {}, token);
    const std::string health = requestBytes("GET", "/healthz");
    for (int i = 0; !stop; ++i) {
        const Clock::time_point start = Clock::now();
        const Answer answer = link.exchange(i % 2 == 0 ? me : health);
        (i % 2 == 0 ? samples.me : samples.health).push_back(msBetween(start, Clock::now()));
        if (answer.status != 200)
            ++samples.failures;
        std::this_thread::sleep_until(start + 10ms);
    }
    return samples;
}

void BM_SignInUnderLoad(benchmark::State& state)
{
    for (auto _ : state) {
        ServerRun server;
        const std::string password = "bench password";
        inParallel(kSigners + 1, 7, [&](int i) { server.createUser(format("signer%02.0f", i), password); });
        HttpLink link(server.endpoint());
        const std::string token = signIn(link, "signer20", password);

        std::atomic<bool> stop{false};
        ProbeSamples alone;
        std::thread quiet([&] { alone = probe(server.endpoint(), token, stop); });
        std::this_thread::sleep_for(3s);
        stop = true;
        quiet.join();

        stop = false;
        ProbeSamples loaded;
        std::thread busy([&] { loaded = probe(server.endpoint(), token, stop); });
        std::this_thread::sleep_for(200ms);
        std::vector<double> signIns(kSigners * kSignInsEach);
        std::atomic<int> refused{0};
        std::barrier start(kSigners);
        inParallel(kSigners, kSigners, [&](int i) {
            HttpLink signer(server.endpoint(), loopbackAddress(2, i));
            start.arrive_and_wait();
            for (int k = 0; k < kSignInsEach; ++k) {
                const Clock::time_point begin = Clock::now();
                if (signIn(signer, format("signer%02.0f", i), password).empty())
                    ++refused;
                signIns[static_cast<std::size_t>(i * kSignInsEach + k)] = msBetween(begin, Clock::now());
            }
        });
        stop = true;
        busy.join();

        std::vector<double> aloneAll = alone.me;
        aloneAll.insert(aloneAll.end(), alone.health.begin(), alone.health.end());
        std::vector<double> loadedAll = loaded.me;
        loadedAll.insert(loadedAll.end(), loaded.health.begin(), loaded.health.end());
        const Spread quietSpread = spreadOf(aloneAll);
        const Spread busySpread = spreadOf(loadedAll);
        const Spread meSpread = spreadOf(loaded.me);
        const Spread healthSpread = spreadOf(loaded.health);
        const Spread signInSpread = spreadOf(signIns);
        putSpread(state, "alone", quietSpread);
        putSpread(state, "loaded", busySpread);
        putSpread(state, "loaded_me", meSpread);
        putSpread(state, "loaded_healthz", healthSpread);
        putSpread(state, "sign_in", signInSpread);
        state.counters["probes"] = static_cast<double>(busySpread.count);
        state.counters["failures"] = static_cast<double>(alone.failures + loaded.failures + refused.load());
        const double added = busySpread.max - quietSpread.p50;
        addTableRow({"probe (/auth/me/, /healthz) p50 / p99 / max (ms) with 20 parallel sign-ins",
                     format("%.1f", busySpread.p50) + " / " + format("%.1f", busySpread.p99) + " / "
                         + format("%.1f", busySpread.max),
                     format("%.1f", quietSpread.p50) + " / " + format("%.1f", quietSpread.p99) + " / "
                         + format("%.1f", quietSpread.max) + " alone",
                     format("+%.1f ms worst", added), "added <= 100 ms",
                     alone.failures + loaded.failures + refused == 0 && added <= 100});
        addTableRow({"  sign-in p50 / max (ms), 60 sign-ins of 20 programs",
                     format("%.0f", signInSpread.p50) + " / " + format("%.0f", signInSpread.max), "-", "-", "(for scale)",
                     refused == 0});
    }
}
BENCHMARK(BM_SignInUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);

// ---- 5. Memory while relaying a shared project ----------------------------------------------

constexpr std::size_t kRelayLamps = 13'000;
constexpr int kRelayWarmUp = 10;
constexpr int kRelayEdits = 1'000;
constexpr int kBareRounds = 50;

// The server's share of an edit without the server: the document parsed from the text the editor
// sends and written again, as a publication does once (ms per round, median).
double bareParseAndSerializeMs(const std::string& text)
{
    std::vector<double> rounds;
    for (int round = 0; round < kBareRounds; ++round) {
        const Clock::time_point start = Clock::now();
        const json::value parsed = json::parse(text);
        const std::string written = json::serialize(parsed);
        benchmark::DoNotOptimize(written.data());
        rounds.push_back(msBetween(start, Clock::now()));
    }
    return median(rounds);
}

void BM_RelayMemory(benchmark::State& state)
{
    using orvane::server::test::ProjectRelay;
    for (auto _ : state) {
        ServerRun server;
        const std::string password = "bench password";
        const ProjectRelay::Account editor{"editor", password, server.createUser("editor", password, true)};
        const ProjectRelay::Account viewer{"viewer", password, server.createUser("viewer", password, true)};
        ProjectRelay relay(server.baseAddress(), editor, viewer, kRelayLamps);

        // The anchor: as many plain small requests on the same server.
        HttpLink link(server.endpoint());
        const std::string token = signIn(link, editor.name, password);
        int failures = 0;
        const auto plainRequests = [&] {
            for (int i = 0; i < kRelayEdits; ++i)
                failures += link.get("/api/v1/auth/me/", token).status == 200 ? 0 : 1;
        };
        plainRequests(); // warm-up
        const std::int64_t plainBefore = procStatusKib(server.pid(), "VmRSS");
        plainRequests();
        const std::int64_t plainAfter = procStatusKib(server.pid(), "VmRSS");

        std::string failure;
        for (int edit = 0; edit < kRelayWarmUp && failure.empty(); ++edit)
            failure = relay.relay(edit == 0);
        const std::int64_t relayBefore = procStatusKib(server.pid(), "VmRSS");
        std::int64_t relayPeak = relayBefore;
        const Clock::time_point start = Clock::now();
        for (int edit = 1; edit <= kRelayEdits && failure.empty(); ++edit) {
            failure = relay.relay();
            if (edit % 50 == 0)
                relayPeak = std::max(relayPeak, procStatusKib(server.pid(), "VmRSS"));
        }
        const double msPerEdit = msBetween(start, Clock::now()) / kRelayEdits;
        const std::int64_t relayAfter = procStatusKib(server.pid(), "VmRSS");
        const double bareMs = bareParseAndSerializeMs(json::serialize(orvane::server::test::liveSyncProject(kRelayLamps)));
        if (!failure.empty() || failures > 0) {
            std::fprintf(stderr, "%s (%d plain requests failed)\n", failure.c_str(), failures);
            state.SkipWithError("a relayed edit or a plain request failed");
        }

        const double growthMib = static_cast<double>(relayAfter - relayBefore) / 1024.0;
        const double plainGrowthMib = static_cast<double>(plainAfter - plainBefore) / 1024.0;
        state.counters["rss_growth_MiB"] = growthMib;
        state.counters["anchor_rss_growth_MiB"] = plainGrowthMib;
        state.counters["rss_start_MiB"] = static_cast<double>(relayBefore) / 1024.0;
        state.counters["rss_peak_MiB"] = static_cast<double>(relayPeak) / 1024.0;
        state.counters["ms_per_edit"] = msPerEdit;
        state.counters["anchor_bare_ms"] = bareMs;
        state.counters["body_bytes"] = static_cast<double>(relay.lastBodyBytes());
        const bool ok = failure.empty() && failures == 0;
        addTableRow({"server RSS growth over 1,000 relayed 2 MiB edits (MiB)", format("%.1f", growthMib),
                     format("%.1f (1,000 GET /auth/me/)", plainGrowthMib), format("%+.1f MiB", growthMib - plainGrowthMib),
                     "<= 64 MiB", ok && growthMib <= 64});
        addTableRow({"  RSS after warm-up / highest sampled / after (MiB)",
                     format("%.1f", static_cast<double>(relayBefore) / 1024.0) + " / "
                         + format("%.1f", static_cast<double>(relayPeak) / 1024.0) + " / "
                         + format("%.1f", static_cast<double>(relayAfter) / 1024.0),
                     "-", "-", "(for scale)", ok});
        addTableRow({"  relayed edit: publish, state.changed, fetch (ms)", format("%.1f", msPerEdit),
                     format("%.1f (bare parse + serialize)", bareMs), format("%.1f", msPerEdit / bareMs), "(for scale)",
                     ok});
    }
}
BENCHMARK(BM_RelayMemory)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace orvane::bench::server

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--anchor-serve") == 0)
        return orvane::bench::server::anchorServe(std::stoul(argv[2]), std::stoi(argv[3]));
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orvane::bench::server::printTable();
    return 0;
}

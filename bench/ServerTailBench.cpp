// The slowest requests of many connections (part of orvane_bench_server), beside Debian's nginx
// answering the same load in the same run.
//
// BM_AuthMeTail: orvane-server with --threads 8 and its defaults; 1,000 keep-alive connections
//   (50 from each of 20 loopback addresses, 50 to each of 20 sign-ins) open at once and then send
//   GET /api/v1/auth/me/ one after another (a closed loop) for 15 s, from 8 client threads with an
//   event loop each, as load tools drive a server. Every request is timed from its send, and a
//   connection's first one from the moment it began to connect: a client that waits to be taken in
//   waits as long as one whose request waits to be answered. Figures: p50, p99 and the longest
//   time; p99 over p50; the requests answered after 5 s or still unanswered 5 s after they were
//   sent when the run ends; requests per second. Anchor: nginx with 8 workers answering a fixed
//   reply of the same size to the same load, the two alternating, quiet and with a busy loop on
//   every core beside them, two rounds each (the worse one reported). Goals: p99 <= 10x p50 and no
//   request left unanswered for 5 s. /0 on the embedded store, /1 on PostgreSQL (a private cluster
//   as the tests make it, on its Unix socket).
//   build/bin/orvane_bench_server --benchmark_filter=BM_AuthMeTail

#include "ServerBenchSupport.h"
#include "support/TestPostgres.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace orvane::bench::server {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 1000;
constexpr int kSignIns = 20;
constexpr int kServerThreads = 8;
constexpr int kClientThreads = 8;
constexpr int kRounds = 2;
constexpr auto kRun = 15s;
constexpr auto kUnanswered = 5s;
constexpr double kTailGoal = 10; // p99 over p50

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct TailFigures {
    Spread latency;
    double rate = 0;
    std::uint64_t late = 0; // answered after kUnanswered, or still waiting that long at the end
    std::uint64_t failures = 0;

    double ratio() const { return latency.p50 > 0 ? latency.p99 / latency.p50 : 0; }
    bool met() const { return failures == 0 && late == 0 && ratio() <= kTailGoal; }
};

// One client thread's share: its connections run on its own loop, so what they record needs no lock.
struct ClientShare {
    asio::io_context loop{1};
    std::vector<double> latenciesMs;
    std::uint64_t failures = 0;
};

// One connection: opens, then sends the next request as soon as the last one is answered.
// `waitingSince` holds when its request in flight was sent (0: none), for the count at the end.
asio::awaitable<void> tailConnection(tcp::endpoint server, const std::string& request, asio::ip::address from,
                                     std::atomic<std::int64_t>& waitingSince, ClientShare& share,
                                     const std::atomic<bool>& stop)
{
    std::int64_t since = steadyNs();
    waitingSince = since;
    try {
        tcp::socket socket = co_await asyncConnectFrom(server, from);
        std::string buffer;
        while (!stop) {
            const Answer answer = co_await asyncExchange(socket, buffer, request);
            const std::int64_t now = steadyNs();
            share.latenciesMs.push_back(static_cast<double>(now - since) / 1e6);
            if (answer.status != 200)
                ++share.failures;
            since = now;
            waitingSince = since;
        }
    } catch (const std::exception&) {
        ++share.failures;
    }
    waitingSince = 0;
}

TailFigures tailLoad(tcp::endpoint server, const std::vector<std::string>& requests,
                     const std::vector<asio::ip::address>& sources)
{
    std::vector<std::atomic<std::int64_t>> waiting(requests.size());
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<ClientShare>> shares;
    for (int t = 0; t < kClientThreads; ++t)
        shares.push_back(std::make_unique<ClientShare>());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ClientShare& share = *shares[i % shares.size()];
        asio::co_spawn(share.loop,
                       tailConnection(server, requests[i], sources[i % sources.size()], waiting[i], share, stop),
                       asio::detached);
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& share : shares)
        threads.emplace_back([&loop = share->loop] { loop.run(); });
    std::this_thread::sleep_for(kRun);
    const std::int64_t end = steadyNs();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    TailFigures figures;
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kUnanswered).count();
    for (const auto& since : waiting) {
        const std::int64_t sent = since.load();
        if (sent != 0 && end - sent >= limit)
            ++figures.late;
    }
    stop = true;
    for (auto& share : shares)
        share->loop.stop();
    for (std::thread& thread : threads)
        thread.join();
    std::vector<double> all;
    for (const auto& share : shares) {
        all.insert(all.end(), share->latenciesMs.begin(), share->latenciesMs.end());
        figures.failures += share->failures;
    }
    const double lateMs = std::chrono::duration<double, std::milli>(kUnanswered).count();
    figures.late += static_cast<std::uint64_t>(std::count_if(all.begin(), all.end(), [&](double ms) { return ms >= lateMs; }));
    figures.rate = static_cast<double>(all.size()) / seconds;
    figures.latency = spreadOf(std::move(all));
    return figures;
}

// The worse of rounds: the one with more requests left waiting, then the longer tail.
TailFigures worse(const std::vector<TailFigures>& rounds)
{
    return *std::max_element(rounds.begin(), rounds.end(), [](const TailFigures& a, const TailFigures& b) {
        return std::make_pair(a.late + a.failures, a.ratio()) < std::make_pair(b.late + b.failures, b.ratio());
    });
}

std::string spreadText(const Spread& spread)
{
    return format("%.1f", spread.p50) + " / " + format("%.1f", spread.p99) + " / " + format("%.1f", spread.max);
}

void BM_AuthMeTail(benchmark::State& state)
{
    const bool onPostgres = state.range(0) == 1;
    for (auto _ : state) {
        std::unique_ptr<orvane::server::test::PostgresCluster> cluster;
        orvane::server::test::TempFolder shared;
        std::vector<std::string> storeArguments;
        if (onPostgres) {
            try {
                cluster = std::make_unique<orvane::server::test::PostgresCluster>();
            } catch (const std::exception& error) {
                state.SkipWithError(error.what());
                return;
            }
            storeArguments = {"--database", cluster->address(), "--files", (shared.path() / "files").string()};
        }
        ServerRun server({"--threads", std::to_string(kServerThreads)}, storeArguments);
        const std::string password = "bench password";
        server.createUser("probe", password);
        Answer me;
        const std::vector<std::string> tokens = signIns(server, "probe", password, kSignIns, me);
        if (tokens.empty()) {
            state.SkipWithError("sign-in or /auth/me failed");
            return;
        }
        const auto nginx = startNginxWith(server.scratch() / "nginx", kServerThreads,
                                          "location / { default_type application/json; return 200 '"
                                              + std::string(me.body.size(), 'x') + "'; }");
        std::vector<asio::ip::address> sources;
        std::vector<std::string> requests;
        for (int i = 0; i < kSignIns; ++i)
            sources.push_back(loopbackAddress(41, i));
        for (int i = 0; i < kConnections; ++i)
            requests.push_back(requestBytes("GET", "/api/v1/auth/me/", {},
                                            tokens[static_cast<std::size_t>(i / (kConnections / kSignIns))]));
        // Connection i comes from sources[i % 20] and signs in as tokens[i / 50]: each address
        // holds 50 connections of 20 sign-ins, within what one address and one sign-in may hold.
        for (const bool busy : {false, true}) {
            std::unique_ptr<BusyLoops> loops;
            if (busy)
                loops = std::make_unique<BusyLoops>();
            std::vector<TailFigures> served;
            std::vector<TailFigures> anchored;
            for (int round = 0; round < kRounds; ++round) {
                if (nginx && round % 2 == 1)
                    anchored.push_back(tailLoad(nginx->endpoint(), requests, sources));
                served.push_back(tailLoad(server.endpoint(), requests, sources));
                if (nginx && round % 2 == 0)
                    anchored.push_back(tailLoad(nginx->endpoint(), requests, sources));
            }
            const TailFigures figures = worse(served);
            const std::string configuration = std::string(onPostgres ? "PostgreSQL" : "embedded store")
                + (busy ? ", a busy loop on every core" : ", quiet");
            const std::string suffix = busy ? "_busy" : "_quiet";
            state.counters["p50_ms" + suffix] = figures.latency.p50;
            state.counters["p99_ms" + suffix] = figures.latency.p99;
            state.counters["max_ms" + suffix] = figures.latency.max;
            state.counters["late" + suffix] = static_cast<double>(figures.late);
            state.counters["failures" + suffix] = static_cast<double>(figures.failures);
            state.counters["req_per_s" + suffix] = figures.rate;
            const auto withAnchor = [&](const std::string& own, const std::string& anchor) {
                std::string text = own;
                text.append(" (").append(nginx ? anchor : std::string("no nginx")).append(")");
                return text;
            };
            const TailFigures bare = nginx ? worse(anchored) : TailFigures{};
            if (nginx) {
                state.counters["nginx_p99_ms" + suffix] = bare.latency.p99;
                state.counters["nginx_late" + suffix] = static_cast<double>(bare.late);
            }
            addComparison("GET /auth/me/, 1000 connections, 8 threads: p50 / p99 / max ms (nginx)", configuration,
                          withAnchor(spreadText(figures.latency), spreadText(bare.latency)), "-");
            addComparison("  p99 over p50 (nginx)", configuration,
                          withAnchor(format("%.1f", figures.ratio()), format("%.1f", bare.ratio())), "<= 10");
            addComparison("  requests unanswered for 5 s (nginx)", configuration,
                          withAnchor(std::to_string(figures.late), std::to_string(bare.late)), "0");
            std::string rates = withAnchor(format("%.0f", figures.rate), format("%.0f", bare.rate));
            if (nginx)
                rates.append(" ").append(format("%.2f", figures.rate / bare.rate));
            addComparison("  req/s (nginx), ratio", configuration, rates, "(for scale)");
            addComparison("  failed requests (nginx)", configuration,
                          withAnchor(std::to_string(figures.failures), std::to_string(bare.failures)), "0");
            addComparison("  goal met", configuration, figures.met() ? "yes" : "no", "yes");
        }
    }
}
BENCHMARK(BM_AuthMeTail)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace orvane::bench::server

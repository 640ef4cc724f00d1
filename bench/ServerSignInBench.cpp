// Sign-ins that arrive together (part of orvane_bench_server).
//
// BM_SignInBurst/N/B: orvane-server with its defaults (the password hash's cost, the hashes at once
//   its log names, 5 s of patience); N approved accounts (20 and 200), each signing in from a
//   loopback address of its own, all sent at one moment and the first since the server started, as
//   a team after a restart or a class at nine would. Each does what the program does: on 503 with Retry-After it waits that long and
//   asks again. Figures: the time to the first and to the last answer of the first tries (200, or
//   503 with Retry-After), their p50 and p99, how many were turned away, and the time until every
//   one was signed in; the server's resident memory before, at its peak, and 1, 2, 5 and 10 s
//   after the last answer. Anchors in the same run, in the same conditions: one sign-in alone
//   (the median of 5), and the hashing work itself, N bare scrypt hashes of the same cost
//   (OpenSSL, as the server calls it) on as many threads as the server hashes at once. Goals: the
//   first answer <= 2x one sign-in; every first try answered within 10 s; all signed in within 2x
//   the bare hashing. Quiet (B = 0) and with a busy loop on each of 8 cores beside it (B = 1).
//   build/bin/orvane_bench_server --benchmark_filter=BM_SignInBurst

#include "ServerBenchSupport.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace orvane::bench::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kAnsweredWithin = 10s;
const std::string kPassword = "bench password";

// The hashes at once the server's log names at start; 0 when it names none.
int hashesAtOnce(const std::filesystem::path& log)
{
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string all = text.str();
    static const std::regex line("password hashes: ([0-9]+) at once");
    return std::regex_search(all, match, line) ? std::stoi(match[1]) : 0;
}

// `count` scrypt hashes at the server's default cost (N = 2^15, r = 8, p = 1) on `threads`
// threads, as the server hashes; the time they took (ms).
double bareHashing(int count, int threads)
{
    std::atomic<int> next{0};
    const Clock::time_point begin = Clock::now();
    inParallel(threads, threads, [&](int) {
        unsigned char out[32];
        const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        while (next++ < count) {
            if (EVP_PBE_scrypt("bench password", 14, salt, sizeof salt, std::uint64_t{1} << 15, 8, 1,
                               (std::uint64_t{33} << 20), out, sizeof out)
                != 1)
                throw std::runtime_error("scrypt failed");
        }
    });
    return msBetween(begin, Clock::now());
}

struct Burst {
    std::vector<double> firstMs;    // the first try's answer, from the moment all were sent
    std::vector<double> signedInMs; // signed in, retries included
    int turnedAway = 0;             // first tries answered 503 with Retry-After
    int failures = 0;               // anything else
    Clock::time_point lastAnswer;
};

Burst signInTogether(const ServerRun& server, int count)
{
    Burst burst;
    burst.firstMs.assign(static_cast<std::size_t>(count), 0);
    burst.signedInMs.assign(static_cast<std::size_t>(count), 0);
    std::mutex mutex;
    Clock::time_point start;
    std::barrier ready(count, [&start]() noexcept { start = Clock::now(); });
    inParallel(count, count, [&](int i) {
        auto link = std::make_unique<HttpLink>(server.endpoint(), loopbackAddress(4, i));
        const std::string request =
            requestBytes("POST", "/api/v1/auth/login/",
                         json::serialize(json::object{{"identifier", format("burst%03.0f", i)},
                                                      {"password", kPassword},
                                                      {"client_name", "Orvane"}}));
        ready.arrive_and_wait();
        for (int tries = 0;; ++tries) {
            Answer answer;
            try {
                answer = link->exchange(request);
            } catch (const std::exception&) {
                link = std::make_unique<HttpLink>(server.endpoint(), loopbackAddress(4, i));
                answer = link->exchange(request);
            }
            const Clock::time_point now = Clock::now();
            std::unique_lock lock(mutex);
            burst.lastAnswer = std::max(burst.lastAnswer, now);
            if (tries == 0) {
                burst.firstMs[static_cast<std::size_t>(i)] = msBetween(start, now);
                if (answer.status == 503 && answer.retryAfter > 0)
                    ++burst.turnedAway;
            }
            if (answer.status == 200) {
                burst.signedInMs[static_cast<std::size_t>(i)] = msBetween(start, now);
                return;
            }
            if (answer.status != 503 || answer.retryAfter <= 0 || tries > 100) {
                ++burst.failures;
                return;
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::seconds(answer.retryAfter));
        }
    });
    return burst;
}

// The server's resident memory (MB) every 20 ms until `stop`; the highest reading.
class MemoryWatch {
public:
    explicit MemoryWatch(int pid)
    {
        thread_ = std::thread([this, pid] {
            while (!stop_) {
                peakKib_ = std::max(peakKib_.load(), procStatusKib(pid, "VmRSS"));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~MemoryWatch()
    {
        stop_ = true;
        thread_.join();
    }
    double peakMb() const { return static_cast<double>(peakKib_.load()) / 1000.0; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> peakKib_{0};
    std::thread thread_;
};

double residentMb(int pid)
{
    return static_cast<double>(procStatusKib(pid, "VmRSS")) / 1000.0;
}

void BM_SignInBurst(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const bool busy = state.range(1) != 0;
    const std::string condition = busy ? "8 busy loops" : "quiet";
    for (auto _ : state) {
        ServerRun server;
        inParallel(count, 7, [&](int i) { server.createUser(format("burst%03.0f", i), kPassword); });
        const int width = hashesAtOnce(server.logFile());
        if (width <= 0) {
            state.SkipWithError("the server's log names no hashes at once");
            return;
        }
        std::unique_ptr<BusyLoops> loops;
        if (busy)
            loops = std::make_unique<BusyLoops>(8);
        std::this_thread::sleep_for(3s); // the memory upkeep's look after the accounts were made
        const double freshMb = residentMb(server.pid());

        // The first sign-ins since the server started, as after a restart: it has timed no hash.
        Burst burst;
        double peakMb = 0;
        {
            MemoryWatch watch(server.pid());
            burst = signInTogether(server, count);
            peakMb = watch.peakMb();
        }
        std::vector<double> after;
        for (const auto mark : {1s, 2s, 5s, 10s}) {
            std::this_thread::sleep_until(burst.lastAnswer + mark);
            after.push_back(residentMb(server.pid()));
        }

        // The anchors: one sign-in alone, as often as it takes to have a median, and the bare hashes.
        std::vector<double> alone;
        {
            HttpLink link(server.endpoint());
            for (int i = 0; i < 5; ++i) {
                const Clock::time_point begin = Clock::now();
                if (signIn(link, "burst000", kPassword).empty()) {
                    state.SkipWithError("a sign-in alone failed");
                    return;
                }
                alone.push_back(msBetween(begin, Clock::now()));
            }
        }
        const double oneMs = median(alone);
        const double bareMs = bareHashing(count, width);
        loops.reset();

        const Spread first = spreadOf(burst.firstMs);
        const double firstMs = *std::min_element(burst.firstMs.begin(), burst.firstMs.end());
        const double allMs = *std::max_element(burst.signedInMs.begin(), burst.signedInMs.end());
        const double firstInMs = *std::min_element(burst.signedInMs.begin(), burst.signedInMs.end());
        const double goalAllMs = 2.0 * bareMs;
        state.counters["one_ms"] = oneMs;
        state.counters["first_ms"] = firstMs;
        state.counters["last_first_try_ms"] = first.max;
        putSpread(state, "first_try", first);
        state.counters["turned_away"] = burst.turnedAway;
        state.counters["failures"] = burst.failures;
        state.counters["first_signed_in_ms"] = firstInMs;
        state.counters["all_signed_in_ms"] = allMs;
        state.counters["bare_hashing_ms"] = bareMs;
        state.counters["hashes_at_once"] = width;
        const std::string what = std::to_string(count) + " sign-ins at once, " + condition;
        addTableRow({what + ": first answer (ms)", format("%.0f", firstMs), format("%.0f", oneMs) + " alone",
                     format("%.2fx", firstMs / oneMs), "<= 2x", firstMs <= 2 * oneMs});
        addTableRow({"  first signed in (ms)", format("%.0f", firstInMs), format("%.0f", oneMs) + " alone",
                     format("%.2fx", firstInMs / oneMs), "(for scale)", true});
        addTableRow({"  first tries: last answer / p50 / p99 (ms), turned away",
                     format("%.0f", first.max) + " / " + format("%.0f", first.p50) + " / " + format("%.0f", first.p99)
                         + ", " + std::to_string(burst.turnedAway) + " of " + std::to_string(count),
                     "-", "-", "last <= 10000",
                     burst.failures == 0 && first.max <= std::chrono::duration<double, std::milli>(kAnsweredWithin).count()});
        addTableRow({"  all signed in, with the program's retry (ms)", format("%.0f", allMs),
                     format("%.0f", bareMs) + " bare, " + std::to_string(width) + " at once",
                     format("%.2fx", allMs / bareMs), "<= 2x", burst.failures == 0 && allMs <= goalAllMs});
        addTableRow({"  resident MB: fresh, peak, +1 s, +2 s, +5 s, +10 s",
                     format("%.1f", freshMb) + ", " + format("%.1f", peakMb) + ", " + format("%.1f", after[0]) + ", "
                         + format("%.1f", after[1]) + ", " + format("%.1f", after[2]) + ", " + format("%.1f", after[3]),
                     "-", "-", "(for the README)", true});
    }
}
BENCHMARK(BM_SignInBurst)
    ->Args({20, 0})
    ->Args({200, 0})
    ->Args({20, 1})
    ->Args({200, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace orvane::bench::server

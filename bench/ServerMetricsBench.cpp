// What counting a request costs orvane-server: recordRequest (the route's counter and latency
// histogram, found through the thread's own cache), per call, on 1 and 4 threads counting the
// same routes at once. Anchor in the same run: one relaxed atomic add per call, the least any
// counter costs. Goal: under 200 ns per request on one thread, a small part of the microseconds
// a request takes.

#include "front/MetricsListener.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>

namespace {

using namespace orvane::server;

const std::array<std::string, 4> kRoutes{"/api/v1/auth/me/", "/api/v1/assets/{id}/", "/healthz",
                                         "/api/v1/interop/connections/{id}/state/"};

void BM_RecordRequest(benchmark::State& state)
{
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        recordRequest("GET", kRoutes[i % kRoutes.size()], 200, std::chrono::microseconds(i % 4000));
        ++i;
    }
    state.counters["ns_per_request"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordRequest)->Threads(1)->Threads(4)->UseRealTime();

std::atomic<std::uint64_t> anchorCount{0};

void BM_AnchorAtomicAdd(benchmark::State& state)
{
    for (auto _ : state)
        anchorCount.fetch_add(1, std::memory_order_relaxed);
    state.counters["ns_per_request"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnchorAtomicAdd)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace orvane::bench {

// Every MB/s figure is the counter "MB": megabytes (10^6) per second.
inline void reportRate(benchmark::State& state, std::uint64_t bytesPerIteration)
{
    const auto total = static_cast<double>(bytesPerIteration) * static_cast<double>(state.iterations());
    state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

// What a benchmark of large projects runs: 100,000 and 2,000,000 lamps, three runs each, timed by
// the benchmark itself (each run is paired with its anchor).
inline void largeProjectRuns(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("lamps")->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}

} // namespace orvane::bench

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

} // namespace orvane::bench

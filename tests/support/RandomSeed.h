#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace orvane::test {

// Seeds for a randomised test: 1 to count - 1, which every run repeats, and one fresh seed per run
// so that runs keep exploring. Tests print the seed with any failure; ORVANE_TEST_SEED=<n> runs
// just that seed again.
inline std::vector<std::uint64_t> randomSeeds(std::uint64_t count)
{
    if (const char* fixed = std::getenv("ORVANE_TEST_SEED"))
        return {std::stoull(fixed)};
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed < count; ++seed)
        seeds.push_back(seed);
    std::random_device device;
    seeds.push_back(std::uint64_t{device()} << 32 | device());
    return seeds;
}

} // namespace orvane::test

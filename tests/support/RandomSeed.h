#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::test {

// Seeds for a randomised test: 1 to count, the same in every run so that a result can always be
// repeated. Tests print the seed with any failure; ORVANE_TEST_SEED=<n> runs just that seed, which
// also lets a developer explore further seeds by hand.
inline std::vector<std::uint64_t> randomSeeds(std::uint64_t count)
{
    if (const char* fixed = std::getenv("ORVANE_TEST_SEED"))
        return {std::stoull(fixed)};
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= count; ++seed)
        seeds.push_back(seed);
    return seeds;
}

} // namespace orvane::test

// When the server hands freed memory back to the system, looked at second by second as its
// upkeep sees it: resident memory and what the heaps hold free, in MiB.

#include "app/MemoryUpkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvane::server {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::uint64_t mib(double value)
{
    return static_cast<std::uint64_t>(value * kMiB);
}

struct Look {
    double resident;
    double heldFree;
    bool handBack;
    // After a hand-back: what is left.
    double residentAfter = 0;
    double freeAfter = 0;
};

struct Case {
    std::string what;
    double resident;
    double heldFree;
    std::vector<Look> looks;
};

TEST(HandBackRule, HandsBackAfterEachBurstAndNotWhileNothingHappens)
{
    const std::vector<Case> cases{
        {"a quiet server with small requests",
         100, 10,
         {{100.2, 10.3, false}, {100.1, 9.9, false}, {100.6, 10.4, false}, {100.3, 10.6, false}, {100.4, 10.2, false}}},
        // The heaps are already at their largest: the burst's memory comes from and goes back to
        // them, resident memory hardly moves, and one moment of the burst looked still.
        {"a burst that ends inside heaps at their largest, after a hand-back in its middle",
         100, 10,
         {{110, 5, false}, {110.5, 4, true, 108, 4}, {108.5, 2, false}, {109, 1, false}, {109.2, 1.5, false},
          {109.2, 40, true, 70, 40}, {70.2, 40, false}}},
        {"a burst that grows by the whole growth, and the still moment after it",
         100, 10,
         {{108, 6, false}, {120, 5, true, 115, 5}, {125, 2, false}, {125.3, 30, true, 90, 30}, {90.1, 30, false}}},
        {"a burst that grows by a quarter of the growth",
         100, 10,
         {{105, 10, false}, {105.2, 10, true, 101, 10}, {101.3, 10, false}}},
    };
    for (const Case& test : cases) {
        HandBackRule rule(16 * kMiB, mib(test.resident), mib(test.heldFree));
        for (std::size_t at = 0; at < test.looks.size(); ++at) {
            const Look& look = test.looks[at];
            ASSERT_EQ(rule.look(mib(look.resident), mib(look.heldFree)), look.handBack) << test.what << ", look " << at;
            if (look.handBack)
                rule.handedBack(mib(look.residentAfter), mib(look.freeAfter));
        }
    }
}

// Memory a burst left held (a pool grown to its concurrency) is released once the requests stop,
// whatever resident memory does: not while they come, not again while it stays quiet. The counter
// the upkeep reads is the test's clock: each of its looks during a burst finds many requests more.
TEST(MemoryUpkeep, ReleasesWhatTheBurstLeftHeldOnceTheRequestsStop)
{
    std::atomic<bool> bursting{false};
    std::atomic<int> looks{0};
    std::uint64_t served = 0; // on the upkeep's thread only
    std::atomic<int> released{0};
    const MemoryUpkeep upkeep([&] { ++released; },
                              [&] {
                                  ++looks;
                                  if (bursting)
                                      served += 1000;
                                  return served;
                              },
                              std::chrono::milliseconds(20));
    const auto waitForLooks = [&](int count) {
        const int until = looks.load() + count;
        while (looks.load() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const auto burstOf = [&](int lookCount) {
        bursting = true;
        waitForLooks(lookCount);
        const int during = released.load();
        bursting = false;
        return during;
    };
    waitForLooks(5);
    EXPECT_EQ(released.load(), 0) << "no burst, nothing to release";
    EXPECT_EQ(burstOf(5), 0) << "nothing is released while requests come";
    waitForLooks(3);
    EXPECT_EQ(released.load(), 1) << "the burst's end";
    waitForLooks(5);
    EXPECT_EQ(released.load(), 1) << "a quiet server is left alone";
    EXPECT_EQ(burstOf(3), 1);
    waitForLooks(3);
    EXPECT_EQ(released.load(), 2) << "each burst's end";
}

} // namespace
} // namespace orvane::server

#include "model/BulkMemory.h"
#include "model/IdSet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace orvane {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Released buffers serve later ones of at most their size, cut to fit; the whole of each buffer
// handed out can be written, and a kept buffer comes back with whatever it held.
TEST(BulkMemory, ReleasedBuffersServeLaterOnesOfAtMostTheirSize)
{
    // Larger than anything kept before (also by an earlier run of this test), so that the
    // stretch kept here is the one that fits.
    static std::size_t runs = 0;
    const std::size_t largeBytes = (61 + 4 * runs++) * kMiB;
    const std::size_t smallerBytes = largeBytes - 2 * kMiB + 1;
    char* large = static_cast<char*>(allocateBulk(largeBytes));
    std::memset(large, 0x5A, largeBytes);
    releaseBulk(large, largeBytes);

    char* smaller = static_cast<char*>(allocateBulk(smallerBytes));
    EXPECT_EQ(smaller, large);
    std::memset(smaller, 0x11, smallerBytes);
    char* larger = static_cast<char*>(allocateBulk(largeBytes)); // what was kept is now cut shorter
    EXPECT_NE(larger, large);
    std::memset(larger, 0x22, largeBytes);
    EXPECT_EQ(smaller[smallerBytes - 1], 0x11);
    releaseBulk(larger, largeBytes);
    releaseBulk(smaller, smallerBytes);
}

TEST(BulkMemory, BuffersTakenAndReleasedOnManyThreadsStayTheirOwn)
{
    std::vector<std::jthread> threads;
    std::vector<int> faults(8, 0);
    for (std::size_t t = 0; t < faults.size(); ++t)
        threads.emplace_back([t, &faults] {
            for (std::size_t round = 0; round < 40; ++round) {
                const std::size_t bytes = ((t + round) % 5 + 1) * 2 * kMiB + t;
                auto* data = static_cast<unsigned char*>(allocateBulk(bytes));
                const auto mark = static_cast<unsigned char>(t * 31 + round);
                std::memset(data, mark, bytes);
                std::this_thread::yield();
                for (std::size_t i = 0; i < bytes; i += 4093)
                    faults[t] += data[i] != mark;
                faults[t] += data[bytes - 1] != mark;
                releaseBulk(data, bytes);
            }
        });
    threads.clear();
    for (std::size_t t = 0; t < faults.size(); ++t)
        EXPECT_EQ(faults[t], 0) << "thread " << t;
}

// A set large enough for bulk memory, grown through stretches that still hold other bytes.
TEST(BulkMemory, ALargeIdSetIgnoresWhatItsMemoryHeldBefore)
{
    for (std::size_t mib : {2u, 4u, 8u, 16u, 32u}) {
        void* data = allocateBulk(mib * kMiB);
        std::memset(data, 0xFF, mib * kMiB);
        releaseBulk(data, mib * kMiB);
    }
    IdSet set;
    for (std::uint64_t id = 1; id <= 1'500'000; ++id)
        ASSERT_TRUE(set.insert(id * 7919));
    EXPECT_EQ(set.size(), 1'500'000u);
    EXPECT_TRUE(set.contains(7919));
    EXPECT_TRUE(set.contains(1'500'000ull * 7919));
    EXPECT_FALSE(set.contains(~std::uint64_t{0}));
    EXPECT_FALSE(set.contains(7919 + 1));
}

} // namespace
} // namespace orvane

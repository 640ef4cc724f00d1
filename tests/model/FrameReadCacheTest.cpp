/*
 * Checks a cache of decoded frames and unpacked blocks that share one byte budget. A caller names
 * an owner, an index and a size and passes a loader, which runs only when no matching entry is
 * there. Payloads that callers still hold cannot be evicted, so most tests drop the returned
 * pointer at once while others keep it to block eviction. The last tests cover threads: readers
 * sharing entries, one waiting for another's load, and waiting until no reader is busy.
 */
#include "model/FrameReadCache.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace orvane {
namespace {

using test::errorOf;

// Each token holds the same value 0, so owners are told apart by the token's identity and not by
// what it contains.
CacheOwnerToken newOwner() { return std::make_shared<const unsigned char>(0); }

// Builds a loader whose list has no spare capacity, which the cache insists on. The optional
// counter is kept as a pointer, so it must outlive the loader.
std::function<SharedColors()> colorsOf(std::size_t count, int* calls = nullptr)
{
    return [count, calls] {
        if (calls)
            ++*calls;
        return std::make_shared<const ColorList>(count);
    };
}

std::function<SharedBytes()> bytesOf(std::size_t count)
{
    return [count] { return std::make_shared<const ByteList>(count); };
}

TEST(FrameReadCache, HitsAreServedWithoutLoading)
{
    FrameReadCache cache;
    const auto owner = newOwner();
    int calls = 0;
    const SharedColors first = cache.getFrame(owner, 3, 100, colorsOf(100, &calls));
    const SharedColors again = cache.getFrame(owner, 3, 100, colorsOf(100, &calls));
    EXPECT_EQ(first, again);
    EXPECT_EQ(calls, 1);
    // A colour takes five bytes, so 100 lamps are charged as 500.
    EXPECT_EQ(cache.usedBytes(), 500u);

    // Another owner and a block of the same index are different entries.
    cache.getFrame(newOwner(), 3, 100, colorsOf(100, &calls));
    cache.getBlock(owner, 3, 64, bytesOf(64));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(cache.entryCount(), 3u);
    // Two frames of 500 bytes and one block of 64.
    EXPECT_EQ(cache.usedBytes(), 1064u);
}

TEST(FrameReadCache, SizeLimitsAndInvalidPayloads)
{
    FrameReadCache cache;
    const auto owner = newOwner();
    // The largest frame that fits: 26,843,545 colours of 5 bytes are 134,217,725 bytes, three
    // short of 128 MiB. One more lamp goes over.
    EXPECT_EQ(errorOf([&] { cache.getFrame(owner, 0, 26'843'545, colorsOf(26'843'545)); }), "");
    // The loader would give a wrong count, yet the budget message is expected: the declared size
    // is judged before the payload.
    EXPECT_EQ(errorOf([&] { cache.getFrame(owner, 1, 26'843'546, colorsOf(1)); }), "单帧超过缓存预算。");
    EXPECT_EQ(errorOf([&] { cache.getBlock(owner, 0, kFrameReadCacheBytes + 1, bytesOf(1)); }),
              "解压块超过缓存预算。");

    // The list has the right size but room for 20 colours, so it would occupy more memory than the
    // 50 bytes charged for it.
    EXPECT_EQ(errorOf([&] {
                  cache.getFrame(owner, 2, 10, [] {
                      auto list = std::make_shared<ColorList>(10);
                      list->reserve(20);
                      return SharedColors(list);
                  });
              }),
              "无效的帧缓存载荷。");
    EXPECT_EQ(errorOf([&] { cache.getFrame(owner, 2, 10, colorsOf(9)); }), "无效的帧缓存载荷。");
    EXPECT_EQ(errorOf([&] { cache.getFrame(owner, 2, 10, [] { return SharedColors(); }); }), "无效的帧缓存载荷。");
    EXPECT_EQ(errorOf([&] {
                  cache.getBlock(owner, 2, 10, [] {
                      auto list = std::make_shared<ByteList>(10);
                      list->reserve(11);
                      return SharedBytes(list);
                  });
              }),
              "无效的解压块载荷。");
    EXPECT_LE(cache.usedBytes(), cache.budgetBytes());
}

TEST(FrameReadCache, HeldEntriesAreNeverEvicted)
{
    FrameReadCache cache;
    const auto owner = newOwner();
    constexpr std::size_t k64MiB = 64u << 20;
    // Two held blocks of 64 MiB fill the budget. A third can only fail, and the failure must leave
    // the used bytes as they were.
    SharedBytes a = cache.getBlock(owner, 0, k64MiB, bytesOf(k64MiB));
    SharedBytes b = cache.getBlock(owner, 1, k64MiB, bytesOf(k64MiB));
    EXPECT_EQ(errorOf([&] { cache.getBlock(owner, 2, k64MiB, bytesOf(k64MiB)); }),
              "帧缓存正在被其他任务使用，请稍后重试。");
    EXPECT_EQ(cache.usedBytes(), 2 * k64MiB);

    a.reset();
    b.reset();
    // With the holders gone, one eviction makes enough room, so the new block and block 1 remain.
    const SharedBytes c = cache.getBlock(owner, 2, k64MiB, bytesOf(k64MiB));
    EXPECT_EQ(cache.entryCount(), 2u);
    // The older block went; block 1 is still cached.
    int loads = 0;
    cache.getBlock(owner, 1, k64MiB, [&] {
        ++loads;
        return std::make_shared<const ByteList>(k64MiB);
    });
    EXPECT_EQ(loads, 0);
}

TEST(FrameReadCache, EvictsLeastRecentlyUsedAndStaysWithinBudget)
{
    FrameReadCache cache;
    const auto owner = newOwner();
    // 26 frames take 130,000,000 bytes; a 27th would pass the budget of 134,217,728.
    constexpr std::size_t lamps = 1'000'000; // 5 MB a frame: 26 fit
    for (std::uint64_t i = 0; i < 26; ++i)
        cache.getFrame(owner, i, lamps, colorsOf(lamps));
    cache.getFrame(owner, 0, lamps, colorsOf(lamps)); // touch frame 0
    // Adds 14 frames, which push out the 14 least recently used, 1 to 14. Frame 0 is spared only
    // because it was just read again.
    for (std::uint64_t i = 26; i < 40; ++i) {
        cache.getFrame(owner, i, lamps, colorsOf(lamps));
        EXPECT_LE(cache.usedBytes(), cache.budgetBytes());
    }
    int loads = 0;
    cache.getFrame(owner, 0, lamps, colorsOf(lamps, &loads));
    EXPECT_EQ(loads, 0) << "a recently used frame was evicted";
    cache.getFrame(owner, 1, lamps, colorsOf(lamps, &loads));
    EXPECT_EQ(loads, 1) << "the least recently used frame stayed";
}

TEST(FrameReadCache, ConcurrentReadersAgreeOnEntries)
{
    FrameReadCache cache;
    const auto owner = newOwner();
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // 7 and 50 share no factor, so each thread goes through all 50 indexes every 50
                // steps, in an order shifted by its number.
                const std::uint64_t index = static_cast<std::uint64_t>((i * 7 + t) % 50);
                // The size depends on the index, so being handed another index's entry shows up as
                // a wrong count.
                const std::size_t count = 1000 + index;
                const SharedColors colors = cache.getFrame(owner, index, count, colorsOf(count));
                if (colors->size() != count)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // The 50 small frames stay far below the budget, so nothing is evicted and each index leaves
    // exactly one entry.
    EXPECT_EQ(cache.entryCount(), 50u);
}

// Two readers wanting one block at once: the second waits for the first one's load instead of
// loading the block again; when that load fails, the waiting reader loads it itself.
TEST(FrameReadCache, AnEntryBeingLoadedIsWaitedForRatherThanLoadedAgain)
{
    for (const bool firstFails : {false, true}) {
        SCOPED_TRACE(firstFails ? "the first load fails" : "the first load succeeds");
        FrameReadCache cache;
        const auto owner = newOwner();
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> secondLoads{0};
        SharedBytes first;
        SharedBytes second;
        std::string firstError;
        std::thread a([&] {
            // The exception must be caught inside the thread, as one that escapes a thread
            // function ends the program.
            try {
                first = cache.getBlock(owner, 7, 64, [&]() -> SharedBytes {
                    // Signals that the load has begun, then holds it open until the test lets go,
                    // so the entry stays in its loading state meanwhile.
                    entered.set_value();
                    released.wait();
                    if (firstFails)
                        throw std::runtime_error("read failed");
                    return std::make_shared<const ByteList>(64);
                });
            } catch (const std::exception& error) {
                firstError = error.what();
            }
        });
        // Starting the second reader only after this point makes sure that the first one owns the
        // load.
        entered.get_future().wait();
        std::thread b([&] {
            second = cache.getBlock(owner, 7, 64, [&] {
                ++secondLoads;
                return std::make_shared<const ByteList>(64);
            });
        });
        // Time for the second reader to reach the cache; were it to load, it would do so now.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(secondLoads.load(), 0);
        // Must come before the joins: the first reader waits for this signal and the second for
        // the first, so joining earlier would hang.
        release.set_value();
        a.join();
        b.join();
        // The results are plain variables written by the threads, so they are read only after both
        // joins.
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(cache.entryCount(), 1u);
        if (firstFails) {
            // The error reaches only the reader whose loader threw; the other runs its own loader
            // once and gets a block.
            EXPECT_EQ(firstError, "read failed");
            EXPECT_EQ(secondLoads.load(), 1);
        } else {
            EXPECT_EQ(first, second);
            EXPECT_EQ(secondLoads.load(), 0);
        }
    }
}

TEST(FrameReadCache, WaitUntilIdle)
{
    FrameReadCache cache;
    int ticks = 0;
    // With no busy reader the wait returns without calling its callback.
    cache.waitUntilIdle([&] { ++ticks; });
    EXPECT_EQ(ticks, 0);

    auto shared = std::make_shared<FrameReadCache>();
    // The guard counts as one busy reader for as long as it lives.
    auto guard = std::make_unique<BusyReaderGuard>(shared);
    EXPECT_EQ(shared->busyReaders.load(), 1);
    // Ends the guard from another thread, since this one is about to block in the wait, which must
    // call its callback meanwhile.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        guard.reset();
    });
    shared->waitUntilIdle([&] { ++ticks; });
    releaser.join();
    EXPECT_EQ(shared->busyReaders.load(), 0);
    EXPECT_GT(ticks, 0);
}

} // namespace
} // namespace orvane

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane::server {

// Sets the C library's allocator up for a service of many threads that runs for months: a few
// heaps shared by all threads rather than one per thread, each keeping the room of its busiest
// moment, and large buffers (request bodies, shared projects' states) mapped on their own and
// given back as soon as they are freed. Call before any thread starts; `busyThreads` is how many
// threads run requests at once (the event loops; 0: one per core).
void configureAllocator(int busyThreads);

// When to hand freed memory back, from what the process holds at each look (its resident bytes
// and the bytes its heaps hold free): during a burst, once resident memory grew by `growth` since
// the last hand-back; once it holds still, when the last hand-back was made while it moved, or when
// since then it grew by a quarter of `growth` or its heaps got that much back. The heaps' share is
// needed because a burst that ends inside heaps already at their largest leaves resident memory
// where it was: what the burst used is free again, and still resident.
class HandBackRule {
public:
    HandBackRule(std::uint64_t growth, std::uint64_t resident, std::uint64_t heldFree);
    // True: hand back now (and then say what is left with `handedBack`).
    bool look(std::uint64_t resident, std::uint64_t heldFree);
    void handedBack(std::uint64_t resident, std::uint64_t heldFree);

private:
    const std::uint64_t growth_;
    std::uint64_t last_;
    std::uint64_t lowestResident_;
    std::uint64_t lowestFree_;
    bool still_ = true;
    bool handedBackWhenStill_ = true;
};

// Hands back to the system what the allocator keeps freed after bursts, looking every `period` and
// deciding by `HandBackRule`. Memory that a burst left held rather than free (the store's pool of
// connections grown to the burst's concurrency) does not move resident memory when the burst ends:
// the requests tell that instead. The first look after a busy one with few requests (`served`
// counts them) calls `release`, then hands back. Runs until it goes.
class MemoryUpkeep {
public:
    explicit MemoryUpkeep(std::function<void()> release = {}, std::function<std::uint64_t()> served = {},
                          std::chrono::milliseconds period = std::chrono::seconds(1),
                          std::uint64_t growth = std::uint64_t{16} << 20);
    ~MemoryUpkeep();
    MemoryUpkeep(const MemoryUpkeep&) = delete;
    MemoryUpkeep& operator=(const MemoryUpkeep&) = delete;

private:
    void run();

    const std::function<void()> release_;
    const std::function<std::uint64_t()> served_;
    const std::chrono::milliseconds period_;
    const std::uint64_t growth_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace orvane::server

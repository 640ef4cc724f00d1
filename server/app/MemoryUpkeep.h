#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvane::server {

// Sets the C library's allocator up for a service of many threads that runs for months: a few
// heaps shared by all threads rather than one per thread, each keeping the room of its busiest
// moment, and large buffers (request bodies, shared projects' states) mapped on their own and
// given back as soon as they are freed. Call before any thread starts; `busyThreads` is how many
// threads run requests at once (the event loops; 0: one per core).
void configureAllocator(int busyThreads);

// Hands back to the system what the allocator keeps freed after bursts: it looks at the process's
// resident memory every `period` and returns the free pages once it grew by `growth` since it last
// did, or by a quarter of that once it holds still. Runs until it goes.
class MemoryUpkeep {
public:
    explicit MemoryUpkeep(std::chrono::milliseconds period = std::chrono::seconds(1),
                          std::uint64_t growth = std::uint64_t{16} << 20);
    ~MemoryUpkeep();
    MemoryUpkeep(const MemoryUpkeep&) = delete;
    MemoryUpkeep& operator=(const MemoryUpkeep&) = delete;

private:
    void run();

    const std::chrono::milliseconds period_;
    const std::uint64_t growth_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace orvane::server

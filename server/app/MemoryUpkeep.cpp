#include "app/MemoryUpkeep.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace orvane::server {

namespace {

// Above this a block is mapped on its own. Fixing it also stops the allocator from raising it
// after each large block freed, which put 2 MiB states back into the threads' heaps.
constexpr int kMappedFrom = 256 << 10;
// Free room at the top of the main heap beyond this goes back at once.
constexpr int kKeptAtTop = 1 << 20;

// The process's resident memory that no file backs, in bytes; 0 when it cannot be read.
std::uint64_t residentAnonymousBytes()
{
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    unsigned long long shared = 0;
    const int read = std::fscanf(file, "%llu %llu %llu", &size, &resident, &shared);
    std::fclose(file);
    if (read != 3 || shared > resident)
        return 0;
    return (resident - shared) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

void configureAllocator(int busyThreads)
{
    if (busyThreads <= 0)
        busyThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // By default each of the server's dozens of threads (loops, workers, hashing, derived files)
    // ends up with a heap of its own, each holding what its largest burst freed.
    mallopt(M_ARENA_MAX, std::max(2, busyThreads));
    mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
}

MemoryUpkeep::MemoryUpkeep(std::chrono::milliseconds period, std::uint64_t growth) : period_(period), growth_(growth)
{
    thread_ = std::thread([this] { run(); });
}

MemoryUpkeep::~MemoryUpkeep()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void MemoryUpkeep::run()
{
    // Freed room inside the heaps, between blocks still in use, goes back only when asked for:
    // during a burst once it grew by `growth`, and once things are still again. A hand-back in
    // the middle of a burst returns little, so the first still moment after one hands back again.
    constexpr std::uint64_t kStill = 1 << 20;
    std::uint64_t handedBack = residentAnonymousBytes();
    std::uint64_t last = handedBack;
    bool handedBackWhenStill = true;
    std::unique_lock lock(mutex_);
    while (!stop_.wait_for(lock, period_, [this] { return stopping_; })) {
        const std::uint64_t now = residentAnonymousBytes();
        const bool still = (now > last ? now - last : last - now) < kStill;
        last = now;
        handedBack = std::min(handedBack, now);
        const std::uint64_t grown = now - handedBack;
        if (grown >= growth_ || (still && (!handedBackWhenStill || grown >= growth_ / 4))) {
            malloc_trim(0);
            handedBack = last = residentAnonymousBytes();
            handedBackWhenStill = still;
        }
    }
}

} // namespace orvane::server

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

// What the heaps hold free (resident or not); blocks mapped on their own are not in it.
std::uint64_t heldFreeBytes()
{
    return mallinfo2().fordblks;
}

} // namespace

HandBackRule::HandBackRule(std::uint64_t growth, std::uint64_t resident, std::uint64_t heldFree)
    : growth_(growth), last_(resident), lowestResident_(resident), lowestFree_(heldFree)
{
}

bool HandBackRule::look(std::uint64_t resident, std::uint64_t heldFree)
{
    // A hand-back in the middle of a burst returns little, so the first still moment after one
    // hands back again.
    constexpr std::uint64_t kStill = 1 << 20;
    still_ = (resident > last_ ? resident - last_ : last_ - resident) < kStill;
    last_ = resident;
    lowestResident_ = std::min(lowestResident_, resident);
    lowestFree_ = std::min(lowestFree_, heldFree);
    const std::uint64_t grown = resident - lowestResident_;
    const std::uint64_t takenBack = heldFree - lowestFree_;
    return grown >= growth_
        || (still_ && (!handedBackWhenStill_ || grown >= growth_ / 4 || takenBack >= growth_ / 4));
}

void HandBackRule::handedBack(std::uint64_t resident, std::uint64_t heldFree)
{
    last_ = lowestResident_ = resident;
    lowestFree_ = heldFree;
    handedBackWhenStill_ = still_;
}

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

MemoryUpkeep::MemoryUpkeep(std::function<void()> release, std::function<std::uint64_t()> served,
                           std::chrono::milliseconds period, std::uint64_t growth)
    : release_(std::move(release)), served_(std::move(served)), period_(period), growth_(growth)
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
    // Freed room inside the heaps, between blocks still in use, goes back only when asked for.
    HandBackRule rule(growth_, residentAnonymousBytes(), heldFreeBytes());
    // A look with at most this many requests is a quiet one (a monitor's probes, a program's
    // keep-alives).
    constexpr std::uint64_t kQuiet = 16;
    std::uint64_t servedBefore = served_ ? served_() : 0;
    bool busy = false;
    std::unique_lock lock(mutex_);
    while (!stop_.wait_for(lock, period_, [this] { return stopping_; })) {
        const std::uint64_t served = served_ ? served_() : 0;
        const bool quiet = served - servedBefore <= kQuiet;
        servedBefore = served;
        const bool burstEnded = busy && quiet;
        busy = !quiet;
        const bool due = rule.look(residentAnonymousBytes(), heldFreeBytes());
        if (burstEnded || due) {
            if (release_ && burstEnded)
                release_();
            malloc_trim(0);
            rule.handedBack(residentAnonymousBytes(), heldFreeBytes());
        }
    }
}

} // namespace orvane::server

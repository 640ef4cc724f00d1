#include "model/BulkMemory.h"
#include "model/MemoryReturn.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvane {

#if defined(__linux__)

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Released stretches kept for the next buffers: a fresh page costs the kernel a fault and a
// clearing, and opening a design takes the same few large buffers again. Their pages are marked
// free, so the kernel takes them back when it needs memory instead of keeping them.
struct Kept {
    void* data;
    std::size_t length;
};
constexpr std::size_t kMostKept = 4;
std::mutex keptMutex;
Kept kept[kMostKept];
std::size_t keptCount = 0;

// A kept stretch of at least `length`, cut to it; null when none is.
void* takeKept(std::size_t length)
{
    std::lock_guard lock(keptMutex);
    std::size_t best = keptCount;
    for (std::size_t i = 0; i < keptCount; ++i)
        if (kept[i].length >= length && (best == keptCount || kept[i].length < kept[best].length))
            best = i;
    if (best == keptCount)
        return nullptr;
    const Kept found = kept[best];
    kept[best] = kept[--keptCount];
    if (found.length > length)
        ::munmap(static_cast<char*>(found.data) + length, found.length - length);
    return found.data;
}

} // namespace

void* allocateBulk(std::size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    const std::size_t length = roundUp(bytes, kHugePage);
    if (void* data = takeKept(length))
        return data;
    // Mapped one huge page wider than needed and trimmed to a huge-page boundary: the kernel
    // backs only aligned 2 MiB stretches with huge pages.
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    if (const std::size_t tail = start + kHugePage - aligned; tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    auto* data = reinterpret_cast<void*>(aligned);
    ::madvise(data, length, MADV_HUGEPAGE); // a hint: without huge pages the memory still serves
    return data;
}

void releaseBulk(void* data, std::size_t bytes) noexcept
{
    if (!data)
        return;
    const std::size_t length = roundUp(bytes, kHugePage);
    ::madvise(data, length, MADV_FREE);
    Kept dropped{data, length};
    {
        std::lock_guard lock(keptMutex);
        if (keptCount < kMostKept) {
            kept[keptCount++] = dropped;
            return;
        }
        // The smallest stretch goes: the large ones save the most.
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < kMostKept; ++i)
            if (kept[i].length < kept[smallest].length)
                smallest = i;
        if (kept[smallest].length < length)
            std::swap(kept[smallest], dropped);
    }
    ::munmap(dropped.data, dropped.length);
}

void returnFreedMemory() noexcept
{
    Kept dropped[kMostKept];
    std::size_t count = 0;
    {
        std::lock_guard lock(keptMutex);
        count = std::exchange(keptCount, 0);
        std::copy_n(kept, count, dropped);
    }
    for (std::size_t i = 0; i < count; ++i)
        ::munmap(dropped[i].data, dropped[i].length);
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

#else

void returnFreedMemory() noexcept {}

void* allocateBulk(std::size_t bytes)
{
    return bytes == 0 ? nullptr : ::operator new(bytes);
}

void releaseBulk(void* data, std::size_t) noexcept
{
    ::operator delete(data);
}

#endif

} // namespace orvane

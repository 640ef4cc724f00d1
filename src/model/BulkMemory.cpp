#include "model/BulkMemory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {

#if defined(__linux__)

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

} // namespace

void* allocateBulk(std::size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    // Mapped one huge page wider than needed and trimmed to a huge-page boundary: the kernel
    // backs only aligned 2 MiB stretches with huge pages.
    const std::size_t length = roundUp(bytes, kHugePage);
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
    if (data)
        ::munmap(data, roundUp(bytes, kHugePage));
}

#else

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

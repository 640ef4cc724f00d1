#include "model/LeafArena.h"

#include "model/PageWarmer.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orvane {
namespace {

// Blocks mapped and not yet given back, in this process.
std::atomic<std::size_t> liveBlocks{0};

// Address room is reserved this much at a time and backed block by block as it is used.
#if defined(__linux__)
constexpr std::size_t kRegionBytes = 16 * LeafBlock::kBytes;
#else
constexpr std::size_t kRegionBytes = LeafBlock::kBytes; // without a way to give part of a region back
#endif

#if defined(__linux__)

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// `bytes` (a whole number of blocks) on block boundaries, reserved but not yet backed, in huge
// pages where the system has them.
char* mapRegion(std::size_t bytes)
{
    void* mapped = ::mmap(nullptr, bytes + LeafBlock::kBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = roundUp(start, LeafBlock::kBytes);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    if (const std::size_t tail = start + LeafBlock::kBytes - aligned; tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE); // a hint only
    return reinterpret_cast<char*>(aligned);
}

void unmapRange(char* data, std::size_t bytes) noexcept { ::munmap(data, bytes); }

// Gives back the whole pages of [from, to): room no one will take, faulted in with its huge page.
void releaseRoom(char* from, char* to) noexcept
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (page == 0 || page == static_cast<std::uintptr_t>(-1))
        return;
    const std::uintptr_t start = roundUp(reinterpret_cast<std::uintptr_t>(from), page);
    const auto end = reinterpret_cast<std::uintptr_t>(to);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

#else

void releaseRoom(char*, char*) noexcept {}

char* mapRegion(std::size_t bytes)
{
    return static_cast<char*>(::operator new(bytes, std::align_val_t{LeafBlock::kBytes}));
}

void unmapRange(char* data, std::size_t) noexcept { ::operator delete(data, std::align_val_t{LeafBlock::kBytes}); }

#endif

} // namespace

std::size_t LeafBlock::liveCount() noexcept { return liveBlocks.load(std::memory_order_relaxed); }

void LeafBlock::unmap(LeafBlock* block) noexcept
{
    block->~LeafBlock();
    unmapRange(reinterpret_cast<char*>(block), kBytes);
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

LeafArena::~LeafArena()
{
    // The warmer may be faulting in what is given back below.
    if (warmer_)
        warmer_->stop();
    if (next_ != end_)
        unmapRange(next_, static_cast<std::size_t>(end_ - next_));
    // Only the arena takes room in its blocks, so the last one's room is left for good.
    if (!blocks_.empty())
        releaseRoom(blocks_.back()->next_, reinterpret_cast<char*>(blocks_.back()) + LeafBlock::kBytes);
    for (LeafBlock* block : blocks_) {
        block->close();
        block->release();
    }
}

void LeafArena::reserve()
{
    next_ = mapRegion(kRegionBytes);
    end_ = next_ + kRegionBytes;
    warmedTo_ = next_;
}

void LeafArena::warmAhead(char* block)
{
    if (!warmer_)
        return;
    // The next block: the one taken now is faulted in at once by its header.
    char* const from = std::max(warmedTo_, block + LeafBlock::kBytes);
    char* const to = std::min(end_, block + 2 * LeafBlock::kBytes);
    if (to > from) {
        warmer_->warm(from, static_cast<std::size_t>(to - from));
        warmedTo_ = to;
    }
}

LeafBlock* LeafArena::blockWithRoom(std::size_t bytes)
{
    if (bytes + sizeof(LeafBlock) > LeafBlock::kBytes)
        return nullptr; // a leaf this large takes the heap
    if (!blocks_.empty() && blocks_.back()->room() >= bytes)
        return blocks_.back();
    blocks_.reserve(blocks_.size() + 1);
    if (next_ == end_)
        reserve();
    char* const at = next_;
    next_ += LeafBlock::kBytes;
    warmAhead(at);
    auto* block = ::new (at) LeafBlock(at + sizeof(LeafBlock));
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    if (!blocks_.empty())
        blocks_.back()->close();
    blocks_.push_back(block);
    return block;
}

} // namespace orvane

#pragma once

#include "model/FramePayload.h"
#include "model/ProjectLimits.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane {

// Leaves new elements default-initialised: byte buffers that are filled right after they are
// made (file reads, decompression, packing) are not zero-filled first.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// `ByteList(n)` holds n unspecified bytes; `ByteList(n, 0)` is zeroed.
using ByteList = std::vector<unsigned char, DefaultInitAllocator<unsigned char>>;
using SharedBytes = std::shared_ptr<const ByteList>;
// Token that tells one frame store's entries from every other's.
using CacheOwnerToken = std::shared_ptr<const unsigned char>;

struct FrameCacheEntry {
    CacheOwnerToken owner;
    std::uint64_t index = 0; // frame index, or block index for a block entry
    SharedColors frame;
    SharedBytes block;
    std::uint64_t bytes = 0;
};

// Project-wide cache of decoded frames and decompressed blocks within one byte budget.
class FrameReadCache {
public:

    FrameReadCache() = default;
    FrameReadCache(const FrameReadCache&) = delete;
    FrameReadCache& operator=(const FrameReadCache&) = delete;

    SharedColors getFrame(const CacheOwnerToken& owner, std::uint64_t index,
                          std::uint64_t expectedCount, const std::function<SharedColors()>& loader);
    SharedBytes getBlock(const CacheOwnerToken& owner, std::uint64_t index,
                         std::uint64_t expectedBytes, const std::function<SharedBytes()>& loader);

    // Returns when no reader holds frame work on another thread; tick runs between 2 ms polls.
    void waitUntilIdle(const std::function<void()>& tick = {}) const;

    std::uint64_t budgetBytes() const { return budgetBytes_; }
    std::uint64_t usedBytes() const;
    std::size_t entryCount() const;

    // Readers that hand frame work to another thread raise this while it is pending.
    std::atomic<std::int32_t> busyReaders{0};

private:
    template <typename Value>
    std::shared_ptr<const Value> getEntry(const CacheOwnerToken& owner, std::uint64_t index,
                                          std::uint64_t expectedSize, std::uint64_t bytes,
                                          const std::function<std::shared_ptr<const Value>()>& loader,
                                          const char* tooLargeText, const char* invalidPayloadText);
    void makeRoom(std::uint64_t bytes); // with mutex_ held

    struct EntryKey {
        const void* owner;
        std::uint64_t index;
        bool block;
        friend bool operator==(const EntryKey&, const EntryKey&) = default;
    };
    struct EntryKeyHash {
        std::size_t operator()(const EntryKey& key) const noexcept;
    };
    static EntryKey keyOf(const FrameCacheEntry& entry);

    mutable std::mutex mutex_;
    std::list<FrameCacheEntry> entries_; // most recently used first
    // Finds an entry without walking the list, which can hold hundreds of thousands of small frames.
    std::unordered_map<EntryKey, std::list<FrameCacheEntry>::iterator, EntryKeyHash> index_;
    std::unordered_set<EntryKey, EntryKeyHash> loading_; // being loaded by some thread
    std::condition_variable loaded_;                     // a load ended
    const std::uint64_t budgetBytes_ = kFrameReadCacheBytes;
    std::uint64_t usedBytes_ = 0;
};

// Holds one busy-reader count for its lifetime.
class BusyReaderGuard {
public:
    explicit BusyReaderGuard(std::shared_ptr<FrameReadCache> cache);
    ~BusyReaderGuard();
    BusyReaderGuard(const BusyReaderGuard&) = delete;
    BusyReaderGuard& operator=(const BusyReaderGuard&) = delete;

private:
    std::shared_ptr<FrameReadCache> cache_;
};

} // namespace orvane

/*
 * Serves decoded frames and decompressed blocks from one recency-ordered list under a shared byte
 * budget. A request finds its entry, waits for a thread already loading the same key, or marks the
 * key as loading, runs the caller's loader without the mutex and stores the result. The list, its
 * hash index, the loading set and the byte total are all guarded by that mutex. Room is made by
 * dropping the oldest entries that nobody outside the cache still holds.
 */
#include "model/FrameReadCache.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace orvane {

namespace {

template <typename Value>
std::shared_ptr<const Value>& entryValue(FrameCacheEntry& entry);
template <>
SharedColors& entryValue<ColorList>(FrameCacheEntry& entry) { return entry.frame; }
template <>
SharedBytes& entryValue<ByteList>(FrameCacheEntry& entry) { return entry.block; }

} // namespace

template <typename Value>
std::shared_ptr<const Value> FrameReadCache::getEntry(
    const CacheOwnerToken& owner, std::uint64_t index, std::uint64_t expectedSize,
    std::uint64_t bytes, const std::function<std::shared_ptr<const Value>()>& loader,
    const char* tooLargeText, const char* invalidPayloadText)
{
    const EntryKey key{owner.get(), index, std::is_same_v<Value, ByteList>};
    // Needs mutex_ held, because a hit also moves to the front of the list. Splicing relinks the
    // node without copying it, so the iterators stored in index_ stay valid.
    auto findEntry = [&]() -> std::shared_ptr<const Value> {
        const auto found = index_.find(key);
        if (found == index_.end())
            return nullptr;
        entries_.splice(entries_.begin(), entries_, found->second);
        return entryValue<Value>(*found->second);
    };

    {
        std::unique_lock lock(mutex_);
        // What another thread is loading is waited for rather than loaded again: readers ahead of a
        // playback often want frames of the same block at once. When that load fails, this one tries.
        while (loading_.count(key) != 0)
            loaded_.wait(lock);
        if (auto hit = findEntry())
            return hit;
        if (bytes > budgetBytes_)
            throw std::runtime_error(tooLargeText);
        loading_.insert(key);
    }
    // Once the key is marked, each way out must come through here with the mutex held, or threads
    // waiting for this key would sleep on.
    const auto finishLoading = [&] {
        loading_.erase(key);
        loaded_.notify_all();
    };

    // Loading runs outside the lock so other frames can be served meanwhile.
    std::shared_ptr<const Value> loaded;
    try {
        loaded = loader();
        // An entry is charged by its expected size, so a buffer with spare capacity would take
        // memory that the budget never sees.
        if (!loaded || loaded->size() != expectedSize || loaded->capacity() != loaded->size())
            throw std::runtime_error(invalidPayloadText);
    } catch (...) {
        std::lock_guard lock(mutex_);
        finishLoading();
        throw;
    }

    std::lock_guard lock(mutex_);
    // Woken waiters cannot get the mutex until this function ends, so they then find the new
    // entry. If makeRoom throws, they find none and one of them loads again.
    finishLoading();
    if (auto raced = findEntry())
        return raced;
    makeRoom(bytes);
    FrameCacheEntry entry;
    // Holding the token keeps its address from being reused by another owner while the entry is
    // cached; the raw pointer in the key depends on that.
    entry.owner = owner;
    entry.index = index;
    entryValue<Value>(entry) = loaded;
    entry.bytes = bytes;
    entries_.push_front(std::move(entry));
    index_.emplace(key, entries_.begin());
    usedBytes_ += bytes;
    return loaded;
}

SharedColors FrameReadCache::getFrame(const CacheOwnerToken& owner, std::uint64_t index,
                                      std::uint64_t expectedCount,
                                      const std::function<SharedColors()>& loader)
{
    // Saturate so an absurd count cannot wrap into a small byte figure.
    const std::uint64_t bytes = expectedCount > budgetBytes_ / sizeof(Color)
                                    ? budgetBytes_ + 1
                                    : expectedCount * sizeof(Color);
    return getEntry<ColorList>(owner, index, expectedCount, bytes, loader, "单帧超过缓存预算。",
                               "无效的帧缓存载荷。");
}

SharedBytes FrameReadCache::getBlock(const CacheOwnerToken& owner, std::uint64_t index,
                                     std::uint64_t expectedBytes,
                                     const std::function<SharedBytes()>& loader)
{
    return getEntry<ByteList>(owner, index, expectedBytes, expectedBytes, loader,
                              "解压块超过缓存预算。", "无效的解压块载荷。");
}

void FrameReadCache::makeRoom(std::uint64_t bytes)
{
    // This check also keeps the subtraction below from wrapping. With a budget of 100, 90 used and
    // 30 asked for, entries go until at most 70 are used.
    if (budgetBytes_ < bytes)
        throw std::runtime_error("单块数据超过帧缓存预算。");
    while (usedBytes_ > budgetBytes_ - bytes) {
        auto victim = entries_.end();
        // Searches from the least recently used end and passes over values that someone else still
        // holds, since dropping those would free no memory yet.
        for (auto it = entries_.end(); it != entries_.begin();) {
            --it;
            const long uses = it->frame ? it->frame.use_count() : it->block.use_count();
            if (uses == 1) {
                victim = it;
                break;
            }
        }
        if (victim == entries_.end())
            throw std::runtime_error("帧缓存正在被其他任务使用，请稍后重试。");
        usedBytes_ -= victim->bytes;
        index_.erase(keyOf(*victim));
        entries_.erase(victim);
    }
}

std::size_t FrameReadCache::EntryKeyHash::operator()(const EntryKey& key) const noexcept
{
    const std::size_t a = std::hash<const void*>{}(key.owner);
    // Frame 5 gives 10 and block 5 gives 11, so the two kinds hash differently.
    const std::size_t b = std::hash<std::uint64_t>{}(key.index * 2 + (key.block ? 1 : 0));
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

FrameReadCache::EntryKey FrameReadCache::keyOf(const FrameCacheEntry& entry)
{
    return EntryKey{entry.owner.get(), entry.index, entry.block != nullptr};
}

void FrameReadCache::waitUntilIdle(const std::function<void()>& tick) const
{
    while (busyReaders.load() != 0) {
        if (tick)
            tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::uint64_t FrameReadCache::usedBytes() const
{
    std::lock_guard lock(mutex_);
    return usedBytes_;
}

std::size_t FrameReadCache::entryCount() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// A null cache is accepted and counts nothing. Otherwise the shared pointer keeps the counter
// alive until the destructor lowers it.
BusyReaderGuard::BusyReaderGuard(std::shared_ptr<FrameReadCache> cache) : cache_(std::move(cache))
{
    if (cache_)
        ++cache_->busyReaders;
}

BusyReaderGuard::~BusyReaderGuard()
{
    if (cache_)
        --cache_->busyReaders;
}

} // namespace orvane

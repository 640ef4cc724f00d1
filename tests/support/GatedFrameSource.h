/*
 * Parks reading threads inside read() so that a test can act while reads are under way. A reader
 * records itself, wakes waitForReads(), then waits until open() lets it go on. One mutex guards
 * the records and the gate, which does not close again.
 */
#pragma once

#include "model/FrameReadCache.h"
#include "support/TestDocuments.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::test {

// Holds every read until opened, and notes each read's index and the cache's busy count during it.
class GatedFrameSource final : public FrameSource {
public:
    // `cache` must not be null, as read() dereferences it. With `open` true no read waits.
    GatedFrameSource(std::size_t colorCount, std::shared_ptr<FrameReadCache> cache, bool open = false)
        : colorCount_(colorCount), cache_(std::move(cache)), open_(open)
    {
    }

    SharedColors read(std::uint64_t index) const override
    {
        std::unique_lock lock(mutex_);
        reads_.push_back(index);
        busyDuringRead_.push_back(cache_->busyReaders.load());
        // Test threads and parked readers wait on the same condition variable, so notify_one()
        // could wake the wrong one.
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        ++finished_;
        // The lock is still held here, so released reads build their colours one at a time. The
        // cast keeps eight bits: indices 1 and 257 both pass 1.
        return std::make_shared<const ColorList>(rampColors(colorCount_, static_cast<std::uint8_t>(index)));
    }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}

    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForReads(std::size_t count) const
    {
        std::unique_lock lock(mutex_);
        // Counts reads begun, parked ones included; false after ten seconds without enough of
        // them.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_.size() >= count; });
    }
    std::vector<std::uint64_t> reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::vector<std::int32_t> busyDuringRead() const
    {
        std::lock_guard lock(mutex_);
        return busyDuringRead_;
    }
    int finished() const
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    const std::size_t colorCount_;
    const std::shared_ptr<FrameReadCache> cache_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<std::uint64_t> reads_;
    mutable std::vector<std::int32_t> busyDuringRead_;
    mutable int finished_ = 0;
    bool open_;
};

} // namespace orvane::test

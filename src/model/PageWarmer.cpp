/*
 * Runs a small queue of memory ranges that worker threads fault in while another thread fills
 * them. warm() queues a range and starts the threads on first use, run() takes pieces off the
 * front, and stop() ends it for good, since `stopping_` is not cleared again. The queue and both
 * flags are touched only under `mutex_`, which is released while memory is populated.
 */
#include "model/PageWarmer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {
namespace {

constexpr std::size_t kPage = 4096;
// One thread clears pages more slowly than a filler fills them.
constexpr int kThreads = 2;

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// False when the system cannot populate memory this way.
bool populate(char* data, std::size_t bytes)
{
    // madvise() needs a page-aligned start, so the range is widened to whole pages: 4000 bytes at
    // address 5000 become 4096 to 12288.
    const auto from = reinterpret_cast<std::uintptr_t>(data) / kPage * kPage;
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes + kPage - 1) / kPage * kPage;
    // Only EINVAL counts as unsupported; after another error the pages are simply left to the
    // writer.
    return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;
}
#else
bool populate(char*, std::size_t) { return false; }
#endif

} // namespace

void PageWarmer::warm(void* data, std::size_t bytes)
{
    if (bytes == 0)
        return;
    std::lock_guard lock(mutex_);
    if (stopping_ || unsupported_)
        return;
    ranges_.emplace_back(static_cast<char*>(data), bytes);
    if (threads_.empty()) {
        try {
            threads_.reserve(kThreads);
            for (int t = 0; t < kThreads; ++t)
                threads_.emplace_back([this] { run(); });
        } catch (const std::exception&) {
            if (threads_.empty()) { // no thread to spare: the filler takes its own faults
                unsupported_ = true;
                ranges_.clear();
                return;
            }
        }
    }
    wake_.notify_all();
}

void PageWarmer::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ranges_.clear();
    }
    wake_.notify_all();
    // Joined without the lock, which run() needs in order to see `stopping_`.
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

void PageWarmer::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !ranges_.empty(); });
        if (stopping_)
            return;
        auto& [data, bytes] = ranges_.front();
        // A huge page at a time, so that stop() waits for one at most.
        const std::size_t step = std::min<std::size_t>(bytes, WarmedFill::kStep);
        // Copied before the range advances, because pop_front() ends the life of `data`. Advancing
        // under the lock gives the other thread the next piece.
        char* const from = data;
        data += step;
        bytes -= step;
        if (bytes == 0)
            ranges_.pop_front();
        lock.unlock();
        const bool supported = populate(from, step);
        lock.lock();
        if (!supported) {
            unsupported_ = true;
            ranges_.clear();
        }
    }
}

WarmedFill::WarmedFill(PageWarmer* warmer, void* data, std::size_t bytes)
    : warmer_(warmer), data_(static_cast<char*>(data)), bytes_(bytes)
{
}

void WarmedFill::warmFrom(std::size_t bytes)
{
    const std::size_t to = std::min(bytes_, (bytes + kLead) / kStep * kStep);
    // Skips what is already filled: with 2 MiB warmed and 3 MiB filled, only 3 to 4 MiB is asked
    // for.
    const std::size_t from = std::max(warmed_, bytes);
    if (to > from)
        warmer_->warm(data_ + from, to - from);
    warmed_ = std::max(warmed_, to);
    if (warmed_ >= bytes_)
        warmer_ = nullptr;
}

} // namespace orvane

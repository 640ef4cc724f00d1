#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane {

// Calls work(i) for every i below `count` on up to `threads` threads (this one among them). A
// throw is passed on as a loop would have met it first: the one of the lowest index.
template <typename Work>
void forEachIndexOnThreads(std::size_t count, unsigned threads, Work work)
{
    const std::size_t helpers = std::min<std::size_t>(threads, count);
    if (helpers < 2) {
        for (std::size_t i = 0; i < count; ++i)
            work(i);
        return;
    }
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        try {
            for (std::size_t t = 1; t < helpers; ++t)
                pool.emplace_back(run);
        } catch (const std::system_error&) {
            // Fewer threads: this one does the rest.
        }
        run();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

// Threads worth using for work on a large project: the cores, at most eight.
inline unsigned projectWorkThreads()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

} // namespace orvane

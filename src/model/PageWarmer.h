#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

// Faults memory in on threads of its own, ahead of a writer that fills it front to back: a fresh
// page costs more to take (the kernel clears it) than to fill, and taking them then overlaps the
// filling. Nothing is written; where the system cannot do this, warm() does nothing.
class PageWarmer {
public:
    PageWarmer() = default;
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;
    ~PageWarmer() { stop(); }

    // Faults [data, data + bytes) in, after the ranges asked for before. The memory must stay
    // mapped until stop().
    void warm(void* data, std::size_t bytes);
    // Waits for the range being warmed and drops the rest; the memory may then be released.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<char*, std::size_t>> ranges_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    bool unsupported_ = false;
};

// A buffer filled front to back, kept warmed a few megabytes ahead of the filling (no further:
// what is warmed counts as used memory).
class WarmedFill {
public:
    static constexpr std::size_t kStep = std::size_t{2} << 20;
    static constexpr std::size_t kLead = kStep;

    WarmedFill(PageWarmer* warmer, void* data, std::size_t bytes);
    // The first `bytes` are filled (or about to be).
    void filled(std::size_t bytes)
    {
        if (warmer_ && bytes + kLead / 2 > warmed_)
            warmFrom(bytes);
    }

private:
    void warmFrom(std::size_t bytes);

    PageWarmer* warmer_;
    char* data_;
    std::size_t bytes_;
    std::size_t warmed_ = 0;
};

} // namespace orvane

#pragma once

#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane::test {

// Holds every thread of the global pool until released, so a job queued meanwhile starts only
// after the test has acted (for example cancelled it).
class PoolBlocker {
public:
    PoolBlocker()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i)
            pool->start([this] {
                ++started_;
                while (!open_.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        while (started_.load() < threads)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PoolBlocker()
    {
        release();
        QThreadPool::globalInstance()->waitForDone();
    }
    PoolBlocker(const PoolBlocker&) = delete;
    PoolBlocker& operator=(const PoolBlocker&) = delete;

    void release() { open_ = true; }

private:
    std::atomic<bool> open_{false};
    std::atomic<int> started_{0};
};

} // namespace orvane::test

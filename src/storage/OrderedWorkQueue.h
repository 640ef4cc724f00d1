#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

// Runs jobs on up to `threads` worker threads and hands their results back in the order the jobs
// were added, so a writer can keep its output in order while the work runs in parallel. Each
// worker has a Workspace of its own (for example an encoder that keeps its buffers). With one
// thread a job runs at once on the caller's thread. A job's exception is rethrown by takeFront.
// Used by one owner thread; only the jobs run elsewhere.
template <typename Result, typename Workspace>
class OrderedWorkQueue {
public:
    using Job = std::function<Result(Workspace&)>;
    using WorkspaceFactory = std::function<std::unique_ptr<Workspace>()>;

    OrderedWorkQueue(unsigned threads, WorkspaceFactory makeWorkspace)
        : threadLimit_(threads == 0 ? 1 : threads), makeWorkspace_(std::move(makeWorkspace))
    {
        workers_.reserve(threadLimit_);
    }

    // Jobs not yet started are dropped; running ones are waited for.
    ~OrderedWorkQueue()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            waiting_.clear();
        }
        wake_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }

    OrderedWorkQueue(const OrderedWorkQueue&) = delete;
    OrderedWorkQueue& operator=(const OrderedWorkQueue&) = delete;

    // Adds a job; on an exception nothing was added. Jobs may finish in any order; their results
    // come back in the order of push.
    void push(Job job)
    {
        // The workspace is made inside the task, so that a failure to make it reaches this job's result.
        Task task([job = std::move(job), this](std::unique_ptr<Workspace>& workspace) {
            if (!workspace)
                workspace = makeWorkspace_();
            return job(*workspace);
        });
        std::future<Result> result = task.get_future();
        results_.emplace_back(); // reserved first, so that nothing can fail after the task is handed over
        try {
            if (!handOver(task))
                task(inlineWorkspace_);
        } catch (...) {
            results_.pop_back();
            throw;
        }
        results_.back() = std::move(result);
    }

    std::size_t size() const { return results_.size(); }
    bool empty() const { return results_.empty(); }
    bool frontReady() const
    {
        return !results_.empty() && results_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Waits for the oldest job and returns its result or rethrows its exception.
    Result takeFront()
    {
        std::future<Result> front = std::move(results_.front());
        results_.pop_front();
        return front.get();
    }

private:
    using Task = std::packaged_task<Result(std::unique_ptr<Workspace>&)>;

    // Queues the task for a worker; false when it must run on the caller's thread.
    bool handOver(Task& task)
    {
        if (threadLimit_ == 1)
            return false;
        std::unique_lock lock(mutex_);
        // Threads start as work arrives, so a small project never starts them all.
        if (idle_ <= waiting_.size() && workers_.size() < threadLimit_) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (workers_.empty())
                    return false; // no thread would ever run it
            }
        }
        waiting_.push_back(std::move(task));
        lock.unlock();
        wake_.notify_one();
        return true;
    }

    void work()
    {
        std::unique_ptr<Workspace> workspace;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            --idle_;
            if (stopping_)
                return;
            Task task = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            task(workspace); // failures are stored in the task's future
            lock.lock();
        }
    }

    const std::size_t threadLimit_;
    WorkspaceFactory makeWorkspace_;
    std::deque<std::future<Result>> results_; // in the order of push
    std::unique_ptr<Workspace> inlineWorkspace_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> waiting_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace orvane

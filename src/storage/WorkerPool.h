#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

// Runs jobs on up to `threads` worker threads, each with a Workspace of its own (for example an
// encoder that keeps its context between jobs), and hands each result back as a future; a job's
// exception is rethrown by the future. With one thread a job runs at once on the caller's thread.
// Threads start as work arrives. Jobs are added from one thread.
template <typename Result, typename Workspace>
class WorkerPool {
public:
    using Job = std::function<Result(Workspace&)>;
    using WorkspaceFactory = std::function<std::unique_ptr<Workspace>()>;

    WorkerPool(unsigned threads, WorkspaceFactory makeWorkspace)
        : threadLimit_(threads == 0 ? 1 : threads), makeWorkspace_(std::move(makeWorkspace))
    {
        workers_.reserve(threadLimit_);
    }

    // Jobs not yet started are dropped (their futures report a broken promise); running ones are
    // waited for.
    ~WorkerPool()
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

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::future<Result> run(Job job)
    {
        // The workspace is made inside the task, so that a failure to make it reaches this job's result.
        Task task([job = std::move(job), this](std::unique_ptr<Workspace>& workspace) {
            if (!workspace)
                workspace = makeWorkspace_();
            return job(*workspace);
        });
        std::future<Result> result = task.get_future();
        if (!handOver(task))
            task(callerWorkspace_);
        return result;
    }

private:
    using Task = std::packaged_task<Result(std::unique_ptr<Workspace>&)>;

    // Queues the task for a worker; false when it must run on the caller's thread.
    bool handOver(Task& task)
    {
        if (threadLimit_ == 1)
            return false;
        std::unique_lock lock(mutex_);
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
    const WorkspaceFactory makeWorkspace_;
    std::unique_ptr<Workspace> callerWorkspace_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> waiting_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace orvane

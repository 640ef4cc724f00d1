// The end of a process: the hooks tell work on the global pool to stop, the wait for the pool
// ends at its limit even when some work does not, and the very end waits for the pool's threads
// to be gone.

#include "model/PoolShutdown.h"

#include "support/WaitFor.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

// Starts a job on the global pool that runs until `stop` is set, and waits until it runs.
void startJobUntil(std::atomic<bool>& stop)
{
    std::atomic<bool> started{false};
    QThreadPool::globalInstance()->start([&stop, &started] {
        started = true;
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(PoolShutdown, TheLiveHooksStopRunningWorkBeforeTheWait)
{
    std::atomic<bool> stop{false};
    int droppedCalls = 0;
    {
        const PoolShutdownHook dropped([&droppedCalls] { ++droppedCalls; });
    }
    const PoolShutdownHook hook([&stop] { stop = true; });
    startJobUntil(stop);

    const bool emptied = stopGlobalPoolWork(std::chrono::milliseconds(test::kTestHangGuardMs));
    stop = true; // a hook that was not called leaves no job behind
    EXPECT_TRUE(emptied);
    EXPECT_EQ(droppedCalls, 0);
}

TEST(PoolShutdown, WorkThatDoesNotStopIsLeftAtTheLimit)
{
    std::atomic<bool> stop{false};
    startJobUntil(stop);
    EXPECT_FALSE(stopGlobalPoolWork(std::chrono::milliseconds(50)));
    stop = true;
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(test::kTestHangGuardMs));
}

// Set by the destructor of a pool thread's thread-local object, which runs after the pool's wait.
std::atomic<bool> slowExitEnded{false};

struct SlowThreadExit {
    ~SlowThreadExit()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slowExitEnded = true;
    }
};

TEST(PoolShutdown, TheEndWaitsForPoolThreadsStillRunningTheirThreadLocalDestructors)
{
    QThreadPool::globalInstance()->start([] {
        thread_local SlowThreadExit guard;
        (void)guard;
    });
    ASSERT_TRUE(stopGlobalPoolWork(std::chrono::milliseconds(test::kTestHangGuardMs)));
    EXPECT_FALSE(slowExitEnded.load()) << "the pool's wait does not wait for the threads' own ends";
    EXPECT_TRUE(awaitEndedPoolThreads(std::chrono::milliseconds(test::kTestHangGuardMs)));
    EXPECT_TRUE(slowExitEnded.load());
}

} // namespace
} // namespace orvane

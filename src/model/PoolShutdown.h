#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

namespace orvane {

// How long the end of a process waits for work still running on Qt's global thread pool.
inline constexpr std::chrono::milliseconds kPoolShutdownWait{5000};

// While it lives, `stop` is part of what ends pool work at shutdown: it tells running work to
// give up early (cancel flags, waits on the network). It runs on the thread that ends the process,
// after the event loop, so it must not wait itself. Made and destroyed on that thread.
class PoolShutdownHook {
public:
    explicit PoolShutdownHook(std::function<void()> stop);
    ~PoolShutdownHook();
    PoolShutdownHook(const PoolShutdownHook&) = delete;
    PoolShutdownHook& operator=(const PoolShutdownHook&) = delete;

private:
    quint64 id_;
};

// Runs every hook, then waits for the global pool for at most `limit`; true when it emptied.
// Called once the event loop has ended and before the application object goes, so that no worker
// still runs while the application and the statics are torn down.
bool stopGlobalPoolWork(std::chrono::milliseconds limit = kPoolShutdownWait);

// How long the very end of a process waits for pool threads that are still ending.
inline constexpr std::chrono::milliseconds kPoolThreadExitWait{2000};

// A pool's wait returns when its threads have finished their work, not when they have ended: each
// still runs its thread-local destructors (Qt's, glib's, OpenSSL's), which must not meet the
// statics being torn down. Waits, at most `limit`, until no pool thread of this process is left;
// true when none is. Called last, after the application object, once every pool has been waited for.
bool awaitEndedPoolThreads(std::chrono::milliseconds limit = kPoolThreadExitWait);

} // namespace orvane

/*
 * Ends pool work in two steps at shutdown: registered callbacks tell running work to give up and
 * the global pool is waited for, then the process's thread list is polled until the pool threads
 * themselves are gone. The callbacks sit in one mutex-guarded map, which hooks enter and leave
 * with their lifetime.
 */
#include "model/PoolShutdown.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

namespace {

struct Hooks {
    std::mutex mutex;
    quint64 nextId = 0;
    std::map<quint64, std::function<void()>> stops;
};

Hooks& hooks()
{
    static Hooks registered;
    return registered;
}

// Whether a thread named as Qt names its pool threads is still listed by the kernel.
bool poolThreadListed()
{
    const QString tasks = QStringLiteral("/proc/self/task");
    // Without /proc the list is empty, so the wait ends at once.
    const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids) {
        QFile name(tasks + QLatin1Char('/') + id + QStringLiteral("/comm"));
        // The kernel keeps 15 characters of a thread name, exactly the length of this one. A
        // thread that ended since the listing fails to open and counts as gone.
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "Thread (pooled)")
            return true;
    }
    return false;
}

} // namespace

PoolShutdownHook::PoolShutdownHook(std::function<void()> stop)
{
    Hooks& all = hooks();
    std::lock_guard lock(all.mutex);
    // Ids rise, so the map runs the callbacks in the order their hooks were made.
    id_ = ++all.nextId;
    all.stops.emplace(id_, std::move(stop));
}

PoolShutdownHook::~PoolShutdownHook()
{
    Hooks& all = hooks();
    std::lock_guard lock(all.mutex);
    all.stops.erase(id_);
}

bool stopGlobalPoolWork(std::chrono::milliseconds limit)
{
    std::vector<std::function<void()>> stops;
    {
        Hooks& all = hooks();
        std::lock_guard lock(all.mutex);
        for (const auto& entry : all.stops)
            stops.push_back(entry.second);
    }
    // Outside the lock: a hook may make or drop hooks of its own.
    for (const std::function<void()>& stop : stops)
        stop();
    QThreadPool* pool = QThreadPool::globalInstance();
    return !pool || pool->waitForDone(static_cast<int>(limit.count()));
}

bool awaitEndedPoolThreads(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looked at before the deadline, so even a zero limit gets one check.
    while (poolThreadListed()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace orvane

#include "model/PoolShutdown.h"

#include <QThreadPool>

#include <map>
#include <mutex>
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

} // namespace

PoolShutdownHook::PoolShutdownHook(std::function<void()> stop)
{
    Hooks& all = hooks();
    std::lock_guard lock(all.mutex);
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

} // namespace orvane

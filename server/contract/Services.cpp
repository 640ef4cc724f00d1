#include "contract/Services.h"

#include "contract/AssetLinks.h"
#include "contract/Authentication.h"
#include "store/Store.h"

#include <cstdio>

namespace orvane::server {

std::shared_ptr<void> EventHub::subscribe(const std::string& key, Listener listener)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        listeners_.emplace(key, Entry{id, std::move(listener)});
    }
    return std::shared_ptr<void>(nullptr, [this, key, id](void*) {
        std::lock_guard lock(mutex_);
        auto [begin, end] = listeners_.equal_range(key);
        for (auto it = begin; it != end; ++it) {
            if (it->second.id == id) {
                listeners_.erase(it);
                break;
            }
        }
    });
}

void EventHub::notify(const std::string& key)
{
    std::vector<Listener> toCall;
    {
        std::lock_guard lock(mutex_);
        auto [begin, end] = listeners_.equal_range(key);
        for (auto it = begin; it != end; ++it)
            toCall.push_back(it->second.listener);
    }
    for (const Listener& listener : toCall)
        listener();
}

Gate::Pass::Pass(Gate& gate) : gate_(gate)
{
    std::unique_lock lock(gate_.mutex_);
    ++gate_.waiting_;
    gate_.freed_.wait(lock, [&] { return gate_.free_ > 0; });
    --gate_.waiting_;
    --gate_.free_;
}

int Gate::waiting()
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

Gate::Pass::~Pass()
{
    {
        std::lock_guard lock(gate_.mutex_);
        ++gate_.free_;
    }
    gate_.freed_.notify_one();
}

Services::Services(Store& storeIn, ServiceConfig configIn)
    : store(storeIn), config(std::move(configIn)), passwordGate(std::max(1, config.passwordHashesAtOnce))
{
    addAllRoutes(router);
}

void addAllRoutes(Router& router)
{
    addHealthRoutes(router);
    addAuthRoutes(router);
    addTeamRoutes(router);
    addAssetRoutes(router);
    // The interconnect's references pin versions of the works stored here.
    setPinnedVersionLookup(pinnedAssetVersion);
    addSocialRoutes(router);
    addInteropRoutes(router);
}

} // namespace orvane::server

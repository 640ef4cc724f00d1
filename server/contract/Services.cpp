#include "contract/Services.h"

#include "store/ServiceLog.h"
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
    notify(std::vector<std::string>{key});
}

void EventHub::notify(const std::vector<std::string>& keys)
{
    if (keys.empty())
        return;
    for (const std::string& key : keys)
        notifyHere(key);
    if (!relay_)
        return;
    try {
        relay_(keys);
    } catch (const std::exception& error) {
        // The write is committed: the other instances' channels catch up once told again or
        // once their relay comes back, which wakes them all.
        logWarning(std::string("event relay: cannot tell the other instances: ") + error.what());
    }
}

void EventHub::notifyEveryone()
{
    std::vector<Listener> toCall;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : listeners_)
            toCall.push_back(entry.listener);
    }
    for (const Listener& listener : toCall)
        listener();
}

void EventHub::notifyHere(const std::string& key)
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
    events.relayTo([this](const std::vector<std::string>& keys) { store.announce(keys); });
    listening_ = store.listen([this](const std::string& key) { events.notifyHere(key); },
                              [this] { events.notifyEveryone(); });
}

std::string configuredOrigin(const Services& services)
{
    std::string origin = services.config.publicUrl;
    while (origin.ends_with('/'))
        origin.pop_back();
    return origin;
}

std::optional<std::string> publicOrigin(const Services& services, const Request& request)
{
    std::string origin = configuredOrigin(services);
    if (!origin.empty())
        return origin;
    const std::string host = request.header("host").value_or("");
    const std::string name = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.rfind(':'));
    if (name == "localhost" || name == "[::1]" || name.starts_with("127."))
        return "http://" + host;
    return std::nullopt;
}

} // namespace orvane::server

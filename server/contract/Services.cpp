#include "contract/Services.h"

#include "store/ServiceLog.h"
#include "store/Store.h"

#include <algorithm>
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

Services::Services(Store& storeIn, ServiceConfig configIn)
    : store(storeIn), config(std::move(configIn)), passwordHashing(config.passwordHashesAtOnce > 0
                          ? config.passwordHashesAtOnce
                          : defaultPasswordHashesAtOnce(config.passwordCostLog2, config.passwordHashMemory),
                      config.passwordHashPatience)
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

namespace {

// Whether a Host header names this machine's loopback: "localhost", or an address of 127.0.0.0/8
// or ::1 written as one (not a name that merely starts like one), with or without a port.
bool namesLoopback(std::string_view host)
{
    std::string_view name = host;
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos || (close + 1 < name.size() && name[close + 1] != ':'))
            return false;
        return name.substr(1, close - 1) == "::1";
    }
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos)
        name = name.substr(0, colon);
    if (lowerAscii(name) == "localhost")
        return true;
    // Four decimal parts, the first 127.
    int parts = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::optional<std::int64_t> part = canonicalDecimal(name.substr(start, dot - start));
        if (!part || *part > 255 || (parts == 0 && *part != 127))
            return false;
        ++parts;
        start = dot + 1;
    }
    return parts == 4;
}

bool isLoopbackOrigin(std::string_view origin)
{
    const std::size_t scheme = origin.find("://");
    return scheme != std::string_view::npos && namesLoopback(origin.substr(scheme + 3));
}

} // namespace

std::optional<std::string> publicOrigin(const Services& services, const Request& request)
{
    std::string origin = configuredOrigin(services);
    if (!origin.empty())
        return origin;
    // A client on this machine: the address its connection came to. The Host header only says
    // that it came by a loopback name; what it names is never repeated (a proxy may not check it,
    // and a cache may keep the answer for everyone).
    if (isLoopbackOrigin(request.localOrigin) && namesLoopback(request.header("host").value_or("")))
        return request.localOrigin;
    return std::nullopt;
}

} // namespace orvane::server

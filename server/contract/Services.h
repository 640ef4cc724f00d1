#pragma once

#include "contract/InteropTiming.h"
#include "contract/PasswordHashing.h"
#include "contract/Router.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::server {

class Store;
class StoreError;

struct ServiceConfig {
    // The address clients reach the service at ("https://host"); answers that carry absolute
    // addresses use it. Empty: the addresses stay relative paths.
    std::string publicUrl;
    // The shipped static web files (the viewer page's script and style sheet); none when empty.
    std::filesystem::path webFolder;
    std::chrono::milliseconds accessTokenLifetime{15 * 60 * 1000};
    std::chrono::seconds refreshTokenLifetime{30 * 24 * 3600};
    // log2 of the password hash's N; tests lower it to keep sign-ins fast.
    int passwordCostLog2 = 15;
    // How many password hashes run at once (the rest wait in line); 0: one per core, as many as
    // fit in `passwordHashMemory`.
    int passwordHashesAtOnce = 0;
    std::uint64_t passwordHashMemory = std::uint64_t{256} << 20;
    // How long a sign-in or registration may take, waiting in line included: one whose hash could
    // not be done within this is refused at once (503 with Retry-After) rather than kept waiting.
    std::chrono::milliseconds passwordHashPatience{5000};
    InteropTiming interop;
    // Whether LAN candidates on 127.0.0.0/8 are taken: only tests that run both programs on one
    // machine set it; the command line never does.
    bool lanLoopbackCandidates = false;
};

// Wakes whoever waits on an endpoint's event log (the open event channels) when it grows, in
// this process and, through the relay, in the other instances of the service.
class EventHub {
public:
    using Listener = std::function<void()>;
    using Relay = std::function<void(const std::vector<std::string>&)>;
    // Calls `listener` after each notify of `key` until the returned handle is dropped.
    std::shared_ptr<void> subscribe(const std::string& key, Listener listener);
    void notify(const std::string& key);
    void notify(const std::vector<std::string>& keys);
    // Only the listeners of this process: for keys that another instance told.
    void notifyHere(const std::string& key);
    // Every listener of this process, for when some keys may have gone untold.
    void notifyEveryone();
    // Where notified keys go besides this process's listeners; set before any notify.
    void relayTo(Relay relay) { relay_ = std::move(relay); }

private:
    struct Entry {
        std::uint64_t id;
        Listener listener;
    };
    std::mutex mutex_;
    std::multimap<std::string, Entry> listeners_;
    std::uint64_t nextId_ = 1;
    Relay relay_;
};

// What every route reaches: the store, the configuration, the event hub and the route table.
class Services {
public:
    Services(Store& store, ServiceConfig config);

    Store& store;
    const ServiceConfig config;
    EventHub events;
    Router router;
    PasswordHashing passwordHashing;

private:
    // The other instances' announcements, heard while this lives.
    std::shared_ptr<void> listening_;
};

// The full route table of the service, which the constructor above builds. The route table on
// top of the areas defines it (ServiceRoutes.cpp): the one name of the areas' world the kernel
// knows, and it includes none of them.
void addAllRoutes(Router& router);

// The configured public address without a trailing "/"; empty when none is configured.
std::string configuredOrigin(const Services& services);
// The origin absolute addresses are given at: the configured public address; without one, the
// loopback address the request came to (never a host a client named, which a proxy may not have
// checked); nothing otherwise.
std::optional<std::string> publicOrigin(const Services& services, const Request& request);

// Who an access token speaks for; nothing for a token that does not hold. The accounts lend it at
// start-up (registerAccountHooks): the dispatch includes no area, and without a lookup no token
// holds.
using CallerLookup = std::function<std::optional<Caller>(Store&, const std::string& accessToken)>;
void setCallerLookup(CallerLookup lookup);

// The reply to a failure of the store, as the client reads it (507 when full, 503 when busy,
// read-only or when the files cannot be written, 500 otherwise), counted by kind.
Reply storeFailure(const StoreError& error);

// Runs a matched route for a request: the caller from its bearer token, the route's access rule,
// idempotent replay, the handler; every failure becomes a reply ({"detail", "code"}).
Reply dispatch(Services& services, const Route& route, Request& request);
// The route's check of a declared body length, with the caller and access rule of `dispatch`; the
// refusal, or nothing when the body may come.
std::optional<Reply> checkDeclaredBody(Services& services, const Route& route, Request& request,
                                       std::uint64_t declaredBytes);

} // namespace orvane::server

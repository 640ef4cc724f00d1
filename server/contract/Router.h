#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::server {

class Services;

enum class Access { Anyone, SignedIn, Admin };

// How the front end reads a route's body before the route runs.
enum class BodyKind {
    Small,     // JSON or form text held in memory, within the route's limit
    Multipart, // parts streamed to the store's disk, fields in memory
};

using RouteHandler = std::function<Reply(Services&, Request&)>;

// One row of the route table. The pattern's "{name}" segments match one path segment each and
// become the request's params in order; a final "*" matches any non-empty rest of the path, which
// becomes the one parameter. The pattern is the route's name in the log.
struct Route {
    std::string method;
    std::string pattern;
    Access access = Access::SignedIn;
    RouteHandler handler;
    bool idempotent = false; // replays the stored reply of a repeated Idempotency-Key
    BodyKind body = BodyKind::Small;
    std::uint64_t bodyLimit = 1 << 20;
    // Runs a password hash: on threads of its own, so a burst of sign-ins never takes the
    // threads every other route needs.
    bool hashesPassword = false;
    // Only reads: the request (with its caller's token) runs in one read transaction.
    bool readsOnly = false;
    // Reads its caller in the one statement it answers from (the own account, which programs ask
    // for most): the dispatch looks no token up first and opens no read transaction around it.
    // The handler sets the request's caller; a request it leaves without one is refused as a
    // token that does not hold.
    bool readsCallerItself = false;
    // Touches nothing of the store, not even to read the caller's token (the liveness probe): it
    // answers while the database is away.
    bool storeFree = false;
    // May answer megabytes (a shared project's state): runs on the threads for large requests,
    // as a request with a large body does.
    bool largeReply = false;
    // Checks the length the header declares, with the caller known, before the body is read:
    // throws an ApiError to refuse at once instead of after a body that cannot be kept.
    std::function<void(Services&, Request&, std::uint64_t declaredBytes)> checkDeclaredBody{};
};

class Router {
public:
    void add(Route route);
    // The route for a request, with the pattern's parameters; null when none matches.
    const Route* match(std::string_view method, std::string_view path, std::vector<std::string>* params) const;
    // Whether some route has this path with another method (405 rather than 404).
    bool knowsPath(std::string_view path) const;
    // The methods the routes of this path take, in the table's order, with HEAD after GET (a
    // GET route answers HEAD too): the Allow of a 405. Empty when no route has the path.
    std::vector<std::string> methodsOf(std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }
    // The route for requests at or under `folder` ("/view") that no other route takes, whatever
    // their segments hold (even what does not decode): an area's own answer where the service's
    // JSON 404 would reach a browser. It gets no parameters; the request's path is as sent.
    void addFallback(std::string folder, Route route);

private:
    // A pattern split once, when its route is added, not at every request.
    struct Pattern {
        bool rest = false;          // ends in "*": `prefix` then any non-empty rest
        std::string prefix;
        bool trailingSlash = false;
        std::vector<std::string> segments;
        int literals = 0;           // segments that are not parameters: the more, the better the match
    };
    static bool matches(const Pattern& pattern, std::string_view path, const std::vector<std::string_view>& have,
                        std::vector<std::string>* params);

    std::vector<Route> routes_;
    std::vector<Pattern> patterns_;
    std::vector<std::pair<std::string, Route>> fallbacks_;
};

// Splits a decoded path at "/", dropping empty segments but keeping whether it ended in "/".
std::vector<std::string_view> pathSegments(std::string_view path);

} // namespace orvane::server

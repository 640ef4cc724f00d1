/*
 * Holds the route table and finds the route for a method and path. add splits each pattern once
 * and stores it in patterns_ at the index its route has in routes_, so the two vectors must grow
 * together. match and methodsOf split the request's path once and test it against the patterns
 * through matches; match keeps the best hit, methodsOf gathers the methods. Fallbacks sit in a
 * list of their own, which match reads when the table has no hit. Nothing here locks, and match
 * returns pointers into these vectors, so adding a route can invalidate an earlier result.
 */
#include "contract/Router.h"

#include <algorithm>
#include <stdexcept>

namespace orvane::server {

// The views point into `path`, which must outlive them. Runs of slashes collapse: "/a//b/" gives
// "a" and "b", so callers that care about a final slash test for it themselves.
std::vector<std::string_view> pathSegments(std::string_view path)
{
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!segment.empty())
            segments.push_back(segment);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return segments;
}

namespace {

bool isParameter(std::string_view segment)
{
    return segment.starts_with('{') && segment.ends_with('}');
}

} // namespace

bool Router::matches(const Pattern& pattern, std::string_view path, const std::vector<std::string_view>& have,
                     std::vector<std::string>* params)
{
    // "/media/*": the prefix, and the rest (not empty) as the one parameter.
    if (pattern.rest) {
        // The prefix is compared as sent, before decoding. "/media/" alone fails here, as its rest
        // would be empty.
        if (!path.starts_with(pattern.prefix) || path.size() == pattern.prefix.size())
            return false;
        const std::optional<std::string> rest = percentDecode(path.substr(pattern.prefix.size()));
        if (!rest)
            return false;
        if (params)
            *params = {*rest};
        return true;
    }
    // A trailing slash is part of the route: "/a/" and "/a" are different paths.
    if (pattern.trailingSlash != path.ends_with('/'))
        return false;
    if (pattern.segments.size() != have.size())
        return false;
    // Literals first, so that a path of another route costs no decoding.
    for (std::size_t i = 0; i < have.size(); ++i) {
        if (!isParameter(pattern.segments[i]) && pattern.segments[i] != have[i])
            return false;
    }
    // The path was split before decoding, so an encoded slash stays inside its parameter. This
    // runs even when `params` is null: a value that does not decode means no match, and `params`
    // is written only once everything has matched.
    std::vector<std::string> found;
    for (std::size_t i = 0; i < have.size(); ++i) {
        if (!isParameter(pattern.segments[i]))
            continue;
        std::optional<std::string> value = percentDecode(have[i]);
        if (!value)
            return false;
        found.push_back(std::move(*value));
    }
    if (params)
        *params = std::move(found);
    return true;
}

void Router::add(Route route)
{
    // Such a handler reads who calls, not what the caller may do.
    if (route.readsCallerItself && route.access == Access::Admin)
        throw std::logic_error("a route that reads its caller itself is not one of administrators: " + route.pattern);
    Pattern pattern;
    if (route.pattern.ends_with('*')) {
        // `literals` stays 0 here however long the prefix is, so a matching pattern with even one
        // literal segment beats a rest pattern.
        pattern.rest = true;
        pattern.prefix = route.pattern.substr(0, route.pattern.size() - 1);
    } else {
        pattern.trailingSlash = route.pattern.ends_with('/');
        for (const std::string_view segment : pathSegments(route.pattern)) {
            pattern.segments.emplace_back(segment);
            if (!isParameter(segment))
                ++pattern.literals;
        }
    }
    // `route` is moved from only now, after its pattern was read; the segments are copies, since
    // views would not survive the move.
    routes_.push_back(std::move(route));
    patterns_.push_back(std::move(pattern));
}

const Route* Router::match(std::string_view method, std::string_view path, std::vector<std::string>* params) const
{
    const std::vector<std::string_view> have = pathSegments(path);
    // Literal segments win over parameters: "/assets/trash/" before "/assets/{id}/".
    const Route* best = nullptr;
    int bestLiterals = -1;
    std::vector<std::string> bestParams;
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        std::vector<std::string> found;
        if (routes_[i].method != method || !matches(patterns_[i], path, have, &found))
            continue;
        // Starting from -1 lets a pattern without literals win when it is alone; the strict
        // comparison leaves ties to the route added first.
        if (patterns_[i].literals > bestLiterals) {
            best = &routes_[i];
            bestLiterals = patterns_[i].literals;
            bestParams = std::move(found);
        }
    }
    if (best && params)
        *params = std::move(bestParams);
    if (best)
        return best;
    for (const auto& [folder, route] : fallbacks_) {
        // The folder must end at a segment border: "/view" takes "/view" and "/view/x" but not
        // "/viewer". The first fallback that fits wins.
        if (route.method == method && path.starts_with(folder)
            && (path.size() == folder.size() || path[folder.size()] == '/')) {
            if (params)
                params->clear();
            return &route;
        }
    }
    return nullptr;
}

void Router::addFallback(std::string folder, Route route)
{
    fallbacks_.emplace_back(std::move(folder), std::move(route));
}

// Fallbacks do not count: a path that only a fallback covers is unknown here.
bool Router::knowsPath(std::string_view path) const
{
    return !methodsOf(path).empty();
}

std::vector<std::string> Router::methodsOf(std::string_view path) const
{
    const std::vector<std::string_view> have = pathSegments(path);
    std::vector<std::string> methods;
    // Several patterns can match one path with the same method, so each method is listed once,
    // where it first appears.
    const auto note = [&](const std::string& method) {
        if (std::find(methods.begin(), methods.end(), method) == methods.end())
            methods.push_back(method);
    };
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        if (!matches(patterns_[i], path, have, nullptr))
            continue;
        note(routes_[i].method);
        if (routes_[i].method == "GET")
            note("HEAD");
    }
    return methods;
}

} // namespace orvane::server

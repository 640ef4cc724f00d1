#include "contract/Router.h"

namespace orvane::server {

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

bool matches(std::string_view pattern, std::string_view path, std::vector<std::string>* params)
{
    // "/media/*": the prefix, and the rest (not empty) as the one parameter.
    if (pattern.ends_with('*')) {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        if (!path.starts_with(prefix) || path.size() == prefix.size())
            return false;
        const std::optional<std::string> rest = percentDecode(path.substr(prefix.size()));
        if (!rest)
            return false;
        if (params)
            *params = {*rest};
        return true;
    }
    // A trailing slash is part of the route: "/a/" and "/a" are different paths.
    if ((pattern.ends_with('/')) != (path.ends_with('/')))
        return false;
    const std::vector<std::string_view> want = pathSegments(pattern);
    const std::vector<std::string_view> have = pathSegments(path);
    if (want.size() != have.size())
        return false;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].starts_with('{') && want[i].ends_with('}')) {
            std::optional<std::string> value = percentDecode(have[i]);
            if (!value)
                return false;
            found.push_back(std::move(*value));
            continue;
        }
        if (want[i] != have[i])
            return false;
    }
    if (params)
        *params = std::move(found);
    return true;
}

} // namespace

void Router::add(Route route)
{
    routes_.push_back(std::move(route));
}

const Route* Router::match(std::string_view method, std::string_view path, std::vector<std::string>* params) const
{
    // Literal segments win over parameters: "/assets/trash/" before "/assets/{id}/".
    const Route* best = nullptr;
    int bestLiterals = -1;
    std::vector<std::string> bestParams;
    for (const Route& route : routes_) {
        std::vector<std::string> found;
        if (route.method != method || !matches(route.pattern, path, &found))
            continue;
        const int literals = route.pattern.ends_with('*')
            ? 0
            : static_cast<int>(pathSegments(route.pattern).size() - found.size());
        if (literals > bestLiterals) {
            best = &route;
            bestLiterals = literals;
            bestParams = std::move(found);
        }
    }
    if (best && params)
        *params = std::move(bestParams);
    return best;
}

bool Router::knowsPath(std::string_view path) const
{
    for (const Route& route : routes_) {
        if (matches(route.pattern, path, nullptr))
            return true;
    }
    return false;
}

} // namespace orvane::server

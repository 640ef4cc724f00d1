/*
 * Sorts the lamps of the given routes into lines found whole and single lamps, then answers per
 * line how many are held. The constructor does the sorting: each route is walked into its own
 * result, and the results are merged afterwards on the calling thread. The object keeps a
 * reference to the document and line indices taken at construction, so the document must outlive
 * it, and a change to the lines calls for a new object.
 */
#include "model/RouteCoverage.h"

#include "model/ParallelWork.h"

#include <unordered_map>

namespace orvane {

bool lineStandsAt(const std::vector<std::uint64_t>& route, std::size_t at, const LampList& points)
{
    // Testing `at` first keeps the unsigned subtraction from wrapping. An empty line stands at any
    // place up to the route's end.
    if (at > route.size() || points.size() > route.size() - at)
        return false;
    for (const LightPoint& point : points)
        if (point.lampId != route[at++])
            return false;
    return true;
}

RouteCoverage::RouteCoverage(const ProjectDocument& document,
                             const std::vector<const std::vector<std::uint64_t>*>& routes,
                             const std::vector<std::uint64_t>& looseLamps)
    : document_(document), whole_(document.graphs->size(), 0)
{
    const GraphList& lines = *document.graphs;
    // Empty lines are left out, so a match in the walk below always moves forward.
    std::unordered_map<std::uint64_t, std::size_t> lineStartingWith;
    lineStartingWith.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].points.empty())
            lineStartingWith.emplace(lines[i].points.begin()->lampId, i);

    // Routes are walked side by side when there are many lamps: the controller list walks every
    // route after each edit of a large project.
    struct Walk {
        std::vector<std::size_t> whole;
        std::vector<std::uint64_t> others;
    };
    std::vector<Walk> walks(routes.size());
    std::size_t routed = 0;
    for (const std::vector<std::uint64_t>* route : routes)
        routed += route->size();
    constexpr std::size_t kLampsWorthThreads = 50'000;
    // Each call writes just walks[r] and otherwise reads shared data, so no lock is needed.
    forEachIndexOnThreads(routes.size(), routed >= kLampsWorthThreads ? projectWorkThreads() : 1u, [&](std::size_t r) {
        const std::vector<std::uint64_t>& route = *routes[r];
        Walk& walk = walks[r];
        // With lines {1,2,3} and {4,5}, route 1,2,3,5,4 yields the first line whole and 5 and 4 as
        // others: no line starts with 5, and at 4 too few lamps remain.
        for (std::size_t at = 0; at < route.size();) {
            const auto found = lineStartingWith.find(route[at]);
            if (found != lineStartingWith.end() && lineStandsAt(route, at, lines[found->second].points)) {
                walk.whole.push_back(found->second);
                at += lines[found->second].points.size();
                continue;
            }
            walk.others.push_back(route[at]);
            ++at;
        }
    });
    std::vector<std::uint64_t> others(looseLamps);
    for (const Walk& walk : walks) {
        for (const std::size_t line : walk.whole)
            whole_[line] = 1;
        others.insert(others.end(), walk.others.begin(), walk.others.end());
    }
    others_.reserve(others.size());
    for (std::uint64_t lampId : others) {
        others_.insert(lampId);
        zero_ = zero_ || lampId == 0;
    }
}

std::uint64_t RouteCoverage::heldLamps(std::size_t line) const
{
    const LampList& points = (*document_.graphs)[line].points;
    // Lamps of a whole line were not put into the set, so the flag must be asked first.
    if (whole_[line])
        return points.size();
    std::uint64_t held = 0;
    if (others_.size() == 0 && !zero_)
        return held;
    for (const LightPoint& point : points)
        held += holdsOther(point.lampId) ? 1u : 0u;
    return held;
}

} // namespace orvane

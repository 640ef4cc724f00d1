#pragma once

#include "model/IdSet.h"
#include "model/ProjectDocument.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// The lamps of `points`, in their order, stand in `route` from place `at` on.
bool lineStandsAt(const std::vector<std::uint64_t>& route, std::size_t at, const LampList& points);

// Which lamps of each line some of the given routes (and loose lamps) hold. Routes are mostly made
// of whole lines in order, so a line found whole in a route costs one look-up and a comparison
// along it; only the other lamps go into a set one by one. Relies on what validation ensures:
// no LampId is on two lines.
class RouteCoverage {
public:
    RouteCoverage(const ProjectDocument& document, const std::vector<const std::vector<std::uint64_t>*>& routes,
                  const std::vector<std::uint64_t>& looseLamps = {});

    // Line `line` (its place in the document) stands whole, in order, in one of the routes.
    bool foundWhole(std::size_t line) const { return whole_[line] != 0; }
    // The lamp is held by a route or is loose, for a lamp of a line not found whole.
    bool holdsOther(std::uint64_t lampId) const { return lampId == 0 ? zero_ : others_.contains(lampId); }
    // How many lamps of line `line` are held.
    std::uint64_t heldLamps(std::size_t line) const;

private:
    const ProjectDocument& document_;
    std::vector<char> whole_;
    IdSet others_;
    bool zero_ = false; // the set never holds 0
};

} // namespace orvane

#include "model/LampLocator.h"

#include "model/IdSet.h"
#include "model/ProjectDocument.h"

#include <algorithm>

namespace orvane {

template <typename Visit>
void LampLocator::forEachChunk(const ProjectDocument& document, Visit visit)
{
    ++epoch_;
    std::size_t seen = 0;
    const GraphList& lines = *document.graphs;
    for (std::size_t line = 0; line < lines.size(); ++line) {
        std::size_t first = 0;
        const LampList& points = lines[line].points;
        for (std::size_t l = 0; l < points.leafCount(); ++l) {
            const std::shared_ptr<LampList::Leaf>& leaf = points.leafHandle(l);
            auto [it, added] = chunks_.try_emplace(leaf.get());
            Range& range = it->second;
            if (added) {
                range.pin = leaf;
                range.minLampId = ~std::uint64_t{0};
                for (const LightPoint& point : *leaf) {
                    range.minLampId = std::min(range.minLampId, point.lampId);
                    range.maxLampId = std::max(range.maxLampId, point.lampId);
                    range.maxIdentity = std::max({range.maxIdentity, point.id, point.lampId});
                }
            }
            range.epoch = epoch_;
            ++seen;
            visit(line, first, *leaf, range);
            first += leaf->size();
        }
    }
    prune(seen);
}

void LampLocator::prune(std::size_t seen)
{
    // Chunks of earlier versions are let go once they outnumber the current ones, so the locator
    // holds at most about twice what the last document needed.
    if (chunks_.size() <= 2 * seen + 1024)
        return;
    std::erase_if(chunks_, [this](const auto& entry) { return entry.second.epoch != epoch_; });
}

std::vector<LampPlace> LampLocator::locate(const ProjectDocument& document, const std::vector<std::uint64_t>& lampIds)
{
    std::vector<std::uint64_t> wanted(lampIds);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<LampPlace> places;
    if (wanted.empty())
        return places;
    // The set cannot hold 0, which marks a lamp not yet given its LampId.
    const bool wantsZero = wanted.front() == 0;
    IdSet members(wanted.size());
    for (std::uint64_t id : wanted)
        members.insert(id);

    const std::lock_guard lock(mutex_);
    forEachChunk(document, [&](std::size_t line, std::size_t first, const LampList::Leaf& leaf, const Range& range) {
        const auto next = std::lower_bound(wanted.begin(), wanted.end(), range.minLampId);
        if (next == wanted.end() || *next > range.maxLampId)
            return;
        for (std::size_t k = 0; k < leaf.size(); ++k)
            if (members.contains(leaf[k].lampId) || (wantsZero && leaf[k].lampId == 0))
                places.push_back(LampPlace{line, first + k});
    });
    return places;
}

LampLocator::Summary LampLocator::summarize(const ProjectDocument& document)
{
    Summary summary;
    const std::lock_guard lock(mutex_);
    forEachChunk(document, [&](std::size_t, std::size_t, const LampList::Leaf& leaf, const Range& range) {
        summary.largestIdentity = std::max(summary.largestIdentity, range.maxIdentity);
        summary.unassigned = summary.unassigned || (!leaf.empty() && range.minLampId == 0);
    });
    return summary;
}

void LampLocator::clear()
{
    const std::lock_guard lock(mutex_);
    chunks_.clear();
}

} // namespace orvane

#include "model/LampLocator.h"

#include "model/IdSet.h"
#include "model/ProjectDocument.h"

#include <algorithm>
#include <optional>

namespace orvane {

LampLocator::Range& LampLocator::chunkRange(const std::shared_ptr<LampList::Leaf>& leaf)
{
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
    return range;
}

template <typename Line, typename Visit>
void LampLocator::forEachChunk(const ProjectDocument& document, Line line, Visit visit)
{
    ++epoch_;
    std::size_t seenChunks = 0;
    const std::vector<GraphList::Handle>& handles = document.graphs->handles();
    for (std::size_t l = 0; l < handles.size(); ++l) {
        auto [at, added] = lines_.try_emplace(handles[l].get());
        LineRange& range = at->second;
        const LampList& points = handles[l]->points;
        if (added) {
            range.pin = handles[l];
            for (std::size_t c = 0; c < points.leafCount(); ++c) {
                const Range& chunk = chunkRange(points.leafHandle(c));
                range.minLampId = std::min(range.minLampId, chunk.minLampId);
                range.maxLampId = std::max(range.maxLampId, chunk.maxLampId);
                range.maxIdentity = std::max(range.maxIdentity, chunk.maxIdentity);
            }
        }
        range.epoch = epoch_;
        if (!line(range))
            continue;
        std::size_t first = 0;
        for (std::size_t c = 0; c < points.leafCount(); ++c) {
            const std::shared_ptr<LampList::Leaf>& leaf = points.leafHandle(c);
            ++seenChunks;
            visit(l, first, *leaf, chunkRange(leaf));
            first += leaf->size();
        }
    }
    prune(handles.size(), seenChunks);
}

void LampLocator::prune(std::size_t seenLines, std::size_t seenChunks)
{
    // Lines and chunks of earlier versions are let go once they outnumber the current ones, so
    // the locator holds at most about twice what the last document needed.
    if (lines_.size() > 2 * seenLines + 1024)
        std::erase_if(lines_, [this](const auto& entry) { return entry.second.epoch != epoch_; });
    if (chunks_.size() > 2 * seenChunks + 1024)
        std::erase_if(chunks_, [this](const auto& entry) { return entry.second.epoch != epoch_; });
}

std::vector<LampPlace> LampLocator::locate(const ProjectDocument& document, const std::vector<std::uint64_t>& lampIds,
                                           Summary* summary)
{
    std::vector<std::uint64_t> wanted(lampIds);
    // A selection usually comes in lamp order, whose LampIds mostly ascend: no sort then.
    if (!std::is_sorted(wanted.begin(), wanted.end()))
        std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<LampPlace> places;
    places.reserve(wanted.size()); // a place a LampId, mostly: no doubling through millions
    if (summary)
        *summary = Summary{};
    if (wanted.empty() && !summary)
        return places;
    // The set cannot hold 0, which marks a lamp not yet given its LampId.
    const bool wantsZero = !wanted.empty() && wanted.front() == 0;
    // Lamps whose LampIds ascend (most) are matched by walking the sorted list beside them; a set
    // is made only for a chunk whose LampIds do not.
    std::optional<IdSet> members;
    const auto isMember = [&](std::uint64_t id) {
        if (!members) {
            members.emplace(wanted.size());
            for (std::uint64_t wantedId : wanted)
                members->insert(wantedId);
        }
        return members->contains(id) || (wantsZero && id == 0);
    };
    const auto holdsWanted = [&](std::uint64_t min, std::uint64_t max) {
        const auto next = std::lower_bound(wanted.begin(), wanted.end(), min);
        return next != wanted.end() && *next <= max;
    };

    const std::lock_guard lock(mutex_);
    forEachChunk(
        document,
        [&](const LineRange& line) {
            if (summary) {
                summary->largestIdentity = std::max(summary->largestIdentity, line.maxIdentity);
                summary->unassigned = summary->unassigned || (!line.pin->points.empty() && line.minLampId == 0);
            }
            return holdsWanted(line.minLampId, line.maxLampId);
        },
        [&](std::size_t line, std::size_t first, const LampList::Leaf& leaf, const Range& range) {
            if (!holdsWanted(range.minLampId, range.maxLampId))
                return;
            auto next = std::lower_bound(wanted.begin(), wanted.end(), leaf.empty() ? 0 : leaf[0].lampId);
            std::uint64_t previous = 0;
            for (std::size_t k = 0; k < leaf.size(); ++k) {
                const std::uint64_t id = leaf[k].lampId;
                bool found = false;
                if (id >= previous) {
                    while (next != wanted.end() && *next < id)
                        ++next;
                    found = next != wanted.end() && *next == id;
                    previous = id;
                } else {
                    found = isMember(id);
                }
                if (found)
                    places.push_back(LampPlace{line, first + k});
            }
        });
    return places;
}

LampLocator::Summary LampLocator::summarize(const ProjectDocument& document)
{
    Summary summary;
    locate(document, {}, &summary);
    return summary;
}

void LampLocator::clear()
{
    const std::lock_guard lock(mutex_);
    lines_.clear();
    chunks_.clear();
}

} // namespace orvane

#include "model/LampLocator.h"

#include "model/IdSet.h"
#include "model/ParallelWork.h"
#include "model/ProjectDocument.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <span>

namespace orvane {

namespace {

// Lamps from which the work of one query is shared among threads.
constexpr std::size_t kLampsWorthThreads = 50'000;

} // namespace

LampLocator::Range LampLocator::measureChunk(const LampList::Leaf& leaf)
{
    Range range;
    range.minLampId = ~std::uint64_t{0};
    for (const LightPoint& point : leaf) {
        range.minLampId = std::min(range.minLampId, point.lampId);
        range.maxLampId = std::max(range.maxLampId, point.lampId);
        range.maxIdentity = std::max({range.maxIdentity, point.id, point.lampId});
    }
    return range;
}

LampLocator::Range& LampLocator::chunkRange(const std::shared_ptr<LampList::Leaf>& leaf)
{
    auto [it, added] = chunks_.try_emplace(leaf.get());
    Range& range = it->second;
    if (added) {
        range = measureChunk(*leaf);
        range.pin = leaf;
    }
    range.epoch = epoch_;
    return range;
}

void LampLocator::measureNewChunks(const ProjectDocument& document)
{
    // After an edit of every lamp no chunk is known, and reading them all is most of a query.
    std::vector<const std::shared_ptr<LampList::Leaf>*> fresh;
    std::size_t lamps = 0;
    for (const GraphList::Handle& line : document.graphs->handles()) {
        if (lines_.contains(line.get()))
            continue;
        for (std::size_t c = 0; c < line->points.leafCount(); ++c) {
            const std::shared_ptr<LampList::Leaf>& leaf = line->points.leafHandle(c);
            if (!chunks_.contains(leaf.get())) {
                fresh.push_back(&leaf);
                lamps += leaf->size();
            }
        }
    }
    if (lamps < kLampsWorthThreads)
        return; // measured as they are met
    std::vector<Range> ranges(fresh.size());
    forEachIndexOnThreads(fresh.size(), projectWorkThreads(),
                          [&](std::size_t i) { ranges[i] = measureChunk(**fresh[i]); });
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        ranges[i].pin = *fresh[i];
        chunks_.try_emplace(fresh[i]->get(), std::move(ranges[i]));
    }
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
    // A selection usually comes in lamp order, whose LampIds mostly ascend: no sort then, and
    // when they all ascend, no copy either.
    std::vector<std::uint64_t> sorted;
    std::span<const std::uint64_t> wanted(lampIds);
    if (std::adjacent_find(lampIds.begin(), lampIds.end(), std::greater_equal<>()) != lampIds.end()) {
        sorted = lampIds;
        if (!std::is_sorted(sorted.begin(), sorted.end()))
            std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        wanted = sorted;
    }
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
    IdSet members;
    std::once_flag membersMade; // chunks may be read on several threads
    const auto isMember = [&](std::uint64_t id) {
        std::call_once(membersMade, [&] {
            members.reserve(wanted.size());
            for (std::uint64_t wantedId : wanted)
                members.insert(wantedId);
        });
        return members.contains(id) || (wantsZero && id == 0);
    };
    const auto holdsWanted = [&](std::uint64_t min, std::uint64_t max) {
        const auto next = std::lower_bound(wanted.begin(), wanted.end(), min);
        return next != wanted.end() && *next <= max;
    };

    const std::lock_guard lock(mutex_);
    measureNewChunks(document);
    // The chunks that may hold a wanted lamp, in lamp order; they are read side by side when they
    // are many, each run of them into a list of its own.
    struct Chunk {
        std::size_t line = 0;
        std::size_t first = 0;
        const LampList::Leaf* leaf = nullptr;
    };
    std::vector<Chunk> chunks;
    std::size_t lamps = 0;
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
            chunks.push_back(Chunk{line, first, &leaf});
            lamps += leaf.size();
        });
    const auto read = [&](const Chunk& chunk, std::vector<LampPlace>& found) {
        const LampList::Leaf& leaf = *chunk.leaf;
        auto next = std::lower_bound(wanted.begin(), wanted.end(), leaf.empty() ? 0 : leaf[0].lampId);
        std::uint64_t previous = 0;
        for (std::size_t k = 0; k < leaf.size(); ++k) {
            const std::uint64_t id = leaf[k].lampId;
            bool matched = false;
            if (id >= previous) {
                while (next != wanted.end() && *next < id)
                    ++next;
                matched = next != wanted.end() && *next == id;
                previous = id;
            } else {
                matched = isMember(id);
            }
            if (matched)
                found.push_back(LampPlace{chunk.line, chunk.first + k});
        }
    };
    if (lamps < kLampsWorthThreads) {
        for (const Chunk& chunk : chunks)
            read(chunk, places);
        return places;
    }
    constexpr std::size_t kChunksPerRun = 32;
    std::vector<std::vector<LampPlace>> runs((chunks.size() + kChunksPerRun - 1) / kChunksPerRun);
    forEachIndexOnThreads(runs.size(), projectWorkThreads(), [&](std::size_t r) {
        const std::size_t end = std::min(chunks.size(), (r + 1) * kChunksPerRun);
        for (std::size_t c = r * kChunksPerRun; c < end; ++c)
            read(chunks[c], runs[r]);
    });
    for (const std::vector<LampPlace>& run : runs)
        places.insert(places.end(), run.begin(), run.end());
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

#include "model/ValidationIndex.h"

#include "model/ValidationSteps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace orvane {

namespace {

std::uint64_t mixBits(std::uint64_t key)
{
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ull;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebull;
    return key ^ (key >> 31);
}

// LampIds with the number of line lamps that carry each. Open addressing with linear probing and
// backward-shift deletion: 16 bytes a slot, no node per key. Key 0 marks an empty slot (LampId 0
// means "not assigned" and is never counted).
class LampIdCounts {
public:
    // The count after adding.
    std::uint32_t add(std::uint64_t key)
    {
        if ((used_ + 1) * 4 > slots_.size() * 3)
            grow();
        Slot& slot = slots_[find(key)];
        if (slot.key == 0) {
            slot.key = key;
            ++used_;
        }
        return ++slot.count;
    }

    // The count after removing; 0 also for a key that was not there.
    std::uint32_t remove(std::uint64_t key)
    {
        if (slots_.empty())
            return 0;
        std::size_t hole = find(key);
        if (slots_[hole].key == 0)
            return 0;
        if (--slots_[hole].count > 0)
            return slots_[hole].count;
        // Shift later members of the probe run back so lookups never stop at the hole.
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t next = (hole + 1) & mask; slots_[next].key != 0; next = (next + 1) & mask) {
            const std::size_t home = mixBits(slots_[next].key) & mask;
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays)
                continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = Slot{};
        --used_;
        return 0;
    }

    bool contains(std::uint64_t key) const { return !slots_.empty() && slots_[find(key)].key == key && key != 0; }

    void clear()
    {
        slots_.clear();
        used_ = 0;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t count = 0;
    };

    std::size_t find(std::uint64_t key) const
    {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = mixBits(key) & mask;
        while (slots_[i].key != 0 && slots_[i].key != key)
            i = (i + 1) & mask;
        return i;
    }

    void grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
        for (const Slot& slot : old)
            if (slot.key != 0)
                slots_[find(slot.key)] = slot;
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }

// What one chunk of a line's lamps contributes to the line's checks.
struct LeafSummary {
    std::uint32_t zeroIds = 0;
    std::uint32_t badGeometry = 0;
    std::uint32_t zeroLampIds = 0;
    std::uint64_t maxLampId = 0;
    std::uint64_t firstId = 0;
    std::uint64_t lastId = 0;
    bool increasing = true; // point ids rise strictly through the chunk
};

LeafSummary summarize(const LampList::Leaf& leaf)
{
    LeafSummary summary;
    if (!leaf.empty()) {
        summary.firstId = leaf.front().id;
        summary.lastId = leaf.back().id;
    }
    for (std::size_t k = 1; k < leaf.size() && summary.increasing; ++k)
        summary.increasing = leaf[k - 1].id < leaf[k].id;
    for (const LightPoint& point : leaf) {
        summary.zeroIds += point.id == 0 ? 1u : 0u;
        summary.zeroLampIds += point.lampId == 0 ? 1u : 0u;
        summary.maxLampId = std::max(summary.maxLampId, point.lampId);
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !finitePositive(point.radius))
            ++summary.badGeometry;
    }
    return summary;
}

template <typename Field>
bool sameField(const LampList::Leaf& a, const LampList::Leaf& b, Field field)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(),
                         [&](const LightPoint& p, const LightPoint& q) { return field(p) == field(q); });
}

// `now`'s point ids are `old`'s with some left out, in order: what removing lamps leaves.
bool idsRemovedOnly(const LampList::Leaf& old, const LampList::Leaf& now)
{
    auto from = old.begin();
    for (const LightPoint& point : now) {
        from = std::find_if(from, old.end(), [&](const LightPoint& p) { return p.id == point.id; });
        if (from == old.end())
            return false;
        ++from;
    }
    return true;
}

bool curveInvalid(const LightGraph& line)
{
    if (!line.bezier)
        return false;
    try {
        line.bezier->validate();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// Point ids that rise strictly through the whole line, chunk after chunk, hold no duplicate. Lines
// drawn, imported or sampled number their points in order, so a long line that changes a chunk is
// usually cleared of duplicates without reading it again.
bool idsIncreasing(const std::vector<LeafSummary>& leaves, const LampList& points)
{
    bool any = false;
    std::uint64_t last = 0;
    for (std::size_t l = 0; l < leaves.size(); ++l) {
        if (points.leafAt(l).empty())
            continue;
        const LeafSummary& leaf = leaves[l];
        if (!leaf.increasing || (any && leaf.firstId <= last))
            return false;
        any = true;
        last = leaf.lastId;
    }
    return true;
}

// What the index knows about one version of a line.
struct LineEntry {
    std::shared_ptr<const LightGraph> pin; // keeps this version alive, and so unchanged
    std::vector<LeafSummary> leaves;       // one per chunk of lamps, in order
    std::uint64_t zeroIds = 0;
    std::uint64_t badGeometry = 0;
    std::uint64_t zeroLampIds = 0;
    std::uint64_t maxLampId = 0;
    bool duplicateIds = false;
    bool orphanEdges = false;
    bool badCurve = false;
    bool badLayer = false;
    std::uint64_t epoch = 0;

    bool faulty() const { return zeroIds || badGeometry || duplicateIds || orphanEdges || badCurve || badLayer; }
};

} // namespace

struct ValidationIndex::State {
    std::unordered_map<const LightGraph*, LineEntry> lines;
    std::unordered_map<std::int32_t, std::vector<const LightGraph*>> byLineId;
    LampIdCounts lampIds;
    std::vector<std::uint64_t> vanished; // LampIds whose last holder went during this pass

    std::uint64_t epoch = 0;
    std::uint64_t duplicateLampIds = 0; // extra holders over all LampIds
    std::uint64_t duplicateLineIds = 0;
    std::uint64_t faultyLines = 0;
    std::uint64_t linePoints = 0;
    std::uint64_t zeroLampIds = 0;

    std::shared_ptr<const LayerSettings> layers;
    std::unordered_map<std::string, bool> lampLayers; // first layer of each id: holds lamps?
    std::shared_ptr<const std::vector<LightPoint>> background;
    bool backgroundClean = false;
    std::shared_ptr<const std::vector<ControllerRecord>> controllers;
    bool controllersClean = false;
    IdSet routed; // the lamps the clean controllers route

    // Brings `routed` to the routes of `after`; false when a routed lamp is unknown or routed
    // twice. With `before` (clean, its routes in `routed`), only controllers whose routes differ
    // are walked: rewiring one port of a large project costs that port.
    bool reroute(const std::vector<ControllerRecord>* before, const std::vector<ControllerRecord>& after);
    std::shared_ptr<const AnimationAuthoring> authoring;
    bool authoringClean = false;

    // Brings the index to `document`. False when the document's line list is irregular (one line
    // object listed twice); the caller then falls back to the full pass.
    bool sync(const ProjectDocument& document);

private:
    void addLamp(std::uint64_t lampId)
    {
        if (lampId != 0 && lampIds.add(lampId) > 1)
            ++duplicateLampIds;
    }
    void removeLamp(std::uint64_t lampId)
    {
        if (lampId == 0)
            return;
        if (lampIds.remove(lampId) > 0)
            --duplicateLampIds;
        else
            vanished.push_back(lampId);
    }

    void count(const LineEntry& entry, bool add)
    {
        const std::uint64_t points = entry.pin->points.size();
        const std::uint64_t faulty = entry.faulty() ? 1 : 0;
        if (add) {
            linePoints += points;
            zeroLampIds += entry.zeroLampIds;
            faultyLines += faulty;
        } else {
            linePoints -= points;
            zeroLampIds -= entry.zeroLampIds;
            faultyLines -= faulty;
        }
    }

    bool onLampLayer(const LightGraph& line) const
    {
        const auto found = lampLayers.find(line.layerId);
        return found != lampLayers.end() && found->second;
    }

    void indexLineId(std::int32_t id, const LightGraph* key)
    {
        std::vector<const LightGraph*>& holders = byLineId[id];
        if (!holders.empty())
            ++duplicateLineIds;
        holders.push_back(key);
    }
    void unindexLineId(std::int32_t id, const LightGraph* key)
    {
        const auto found = byLineId.find(id);
        if (found == byLineId.end())
            return;
        std::vector<const LightGraph*>& holders = found->second;
        const auto at = std::find(holders.begin(), holders.end(), key);
        if (at == holders.end())
            return;
        holders.erase(at);
        if (holders.empty())
            byLineId.erase(found);
        else
            --duplicateLineIds;
    }

    static void checkIdsAndEdges(LineEntry& entry);
    static void refreshTotals(LineEntry& entry);
    LineEntry makeEntry(const GraphList::Handle& line);
    void update(LineEntry& entry, const GraphList::Handle& line);
    void forget(const LineEntry& entry);
};

void ValidationIndex::State::checkIdsAndEdges(LineEntry& entry)
{
    const LightGraph& line = *entry.pin;
    std::unordered_set<std::uint64_t> ids;
    ids.reserve(line.points.size());
    entry.duplicateIds = false;
    for (const LightPoint& point : line.points)
        if (point.id != 0 && !ids.insert(point.id).second)
            entry.duplicateIds = true;
    entry.orphanEdges = std::any_of(line.edges.begin(), line.edges.end(), [&](const GraphEdge& edge) {
        return !ids.contains(edge.from) || !ids.contains(edge.to);
    });
}

void ValidationIndex::State::refreshTotals(LineEntry& entry)
{
    entry.zeroIds = entry.badGeometry = entry.zeroLampIds = entry.maxLampId = 0;
    for (const LeafSummary& leaf : entry.leaves) {
        entry.zeroIds += leaf.zeroIds;
        entry.badGeometry += leaf.badGeometry;
        entry.zeroLampIds += leaf.zeroLampIds;
        entry.maxLampId = std::max(entry.maxLampId, leaf.maxLampId);
    }
}

LineEntry ValidationIndex::State::makeEntry(const GraphList::Handle& line)
{
    LineEntry entry;
    entry.pin = line;
    const LampList& points = line->points;
    entry.leaves.reserve(points.leafCount());
    for (std::size_t l = 0; l < points.leafCount(); ++l)
        entry.leaves.push_back(summarize(points.leafAt(l)));
    for (const LightPoint& point : points)
        addLamp(point.lampId);
    refreshTotals(entry);
    checkIdsAndEdges(entry);
    entry.badCurve = curveInvalid(*line);
    entry.badLayer = !onLampLayer(*line);
    return entry;
}

// Moves `entry` from the version it describes to `line`, reading only the chunks that differ.
void ValidationIndex::State::update(LineEntry& entry, const GraphList::Handle& line)
{
    const LampList& before = entry.pin->points;
    const LampList& after = line->points;
    const std::size_t beforeLeaves = before.leafCount();
    const std::size_t afterLeaves = after.leafCount();
    bool idsChanged = beforeLeaves != afterLeaves;
    bool removalsOnly = !idsChanged; // every changed chunk lost points and gained none
    entry.leaves.resize(std::max(beforeLeaves, afterLeaves));

    const auto& beforeGroups = before.groups();
    const auto& afterGroups = after.groups();
    // A list of one leaf has no group table: its leaf is compared alone.
    const std::size_t groups = (std::max(beforeLeaves, afterLeaves) + LampList::kGroupSize - 1) >> LampList::kGroupShift;
    for (std::size_t g = 0; g < groups; ++g) {
        if (g < beforeGroups.size() && g < afterGroups.size() && beforeGroups[g] == afterGroups[g])
            continue; // the same 64 chunks
        const std::size_t first = g << LampList::kGroupShift;
        const std::size_t last = std::min(first + LampList::kGroupSize, std::max(beforeLeaves, afterLeaves));
        for (std::size_t l = first; l < last; ++l) {
            const LampList::Leaf* old = l < beforeLeaves ? &before.leafAt(l) : nullptr;
            const LampList::Leaf* now = l < afterLeaves ? &after.leafAt(l) : nullptr;
            if (old == now)
                continue;
            entry.leaves[l] = now ? summarize(*now) : LeafSummary{};
            const bool both = old && now;
            if (!both || !sameField(*old, *now, [](const LightPoint& p) { return p.id; })) {
                idsChanged = true;
                removalsOnly = removalsOnly && both && idsRemovedOnly(*old, *now);
            }
            if (!both || !sameField(*old, *now, [](const LightPoint& p) { return p.lampId; })) {
                if (old)
                    for (const LightPoint& point : *old)
                        removeLamp(point.lampId);
                if (now)
                    for (const LightPoint& point : *now)
                        addLamp(point.lampId);
            }
        }
    }
    entry.leaves.resize(afterLeaves);
    refreshTotals(entry);

    const bool edgesChanged = !entry.pin->edges.sharesChunksWith(line->edges);
    entry.pin = line;
    if (idsChanged || edgesChanged) {
        // Default chain edges join points of their own line, and removing points from a line
        // without duplicate ids leaves none, so a long line losing a lamp is not read again.
        bool idsKnown = !idsChanged || (removalsOnly && !entry.duplicateIds);
        if (!idsKnown && idsIncreasing(entry.leaves, line->points)) {
            entry.duplicateIds = false;
            idsKnown = true;
        }
        if (idsKnown && line->hasChainEdges())
            entry.orphanEdges = false;
        else
            checkIdsAndEdges(entry);
    }
    entry.badCurve = curveInvalid(*line);
    entry.badLayer = !onLampLayer(*line);
}

void ValidationIndex::State::forget(const LineEntry& entry)
{
    for (const LightPoint& point : entry.pin->points)
        removeLamp(point.lampId);
}

bool ValidationIndex::State::sync(const ProjectDocument& document)
{
    ++epoch;
    vanished.clear();
    const bool layersChanged = layers != document.layers;
    if (layersChanged) {
        layers = document.layers;
        lampLayers.clear();
        for (const DesignLayer& layer : layers->layers)
            lampLayers.emplace(layer.id, layer.kind == DesignLayer::Lamps);
    }

    const std::vector<GraphList::Handle>& handles = document.graphs->handles();
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const auto found = lines.find(handles[i].get());
        if (found == lines.end()) {
            fresh.push_back(i);
            continue;
        }
        LineEntry& entry = found->second;
        if (entry.epoch == epoch)
            return false;
        entry.epoch = epoch;
        if (layersChanged) {
            count(entry, false);
            entry.badLayer = !onLampLayer(*entry.pin);
            count(entry, true);
        }
    }

    for (const std::size_t i : fresh) {
        const GraphList::Handle& line = handles[i];
        if (lines.contains(line.get()))
            return false;
        // A line with this identity that the document no longer holds is its earlier version.
        LineEntry* previous = nullptr;
        if (const auto holders = byLineId.find(line->id); holders != byLineId.end()) {
            for (const LightGraph* key : holders->second) {
                LineEntry& candidate = lines.at(key);
                if (candidate.epoch != epoch) {
                    previous = &candidate;
                    break;
                }
            }
        }
        if (previous) {
            const LightGraph* oldKey = previous->pin.get();
            count(*previous, false);
            update(*previous, line);
            previous->epoch = epoch;
            count(*previous, true);
            auto node = lines.extract(oldKey);
            node.key() = line.get();
            lines.insert(std::move(node));
            unindexLineId(line->id, oldKey);
            indexLineId(line->id, line.get());
        } else {
            LineEntry entry = makeEntry(line);
            entry.epoch = epoch;
            count(entry, true);
            indexLineId(line->id, line.get());
            lines.emplace(line.get(), std::move(entry));
        }
    }

    for (auto it = lines.begin(); it != lines.end();) {
        if (it->second.epoch == epoch) {
            ++it;
            continue;
        }
        count(it->second, false);
        forget(it->second);
        unindexLineId(it->second.pin->id, it->first);
        it = lines.erase(it);
    }
    return true;
}

bool ValidationIndex::State::reroute(const std::vector<ControllerRecord>* before,
                                     const std::vector<ControllerRecord>& after)
{
    std::vector<const ControllerRecord*> changed;
    if (!before) {
        std::size_t routes = 0;
        for (const ControllerRecord& controller : after)
            routes += static_cast<std::size_t>(controller.wiredLampCount());
        routed = IdSet(routes);
        for (const ControllerRecord& controller : after)
            changed.push_back(&controller);
    } else {
        // Matched by key, which clean controllers hold once each.
        std::unordered_map<std::string_view, const ControllerRecord*> unmatched;
        unmatched.reserve(before->size());
        for (const ControllerRecord& controller : *before)
            unmatched.emplace(controller.key, &controller);
        for (const ControllerRecord& controller : after) {
            const auto same = unmatched.find(controller.key);
            if (same != unmatched.end() && same->second->portRoutes == controller.portRoutes)
                unmatched.erase(same);
            else
                changed.push_back(&controller);
        }
        // What the changed and removed controllers routed goes first, so a lamp moved from one
        // port to another is routed once.
        for (const auto& [key, controller] : unmatched)
            for (const auto& route : controller->portRoutes)
                for (const std::uint64_t lampId : route)
                    routed.erase(lampId);
    }
    for (const ControllerRecord* controller : changed)
        for (const auto& route : controller->portRoutes)
            for (const std::uint64_t lampId : route)
                if (!lampIds.contains(lampId) || !routed.insert(lampId))
                    return false;
    return true;
}

ValidationIndex::ValidationIndex() : state_(std::make_unique<State>()) {}
ValidationIndex::~ValidationIndex() = default;

void ValidationIndex::clear() { state_ = std::make_unique<State>(); }

std::vector<std::string> ValidationIndex::validate(const ProjectDocument& document)
{
    try {
        State& s = *state_;
        if (!s.sync(document)) {
            clear();
            return document.validate();
        }
        if (s.authoring != document.animationAuthoring) {
            ValidationSteps steps(document);
            steps.checkAuthoring();
            s.authoring = document.animationAuthoring;
            s.authoringClean = steps.clean();
        }
        if (s.background != document.backgroundPoints) {
            ValidationSteps steps(document);
            steps.checkBackground();
            s.background = document.backgroundPoints;
            s.backgroundClean = steps.clean();
        }
        // Clean controllers stay clean while they are unchanged and no routed lamp has gone.
        const bool routedLampGone = std::any_of(s.vanished.begin(), s.vanished.end(), [&](std::uint64_t id) {
            return s.routed.contains(id) && !s.lampIds.contains(id);
        });
        if (s.controllers != document.controllers || !s.controllersClean || routedLampGone) {
            ValidationSteps steps(document);
            steps.checkControllersButRoutedLamps();
            const bool fromClean = s.controllers && s.controllersClean && !routedLampGone;
            const bool routesClean = s.reroute(fromClean ? s.controllers.get() : nullptr, *document.controllers);
            s.controllers = document.controllers;
            s.controllersClean = steps.clean() && routesClean;
        }

        ValidationSteps steps(document);
        steps.checkCanvas(document.backgroundPoints->size() + s.linePoints);
        steps.checkLayers();
        steps.checkEffects(s.linePoints);
        const bool clean = steps.clean() && s.authoringClean && s.backgroundClean && s.controllersClean
                           && s.faultyLines == 0 && s.duplicateLampIds == 0 && s.duplicateLineIds == 0;
        if (clean)
            return {};
    } catch (...) {
        clear(); // a half-updated index must not answer the next call
        throw;
    }
    return document.validate();
}

void ValidationIndex::assignMissingLampIds(ProjectDocument& document)
{
    State& s = *state_;
    try {
        if (!s.sync(document)) {
            clear();
            document.assignMissingLampIds();
            return;
        }
    } catch (...) {
        clear();
        throw;
    }
    if (s.zeroLampIds == 0)
        return;
    const std::vector<GraphList::Handle>& handles = document.graphs->handles();
    std::uint64_t largest = 0;
    for (const GraphList::Handle& line : handles)
        largest = std::max(largest, s.lines.at(line.get()).maxLampId);
    if (s.zeroLampIds > std::numeric_limits<std::uint64_t>::max() - largest)
        throw std::overflow_error("Persistent lamp identity range exhausted.");

    // Lamp order: lines in document order, lamps in line order.
    std::vector<std::size_t> unassigned;
    for (std::size_t i = 0; i < handles.size(); ++i)
        if (s.lines.at(handles[i].get()).zeroLampIds > 0)
            unassigned.push_back(i);
    std::uint64_t next = largest;
    for (const std::size_t i : unassigned)
        document.editableGraph(i).points.editIf([](const LightPoint& point) { return point.lampId == 0; },
                                                [&](LightPoint& point) { point.lampId = ++next; });
}

} // namespace orvane

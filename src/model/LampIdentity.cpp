/*
 * Hands out lamp and line identities and keeps animation colours attached to their lamps when
 * lines change. A lamp's colour slot is its index in the lamp order. A command takes the old order
 * or count first, edits the lines, then calls one of the two capacity checks, which points the
 * frames through a mapping from new slot to old slot. The remaining functions reject bad
 * coordinates and uneditable layers by throwing, and one turns such an exception into text. LampId
 * 0 marks a lamp without an identity.
 */
#include "model/LampIdentity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace orvane {

// Point ids and LampIds share one number range here, background points included, so the result
// collides with neither. An empty project gives 1, which keeps 0 free as the mark for a missing
// LampId.
std::uint64_t ProjectDocument::nextLampId() const
{
    std::uint64_t largest = 0;
    for (const LightPoint& point : *backgroundPoints)
        largest = std::max(largest, point.id);
    for (const LightGraph& graph : *graphs)
        for (const LightPoint& point : graph.points)
            largest = std::max({largest, point.id, point.lampId});
    if (largest > kLastAssignableLampBase)
        throw std::overflow_error("灯身份编号已耗尽。");
    return largest + 1;
}

// Counts the gaps first, so that running out of numbers throws before any lamp is changed. With
// LampIds 7, 0, 0 and 3 the largest is 7, and the two gaps get 8 and 9.
void ProjectDocument::assignMissingLampIds()
{
    std::uint64_t largest = 0;
    std::uint64_t missing = 0;
    for (const LightGraph& graph : *graphs) {
        for (const LightPoint& point : graph.points) {
            largest = std::max(largest, point.lampId);
            missing += point.lampId == 0 ? 1 : 0;
        }
    }
    if (missing == 0)
        return;
    if (missing > std::numeric_limits<std::uint64_t>::max() - largest)
        throw std::overflow_error("Persistent lamp identity range exhausted.");
    std::uint64_t next = largest;
    const auto unassigned = [](const LightPoint& point) { return point.lampId == 0; };
    // Lines without a gap are never opened for editing.
    for (std::size_t i = 0; i < graphs->size(); ++i)
        if (std::any_of((*graphs)[i].points.begin(), (*graphs)[i].points.end(), unassigned))
            editableGraph(i).points.editIf(unassigned, [&](LightPoint& point) { point.lampId = ++next; });
}

void requireFiniteCoordinate(double value)
{
    // NaN compares false with the limit, so it needs the separate isfinite test. A value exactly
    // at the limit passes.
    if (!std::isfinite(value) || std::fabs(value) > kCoordinateLimit)
        throw std::invalid_argument("坐标或参数必须是有限数值，绝对值不超过 1e9。");
}

std::vector<std::uint64_t> graphLampOrder(const ProjectDocument& document)
{
    std::vector<std::uint64_t> order;
    order.reserve(document.graphPointCount());
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            order.push_back(point.lampId);
    return order;
}

namespace {

// Refuses a timeline over the colour-sample limit for `lamps` line lamps.
void checkColorSamples(const ProjectDocument& document, std::uint64_t lamps)
{
    std::uint64_t frames = 0;
    for (const TimelineEffect& effect : document.effects)
        frames += effect.frames.size();
    // Dividing the limit avoids the overflow that frames * lamps could have; the lamps > 0 test
    // guards the division.
    if (lamps > 0 && frames > kMaxColorSamples / lamps)
        throw std::invalid_argument("新造型将超过动画颜色容量，请减少灯数或帧数。");
}

void remapFrames(ProjectDocument& document, LampSlotRemapper remapper)
{
    for (TimelineEffect& effect : document.effects)
        for (AnimationFrame& frame : effect.frames)
            frame.payload = remapper.map(frame.payload);
}

} // namespace

void checkColorCapacity(ProjectDocument& document, const std::vector<std::uint64_t>& previousOrder)
{
    std::unordered_map<std::uint64_t, std::uint64_t> previousSlot;
    previousSlot.reserve(previousOrder.size());
    for (std::size_t i = 0; i < previousOrder.size(); ++i)
        previousSlot.emplace(previousOrder[i], i); // the first index wins

    const std::vector<std::uint64_t> order = graphLampOrder(document);
    const std::uint64_t n = order.size();
    checkColorSamples(document, n);

    // Entry j names the old slot of the lamp now at slot j. A lamp not found in the old order
    // stays unmapped.
    auto mapping = std::make_shared<LampSlotMapping>(n, kUnmappedSlot);
    for (std::size_t j = 0; j < n; ++j) {
        const auto found = previousSlot.find(order[j]);
        if (found != previousSlot.end())
            (*mapping)[j] = found->second;
    }
    remapFrames(document, LampSlotRemapper(std::move(mapping)));
}

// For example, 5 old lamps with slot 2 removed and one appended give n = 5: the runs 0-1 and 3-4
// are kept, then one slot stays unmapped.
void checkColorCapacityInOrder(ProjectDocument& document, std::uint64_t previousCount,
                               const std::vector<std::uint64_t>& removedSlots)
{
    const std::uint64_t n = document.graphPointCount();
    checkColorSamples(document, n);
    // Runs of kept slots between the removed ones, then the appended lamps, which have no colour
    // yet: a few runs, however many lamps there are.
    SlotRuns mapping;
    std::uint64_t slot = 0;
    // The loop's ++slot steps over the removed slot at which the last run stopped.
    for (auto removed = removedSlots.begin(); mapping.size() < n && slot < previousCount; ++slot) {
        while (removed != removedSlots.end() && *removed < slot)
            ++removed;
        const std::uint64_t stop = removed == removedSlots.end() ? previousCount : std::min(previousCount, *removed);
        // Neighbouring removed slots give a run of length zero. The second bound keeps the mapping
        // from growing past n.
        mapping.appendConsecutive(slot, std::min(stop - slot, n - mapping.size()));
        slot = stop;
    }
    mapping.appendUnmapped(n - mapping.size());
    remapFrames(document, LampSlotRemapper(std::move(mapping)));
}

void requireEditableLampLayers(const ProjectDocument& document, const std::vector<std::uint64_t>& lampIds)
{
    // Only lines on a layer that may not be edited are searched: in a large project that is
    // usually none, and a search of every lamp would cost more than the edit.
    std::optional<std::unordered_set<std::uint64_t>> selected;
    for (const LightGraph& graph : *document.graphs) {
        const DesignLayer* layer = document.findDesignLayer(graph.layerId);
        // A line whose layer cannot be found counts as not editable.
        if (layer && layer->isEditableLampLayer())
            continue;
        if (!selected)
            selected.emplace(lampIds.begin(), lampIds.end());
        const bool touched = std::any_of(graph.points.begin(), graph.points.end(),
                                         [&](const LightPoint& point) { return selected->contains(point.lampId); });
        if (touched)
            throw std::invalid_argument(kLockedLayerSelectionMessage);
    }
}

namespace {

std::int32_t largestLineId(const ProjectDocument& document)
{
    // Without lines this stays at the minimum, which both callers raise to their own floor.
    std::int32_t largest = std::numeric_limits<std::int32_t>::min();
    for (const LightGraph& graph : *document.graphs)
        largest = std::max(largest, graph.id);
    return largest;
}

} // namespace

std::int32_t nextLineId(const ProjectDocument& document)
{
    if (document.graphs->empty())
        return 0;
    const std::int32_t largest = largestLineId(document);
    if (largest == std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("线路身份已耗尽。");
    // Negative identities do not count: if the largest is -5, the new line gets 0.
    return std::max<std::int32_t>(0, largest + 1);
}

// Unlike nextLineId, this starts at 1 in a document without lines. The check covers the whole
// block, whose last identity is largest + count.
std::int32_t firstPastedLineId(const ProjectDocument& document, std::uint64_t count)
{
    const std::int32_t largest = std::max<std::int32_t>(0, largestLineId(document));
    if (static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() - largest) < count)
        throw std::overflow_error("线路身份已耗尽。");
    return largest + 1;
}

// The first line with an identity keeps it. Identities 4, 4 and a missing one become 4, 5 and 6.
void repairLineIdentities(std::vector<LightGraph>& graphs, const std::vector<bool>& idPresent)
{
    // 64 bits wide, so it can be compared and raised without overflow; starting at -1 makes the
    // first new identity at least 0.
    std::int64_t largest = -1;
    for (std::size_t i = 0; i < graphs.size(); ++i)
        if (i < idPresent.size() && idPresent[i])
            largest = std::max<std::int64_t>(largest, graphs[i].id);
    std::unordered_set<std::int32_t> seen;
    seen.reserve(graphs.size());
    for (std::size_t i = 0; i < graphs.size(); ++i) {
        LightGraph& graph = graphs[i];
        const bool present = i < idPresent.size() && idPresent[i];
        if (present && seen.insert(graph.id).second)
            continue;
        if (largest < std::numeric_limits<std::int32_t>::max()) {
            graph.id = static_cast<std::int32_t>(++largest);
        } else {
            // The top of the range is taken, so the smallest number from 0 not yet seen is used
            // instead.
            std::int32_t free = 0;
            while (seen.contains(free))
                ++free;
            graph.id = free;
        }
        seen.insert(graph.id);
    }
}

// Exceptions not derived from std::exception pass through to the caller.
std::optional<std::string> editErrorOf(const std::function<void()>& command)
{
    try {
        command();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

const DesignLayer& requireActiveLampLayer(const ProjectDocument& document, const char* message)
{
    const DesignLayer* layer = document.findDesignLayer(document.layers->activeLampLayerId);
    // An active id that matches no layer is refused with the same message as a hidden or locked
    // one.
    if (!layer || !layer->isEditableLampLayer())
        throw std::invalid_argument(message);
    return *layer;
}

} // namespace orvane

/*
 * Holds the project's parts behind shared pointers, hands out writable references that first
 * detach a shared part, and answers read-only questions about lamps, layers and identities.
 * Readers walk the parts in place and never copy them. Writers go through the editable accessors,
 * so other copies of the document keep the old contents. Bounds, colours and sample totals are
 * computed afresh on each call, with nothing cached here.
 */
#include "model/ProjectDocument.h"

#include "model/AnimationModel.h"
#include "model/FrameReadCache.h"
#include "model/LampLocator.h"

#include <algorithm>
#include <limits>

namespace orvane {

namespace {

// Returns the part itself when this document holds the only reference, else a private copy.
template <typename T>
T& detach(std::shared_ptr<T>& part)
{
    // A count of 1 means no other copy can see the write. The returned reference stays private
    // only until the document is copied again, so ask for it anew after a copy instead of keeping
    // it. A null part becomes a default one.
    if (!part || part.use_count() != 1)
        part = part ? std::make_shared<T>(*part) : std::make_shared<T>();
    return *part;
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

} // namespace

// Every part is allocated here because the readers below dereference the pointers without a null
// check.
ProjectDocument::ProjectDocument()
    : frameCache(std::make_shared<FrameReadCache>()),
      lampLocator(std::make_shared<LampLocator>()),
      animationAuthoring(std::make_shared<AnimationAuthoring>()),
      backgroundPoints(std::make_shared<std::vector<LightPoint>>()),
      graphs(std::make_shared<GraphList>()),
      controllers(std::make_shared<std::vector<ControllerRecord>>()),
      layers(std::make_shared<LayerSettings>())
{
}

ProjectDocument::~ProjectDocument() = default;

void ProjectDocument::resetToNew()
{
    // These values repeat the member initialisers in the header; change both together, or a reset
    // project will differ from a newly constructed one.
    width = 600.0;
    height = 500.0;
    pointDiameter = 1.0;
    spacing = 1.0;
    gridSpacing = 20.0;
    showGrid = true;
    snapToGrid = false;
    orthogonal = false;
    samplingProfile = SamplingProfile{};
    // Fresh parts leave whatever still shares the old ones (undo entries, snapshots) intact.
    backgroundPoints = std::make_shared<std::vector<LightPoint>>();
    graphs = std::make_shared<GraphList>();
    controllers = std::make_shared<std::vector<ControllerRecord>>();
    effects.clear();
    layers = std::make_shared<LayerSettings>();
    animationAuthoring = std::make_shared<AnimationAuthoring>();
}

AnimationAuthoring& ProjectDocument::editableAnimationAuthoring() { return detach(animationAuthoring); }
std::vector<LightPoint>& ProjectDocument::editableBackgroundPoints() { return detach(backgroundPoints); }
GraphList& ProjectDocument::editableGraphs() { return detach(graphs); }
// Two levels detach: first the list, then the one line inside it.
LightGraph& ProjectDocument::editableGraph(std::size_t index) { return detach(graphs).editable(index); }
std::vector<ControllerRecord>& ProjectDocument::editableControllers() { return detach(controllers); }
LayerSettings& ProjectDocument::editableLayerSettings() { return detach(layers); }

// The first match wins, and an unknown id gives null. The pointer aims into the layer list, so it
// must not be kept across an edit of the layers.
const DesignLayer* ProjectDocument::findDesignLayer(const std::string& id) const
{
    for (const DesignLayer& layer : layers->layers)
        if (layer.id == id)
            return &layer;
    return nullptr;
}

std::uint64_t ProjectDocument::pointCount() const
{
    return backgroundPoints->size() + graphPointCount();
}

std::uint64_t ProjectDocument::graphPointCount() const
{
    std::uint64_t count = 0;
    for (const LightGraph& graph : *graphs)
        count += graph.points.size();
    return count;
}

std::uint64_t ProjectDocument::totalColorSamples() const
{
    std::uint64_t total = 0;
    for (const TimelineEffect& effect : effects) {
        for (const AnimationFrame& frame : effect.frames) {
            const std::uint64_t count = frame.payload.count();
            // Comparing against the remaining room avoids wrapping: with 5 left, a count of 5
            // still fits, while 6 returns the maximum.
            if (count > kMaxU64 - total)
                return kMaxU64;
            total += count;
        }
    }
    return total;
}

namespace {

void widenLampBounds(std::optional<LampBounds>& bounds, const LightPoint& point)
{
    const double r = point.radius > 0.0 ? point.radius : 0.0; // negative or NaN counts as 0
    if (!bounds) {
        // The first lamp sets the box, so the origin is not drawn in: a lamp at (10, 20) with
        // radius 2 gives 8, 18, 12, 22.
        bounds = LampBounds{point.x - r, point.y - r, point.x + r, point.y + r};
        return;
    }
    bounds->minX = std::min(bounds->minX, point.x - r);
    bounds->minY = std::min(bounds->minY, point.y - r);
    bounds->maxX = std::max(bounds->maxX, point.x + r);
    bounds->maxY = std::max(bounds->maxY, point.y + r);
}

void widenByLineLamps(std::optional<LampBounds>& bounds, const GraphList& graphs)
{
    for (const LightGraph& graph : graphs)
        for (const LightPoint& point : graph.points)
            widenLampBounds(bounds, point);
}

} // namespace

std::optional<LampBounds> ProjectDocument::lampBounds() const
{
    std::optional<LampBounds> bounds;
    for (const LightPoint& point : *backgroundPoints)
        widenLampBounds(bounds, point);
    widenByLineLamps(bounds, *graphs);
    return bounds;
}

std::optional<LampBounds> computeLampBounds(const ProjectDocument& document)
{
    std::optional<LampBounds> bounds;
    widenByLineLamps(bounds, *document.graphs);
    return bounds;
}

std::vector<Color> ProjectDocument::currentLampColors() const
{
    std::vector<Color> colors;
    colors.reserve(graphPointCount());
    for (const LightGraph& graph : *graphs)
        for (const LightPoint& point : graph.points)
            colors.push_back(point.color);
    return colors;
}

std::uint64_t ProjectDocument::nextEffectId() const
{
    std::uint64_t largest = 0;
    for (const TimelineEffect& effect : effects)
        largest = std::max(largest, effect.id);
    // Gaps are not reused: ids 3 and 7 give 8, and no effects give 1. Adding 1 to the maximum
    // would wrap to 0 anyway; the test makes that result explicit.
    return largest == kMaxU64 ? 0 : largest + 1;
}

std::uint64_t ProjectDocument::nextFrameId() const
{
    std::uint64_t largest = 0;
    // Frame ids are compared across all effects, so the result is unused in the whole timeline and
    // not just in one effect.
    for (const TimelineEffect& effect : effects)
        for (const AnimationFrame& frame : effect.frames)
            largest = std::max(largest, frame.id);
    return largest == kMaxU64 ? 0 : largest + 1;
}

} // namespace orvane

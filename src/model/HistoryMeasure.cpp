/*
 * Works out how many bytes undo documents keep alive beyond what the current document holds
 * anyway. A document is walked as a graph of shared buffers, each a node named by its address,
 * with a kind that says how to size it and find its children. The ledger keeps, for each buffer,
 * one count for the current document and one for undo, and adjusts a running total whenever a
 * count leaves or reaches zero. New buffers can be sized beforehand and the sizes handed in when
 * the document is added. A separate full walk computes the figure from scratch without the ledger.
 */
#include "model/HistoryMeasure.h"

#include "model/AnimationModel.h"
#include "model/TemplateMapping.h"

#include <unordered_set>

namespace orvane {

namespace {

using Kind = HistoryMeasure::Kind;
using Node = HistoryMeasure::Node;

// Heap bytes of a string beyond the object itself (nothing for a short string kept inline).
std::uint64_t heapBytes(const std::string& text)
{
    // A short string keeps its characters inside the string object, so its data pointer falls
    // within the object's own address range and costs nothing extra. A heap string with capacity
    // 31 costs 32 bytes, the extra one being the terminator.
    const char* self = reinterpret_cast<const char*>(&text);
    const bool inline_ = text.data() >= self && text.data() < self + sizeof(std::string);
    return inline_ ? 0 : text.capacity() + 1;
}

// Includes the vector object itself, so this suits vectors that are shared buffers in their own
// right. For a vector that is a member of a larger struct, the struct's size already covers the
// header, and the callers below add only capacity times element size.
template <typename T, typename Allocator>
std::uint64_t vectorBytes(const std::vector<T, Allocator>& items)
{
    return sizeof(items) + items.capacity() * sizeof(T);
}

template <typename Allocator>
std::uint64_t lampBytes(const std::vector<LightPoint, Allocator>& points)
{
    std::uint64_t bytes = vectorBytes(points);
    for (const LightPoint& point : points)
        bytes += heapBytes(point.label);
    return bytes;
}

std::uint64_t propertyBytes(const AnimatedProperty& property)
{
    return property.keys.capacity() * sizeof(AnimationKeyframe);
}

std::uint64_t authoringBytes(const AnimationAuthoring& authoring)
{
    std::uint64_t bytes = sizeof(AnimationAuthoring) + authoring.assets.capacity() * sizeof(AnimationMediaAsset)
                          + authoring.compositions.capacity() * sizeof(AnimationComposition);
    for (const AnimationMediaAsset& asset : authoring.assets)
        bytes += heapBytes(asset.id) + heapBytes(asset.name) + heapBytes(asset.path)
                 + asset.waveform.capacity() * sizeof(double);
    for (const AnimationComposition& composition : authoring.compositions) {
        bytes += heapBytes(composition.id) + heapBytes(composition.name)
                 + composition.layers.capacity() * sizeof(AnimationLayer);
        for (const AnimationLayer& layer : composition.layers) {
            bytes += heapBytes(layer.id) + heapBytes(layer.name) + heapBytes(layer.assetId) + heapBytes(layer.text)
                     + heapBytes(layer.fontFamily);
            for (int p = 0; p < kAnimationPropertyCount; ++p)
                bytes += propertyBytes(animationProperty(layer, p));
        }
    }
    return bytes;
}

// The outer route storage is counted with the record, and the loop adds what each inner route list
// allocates.
std::uint64_t controllerBytes(const std::vector<ControllerRecord>& controllers)
{
    std::uint64_t bytes = vectorBytes(controllers);
    for (const ControllerRecord& c : controllers) {
        bytes += heapBytes(c.key) + heapBytes(c.modelId) + heapBytes(c.modelName) + heapBytes(c.profileId)
                 + heapBytes(c.chipName) + heapBytes(c.catalogRevision)
                 + c.portRoutes.capacity() * sizeof(c.portRoutes[0]) + c.portLampLimits.capacity() * sizeof(std::int32_t);
        for (const auto& route : c.portRoutes)
            bytes += route.capacity() * sizeof(std::uint64_t);
    }
    return bytes;
}

// Layer images are left out because they are visited as child nodes; adding them here would count
// them twice.
std::uint64_t layerBytes(const LayerSettings& settings)
{
    std::uint64_t bytes = sizeof(LayerSettings) + settings.layers.capacity() * sizeof(DesignLayer)
                          + heapBytes(settings.activeLampLayerId);
    for (const DesignLayer& layer : settings.layers)
        bytes += heapBytes(layer.id) + heapBytes(layer.name) + heapBytes(layer.imageFormat);
    return bytes;
}

// Point and edge groups and leaves are nodes of their own and are sized there. Two versions of a
// line can therefore share them without their bytes being counted twice.
std::uint64_t lineBytes(const LightGraph& line)
{
    std::uint64_t bytes = sizeof(LightGraph) + heapBytes(line.name) + heapBytes(line.layerId)
                          + line.points.tableBytes() + line.edges.tableBytes();
    if (line.bezier)
        bytes += line.bezier->nodes.capacity() * sizeof(BezierNode);
    return bytes;
}

// The kind decides which type the untyped address is cast back to, so it must match the pointer
// the node was made from. Storage and Timeline nodes carry their size with them, as it cannot be
// worked out from the address alone.
std::uint64_t bytesOf(const Node& node)
{
    switch (node.kind) {
    case Kind::Storage:
        return node.bytes;
    case Kind::Lines: {
        const auto& lines = *static_cast<const GraphList*>(node.id);
        return sizeof(GraphList) + lines.handles().capacity() * sizeof(GraphList::Handle);
    }
    case Kind::Line:
        return lineBytes(*static_cast<const LightGraph*>(node.id));
    case Kind::LampGroup:
        return vectorBytes(*static_cast<const LampList::Group*>(node.id));
    case Kind::EdgeGroup:
        return vectorBytes(*static_cast<const EdgeList::Group*>(node.id));
    case Kind::LampLeaf:
        return lampBytes(*static_cast<const LampList::Leaf*>(node.id));
    case Kind::EdgeLeaf:
        return vectorBytes(*static_cast<const EdgeList::Leaf*>(node.id));
    case Kind::Background:
        return lampBytes(*static_cast<const std::vector<LightPoint>*>(node.id));
    case Kind::Controllers:
        return controllerBytes(*static_cast<const std::vector<ControllerRecord>*>(node.id));
    case Kind::Layers:
        return layerBytes(*static_cast<const LayerSettings*>(node.id));
    case Kind::Image:
        return vectorBytes(*static_cast<const std::vector<unsigned char>*>(node.id));
    case Kind::Mapping:
        return sizeof(TemplateMapping) + static_cast<const TemplateMapping*>(node.id)->cells.capacity()
                                             * sizeof(TemplateMappingCell);
    case Kind::Authoring:
        return authoringBytes(*static_cast<const AnimationAuthoring*>(node.id));
    case Kind::Timeline:
        return node.bytes;
    }
    return 0;
}

// Visits one level only; callers recurse. A new kind that owns shared buffers needs a case here,
// or those buffers would be missing from each total.
template <typename Visit>
void forEachChild(const Node& node, Visit visit)
{
    switch (node.kind) {
    case Kind::Lines:
        for (const GraphList::Handle& line : static_cast<const GraphList*>(node.id)->handles())
            visit(Node{line.get(), Kind::Line});
        break;
    case Kind::Line: {
        const auto& line = *static_cast<const LightGraph*>(node.id);
        for (const auto& group : line.points.groups())
            visit(Node{group.get(), Kind::LampGroup});
        for (const auto& group : line.edges.groups())
            visit(Node{group.get(), Kind::EdgeGroup});
        // A list of one leaf holds it without a group table.
        if (line.points.groups().empty() && !line.points.empty())
            visit(Node{line.points.leafHandle(0).get(), Kind::LampLeaf});
        if (line.edges.groups().empty() && !line.edges.empty())
            visit(Node{line.edges.leafHandle(0).get(), Kind::EdgeLeaf});
        break;
    }
    case Kind::LampGroup:
        for (const auto& leaf : *static_cast<const LampList::Group*>(node.id))
            visit(Node{leaf.get(), Kind::LampLeaf});
        break;
    case Kind::EdgeGroup:
        for (const auto& leaf : *static_cast<const EdgeList::Group*>(node.id))
            visit(Node{leaf.get(), Kind::EdgeLeaf});
        break;
    case Kind::Layers:
        for (const DesignLayer& layer : static_cast<const LayerSettings*>(node.id)->layers)
            if (layer.image)
                visit(Node{layer.image.get(), Kind::Image});
        break;
    default:
        break;
    }
}

// The five pointers visited first must not be null, because sizing or walking their nodes
// dereferences them. Only the template mapping is checked and may be absent.
template <typename Visit>
void forEachRoot(const ProjectDocument& document, Visit visit)
{
    visit(Node{document.graphs.get(), Kind::Lines});
    visit(Node{document.backgroundPoints.get(), Kind::Background});
    visit(Node{document.controllers.get(), Kind::Controllers});
    visit(Node{document.layers.get(), Kind::Layers});
    visit(Node{document.animationAuthoring.get(), Kind::Authoring});
    if (document.samplingProfile.templateMapping)
        visit(Node{document.samplingProfile.templateMapping.get(), Kind::Mapping});
    // Every document holds its own copy of the frame records (64 bytes a frame), named by the
    // effect list's heap buffer, which moves with the document.
    if (!document.effects.empty()) {
        std::uint64_t bytes = document.effects.capacity() * sizeof(TimelineEffect);
        for (const TimelineEffect& effect : document.effects)
            bytes += heapBytes(effect.name) + effect.frames.capacity() * sizeof(AnimationFrame);
        visit(Node{document.effects.data(), Kind::Timeline, bytes});
    }
    // A storage buffer reported by several frames is visited once for each report. The ledger
    // counts each visit, so adding and removing a document must meet the same frames.
    for (const TimelineEffect& effect : document.effects)
        for (const AnimationFrame& frame : effect.frames)
            frame.payload.visitStorage(
                [&](const void* id, std::uint64_t bytes) { visit(Node{id, Kind::Storage, bytes}); });
}

// Every buffer a document holds, by identity.
std::unordered_set<const void*> buffersOf(const ProjectDocument& document)
{
    std::unordered_set<const void*> held;
    const auto holdAll = [&](const Node& root) {
        const auto walk = [&](const auto& self, const Node& node) -> void {
            // A buffer seen before has had its subtree walked already, so the walk stops there.
            // The lambda takes itself as an argument because it cannot name itself.
            if (held.insert(node.id).second)
                forEachChild(node, [&](const Node& child) { self(self, child); });
        };
        walk(walk, root);
    };
    forEachRoot(document, holdAll);
    return held;
}

} // namespace

void HistoryMeasure::clear()
{
    entries_.clear();
    historyBytes_ = 0;
}

// Pair each call with a removeDocument for the same holder while the document still has the same
// buffers; removal walks the document again rather than remembering what was added.
void HistoryMeasure::addDocument(const ProjectDocument& document, Holder holder)
{
    forEachRoot(document, [&](const Node& node) { add(node, holder); });
}

// Uses none of the ledger's state: it compares the two documents directly and returns sizes for
// the buffers that only the first one holds. The result is meant for addCurrent.
HistoryMeasure::Sizes HistoryMeasure::measureNewBuffers(const ProjectDocument& document, const ProjectDocument& known)
{
    const std::unordered_set<const void*> held = buffersOf(known);
    // A buffer `known` holds shares its whole subtree with it: nothing under it is new.
    Sizes sizes;
    const auto measureNew = [&](const Node& root) {
        const auto walk = [&](const auto& self, const Node& node) -> void {
            // The second test also stops at a buffer already sized in this walk, so one reached by
            // two paths is recorded once.
            if (held.contains(node.id) || !sizes.bytes.try_emplace(node.id, bytesOf(node)).second)
                return;
            forEachChild(node, [&](const Node& child) { self(self, child); });
        };
        walk(walk, root);
    };
    forEachRoot(document, measureNew);
    return sizes;
}

void HistoryMeasure::addCurrent(const ProjectDocument& document, const Sizes& sizes)
{
    // Lends the caller's sizes to measuredBytes for the length of this call. The pointer is
    // cleared on success and on failure, since the sizes may not outlive the call.
    measured_ = &sizes;
    try {
        addDocument(document, kCurrent);
    } catch (...) {
        measured_ = nullptr;
        throw;
    }
    measured_ = nullptr;
}

void HistoryMeasure::removeDocument(const ProjectDocument& document, Holder holder)
{
    forEachRoot(document, [&](const Node& node) { remove(node, holder); });
}

std::uint64_t HistoryMeasure::measuredBytes(const Node& node) const
{
    // A buffer missing from the prepared sizes is simply measured now, so an incomplete set costs
    // time and does not change the total.
    if (measured_)
        if (const auto found = measured_->bytes.find(node.id); found != measured_->bytes.end())
            return found->second;
    return bytesOf(node);
}

// The total covers buffers that undo holds and the current document does not. Take a buffer of 100
// bytes: added for undo it raises the total by 100, and added for the current document as well it
// lowers it by 100 again. Only a holder's first count passes on to the children, so a child's
// count is the number of held parents and direct visits, not of documents.
void HistoryMeasure::add(const Node& node, Holder holder)
{
    const auto [entry, inserted] = entries_.tryEmplace(keyOf(node.id));
    if (inserted) {
        entry->kind = node.kind;
        entry->bytes = measuredBytes(node);
    }
    if (entry->held[holder]++ > 0)
        return;
    // First holder of this kind: the buffer's children gain one too.
    if (holder == kUndo && entry->held[kCurrent] == 0)
        historyBytes_ += entry->bytes;
    else if (holder == kCurrent && entry->held[kUndo] > 0)
        historyBytes_ -= entry->bytes;
    // Adding the children may move the entry.
    forEachChild(Node{node.id, entry->kind}, [&](const Node& child) { add(child, holder); });
}

// Mirrors add: only the last count of a holder changes the total and releases the children. A
// buffer that is unknown, or not counted for this holder, is ignored, so a count cannot fall below
// zero.
void HistoryMeasure::remove(const Node& node, Holder holder)
{
    Entry* entry = entries_.find(keyOf(node.id));
    if (!entry || entry->held[holder] == 0)
        return;
    if (--entry->held[holder] > 0)
        return;
    if (holder == kUndo && entry->held[kCurrent] == 0)
        historyBytes_ -= entry->bytes;
    else if (holder == kCurrent && entry->held[kUndo] > 0)
        historyBytes_ += entry->bytes;
    // Both values are copied out before the recursion, because the entry pointer may be stale
    // after it. The final erase looks the entry up again by key for the same reason.
    const Kind kind = entry->kind;
    const bool gone = entry->held[kCurrent] == 0 && entry->held[kUndo] == 0;
    // The buffer is still alive here: the caller removes a document before letting it go. Removing
    // the children may move the entry.
    forEachChild(Node{node.id, kind}, [&](const Node& child) { remove(child, holder); });
    if (gone)
        entries_.erase(keyOf(node.id));
}

// Walks all the documents given, so its cost grows with their content, unlike the running total
// that add and remove maintain. An empty undo list gives 0.
std::uint64_t HistoryMeasure::measure(const ProjectDocument& current, const std::vector<const ProjectDocument*>& undo)
{
    const std::unordered_set<const void*> held = buffersOf(current);

    std::uint64_t total = 0;
    std::unordered_set<const void*> counted;
    const auto countAll = [&](const Node& root) {
        const auto walk = [&](const auto& self, const Node& node) -> void {
            // Skips what the current document holds, along with everything beneath it, and what an
            // earlier undo document has already contributed. A buffer shared by three undo steps
            // is thus counted once.
            if (held.contains(node.id) || !counted.insert(node.id).second)
                return;
            total += bytesOf(node);
            forEachChild(node, [&](const Node& child) { self(self, child); });
        };
        walk(walk, root);
    };
    for (const ProjectDocument* document : undo)
        forEachRoot(*document, countAll);
    return total;
}

} // namespace orvane

#include "shell/CanvasScene.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

namespace orvane {

// ---- spatial grid ----

void CanvasSpatialGrid::clear()
{
    keys_.clear();
    starts_.clear();
    indices_.clear();
}

void CanvasSpatialGrid::build(const std::vector<CanvasPoint>& points)
{
    clear();
    if (points.empty())
        return;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
    entries.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        entries.emplace_back(key(cellOf(points[i].x), cellOf(points[i].y)), static_cast<std::uint32_t>(i));
    // Lamps laid out along rows arrive mostly in order; sorting (cell, index) pairs keeps each
    // cell's indices ascending.
    if (!std::is_sorted(entries.begin(), entries.end()))
        std::sort(entries.begin(), entries.end());
    indices_.reserve(entries.size());
    for (const auto& [cellKey, index] : entries) {
        if (keys_.empty() || keys_.back() != cellKey) {
            keys_.push_back(cellKey);
            starts_.push_back(static_cast<std::uint32_t>(indices_.size()));
        }
        indices_.push_back(index);
    }
    starts_.push_back(static_cast<std::uint32_t>(indices_.size()));
}

std::size_t CanvasSpatialGrid::firstCellAtOrAfter(std::uint64_t k) const
{
    return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), k) - keys_.begin());
}

// ---- selection ----

void CanvasSelection::reset(std::size_t pointCount)
{
    mask_.assign(pointCount, 0);
    count_ = 0;
}

void CanvasSelection::clear()
{
    if (count_ == 0)
        return;
    std::fill(mask_.begin(), mask_.end(), std::uint8_t{0});
    count_ = 0;
}

void CanvasSelection::insert(std::size_t index)
{
    if (index >= mask_.size() || mask_[index])
        return;
    mask_[index] = 1;
    ++count_;
}

void CanvasSelection::erase(std::size_t index)
{
    if (index >= mask_.size() || !mask_[index])
        return;
    mask_[index] = 0;
    --count_;
}

// ---- colours ----

namespace {

constexpr std::array<Color, 6> kWiringPalette{{
    {0x36, 0xA3, 0xED, 255, 0},
    {0xED, 0x99, 0x36, 255, 0},
    {0x6F, 0xC7, 0x77, 255, 0},
    {0xB9, 0x7E, 0xEB, 255, 0},
    {0xED, 0x6A, 0x8C, 255, 0},
    {0x5F, 0xCD, 0xDA, 255, 0},
}};

std::uint8_t addWhite(std::uint8_t channel, std::uint8_t white)
{
    return static_cast<std::uint8_t>(std::min(255, int(channel) + int(white)));
}

struct ByteToUnit {
    std::array<float, 256> values{};
    ByteToUnit()
    {
        for (int i = 0; i < 256; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
    }
    float operator()(std::uint8_t byte) const { return values[byte]; }
};

const ByteToUnit& unit()
{
    static const ByteToUnit table;
    return table;
}

} // namespace

Color wiringColor(std::int64_t port)
{
    const std::int64_t slot = ((port % 6) + 6) % 6;
    return kWiringPalette[static_cast<std::size_t>(slot)];
}

Color displayColor(const CanvasPoint& point, bool selected, const ColorList* frameColors)
{
    if (selected)
        return Color{255, 255, 255, 255, 0};
    Color color = point.color;
    if (point.hasColorSlot && frameColors && point.colorSlot < frameColors->size())
        color = (*frameColors)[static_cast<std::size_t>(point.colorSlot)];
    if (color.w != 0) {
        color.r = addWhite(color.r, color.w);
        color.g = addWhite(color.g, color.w);
        color.b = addWhite(color.b, color.w);
    }
    return color;
}

LampVertex makeVertex(QPointF position, float red, float green, float blue, float alpha, float radius)
{
    return LampVertex{static_cast<float>(position.x()), static_cast<float>(position.y()), red, green, blue, alpha,
                      radius};
}

void fillLampVertices(std::vector<LampVertex>& out, const std::vector<CanvasPoint>& points,
                      const CanvasSelection& selection, const ColorList* frameColors)
{
    const ByteToUnit& toUnit = unit();
    out.resize(points.size());
    const bool anySelected = !selection.empty();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CanvasPoint& point = points[i];
        const Color color = displayColor(point, anySelected && selection.contains(i), frameColors);
        LampVertex& vertex = out[i];
        vertex.x = static_cast<float>(point.x);
        vertex.y = static_cast<float>(point.y);
        vertex.red = toUnit(color.r);
        vertex.green = toUnit(color.g);
        vertex.blue = toUnit(color.b);
        vertex.alpha = toUnit(color.a);
        vertex.radius = static_cast<float>(point.radius);
    }
}

// ---- rebuild ----

namespace {

constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

// A lamp as a background point; line lamps add their slot, flags and label.
CanvasPoint canvasPointOf(const LightPoint& source)
{
    CanvasPoint point;
    point.id = source.lampId != 0 ? source.lampId : source.id;
    point.x = source.x;
    point.y = source.y;
    point.radius = source.radius;
    point.color = source.color;
    return point;
}

// Where a LampId is first routed: controller, port, position in the route, and the canvas
// point that shows it.
struct RouteEntry {
    std::int32_t controller = 0;
    std::int32_t port = 0;
    std::uint32_t ordinal = 0;
    std::size_t canvasIndex = kNoIndex;
};

using RouteMap = std::unordered_map<std::uint64_t, RouteEntry>;

RouteMap buildRouteMap(const ProjectDocument& document)
{
    std::size_t routed = 0;
    for (const ControllerRecord& controller : *document.controllers)
        for (const auto& route : controller.portRoutes)
            routed += route.size();
    RouteMap routes;
    routes.reserve(routed);
    std::int32_t c = 0;
    for (const ControllerRecord& controller : *document.controllers) {
        std::int32_t p = 0;
        for (const auto& route : controller.portRoutes) {
            std::uint32_t k = 0;
            for (const std::uint64_t lampId : route)
                routes.try_emplace(lampId, RouteEntry{c, p, k++, kNoIndex});
            ++p;
        }
        ++c;
    }
    return routes;
}

// Finds the first point of a line with a given point id. Lines whose ids ascend (the usual case)
// need no table; a hint at the expected position makes chain edges O(1).
class PointIndexLookup {
public:
    explicit PointIndexLookup(const std::vector<LightPoint>& points) : points_(points)
    {
        ascending_ = std::adjacent_find(points.begin(), points.end(), [](const LightPoint& a, const LightPoint& b) {
                         return a.id >= b.id;
                     }) == points.end();
        if (ascending_)
            return;
        sorted_.reserve(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            sorted_.emplace_back(points[i].id, i);
        std::sort(sorted_.begin(), sorted_.end());
    }

    std::size_t find(std::uint64_t id, std::size_t hint) const
    {
        if (ascending_) {
            if (hint < points_.size() && points_[hint].id == id)
                return hint;
            const auto it = std::lower_bound(points_.begin(), points_.end(), id,
                                             [](const LightPoint& p, std::uint64_t v) { return p.id < v; });
            return it != points_.end() && it->id == id ? static_cast<std::size_t>(it - points_.begin()) : kNoIndex;
        }
        const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(id, std::size_t{0}));
        return it != sorted_.end() && it->first == id ? it->second : kNoIndex;
    }

private:
    const std::vector<LightPoint>& points_;
    bool ascending_ = true;
    std::vector<std::pair<std::uint64_t, std::size_t>> sorted_;
};

std::uint32_t clampedNumber(std::uint64_t value)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

} // namespace

void CanvasScene::clear()
{
    points_.clear();
    edgeVertices_.clear();
    edgePairs_.clear();
    grid_.clear();
    largestRadius_ = 0.0;
    largestLabelledRadius_ = 0.0;
}

void CanvasScene::rebuild(const ProjectDocument& document, bool timelineView)
{
    clear();
    const bool design = !timelineView;
    points_.reserve(static_cast<std::size_t>(document.pointCount()));
    RouteMap routes = design ? buildRouteMap(document) : RouteMap{};
    const ByteToUnit& toUnit = unit();

    const auto addSegment = [this, &toUnit](std::size_t a, std::size_t b, Color color) {
        const float red = toUnit(color.r), green = toUnit(color.g), blue = toUnit(color.b), alpha = toUnit(color.a);
        edgeVertices_.push_back(makeVertex(QPointF(points_[a].x, points_[a].y), red, green, blue, alpha));
        edgeVertices_.push_back(makeVertex(QPointF(points_[b].x, points_[b].y), red, green, blue, alpha));
        edgePairs_.push_back(EdgePair{a, b});
    };

    for (const LightPoint& source : *document.backgroundPoints)
        points_.push_back(canvasPointOf(source));

    std::uint64_t slot = 0;
    std::vector<std::uint8_t> routed;
    for (const LightGraph& graph : *document.graphs) {
        const DesignLayer* layer = document.findDesignLayer(graph.layerId);
        if (design && layer && !layer->visible) {
            slot += graph.points.size();
            continue;
        }
        const bool editable = layer && layer->isEditableLampLayer();
        const std::size_t base = points_.size();
        routed.assign(design ? graph.points.size() : 0, 0);
        for (std::size_t k = 0; k < graph.points.size(); ++k) {
            CanvasPoint point = canvasPointOf(graph.points[k]);
            point.colorSlot = slot++;
            point.hasColorSlot = true;
            point.editable = editable;
            if (design) {
                point.labelNumber = clampedNumber(k + 1);
                const auto route = routes.find(point.id);
                if (route != routes.end()) {
                    routed[k] = 1;
                    RouteEntry& entry = route->second;
                    if (entry.canvasIndex == kNoIndex)
                        entry.canvasIndex = base + k;
                    if (entry.ordinal == 0) {
                        point.labelController = entry.controller + 1;
                        point.labelPort = entry.port + 1;
                        point.labelNumber = 0;
                    } else {
                        point.labelNumber = entry.ordinal + 1;
                    }
                }
            }
            points_.push_back(point);
        }
        if (!design || graph.edges.empty())
            continue;
        // A routed lamp's wiring stands for its edges.
        const PointIndexLookup lookup(graph.points);
        for (std::size_t e = 0; e < graph.edges.size(); ++e) {
            const GraphEdge& edge = graph.edges[e];
            const std::size_t a = lookup.find(edge.from, e);
            const std::size_t b = lookup.find(edge.to, e + 1);
            if (a == kNoIndex || b == kNoIndex || routed[a] || routed[b])
                continue;
            addSegment(base + a, base + b, edge.color);
        }
    }

    if (design) {
        for (const ControllerRecord& controller : *document.controllers) {
            std::int64_t port = 0;
            for (const auto& route : controller.portRoutes) {
                const Color color = wiringColor(port++);
                for (std::size_t i = 1; i < route.size(); ++i) {
                    const auto from = routes.find(route[i - 1]);
                    const auto to = routes.find(route[i]);
                    if (from == routes.end() || to == routes.end() || from->second.canvasIndex == kNoIndex ||
                        to->second.canvasIndex == kNoIndex)
                        continue;
                    addSegment(from->second.canvasIndex, to->second.canvasIndex, color);
                }
            }
        }
    }

    for (const CanvasPoint& point : points_) {
        largestRadius_ = std::max(largestRadius_, point.radius);
        if (point.hasLabel())
            largestLabelledRadius_ = std::max(largestLabelledRadius_, point.radius);
    }
    grid_.build(points_);
}

std::optional<std::size_t> CanvasScene::hitTest(QPointF world, double radius, bool timelineView) const
{
    if (points_.empty())
        return std::nullopt;
    double best = radius * radius;
    std::optional<std::size_t> result;
    grid_.visitCells(CanvasSpatialGrid::cellOf(world.x() - radius), CanvasSpatialGrid::cellOf(world.y() - radius),
                     CanvasSpatialGrid::cellOf(world.x() + radius), CanvasSpatialGrid::cellOf(world.y() + radius),
                     [&](std::size_t index) {
                         const CanvasPoint& point = points_[index];
                         if (!point.hasColorSlot || (!timelineView && !point.editable))
                             return;
                         const double dx = point.x - world.x();
                         const double dy = point.y - world.y();
                         const double distance = dx * dx + dy * dy;
                         if (distance <= best) {
                             best = distance;
                             result = index;
                         }
                     });
    return result;
}

std::vector<std::size_t> CanvasScene::pointsInRect(const QRectF& world, bool timelineView) const
{
    const QRectF rect = world.normalized();
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < points_.size(); ++i) {
        const CanvasPoint& point = points_[i];
        if (!point.hasColorSlot || (!timelineView && !point.editable))
            continue;
        if (point.x >= rect.left() && point.x <= rect.right() && point.y >= rect.top() && point.y <= rect.bottom())
            found.push_back(i);
    }
    return found;
}

QString CanvasScene::label(std::size_t index) const
{
    const CanvasPoint& point = points_[index];
    if (point.labelController > 0)
        return QStringLiteral("C%1-P%2").arg(point.labelController).arg(point.labelPort);
    if (point.labelNumber > 0)
        return QString::number(point.labelNumber);
    return {};
}

void CanvasScene::refreshEdgePositions()
{
    for (std::size_t s = 0; s < edgePairs_.size(); ++s) {
        const CanvasPoint& a = points_[edgePairs_[s].first];
        const CanvasPoint& b = points_[edgePairs_[s].second];
        edgeVertices_[2 * s].x = static_cast<float>(a.x);
        edgeVertices_[2 * s].y = static_cast<float>(a.y);
        edgeVertices_[2 * s + 1].x = static_cast<float>(b.x);
        edgeVertices_[2 * s + 1].y = static_cast<float>(b.y);
    }
}

} // namespace orvane

/*
 * Repeats the selected lamps of a document's lines over a grid, an arc or a path. The parameters
 * become a list of placements, whose first is the selection's own; the selection becomes one
 * template per line it touches; each template is then copied to each further placement as a new
 * line. New ids run on from the largest in use, and each animation frame is remapped so that a
 * copied lamp shows its source's colours. Checks and new data come before the first write to the
 * document, and an exception on the way becomes the message createLampArray returns.
 */
#include "model/LampArray.h"

#include "model/FramePayload.h"
#include "model/IdSet.h"
#include "model/LampIdentity.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace orvane {

namespace {

constexpr double kPi = 3.141592653589793;
// One tolerance serves three units: distance along a path, degrees in the full-turn test, and
// steps when a path's length is divided by the spacing.
constexpr double kPathEpsilon = 1e-9;
constexpr const char* kCoordinateMessage = "阵列坐标或参数须为有限数，绝对值不超过1e9。";
constexpr const char* kCopySuffix = " · 阵列";

double radians(double degrees) { return degrees * kPi / 180.0; }

// R(degrees) applied to v. A turn of exactly 0 leaves v bit for bit as it was.
QPointF rotated(QPointF v, double degrees)
{
    const double a = radians(degrees);
    const double c = std::cos(a);
    const double s = std::sin(a);
    return {v.x() * c - v.y() * s, v.x() * s + v.y() * c};
}

QPointF basePoint(const PointArrayParameters& p) { return {p.originX, p.originY}; }

std::vector<ArrayPlacement> rectangularPlacements(const PointArrayParameters& p)
{
    requireArrayScalar(p.columnSpacing);
    requireArrayScalar(p.rowSpacing);
    requireArrayScalar(p.angle);
    // A zero spacing is refused only where it would stack places on each other; a single row or
    // column may have one. Negative spacings pass and grow the grid the other way.
    if (p.rows < 1 || p.columns < 1 || (p.rows > 1 && p.rowSpacing == 0.0)
        || (p.columns > 1 && p.columnSpacing == 0.0))
        refuse("行列数须大于零，多行或多列的间距不能为零。");
    // The product is taken in double, so large row and column counts cannot wrap around before the
    // range check sees them.
    const std::uint64_t n = checkArrayCount(static_cast<double>(p.rows) * static_cast<double>(p.columns));
    if (n < 2)
        refuse("矩形阵列至少需要两份（含原件）。");

    const double a = radians(p.angle);
    const double cosA = std::cos(a);
    const double sinA = std::sin(a);
    std::vector<ArrayPlacement> places;
    places.reserve(n);
    for (std::int32_t r = 0; r < p.rows; ++r) {
        for (std::int32_t c = 0; c < p.columns; ++c) {
            // Columns run along the angle and rows at a right angle to it. With angle 90, column
            // spacing 10 and row spacing 5, the place r=1, c=2 lies at the origin plus (-5, 20).
            // The lamps themselves are not turned, and r=0, c=0 is the origin, where the selection
            // already is.
            const double x = p.originX + c * p.columnSpacing * cosA - r * p.rowSpacing * sinA;
            const double y = p.originY + c * p.columnSpacing * sinA + r * p.rowSpacing * cosA;
            requireArrayValue({x, y});
            places.push_back({x, y, 0.0});
        }
    }
    return places;
}

std::vector<ArrayPlacement> circularPlacements(const PointArrayParameters& p)
{
    const QPointF centre(p.centerX, p.centerY);
    requireArrayValue(centre);
    requireArrayScalar(p.fillAngle);
    if (p.copies < 2 || p.fillAngle == 0.0 || std::fabs(p.fillAngle) > 360.0)
        refuse("环形阵列至少两份，填充角度须在-360到360度之间且不能为零。");
    const std::uint64_t n = checkArrayCount(p.copies);
    // A full turn stops one step short of the first place instead of landing on it again.
    const bool fullTurn = std::fabs(std::fabs(p.fillAngle) - 360.0) < kPathEpsilon;
    // Four copies over 360 degrees step by 90 (0, 90, 180, 270); over 180 degrees they step by 60
    // and the last lands on 180. At least two copies are required above, so n - 1 is never 0. A
    // negative fill angle steps the other way.
    const double step = p.fillAngle / static_cast<double>(fullTurn ? n : n - 1);

    const QPointF arm = basePoint(p) - centre;
    std::vector<ArrayPlacement> places;
    places.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double theta = static_cast<double>(i) * step;
        const QPointF place = centre + rotated(arm, theta);
        requireArrayValue(place);
        places.push_back({place.x(), place.y(), p.rotateCopies ? theta : 0.0});
    }
    return places;
}

// A piece of the path between two nodes; startDistance is the summed length of the pieces kept
// before it, so a distance along the path can be matched to its piece.
struct PathSegment {
    QPointF start;
    QPointF end;
    double startDistance = 0.0;
    double length = 0.0;
    double direction = 0.0; // degrees
};

std::vector<ArrayPlacement> pathPlacements(const PointArrayParameters& p)
{
    const std::vector<QPointF>& nodes = p.pathNodes;
    const std::size_t m = nodes.size();
    if (m < 2 || m > kMaxArrayPathNodes)
        refuse("请选择至少有两个节点的路径。");
    for (const QPointF& node : nodes)
        requireArrayValue(node);

    // A closed path has one more segment, from the last node back to the first, which the modulo
    // below supplies.
    const std::size_t segmentCount = p.closedPath ? m : m - 1;
    std::vector<PathSegment> segments;
    segments.reserve(segmentCount);
    double total = 0.0;
    for (std::size_t i = 0; i < segmentCount; ++i) {
        const QPointF a = nodes[i];
        const QPointF b = nodes[(i + 1) % m];
        const double dx = b.x() - a.x();
        const double dy = b.y() - a.y();
        const double length = std::hypot(dx, dy);
        // Coinciding neighbours give no direction, and the walk below divides by the segment's
        // length, so such segments are dropped.
        if (length <= kPathEpsilon)
            continue;
        segments.push_back({a, b, total, length, std::atan2(dy, dx) * 180.0 / kPi});
        total += length;
        if (!std::isfinite(total) || total > kCoordinateLimit)
            refuse(kCoordinateMessage);
    }
    if (segments.empty())
        refuse("路径长度为零。");

    std::uint64_t n = 0;
    double step = 0.0;
    // Non-zero means a fixed spacing, from which the count follows; zero means a fixed count, from
    // which the spacing follows.
    if (p.pathMode != 0) {
        requireArrayScalar(p.pathSpacing);
        if (p.pathSpacing <= 0.0)
            refuse("路径定距须大于零。");
        const double q = total / p.pathSpacing;
        // For length 10 and spacing 5, an open path gets 3 places (0, 5, 10) and a closed one 2
        // (0, 5), since 10 is its start again. With spacing 3 both get 4 places: 0, 3, 6, 9. The
        // epsilon keeps a quotient just beside a whole number from gaining or losing a place.
        const double count = p.closedPath ? std::max(std::ceil(q - kPathEpsilon), 1.0) : std::floor(q + kPathEpsilon) + 1.0;
        // A spacing longer than the path gives a single place, which passes: the selection then
        // moves to the start of the path and no copy is made.
        n = checkArrayCount(count);
        step = p.pathSpacing;
    } else {
        if (p.copies < 2)
            refuse("路径等分至少需要两份（含原件）。");
        n = checkArrayCount(p.copies);
        // Length 10 in five copies steps by 2.5 on an open path, ending at 10, and by 2 on a
        // closed one, ending at 8, one step before the start.
        step = total / static_cast<double>(p.closedPath ? n : n - 1);
    }

    std::vector<ArrayPlacement> places;
    places.reserve(n);
    std::size_t j = 0; // only moves forward: one walk over the segments for all places
    for (std::uint64_t k = 0; k < n; ++k) {
        // Rounding can carry the last place slightly past the end of the path; it is held there.
        const double s = std::min(static_cast<double>(k) * step, total);
        // A place within 1e-9 of a corner belongs to the segment that starts there.
        while (j + 1 < segments.size() && segments[j].startDistance + segments[j].length - kPathEpsilon <= s)
            ++j;
        const PathSegment& segment = segments[j];
        // A place taken by the next segment up to 1e-9 early would give a slightly negative t.
        const double t = std::clamp((s - segment.startDistance) / segment.length, 0.0, 1.0);
        const QPointF place = segment.start + t * (segment.end - segment.start);
        // Rotation is measured against the first kept segment, so the first place never turns the
        // selection. A path heading 90 and then 180 degrees turns its copies by 0 and then by 90.
        places.push_back({place.x(), place.y(), p.rotateCopies ? segment.direction - segments[0].direction : 0.0});
    }
    return places;
}

// The part of one line that the selection covers.
struct ArrayTemplate {
    const LightGraph* line = nullptr;
    // Writing back in applyArray goes by this index; `line` points into the document's list and is
    // read only before the document changes.
    std::size_t lineIndex = 0;
    std::vector<std::size_t> pointIndices; // selected points, in line order
    std::vector<std::uint64_t> sourceSlots; // their colour slots
    struct Edge {
        std::size_t from; // indices into pointIndices
        std::size_t to;
        Color color;
    };
    std::vector<Edge> edges;
    bool wholeLine = false; // only then is the curve carried along

    const LightPoint& point(std::size_t k) const { return line->points[pointIndices[k]]; }
};

struct ArrayScan {
    std::vector<ArrayTemplate> templates;
    std::uint64_t largestLampId = 0; // background ids, line ids and LampIds
    std::int64_t largestLineId = -1;
    std::uint64_t found = 0;
};

// Gathers in one pass over the document the templates, the largest ids in use and the number of
// selected lamps found. Only lamps on lines can match; background lamps count toward the largest
// id alone, so that no new lamp takes one of their ids.
ArrayScan scanSelection(const ProjectDocument& document, const IdSet& selected)
{
    ArrayScan scan;
    for (const LightPoint& point : *document.backgroundPoints)
        scan.largestLampId = std::max(scan.largestLampId, point.id);

    const GraphList& lines = *document.graphs;
    std::uint64_t slot = 0;
    for (std::size_t lineIndex = 0; lineIndex < lines.size(); ++lineIndex) {
        const LightGraph& line = lines[lineIndex];
        scan.largestLineId = std::max<std::int64_t>(scan.largestLineId, line.id);
        ArrayTemplate piece;
        std::size_t index = 0;
        // The slot counts lamps across all lines, selected or not: after a line of 3 lamps the
        // next line starts at slot 3. It advances in the loop header because unselected lamps
        // leave the body early.
        for (auto it = line.points.begin(); it != line.points.end(); ++it, ++index, ++slot) {
            const LightPoint& point = *it;
            scan.largestLampId = std::max({scan.largestLampId, point.id, point.lampId});
            if (!selected.contains(point.lampId))
                continue;
            // The layer belongs to the line, so it is looked up once, at the line's first selected
            // lamp. A hidden or locked layer without selected lamps does not stop the array.
            if (piece.pointIndices.empty()) {
                const DesignLayer* layer = document.findDesignLayer(line.layerId);
                if (!layer || !layer->isEditableLampLayer())
                    refuse("选中节点包含隐藏或锁定图层。");
            }
            piece.pointIndices.push_back(index);
            piece.sourceSlots.push_back(slot);
        }
        if (piece.pointIndices.empty())
            continue;
        scan.found += piece.pointIndices.size();

        // Edges name their ends by point id, while the selection goes by lampId; this leads from
        // the former to the position in the template.
        std::unordered_map<std::uint64_t, std::size_t> indexOfPointId;
        indexOfPointId.reserve(piece.pointIndices.size());
        for (std::size_t k = 0; k < piece.pointIndices.size(); ++k)
            indexOfPointId.emplace(line.points[piece.pointIndices[k]].id, k);
        for (const GraphEdge& edge : line.edges) {
            const auto from = indexOfPointId.find(edge.from);
            const auto to = indexOfPointId.find(edge.to);
            // An edge with only one end selected has nothing to join in the copy and is left out.
            if (from != indexOfPointId.end() && to != indexOfPointId.end())
                piece.edges.push_back({from->second, to->second, edge.color});
        }
        piece.line = &line;
        piece.lineIndex = lineIndex;
        piece.wholeLine = piece.pointIndices.size() == line.points.size();
        scan.templates.push_back(std::move(piece));
    }
    return scan;
}

std::optional<BezierPath> movedCurve(const ArrayTemplate& piece, QPointF origin, const ArrayPlacement& place)
{
    if (!piece.wholeLine || !piece.line->bezier)
        return std::nullopt;
    BezierPath curve = *piece.line->bezier;
    transformArrayBezier(curve.nodes, origin, place);
    return curve;
}

// Builds one new line from a template. Lamps take consecutive ids from firstLampId, used for both
// id and lampId, in template order, and keep their other properties.
LightGraph arrayCopy(const ArrayTemplate& piece, QPointF origin, const ArrayPlacement& place, std::int32_t lineId,
                     std::uint64_t firstLampId)
{
    LightGraph copy;
    copy.id = lineId;
    copy.name = piece.line->name + kCopySuffix;
    copy.layerId = piece.line->layerId;
    copy.points.reserve(piece.pointIndices.size());
    for (std::size_t k = 0; k < piece.pointIndices.size(); ++k) {
        LightPoint point = piece.point(k);
        const QPointF moved = transformArrayPoint({point.x, point.y}, origin, place);
        point.x = moved.x();
        point.y = moved.y();
        point.id = firstLampId + k;
        point.lampId = point.id;
        copy.points.push_back(std::move(point));
    }
    copy.edges.reserve(piece.edges.size());
    // Template indices become ids by the same offset as the lamps: with firstLampId 101, an edge
    // from 0 to 2 joins 101 and 103.
    for (const ArrayTemplate::Edge& edge : piece.edges)
        copy.edges.push_back({firstLampId + edge.from, firstLampId + edge.to, edge.color});
    copy.bezier = movedCurve(piece, origin, place);
    return copy;
}

// Where a path array puts the selection itself: the lamps' new positions and the line's curve.
struct MovedSelection {
    std::vector<QPointF> positions;
    std::optional<BezierPath> curve;
};

// Works in two stages: check and build everything aside, then write. A new check or a step that
// can be refused belongs in the first stage, or a refusal would leave the document half changed.
void applyArray(ProjectDocument& document, const std::vector<std::uint64_t>& selectedLampIds,
                const PointArrayParameters& parameters)
{
    if (selectedLampIds.empty())
        refuse("请先选择要阵列的灯点。");
    // Every lamp of the project is looked up in the selection: an open-addressed set.
    IdSet selected(selectedLampIds.size());
    for (const std::uint64_t lampId : selectedLampIds) {
        if (lampId == 0)
            refuse("灯身份编号无效。");
        selected.insert(lampId);
    }

    const std::vector<ArrayPlacement> places = computeArrayPlacements(parameters);
    const ArrayScan scan = scanSelection(document, selected);
    // The set has dropped repeated ids, so it is compared by its own size. An id on no line makes
    // the count too small, one shared by two lamps too large; both are refused.
    if (scan.found == 0 || scan.found != selected.size())
        refuse("部分选中灯点已不存在，请重新选择。");

    // Place 0 stands for the selection itself, so five places make four copies.
    const std::uint64_t copies = places.size() - 1;
    if (scan.found * copies > kMaxArrayNewLamps)
        refuse("单次阵列新增灯数不能超过300000，请减少份数。");
    const std::uint64_t added = scan.found * copies;
    if (document.pointCount() + added > kMaxProjectLamps)
        refuse("阵列将超过工程灯数容量。");
    // Compared by subtraction, as the sum of the two could wrap around.
    if (added > std::numeric_limits<std::uint64_t>::max() - scan.largestLampId)
        refuse("灯身份编号已耗尽。");
    // Each template becomes a line of its own at each copy, so the last new line number must still
    // fit in 32 bits.
    const std::uint64_t newLines = scan.templates.size() * copies;
    if (static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() - scan.largestLineId) < newLines)
        refuse("造型编号已耗尽。");
    const std::uint64_t lampCount = document.graphPointCount();
    std::uint64_t frameCount = 0;
    for (const TimelineEffect& effect : document.effects)
        frameCount += effect.frames.size();
    const std::uint64_t colorSlots = lampCount + added;
    // The division asks whether frames times slots exceeds the limit without forming a product
    // that could overflow.
    if (colorSlots > 0 && frameCount > kMaxColorSamples / colorSlots)
        refuse("阵列将超过动画颜色容量，请减少灯数或帧数。");

    // The copies, placement by placement, templates in document order within each.
    const QPointF origin = basePoint(parameters);
    std::vector<LightGraph> copiedLines;
    copiedLines.reserve(newLines);
    // Maps each new colour slot to the old slot it reads. With 5 lamps, slots 1 and 3 selected and
    // two copies, it holds 0 1 2 3 4 1 3 1 3.
    auto slotMapping = std::make_shared<LampSlotMapping>();
    slotMapping->reserve(colorSlots);
    slotMapping->resize(lampCount);
    std::iota(slotMapping->begin(), slotMapping->end(), std::uint64_t{0});
    std::int64_t lineId = scan.largestLineId;
    std::uint64_t lampId = scan.largestLampId;
    for (std::uint64_t i = 1; i <= copies; ++i) {
        for (const ArrayTemplate& piece : scan.templates) {
            // After a largest id of 100, templates of 3 and 2 lamps take 101 to 103 and 104 to
            // 105, and the next placement starts at 106. The slots added below must follow this
            // same order, since they are matched to lamps by position.
            copiedLines.push_back(arrayCopy(piece, origin, places[i], static_cast<std::int32_t>(++lineId), lampId + 1));
            lampId += piece.pointIndices.size();
            slotMapping->insert(slotMapping->end(), piece.sourceSlots.begin(), piece.sourceSlots.end());
        }
    }

    // Every frame reads its former colours through one shared mapping; no colour data is copied.
    for (const TimelineEffect& effect : document.effects)
        for (const AnimationFrame& frame : effect.frames)
            if (frame.payload.count() != lampCount)
                refuse("原动画帧与灯点数量不一致，不能进行阵列。");
    std::vector<FramePayload> payloads;
    payloads.reserve(frameCount);
    LampSlotRemapper remapper(std::move(slotMapping));
    for (const TimelineEffect& effect : document.effects)
        for (const AnimationFrame& frame : effect.frames)
            payloads.push_back(remapper.map(frame.payload));

    std::vector<MovedSelection> moved;
    // The other two kinds start at the base point without a turn, so their selection stays put. A
    // path starts at its own first node, which may lie elsewhere, so the selection has to move
    // there.
    if (parameters.kind == PointArrayKind::Path) {
        moved.reserve(scan.templates.size());
        for (const ArrayTemplate& piece : scan.templates) {
            MovedSelection selection;
            selection.positions.reserve(piece.pointIndices.size());
            for (std::size_t k = 0; k < piece.pointIndices.size(); ++k)
                selection.positions.push_back(
                    transformArrayPoint({piece.point(k).x, piece.point(k).y}, origin, places[0]));
            selection.curve = movedCurve(piece, origin, places[0]);
            moved.push_back(std::move(selection));
        }
    }

    // Nothing above touched the document.
    for (std::size_t t = 0; t < moved.size(); ++t) {
        const ArrayTemplate& piece = scan.templates[t];
        LightGraph& line = document.editableGraph(piece.lineIndex);
        // movedCurve gives nothing for a partly selected line, so such a line loses its curve when
        // some of its lamps move away.
        line.bezier = std::move(moved[t].curve);
        for (std::size_t k = 0; k < piece.pointIndices.size(); ++k) {
            LightPoint& point = line.points.editable(piece.pointIndices[k]);
            point.x = moved[t].positions[k].x();
            point.y = moved[t].positions[k].y();
        }
    }
    // Appending at the end keeps the slots of the existing lamps, which the identity part of the
    // mapping relies on.
    document.editableGraphs().append(std::move(copiedLines));
    // The payloads were stored effect by effect, frame by frame; this walk must take them in the
    // same order.
    std::size_t next = 0;
    for (TimelineEffect& effect : document.effects)
        for (AnimationFrame& frame : effect.frames)
            frame.payload = std::move(payloads[next++]);
}

} // namespace

void requireArrayScalar(double value)
{
    // NaN needs the finite test, because it compares false with the limit and would pass the
    // second one.
    if (!std::isfinite(value) || std::fabs(value) > kCoordinateLimit)
        refuse(kCoordinateMessage);
}

void requireArrayValue(QPointF point)
{
    requireArrayScalar(point.x());
    requireArrayScalar(point.y());
}

// The range is checked before the cast, since converting a double the integer type cannot hold is
// undefined.
std::uint64_t checkArrayCount(double count)
{
    if (!std::isfinite(count) || count < 1.0 || count > static_cast<double>(kMaxArrayPlaces))
        refuse("阵列份数超出范围。");
    return static_cast<std::uint64_t>(count);
}

std::vector<ArrayPlacement> computeArrayPlacements(const PointArrayParameters& parameters)
{
    requireArrayValue(basePoint(parameters));
    switch (parameters.kind) {
    case PointArrayKind::Rectangular:
        return rectangularPlacements(parameters);
    case PointArrayKind::Circular:
        return circularPlacements(parameters);
    case PointArrayKind::Path:
        return pathPlacements(parameters);
    }
    // Reached only by a kind outside the three cases, such as a number cast to the enum.
    refuse("阵列类型无效。");
}

// Turns the point about the origin, then carries the origin to the place. With origin (10, 0) and
// a placement at (100, 50) turned by 90, the point (12, 0) goes to (100, 52).
QPointF transformArrayPoint(QPointF point, QPointF origin, const ArrayPlacement& placement)
{
    const QPointF result = QPointF(placement.x, placement.y) + rotated(point - origin, placement.rotation);
    requireArrayValue(result);
    return result;
}

// The handles are stored as points, not as offsets from the anchor, so all three move alike. Nodes
// are written one by one, and a refusal midway leaves the earlier ones moved; movedCurve therefore
// passes a copy.
void transformArrayBezier(std::vector<BezierNode>& nodes, QPointF origin, const ArrayPlacement& placement)
{
    for (BezierNode& node : nodes) {
        const QPointF anchor = transformArrayPoint({node.x, node.y}, origin, placement);
        const QPointF in = transformArrayPoint({node.inX, node.inY}, origin, placement);
        const QPointF out = transformArrayPoint({node.outX, node.outY}, origin, placement);
        node.x = anchor.x();
        node.y = anchor.y();
        node.inX = in.x();
        node.inY = in.y();
        node.outX = out.x();
        node.outY = out.y();
    }
}

// Returns nothing on success, otherwise the text of the exception that stopped the work.
std::optional<std::string> createLampArray(ProjectDocument& document, const std::vector<std::uint64_t>& selectedLampIds,
                                           const PointArrayParameters& parameters)
{
    try {
        applyArray(document, selectedLampIds, parameters);
    } catch (const std::exception& failure) {
        return std::string(failure.what());
    }
    return std::nullopt;
}

} // namespace orvane

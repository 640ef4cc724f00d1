/*
 * Turns a chain of cubic Bézier segments into lamp centres, and edits both the chain and the
 * document line built from it. The path is validated, each segment is split into short straight
 * pieces, and the joined polyline is walked to place lamps, either a fixed number spread evenly or
 * as many as the pitch allows. The node operations compute and check new handle positions before
 * storing them, and keep the two handles of a smooth node opposite each other. The document edit
 * then matches new positions to old lamps by index. Unusable input is reported by exceptions.
 */
#include "model/BezierPath.h"

#include "model/LampIdentity.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace orvane {

namespace {

constexpr double kMaxLampRadius = 5e8;
// The finest tolerance flatten works with; smaller requests are raised to it.
constexpr double kMinPrecision = 1e-9;
constexpr int kMaxSubdivisionDepth = 23; // deeper than this is refused: 24 levels at most
// A handle this close to its anchor counts as having no direction.
constexpr double kHandleEpsilon = 1e-9;

constexpr const char* kCoordinateMessage = "贝塞尔控制点坐标超出允许范围。";
constexpr const char* kSegmentPrecisionMessage = "贝塞尔曲线超出精度范围，请缩小曲线或减少弯曲。";
constexpr const char* kLayoutPrecisionMessage = "灯半径过小，超出当前坐标精度。请增大半径或缩小坐标。";
constexpr const char* kLayoutLimitMessage = "路径布灯不能超过 300000 灯。";

double length(QPointF v)
{
    return std::hypot(v.x(), v.y());
}

double distance(QPointF a, QPointF b)
{
    return length(b - a);
}

double dot(QPointF a, QPointF b)
{
    return a.x() * b.x() + a.y() * b.y();
}

double cross(QPointF a, QPointF b)
{
    return a.x() * b.y() - a.y() * b.x();
}

bool validCoordinate(double v)
{
    return std::isfinite(v) && std::fabs(v) <= kCoordinateLimit;
}

void requirePathPoint(QPointF p)
{
    if (!validCoordinate(p.x()) || !validCoordinate(p.y()))
        throw std::invalid_argument(kCoordinateMessage);
}

QPointF lerp(QPointF a, QPointF b, double t)
{
    return a + t * (b - a);
}

QPointF anchorOf(const BezierNode& node)
{
    return {node.x, node.y};
}

QPointF inHandleOf(const BezierNode& node)
{
    return {node.inX, node.inY};
}

QPointF outHandleOf(const BezierNode& node)
{
    return {node.outX, node.outY};
}

void setInHandle(BezierNode& node, QPointF p)
{
    node.inX = p.x();
    node.inY = p.y();
}

void setOutHandle(BezierNode& node, QPointF p)
{
    node.outX = p.x();
    node.outY = p.y();
}

void requireNodePoints(const BezierNode& node)
{
    requirePathPoint(anchorOf(node));
    requirePathPoint(inHandleOf(node));
    requirePathPoint(outHandleOf(node));
}

// A closed path has one more segment, from the last node back to the first: 4 nodes give 4
// segments closed and 3 open.
std::size_t segmentCount(const BezierPath& path)
{
    const std::size_t n = path.nodes.size();
    if (n < 2)
        return 0;
    return path.closed ? n : n - 1;
}

// Distance between neighbouring centres: radius 5 with edge gap 2 gives 12.
double pitchOf(const BezierPath& path)
{
    return 2.0 * path.lampRadius + path.edgeGap;
}

// Both the wanted distance and the cumulative lengths only grow, so k never moves back and one
// pass over the polyline serves all lamps. The polyline needs at least two points, which
// layoutLampsAlongPath has checked.
std::vector<QPointF> layoutFixedCount(const std::vector<QPointF>& polyline, const std::vector<double>& cumulative,
                                      bool closed, std::uint64_t count)
{
    const double total = cumulative.back();
    const std::size_t last = polyline.size() - 1;
    // An open path has lamps on both ends: 5 lamps on length 100 stand 25 apart. On a closed path
    // the end is the start again, so the step is 20 and no lamp falls on the first one. A single
    // lamp on an open path keeps step 0 and sits at the start.
    double step = 0.0;
    if (closed)
        step = total / static_cast<double>(count);
    else if (count >= 2)
        step = total / static_cast<double>(count - 1);

    std::vector<QPointF> lamps;
    lamps.reserve(count);
    std::size_t k = 1;
    for (std::uint64_t j = 0; j < count; ++j) {
        // Rounding in j * step could pass the end, so the distance is capped at the total.
        const double s = std::min(total, static_cast<double>(j) * step);
        while (k < last && cumulative[k] < s)
            ++k;
        const double segment = cumulative[k] - cumulative[k - 1];
        // A piece of practically no length would divide by about zero; its start point is used
        // instead.
        const double f = segment > 1e-12 ? std::clamp((s - cumulative[k - 1]) / segment, 0.0, 1.0) : 0.0;
        lamps.push_back(polyline[k - 1] + f * (polyline[k] - polyline[k - 1]));
    }
    return lamps;
}

// Walks the polyline from the last lamp and places the next where the straight-line distance, not
// the arc length, reaches the pitch. Around bends, neighbours therefore keep the full pitch
// between centres.
std::vector<QPointF> layoutAtPitch(const std::vector<QPointF>& polyline, double total, double pitch, bool closed)
{
    // Each further lamp uses up at least one pitch of path length, so this ratio bounds how many
    // can follow the first. An oversized layout is refused before any walking.
    if (total / pitch >= static_cast<double>(kMaxPathLamps))
        throw std::invalid_argument(kLayoutLimitMessage);

    // Slightly under the pitch, so that a vertex one pitch away still gets its lamp when rounding
    // makes it look a little nearer.
    const double skipBelow = pitch * 0.999999999999;
    std::vector<QPointF> lamps{polyline.front()};
    QPointF cur = polyline.front();
    std::size_t k = 1;
    while (k < polyline.size()) {
        const QPointF target = polyline[k];
        const double d = distance(cur, target);
        // With both ends of the piece within a pitch of the last lamp, the whole piece is too, so
        // no lamp belongs on it and the walk moves to the next vertex.
        if (d <= 0.0 || distance(lamps.back(), target) < skipBelow) {
            cur = target;
            ++k;
            continue;
        }
        // The point towards `target` whose straight-line distance from the last lamp is the pitch.
        const QPointF u = (target - cur) / d;
        // Solves |w + s * u| = pitch for s. With pitch 5, the last lamp at (0,0), cur at (3,0) and
        // u = (0,1), the cross product is -3 and the dot product 0, so s = sqrt(25 - 9) = 4 and
        // the lamp lands on (3,4), 5 away. The max and the clamp absorb rounding and keep the
        // point on the piece.
        const QPointF w = cur - lamps.back();
        const double crossUW = cross(u, w);
        const double s = std::clamp(std::sqrt(std::max(pitch * pitch - crossUW * crossUW, 0.0)) - dot(u, w), 0.0, d);
        const QPointF c = cur + s * u;
        // Far from the origin a tiny step can vanish in double precision: 1e9 + 1e-8 is still 1e9.
        // Going on would stack lamps on one spot, so the layout is refused.
        const bool unmoved = c.x() == cur.x() && c.y() == cur.y();
        if (s <= 0.0 || unmoved || distance(c, lamps.back()) < pitch * 0.999999999)
            throw std::invalid_argument(kLayoutPrecisionMessage);
        if (lamps.size() >= kMaxPathLamps)
            throw std::invalid_argument(kLayoutLimitMessage);
        lamps.push_back(c);
        cur = c;
        // A lamp that meets the vertex up to rounding continues from the vertex's exact
        // coordinates.
        if (d - s <= pitch * 1e-12) {
            cur = target;
            ++k;
        }
    }
    if (closed) {
        // The end of a loop runs back into the first lamp. On a square of side 10 with pitch 10,
        // the fifth lamp lands on the first and is dropped, leaving 4. The gap at this seam can be
        // wider than the pitch.
        while (lamps.size() >= 2 && distance(lamps.back(), lamps.front()) < skipBelow)
            lamps.pop_back();
    }
    return lamps;
}

BezierNode& nodeAt(std::vector<BezierNode>& nodes, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= nodes.size())
        throw std::out_of_range("贝塞尔节点序号超出范围。");
    return nodes[static_cast<std::size_t>(index)];
}

} // namespace

double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const QPointF ab = b - a;
    const double lengthSquared = dot(ab, ab);
    if (lengthSquared <= 1e-18)
        return distance(p, a);
    // The clamp makes points beyond an end measure to that end: for p = (7,4) and the segment
    // (0,0)-(4,0), u = 28/16 becomes 1 and the distance is 5.
    const double u = std::clamp(dot(p - a, ab) / lengthSquared, 0.0, 1.0);
    return distance(a + u * ab, p);
}

// Splits the cubic in half until each piece is flat enough, appending only end points; the caller
// supplies the start point.
void flattenCubicSegment(QPointF p0, QPointF p1, QPointF p2, QPointF p3, double tolerance,
                         std::vector<QPointF>& output, double budget, int depth)
{
    // The curve is no shorter than its chord and no longer than its control polygon, so excess
    // bounds the length lost by using the chord. It also catches handles that lie on the chord but
    // double back.
    const double excess = distance(p0, p1) + distance(p1, p2) + distance(p2, p3) - distance(p0, p3);
    // The curve stays within the hull of its four control points, so two handles within tolerance
    // of the chord keep the whole piece within it.
    if (budget >= excess && distanceToSegment(p1, p0, p3) <= tolerance
        && distanceToSegment(p2, p0, p3) <= tolerance) {
        if (output.size() >= kMaxPolylinePoints)
            throw std::invalid_argument(kSegmentPrecisionMessage);
        output.push_back(p3);
        return;
    }
    if (depth > kMaxSubdivisionDepth)
        throw std::invalid_argument(kSegmentPrecisionMessage);
    // De Casteljau's construction at the midpoint: s lies on the curve and ends one half and
    // starts the next.
    const QPointF a = lerp(p0, p1, 0.5);
    const QPointF b = lerp(p1, p2, 0.5);
    const QPointF c = lerp(p2, p3, 0.5);
    const QPointF d = lerp(a, b, 0.5);
    const QPointF e = lerp(b, c, 0.5);
    const QPointF s = lerp(d, e, 0.5);
    // The first half goes first, so points are appended in path order. Halving the budget at each
    // split keeps the length error summed over all pieces within the starting budget.
    flattenCubicSegment(p0, a, d, s, tolerance, output, budget / 2.0, depth + 1);
    flattenCubicSegment(s, e, c, p3, tolerance, output, budget / 2.0, depth + 1);
}

void BezierPath::validate() const
{
    if (nodes.size() < kMinBezierNodes || nodes.size() > kMaxBezierNodes)
        throw std::invalid_argument("连续贝塞尔须包含2到2048个节点。");
    const bool radiusOk = std::isfinite(lampRadius) && lampRadius > 0.0 && lampRadius <= kMaxLampRadius;
    const bool gapOk = std::isfinite(edgeGap) && edgeGap >= 0.0;
    // The gap has no upper limit of its own; the limit on the pitch bounds it.
    if (!radiusOk || !gapOk || pitchOf(*this) > kCoordinateLimit || fixedLampCount > kMaxPathLamps)
        throw std::invalid_argument("贝塞尔灯半径、间距或保持灯数超出范围。");
    for (const BezierNode& node : nodes) {
        requireNodePoints(node);
        if (node.kind != Corner && node.kind != Smooth)
            throw std::invalid_argument("无效的贝塞尔节点类型。");
    }
}

std::vector<QPointF> BezierPath::flatten(double precision) const
{
    validate();
    const std::size_t segments = segmentCount(*this);
    // The precision is shared among the segments so that their length errors add up to no more
    // than it: 0.05 over 5 segments allows 0.01 each. A path of two or more nodes has at least one
    // segment, so the divisor isn't zero.
    double tolerance = precision / static_cast<double>(segments);
    if (!(tolerance >= kMinPrecision)) // NaN too
        tolerance = kMinPrecision;
    if (!std::isfinite(tolerance) || tolerance > kCoordinateLimit)
        throw std::invalid_argument("贝塞尔曲线精度必须是有效的正数。");

    std::vector<QPointF> polyline;
    std::vector<QPointF> piece;
    for (std::size_t i = 0; i < segments; ++i) {
        const BezierNode& from = nodes[i];
        // The remainder leads a closed path's last segment back to node 0.
        const BezierNode& to = nodes[(i + 1) % nodes.size()];
        const QPointF p0 = anchorOf(from);
        // flattenCubicSegment appends no start point, so it is placed here.
        piece.assign(1, p0);
        flattenCubicSegment(p0, outHandleOf(from), inHandleOf(to), anchorOf(to), tolerance, piece, tolerance, 0);
        // Every piece after the first starts where the previous one ended.
        const std::size_t skip = i == 0 ? 0 : 1;
        if (polyline.size() + piece.size() - skip > kMaxPolylinePoints)
            throw std::invalid_argument("连续贝塞尔超出精度范围，请减少节点或弯曲。");
        polyline.insert(polyline.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end());
    }
    // A closed path's last piece ends exactly on the first anchor, so the polyline closes itself.
    return polyline;
}

std::vector<QPointF> BezierPath::lampPositions() const
{
    validate();
    const double pitch = pitchOf(*this);
    // A thousandth of the pitch, within fixed bounds: pitch 12 gives 0.012, while pitch 100 would
    // give 0.1 and is held at 0.05.
    const double precision = std::clamp(0.001 * pitch, 1e-6, 0.05);
    return layoutLampsAlongPath(flatten(precision), pitch, closed, fixedLampCount);
}

std::vector<QPointF> layoutLampsAlongPath(const std::vector<QPointF>& polyline, double pitch, bool closed,
                                          std::uint64_t fixedLampCount)
{
    if (polyline.size() < 2 || polyline.size() > kMaxPolylinePoints || !std::isfinite(pitch) || pitch <= 0.0
        || pitch > kCoordinateLimit || fixedLampCount > kMaxPathLamps)
        throw std::invalid_argument("路径节点、灯间距或锁定灯数超出范围。");
    for (const QPointF& p : polyline)
        requirePathPoint(p);

    // cumulative[k] is the path length from the start to vertex k.
    std::vector<double> cumulative(polyline.size(), 0.0);
    for (std::size_t k = 1; k < polyline.size(); ++k)
        cumulative[k] = cumulative[k - 1] + distance(polyline[k - 1], polyline[k]);
    const double total = cumulative.back();
    if (total <= 1e-9)
        throw std::invalid_argument("曲线路径长度必须大于零。");

    // A fixed count ignores the pitch, so lamps may come closer than it or spread wider.
    if (fixedLampCount > 0)
        return layoutFixedCount(polyline, cumulative, closed, fixedLampCount);
    return layoutAtPitch(polyline, total, pitch, closed);
}

// Works on a copy of the node and stores it last, so an exception leaves the path as it was.
void BezierPath::setHandle(int nodeIndex, int part, QPointF point, bool breakSmooth)
{
    BezierNode& stored = nodeAt(nodes, nodeIndex);
    if (part != Anchor && part != InHandle && part != OutHandle)
        throw std::out_of_range("贝塞尔控制点类型超出范围。");
    requirePathPoint(point);

    BezierNode node = stored;
    const QPointF anchor = anchorOf(node);
    if (part == Anchor) {
        // Both handles travel with the anchor, which keeps the shape of the node.
        const QPointF shift = point - anchor;
        setInHandle(node, inHandleOf(node) + shift);
        setOutHandle(node, outHandleOf(node) + shift);
        node.x = point.x();
        node.y = point.y();
    } else {
        // As a corner, the node skips the mirroring below and the other handle stays put.
        if (breakSmooth)
            node.kind = Corner;
        const bool movingIn = part == InHandle;
        const QPointF offset = point - anchor;
        const double moved = length(offset);
        // A handle on its anchor gives no direction to mirror, and moved is a divisor below.
        if (node.kind == Smooth && moved > kHandleEpsilon) {
            // Keep the handles collinear; each keeps its own length.
            const QPointF opposite = movingIn ? outHandleOf(node) : inHandleOf(node);
            double oppositeLength = distance(anchor, opposite);
            // An opposite handle without length takes the length of the moved one.
            if (oppositeLength < kHandleEpsilon)
                oppositeLength = moved;
            // With the anchor at (0,0), the moved handle at (3,4) and an opposite length of 10,
            // the result is (-6,-8).
            const QPointF mirrored = anchor - oppositeLength * offset / moved;
            if (movingIn)
                setOutHandle(node, mirrored);
            else
                setInHandle(node, mirrored);
        }
        if (movingIn)
            setInHandle(node, point);
        else
            setOutHandle(node, point);
    }
    // A valid target can still push a shifted or mirrored handle out of range.
    requirePathPoint(inHandleOf(node));
    requirePathPoint(outHandleOf(node));
    stored = node;
}

// Unlike setHandle, this gives both handles the same length: anchor (10,10) and point (14,10) put
// the in handle at (6,10). Both points are checked before either is stored.
void BezierPath::dragOutHandle(int nodeIndex, QPointF point)
{
    BezierNode& node = nodeAt(nodes, nodeIndex);
    requirePathPoint(point);
    const QPointF mirrored = 2.0 * anchorOf(node) - point;
    requirePathPoint(mirrored);
    setOutHandle(node, point);
    setInHandle(node, mirrored);
    node.kind = Smooth;
}

// Making a node a corner leaves its handles alone. Making it smooth aligns them, taking the
// direction from the out handle, else from the in handle, else from the neighbouring anchors.
void BezierPath::setNodeKind(int nodeIndex, std::int32_t kind)
{
    BezierNode& node = nodeAt(nodes, nodeIndex);
    // Storing an unknown kind would only make the path invalid later.
    if (kind != Corner && kind != Smooth)
        throw std::invalid_argument("无效的贝塞尔节点类型。");
    // The new kind is stored before the handles are aligned, so a failure there must restore the
    // whole node.
    const BezierNode before = node;
    node.kind = kind;
    if (kind == Corner)
        return;

    try {
        const QPointF anchor = anchorOf(node);
        if (distance(anchor, outHandleOf(node)) > kHandleEpsilon) {
            // Setting the handle to where it already is doesn't move it, but makes setHandle align
            // the opposite one. That works only because the kind is already Smooth.
            setHandle(nodeIndex, OutHandle, outHandleOf(node), false);
        } else if (distance(anchor, inHandleOf(node)) > kHandleEpsilon) {
            setHandle(nodeIndex, InHandle, inHandleOf(node), false);
        } else {
            const std::size_t n = nodes.size();
            const std::size_t i = static_cast<std::size_t>(nodeIndex);
            // At an end of an open path the node stands in for its missing neighbour.
            const BezierNode& prevNode = i > 0 ? nodes[i - 1] : (closed ? nodes[n - 1] : node);
            const BezierNode& nextNode = i + 1 < n ? nodes[i + 1] : (closed ? nodes[0] : node);
            const QPointF prev = anchorOf(prevNode);
            const QPointF next = anchorOf(nextNode);
            const double gap = distance(prev, next);
            // Coinciding neighbours give no direction; the node stays smooth with its handles on
            // the anchor.
            if (gap < kHandleEpsilon)
                return;
            // A third of the neighbours' distance, but no more than a third of the longer adjacent
            // span. For (0,0), (3,4), (6,0) the gap is 6 and both spans are 5, so h is 5/3.
            const double h = std::min(gap / 3.0, std::max(distance(anchor, next), distance(prev, anchor)) / 3.0);
            dragOutHandle(nodeIndex, anchor + h * (next - prev) / gap);
        }
    } catch (...) {
        node = before;
        throw;
    }
}

// Splits the segment at t by De Casteljau's construction, so the curve keeps its shape. Values of
// t close to 0 or 1 are refused, as the new node would practically sit on an existing one.
void BezierPath::insertNode(int segmentIndex, double t)
{
    if (!std::isfinite(t) || t <= 1e-6 || t >= 0.999999 || nodes.size() >= kMaxBezierNodes)
        throw std::invalid_argument("新增节点须位于曲线段内部，且节点数不超过2048。");
    if (segmentIndex < 0 || static_cast<std::size_t>(segmentIndex) >= segmentCount(*this))
        throw std::invalid_argument("贝塞尔曲线段索引超出范围。");

    const std::size_t i = static_cast<std::size_t>(segmentIndex);
    const std::size_t j = (i + 1) % nodes.size();
    const QPointF p0 = anchorOf(nodes[i]);
    const QPointF p1 = outHandleOf(nodes[i]);
    const QPointF p2 = inHandleOf(nodes[j]);
    const QPointF p3 = anchorOf(nodes[j]);
    const QPointF a = lerp(p0, p1, t);
    const QPointF b = lerp(p1, p2, t);
    const QPointF c = lerp(p2, p3, t);
    const QPointF d = lerp(a, b, t);
    const QPointF e = lerp(b, c, t);
    const QPointF s = lerp(d, e, t);

    BezierNode inserted;
    inserted.x = s.x();
    inserted.y = s.y();
    setInHandle(inserted, d);
    setOutHandle(inserted, e);
    inserted.kind = Smooth;
    // Everything is checked before the first write, so a refused split changes nothing.
    requirePathPoint(a);
    requirePathPoint(c);
    requireNodePoints(inserted);

    // The neighbours' handles shorten along their own direction, so smooth nodes stay smooth. They
    // are written before the insertion, which shifts later indices; on the closing segment j is 0
    // and the new node goes to the end.
    setOutHandle(nodes[i], a);
    setInHandle(nodes[j], c);
    nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(i + 1), inserted);
}

void editCurve(ProjectDocument& document, std::int32_t lineId, bool lockCount, BezierPath path)
{
    // Comes before the old points are copied, because lamps are carried over and removed from
    // routes by their ids.
    document.assignMissingLampIds();

    const GraphList& lines = *document.graphs;
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const LightGraph& g) { return g.id == lineId; });
    if (found == lines.end())
        throw std::invalid_argument("选中的曲线造型已不存在。");
    const std::size_t lineIndex = static_cast<std::size_t>(found - lines.begin());
    const DesignLayer* layer = document.findDesignLayer(found->layerId);
    if (!layer || !layer->isEditableLampLayer())
        throw std::invalid_argument("曲线所在图层已隐藏或锁定。");

    // Without the lock, 0 lets the pitch decide the number of lamps. With it, a count already in
    // the path stands, and a path without one keeps the line's present number.
    if (!lockCount)
        path.fixedLampCount = 0;
    else if (path.fixedLampCount == 0)
        path.fixedLampCount = found->points.size();

    // This also validates the path, so a bad one throws before the line is changed.
    const std::vector<QPointF> positions = path.lampPositions();
    // The line's present lamps are taken out of the total, since the new ones replace them.
    const std::uint64_t otherLamps = document.graphPointCount() - found->points.size();
    if (otherLamps + positions.size() > kMaxProjectLamps)
        throw std::invalid_argument("曲线编辑将超过工程灯数上限。");

    // Must be taken before the points change; the colour check at the end needs the old order.
    const std::vector<std::uint64_t> previousOrder = graphLampOrder(document);
    const std::vector<LightPoint> oldPoints = found->points.toVector();
    const std::uint64_t base = document.nextLampId();
    const std::uint64_t added = positions.size() > oldPoints.size() ? positions.size() - oldPoints.size() : 0;
    // New ids run from base to base + added - 1, and the test checks that last one without
    // overflowing: with base one below the maximum, 2 new lamps fit and 3 don't.
    if (added > 0 && added - 1 > std::numeric_limits<std::uint64_t>::max() - base)
        throw std::overflow_error("灯身份编号已耗尽。");

    std::vector<LightPoint> points(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        LightPoint& point = points[k];
        // Lamps are matched by index. Going from 10 to 12, the first ten keep their old data and
        // the last two get ids base and base + 1. Number, position and radius are set anew on all
        // of them.
        if (k < oldPoints.size()) {
            point = oldPoints[k];
        } else {
            point = LightPoint{};
            point.color = Color{255, 255, 255, 255, 0};
            point.lampId = base + (k - oldPoints.size());
        }
        point.id = k + 1;
        point.x = positions[k].x();
        point.y = positions[k].y();
        point.radius = path.lampRadius;
    }

    // Lamps that left the line leave the port routes too.
    std::unordered_set<std::uint64_t> removed;
    // A shorter line loses lamps from its end: from 12 to 10, those at indices 10 and 11.
    for (std::size_t k = positions.size(); k < oldPoints.size(); ++k)
        removed.insert(oldPoints[k].lampId);
    if (!removed.empty()) {
        const auto routed = [&](const ControllerRecord& controller) {
            for (const auto& route : controller.portRoutes)
                for (std::uint64_t id : route)
                    if (removed.contains(id))
                        return true;
            return false;
        };
        // Looks through the routes first, so the controllers are opened for editing only when one
        // of them holds a removed lamp.
        if (std::any_of(document.controllers->begin(), document.controllers->end(), routed)) {
            for (ControllerRecord& controller : document.editableControllers())
                for (auto& route : controller.portRoutes)
                    std::erase_if(route, [&](std::uint64_t id) { return removed.contains(id); });
        }
    }

    LightGraph& graph = document.editableGraph(lineIndex);
    graph.points = std::move(points);
    graph.bezier = std::move(path);
    // Runs once the new points are in place, so that the chain matches them.
    graph.rebuildChainEdges();
    checkColorCapacity(document, previousOrder);
}

std::optional<std::string> tryEditCurve(ProjectDocument& document, std::int32_t lineId, bool lockCount,
                                        const BezierPath& path)
{
    // editCurve takes its path by value and adjusts the lamp count in that copy, so the caller's
    // path stays unchanged.
    return editErrorOf([&] { editCurve(document, lineId, lockCount, path); });
}

} // namespace orvane

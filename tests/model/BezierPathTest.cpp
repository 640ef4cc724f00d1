/*
 * Follows a curve of cubic segments from its nodes to lamps in a document. The path is validated,
 * flattened into a polyline within a given precision, and lamps are set along that polyline,
 * either by a fixed count or one pitch apart; the pitch is twice the lamp radius plus the edge
 * gap. Node edits move handles, change a node's kind or split a segment. Editing a curve in a
 * project document builds on the layout and also updates lamp identities, controller routes and
 * effect colours. Most refusals are checked by their exact message.
 */
#include "model/BezierPath.h"
#include "model/LampIdentity.h"
#include "model/LightGraph.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane {
namespace {

using test::errorOf;
using test::heldEffect;
using test::line;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kCoordinateMessage = "贝塞尔控制点坐标超出允许范围。";

// Handles are absolute positions, not offsets from the anchor.
BezierNode node(double x, double y, QPointF in, QPointF out, std::int32_t kind = BezierPath::Corner)
{
    return BezierNode{x, y, in.x(), in.y(), out.x(), out.y(), kind};
}

// A node whose handles sit on its anchor.
BezierNode bare(double x, double y)
{
    return node(x, y, {x, y}, {x, y});
}

// A straight open path from a to b whose handles lie on the chord at thirds.
BezierPath straightPath(QPointF a, QPointF b, double lampRadius = 0.5, double edgeGap = 0.0)
{
    BezierPath path;
    // With handles at thirds of the chord, the curve parameter is proportional to the distance, so
    // t = 0.5 is the midpoint. The outer handles of both ends rest on their anchors.
    const QPointF third = (b - a) / 3.0;
    path.nodes = {node(a.x(), a.y(), a, a + third), node(b.x(), b.y(), b - third, b)};
    path.lampRadius = lampRadius;
    path.edgeGap = edgeGap;
    return path;
}

// Direct evaluation of the cubic, kept independent of the flattening code so that it can serve as
// reference.
QPointF cubicAt(QPointF p0, QPointF p1, QPointF p2, QPointF p3, double t)
{
    const double s = 1.0 - t;
    return s * s * s * p0 + 3 * s * s * t * p1 + 3 * s * t * t * p2 + t * t * t * p3;
}

// Segment i uses the out-handle of node i and the in-handle of the following node. The modulo
// turns the last index into the closing segment, from the last node back to node 0.
QPointF segmentAt(const BezierPath& path, std::size_t i, double t)
{
    const BezierNode& a = path.nodes[i];
    const BezierNode& b = path.nodes[(i + 1) % path.nodes.size()];
    return cubicAt({a.x, a.y}, {a.outX, a.outY}, {b.inX, b.inY}, {b.x, b.y}, t);
}

double distanceToPolyline(QPointF p, const std::vector<QPointF>& polyline)
{
    // Infinity is the result for a polyline of fewer than two points, which makes a distance check
    // fail rather than pass.
    double best = kInf;
    for (std::size_t k = 1; k < polyline.size(); ++k)
        best = std::min(best, distanceToSegment(p, polyline[k - 1], polyline[k]));
    return best;
}

void expectPoints(const std::vector<QPointF>& actual, const std::vector<QPointF>& expected, double tolerance = 1e-9)
{
    // The sizes must match before indexing. A fatal failure here leaves this helper only; the
    // calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].x(), expected[i].x(), tolerance) << "point " << i;
        EXPECT_NEAR(actual[i].y(), expected[i].y(), tolerance) << "point " << i;
    }
}

TEST(BezierPath, ALineCopyOwnsItsCurve)
{
    // Lines keep their curve out of line; a copied line (an undo step, a worker's document) must
    // still hold a curve of its own.
    LightGraph line;
    EXPECT_FALSE(line.bezier.has_value());
    line.bezier = BezierPath{};
    line.bezier->nodes.push_back({1.0, 2.0});
    // A copy with shared storage would let the next two edits show through in the original.
    LightGraph copy = line;
    copy.bezier->nodes[0].x = 9.0;
    copy.bezier->closed = true;
    EXPECT_EQ(line.bezier->nodes[0].x, 1.0);
    EXPECT_FALSE(line.bezier->closed);

    copy = line;
    EXPECT_EQ(copy.bezier->nodes[0].x, 1.0);
    line.bezier = std::nullopt;
    EXPECT_FALSE(line.bezier);
    ASSERT_TRUE(copy.bezier);
    const std::optional<BezierPath> plain = copy.bezier;
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->nodes.size(), 1u);
    line.bezier = std::optional<BezierPath>();
    EXPECT_FALSE(line.bezier.has_value());
    // Reading an absent curve throws as std::optional does.
    EXPECT_THROW((void)line.bezier.value(), std::bad_optional_access);
}

TEST(BezierPath, ValidateRefusesEachBrokenLimitWithItsMessage)
{
    const std::string nodes = "连续贝塞尔须包含2到2048个节点。";
    const std::string sizes = "贝塞尔灯半径、间距或保持灯数超出范围。";
    const std::string kind = "无效的贝塞尔节点类型。";
    struct Case {
        const char* name;
        void (*change)(BezierPath&);
        std::string message;
    };
    // The pitch links two limits: radius 5e8 with no gap gives exactly 1e9 and passes, while 2 *
    // 4e8 + 2.1e8 = 1.01e9 is refused though that radius is in range. An empty message stands for
    // success.
    const Case cases[] = {
        {"valid", [](BezierPath&) {}, ""},
        {"one node", [](BezierPath& p) { p.nodes.resize(1); }, nodes},
        {"2048 nodes", [](BezierPath& p) { p.nodes.resize(2048, bare(1, 1)); }, ""},
        {"2049 nodes", [](BezierPath& p) { p.nodes.resize(2049, bare(1, 1)); }, nodes},
        {"zero radius", [](BezierPath& p) { p.lampRadius = 0; }, sizes},
        {"NaN radius", [](BezierPath& p) { p.lampRadius = kNaN; }, sizes},
        {"largest radius", [](BezierPath& p) { p.lampRadius = 5e8; }, ""},
        {"radius past 5e8", [](BezierPath& p) { p.lampRadius = 5.000001e8; }, sizes},
        {"negative gap", [](BezierPath& p) { p.edgeGap = -0.1; }, sizes},
        {"infinite gap", [](BezierPath& p) { p.edgeGap = kInf; }, sizes},
        {"pitch past 1e9", [](BezierPath& p) { p.lampRadius = 4e8, p.edgeGap = 2.1e8; }, sizes},
        {"fixed count 2,000,000", [](BezierPath& p) { p.fixedLampCount = 2'000'000; }, ""},
        {"fixed count 2,000,001", [](BezierPath& p) { p.fixedLampCount = 2'000'001; }, sizes},
        {"anchor NaN", [](BezierPath& p) { p.nodes[1].y = kNaN; }, kCoordinateMessage},
        {"handle past 1e9", [](BezierPath& p) { p.nodes[0].outX = -1.0000001e9; }, kCoordinateMessage},
        {"kind 2", [](BezierPath& p) { p.nodes[1].kind = 2; }, kind},
        {"kind -1", [](BezierPath& p) { p.nodes[0].kind = -1; }, kind},
        // Nodes are checked in order: the first node's coordinates before the second's kind.
        {"order", [](BezierPath& p) { p.nodes[1].kind = 5, p.nodes[0].inX = kInf; }, kCoordinateMessage},
    };
    for (const Case& c : cases) {
        BezierPath path = straightPath({0, 0}, {10, 0});
        c.change(path);
        EXPECT_EQ(errorOf([&] { path.validate(); }), c.message) << c.name;
    }
}

TEST(BezierPath, DistanceToSegment)
{
    EXPECT_DOUBLE_EQ(distanceToSegment({5, 3}, {0, 0}, {10, 0}), 3.0);
    // Beyond an end the distance runs to that end point: from (-3, 4) to (0, 0) it is 5.
    EXPECT_DOUBLE_EQ(distanceToSegment({-3, 4}, {0, 0}, {10, 0}), 5.0);
    EXPECT_DOUBLE_EQ(distanceToSegment({13, 4}, {0, 0}, {10, 0}), 5.0);
    // A segment of length zero is treated as a point; projecting onto it would divide by zero.
    EXPECT_DOUBLE_EQ(distanceToSegment({3, 4}, {0, 0}, {0, 0}), 5.0);
}

TEST(BezierPath, StraightSegmentFlattensToItsEnds)
{
    const BezierPath path = straightPath({1, 2}, {11, 7});
    expectPoints(path.flatten(0.001), {{1, 2}, {11, 7}}, 0.0);

    std::vector<QPointF> out;
    // Appends the points after the segment's start, here just its end, so that consecutive
    // segments can be joined without repeating the shared point.
    flattenCubicSegment({0, 0}, {2, 0}, {8, 0}, {10, 0}, 1e-6, out, 1e-6, 0);
    expectPoints(out, {{10, 0}}, 0.0);
}

TEST(BezierPath, FlattenStaysWithinPrecisionOfTheCurve)
{
    BezierPath path;
    path.nodes = {node(0, 0, {0, 0}, {0, 55}, BezierPath::Smooth), node(100, 100, {45, 100}, {155, 100}),
                  node(200, 0, {200, 60}, {200, 0})};
    for (const double precision : {1.0, 0.05, 0.001}) {
        const std::vector<QPointF> polyline = path.flatten(precision);
        EXPECT_EQ(polyline.front(), QPointF(0, 0));
        EXPECT_EQ(polyline.back(), QPointF(200, 0));
        // The worst gap is measured from 201 samples per segment of the true curve to the
        // polyline, so it catches a bend the polyline cuts off.
        double worst = 0.0;
        for (std::size_t segment = 0; segment < 2; ++segment)
            for (int k = 0; k <= 200; ++k)
                worst = std::max(worst, distanceToPolyline(segmentAt(path, segment, k / 200.0), polyline));
        EXPECT_LE(worst, precision) << "precision " << precision;
    }

    // A closed path comes back to its first point, and passes through every anchor.
    path.closed = true;
    const std::vector<QPointF> loop = path.flatten(0.05);
    EXPECT_EQ(loop.front(), loop.back());
    EXPECT_LT(distanceToPolyline({100, 100}, loop), 1e-12);
    // The closing segment, index 2, runs straight from (200, 0) to (0, 0), because the handles
    // used there lie on their anchors.
    EXPECT_LT(distanceToPolyline(segmentAt(path, 2, 0.5), loop), 0.05);
}

TEST(BezierPath, FlattenRefusals)
{
    const BezierPath straight = straightPath({0, 0}, {10, 0});
    EXPECT_EQ(straight.flatten(kNaN).size(), 2u) << "a NaN precision means the finest one";
    EXPECT_EQ(straight.flatten(-1).size(), 2u);
    EXPECT_EQ(errorOf([&] { straight.flatten(kInf); }), "贝塞尔曲线精度必须是有效的正数。");
    EXPECT_EQ(errorOf([&] { straight.flatten(2.1e9); }), "贝塞尔曲线精度必须是有效的正数。");

    BezierPath broken = straight;
    // Flattening also validates the path, so a path left with one node reports the node-count
    // message.
    broken.nodes.pop_back();
    EXPECT_EQ(errorOf([&] { broken.flatten(1); }), "连续贝塞尔须包含2到2048个节点。");

    // One wide, sharply bent segment at the finest precision needs more than its point budget.
    BezierPath bent;
    bent.nodes = {node(0, 0, {0, 0}, {0, 1e8}), node(1e8, 0, {1e8, 1e8}, {1e8, 0})};
    EXPECT_EQ(errorOf([&] { bent.flatten(1e-9); }), "贝塞尔曲线超出精度范围，请缩小曲线或减少弯曲。");

    // Many modest segments that each fit, but not all together.
    BezierPath zigzag;
    for (int i = 0; i < 2048; ++i) {
        const double y = (i % 2) * 10.0;
        zigzag.nodes.push_back(node(i * 10.0, y, {i * 10.0 - 3, y + 4}, {i * 10.0 + 3, y + 4}));
    }
    // The 2047 segments share a total point budget, and exceeding it has a message of its own.
    EXPECT_EQ(errorOf([&] { zigzag.flatten(0.01); }), "连续贝塞尔超出精度范围，请减少节点或弯曲。");
}

TEST(BezierPath, FixedCountSpreadsLampsByArcLength)
{
    // An open path of length 8 has 5 - 1 = 4 gaps of 2. The given pitch of 1 does not matter, and
    // the polyline's own point at 5 gets no lamp.
    expectPoints(layoutLampsAlongPath({{0, 0}, {5, 0}, {8, 0}}, 1.0, false, 5),
                 {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}});

    // Closed rectangle 3 x 1 (perimeter 8): arc lengths 0, 1.6, 3.2, 4.8, 6.4.
    const std::vector<QPointF> loop{{0, 0}, {3, 0}, {3, 1}, {0, 1}, {0, 0}};
    // A closed path has as many gaps as lamps, 8 / 5 = 1.6. The lamp at 4.8 has passed the first
    // two sides, 4 in length, and lies 0.8 along the top at (2.2, 1).
    expectPoints(layoutLampsAlongPath(loop, 1.0, true, 5), {{0, 0}, {1.6, 0}, {3, 0.2}, {2.2, 1}, {0.6, 1}});

    // One lamp leaves no gap to divide by and sits at the start.
    expectPoints(layoutLampsAlongPath(loop, 1.0, false, 1), {{0, 0}});
    // Zero-length pieces of the polyline are stepped over.
    expectPoints(layoutLampsAlongPath({{0, 0}, {0, 0}, {4, 0}, {4, 0}}, 1.0, false, 3), {{0, 0}, {2, 0}, {4, 0}});
}

TEST(BezierPath, DerivedCountKeepsNeighboursOnePitchApart)
{
    // The remaining length of 1 is less than a pitch and stays empty.
    expectPoints(layoutLampsAlongPath({{0, 0}, {10, 0}}, 3.0, false, 0), {{0, 0}, {3, 0}, {6, 0}, {9, 0}});

    // The lamp that would come back to the starting corner is dropped.
    const std::vector<QPointF> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    expectPoints(layoutLampsAlongPath(square, 10.0, true, 0), {{0, 0}, {10, 0}, {10, 10}, {0, 10}});

    // Around a corner the next lamp is one pitch away in a straight line, less along the path.
    const std::vector<QPointF> corner = layoutLampsAlongPath({{0, 0}, {4, 0}, {4, 4}}, 3.0, false, 0);
    // From (3, 0) the lamp at (4, sqrt(8)) is sqrt(1 + 8) = 3 away, the requested pitch.
    expectPoints(corner, {{0, 0}, {3, 0}, {4, std::sqrt(8.0)}});

    // A fine curve: every neighbour pair is exactly one pitch apart.
    BezierPath arc;
    arc.nodes = {node(0, 0, {0, 0}, {0, 40}), node(80, 0, {80, 40}, {80, 0})};
    const std::vector<QPointF> lamps = layoutLampsAlongPath(arc.flatten(0.01), 2.5, false, 0);
    // Guards the loop below, which would pass without checking anything on an empty result.
    ASSERT_GT(lamps.size(), 30u);
    for (std::size_t i = 1; i < lamps.size(); ++i)
        EXPECT_NEAR(std::hypot(lamps[i].x() - lamps[i - 1].x(), lamps[i].y() - lamps[i - 1].y()), 2.5, 1e-9);
}

TEST(BezierPath, LayoutRefusals)
{
    const std::string range = "路径节点、灯间距或锁定灯数超出范围。";
    const std::vector<QPointF> unit{{0, 0}, {1, 0}};
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath({{0, 0}}, 1, false, 0); }), range);
    // These points also coincide, which is an error of its own, so the message shows that the
    // count is checked before the length.
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath(std::vector<QPointF>(8193, QPointF(0, 0)), 1, false, 0); }), range);
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath(unit, 0, false, 0); }), range);
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath(unit, kNaN, false, 0); }), range);
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath(unit, 1.1e9, false, 0); }), range);
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath(unit, 1, false, 2'000'001); }), range);
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath({{0, 0}, {kNaN, 0}}, 1, false, 0); }), kCoordinateMessage);
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath({{5, 5}, {5, 5}}, 1, false, 3); }), "曲线路径长度必须大于零。");
    // Pitch 1 over a length of 2,000,000 would need 2,000,001 lamps.
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath({{0, 0}, {2e6, 0}}, 1, false, 0); }), "路径布灯不能超过 300000 灯。");
    // A pitch below the coordinates' resolution cannot place a distinct lamp.
    EXPECT_EQ(errorOf([&] { layoutLampsAlongPath({{999999999.999, 0}, {1e9, 0}}, 1e-8, false, 0); }),
              "灯半径过小，超出当前坐标精度。请增大半径或缩小坐标。");
}

TEST(BezierPath, LampPositionsUseThePathsPitchAndCount)
{
    BezierPath path = straightPath({0, 0}, {10, 0}, 0.75, 0.5); // pitch 2
    // The length is an exact multiple of the pitch, so a lamp falls on the very end.
    expectPoints(path.lampPositions(), {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}, {10, 0}});
    path.fixedLampCount = 3;
    // A fixed count replaces the pitch: two gaps of 5.
    expectPoints(path.lampPositions(), {{0, 0}, {5, 0}, {10, 0}});
    path.lampRadius = -1;
    EXPECT_EQ(errorOf([&] { path.lampPositions(); }), "贝塞尔灯半径、间距或保持灯数超出范围。");
}

TEST(BezierPath, MovingHandlesOfSmoothAndCornerNodes)
{
    BezierPath path;
    path.nodes = {node(0, 0, {-2, 0}, {1, 0}, BezierPath::Smooth), bare(10, 0)};

    // Smooth: the in-handle swings opposite and keeps its length of 2.
    path.setHandle(0, BezierPath::OutHandle, {0, 5}, false);
    EXPECT_EQ(QPointF(path.nodes[0].outX, path.nodes[0].outY), QPointF(0, 5));
    EXPECT_NEAR(path.nodes[0].inX, 0.0, 1e-12);
    EXPECT_NEAR(path.nodes[0].inY, -2.0, 1e-12);
    EXPECT_EQ(path.nodes[0].kind, BezierPath::Smooth);

    // Moving the in-handle swings the out-handle the same way.
    path.setHandle(0, BezierPath::InHandle, {-3, 0}, false);
    // The out-handle was 5 long and keeps that length, now pointing away from (-3, 0).
    EXPECT_NEAR(path.nodes[0].outX, 5.0, 1e-12);
    EXPECT_NEAR(path.nodes[0].outY, 0.0, 1e-12);

    // Breaking: the node becomes a corner and the other handle stays.
    path.setHandle(0, BezierPath::OutHandle, {4, 4}, true);
    EXPECT_EQ(path.nodes[0].kind, BezierPath::Corner);
    EXPECT_EQ(QPointF(path.nodes[0].inX, path.nodes[0].inY), QPointF(-3, 0));
    EXPECT_EQ(QPointF(path.nodes[0].outX, path.nodes[0].outY), QPointF(4, 4));

    // Moving the anchor carries both handles.
    path.setHandle(0, BezierPath::Anchor, {1, 2}, false);
    EXPECT_EQ(QPointF(path.nodes[0].x, path.nodes[0].y), QPointF(1, 2));
    // Both handles shift by the anchor's own move of (1, 2): (-3, 0) becomes (-2, 2) and (4, 4)
    // becomes (5, 6).
    EXPECT_EQ(QPointF(path.nodes[0].inX, path.nodes[0].inY), QPointF(-2, 2));
    EXPECT_EQ(QPointF(path.nodes[0].outX, path.nodes[0].outY), QPointF(5, 6));

    // A smooth node without an opposite handle gets one of the same length.
    path.nodes[1].kind = BezierPath::Smooth;
    path.setHandle(1, BezierPath::InHandle, {7, 0}, false);
    EXPECT_NEAR(path.nodes[1].outX, 13.0, 1e-12);
}

TEST(BezierPath, RefusedNodeEditsLeaveTheNode)
{
    BezierPath path;
    // Chosen near the 1e9 limit: moving the anchor to 9.5e8 shifts it by 3.5e8 and would take the
    // out-handle from 7e8 to 1.05e9.
    path.nodes = {node(6e8, 0, {5e8, 0}, {7e8, 0}, BezierPath::Smooth), bare(10, 0)};
    const BezierNode before = path.nodes[0];
    const auto unchanged = [&] {
        const BezierNode& n = path.nodes[0];
        return n.x == before.x && n.inX == before.inX && n.outX == before.outX && n.kind == before.kind;
    };

    EXPECT_EQ(errorOf([&] { path.setHandle(0, BezierPath::OutHandle, {kNaN, 0}, false); }), kCoordinateMessage);
    // The anchor move would carry the out-handle past 1e9.
    EXPECT_EQ(errorOf([&] { path.setHandle(0, BezierPath::Anchor, {9.5e8, 0}, false); }), kCoordinateMessage);
    EXPECT_TRUE(unchanged());
    // Its mirror, 2 x anchor - point, would lie past 1e9.
    EXPECT_EQ(errorOf([&] { path.dragOutHandle(0, {-5e8, 0}); }), kCoordinateMessage);
    EXPECT_TRUE(unchanged());

    // A bad node index is a different kind of error, told apart by exception type and not by
    // message.
    EXPECT_THROW(path.setHandle(2, BezierPath::Anchor, {0, 0}, false), std::out_of_range);
    EXPECT_THROW(path.setHandle(-1, BezierPath::Anchor, {0, 0}, false), std::out_of_range);
    EXPECT_THROW(path.dragOutHandle(2, {0, 0}), std::out_of_range);
    EXPECT_THROW(path.setNodeKind(5, 1), std::out_of_range);
    EXPECT_EQ(errorOf([&] { path.setNodeKind(1, 2); }), "无效的贝塞尔节点类型。");
    EXPECT_EQ(path.nodes[1].kind, BezierPath::Corner);
}

TEST(BezierPath, DragOutHandleMakesASmoothNode)
{
    BezierPath path;
    path.nodes = {bare(0, 0), bare(10, 0)};
    path.dragOutHandle(1, {12, 3});
    const BezierNode& n = path.nodes[1];
    EXPECT_EQ(n.kind, BezierPath::Smooth);
    EXPECT_EQ(QPointF(n.x, n.y), QPointF(10, 0));
    EXPECT_EQ(QPointF(n.outX, n.outY), QPointF(12, 3));
    // The in-handle mirrors the dragged point through the anchor: 2 * 10 - 12 = 8 and -3.
    EXPECT_EQ(QPointF(n.inX, n.inY), QPointF(8, -3));
}

TEST(BezierPath, SetNodeKind)
{
    // No handles: smooth handles parallel to the chord between the neighbours.
    BezierPath path;
    path.nodes = {bare(0, 0), bare(3, 3), bare(6, 0)};
    path.setNodeKind(1, BezierPath::Smooth);
    // The neighbours are sqrt(18) away, and a third of that is sqrt(2), the length given to each
    // new handle.
    const double h = std::sqrt(2.0);
    EXPECT_EQ(path.nodes[1].kind, BezierPath::Smooth);
    EXPECT_NEAR(path.nodes[1].outX, 3 + h, 1e-12);
    EXPECT_NEAR(path.nodes[1].outY, 3, 1e-12);
    EXPECT_NEAR(path.nodes[1].inX, 3 - h, 1e-12);
    EXPECT_NEAR(path.nodes[1].inY, 3, 1e-12);

    // Back to corner keeps the handles.
    path.setNodeKind(1, BezierPath::Corner);
    EXPECT_EQ(path.nodes[1].kind, BezierPath::Corner);
    EXPECT_NEAR(path.nodes[1].outX, 3 + h, 1e-12);

    // An existing out-handle decides the direction; the in-handle keeps its length.
    BezierPath bent;
    bent.nodes = {bare(0, 0), node(5, 0, {5, -2}, {8, 4}), bare(9, 0)};
    bent.setNodeKind(1, BezierPath::Smooth);
    // The out-handle's offset (3, 4) has the direction (0.6, 0.8). Reversed and scaled to the
    // in-handle's length 2 it becomes (-1.2, -1.6).
    EXPECT_NEAR(bent.nodes[1].inX, 5 - 1.2, 1e-12);
    EXPECT_NEAR(bent.nodes[1].inY, -1.6, 1e-12);

    // Only an in-handle: the out-handle is mirrored from it.
    BezierPath inOnly;
    inOnly.nodes = {bare(0, 0), node(5, 0, {5, -2}, {5, 0}), bare(9, 0)};
    inOnly.setNodeKind(1, BezierPath::Smooth);
    EXPECT_NEAR(inOnly.nodes[1].outX, 5, 1e-12);
    EXPECT_NEAR(inOnly.nodes[1].outY, 2, 1e-12);

    // An open path's end node uses itself as the missing neighbour; a closed one wraps.
    BezierPath open;
    open.nodes = {bare(0, 0), bare(6, 0), bare(6, 6)};
    open.setNodeKind(0, BezierPath::Smooth);
    // The chord runs from the node itself to (6, 0), and a third of 6 gives 2.
    EXPECT_NEAR(open.nodes[0].outX, 2, 1e-12);
    EXPECT_NEAR(open.nodes[0].outY, 0, 1e-12);
    BezierPath loop = open;
    // The copied node already has handles, which would decide the direction, so they are reset
    // first.
    loop.nodes[0] = bare(0, 0);
    loop.closed = true;
    loop.setNodeKind(0, BezierPath::Smooth); // chord from (6, 6) to (6, 0)
    EXPECT_NEAR(loop.nodes[0].outX, 0, 1e-12);
    EXPECT_NEAR(loop.nodes[0].outY, -2, 1e-12);

    // Coinciding neighbours: the kind changes, the handles do not.
    BezierPath folded;
    folded.nodes = {bare(0, 0), bare(3, 3), bare(0, 0)};
    folded.setNodeKind(1, BezierPath::Smooth);
    EXPECT_EQ(folded.nodes[1].kind, BezierPath::Smooth);
    EXPECT_EQ(folded.nodes[1].outX, 3);
}

TEST(BezierPath, InsertNodeKeepsTheShape)
{
    BezierPath straight = straightPath({0, 0}, {10, 0});
    straight.insertNode(0, 0.5);
    ASSERT_EQ(straight.nodes.size(), 3u);
    const BezierNode& mid = straight.nodes[1];
    EXPECT_EQ(mid.kind, BezierPath::Smooth);
    EXPECT_NEAR(mid.x, 5, 1e-12);
    EXPECT_NEAR(mid.y, 0, 1e-12);
    // The new node adds a point to the flattened line even though the path stays straight, as
    // anchors are kept as polyline points.
    expectPoints(straight.flatten(0.001), {{0, 0}, {5, 0}, {10, 0}}, 1e-12);

    // A curved closing segment split at 0.3: both halves retrace the original.
    BezierPath loop;
    loop.nodes = {node(0, 0, {-4, 6}, {4, -3}), node(10, 0, {7, -5}, {13, 4}), node(5, 8, {9, 9}, {1, 7})};
    loop.closed = true;
    const BezierPath before = loop;
    // Segment 2 is the closing one, so the new node goes to the end of the list as index 3.
    loop.insertNode(2, 0.3);
    ASSERT_EQ(loop.nodes.size(), 4u);
    for (int k = 0; k <= 10; ++k) {
        const double u = k / 10.0;
        // The halves have their own parameter from 0 to 1, mapped back to 0 to 0.3 and 0.3 to 1 of
        // the old segment: u = 0.5 compares with t = 0.15 and t = 0.65.
        const QPointF first = segmentAt(before, 2, 0.3 * u);
        const QPointF second = segmentAt(before, 2, 0.3 + 0.7 * u);
        EXPECT_NEAR(segmentAt(loop, 2, u).x(), first.x(), 1e-9);
        EXPECT_NEAR(segmentAt(loop, 2, u).y(), first.y(), 1e-9);
        EXPECT_NEAR(segmentAt(loop, 3, u).x(), second.x(), 1e-9);
        EXPECT_NEAR(segmentAt(loop, 3, u).y(), second.y(), 1e-9);
    }
}

TEST(BezierPath, InsertNodeRefusals)
{
    const std::string inside = "新增节点须位于曲线段内部，且节点数不超过2048。";
    const std::string segment = "贝塞尔曲线段索引超出范围。";
    BezierPath path = straightPath({0, 0}, {10, 0});
    // Half a millionth from either end is too close: the split would put two nodes practically on
    // one spot. NaN is refused as well.
    EXPECT_EQ(errorOf([&] { path.insertNode(0, 0.0000005); }), inside);
    EXPECT_EQ(errorOf([&] { path.insertNode(0, 0.9999995); }), inside);
    EXPECT_EQ(errorOf([&] { path.insertNode(0, kNaN); }), inside);
    EXPECT_EQ(errorOf([&] { path.insertNode(1, 0.5); }), segment) << "an open path has no closing segment";
    EXPECT_EQ(errorOf([&] { path.insertNode(-1, 0.5); }), segment);
    EXPECT_EQ(path.nodes.size(), 2u);

    BezierPath full;
    full.nodes.resize(2048, bare(1, 1));
    EXPECT_EQ(errorOf([&] { full.insertNode(0, 0.5); }), inside);
}

// Line 1 holds three plain lamps; line 2 is a straight curve of ten lamps (LampIds 11..20) at
// pitch 1. Port 0 of the controller routes lamps 12, 19, 20, 2; every frame's slot i has red i.
struct CurveFixture {
    ProjectDocument doc;

    CurveFixture()
    {
        LightGraph curve = line(2, 11, 10);
        // Length 9 at pitch 1 gives ten lamps, matching the points already on the line.
        curve.bezier = straightPath({0, 0}, {9, 0});
        // A recognisable colour separates lamps that survive an edit from newly made ones.
        curve.points.editAll([](LightPoint& point) { point.color = Color{1, 2, 3, 255, 0}; });
        doc.editableGraphs() = {line(1, 1, 3, 0, 5), curve};
        ControllerRecord controller;
        controller.portRoutes = {{12, 19, 20, 2}};
        doc.editableControllers().push_back(controller);
        // Each frame needs 3 + 10 = 13 colours, one slot per lamp: the plain line has slots 0 to 2
        // and the curve 3 to 12.
        doc.effects.push_back(heldEffect(1, 1, 2, 13));
    }

    // Looked up again on each call, since a reference taken before an edit could be outdated.
    const LightGraph& curve() const { return (*doc.graphs)[1]; }
};

TEST(BezierPath, EditCurveLengtheningKeepsIdentitiesAndColours)
{
    CurveFixture f;
    const BezierPath longer = straightPath({0, 0}, {11, 0});
    // No value means success; a refused edit returns its message.
    EXPECT_EQ(tryEditCurve(f.doc, 2, false, longer), std::nullopt);

    const LightGraph& curve = f.curve();
    ASSERT_EQ(curve.points.size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
        const LightPoint& point = curve.points[k];
        EXPECT_EQ(point.id, k + 1);
        EXPECT_EQ(point.x, static_cast<double>(k));
        EXPECT_EQ(point.radius, 0.5);
        // Lamps keep their LampId by position along the line; the two new ones continue after the
        // highest in use, 20.
        EXPECT_EQ(point.lampId, k < 10 ? 11 + k : 21 + (k - 10)) << k;
        EXPECT_EQ(point.color, (k < 10 ? Color{1, 2, 3, 255, 0} : Color{255, 255, 255, 255, 0})) << k;
    }
    EXPECT_EQ(curve.edges.size(), 11u);
    EXPECT_EQ(curve.edges.back().from, 11u);
    ASSERT_TRUE(curve.bezier.has_value());
    EXPECT_EQ(curve.bezier->nodes[1].x, 11.0);
    // New lamps are not added to a port by themselves.
    EXPECT_EQ((*f.doc.controllers)[0].portRoutes[0], (std::vector<std::uint64_t>{12, 19, 20, 2}));

    for (const AnimationFrame& frame : f.doc.effects[0].frames) {
        const SharedColors colors = frame.payload.colors();
        ASSERT_EQ(colors->size(), 15u);
        // The frames start from different reds, so the slots are compared relative to slot 0, with
        // the cast wrapping at 256.
        const std::uint8_t first = (*colors)[0].r;
        for (std::size_t i = 0; i < 13; ++i)
            EXPECT_EQ((*colors)[i].r, static_cast<std::uint8_t>(first + i));
        EXPECT_EQ((*colors)[13], opaqueBlack());
        EXPECT_EQ((*colors)[14], opaqueBlack());
    }
}

TEST(BezierPath, EditCurveShorteningUnwiresTheRemovedLamps)
{
    CurveFixture f;
    editCurve(f.doc, 2, false, straightPath({0, 0}, {7, 0}));
    ASSERT_EQ(f.curve().points.size(), 8u);
    EXPECT_EQ(f.curve().points.back().lampId, 18u);
    // LampIds 19 and 20 are gone and the route closes up, with the other line's lamp 2 still wired
    // after 12.
    EXPECT_EQ((*f.doc.controllers)[0].portRoutes[0], (std::vector<std::uint64_t>{12, 2}));
    const SharedColors colors = f.doc.effects[0].frames[1].payload.colors();
    ASSERT_EQ(colors->size(), 11u);
    EXPECT_EQ((*colors)[10].r, 11); // the eighth curve lamp kept its slot-10 colour (frame 1 starts at 1)
}

TEST(BezierPath, EditCurveLockedCount)
{
    // Lock without a fixed count on the path: the line keeps its ten lamps along the new path.
    CurveFixture f;
    editCurve(f.doc, 2, true, straightPath({0, 0}, {18, 0}));
    // Ten lamps over 18 units stand 2 apart, and the count is stored on the path so that later
    // layouts keep it.
    ASSERT_EQ(f.curve().points.size(), 10u);
    EXPECT_EQ(f.curve().points[9].x, 18.0);
    EXPECT_EQ(f.curve().bezier->fixedLampCount, 10u);

    // A path's own fixed count wins when locked, and is dropped when not.
    BezierPath counted = straightPath({0, 0}, {18, 0});
    counted.fixedLampCount = 4;
    editCurve(f.doc, 2, true, counted);
    EXPECT_EQ(f.curve().points.size(), 4u);
    editCurve(f.doc, 2, false, counted);
    // Unlocked, the count follows from the pitch again: 18 / 1 + 1 = 19.
    EXPECT_EQ(f.curve().points.size(), 19u);
    EXPECT_EQ(f.curve().bezier->fixedLampCount, 0u);
}

TEST(BezierPath, EditCurveRefusals)
{
    CurveFixture f;
    const BezierPath path = straightPath({0, 0}, {9, 0});
    EXPECT_EQ(tryEditCurve(f.doc, 7, false, path), "选中的曲线造型已不存在。");

    BezierPath broken = path;
    broken.nodes[0].kind = 3;
    EXPECT_EQ(tryEditCurve(f.doc, 2, false, broken), "无效的贝塞尔节点类型。");

    f.doc.editableLayerSettings().layers[0].locked = true;
    EXPECT_EQ(tryEditCurve(f.doc, 2, false, path), "曲线所在图层已隐藏或锁定。");
    // Unlocked again so that the next refusal comes from the missing layer, which is reported with
    // the same message.
    f.doc.editableLayerSettings().layers[0].locked = false;
    f.doc.editableGraph(1).layerId = "missing";
    EXPECT_EQ(tryEditCurve(f.doc, 2, false, path), "曲线所在图层已隐藏或锁定。");
}

TEST(BezierPath, EditCurveRefusesAnExhaustedLampIdRange)
{
    CurveFixture f;
    // New LampIds follow the highest in the document, here held by the plain line and not by the
    // edited curve.
    f.doc.editableGraph(0).points.editable(0).lampId = std::numeric_limits<std::uint64_t>::max() - 1 - 300'000;
    f.doc.editableGraph(0).points.editable(0).id = (*f.doc.graphs)[0].points[0].lampId;
    // Room for 300,001 new LampIds; the longer path needs more.
    BezierPath path = straightPath({0, 0}, {400'000, 0});
    EXPECT_EQ(tryEditCurve(f.doc, 2, false, path), "灯身份编号已耗尽。");
}

} // namespace
} // namespace orvane

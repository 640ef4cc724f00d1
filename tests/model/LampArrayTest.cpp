/*
 * Checks lamp arrays from the bare arithmetic up to the whole command. Builders fill a
 * PointArrayParameters, computeArrayPlacements turns it into places, and the first tests compare
 * those places or the refusal text that errorOf catches. Later tests hand such parameters to
 * createLampArray, which returns its refusal as an optional string. The behaviour tests run it
 * inside ProjectSession::editDocument on a common fixture, so undo and rollback are covered too,
 * while the limit tests call it directly on a ProjectDocument sized to lie just at or just past a
 * bound.
 */
#include "model/LampArray.h"
#include "model/ProjectSession.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace orvane {
namespace {

using test::errorOf;
using test::heldEffect;
using test::lamp;
using test::line;

// Refusal texts are compared in full, so rewording one in the model code fails these tests until
// the copy here follows.
constexpr const char* kCoordinateText = "阵列坐标或参数须为有限数，绝对值不超过1e9。";
constexpr const char* kCountText = "阵列份数超出范围。";
// Turned places come out of sine and cosine, which leave tiny remainders where a whole number is
// expected. Places reached without a turn are often compared exactly instead.
constexpr double kTolerance = 1e-9;

// Leaves the base point at its default, (0, 0), as the 1 x 3 and 2 x 1 cases show. Tests that need
// another base point set originX and originY afterwards.
PointArrayParameters rectangular(int rows, int columns, double columnSpacing, double rowSpacing, double angle = 0.0)
{
    PointArrayParameters p;
    p.kind = PointArrayKind::Rectangular;
    p.rows = rows;
    p.columns = columns;
    p.columnSpacing = columnSpacing;
    p.rowSpacing = rowSpacing;
    p.angle = angle;
    return p;
}

// The base point sits at (10, 0) and the centre keeps its default, so the circle has radius 10 and
// the expected places can be read off the axes.
PointArrayParameters circular(double fillAngle, int copies, bool rotateCopies = true)
{
    PointArrayParameters p;
    p.kind = PointArrayKind::Circular;
    p.originX = 10.0;
    p.fillAngle = fillAngle;
    p.copies = copies;
    p.rotateCopies = rotateCopies;
    return p;
}

// Leaves pathMode at its default, which spreads `copies` places evenly over the path. The count
// includes the selection's own place. The nodes are taken by value and moved on, so a caller's
// vector such as `square` stays usable.
PointArrayParameters dividedPath(std::vector<QPointF> nodes, bool closed, int copies, bool rotateCopies = false)
{
    PointArrayParameters p;
    p.kind = PointArrayKind::Path;
    p.pathNodes = std::move(nodes);
    p.closedPath = closed;
    p.copies = copies;
    p.rotateCopies = rotateCopies;
    return p;
}

PointArrayParameters spacedPath(std::vector<QPointF> nodes, bool closed, double spacing)
{
    // A fixed distance decides the number of places by itself. The copy count of 0 passed here
    // would be refused when dividing, but has no effect once pathMode is 1.
    PointArrayParameters p = dividedPath(std::move(nodes), closed, 0);
    p.pathMode = 1;
    p.pathSpacing = spacing;
    return p;
}

// ASSERT_EQ leaves only this helper, not the calling test, so a wrong count still lets the test's
// later checks run. It has to come first because the loop indexes `actual` by the expected size.
void expectPlaces(const std::vector<ArrayPlacement>& actual, const std::vector<ArrayPlacement>& expected,
                  const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, kTolerance) << what << " place " << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, kTolerance) << what << " place " << i;
        EXPECT_NEAR(actual[i].rotation, expected[i].rotation, kTolerance) << what << " place " << i;
    }
}

TEST(LampArrayPlacements, RectangularGridRowsOuterColumnsInner)
{
    PointArrayParameters p = rectangular(2, 2, 10, 20);
    p.originX = 3;
    p.originY = 4;
    const auto straight = computeArrayPlacements(p);
    ASSERT_EQ(straight.size(), 4u);
    // Compared exactly: the first place must be the base point without any rounding, or a
    // selection that should stay put would drift slightly with each array.
    EXPECT_EQ(straight[0].x, 3.0) << "the selection's own place is the base point itself";
    EXPECT_EQ(straight[0].y, 4.0);
    expectPlaces(straight, {{3, 4, 0}, {13, 4, 0}, {3, 24, 0}, {13, 24, 0}}, "angle 0");

    // The angle turns the grid's steps, not the lamps. The column step (10, 0) becomes (0, 10) and
    // the row step (0, 20) becomes (-20, 0), so the second row starts at x = 3 - 20 = -17 while
    // the rotations stay 0.
    p.angle = 90;
    expectPlaces(computeArrayPlacements(p), {{3, 4, 0}, {3, 14, 0}, {-17, 4, 0}, {-17, 14, 0}},
                 "angle 90: moved, never turned");

    // A single row needs no row spacing, and a single column no column spacing.
    expectPlaces(computeArrayPlacements(rectangular(1, 3, 5, 0)), {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}, "1 x 3");
    expectPlaces(computeArrayPlacements(rectangular(2, 1, 0, 5)), {{0, 0, 0}, {0, 5, 0}}, "2 x 1");
}

TEST(LampArrayPlacements, CircularSpreadsOverTheFillAngle)
{
    // Base point (10, 0) around the centre (0, 0).
    expectPlaces(computeArrayPlacements(circular(360, 4)),
                 {{10, 0, 0}, {0, 10, 90}, {-10, 0, 180}, {0, -10, 270}}, "full turn stops one step short");
    // A partial fill has a copy at both ends, so the step is 180 / (3 - 1) = 90 degrees. A full
    // turn divides by the count itself, 360 / 4 = 90, because a copy at 360 would land on the
    // first one.
    expectPlaces(computeArrayPlacements(circular(180, 3)), {{10, 0, 0}, {0, 10, 90}, {-10, 0, 180}},
                 "half turn ends on the fill angle");
    expectPlaces(computeArrayPlacements(circular(-90, 2)), {{10, 0, 0}, {0, -10, -90}}, "negative fill angle");
    expectPlaces(computeArrayPlacements(circular(-360, 4, false)), {{10, 0, 0}, {0, -10, 0}, {-10, 0, 0}, {0, 10, 0}},
                 "without rotateCopies the copies are only moved");

    // The fill is 5e-10 short of 360. Treated as a partial turn it would step by about 120 degrees
    // and put the fourth copy at almost 360, on top of the first. The looser tolerance leaves room
    // for the shortfall itself.
    const auto nearlyFull = computeArrayPlacements(circular(359.9999999995, 4));
    ASSERT_EQ(nearlyFull.size(), 4u);
    EXPECT_NEAR(nearlyFull[3].rotation, 270.0, 1e-6) << "within 1e-9 of 360 counts as a full turn";

    // The base point (10, 0) lies at (5, -5) from the centre (5, 5). Half a turn makes that (-5,
    // 5), which is the place (0, 10).
    PointArrayParameters offCentre = circular(180, 2, false);
    offCentre.centerX = 5;
    offCentre.centerY = 5;
    expectPlaces(computeArrayPlacements(offCentre), {{10, 0, 0}, {0, 10, 0}}, "turns about the centre");
}

TEST(LampArrayPlacements, PathPlacesWalkTheSegments)
{
    // An open path has a place at each end, so the step is 10 / (3 - 1) = 5. The middle place
    // falls one unit into the second segment, which shows that distance is carried across nodes.
    expectPlaces(computeArrayPlacements(dividedPath({{0, 0}, {4, 0}, {10, 0}}, false, 3)),
                 {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}, "open path of length 10 divided into 3");

    // Closing adds the side back to the start, for a length of 40 and a step of 40 / 4 = 10, so no
    // copy repeats the start. The last side runs downwards and is reported as -90, not 270.
    const std::vector<QPointF> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    expectPlaces(computeArrayPlacements(dividedPath(square, true, 4, true)),
                 {{0, 0, 0}, {10, 0, 90}, {10, 10, 180}, {0, 10, -90}},
                 "a place on a corner takes the direction of the segment starting there");

    // Three whole steps fit into 10, which with the start makes four places. The last unit of the
    // path stays empty.
    expectPlaces(computeArrayPlacements(spacedPath({{0, 0}, {10, 0}}, false, 3)),
                 {{0, 0, 0}, {3, 0, 0}, {6, 0, 0}, {9, 0, 0}}, "fixed distance, open, length 10");
    // The closing side brings the length to 9. The place at distance 9 would be the start again
    // and is left out. Distance 6 lies 1.5 past the corner at 4.5, hence (1.5, 1.5).
    expectPlaces(computeArrayPlacements(spacedPath({{0, 0}, {3, 0}, {3, 1.5}, {0, 1.5}}, true, 3)),
                 {{0, 0, 0}, {3, 0, 0}, {1.5, 1.5, 0}}, "fixed distance, closed, length 9");
    expectPlaces(computeArrayPlacements(spacedPath({{1, 1}, {2, 1}}, true, 5)), {{1, 1, 0}},
                 "closed path shorter than the distance: only the start");

    // Zero-length segments are dropped, so repeated nodes change nothing, rotations included.
    const auto plain = computeArrayPlacements(dividedPath({{0, 0}, {10, 0}, {10, 10}}, false, 5, true));
    // The third of five places lies at distance 10, exactly on the repeated corner. A segment
    // without length has no usable direction, so keeping one could give that place a wrong
    // rotation. The node 1e-10 away shows that nearly coinciding nodes are dropped as well.
    const auto repeated =
        computeArrayPlacements(dividedPath({{0, 0}, {10, 0}, {10, 0}, {10, 1e-10}, {10, 10}}, false, 5, true));
    expectPlaces(repeated, plain, "repeated middle node");
}

TEST(LampArrayPlacements, RefusalsCarryTheirTexts)
{
    // The lambdas in the table read these without a capture, which the language permits because
    // they are constexpr and only their values are used.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string grid = "行列数须大于零，多行或多列的间距不能为零。";
    const std::string ring = "环形阵列至少两份，填充角度须在-360到360度之间且不能为零。";
    const std::string nodes = "请选择至少有两个节点的路径。";
    struct Case {
        const char* what;
        // A function rather than a finished value, so that a row can start from a builder and then
        // spoil a single field.
        std::function<PointArrayParameters()> make;
        std::string expected;
    };
    // Rows break one rule at a time unless their name says otherwise. 548 x 548 gives 300,304
    // places. Spacing 6e8 is allowed in itself, but the third column lands at 1.2e9. A distance of
    // 1e-6 on a path of length 1 asks for about a million places. The 1e-9 leeway that makes a
    // fill count as a full turn doesn't widen the permitted range, so 360.0000000001 is refused.
    const Case cases[] = {
        {"1 x 1", [] { return rectangular(1, 1, 5, 5); }, "矩形阵列至少需要两份（含原件）。"},
        {"2 rows without row spacing", [] { return rectangular(2, 1, 5, 0); }, grid},
        {"2 columns without column spacing", [] { return rectangular(1, 2, 0, 5); }, grid},
        {"0 rows", [] { return rectangular(0, 3, 5, 5); }, grid},
        {"grid over 300001 places", [] { return rectangular(548, 548, 1, 1); }, kCountText},
        {"spacing beyond 1e9", [] { return rectangular(1, 2, 2e9, 0); }, kCoordinateText},
        {"angle not finite", [] { return rectangular(1, 2, 1, 0, nan); }, kCoordinateText},
        {"grid place beyond 1e9", [] { return rectangular(1, 3, 6e8, 0); }, kCoordinateText},
        {"base point not finite",
         [] {
             PointArrayParameters p = circular(360, 4);
             p.originY = inf;
             return p;
         },
         kCoordinateText},
        {"one circular copy", [] { return circular(360, 1); }, ring},
        {"fill angle 0", [] { return circular(0, 4); }, ring},
        {"fill angle just past 360", [] { return circular(360.0000000001, 4); }, ring},
        {"circular copies over 300001", [] { return circular(360, 300002); }, kCountText},
        {"centre beyond 1e9",
         [] {
             PointArrayParameters p = circular(360, 4);
             p.centerX = -1.5e9;
             return p;
         },
         kCoordinateText},
        {"circular place beyond 1e9",
         [] {
             // Base point and centre are both within range here, but they are 1.8e9 apart, so half
             // a turn carries the copy to -9e8 - 1.8e9 = -2.7e9. Checking the inputs alone would
             // miss it.
             PointArrayParameters p = circular(180, 2);
             p.originX = 9e8;
             p.centerX = -9e8;
             return p;
         },
         kCoordinateText},
        {"path of one node", [] { return dividedPath({{0, 0}}, false, 2); }, nodes},
        {"path of 300001 nodes", [] { return dividedPath(std::vector<QPointF>(300'001, QPointF(1, 1)), false, 2); },
         nodes},
        {"path node beyond 1e9", [] { return dividedPath({{0, 0}, {0, 1.1e9}}, false, 2); }, kCoordinateText},
        {"path nodes all coincide", [] { return dividedPath({{2, 2}, {2, 2}, {2, 2}}, true, 2); }, "路径长度为零。"},
        {"path longer than 1e9", [] { return dividedPath({{-9e8, 0}, {9e8, 0}}, false, 2); }, kCoordinateText},
        {"fixed distance 0", [] { return spacedPath({{0, 0}, {1, 0}}, false, 0); }, "路径定距须大于零。"},
        {"fixed distance not finite", [] { return spacedPath({{0, 0}, {1, 0}}, false, nan); }, kCoordinateText},
        {"fixed distance giving too many places", [] { return spacedPath({{0, 0}, {1, 0}}, false, 1e-6); },
         kCountText},
        {"dividing into one", [] { return dividedPath({{0, 0}, {1, 0}}, false, 1); }, "路径等分至少需要两份（含原件）。"},
        {"unknown kind",
         [] {
             PointArrayParameters p = rectangular(1, 2, 1, 0);
             p.kind = static_cast<PointArrayKind>(3);
             return p;
         },
         "阵列类型无效。"},
        {"unknown kind with a bad base point",
         [] {
             // Two faults at once fix the order of the checks: the base point is examined before
             // the kind, so the coordinate text wins.
             PointArrayParameters p = rectangular(1, 2, 1, 0);
             p.kind = static_cast<PointArrayKind>(-1);
             p.originX = nan;
             return p;
         },
         kCoordinateText},
    };
    // make() runs inside the lambda given to errorOf, and `what` names the failing row, since the
    // loop reports one source line for the whole table.
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { computeArrayPlacements(c.make()); }), c.expected) << c.what;
}

TEST(LampArrayPlacements, CountAndScalarLimits)
{
    // The count arrives as a double and its fraction is dropped. The upper bound of 300,001 is the
    // selection's own place plus 300,000 copies.
    EXPECT_EQ(checkArrayCount(1), 1u);
    EXPECT_EQ(checkArrayCount(2.9), 2u);
    EXPECT_EQ(checkArrayCount(300'001), 300'001u);
    // The range is tested before the fraction goes: 300,001.5 is refused although it would be cut
    // to an accepted 300,001. NaN and infinity must be caught at this point too, because
    // converting them to an integer is undefined.
    for (double refused : {0.99, 300'001.5, -3.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()})
        EXPECT_EQ(errorOf([&] { checkArrayCount(refused); }), kCountText) << refused;

    EXPECT_EQ(errorOf([] { requireArrayScalar(1e9); }), "");
    EXPECT_EQ(errorOf([] { requireArrayScalar(-1e9); }), "");
    // nextafter gives the closest double above 1e9, so the bound is shown to be inclusive with no
    // slack beyond it.
    EXPECT_EQ(errorOf([] { requireArrayScalar(std::nextafter(1e9, 2e9)); }), kCoordinateText);
    EXPECT_EQ(errorOf([] { requireArrayValue({0, -std::numeric_limits<double>::infinity()}); }), kCoordinateText);
}

TEST(LampArrayTransform, CarriesPointsAndCurvesFromTheBasePoint)
{
    // The point is taken relative to the base point, turned, then moved to the place. (3, 1) is
    // (2, 0) from the origin (1, 1), becomes (0, 2) after 90 degrees and ends at (100, 52).
    const ArrayPlacement quarterTurn{100, 50, 90};
    const QPointF origin(1, 1);
    const QPointF moved = transformArrayPoint({3, 1}, origin, quarterTurn);
    EXPECT_NEAR(moved.x(), 100, kTolerance);
    EXPECT_NEAR(moved.y(), 52, kTolerance);

    // Node values run anchor, incoming handle, outgoing handle, kind. Handles take the same path
    // as anchors, so the ones at x = 2 and x = 4 end at y = 51 and y = 53. The second node sits on
    // the base point, has nothing to turn and lands on the place exactly.
    std::vector<BezierNode> nodes{{3, 1, 2, 1, 4, 1, BezierPath::Smooth}, {1, 1, 1, 1, 1, 1, BezierPath::Corner}};
    transformArrayBezier(nodes, origin, quarterTurn);
    EXPECT_NEAR(nodes[0].x, 100, kTolerance);
    EXPECT_NEAR(nodes[0].y, 52, kTolerance);
    EXPECT_NEAR(nodes[0].inY, 51, kTolerance);
    EXPECT_NEAR(nodes[0].outY, 53, kTolerance);
    EXPECT_EQ(nodes[0].kind, BezierPath::Smooth);
    EXPECT_EQ(nodes[1].x, 100.0);
    EXPECT_EQ(nodes[1].kind, BezierPath::Corner);

    // The limit applies to the result. The base point lands on 1e9 and passes, while a point one
    // unit to its right would reach 1e9 + 1.
    EXPECT_EQ(errorOf([&] { transformArrayPoint({1, 1}, origin, {1e9, 0, 0}); }), "");
    EXPECT_EQ(errorOf([&] { transformArrayPoint({2, 1}, origin, {1e9, 0, 0}); }), kCoordinateText);
    // Only the outgoing handle goes out of range: its offset of 1e9 - 1 added to the place at 2
    // gives 1e9 + 1, while the anchor ends harmlessly at 2.
    std::vector<BezierNode> far{{1, 1, 1, 1, 1e9, 1, 0}};
    EXPECT_EQ(errorOf([&] { transformArrayBezier(far, origin, {2, 0, 0}); }), kCoordinateText)
        << "handles are checked like anchors";
}

// Two lines: A (lamps 1..3, a curve, labelled C1-P1 and routed) and B (lamps 4..7 on y = 10,
// also a curve), a background lamp with id 50 and one effect of two frames whose lamp k has red k + frame.
BezierPath straightCurve(double y0, double x1)
{
    BezierPath curve;
    // The inner handles stand one unit from their anchors, so a test can tell a moved handle from
    // a moved anchor. The outer handles coincide with the end anchors.
    curve.nodes = {{0, y0, 0, y0, 1, y0, BezierPath::Corner}, {x1, y0, x1 - 1, y0, x1, y0, BezierPath::Corner}};
    return curve;
}

ProjectDocument arrayFixture()
{
    ProjectDocument doc;
    LightGraph a = line(1, 1, 3);
    a.name = "A";
    // The wiring and the single changes to radius, label, lamp colour and edge colour differ from
    // lamp to lamp, so a copy that drops or mixes up one of them fails the field by field
    // comparison.
    a.controllerIndex = 1;
    a.portIndex = 1;
    a.points.editable(0).radius = 0.75;
    a.points.editable(1).label = "mid";
    a.points.editable(2).color = Color{1, 2, 3, 4, 5};
    a.edges.editable(1).color = Color{7, 7, 7, 255, 0};
    a.bezier = straightCurve(0, 2);
    LightGraph b = line(2, 4, 4, 0, 10);
    b.name = "B";
    b.bezier = straightCurve(10, 3);
    // Closes B into a loop. Selecting only lamps 5 and 6 must then drop three edges (4-5, 6-7 and
    // 7-4) and keep 5-6.
    b.edges.push_back({7, 4, Color{9, 9, 9, 255, 0}});
    doc.editableGraphs() = {a, b};
    doc.editableBackgroundPoints().push_back(lamp(50, 5, 5));
    ControllerRecord controller;
    controller.key = "controller";
    controller.portRoutes = {{1, 2, 3}};
    doc.editableControllers().push_back(controller);
    // Seven colours cover the line lamps only. The background lamp has no slot in a frame, so the
    // first copied lamp takes slot 7.
    doc.effects.push_back(heldEffect(1, 1, 2, 7));
    return doc;
}

void loadFixture(ProjectSession& session)
{
    // Loading is itself an edit and leaves one entry on the undo stack, which later counts
    // include. Returning nullopt accepts the edit, and returning a text refuses it.
    ASSERT_TRUE(session.editDocument("fixture", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc = arrayFixture();
        return std::nullopt;
    }));
}

// Runs the command as a single undoable edit. A text returned by createLampArray makes
// editDocument return false and reaches the caller through `error`, if one was passed.
bool runArray(ProjectSession& session, std::vector<std::uint64_t> selection, const PointArrayParameters& parameters,
              QString* error = nullptr)
{
    return session.editDocument(
        "阵列", [&](ProjectDocument& doc) { return createLampArray(doc, selection, parameters); }, error);
}

std::vector<std::uint8_t> reds(const FramePayload& payload)
{
    std::vector<std::uint8_t> result;
    // Held in a local so that the colour list stays alive for the whole loop, even when colors()
    // had to assemble it from a mapping.
    const SharedColors colors = payload.colors();
    for (const Color& color : *colors)
        result.push_back(color.r);
    return result;
}

std::set<const void*> storageOf(const ProjectDocument& doc)
{
    // A set of addresses, so buffers shared by several frames count once. Two documents with equal
    // sets use the very same colour buffers, whatever their contents.
    std::set<const void*> buffers;
    for (const TimelineEffect& effect : doc.effects)
        for (const AnimationFrame& frame : effect.frames)
            frame.payload.visitStorage([&](const void* buffer, std::uint64_t) { buffers.insert(buffer); });
    return buffers;
}

TEST(LampArray, RectangularCopiesBecomeNewUnwiredLinesShowingTheirSourceColours)
{
    ProjectSession session;
    loadFixture(session);
    // Serves for comparison and also keeps the old buffers alive, so an equal address found later
    // can't be a freed buffer that was handed out again.
    const ProjectDocument before = session.document();

    // All of A, part of B, a repeated id; two copies to the right.
    ASSERT_TRUE(runArray(session, {1, 2, 3, 5, 6, 5}, rectangular(1, 3, 100, 0)));
    ASSERT_EQ(session.undoStack().size(), 2u);
    EXPECT_EQ(session.undoStack().back().label, "阵列");

    const ProjectDocument& doc = session.document();
    const auto& lines = *doc.graphs;
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].points[0].x, 0.0) << "rectangular arrays leave the selection in place";
    EXPECT_TRUE(lines[1].bezier.has_value());
    EXPECT_EQ(doc.controllers, before.controllers) << "no controller is touched";

    struct Expected {
        std::int32_t id;
        const char* name;
        std::vector<std::uint64_t> lampIds;
        double dx;
    };
    // Placement by placement, templates in document order; identities count on from the
    // background lamp's id 50.
    const Expected expected[] = {
        {3, "A · 阵列", {51, 52, 53}, 100},
        {4, "B · 阵列", {54, 55}, 100},
        {5, "A · 阵列", {56, 57, 58}, 200},
        {6, "B · 阵列", {59, 60}, 200},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const LightGraph& copy = lines[2 + i];
        const Expected& e = expected[i];
        // The first letter of the copy's name picks the line it was made from: index 0 for A and 1
        // for B.
        const LightGraph& source = lines[e.name[0] == 'A' ? 0 : 1];
        EXPECT_EQ(copy.id, e.id);
        EXPECT_EQ(copy.name, e.name);
        EXPECT_EQ(copy.layerId, source.layerId);
        EXPECT_EQ(copy.controllerIndex, 0);
        EXPECT_EQ(copy.portIndex, 0);
        ASSERT_EQ(copy.points.size(), e.lampIds.size());
        const std::size_t firstSource = e.name[0] == 'A' ? 0 : 1; // B's copy starts at lamp 5
        for (std::size_t k = 0; k < copy.points.size(); ++k) {
            const LightPoint& p = copy.points[k];
            const LightPoint& s = source.points[firstSource + k];
            EXPECT_EQ(p.id, e.lampIds[k]);
            EXPECT_EQ(p.lampId, e.lampIds[k]);
            // Exact comparison is possible because nothing is turned and the offsets are whole
            // numbers.
            EXPECT_EQ(p.x, s.x + e.dx);
            EXPECT_EQ(p.y, s.y);
            EXPECT_EQ(p.radius, s.radius);
            EXPECT_EQ(p.color, s.color);
            EXPECT_EQ(p.label, s.label);
        }
    }
    // Edges follow the new ids; only those between selected lamps survive.
    const auto& copyA = lines[2];
    ASSERT_EQ(copyA.edges.size(), 2u);
    EXPECT_EQ(copyA.edges[1].from, 52u);
    EXPECT_EQ(copyA.edges[1].to, 53u);
    EXPECT_EQ(copyA.edges[1].color, (Color{7, 7, 7, 255, 0}));
    ASSERT_EQ(lines[3].edges.size(), 1u);
    EXPECT_EQ(lines[3].edges[0].from, 54u);
    EXPECT_EQ(lines[3].edges[0].to, 55u);
    // Curves travel only with a wholly selected line.
    ASSERT_TRUE(copyA.bezier.has_value());
    // A's curve ends at x = 2 with its incoming handle at 1. The first copy lies 100 further on,
    // giving 102 and 101.
    EXPECT_EQ(copyA.bezier->nodes[1].x, 102.0);
    EXPECT_EQ(copyA.bezier->nodes[1].inX, 101.0);
    EXPECT_FALSE(lines[3].bezier.has_value());

    // Every frame shows the copied lamps' colours, read through the former buffers.
    for (std::size_t f = 0; f < 2; ++f) {
        const auto r = reds(doc.effects[0].frames[f].payload);
        const std::uint8_t o = static_cast<std::uint8_t>(f);
        // The first seven values are the fixture's own lamps. Each placement then appends A's
        // slots 0, 1, 2 and B's slots 4, 5 for lamps 5 and 6. Slot 3 belongs to the unselected
        // lamp 4 and is not repeated. The frame number is added to each value below.
        const std::vector<std::uint8_t> want{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 4, 5, 0, 1, 2, 4, 5};
        std::vector<std::uint8_t> shifted;
        for (std::uint8_t v : want)
            shifted.push_back(static_cast<std::uint8_t>(v + o));
        EXPECT_EQ(r, shifted) << "frame " << f;
    }
    EXPECT_EQ(storageOf(doc), storageOf(before)) << "no colour data was copied";

    ASSERT_TRUE(session.undo());
    EXPECT_EQ(session.document().graphs, before.graphs);
    EXPECT_TRUE(session.document().effects[0].frames[0].payload.sameContent(before.effects[0].frames[0].payload));
}

TEST(LampArray, PathArrayMovesTheSelectionOntoThePathStart)
{
    ProjectSession session;
    loadFixture(session);
    // The path is 20 long and divided into two, so the places are its ends. With the base point at
    // (0, 0) the selection itself moves by (10, 10) and its single copy by (30, 10).
    PointArrayParameters along = dividedPath({{10, 10}, {30, 10}}, false, 2);
    ASSERT_TRUE(runArray(session, {1, 2, 3, 5, 6}, along));

    const auto& lines = *session.document().graphs;
    ASSERT_EQ(lines.size(), 4u);
    const LightGraph& a = lines[0];
    EXPECT_EQ(a.points[0].x, 10.0);
    EXPECT_EQ(a.points[0].y, 10.0);
    EXPECT_EQ(a.points[0].lampId, 1u) << "identities stay";
    ASSERT_TRUE(a.bezier.has_value());
    EXPECT_EQ(a.bezier->nodes[1].x, 12.0);

    const LightGraph& b = lines[1];
    EXPECT_FALSE(b.bezier.has_value()) << "a partly selected line loses its curve";
    EXPECT_EQ(b.points[0].y, 10.0) << "unselected lamp 4 stays";
    // Lamp 5 started at (1, 10) and moves with the rest of the selection. Moving lamps doesn't
    // shift their colour slots, so the frames only grow by the five copied lamps.
    EXPECT_EQ(b.points[1].x, 11.0);
    EXPECT_EQ(b.points[1].y, 20.0);
    EXPECT_EQ(b.points[3].x, 3.0) << "unselected lamp 7 stays";
    EXPECT_EQ(lines[2].points[0].x, 30.0);
    EXPECT_EQ(reds(session.document().effects[0].frames[0].payload),
              (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 4, 5}));

    // A closed path shorter than the distance has one place: no copies, the selection only moves.
    ASSERT_TRUE(runArray(session, {4}, spacedPath({{-5, -5}, {-4, -5}}, true, 50)));
    EXPECT_EQ(session.document().graphs->size(), 4u);
    // Lamp 4 was at (0, 10) and moves by (-5, -5). The path start is where the base point goes,
    // not the lamp, hence y = 5 rather than -5.
    EXPECT_EQ((*session.document().graphs)[1].points[0].x, -5.0);
    EXPECT_EQ((*session.document().graphs)[1].points[0].y, 5.0) << "carried from the base point (0, 0)";
}

TEST(LampArray, CircularCopiesTurnLampsAndCurves)
{
    ProjectSession session;
    loadFixture(session);
    PointArrayParameters around = circular(360, 4);
    around.originX = 0; // base point on the centre: each copy is the line turned about it
    ASSERT_TRUE(runArray(session, {1, 2, 3}, around));

    const auto& lines = *session.document().graphs;
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].points[2].x, 2.0);
    // Index 0 and 1 are the fixture's lines, so the copies at 90, 180 and 270 degrees are 2, 3 and
    // 4. The lamp at (2, 0) turns to (0, 2), (-2, 0) and (0, -2), and the curve handle at (1, 0)
    // goes to (0, 1) with the first.
    const LightGraph& quarter = lines[2];
    EXPECT_NEAR(quarter.points[2].x, 0.0, kTolerance);
    EXPECT_NEAR(quarter.points[2].y, 2.0, kTolerance);
    ASSERT_TRUE(quarter.bezier.has_value());
    EXPECT_NEAR(quarter.bezier->nodes[1].inY, 1.0, kTolerance);
    EXPECT_NEAR(lines[3].points[2].x, -2.0, kTolerance);
    EXPECT_NEAR(lines[4].points[2].y, -2.0, kTolerance);
}

TEST(LampArray, RepeatedArraysReadThroughOneMappingOfTheOriginalFrames)
{
    ProjectSession session;
    loadFixture(session);
    const auto original = session.document().effects[0].frames[1].payload.heldColors;
    // Each round copies one lamp from each line and sets the copies at a new distance. Three
    // rounds add six lamps, which gives the 13 colours checked at the end.
    for (int round = 0; round < 3; ++round)
        ASSERT_TRUE(runArray(session, {2, 6}, rectangular(1, 2, 50.0 * (round + 1), 0)));

    const FramePayload& payload = session.document().effects[0].frames[1].payload;
    // After the first array a frame no longer holds its colours but reads them through a
    // MappedSource. Each later array must map straight onto the first frame's colours, or every
    // read would pass through as many layers as there were edits.
    const auto* mapped = dynamic_cast<const MappedSource*>(payload.source.get());
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->base().heldColors, original) << "no chain of mappings builds up";
    EXPECT_EQ(reds(payload), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 2, 6, 2, 6, 2, 6}));
}

TEST(LampArray, RefusalsLeaveTheProjectUnchanged)
{
    ProjectSession session;
    loadFixture(session);
    const auto graphs = session.document().graphs;
    const std::uint64_t revision = session.revision();
    const PointArrayParameters twice = rectangular(1, 2, 10, 0);
    const auto onLayer = [](const char* id, bool visible, bool locked) {
        // Captured by value because the returned function outlives this call. It puts line B,
        // index 1, on the new layer and leaves A where it is.
        return [=](ProjectDocument& doc) {
            DesignLayer layer;
            layer.id = id;
            layer.name = id;
            layer.visible = visible;
            layer.locked = locked;
            doc.editableLayerSettings().layers.push_back(layer);
            doc.editableGraph(1).layerId = id;
        };
    };
    struct Case {
        const char* what;
        std::vector<std::uint64_t> selection;
        PointArrayParameters parameters;
        std::function<void(ProjectDocument&)> prepare;
        std::string expected;
    };
    const std::string gone = "部分选中灯点已不存在，请重新选择。";
    const std::string layer = "选中节点包含隐藏或锁定图层。";
    // One bad lamp refuses the whole selection, as {1, 5} with only lamp 5 on the hidden layer
    // shows. Both exhaustion rows leave exactly one free identity where two are needed. In the 1e9
    // row lamp 7 stands at x = 3, so its copy passes the limit although the place itself doesn't.
    const Case cases[] = {
        {"empty selection", {}, twice, {}, "请先选择要阵列的灯点。"},
        {"LampId 0", {1, 0}, twice, {}, "灯身份编号无效。"},
        {"background lamp only", {50}, twice, {}, gone},
        {"a lamp that no longer exists", {1, 99}, twice, {}, gone},
        {"placement refusal", {1}, rectangular(1, 1, 1, 1), {}, "矩形阵列至少需要两份（含原件）。"},
        {"hidden layer", {1, 5}, twice, onLayer("hidden", false, false), layer},
        {"locked layer", {5}, twice, onLayer("locked", true, true), layer},
        {"missing layer", {5}, twice, [](ProjectDocument& doc) { doc.editableGraph(1).layerId = "gone"; }, layer},
        {"copied lamp beyond 1e9", {7}, rectangular(1, 2, 1e9, 0), {}, kCoordinateText},
        {"frame of another lamp count", {1}, twice,
         [](ProjectDocument& doc) { doc.effects.push_back(heldEffect(2, 10, 1, 6)); },
         "原动画帧与灯点数量不一致，不能进行阵列。"},
        {"lamp identities exhausted", {1, 2}, twice,
         [](ProjectDocument& doc) { doc.editableGraph(1).points.editable(3).lampId = ~std::uint64_t{0} - 1; },
         "灯身份编号已耗尽。"},
        {"line identities exhausted", {1, 5}, twice,
         [](ProjectDocument& doc) { doc.editableGraph(1).id = std::numeric_limits<std::int32_t>::max() - 1; },
         "造型编号已耗尽。"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(session.editDocument("阵列",
                                          [&](ProjectDocument& doc) {
                                              // Rows without preparation hold an empty
                                              // std::function, and calling that would throw. The
                                              // preparation happens inside the edit, so a refusal
                                              // has to discard its changes together with those of
                                              // the array.
                                              if (c.prepare)
                                                  c.prepare(doc);
                                              return createLampArray(doc, c.selection, c.parameters);
                                          },
                                          &error))
            << c.what;
        EXPECT_EQ(error.toStdString(), c.expected) << c.what;
    }
    // The session is shared by all rows, so a change that survived a refusal would show here and
    // would also disturb the rows after it.
    EXPECT_EQ(session.document().graphs, graphs);
    EXPECT_EQ(session.revision(), revision);
}

// One line of `lamps` lamps, all selected, and nothing else.
ProjectDocument singleLine(int lamps)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, lamps));
    return doc;
}

// Matches the lamps numbered from 1 that singleLine creates, so it selects that line as a whole.
std::vector<std::uint64_t> firstIds(std::uint64_t count)
{
    std::vector<std::uint64_t> ids(count);
    for (std::uint64_t i = 0; i < count; ++i)
        ids[i] = i + 1;
    return ids;
}

TEST(LampArrayLimits, NewLampsPerCommand)
{
    ProjectDocument accepted = singleLine(1000);
    EXPECT_EQ(createLampArray(accepted, firstIds(1000), rectangular(1, 301, 1, 0)), std::nullopt) << "300000";
    EXPECT_EQ(accepted.graphPointCount(), 301'000u);

    // 23,078 places are well within the bound on places, so it's the number of new lamps that is
    // refused. The selection's own place adds none, which leaves 23,077 copies.
    ProjectDocument refused = singleLine(13);
    EXPECT_EQ(createLampArray(refused, firstIds(13), rectangular(1, 23'078, 1, 0)),
              "单次阵列新增灯数不能超过300000，请减少份数。")
        << "13 x 23077 = 300001";
}

TEST(LampArrayLimits, ProjectLampCapacity)
{
    ProjectDocument doc = singleLine(1000);
    std::vector<LightPoint>& background = doc.editableBackgroundPoints();
    // Background lamps take up project capacity although they can't be arrayed. Their ids start at
    // 10,000 to stay clear of the line's 1 to 1000.
    background.resize(1'700'000);
    for (std::size_t i = 0; i < background.size(); ++i)
        background[i].id = 10'000 + i;

    ProjectDocument full = doc;
    EXPECT_EQ(createLampArray(full, firstIds(1000), rectangular(1, 300, 1, 0)), std::nullopt)
        << "1,701,000 + 299,000 = 2,000,000";
    // 300 copies of 1000 lamps are exactly the 300,000 a single command may add, so only the
    // project total of 2,001,000 can be the reason for this refusal.
    EXPECT_EQ(createLampArray(doc, firstIds(1000), rectangular(1, 301, 1, 0)), "阵列将超过工程灯数容量。");
}

TEST(LampArrayLimits, IdentityRangesEndExactly)
{
    // One line id and one lamp id remain above those in use, and a single copied lamp needs one of
    // each. The last value of either type must therefore be handed out without wrapping round.
    ProjectDocument doc = singleLine(2);
    doc.editableGraph(0).id = std::numeric_limits<std::int32_t>::max() - 1;
    doc.editableGraph(0).points.editable(1).lampId = ~std::uint64_t{0} - 1;
    ASSERT_EQ(createLampArray(doc, {1}, rectangular(1, 2, 1, 0)), std::nullopt);
    const LightGraph& copy = doc.graphs->back();
    EXPECT_EQ(copy.id, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(copy.points[0].lampId, ~std::uint64_t{0});
    EXPECT_EQ(copy.points[0].id, ~std::uint64_t{0});
}

TEST(LampArrayLimits, ColourSamples)
{
    // 1,000 lamps with 299 copies each give 300,000 line lamps.
    ProjectDocument doc = singleLine(1000);
    TimelineEffect effect = heldEffect(1, 1, 1, 1000);
    // Every frame repeats the first. 53,333 frames times 300,000 lamps stay under 16 billion
    // samples, and the frame added further down passes it by 200 million.
    effect.frames.resize(53'333, effect.frames[0]);
    doc.effects.push_back(effect);

    // A successful command changes its document, so it runs on a copy and `doc` keeps its 1000
    // lamps for the refusal below.
    ProjectDocument within = doc;
    EXPECT_EQ(createLampArray(within, firstIds(1000), rectangular(1, 300, 1, 0)), std::nullopt)
        << "15,999,900,000 samples";
    EXPECT_EQ(within.effects[0].frames.back().payload.count(), 300'000u);

    doc.effects[0].frames.push_back(doc.effects[0].frames[0]);
    EXPECT_EQ(createLampArray(doc, firstIds(1000), rectangular(1, 300, 1, 0)),
              "阵列将超过动画颜色容量，请减少灯数或帧数。")
        << "16,000,200,000 samples";
}

} // namespace
} // namespace orvane

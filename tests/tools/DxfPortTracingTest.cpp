/*
 * Writes small DXF drawings in memory, imports them in lamp mode and checks which circles each
 * labelled port gets by following the wiring, and in which order. Most tests fill a DxfWriter,
 * call finish() and pass it to importLamps, then look at the lines, notes, counters or error text
 * of the result. Others call the tracing helpers directly: the segment walk, the grid step and
 * index, and the colour lookup. The last test makes random crowded drawings and traces each one
 * twice, with two settings of the spatial index that must give the same result.
 */
#include "tools/DxfImport.h"
#include "tools/DxfImportError.h"
#include "tools/DxfPortTracing.h"

#include "DxfTestDrawings.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane {
namespace {

using test::DxfWriter;

constexpr Color kWiringColor{0, 0, 255, 255, 0};
const std::string kNoLampsError =
    "No lamp circles connected to port labels. Check line endpoints and the 0.1-unit tolerance.";

// The default point budget is far above the circle count of these drawings, so it matters only to
// a test that passes a smaller one.
DxfImportResult importLamps(const DxfWriter& dxf, bool flipY = true, std::uint64_t maxPoints = 2'000'000)
{
    DxfImportOptions options;
    options.mode = DxfImportMode::Lamps;
    options.flipY = flipY;
    options.maxPoints = maxPoints;
    options.spacing = 0; // unused in lamp mode
    return importDxfEntities(dxf.text(), options);
}

// A circle with a basic colour, so no palette note is written.
DxfWriter& redCircle(DxfWriter& dxf, double x, double y, double radius = 1.0)
{
    // The colour pair belongs to the circle because it is written straight after it. The writer is
    // returned so that finish() can be chained.
    return dxf.circle(x, y, radius).pair(62, "1");
}

std::vector<std::pair<double, double>> lampPositions(const LightGraph& line)
{
    // Positions keep the order of the line's points, so comparing two of these vectors checks the
    // order of the lamps as well as their places.
    std::vector<std::pair<double, double>> positions;
    for (const LightPoint& lamp : line.points)
        positions.emplace_back(lamp.x, lamp.y);
    return positions;
}

TEST(DxfPortTracing, GridLampsFollowTheWiringWithOffsetsRowsAndColumns)
{
    for (const bool flipY : {true, false}) {
        SCOPED_TRACE(flipY ? "flipped" : "as drawn");
        DxfWriter dxf;
        // The spaces around the label must vanish from the port's name, and its two numbers become
        // the controller and port index. Three lines and an open polyline form a single path.
        dxf.entities().label(90, 200, " C2-P3 ").line(90, 200, 100, 200).line(100, 200, 110, 200)
            .line(110, 200, 120, 200).polyline({{120, 200}, {120, 210}, {110, 210}, {100, 210}}, false);
        // The circles are written in an order unlike that of the wiring, so the expected sequence
        // can only come from following the wires.
        for (const auto& [x, y] : std::vector<std::pair<double, double>>{
                 {110, 210}, {100, 200}, {120, 210}, {110, 200}, {100, 210}, {120, 200}})
            dxf.circle(x, y, 2);
        dxf.finish();
        const DxfImportResult result = importLamps(dxf, flipY);
        ASSERT_EQ(result.error, "");
        ASSERT_EQ(result.lines.size(), 1u);
        const LightGraph& line = result.lines[0];
        EXPECT_EQ(line.id, 0);
        EXPECT_EQ(line.controllerIndex, 2);
        EXPECT_EQ(line.portIndex, 3);
        EXPECT_EQ(line.name, "C2-P3");
        EXPECT_EQ(line.layerId, "lamps-default");
        // Drawing order (100,200) (110,200) (120,200) (120,210) (110,210) (100,210).
        const double top = flipY ? 10 : 0;
        const double bottom = flipY ? 0 : 10;
        EXPECT_EQ(lampPositions(line), (std::vector<std::pair<double, double>>{
                                           {0, top}, {10, top}, {20, top}, {20, bottom}, {10, bottom}, {0, bottom}}));
        // One table serves both passes: flipping changes a lamp's y but not its row or column.
        const std::vector<std::pair<int, int>> grid{{1, 1}, {1, 2}, {1, 3}, {2, 3}, {2, 2}, {2, 1}};
        for (std::size_t i = 0; i < line.points.size(); ++i) {
            const LightPoint& lamp = line.points[i];
            EXPECT_EQ(lamp.id, i + 1);
            EXPECT_EQ(std::make_pair(lamp.row, lamp.column), grid[i]); // rows count from the smallest y
            EXPECT_EQ(lamp.radius, 2.0);
            EXPECT_EQ(lamp.label, "C2-P3");
            // These circles carry no colour pair, and the expected colour is the one the lookup
            // gives for index -1 or 255.
            EXPECT_EQ(lamp.color, (Color{216, 186, 146, 255, 0}));
            EXPECT_EQ(lamp.lampId, 0u);
        }
        // Six lamps in a chain give five edges, each joining a lamp id to the next; ids start at
        // 1.
        ASSERT_EQ(line.edges.size(), 5u);
        for (std::size_t i = 0; i < line.edges.size(); ++i) {
            EXPECT_EQ(line.edges[i].from, i + 1);
            EXPECT_EQ(line.edges[i].to, i + 2);
            EXPECT_EQ(line.edges[i].color, kWiringColor);
        }
        EXPECT_EQ(result.pointCount, 6u);
        EXPECT_EQ(result.importedCount, 6u);
        // One label, three lines, one polyline and six circles.
        EXPECT_EQ(result.entityCount, 11u);
    }
}

TEST(DxfPortTracing, EarlierPortKeepsSharedCircles)
{
    DxfWriter dxf;
    // C1-P2 is written first, yet C1-P1 must come first in the result and claim the circles: ports
    // are ordered by their numbers, not by their place in the drawing. Both labels sit on the same
    // wire end, so both reach the same two circles.
    dxf.entities().label(0, 0, "C1-P2").label(0, 0, "C1-P1").line(0, 0, 10, 0).line(10, 0, 20, 0);
    redCircle(dxf, 10, 0);
    redCircle(dxf, 20, 0);
    dxf.finish();
    const DxfImportResult result = importLamps(dxf);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_EQ(result.lines[0].name, "C1-P1");
    EXPECT_EQ(result.lines[0].points.size(), 2u);
    EXPECT_EQ(result.lines[1].name, "C1-P2");
    EXPECT_EQ(result.lines[1].id, 1);
    EXPECT_TRUE(result.lines[1].points.empty()); // kept, so its port still exists
    EXPECT_EQ(result.notes, (std::vector<std::string>{
                                "Port C1-P2 has no reachable unused circles; check gaps/shared wiring.",
                                "Circles reachable by multiple ports: 2. Earlier C/P keeps ownership, matching the "
                                "legacy tracer."}));
}

TEST(DxfPortTracing, EndsMustLieWellInsideTheRim)
{
    struct Case {
        double endX;
        bool reached;
    };
    // Circle at (10, 0), radius 1: the end must be at least 0.01 inside the rim.
    for (const Case& c : {Case{10 - 0.995, false}, Case{10 - 0.98, true}, Case{10 + 0.98, true}}) {
        SCOPED_TRACE(c.endX);
        DxfWriter dxf;
        dxf.entities().label(0, 0, "C1-P1").line(0, 0, c.endX, 0);
        redCircle(dxf, 10, 0).finish();
        const DxfImportResult result = importLamps(dxf);
        EXPECT_EQ(result.error, c.reached ? "" : kNoLampsError);
        EXPECT_EQ(result.pointCount, c.reached ? 1u : 0u);
        EXPECT_EQ(result.lines.empty(), !c.reached);
    }
}

TEST(DxfPortTracing, LabelsMustSitOnASegmentEnd)
{
    DxfWriter dxf;
    // The first label is about 0.07 from the wire end at (0, 0), within the 0.1 tolerance. The
    // second has no end near it, so its port stays empty, and the wire from (30, 30) and the
    // circle at (70, 70) are only reported.
    dxf.entities().label(0.05, 0.05, "C1-P1").label(50, 50, "C1-P2").line(0, 0, 10, 0).line(30, 30, 40, 40);
    redCircle(dxf, 10, 0);
    redCircle(dxf, 70, 70).finish();
    const DxfImportResult result = importLamps(dxf);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_EQ(result.lines[0].points.size(), 1u);
    EXPECT_TRUE(result.lines[1].points.empty());
    EXPECT_EQ(result.notes, (std::vector<std::string>{
                                "Port C1-P2 has no reachable unused circles; check gaps/shared wiring.",
                                "Unassigned/isolated CIRCLE entities: 1. They were not silently added to a port.",
                                "Unreachable LINE/polyline segments: 1."}));

    DxfWriter far;
    // 0.2 is beyond the tolerance. As no port reaches a circle, the import fails and returns no
    // lines, but the notes are still there to explain why.
    far.entities().label(0.2, 0, "C1-P1").line(0, 0, 10, 0);
    redCircle(far, 10, 0).finish();
    const DxfImportResult failed = importLamps(far);
    EXPECT_EQ(failed.error, kNoLampsError);
    EXPECT_TRUE(failed.lines.empty());
    EXPECT_EQ(failed.pointCount, 0u);
    EXPECT_EQ(failed.notes.front(), "Port C1-P1 has no reachable unused circles; check gaps/shared wiring.");
}

TEST(DxfPortTracing, IdenticalCirclesAreBothClaimedAndReported)
{
    DxfWriter dxf;
    dxf.entities().label(0, 0, "C1-P1").line(0, 0, 10, 0);
    redCircle(dxf, 10, 0);
    // -0.0 equals 0.0 but has different bits; the two circles must still count as duplicates. One
    // wire end claims both, so the port gets two lamps.
    redCircle(dxf, 10, -0.0);
    dxf.finish();
    const DxfImportResult result = importLamps(dxf);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.lines[0].points.size(), 2u);
    EXPECT_EQ(result.notes, (std::vector<std::string>{
                                "Duplicate circles retained in legacy candidate order (1). Review before device output.",
                                "Ambiguous endpoints matching multiple unused circles: 1. Legacy candidate order was "
                                "retained."}));
}

TEST(DxfPortTracing, SegmentEnteredFromItsSecondEndClaimsItsFirstEndFirst)
{
    DxfWriter dxf;
    // The label is on the segment's second end, yet the circle at the first end, (0, 0), must come
    // first in the result. Lamp order within a segment follows its stored direction, not the
    // direction of entry.
    dxf.entities().label(10, 0, "C1-P1").line(0, 0, 10, 0);
    redCircle(dxf, 10, 0, 0.5);
    redCircle(dxf, 0, 0, 0.5);
    dxf.finish();
    const DxfImportResult result = importLamps(dxf, false);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(lampPositions(result.lines[0]), (std::vector<std::pair<double, double>>{{0, 0}, {10, 0}}));
}

TEST(DxfPortTracing, CircleCountIsCheckedAgainstThePointBudgetFirst)
{
    DxfWriter dxf;
    dxf.entities().label(0, 0, "C1-P1").line(0, 0, 10, 0).line(10, 0, 20, 0).line(20, 0, 30, 0);
    for (int i = 1; i <= 6; ++i)
        redCircle(dxf, 10.0 * i, 0);
    dxf.finish();
    // The wires reach only the circles at 10, 20 and 30, but all six count against the budget, so
    // 5 is refused. A budget equal to the count is accepted.
    EXPECT_EQ(importLamps(dxf, true, 5).error, "DXF CIRCLE count exceeds the configured point-count safety limit.");
    EXPECT_EQ(importLamps(dxf, true, 6).error, "");
}

TEST(DxfPortTracing, RepeatedOverlappingWiringEndsAtTheWorkLimit)
{
    DxfWriter dxf;
    dxf.entities().label(0, 0, "C1-P1");
    // All these lines share both ends, so each one meets all the others. Looking at each pair
    // would take about 19,999 x 19,999, or 400 million steps, well over the limit of 160 million.
    for (int i = 0; i < 19'999; ++i)
        dxf.line(0, 0, 10, 0);
    redCircle(dxf, 10, 0).finish();
    const DxfImportResult result = importLamps(dxf);
    EXPECT_EQ(result.error, "Lamp DXF exceeds the traversal work limit (160000000 units for 20000 LINE/CIRCLE "
                            "objects). This guards against repeated overlapping wiring; check for duplicated LINE "
                            "segments at the same position.");
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(result.pointCount, 0u);
    // The label is counted here too, one more than the 20,000 lines and circles named in the
    // message. The entity count survives the failure although lines and points are empty.
    EXPECT_EQ(result.entityCount, 20'001u);
}

TEST(DxfPortTracing, WalkIsDepthFirstEarliestCandidateFirst)
{
    const std::vector<LampSegment> segments{
        {0, 0, 10, 0}, {0, 10, 0, 0}, {10, 0, 10, 10}, {20, 20, 30, 30}, {10, 10.05, 20, 10}};
    // The index takes its bounds when it is built, so the boxes of all segments are joined before
    // the first insert.
    LampBox box = segmentBox(segments[0]);
    for (const LampSegment& segment : segments)
        unionBox(box, segmentBox(segment));
    LampSpatialIndex index(box);
    // Each item carries the segment's position in the vector, and these are the numbers the trace
    // returns.
    for (std::size_t i = 0; i < segments.size(); ++i)
        index.insert(LampIndexItem{segmentBox(segments[i]), i, LampItemKind::Segment});
    TraversalBudget budget = TraversalBudget::forObjects(segments.size());
    // From (0,0): segment 0 to (10,0), on to 2 and the near end of 4, back to 1 (entered at its second end).
    EXPECT_EQ(traceLabelSegments(0, 0, index, segments, budget), (std::vector<std::uint64_t>{0, 2, 4, 1}));
    // Shows that the walk charges its work to the budget. The same budget then serves the second
    // call, which finds no segment end near (5, 5).
    EXPECT_LT(budget.remaining, budget.limit);
    EXPECT_TRUE(traceLabelSegments(5, 5, index, segments, budget).empty());
}

TEST(DxfPortTracing, GridStepIsTheUpperMedianOfDistinctGaps)
{
    struct Case {
        std::vector<float> values;
        double step;
    };
    // With no usable gap the step falls back to 1. For 0, 1, 3 the gaps are 1 and 2, and the upper
    // one is taken. In the last case a gap of 0.0005 must be ignored: counting it would put 9.9995
    // in the middle instead of 10.
    const std::vector<Case> cases{
        {{}, 1.0},
        {{5, 5, 5}, 1.0},
        {{0, 0.0005f}, 1.0},
        {{30, 0, 10, 20, 10}, 10.0},
        {{0, 1, 3}, 2.0},
        {{0, 1, 3, 6}, 2.0},
        {{0, 0.0005f, 10, 20}, 10.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gridStep(c.values), c.step);
}

TEST(DxfPortTracing, GridIndexRoundsHalfToEvenFromOne)
{
    // The index is the distance from the origin in steps, rounded, plus 1, so the origin itself
    // has index 1.
    EXPECT_EQ(gridIndex(100, 100, 10), 1);
    EXPECT_EQ(gridIndex(115, 100, 10), 3); // 1.5 rounds to 2
    EXPECT_EQ(gridIndex(105, 100, 10), 1); // 0.5 rounds to 0
    // The largest index that fits: 2147483646 steps plus 1 is the 32-bit maximum.
    EXPECT_EQ(gridIndex(2147483646, 0, 1), 2147483647);
    // Refused on both sides: -10 would give index -9, 2147483647 would pass the integer maximum
    // once 1 is added, and 1e300 is far outside it.
    for (const double value : {-10.0, 2147483647.0, 1e300}) {
        SCOPED_TRACE(value);
        try {
            gridIndex(value, 0, 1);
            // Reached only if gridIndex returns without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const detail::ImportError& error) {
            EXPECT_STREQ(error.what(), "Lamp grid metadata exceeds the integer range.");
        }
    }
}

TEST(DxfPortTracing, LampColoursFromTheColourIndex)
{
    // A negative index is not read as its absolute value: 1 is red, but -1 gives the colour of
    // 255. The table agrees with using the low eight bits, as 256 and -256 both match 0.
    const std::vector<std::pair<int, Color>> cases{
        {0, {0, 0, 0, 255, 0}},        {1, {255, 0, 0, 255, 0}},       {2, {255, 255, 0, 255, 0}},
        {3, {0, 255, 0, 255, 0}},      {4, {0, 255, 255, 255, 0}},     {5, {0, 0, 255, 255, 0}},
        {6, {255, 0, 255, 255, 0}},    {7, {255, 255, 255, 255, 0}},   {256, {0, 0, 0, 255, 0}},
        {9, {104, 118, 222, 255, 0}},  {-1, {216, 186, 146, 255, 0}},  {-7, {232, 22, 254, 255, 0}},
        {-256, {0, 0, 0, 255, 0}},     {255, {216, 186, 146, 255, 0}},
    };
    for (const auto& [aci, color] : cases) {
        SCOPED_TRACE(aci);
        EXPECT_EQ(lampColorForAci(aci), color);
    }
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// A lamp drawing of several ports whose wiring chains cross long straight wires that pile up in
// the upper nodes of the index, with shared circles, stray segments and duplicated circles.
std::string crowdedLampDrawing(std::mt19937& random)
{
    test::DxfWriter dxf;
    dxf.entities();
    // The standard leaves this distribution's algorithm open, so a seed may give other drawings
    // with another library. The comparison still holds, since both passes read the same text.
    std::uniform_real_distribution<double> where(0.0, 2000.0);
    for (int wire = 0; wire < 300; ++wire) {
        const double at = where(random);
        if (random() % 2)
            dxf.line(0.0, at, 2000.0, at);
        else
            dxf.line(at, 0.0, at, 2000.0);
    }
    const int ports = 3 + static_cast<int>(random() % 6);
    for (int p = 0; p < ports; ++p) {
        double x = where(random);
        double y = where(random);
        std::string label = "C";
        // Four ports to a controller: p = 5 becomes C2-P2. With at most eight ports no label is
        // repeated.
        label += std::to_string(1 + p / 4);
        label += "-P";
        label += std::to_string(1 + p % 4);
        dxf.label(x, y, label);
        const int lamps = 5 + static_cast<int>(random() % 60);
        // Starts at the label, so the polyline written at the end ties its points back to the
        // port.
        std::vector<std::pair<double, double>> run{{x, y}};
        for (int k = 0; k < lamps; ++k) {
            // The two draws are separate, so a step may go right, up, diagonally or nowhere. A
            // step of zero length puts another circle on the same spot, in addition to the
            // deliberate duplicates below.
            const double nx = x + (random() % 2 ? 7.0 : 0.0);
            const double ny = y + (random() % 2 ? 0.0 : 7.0);
            // A point kept for the polyline gets no line of its own; later lines start from it and
            // are reached through the polyline.
            if (random() % 3 == 0)
                run.emplace_back(nx, ny);
            else
                dxf.line(x, y, nx, ny);
            x = nx;
            y = ny;
            redCircle(dxf, x, y, 2.0);
            if (random() % 25 == 0)
                redCircle(dxf, x, y, 2.0); // a duplicate
        }
        // A run holding only the label's position has no segment to draw.
        if (run.size() >= 2)
            dxf.polyline(run, false);
    }
    dxf.finish();
    return dxf.text();
}

TEST(DxfPortTracing, CrowdedIndexNodesTraceExactlyAsScannedOnes)
{
    // The same drawings traced with the index searching its crowded nodes and with every node
    // scanned: the lines, lamps, edges, notes and counters must agree.
    constexpr unsigned kSeed = 909;
    // One generator runs through all twelve drawings, so repeating a later one means generating
    // those before it as well.
    std::mt19937 random(kSeed);
    DxfImportOptions options;
    options.mode = DxfImportMode::Lamps;
    options.maxPoints = 2'000'000;
    for (int drawing = 0; drawing < 12; ++drawing) {
        const std::string text = crowdedLampDrawing(random);
        const std::vector<LampDxfPair> pairs = readLampDxfPairs(text);
        DxfImportResult results[2];
        for (int side = 0; side < 2; ++side) {
            // The drawing is parsed afresh for each side, so nothing one trace may change in it
            // can reach the other. Parsing and tracing write to the same result, in that order.
            LampDxfDrawing parsed = parseLampDxf(pairs, results[side]);
            traceDxfPortWiring(parsed, options, results[side], side == 0 ? kCrowdedNodeItems : kNeverCrowded);
        }
        const DxfImportResult& a = results[0];
        const DxfImportResult& b = results[1];
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " drawing " + std::to_string(drawing));
        EXPECT_EQ(a.notes, b.notes);
        EXPECT_EQ(a.pointCount, b.pointCount);
        // Fatal on a mismatch, because the loop below indexes both results with the same number.
        ASSERT_EQ(a.lines.size(), b.lines.size());
        for (std::size_t l = 0; l < a.lines.size(); ++l) {
            const LightGraph& x = a.lines[l];
            const LightGraph& y = b.lines[l];
            EXPECT_EQ(x.name, y.name);
            EXPECT_EQ(lampPositions(x), lampPositions(y));
            ASSERT_EQ(x.edges.size(), y.edges.size());
            for (std::size_t e = 0; e < x.edges.size(); ++e)
                EXPECT_TRUE(x.edges[e].from == y.edges[e].from && x.edges[e].to == y.edges[e].to);
        }
        // Two empty results would agree as well, so each drawing must yield at least one lamp.
        EXPECT_GT(a.pointCount, 0u);
    }
}

} // namespace
} // namespace orvane

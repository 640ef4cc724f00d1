#include "shell/CanvasScene.h"

#include "shell/CanvasFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using test::controllerWithPorts;
using test::lampLayer;
using test::lampLine;

const CanvasPoint& pointWithId(const CanvasScene& scene, PointId id)
{
    const auto& points = scene.points();
    const auto it = std::find_if(points.begin(), points.end(), [id](const CanvasPoint& p) { return p.id == id; });
    EXPECT_NE(it, points.end()) << id;
    return *it;
}

bool hasSegment(const CanvasScene& scene, PointId a, PointId b)
{
    for (const EdgePair& pair : scene.edgePairs()) {
        const PointId first = scene.points()[pair.first].id;
        const PointId second = scene.points()[pair.second].id;
        if ((first == a && second == b) || (first == b && second == a))
            return true;
    }
    return false;
}

Color segmentColor(const CanvasScene& scene, PointId a, PointId b)
{
    for (std::size_t s = 0; s < scene.edgePairs().size(); ++s) {
        if (scene.points()[scene.edgePairs()[s].first].id == a && scene.points()[scene.edgePairs()[s].second].id == b) {
            const LampColor c = scene.edgeVertices()[2 * s].color;
            EXPECT_EQ(scene.edgeVertices()[2 * s + 1].color.alpha, c.alpha) << "one colour at both ends";
            return Color{c.red, c.green, c.blue, c.alpha, 0};
        }
    }
    ADD_FAILURE() << "no segment " << a << "-" << b;
    return {};
}

TEST(CanvasScene, ColourSlotsSkipHiddenLinesButCountTheirLamps)
{
    ProjectDocument document;
    document.editableLayerSettings().layers.push_back(lampLayer("hidden", false));
    document.editableBackgroundPoints().push_back(test::lamp(900, -10.0, -10.0));
    document.editableGraphs().push_back(lampLine(1, 1, {{0, 0}, {1, 0}}));
    document.editableGraphs().push_back(lampLine(2, 10, {{0, 5}, {1, 5}, {2, 5}}, "hidden"));
    document.editableGraphs().push_back(lampLine(3, 20, {{0, 9}}));

    CanvasScene scene;
    scene.rebuild(document, false);
    ASSERT_EQ(scene.points().size(), 4u);
    EXPECT_FALSE(scene.points()[0].hasColorSlot); // background lamps have no slot
    EXPECT_EQ(pointWithId(scene, 2).colorSlot, 1u);
    EXPECT_EQ(pointWithId(scene, 20).colorSlot, 5u);

    // In timeline view every line lamp is there, whatever its layer.
    scene.rebuild(document, true);
    EXPECT_EQ(scene.points().size(), 7u);
    EXPECT_EQ(pointWithId(scene, 11).colorSlot, 3u);
    EXPECT_FALSE(pointWithId(scene, 11).editable);
}

TEST(CanvasScene, EditableMeansAnExistingVisibleUnlockedLampLayer)
{
    ProjectDocument document;
    document.editableLayerSettings().layers.push_back(lampLayer("locked", true, true));
    document.editableGraphs().push_back(lampLine(1, 1, {{0, 0}}));
    document.editableGraphs().push_back(lampLine(2, 2, {{1, 0}}, "locked"));
    document.editableGraphs().push_back(lampLine(3, 3, {{2, 0}}, "missing"));
    CanvasScene scene;
    scene.rebuild(document, false);
    EXPECT_TRUE(pointWithId(scene, 1).editable);
    EXPECT_FALSE(pointWithId(scene, 2).editable);
    EXPECT_FALSE(pointWithId(scene, 3).editable);
}

TEST(CanvasScene, LabelsNameRouteHeadsAndNumberTheRest)
{
    ProjectDocument document;
    document.editableGraphs().push_back(lampLine(1, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    auto& controllers = document.editableControllers();
    controllers.push_back(controllerWithPorts(1));
    controllers.push_back(controllerWithPorts(4));
    controllers[1].portRoutes[2] = {3, 2, 4};
    controllers[0].portRoutes[0] = {}; // empty routes label nothing

    CanvasScene scene;
    scene.rebuild(document, false);
    const auto labelOf = [&](PointId id) {
        const auto& points = scene.points();
        return scene.label(static_cast<std::size_t>(
            std::find_if(points.begin(), points.end(), [id](const CanvasPoint& p) { return p.id == id; }) -
            points.begin()));
    };
    EXPECT_EQ(labelOf(3), QStringLiteral("C2-P3"));
    EXPECT_EQ(labelOf(2), QStringLiteral("2"));
    EXPECT_EQ(labelOf(4), QStringLiteral("3"));
    EXPECT_EQ(labelOf(1), QStringLiteral("1")); // unrouted: its place in its line

    // A LampId routed twice keeps its first route.
    controllers[0].portRoutes[0] = {4};
    scene.rebuild(document, false);
    EXPECT_EQ(labelOf(4), QStringLiteral("C1-P1"));

    scene.rebuild(document, true);
    for (std::size_t i = 0; i < scene.points().size(); ++i)
        EXPECT_TRUE(scene.label(i).isEmpty());
    EXPECT_DOUBLE_EQ(scene.largestLabelledRadius(), 0.0);
}

// Large scenes are laid out on several threads; the result must be the one a single pass gives:
// points in line order, line segments in line order before wiring in route order, and a LampId
// shown twice wired at its first point.
TEST(CanvasScene, LargeSceneKeepsLineOrderAndWiresALampAtItsFirstPoint)
{
    constexpr int kLines = 40;
    constexpr int kPerLine = 2000;
    ProjectDocument document;
    document.editableLayerSettings().layers.push_back(lampLayer("hidden", false));
    for (int l = 0; l < kLines; ++l) {
        LightGraph graph = test::line(l + 1, static_cast<std::uint64_t>(l) * kPerLine + 1, kPerLine, 0.0, l);
        if (l == 7)
            graph.layerId = "hidden";
        if (l == kLines - 1) // the last line shows the first line's LampIds again
            graph.points.editAll([](LightPoint& point) { point.lampId -= (kLines - 1) * kPerLine; });
        document.editableGraphs().push_back(std::move(graph));
    }
    auto& controllers = document.editableControllers();
    controllers.push_back(controllerWithPorts(3));
    // Lamps of the first line backwards, then across lines; a hidden line's lamp breaks the chain.
    controllers[0].portRoutes[0] = {30, 20, 10, 2 * kPerLine + 5, 3 * kPerLine + 5, 7 * kPerLine + 9, 8 * kPerLine + 1};
    controllers[0].portRoutes[2] = {20, 39 * kPerLine + 1, 11}; // a LampId no lamp shows breaks the chain
    // Dense LampIds index a table, also where they start far from zero (lamps below the routed
    // ones fall outside it); one far beyond them makes the routes go through a hash.
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{7'000'000'000}}) {
        for (std::size_t l = 0; l < document.graphs->size(); ++l)
            document.editableGraph(l).points.editAll(
                [offset](LightPoint& point) { point.lampId = point.lampId % 1'000'000 + offset; });
        for (auto& route : controllers[0].portRoutes)
            for (std::uint64_t& id : route)
                id = id % 1'000'000 + offset;
        // On every core, and on two (one of them building the grid beside the rest).
        for (const auto& [scattered, mostThreads] : {std::pair{false, 0u}, {true, 0u}, {false, 2u}}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << (scattered ? ", scattered" : "") << ", threads "
                                            << mostThreads);
            // Two whole lines routed make the routed LampIds dense enough for the table.
            controllers[0].portRoutes[1].clear();
            for (std::uint64_t id = 20 * kPerLine + 1; id <= 22 * kPerLine; ++id)
                controllers[0].portRoutes[1].push_back(offset + id);
            if (scattered)
                controllers[0].portRoutes[1].push_back(1'000'000'000'000);
            CanvasScene scene;
            scene.rebuild(document, false, mostThreads);

            // Expected from first principles, one line after the other.
            std::vector<std::uint64_t> routedIds;
            for (const auto& route : controllers[0].portRoutes)
                routedIds.insert(routedIds.end(), route.begin(), route.end());
            const std::unordered_set<std::uint64_t> routedSet(routedIds.begin(), routedIds.end());
            const auto routed = [&](std::uint64_t id) { return routedSet.count(id) > 0; };
            std::vector<std::pair<std::size_t, std::size_t>> expected;
            std::unordered_map<std::uint64_t, std::size_t> firstIndex; // LampId -> first canvas index
            std::size_t base = 0;
            std::uint64_t slot = 0;
            for (int l = 0; l < kLines; ++l, slot += kPerLine) {
                if (l == 7)
                    continue;
                for (std::size_t k = 0; k < kPerLine; ++k) {
                    const CanvasPoint& point = scene.points()[base + k];
                    ASSERT_EQ(point.colorSlot, slot + k);
                    const std::uint64_t id = point.id;
                    if (routed(id))
                        firstIndex.emplace(id, base + k); // the first one stays
                    if (k > 0 && !routed(scene.points()[base + k - 1].id) && !routed(id))
                        expected.emplace_back(base + k - 1, base + k);
                }
                base += kPerLine;
            }
            ASSERT_EQ(scene.points().size(), base);
            const auto indexOf = [&](std::uint64_t id) -> std::optional<std::size_t> {
                const auto found = firstIndex.find(id);
                return found == firstIndex.end() ? std::nullopt : std::optional<std::size_t>(found->second);
            };
            for (const auto& route : controllers[0].portRoutes)
                for (std::size_t i = 1; i < route.size(); ++i)
                    if (indexOf(route[i - 1]) && indexOf(route[i]))
                        expected.emplace_back(*indexOf(route[i - 1]), *indexOf(route[i]));

            std::vector<std::pair<std::size_t, std::size_t>> actual;
            for (const EdgePair& pair : scene.edgePairs())
                actual.emplace_back(pair.first, pair.second);
            EXPECT_EQ(actual, expected);
            ASSERT_EQ(scene.edgeVertices().size(), 2 * actual.size());
            for (std::size_t s = 0; s < actual.size(); ++s) {
                EXPECT_EQ(scene.edgeVertices()[2 * s].x, static_cast<float>(scene.points()[actual[s].first].x)) << s;
                EXPECT_EQ(scene.edgeVertices()[2 * s + 1].y, static_cast<float>(scene.points()[actual[s].second].y)) << s;
            }
            // The repeated LampId is wired at the first line's point and labelled in both lines.
            EXPECT_EQ(*indexOf(offset + 20), 19u);
            EXPECT_EQ(scene.label(19), QStringLiteral("2"));
            EXPECT_EQ(scene.label(base - kPerLine + 19), QStringLiteral("2"));
            EXPECT_EQ(scene.label(29), QStringLiteral("C1-P1"));
            EXPECT_EQ(scene.label(base - kPerLine + 29), QStringLiteral("C1-P1"));
        }
    }
}

TEST(CanvasScene, EdgesYieldToWiringAndWiringColoursByPort)
{
    ProjectDocument document;
    // Lamps 1..4 unrouted, 5..9 routed; edges chain each line.
    document.editableGraphs().push_back(lampLine(1, 1, {{0, 0}, {1, 0}, {2, 0}}));
    LightGraph mixed = lampLine(2, 4, {{0, 2}, {1, 2}, {2, 2}, {3, 2}});
    mixed.edges.editable(0).color = Color{10, 20, 30, 51, 99};
    document.editableGraphs().push_back(mixed);
    auto& controllers = document.editableControllers();
    controllers.push_back(controllerWithPorts(7));
    controllers[0].portRoutes[0] = {5, 6};
    controllers[0].portRoutes[6] = {6, 7};
    controllers.push_back(controllerWithPorts(2));
    controllers[1].portRoutes[1] = {99, 5, 123456, 7}; // unknown LampIds break the chain

    CanvasScene scene;
    scene.rebuild(document, false);
    EXPECT_TRUE(hasSegment(scene, 1, 2));
    EXPECT_TRUE(hasSegment(scene, 2, 3));
    EXPECT_FALSE(hasSegment(scene, 4, 5)); // one routed end
    EXPECT_FALSE(hasSegment(scene, 3, 4)); // lines are not joined

    EXPECT_EQ(segmentColor(scene, 5, 6), (Color{0x36, 0xA3, 0xED, 255, 0}));
    // The seventh port starts the palette again; every controller starts it afresh.
    EXPECT_EQ(segmentColor(scene, 6, 7), (Color{0x36, 0xA3, 0xED, 255, 0}));
    EXPECT_FALSE(hasSegment(scene, 5, 7));
    EXPECT_EQ(scene.edgePairs().size(), 4u);
    EXPECT_EQ(scene.edgeVertices().size(), 8u);

    const Color palette[] = {{0x36, 0xA3, 0xED, 255, 0}, {0xED, 0x99, 0x36, 255, 0}, {0x6F, 0xC7, 0x77, 255, 0},
                             {0xB9, 0x7E, 0xEB, 255, 0}, {0xED, 0x6A, 0x8C, 255, 0}, {0x5F, 0xCD, 0xDA, 255, 0}};
    for (int port = 0; port < 14; ++port)
        EXPECT_EQ(wiringColor(port), palette[port % 6]) << port;

    // Edge colours carry alpha, not white.
    ProjectDocument plain;
    LightGraph coloured = lampLine(1, 1, {{0, 0}, {1, 0}});
    coloured.edges.editable(0).color = Color{10, 20, 30, 51, 99};
    plain.editableGraphs().push_back(coloured);
    scene.rebuild(plain, false);
    EXPECT_EQ(segmentColor(scene, 1, 2), (Color{10, 20, 30, 51, 0}));

    // The timeline view draws no lines.
    scene.rebuild(document, true);
    EXPECT_TRUE(scene.edgePairs().empty());
}

TEST(CanvasScene, EdgesFindTheirEndsInLinesOfAnyIdOrder)
{
    ProjectDocument document;
    LightGraph graph;
    graph.id = 1;
    graph.layerId = kDefaultLampLayerId;
    for (const std::uint64_t id : {30u, 10u, 20u, 10u})
        graph.points.push_back(test::lamp(id, static_cast<double>(graph.points.size()), 0.0));
    graph.points.editable(3).lampId = 40;
    graph.edges = {{10, 20, {}}, {30, 10, {}}, {20, 77, {}}};
    document.editableGraphs().push_back(graph);
    CanvasScene scene;
    scene.rebuild(document, false);
    ASSERT_EQ(scene.edgePairs().size(), 2u);
    // Duplicate point ids resolve to the first lamp holding it.
    EXPECT_EQ(scene.edgePairs()[0].first, 1u);
    EXPECT_EQ(scene.edgePairs()[0].second, 2u);
    EXPECT_EQ(scene.edgePairs()[1].first, 0u);
    EXPECT_EQ(scene.edgePairs()[1].second, 1u);
}

TEST(CanvasScene, DisplayColourPrefersSelectionThenFrameAndAddsWhite)
{
    CanvasPoint point;
    point.color = Color{200, 50, 0, 128, 100};
    point.hasColorSlot = true;
    point.colorSlot = 1;
    EXPECT_EQ(displayColor(point, false, nullptr), (Color{255, 150, 100, 128, 100}));
    EXPECT_EQ(displayColor(point, true, nullptr), (Color{255, 255, 255, 255, 0}));
    const ColorList frame{{1, 2, 3, 255, 0}, {9, 8, 7, 200, 0}};
    EXPECT_EQ(displayColor(point, false, &frame), (Color{9, 8, 7, 200, 0}));
    EXPECT_EQ(displayColor(point, true, &frame), (Color{255, 255, 255, 255, 0}));
    point.colorSlot = 2; // beyond the frame: its own colour
    EXPECT_EQ(displayColor(point, false, &frame).r, 255);
    point.hasColorSlot = false;
    point.colorSlot = 0;
    EXPECT_EQ(displayColor(point, false, &frame).g, 150);
}

TEST(CanvasScene, HitTestUsesSixPixelsAndPrefersTheLaterVisitedPoint)
{
    ProjectDocument document;
    document.editableLayerSettings().layers.push_back(lampLayer("locked", true, true));
    document.editableBackgroundPoints().push_back(test::lamp(500, 100.0, 100.0));
    document.editableGraphs().push_back(lampLine(1, 1, {{0, 0}, {40, 0}}));
    document.editableGraphs().push_back(lampLine(2, 10, {{60, 0}}, "locked"));
    // Equal distances from (16, 30): one lamp in cell row 1, one in cell row 2.
    document.editableGraphs().push_back(lampLine(3, 20, {{16, 33}, {16, 27}}));
    // Same place twice: the higher index wins.
    document.editableGraphs().push_back(lampLine(4, 30, {{200, 200}, {200, 200}}));

    CanvasScene scene;
    scene.rebuild(document, false);
    const auto hitId = [&](QPointF world, double radius, bool timeline) -> std::optional<PointId> {
        const auto hit = scene.hitTest(world, radius, timeline);
        if (!hit)
            return std::nullopt;
        return scene.points()[*hit].id;
    };
    EXPECT_EQ(hitId({5, 0}, 6.0, false), PointId{1});
    EXPECT_EQ(hitId({0, 6}, 6.0, false), PointId{1}); // the edge of the circle counts
    EXPECT_FALSE(hitId({7, 0}, 6.0, false));
    EXPECT_EQ(hitId({34, 0}, 6.0, false), PointId{2}); // across a cell border
    EXPECT_FALSE(hitId({100, 100}, 6.0, false));       // background lamps are never hit
    EXPECT_FALSE(hitId({60, 0}, 6.0, false));          // locked in design view
    EXPECT_EQ(hitId({60, 0}, 6.0, true), PointId{10}); // but not in the timeline
    EXPECT_EQ(hitId({16, 30}, 6.0, false), PointId{20});
    EXPECT_EQ(hitId({200, 200}, 6.0, false), PointId{31});
    EXPECT_FALSE(hitId({0.3, 0}, 0.25, false));
    EXPECT_FALSE(CanvasScene().hitTest({0, 0}, 6.0, false));
}

TEST(CanvasScene, GridVisitsCellsRowByRowAndReportsPointsNearARectangle)
{
    ProjectDocument document;
    document.editableGraphs().push_back(
        lampLine(1, 1, {{-1, -1}, {100, -1}, {-1, 20}, {15.9, 15.9}, {16, 16}, {-1, -1}, {1e9, -1e9}}));
    CanvasScene scene;
    scene.rebuild(document, false);

    std::vector<std::size_t> visited;
    scene.grid().visitCells(-1, -1, 6, 1, [&](std::size_t i) { visited.push_back(i); });
    EXPECT_EQ(visited, (std::vector<std::size_t>{0, 5, 1, 3, 2, 4}));
    // A tall range walks the stored cells instead of every row, in the same order.
    visited.clear();
    scene.grid().visitCells(-1, -100000000, 6, 100000000, [&](std::size_t i) { visited.push_back(i); });
    EXPECT_EQ(visited, (std::vector<std::size_t>{0, 5, 1, 3, 2, 4}));

    std::vector<std::size_t> near;
    scene.visitPointsNear(QRectF(0, 0, 10, 10), [&](std::size_t i) { near.push_back(i); });
    std::sort(near.begin(), near.end());
    EXPECT_EQ(near, (std::vector<std::size_t>{0, 3, 5}));
}

TEST(CanvasScene, RectangleSelectsEditableLinePointsEdgesIncluded)
{
    ProjectDocument document;
    document.editableLayerSettings().layers.push_back(lampLayer("locked", true, true));
    document.editableBackgroundPoints().push_back(test::lamp(500, 5.0, 5.0));
    document.editableGraphs().push_back(lampLine(1, 1, {{0, 0}, {10, 10}, {10.01, 5}}));
    document.editableGraphs().push_back(lampLine(2, 10, {{5, 5}}, "locked"));
    CanvasScene scene;
    scene.rebuild(document, false);
    const auto selected = [&](const QRectF& world, bool timelineView) {
        CanvasSelection selection;
        selection.reset(scene.points().size());
        selection.insert(0); // a box adds to what is selected
        scene.selectPointsInRect(world, timelineView, selection);
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < selection.mask().size(); ++i)
            if (selection.contains(i))
                indices.push_back(i);
        EXPECT_EQ(selection.size(), indices.size());
        return indices;
    };
    EXPECT_EQ(selected(QRectF(QPointF(10, 10), QPointF(0, 0)), false), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(selected(QRectF(QPointF(0, 0), QPointF(10, 10)), true), (std::vector<std::size_t>{0, 1, 2, 4}));
}

TEST(CanvasScene, EdgePositionsFollowMovedPoints)
{
    ProjectDocument document;
    document.editableGraphs().push_back(lampLine(1, 1, {{0, 0}, {10, 0}}));
    CanvasScene scene;
    scene.rebuild(document, false);
    scene.mutablePoints()[1].x = 3.0;
    scene.mutablePoints()[1].y = 4.0;
    scene.refreshEdgePositions();
    EXPECT_FLOAT_EQ(scene.edgeVertices()[1].x, 3.0f);
    EXPECT_FLOAT_EQ(scene.edgeVertices()[1].y, 4.0f);
    EXPECT_FLOAT_EQ(scene.edgeVertices()[0].x, 0.0f);
}

// Three runs of segments on y = 0: a line of lamps at x = 0 .. 2048 fills two runs (meeting at
// x = 1024), a short second line at x = 100000 .. 100010 makes the third. A window sees the runs
// that reach into it, adjacent ones joined, and a run whose point is dragged into it follows.
TEST(CanvasScene, VisibleSegmentRangesLeaveOutOnlyRunsWhollyOutsideTheWindow)
{
    const std::size_t run = CanvasScene::kSegmentsPerRun;
    ProjectDocument document;
    LightGraph near;
    near.id = 1;
    near.layerId = kDefaultLampLayerId;
    for (std::size_t k = 0; k <= 2 * run; ++k)
        near.points.push_back(test::lamp(k + 1, static_cast<double>(k), 0.0));
    near.rebuildChainEdges();
    document.editableGraphs().push_back(near);
    LightGraph far;
    far.id = 2;
    far.layerId = kDefaultLampLayerId;
    for (std::size_t k = 0; k <= 10; ++k)
        far.points.push_back(test::lamp(5000 + k, 100000.0 + static_cast<double>(k), 0.0));
    far.rebuildChainEdges();
    document.editableGraphs().push_back(far);
    CanvasScene scene;
    scene.rebuild(document, false);
    ASSERT_EQ(scene.edgePairs().size(), 2 * run + 10);
    ASSERT_EQ(scene.segmentRunBounds().size(), 3u);

    using Ranges = std::vector<std::pair<std::int32_t, std::int32_t>>;
    const auto ranges = [&](double zoom, QPointF pan) {
        std::vector<VertexRange> out;
        scene.visibleSegmentRanges(zoom, pan, QSizeF(400, 300), out);
        Ranges pairs;
        for (const VertexRange& range : out)
            pairs.emplace_back(range.first, range.count);
        return pairs;
    };
    const auto full = static_cast<std::int32_t>(2 * run); // vertices of a run
    const std::int32_t last = 2 * 10;
    // Screen = world * zoom + pan; the window is 400 x 300.
    EXPECT_EQ(ranges(1.0, {0, 150}), (Ranges{{0, full}})) << "the first run alone";
    EXPECT_EQ(ranges(1.0, {-900, 150}), (Ranges{{0, 2 * full}})) << "two adjacent runs joined";
    EXPECT_EQ(ranges(1.0, {-1500, 150}), (Ranges{{full, full}}));
    EXPECT_EQ(ranges(1.0, {-99900, 150}), (Ranges{{2 * full, last}})) << "the short last run";
    EXPECT_EQ(ranges(1.0, {-50000, 150}), Ranges{}) << "nothing between the runs";
    // A line has width: a run a few pixels off an edge is still drawn, one further off is not.
    EXPECT_EQ(ranges(1.0, {405 - 1024, 150}), (Ranges{{0, 2 * full}}));
    EXPECT_EQ(ranges(1.0, {420 - 1024, 150}), (Ranges{{0, full}}));
    EXPECT_EQ(ranges(1.0, {0, -5}), (Ranges{{0, full}}));
    EXPECT_EQ(ranges(1.0, {0, -20}), Ranges{});
    EXPECT_EQ(ranges(0.001, {10, 150}), (Ranges{{0, 2 * full + last}})) << "zoomed out, one range";
    // Millions of pixels from the origin the transform rounds by more: a run ending 300 pixels
    // left of the window is still drawn there.
    EXPECT_EQ(ranges(1e4, {-2048e4 - 300, 150}), (Ranges{{full, full}}));

    scene.mutablePoints()[2 * run + 1 + 5].x = 10.0;
    scene.refreshEdgePositions();
    EXPECT_EQ(ranges(1.0, {0, 150}), (Ranges{{0, full}, {2 * full, last}}));
}

TEST(CanvasScene, LampVerticesCarryDisplayColoursAndRadius)
{
    ProjectDocument document;
    LightGraph graph = lampLine(1, 1, {{1, 2}, {3, 4}}, kDefaultLampLayerId, 2.5);
    graph.points.editable(0).color = Color{255, 0, 0, 255, 0};
    document.editableGraphs().push_back(graph);
    CanvasScene scene;
    scene.rebuild(document, false);
    CanvasSelection selection;
    selection.reset(scene.points().size());
    selection.insert(1);
    std::vector<LampPosition> positions(scene.points().size());
    std::vector<LampColor> colors(scene.points().size());
    const ColorList frame{{0, 0, 255, 255, 0}, {0, 255, 0, 255, 0}};
    writeLampPositions(positions, scene.points(), 0, scene.points().size());
    writeLampColors(colors, scene.points(), selection, &frame, 0, scene.points().size());
    ASSERT_EQ(positions.size(), 2u);
    ASSERT_EQ(colors.size(), 2u);
    EXPECT_FLOAT_EQ(positions[0].x, 1.0f);
    EXPECT_FLOAT_EQ(positions[0].radius, 2.5f);
    EXPECT_EQ(colors[0].blue, 255);
    EXPECT_EQ(colors[0].red, 0);
    EXPECT_EQ(colors[1].red, 255); // selected: white
    EXPECT_EQ(colors[1].green, 255);
}

} // namespace
} // namespace orvane

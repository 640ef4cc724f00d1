/*
 * Exercises the edits that copy, move, turn, mirror, delete and paste lamps, each applied directly
 * to a ProjectDocument. One copyLamps call serves both copying and moving: its flag decides
 * whether the transformed lamps go into a new line or replace the selected ones. Beyond positions,
 * the tests follow what must stay in step with the lamps, namely edges, curves, controller routes
 * and the colour slots of each frame. They also compare chunks and colour buffers with an earlier
 * copy of the document, to show that untouched data stays shared. Refusals are thrown and read
 * through errorOf.
 */
#include "model/BezierPath.h"
#include "model/LampCopy.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

using test::errorOf;
using test::heldEffect;
using test::lamp;
using test::line;

// Line 1 holds lamps 1 at (0,0) and 2 at (2,0).
ProjectDocument twoLamps()
{
    ProjectDocument doc;
    LightGraph graph = line(1, 1, 2);
    // Puts the middle of the pair at (1, 0), which the turned and mirrored cases rely on.
    graph.points.editable(1).x = 2.0;
    doc.editableGraphs().push_back(graph);
    return doc;
}

std::vector<QPointF> positions(const LightGraph& graph)
{
    std::vector<QPointF> result;
    // Nine decimals remove the remainders that sine and cosine leave, and adding 0.0 turns a
    // negative zero into a plain one.
    for (const LightPoint& p : graph.points)
        result.emplace_back(std::round(p.x * 1e9) / 1e9 + 0.0, std::round(p.y * 1e9) / 1e9 + 0.0);
    return result;
}

TEST(LampCopy, CopyTransformsIntoANewLine)
{
    struct Case {
        double dx, dy, angle;
        bool mirror;
        std::vector<QPointF> expected;
    };
    // Turning and mirroring work about the middle of the selection, (1, 0), not about the
    // coordinate origin. Lamp 1 is one unit left of it, so 90 degrees takes it to (1, -1), and the
    // mirror simply swaps the two lamps.
    const Case cases[] = {
        {5, 0, 0, false, {{5, 0}, {7, 0}}},
        {0, 0, 90, false, {{1, -1}, {1, 1}}},
        {0, 0, 0, true, {{2, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        ProjectDocument doc = twoLamps();
        copyLamps({1, 2}, doc, true, c.dx, c.dy, c.angle, c.mirror);
        ASSERT_EQ(doc.graphs->size(), 2u);
        const LightGraph& copy = (*doc.graphs)[1];
        EXPECT_EQ(copy.name, "副本");
        EXPECT_EQ(copy.id, 2);
        EXPECT_EQ(positions(copy), c.expected) << c.angle;
        EXPECT_EQ(copy.points[0].lampId, 3u);
        EXPECT_EQ(copy.points[0].id, 3u);
        EXPECT_EQ(copy.edges.size(), 1u);
        EXPECT_EQ(positions((*doc.graphs)[0]), (std::vector<QPointF>{{0, 0}, {2, 0}})) << "originals stay";
    }
}

TEST(LampCopy, MoveRotateMirrorInPlaceKeepFrames)
{
    ProjectDocument doc = twoLamps();
    doc.effects.push_back(heldEffect(1, 1, 1, 2));
    // Moving changes no lamp's slot, so the frame must keep the very same colour list and not
    // merely an equal one.
    const SharedColors colors = doc.effects[0].frames[0].payload.heldColors;
    copyLamps({2}, doc, false, 1, 1, 0, false);
    EXPECT_EQ(positions((*doc.graphs)[0]), (std::vector<QPointF>{{0, 0}, {3, 1}}));
    EXPECT_EQ(doc.effects[0].frames[0].payload.heldColors, colors);

    EXPECT_EQ(errorOf([&] { copyLamps({}, doc, false, 0, 0, 0, false); }), "请先选择灯点。");
    EXPECT_EQ(errorOf([&] { copyLamps({99}, doc, false, 0, 0, 0, false); }), "选中的灯点已不存在。");
    EXPECT_EQ(errorOf([&] { copyLamps({1}, doc, true, 1e9 + 1, 0, 0, false); }),
              "坐标或参数必须是有限数值，绝对值不超过 1e9。");
    // This offset is allowed in itself, unlike the one before. Lamp 2 stands at x = 3 after the
    // move above, so its copy would reach 1e9 + 2.
    EXPECT_EQ(errorOf([&] { copyLamps({2}, doc, true, 1e9 - 1, 0, 0, false); }),
              "坐标或参数必须是有限数值，绝对值不超过 1e9。");
}

// A move of many lamps runs its lines on several threads: lines wholly and partly selected, lamps
// selected out of order and lines left alone all end as a lamp-by-lamp move leaves them, and the
// previous version keeps its lamps.
TEST(LampCopy, AMoveOfManyLampsMovesEachSelectedLampOnce)
{
    ProjectDocument doc = test::wiredLines(120'000, 1000);
    // Every lamp of lines 0-59, every third of lines 60-99, none of the rest; backwards.
    std::vector<std::uint64_t> selection;
    // Filled in document order and left that way when the selection is reversed, so the check
    // below can walk it alongside the lamps.
    std::vector<std::pair<std::size_t, std::size_t>> moved;
    for (std::size_t l = 0; l < 100; ++l)
        for (std::size_t i = 0; i < 1000; ++i)
            if (l < 60 || i % 3 == 0) {
                selection.push_back((*doc.graphs)[l].points[i].lampId);
                moved.emplace_back(l, i);
            }
    std::reverse(selection.begin(), selection.end());
    const ProjectDocument before = doc;
    copyLamps(selection, doc, false, 3.0, -2.0, 0.0, false);

    std::size_t next = 0;
    for (std::size_t l = 0; l < doc.graphs->size(); ++l)
        for (std::size_t i = 0; i < 1000; ++i) {
            const LightPoint& was = (*before.graphs)[l].points[i];
            const LightPoint& now = (*doc.graphs)[l].points[i];
            // `next` points at the next lamp expected to have moved and advances when the walk
            // reaches it. A lamp moved twice would be off by 6 instead of 3, and a skipped one by
            // 0.
            const bool selected = next < moved.size() && moved[next] == std::make_pair(l, i);
            next += selected ? 1 : 0;
            ASSERT_EQ(now.x, was.x + (selected ? 3.0 : 0.0)) << l << " " << i;
            ASSERT_EQ(now.y, was.y + (selected ? -2.0 : 0.0)) << l << " " << i;
            ASSERT_EQ(now.lampId, was.lampId);
        }
    EXPECT_TRUE((*doc.graphs)[119].points.sharesChunksWith((*before.graphs)[119].points)) << "untouched lines stay shared";
}

TEST(LampCopy, CurvesFollowWholeSelections)
{
    // A fresh document for each case, because every call changes the one it is given. The curve
    // runs from (0, 0) to (2, 0) along the three lamps.
    auto curveDoc = [] {
        ProjectDocument doc;
        LightGraph graph = line(1, 1, 3);
        BezierPath path;
        path.nodes = {BezierNode{0, 0, 0, 0, 1, 0, 0}, BezierNode{2, 0, 1, 0, 2, 0, 0}};
        graph.bezier = path;
        doc.editableGraphs().push_back(graph);
        return doc;
    };
    ProjectDocument whole = curveDoc();
    copyLamps({1, 2, 3}, whole, true, 0, 10, 0, false);
    ASSERT_TRUE((*whole.graphs)[1].bezier.has_value());
    EXPECT_EQ((*whole.graphs)[1].bezier->nodes[1].y, 10.0);

    ProjectDocument partial = curveDoc();
    copyLamps({1, 2}, partial, true, 0, 10, 0, false);
    EXPECT_FALSE((*partial.graphs)[1].bezier.has_value());

    // The same rule holds in place: once only some lamps of a line turn, its curve no longer fits
    // them and is dropped.
    ProjectDocument rotateSome = curveDoc();
    copyLamps({1}, rotateSome, false, 0, 0, 45, false);
    EXPECT_FALSE((*rotateSome.graphs)[0].bezier.has_value());

    ProjectDocument rotateAll = curveDoc();
    copyLamps({1, 2, 3}, rotateAll, false, 0, 0, 90, false);
    ASSERT_TRUE((*rotateAll.graphs)[0].bezier.has_value());
    // The middle of the three lamps is (1, 0), so a quarter turn takes the curve's start from (0,
    // 0) to (1, -1).
    EXPECT_NEAR((*rotateAll.graphs)[0].bezier->nodes[0].y, -1.0, 1e-12);
}

TEST(LampCopy, CopyRespectsProjectCapacity)
{
    ProjectDocument doc = twoLamps();
    LightGraph grid;
    grid.id = 5;
    grid.layerId = kDefaultLampLayerId;
    // Together with the two lamps already present this makes exactly 2,000,000, so a single
    // further lamp is too many.
    grid.points.resize(1'999'998);
    for (std::size_t i = 0; i < grid.points.size(); ++i) {
        LightPoint& point = grid.points.editable(i);
        point.id = point.lampId = 100 + i;
    }
    doc.editableGraphs().push_back(std::move(grid));
    EXPECT_EQ(errorOf([&] { copyLamps({1}, doc, true, 1, 0, 0, false); }), "复制将超过工程容量。");
    EXPECT_EQ(errorOf([&] { copyLamps({1}, doc, false, 1, 0, 0, false); }), "") << "moving is allowed";
}

TEST(LampCopy, DeleteLamps)
{
    ProjectDocument doc;
    doc.editableGraphs() = {line(1, 1, 3), line(2, 4, 2), LightGraph{}};
    doc.editableGraph(2).id = 3;
    doc.editableGraph(1).edges.clear(); // rebuilt even though untouched
    ControllerRecord controller;
    controller.key = "c";
    controller.portCount = 2;
    controller.portRoutes = {{1, 2, 3}, {4, 5}};
    doc.editableControllers().push_back(controller);
    doc.effects.push_back(heldEffect(1, 1, 2, 5));
    // Copied by value before the deletion, so the old colours remain available to compare with.
    const ColorList before = *doc.effects[0].frames[1].payload.colors();

    // The id 777 belongs to no lamp and is ignored, whereas copyLamps refuses an unknown id.
    deleteLamps({1, 2, 3, 777}, doc);
    ASSERT_EQ(doc.graphs->size(), 1u) << "emptied and already empty lines go";
    EXPECT_EQ((*doc.graphs)[0].id, 2);
    EXPECT_EQ((*doc.graphs)[0].edges.size(), 1u);
    // The first port keeps an empty route instead of disappearing, so the second port's lamps stay
    // on the second port.
    EXPECT_EQ((*doc.controllers)[0].portRoutes, (std::vector<std::vector<std::uint64_t>>{{}, {4, 5}}));
    const ColorList after = *doc.effects[0].frames[1].payload.colors();
    ASSERT_EQ(after.size(), 2u);
    // Slots 0 to 2 went with the deleted lamps, so the old slots 3 and 4 move down to 0 and 1.
    EXPECT_EQ(after[0], before[3]);
    EXPECT_EQ(after[1], before[4]);
    EXPECT_EQ(doc.validate(), std::vector<std::string>{});
}

// Deleting a lamp of a long line copies only the chunks beside it: later lamps keep their chunks,
// the chain keeps its edges, frames read through a mapping of a few runs, and the document stays valid.
TEST(LampCopy, DeleteFromALongLineTouchesOnlyItsChunk)
{
    ProjectDocument doc;
    doc.editableGraphs() = {line(1, 1, 5000)};
    doc.effects.push_back(heldEffect(1, 1, 2, 5000));
    const ProjectDocument before = doc;
    const ColorList colors = *doc.effects[0].frames[1].payload.colors();

    deleteLamps({2501, 4000}, doc); // the lamps at 2500 and 3999
    const LightGraph& was = (*before.graphs)[0];
    const LightGraph& now = (*doc.graphs)[0];
    ASSERT_EQ(now.points.size(), 4998u);
    ASSERT_EQ(now.points.leafCount(), was.points.leafCount());
    std::size_t shared = 0;
    // Compares addresses: a chunk counts as shared only if both versions refer to the same object.
    // The two deleted lamps lie in different chunks, so exactly two must differ.
    for (std::size_t l = 0; l < now.points.leafCount(); ++l)
        shared += &now.points.leafAt(l) == &was.points.leafAt(l) ? 1u : 0u;
    EXPECT_EQ(shared, was.points.leafCount() - 2);
    EXPECT_TRUE(now.hasChainEdges());
    EXPECT_EQ(now.points[2500].lampId, 2502u);

    const ColorList after = *doc.effects[0].frames[1].payload.colors();
    ASSERT_EQ(after.size(), 4998u);
    for (std::size_t slot = 0; slot < after.size(); ++slot) {
        // Maps a new slot back to its old one. Slots from 2500 on skip one deleted lamp, and from
        // 3998 on they skip two: 3997 reads old slot 3998, and 3998 reads old slot 4000.
        const std::size_t old = slot < 2500 ? slot : slot < 3998 ? slot + 1 : slot + 2;
        ASSERT_EQ(after[slot], colors[old]) << slot;
    }
    EXPECT_EQ(doc.validate(), std::vector<std::string>{});

    // Deleting again reads through one mapping of the original frame, not a chain.
    deleteLamps({1}, doc);
    const auto* mapped = dynamic_cast<const MappedSource*>(doc.effects[0].frames[1].payload.source.get());
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->base().heldColors, before.effects[0].frames[1].payload.heldColors);
    EXPECT_EQ((*doc.effects[0].frames[1].payload.colors())[0], colors[1]);
}

TEST(LampCopy, PasteLines)
{
    ProjectDocument doc;
    LightGraph a = line(7, 1, 2);
    a.name = "A";
    a.layerId = "gone";
    LightGraph b = line(8, 3, 1);
    // The lines' own ids 7 and 8 are replaced by the next free ones, and the layer that doesn't
    // exist in this document is exchanged for the default lamp layer.
    pasteLines({a, b}, doc);
    ASSERT_EQ(doc.graphs->size(), 2u);
    EXPECT_EQ((*doc.graphs)[0].id, 1);
    EXPECT_EQ((*doc.graphs)[1].id, 2);
    EXPECT_EQ((*doc.graphs)[0].name, "A · 副本");
    // Counts bytes, not characters: in UTF-8 the middle dot takes two and each Chinese character
    // three, so 1 + 1 + 2 + 1 + 6 = 11.
    EXPECT_EQ((*doc.graphs)[0].name.size(), 11u);
    EXPECT_EQ((*doc.graphs)[0].layerId, "lamps-default");
    EXPECT_EQ((*doc.graphs)[0].controllerIndex, -1);
    EXPECT_EQ((*doc.graphs)[1].portIndex, -1);
    EXPECT_EQ((*doc.graphs)[0].points[0].id, 1u) << "point ids are kept";
    EXPECT_EQ((*doc.graphs)[1].points[0].lampId, 3u + 0u) << "lamp ids continue across lines";

    EXPECT_EQ(errorOf([&] { pasteLines({}, doc); }), "线路剪贴板为空。");
    EXPECT_EQ(errorOf([&] { pasteLines({a, LightGraph{}}, doc); }), "剪贴板包含空线路。");
    // A layer that exists but is locked refuses the paste. Only a missing one falls back to the
    // default.
    DesignLayer locked = DesignLayer::defaultLampLayer();
    locked.id = "locked";
    locked.locked = true;
    doc.editableLayerSettings().layers.push_back(locked);
    b.layerId = "locked";
    EXPECT_EQ(errorOf([&] { pasteLines({b}, doc); }), "粘贴目标图层隐藏或锁定。");
}

} // namespace
} // namespace orvane

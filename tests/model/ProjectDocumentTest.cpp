/*
 * Checks the project document as a value that is cheap to copy, along with the small types it is
 * made of. A copy shares its parts through pointers, and an editable accessor detaches the part it
 * returns, so older copies such as undo entries keep their state. Other tests cover the defaults,
 * the counts and next ids, the bounds of the lamps, the capacity of a controller and the validity
 * of a sampling profile. The last ones cover the chain of edges that joins the lamps of a line and
 * has to stay right when lamps are removed.
 */
#include "model/AnimationModel.h"
#include "model/FrameReadCache.h"
#include "model/ProjectDocument.h"
#include "model/TemplateMapping.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

using test::heldEffect;
using test::lamp;
using test::line;

// The top of the id range and of the sample count, used below to reach the overflow cases.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(ProjectDocument, NewProjectHasEveryDefault)
{
    const ProjectDocument doc;
    EXPECT_EQ(doc.width, 600.0);
    EXPECT_EQ(doc.height, 500.0);
    EXPECT_EQ(doc.pointDiameter, 1.0);
    EXPECT_EQ(doc.spacing, 1.0);
    EXPECT_EQ(doc.gridSpacing, 20.0);
    EXPECT_TRUE(doc.showGrid);
    EXPECT_FALSE(doc.snapToGrid);
    EXPECT_FALSE(doc.orthogonal);

    const SamplingProfile& profile = doc.samplingProfile;
    EXPECT_FALSE(profile.enabled);
    EXPECT_FALSE(profile.gridCenter);
    EXPECT_EQ(profile.left, 0.0);
    EXPECT_EQ(profile.top, 0.0);
    EXPECT_EQ(profile.width, 640.0);
    EXPECT_EQ(profile.height, 480.0);
    EXPECT_EQ(profile.gridStep, 20.0);
    EXPECT_EQ(profile.templateMapping, nullptr);

    // Even an empty project has all its parts allocated, so code may dereference them without a
    // null check. The template mapping above is the exception: null means there is none.
    ASSERT_TRUE(doc.frameCache && doc.animationAuthoring && doc.backgroundPoints && doc.graphs
                && doc.controllers && doc.layers);
    EXPECT_TRUE(doc.backgroundPoints->empty());
    EXPECT_TRUE(doc.graphs->empty());
    EXPECT_TRUE(doc.controllers->empty());
    EXPECT_TRUE(doc.effects.empty());
    EXPECT_TRUE(doc.animationAuthoring->assets.empty());
    EXPECT_TRUE(doc.animationAuthoring->compositions.empty());

    ASSERT_EQ(doc.layers->layers.size(), 1u);
    const DesignLayer& layer = doc.layers->layers.front();
    EXPECT_EQ(layer.id, "lamps-default");
    EXPECT_EQ(layer.name, "布灯层 1");
    EXPECT_EQ(layer.kind, DesignLayer::Lamps);
    EXPECT_TRUE(layer.visible);
    EXPECT_FALSE(layer.locked);
    EXPECT_EQ(layer.scale, 1.0);
    EXPECT_EQ(layer.opacity, 1.0);
    // The active layer is stored by id, so it has to match the id of the one layer that a new
    // project has.
    EXPECT_EQ(doc.layers->activeLampLayerId, "lamps-default");
    EXPECT_FALSE(doc.layers->showImagesInAnimation);
    EXPECT_FALSE(doc.layers->includeImagesInVideo);

    const ControllerRecord controller;
    EXPECT_EQ(controller.portCount, 1);
    EXPECT_EQ(controller.maxPixelsPerPort, 1024);
    // A total of 0 means that none is set, and the capacity then comes from the ports.
    EXPECT_EQ(controller.maxPixelsTotal, 0);

    const Color color;
    EXPECT_EQ(color, (Color{255, 255, 255, 255, 0}));
}

TEST(ProjectDocument, CopiesShareTheirPartsUntilOneIsEdited)
{
    ProjectDocument original;
    original.editableGraphs().push_back(line(1, 1, 3));
    // The arguments are the effect id, the first frame id, the number of frames and the colours
    // per frame: frames 1 and 2 with three colours each.
    original.effects.push_back(heldEffect(1, 1, 2, 3));

    ProjectDocument copy = original;
    EXPECT_EQ(copy.frameCache, original.frameCache);
    EXPECT_EQ(copy.graphs, original.graphs);
    EXPECT_EQ(copy.controllers, original.controllers);
    EXPECT_EQ(copy.layers, original.layers);
    EXPECT_EQ(copy.backgroundPoints, original.backgroundPoints);
    EXPECT_EQ(copy.animationAuthoring, original.animationAuthoring);
    // Frames are copied as heads; their colours are shared.
    EXPECT_EQ(copy.effects[0].frames[1].payload.heldColors, original.effects[0].frames[1].payload.heldColors);

    GraphList& lines = copy.editableGraphs();
    EXPECT_NE(copy.graphs, original.graphs);
    // Each level has to be made editable on the way down: the list, the line and its lamps. The
    // original shares all three, and its first lamp must stay at x 0.
    lines.editable(0).points.editable(0).x = 99.0;
    EXPECT_EQ((*original.graphs)[0].points[0].x, 0.0);

    // A second call on the sole owner does not copy again.
    const auto* before = copy.graphs.get();
    // The result is dropped on purpose, as only the pointer matters. Another copy of the list here
    // would also leave `lines` referring to the replaced one.
    copy.editableGraphs();
    EXPECT_EQ(copy.graphs.get(), before);

    // Only the edited part detached; every copy still reads through one cache.
    EXPECT_EQ(copy.controllers, original.controllers);
    ProjectDocument third = copy;
    EXPECT_EQ(third.frameCache, original.frameCache);

    // The other accessors detach the same way.
    copy.editableLayerSettings().activeLampLayerId = "other";
    copy.editableControllers().emplace_back();
    copy.editableBackgroundPoints().push_back(lamp(7, 1, 1));
    copy.editableAnimationAuthoring().compositions.emplace_back();
    // These checks read the original after all four edits of the copy. An accessor that wrote into
    // the shared part would show up here.
    EXPECT_EQ(original.layers->activeLampLayerId, "lamps-default");
    EXPECT_TRUE(original.controllers->empty());
    EXPECT_TRUE(original.backgroundPoints->empty());
    EXPECT_TRUE(original.animationAuthoring->compositions.empty());
}

TEST(ProjectDocument, SeparateDocumentsHaveSeparateCaches)
{
    const ProjectDocument a;
    const ProjectDocument b;
    // A cache is shared by copying a document, not by building two that happen to be equal.
    EXPECT_NE(a.frameCache, b.frameCache);
}

TEST(ProjectDocument, ResetToNewKeepsTheCacheAndLeavesSharersIntact)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, 4));
    doc.width = 10.0;
    doc.effects.push_back(heldEffect(1, 1, 1, 4));
    doc.editableLayerSettings().layers.push_back(DesignLayer{});
    // The copy shares its parts with the document, as an undo step would. It holds one line of
    // four lamps and two layers.
    const ProjectDocument undoEntry = doc;
    const auto cache = doc.frameCache;

    // The reset has to put new parts in place of the shared ones. Clearing them where they are
    // would empty the undo entry as well.
    doc.resetToNew();
    // The cache survives the reset, so the document and its older copies go on reading through the
    // same one.
    EXPECT_EQ(doc.frameCache, cache);
    EXPECT_TRUE(doc.graphs->empty());
    EXPECT_TRUE(doc.effects.empty());
    EXPECT_EQ(doc.width, 600.0);
    EXPECT_EQ(doc.layers->layers.size(), 1u);
    EXPECT_EQ(undoEntry.graphs->size(), 1u);
    EXPECT_EQ((*undoEntry.graphs)[0].points.size(), 4u);
    EXPECT_EQ(undoEntry.layers->layers.size(), 2u);
}

TEST(ProjectDocument, CountsAndColours)
{
    ProjectDocument doc;
    doc.editableBackgroundPoints().push_back(lamp(100, 0, 0));
    EXPECT_EQ(doc.pointCount(), 1u);
    EXPECT_EQ(doc.graphPointCount(), 0u);
    EXPECT_TRUE(doc.currentLampColors().empty());

    auto& lines = doc.editableGraphs();
    lines.push_back(line(1, 1, 2));
    lines.push_back(line(2, 3, 1));
    lines.editable(0).points.editable(1).color = Color{1, 2, 3, 4, 5};
    lines.editable(1).points.editable(0).color = Color{9, 9, 9, 9, 9};
    // The total is one background lamp plus three lamps on lines, while the next count leaves the
    // background out.
    EXPECT_EQ(doc.pointCount(), 4u);
    EXPECT_EQ(doc.graphPointCount(), 3u);
    // The colours come line by line and lamp by lamp, without the background lamp. Index 1 is thus
    // the second lamp of the first line, and index 2 the only lamp of the second line.
    const std::vector<Color> colors = doc.currentLampColors();
    ASSERT_EQ(colors.size(), 3u);
    EXPECT_EQ(colors[0], Color{});
    EXPECT_EQ(colors[1], (Color{1, 2, 3, 4, 5}));
    EXPECT_EQ(colors[2], (Color{9, 9, 9, 9, 9}));
}

TEST(ProjectDocument, TotalColorSamplesSaturates)
{
    ProjectDocument doc;
    EXPECT_EQ(doc.totalColorSamples(), 0u);
    doc.effects.push_back(heldEffect(1, 1, 3, 7));
    // Three frames of seven colours give 21 samples.
    EXPECT_EQ(doc.totalColorSamples(), 21u);

    auto source = std::make_shared<test::FixedSource>(ColorList{});
    TimelineEffect huge;
    huge.id = 2;
    for (std::uint64_t i = 0; i < 3; ++i) {
        AnimationFrame frame;
        frame.id = 10 + i;
        // Each frame declares about half the range without holding any colours. Two of them plus
        // the 21 samples from before already pass the maximum, so a plain sum would wrap to a
        // small number.
        frame.payload = FramePayload::fromSource(source, i, kMaxU64 / 2);
        huge.frames.push_back(frame);
    }
    doc.effects.push_back(huge);
    EXPECT_EQ(doc.totalColorSamples(), kMaxU64);
    EXPECT_EQ(source->reads.load(), 0) << "counting must not read frames";
}

TEST(ProjectDocument, NextEffectAndFrameIds)
{
    ProjectDocument doc;
    EXPECT_EQ(doc.nextEffectId(), 1u);
    EXPECT_EQ(doc.nextFrameId(), 1u);

    doc.effects.push_back(heldEffect(5, 40, 2, 1));
    doc.effects.push_back(heldEffect(3, 7, 1, 1));
    // The next id is one above the largest, 5, and not one above the last effect's 3.
    EXPECT_EQ(doc.nextEffectId(), 6u);
    // Frame ids are counted over all effects together: 40 and 41 in the first and 7 in the second
    // give 42.
    EXPECT_EQ(doc.nextFrameId(), 42u);

    doc.effects[1].frames[0].id = kMaxU64;
    // Nothing lies above the largest id, so the result is 0, which callers must treat as having no
    // id left. The first id of an empty document is 1, so the two cases differ.
    EXPECT_EQ(doc.nextFrameId(), 0u);
    doc.effects[0].id = kMaxU64;
    EXPECT_EQ(doc.nextEffectId(), 0u);
}

TEST(ProjectDocument, LampBounds)
{
    ProjectDocument doc;
    EXPECT_FALSE(doc.lampBounds().has_value());

    doc.editableBackgroundPoints().push_back(lamp(1, 5, 6, -3.0)); // only its centre counts
    auto bounds = doc.lampBounds();
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->minX, 5.0);
    EXPECT_EQ(bounds->maxX, 5.0);
    EXPECT_EQ(bounds->minY, 6.0);

    doc.editableGraphs().push_back(line(1, 2, 3, -2.0, 10.0)); // x -2..0 radius 0.5
    // The middle lamp gets a radius that is not a number. It must not spoil the result: the left
    // edge is still -2 - 0.5 = -2.5 and the lower edge 10 + 0.5 = 10.5.
    doc.editableGraph(0).points.editable(1).radius = std::numeric_limits<double>::quiet_NaN();
    bounds = doc.lampBounds();
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->minX, -2.5);
    // The background lamp at x 5 still sets this edge, as the line reaches only to 0.5.
    EXPECT_EQ(bounds->maxX, 5.0);
    EXPECT_EQ(bounds->minY, 6.0);
    EXPECT_EQ(bounds->maxY, 10.5);
}

TEST(ProjectDocument, ComputeLampBoundsCountsLineLampsOnly)
{
    ProjectDocument doc;
    doc.editableBackgroundPoints().push_back(lamp(1, 100, -100));
    EXPECT_FALSE(computeLampBounds(doc).has_value()); // a background lamp alone is no layout

    doc.editableGraphs().push_back(line(1, 2, 3, -2.0, 10.0)); // x -2..0 radius 0.5
    const std::optional<LampBounds> bounds = computeLampBounds(doc);
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->minX, -2.5);
    // The right edge is the last lamp at x 0 plus its radius of 0.5; the background lamp at x 100
    // has no part in it.
    EXPECT_EQ(bounds->maxX, 0.5);
    EXPECT_EQ(bounds->minY, 9.5);
    EXPECT_EQ(bounds->maxY, 10.5);
    EXPECT_EQ(doc.lampBounds()->maxX, 100.5); // the document's own bounds still see it
}

TEST(ProjectDocument, FindDesignLayerMatchesBytes)
{
    ProjectDocument doc;
    EXPECT_NE(doc.findDesignLayer("lamps-default"), nullptr);
    // Ids are compared exactly, including upper and lower case. A miss returns null, so callers
    // have to check before they use the layer.
    EXPECT_EQ(doc.findDesignLayer("Lamps-default"), nullptr);
    EXPECT_EQ(doc.findDesignLayer(""), nullptr);
}

TEST(ControllerRecord, TotalCapacity)
{
    struct Case {
        std::int32_t portCount;
        std::int32_t perPort;
        std::int32_t total;
        std::vector<std::int32_t> limits;
        std::int64_t expected;
    };
    // In the second row the limits give 500 + 1000 + 1000, and the fourth port, which has no
    // entry, adds another 1000. In the fourth row the ports alone would give 1 + 1 + 6 x 1024 =
    // 6146, so the total of 5000 is what holds.
    const Case cases[] = {
        {8, 1024, 0, {}, 8192},
        {4, 1000, 0, {500, 0, -1}, 3500},   // a limit below 1 falls back to the model
        {2, 1000, 0, {10, 20, 30}, 30},     // entries past portCount are ignored
        {8, 1024, 5000, {1, 1}, 5000},      // an explicit total wins
        {3, 100, -4, {}, 300},              // a negative total is not a total
    };
    for (const Case& c : cases) {
        ControllerRecord record;
        record.portCount = c.portCount;
        record.maxPixelsPerPort = c.perPort;
        record.maxPixelsTotal = c.total;
        record.portLampLimits = c.limits;
        EXPECT_EQ(record.totalCapacity(), c.expected) << c.portCount << " ports";
    }
}

TEST(SamplingProfile, Validity)
{
    SamplingProfile profile;
    EXPECT_TRUE(profile.isValid());
    profile.width = 0.0; // invalid whether or not the profile is enabled
    EXPECT_FALSE(profile.isValid());
    profile.width = 640.0;
    // The position has a range of its own: a huge but finite value is refused even though the size
    // is valid again.
    profile.left = 1e13;
    EXPECT_FALSE(profile.isValid());
    profile.left = 0.0;
    profile.gridStep = 1e-7;
    EXPECT_FALSE(profile.isValid());
    // The smallest grid step tried that still passes; 1e-7 just above is too small.
    profile.gridStep = 1e-6;
    EXPECT_TRUE(profile.isValid());

    auto mapping = std::make_shared<TemplateMapping>();
    mapping->kind = TemplateMapping::Continuous;
    mapping->columns = 4;
    mapping->rows = 4;
    // The cell belongs to lamp 1 and lies at column 2.5, between two whole columns, which decides
    // the checks that follow.
    mapping->cells.push_back(TemplateMappingCell{1, 0, 0, 2.5, 1});
    // The test keeps its own pointer to the mapping and changes it in place. Each later call of
    // isValid therefore has to look at the mapping again and cannot rely on an earlier answer.
    profile.templateMapping = mapping;
    EXPECT_TRUE(profile.isValid());
    mapping->kind = TemplateMapping::WholeCells;
    // A column of 2.5 is fine for a continuous mapping but not for whole cells, where moving it to
    // 2.0 makes the profile valid again.
    EXPECT_FALSE(profile.isValid());
    mapping->cells[0].column = 2.0;
    EXPECT_TRUE(profile.isValid());
    // Lamp id 0 stands for no lamp, so a cell that names it makes the whole profile invalid.
    mapping->cells[0].lampId = 0;
    EXPECT_FALSE(profile.isValid());
}

TEST(LightGraph, RebuildChainEdges)
{
    LightGraph graph = line(1, 10, 3);
    // Three lamps, 10 to 12, need two edges, each from one lamp to the next.
    ASSERT_EQ(graph.edges.size(), 2u);
    EXPECT_EQ(graph.edges[0].from, 10u);
    EXPECT_EQ(graph.edges[1].to, 12u);
    EXPECT_EQ(graph.edges[1].color, (Color{96, 116, 140, 255, 0}));
    graph.points.resize(1);
    // One lamp has no neighbour to join, so the rebuild must also drop the two edges left from
    // before.
    graph.rebuildChainEdges();
    EXPECT_TRUE(graph.edges.empty());
}

// Removing lamps keeps the default chain by changing the edges beside them: the result must equal
// the chain built afresh, for removals at either end, in runs, across chunks and of every lamp.
TEST(LightGraph, RemovingLampsKeepsTheDefaultChain)
{
    // Positions are indexes into the lamps, not ids, so the first lamp is 0 although its id is 10.
    // The empty list must change nothing, and the lambda at the end lists all 600 positions to
    // leave an empty line.
    const std::vector<std::vector<std::size_t>> removals = {
        {0}, {599}, {300}, {0, 1, 2}, {597, 598, 599}, {255, 256, 257}, {0, 599}, {1, 3, 5, 300, 301, 598},
        {}, [] {
            std::vector<std::size_t> all(600);
            for (std::size_t i = 0; i < all.size(); ++i)
                all[i] = i;
            return all;
        }()};
    for (const auto& positions : removals) {
        LightGraph graph = line(1, 10, 600);
        ASSERT_TRUE(graph.hasChainEdges());
        EXPECT_EQ(graph.eraseLampsAt(positions), positions.size());
        LightGraph fresh = graph;
        // The edges are emptied first, so the expected chain comes from the remaining lamps alone
        // and not from the edges under test.
        fresh.edges = std::vector<GraphEdge>{};
        fresh.rebuildChainEdges();
        EXPECT_EQ(graph.points.size(), 600 - positions.size());
        // Must hold before the loop, which reads both lists with the same index.
        ASSERT_EQ(graph.edges.size(), fresh.edges.size());
        for (std::size_t e = 0; e < fresh.edges.size(); ++e) {
            const GraphEdge& got = graph.edges[e];
            const GraphEdge& want = fresh.edges[e];
            ASSERT_TRUE(got.from == want.from && got.to == want.to && got.color == want.color)
                << positions.size() << " removed, edge " << e;
        }
    }

    // A line with edges of its own ends with the default chain too.
    LightGraph custom = line(1, 10, 5);
    // A single edge from the first lamp to the last, in a colour of its own, is not the default
    // chain.
    custom.edges = std::vector<GraphEdge>{{10, 14, Color{1, 2, 3, 255, 0}}};
    EXPECT_FALSE(custom.hasChainEdges());
    custom.eraseLampsAt({2});
    EXPECT_TRUE(custom.hasChainEdges());
    // Four lamps remain and need three edges, so the custom edge is gone after the removal.
    EXPECT_EQ(custom.edges.size(), 3u);

    // A remembered yes does not outlive a change of a point id.
    LightGraph renamed = line(1, 10, 5);
    // This call is also what makes the line remember the answer that the next edit has to cancel.
    ASSERT_TRUE(renamed.hasChainEdges());
    // The third lamp had id 12, which its two edges still name, so the chain no longer matches the
    // lamps.
    renamed.points.editable(2).id = 99;
    EXPECT_FALSE(renamed.hasChainEdges());
}

} // namespace
} // namespace orvane

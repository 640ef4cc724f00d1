/*
 * Checks the rules that keep lamp and line identities unique and colours attached to the right
 * lamp. Lamp ids are handed out above those in use, with 0 meaning not yet assigned, and running
 * out is an error rather than a wrap. Frames store colours by slot, so an edit to the lines
 * follows a fixed order: take graphLampOrder, change the lamps, then pass the old order to
 * checkColorCapacity, which refits the frames or refuses. The rest covers coordinate limits,
 * layers that may not be edited and the numbering of new lines.
 */
#include "model/LampIdentity.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

using test::errorOf;

using test::heldEffect;
using test::lamp;
using test::line;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(LampIdentity, NextLampIdCountsOnFromTheLargestInUse)
{
    ProjectDocument doc;
    EXPECT_EQ(doc.nextLampId(), 1u);

    doc.editableBackgroundPoints().push_back(lamp(500, 0, 0));
    EXPECT_EQ(doc.nextLampId(), 501u);

    // The point's own id counts as well as its LampId. Here 900 beats both the LampId 10 and the
    // background point's 500, giving 901.
    LightGraph graph = line(1, 1, 1);
    graph.points.editable(0).id = 900;
    graph.points.editable(0).lampId = 10;
    doc.editableGraphs().push_back(graph);
    EXPECT_EQ(doc.nextLampId(), 901u);

    // The last base that still leaves room for a next id. One higher must throw, although the
    // 64-bit value itself has not overflowed.
    doc.editableGraph(0).points.editable(0).lampId = kLastAssignableLampBase;
    EXPECT_EQ(doc.nextLampId(), kLastAssignableLampBase + 1);
    doc.editableGraph(0).points.editable(0).lampId = kLastAssignableLampBase + 1;
    EXPECT_EQ(errorOf([&] { doc.nextLampId(); }), "灯身份编号已耗尽。");
}

// Lamps without an id are numbered in line order, counting on from the largest LampId on any line.
// Unlike nextLampId, point ids and background points are left out, so 7 is followed by 8 and 9,
// not by 901 or 5001.
TEST(LampIdentity, AssignMissingLampIds)
{
    ProjectDocument doc;
    LightGraph first = line(1, 1, 2);
    first.points.editable(0).id = 900; // point ids play no part
    first.points.editable(0).lampId = 7;
    first.points.editable(1).lampId = 0;
    LightGraph second = line(2, 3, 1);
    second.points.editable(0).lampId = 0;
    doc.editableGraphs() = {first, second};
    doc.editableBackgroundPoints().push_back(lamp(5000, 0, 0));
    doc.editableBackgroundPoints()[0].lampId = 0;

    doc.assignMissingLampIds();
    EXPECT_EQ((*doc.graphs)[0].points[1].lampId, 8u);
    EXPECT_EQ((*doc.graphs)[1].points[0].lampId, 9u);
    EXPECT_EQ((*doc.backgroundPoints)[0].lampId, 0u) << "background points get no LampId";

    // Nothing missing: the shared line list is left alone.
    const ProjectDocument sharer = doc;
    doc.assignMissingLampIds();
    EXPECT_EQ(doc.graphs, sharer.graphs);

    ProjectDocument full;
    LightGraph nearEnd = line(1, 1, 3);
    // One id, kMaxU64, is left above this lamp while two lamps need one, so the call is refused.
    // With the last lamp removed, the remaining one takes that final id.
    nearEnd.points.editable(0).lampId = kMaxU64 - 1;
    nearEnd.points.editable(1).lampId = 0;
    nearEnd.points.editable(2).lampId = 0;
    full.editableGraphs().push_back(nearEnd);
    EXPECT_EQ(errorOf([&] { full.assignMissingLampIds(); }), "Persistent lamp identity range exhausted.");
    full.editableGraph(0).points.pop_back();
    full.assignMissingLampIds();
    EXPECT_EQ((*full.graphs)[0].points[1].lampId, kMaxU64);
}

TEST(LampIdentity, RequireFiniteCoordinate)
{
    EXPECT_NO_THROW(requireFiniteCoordinate(1e9));
    EXPECT_NO_THROW(requireFiniteCoordinate(-1e9));
    // The limit of 1e9 is inclusive, and nextafter gives the very next double above it. NaN needs
    // care in the check, since every ordered comparison with it is false and a plain "greater
    // than" test would let it through.
    const double values[] = {std::nextafter(1e9, 2e9), std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values)
        EXPECT_EQ(errorOf([&] { requireFiniteCoordinate(v); }), "坐标或参数必须是有限数值，绝对值不超过 1e9。") << v;
}

TEST(LampIdentity, FramesFollowLampChangesWithoutCopyingColours)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, 3));
    doc.effects.push_back(heldEffect(1, 1, 2, 3));
    // Holding the buffer keeps it alive, so its address can be compared and its colours read after
    // the edit.
    const SharedColors before = doc.effects[0].frames[1].payload.heldColors;

    // Delete the first lamp: slot i now reads the former slot i + 1.
    const auto order = graphLampOrder(doc);
    // The order must be taken before the edit. It is what ties each stored colour slot to a LampId
    // once the lamps have moved.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3}));
    LampList& points = doc.editableGraph(0).points;
    std::vector<LightPoint> remaining = points.toVector();
    remaining.erase(remaining.begin());
    points = std::move(remaining);
    checkColorCapacity(doc, order);
    const FramePayload& frame = doc.effects[0].frames[1].payload;
    ASSERT_EQ(frame.count(), 2u);
    EXPECT_EQ((*frame.colors())[0].r, (*before)[1].r);
    EXPECT_EQ((*frame.colors())[1].r, (*before)[2].r);
    // The old buffer is what the frame reads through; nothing new was stored.
    int buffers = 0;
    // Any buffer other than the old one adds 100, so a total of exactly 1 means the frame reads
    // through the old buffer and nothing else.
    frame.visitStorage([&](const void* id, std::uint64_t) { buffers += id == before.get() ? 1 : 100; });
    EXPECT_EQ(buffers, 1);

    // A new line shows opaque black in every frame.
    const auto order2 = graphLampOrder(doc);
    // The new lamps have ids 10 and 11, which are absent from order2. They take slots 2 and 3,
    // after the two survivors, and have no earlier colour to show.
    doc.editableGraphs().push_back(line(2, 10, 2));
    checkColorCapacity(doc, order2);
    for (const AnimationFrame& f : doc.effects[0].frames) {
        ASSERT_EQ(f.payload.count(), 4u);
        EXPECT_EQ((*f.payload.colors())[2], opaqueBlack());
        EXPECT_EQ((*f.payload.colors())[3], opaqueBlack());
    }
}

// A source that claims huge frames without holding them.
class CountOnlySource final : public FrameSource {
public:
    // The capacity check works from the counts alone, so no colours need to exist here. Reading
    // them would give null.
    SharedColors read(std::uint64_t) const override { return nullptr; }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}
};

TEST(LampIdentity, ColourCapacityLimit)
{
    auto source = std::make_shared<CountOnlySource>();
    auto documentWith = [&](std::uint64_t lamps, std::uint64_t frames) {
        ProjectDocument doc;
        LightGraph graph;
        graph.id = 1;
        graph.points.resize(lamps);
        for (std::uint64_t i = 0; i < lamps; ++i) {
            LightPoint& point = graph.points.editable(i);
            // Ids start at 1 because 0 would mark the lamp as having none.
            point.lampId = point.id = i + 1;
        }
        doc.editableGraphs().push_back(std::move(graph));
        TimelineEffect effect;
        effect.id = 1;
        effect.frames.resize(frames);
        for (std::uint64_t i = 0; i < frames; ++i)
            effect.frames[i].payload = FramePayload::fromSource(source, i, lamps);
        doc.effects.push_back(std::move(effect));
        return doc;
    };

    // 16,000 lamps × 1,000,000 frames is 16,000,000,000 colours, which is still accepted. One more
    // lamp adds a colour to every frame, another 1,000,000, and is refused.
    ProjectDocument ok = documentWith(16'000, 1'000'000);
    EXPECT_EQ(errorOf([&] { checkColorCapacity(ok, graphLampOrder(ok)); }), "");

    ProjectDocument tooMany = documentWith(16'000, 1'000'000);
    const auto order = graphLampOrder(tooMany);
    tooMany.editableGraph(0).points.push_back(lamp(99'999, 0, 0));
    EXPECT_EQ(errorOf([&] { checkColorCapacity(tooMany, order); }), "新造型将超过动画颜色容量，请减少灯数或帧数。");

    // The same order is passed again, as it still describes the lamps from before either edit.
    tooMany.editableGraphs().clear();
    EXPECT_EQ(errorOf([&] { checkColorCapacity(tooMany, order); }), "") << "removing every lamp is never refused";
    EXPECT_EQ(tooMany.effects[0].frames[0].payload.count(), 0u);
}

TEST(LampIdentity, EditableLayerGuard)
{
    ProjectDocument doc;
    DesignLayer locked = DesignLayer::defaultLampLayer();
    locked.id = "locked";
    locked.locked = true;
    DesignLayer hidden = DesignLayer::defaultLampLayer();
    hidden.id = "hidden";
    hidden.visible = false;
    doc.editableLayerSettings().layers.push_back(locked);
    doc.editableLayerSettings().layers.push_back(hidden);

    // The lines hold lamps 1 and 2 (open), 10 and 11 (locked), 20 and 21 (hidden), and 30, whose
    // layer does not exist.
    LightGraph open = line(1, 1, 2);
    LightGraph onLocked = line(2, 10, 2);
    onLocked.layerId = "locked";
    LightGraph onHidden = line(3, 20, 2);
    onHidden.layerId = "hidden";
    LightGraph onMissing = line(4, 30, 1);
    onMissing.layerId = "nowhere";
    doc.editableGraphs() = {open, onLocked, onHidden, onMissing};

    const std::string refused = "接线或编辑范围包含隐藏或锁定图层的灯。";
    // Lamp 777 is on no line and is passed over. Below, a single lamp on a blocked layer is enough
    // to refuse the whole selection, and a layer that cannot be found counts as blocked.
    EXPECT_EQ(errorOf([&] { requireEditableLampLayers(doc, {1, 2, 777}); }), "");
    EXPECT_EQ(errorOf([&] { requireEditableLampLayers(doc, {1, 11}); }), refused);
    EXPECT_EQ(errorOf([&] { requireEditableLampLayers(doc, {20}); }), refused);
    EXPECT_EQ(errorOf([&] { requireEditableLampLayers(doc, {30}); }), refused);

    doc.editableLayerSettings().activeLampLayerId = "locked";
    // The wording comes from the caller here, unlike the fixed message for a selection.
    EXPECT_EQ(errorOf([&] { requireActiveLampLayer(doc, "当前布灯图层已隐藏或锁定。"); }), "当前布灯图层已隐藏或锁定。");
}

TEST(LampIdentity, NewLineIdentities)
{
    ProjectDocument doc;
    EXPECT_EQ(nextLineId(doc), 0);
    EXPECT_EQ(firstPastedLineId(doc, 2), 1);

    // Negative line ids do not pull the numbering down: -5 + 1 would be -4, but new lines start at
    // 0 and pasted ones at 1.
    doc.editableGraphs().push_back(line(-5, 1, 1));
    EXPECT_EQ(nextLineId(doc), 0);
    EXPECT_EQ(firstPastedLineId(doc, 2), 1);

    // One id is left, enough for a single new line. Pasting two would need max and max + 1, so the
    // whole run is refused up front instead of overflowing on the second line.
    doc.editableGraph(0).id = std::numeric_limits<std::int32_t>::max() - 1;
    EXPECT_EQ(nextLineId(doc), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(errorOf([&] { firstPastedLineId(doc, 2); }), "线路身份已耗尽。");
    doc.editableGraph(0).id = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(errorOf([&] { nextLineId(doc); }), "线路身份已耗尽。");
}

} // namespace
} // namespace orvane

#include "tools/DxfImportError.h"
#include "tools/DxfSpatialIndex.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

LampIndexItem item(std::uint64_t index, LampBox box, LampItemKind kind = LampItemKind::Segment)
{
    return LampIndexItem{box, index, kind};
}

LampBox square(float x, float y, float size = 1.0f) { return LampBox{x, y, x + size, y + size}; }

std::vector<std::uint64_t> indices(const std::vector<LampIndexItem>& items)
{
    std::vector<std::uint64_t> out;
    for (const LampIndexItem& i : items)
        out.push_back(i.index);
    return out;
}

std::vector<std::uint64_t> query(const LampSpatialIndex& index, LampBox box, LampItemKind kind = LampItemKind::Segment)
{
    TraversalBudget budget = TraversalBudget::forObjects(0);
    std::vector<std::uint64_t> out;
    index.query(box, kind, out, budget);
    return out;
}

TEST(DxfSpatialIndex, NinthItemSplitsALeafAndSinksOrStraddles)
{
    for (const bool straddles : {false, true}) {
        SCOPED_TRACE(straddles ? "straddling" : "fitting");
        LampSpatialIndex index(LampBox{0, 0, 100, 100});
        for (std::uint64_t i = 0; i < 8; ++i)
            index.insert(item(i, square(60, 60)));
        EXPECT_TRUE(index.root().isLeaf());
        index.insert(item(8, straddles ? square(45, 10, 10) : square(70, 10)));
        const LampIndexNode& root = index.root();
        ASSERT_FALSE(root.isLeaf());
        const auto& children = *root.children;
        EXPECT_EQ(children[0].box.maxX, 50.0f);
        EXPECT_EQ(children[3].box.minY, 50.0f);
        EXPECT_EQ(children[1].depth, 1);
        if (straddles) {
            EXPECT_EQ(indices(root.items), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
        } else {
            EXPECT_EQ(root.items.size(), 8u); // the first eight stay where they are
            EXPECT_EQ(indices(children[1].items), std::vector<std::uint64_t>{8});
        }
    }
}

TEST(DxfSpatialIndex, ItemCoveringTheRootNeverLeavesIt)
{
    const LampBox whole{0, 0, 100, 100};
    LampSpatialIndex index(whole);
    for (std::uint64_t i = 0; i < 20; ++i)
        index.insert(item(i, i % 2 ? whole : square(1, 1)));
    const LampIndexNode& root = index.root();
    for (const LampIndexItem& i : root.items)
        EXPECT_TRUE(i.index < 8 || i.index % 2 == 1);
    EXPECT_EQ(root.items.size(), 8u + 6u);
}

TEST(DxfSpatialIndex, DeepNodesTakeAnyNumberOfItems)
{
    LampSpatialIndex index(LampBox{0, 0, 1, 1});
    for (std::uint64_t i = 0; i < 1000; ++i)
        index.insert(item(i, LampBox{0, 0, 0, 0}));
    const LampIndexNode* node = &index.root();
    while (!node->isLeaf()) {
        EXPECT_EQ(node->items.size(), 8u);
        node = &(*node->children)[0];
    }
    EXPECT_EQ(node->depth, 32);
    EXPECT_EQ(node->items.size(), 1000u - 8u * 32u);
    EXPECT_EQ(query(index, LampBox{0, 0, 0, 0}).size(), 1000u);
}

TEST(DxfSpatialIndex, AnswersComeInPreOrderWithEdgesTouching)
{
    LampSpatialIndex index(LampBox{0, 0, 100, 100});
    for (std::uint64_t i = 0; i < 8; ++i) // fill the root with items in child 3's quarter
        index.insert(item(i, square(60, 60)));
    index.insert(item(8, square(60, 60)));  // child 3
    index.insert(item(9, square(10, 10)));  // child 0
    index.insert(item(10, square(45, 45, 10))); // straddles: root
    index.insert(item(11, square(60, 10)));  // child 1
    index.insert(item(12, square(10, 10), LampItemKind::Circle));
    EXPECT_EQ(query(index, LampBox{0, 0, 100, 100}),
              (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 10, 9, 11, 8}));
    EXPECT_EQ(query(index, LampBox{0, 0, 100, 100}, LampItemKind::Circle), std::vector<std::uint64_t>{12});
    EXPECT_EQ(query(index, LampBox{11, 11, 30, 30}), std::vector<std::uint64_t>{9}); // corner touch
    EXPECT_TRUE(query(index, LampBox{11.5f, 11.5f, 30, 30}).empty());
}

TEST(DxfSpatialIndex, EveryVisitedNodeAndExaminedItemTakesAUnit)
{
    LampSpatialIndex index(LampBox{0, 0, 100, 100});
    for (std::uint64_t i = 0; i < 4; ++i)
        index.insert(item(i, square(10, 10), i < 2 ? LampItemKind::Segment : LampItemKind::Circle));
    TraversalBudget budget{6, 6, 4};
    std::vector<std::uint64_t> out;
    index.query(LampBox{0, 0, 50, 50}, LampItemKind::Circle, out, budget); // 1 node + 4 items
    EXPECT_EQ(out, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(budget.remaining, 1u);
    index.query(LampBox{190, 190, 195, 195}, LampItemKind::Circle, out, budget); // the root misses: 1 unit
    EXPECT_EQ(budget.remaining, 0u);
    try {
        index.query(LampBox{190, 190, 195, 195}, LampItemKind::Circle, out, budget);
        ADD_FAILURE() << "no work limit";
    } catch (const detail::ImportError& error) {
        EXPECT_STREQ(error.what(), "Lamp DXF exceeds the traversal work limit (6 units for 4 LINE/CIRCLE objects). "
                                   "This guards against repeated overlapping wiring; check for duplicated LINE "
                                   "segments at the same position.");
    }
}

TEST(DxfSpatialIndex, BudgetLimitGrowsWithObjects)
{
    EXPECT_EQ(TraversalBudget::forObjects(0).limit, 100'000'000u);
    EXPECT_EQ(TraversalBudget::forObjects(12'500).limit, 100'000'000u);
    EXPECT_EQ(TraversalBudget::forObjects(20'000).limit, 160'000'000u);
    EXPECT_EQ(TraversalBudget::forObjects(20'000).remaining, 160'000'000u);
}

TEST(DxfSpatialIndex, BoxesAreSinglePrecision)
{
    const LampBox segment = segmentBox(LampSegment{10, 2, 0.1, 5});
    EXPECT_EQ(segment.minX, 0.1f);
    EXPECT_EQ(segment.maxX, 10.0f);
    EXPECT_EQ(segment.minY, 2.0f);
    const LampBox circle = circleBox(LampCircle{1, 1, 0.3});
    EXPECT_EQ(circle.minX, static_cast<float>(1 - 0.3));
    EXPECT_EQ(circle.maxY, static_cast<float>(1.3));
}

} // namespace
} // namespace orvane

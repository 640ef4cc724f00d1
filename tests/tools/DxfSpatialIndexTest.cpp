/*
 * Checks where a quadtree of lamp boxes puts its items, in which order it answers box queries and
 * how much work it charges for them. Small trees are filled through insert, then inspected from
 * root() or queried against a TraversalBudget that throws once it is used up. The placement tests
 * explain the later ones, because the expected query orders and costs follow from where items end
 * up. The last test drives two indexes, one searching crowded nodes and one scanning them, through
 * the same random steps and compares answers and remaining budgets as text.
 */
#include "tools/DxfImportError.h"
#include "tools/DxfSpatialIndex.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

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

// Even for 0 objects the budget is 100,000,000 units, so the small trees here are answered without
// reaching the limit. The result keeps the order in which the index reported the items, which some
// tests compare exactly.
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
        // Eight items fill the root without splitting it, although each of them would fit a
        // quarter of it.
        for (std::uint64_t i = 0; i < 8; ++i)
            index.insert(item(i, square(60, 60)));
        EXPECT_TRUE(index.root().isLeaf());
        // The ninth insert splits the root. A box from x 45 to 55 crosses the split line at 50 and
        // stays in the root, while one from x 70 to 71 and y 10 to 11 fits child 1.
        index.insert(item(8, straddles ? square(45, 10, 10) : square(70, 10)));
        const LampIndexNode& root = index.root();
        ASSERT_FALSE(root.isLeaf());
        const auto& children = *root.children;
        // Children are numbered with x changing first: child 0 has low x and low y, child 1 high x
        // and low y, child 3 high x and high y.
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
    // Items 0 to 7 stay in the root because they came before the split. Of items 8 to 19, the six
    // small even ones sink, while the six odd ones cover the root and fit no child, which leaves 8
    // + 6 = 14 here.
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
    // Identical points cannot be parted by splitting, so each split only passes the overflow one
    // level down. Splitting ends at depth 32: depths 0 to 31 keep 8 items each, 256 together, and
    // the last node takes the other 744.
    for (std::uint64_t i = 0; i < 1000; ++i)
        index.insert(item(i, LampBox{0, 0, 0, 0}));
    const LampIndexNode* node = &index.root();
    // Child 0 is the one to follow because the items lie in the low corner of every level.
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
    // A node gives its own items before its children, and the children follow in number order. The
    // root gives 0 to 7 and then 10, child 0 gives 9, child 1 gives 11 and child 3 gives 8. Item
    // 12 lies in child 0 too but is of the other kind.
    EXPECT_EQ(query(index, LampBox{0, 0, 100, 100}),
              (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 10, 9, 11, 8}));
    EXPECT_EQ(query(index, LampBox{0, 0, 100, 100}, LampItemKind::Circle), std::vector<std::uint64_t>{12});
    // Item 9 ends at 11 on both axes, so a box that starts at 11 shares a single point with it and
    // still finds it. Starting at 11.5 leaves a gap.
    EXPECT_EQ(query(index, LampBox{11, 11, 30, 30}), std::vector<std::uint64_t>{9}); // corner touch
    EXPECT_TRUE(query(index, LampBox{11.5f, 11.5f, 30, 30}).empty());
}

TEST(DxfSpatialIndex, EveryVisitedNodeAndExaminedItemTakesAUnit)
{
    LampSpatialIndex index(LampBox{0, 0, 100, 100});
    // Two kinds share one leaf to show that a unit is charged for each examined item, not for each
    // match: the circle query pays for all four items and returns two.
    for (std::uint64_t i = 0; i < 4; ++i)
        index.insert(item(i, square(10, 10), i < 2 ? LampItemKind::Segment : LampItemKind::Circle));
    // Limit and remaining start equal at 6, and the 4 is the object count quoted in the error
    // text. The first query leaves 1 unit, the second leaves 0, and the third has nothing to pay
    // for the root with.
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

// The limit is 8,000 units per object but at least 100,000,000. Both rules meet at 12,500 objects,
// and 20,000 objects give 160,000,000.
TEST(DxfSpatialIndex, BudgetLimitGrowsWithObjects)
{
    EXPECT_EQ(TraversalBudget::forObjects(0).limit, 100'000'000u);
    EXPECT_EQ(TraversalBudget::forObjects(12'500).limit, 100'000'000u);
    EXPECT_EQ(TraversalBudget::forObjects(20'000).limit, 160'000'000u);
    EXPECT_EQ(TraversalBudget::forObjects(20'000).remaining, 160'000'000u);
}

TEST(DxfSpatialIndex, BoxesAreSinglePrecision)
{
    // The segment runs from x 10 back to 0.1, so the box has to sort the ends before it narrows
    // them to float.
    const LampBox segment = segmentBox(LampSegment{10, 2, 0.1, 5});
    EXPECT_EQ(segment.minX, 0.1f);
    EXPECT_EQ(segment.maxX, 10.0f);
    EXPECT_EQ(segment.minY, 2.0f);
    const LampBox circle = circleBox(LampCircle{1, 1, 0.3});
    // The edge is computed in double and narrowed once at the end. Narrowing the radius first
    // could round to a different float.
    EXPECT_EQ(circle.minX, static_cast<float>(1 - 0.3));
    EXPECT_EQ(circle.maxY, static_cast<float>(1.3));
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// Items a wiring drawing puts in a quadtree: small lamps and wire ends, long wires that cross
// split lines and pile up high in the tree, and stacks of identical items that sink to depth 32.
std::vector<LampIndexItem> crowdedItems(std::mt19937& random)
{
    std::uniform_real_distribution<float> where(0.0f, 1000.0f);
    std::vector<LampIndexItem> items;
    const auto add = [&](LampBox box) {
        const auto kind = random() % 3 == 0 ? LampItemKind::Circle : LampItemKind::Segment;
        // The index is the list size before the push, so it equals the item's position and is
        // unique within a drawing.
        items.push_back(LampIndexItem{box, items.size(), kind});
    };
    for (int i = 0; i < 3000; ++i) {
        const float x = where(random);
        const float y = where(random);
        switch (random() % 5) {
        case 0: // a wire across the whole plan
            add(random() % 2 ? LampBox{0.0f, y, 1000.0f, y} : LampBox{x, 0.0f, x, 1000.0f});
            break;
        case 1: // a medium wire
            add(LampBox{x, y, std::min(1000.0f, x + where(random) / 4), y});
            // The wire is up to 250 long and is cut at 1000, the far edge of the root box used by
            // the test.
            break;
        case 2: // a stack of identical items
            // About one in five of the 3,000 rounds lands here, so roughly 12,000 items share the
            // centre point of the plan.
            for (int k = 0; k < 20; ++k)
                add(LampBox{500.0f, 500.0f, 500.0f, 500.0f});
            break;
        default:
            add(LampBox{x - 3.0f, y - 3.0f, x + 3.0f, y + 3.0f});
        }
    }
    return items;
}

// One step of a random query session, done the same way on two indexes; its outcome in text.
std::string outcome(const std::function<std::optional<std::uint64_t>()>& step, const TraversalBudget& budget)
{
    try {
        const auto answer = step();
        // The units left are read after the step has run, so the budget passed in must be the one
        // the step spends from. With both in one string, a single comparison covers the answer and
        // its cost.
        return (answer ? std::to_string(*answer) : std::string("end")) + " @" + std::to_string(budget.remaining);
    } catch (const detail::ImportError&) {
        return "limit @" + std::to_string(budget.remaining);
    }
}

TEST(DxfSpatialIndex, CrowdedNodesAnswerAndSpendExactlyAsAScan)
{
    // The same items in an index that searches crowded nodes and in one that scans every node:
    // every answer, every budget figure after every step and every limit hit must agree.
    constexpr unsigned kSeed = 515;
    // One generator runs through all drawings and sessions, so replaying a failure means running
    // everything before it as well.
    std::mt19937 random(kSeed);
    for (int drawing = 0; drawing < 6; ++drawing) {
        const std::vector<LampIndexItem> items = crowdedItems(random);
        LampSpatialIndex searched(LampBox{0, 0, 1000, 1000});
        LampSpatialIndex scanned(LampBox{0, 0, 1000, 1000}, kNeverCrowded);
        for (const LampIndexItem& item : items) {
            searched.insert(item);
            scanned.insert(item);
        }
        for (int session = 0; session < 40; ++session) {
            // Budgets from a few units, so sessions end at the limit, to plenty.
            const std::uint64_t units = random() % 2 ? 1 + random() % 2000 : 1'000'000;
            // Each index spends its own copy of the same allowance, so a difference in cost shows
            // up at the step that caused it.
            TraversalBudget budgets[2] = {{units, units, 1}, {units, units, 1}};
            std::vector<LampIndexCursor> cursors[2];
            for (int op = 0; op < 200; ++op) {
                // All random values of a step are drawn before the loop over the two sides.
                // Drawing inside that loop would give the indexes different steps.
                const std::uint64_t choice = random() % 10;
                const LampItemKind kind = random() % 2 ? LampItemKind::Circle : LampItemKind::Segment;
                const auto coordinate = [&] { return static_cast<double>(random() % 1000); };
                const LampBox box = random() % 2 ? toleranceBox(coordinate(), coordinate(),
                                                                0.1 + static_cast<double>(random() % 5))
                                                 : items[random() % items.size()].box;
                const std::size_t pick = random();
                std::string results[2];
                for (int side = 0; side < 2; ++side) {
                    const LampSpatialIndex& index = side == 0 ? searched : scanned;
                    TraversalBudget& budget = budgets[side];
                    auto& open = cursors[side];
                    // With no cursor open the step becomes an open, so the modulo and pop_back
                    // below have a cursor to work on. Otherwise 0 to 2 open one without spending
                    // budget, 3 to 7 advance one, 8 runs a whole query and 9 closes the newest.
                    if (choice < 3 || open.empty()) {
                        open.push_back(index.cursor(box, kind)); // a new step of a wiring walk
                        results[side] = "opened";
                    } else if (choice < 8) {
                        results[side] = outcome([&] { return open[pick % open.size()].next(budget); }, budget);
                    } else if (choice < 9) {
                        std::vector<std::uint64_t> all;
                        results[side] = outcome([&]() -> std::optional<std::uint64_t> {
                            index.query(box, kind, all, budget);
                            return all.size();
                        }, budget);
                    } else {
                        results[side] = outcome([&]() -> std::optional<std::uint64_t> {
                            // The tick comes first, so at the limit it throws before the cursor is
                            // removed.
                            budget.tick();
                            open.pop_back();
                            return 0;
                        }, budget);
                    }
                }
                ASSERT_EQ(results[0], results[1]) << "seed " << kSeed << " drawing " << drawing << " session "
                                                  << session << " step " << op;
                // Checking one side is enough, because ASSERT_EQ leaves the test when the two
                // differ.
                if (results[0].starts_with("limit"))
                    break;
            }
        }
    }
}

} // namespace
} // namespace orvane

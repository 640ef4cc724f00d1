#include "model/ChunkedList.h"
#include "model/LeafArena.h"
#include "model/PageWarmer.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using List = ChunkedList<int>;

bool inBlock(const List::Leaf& leaf)
{
    const LeafBlock* block = leaf.get_allocator().block();
    return block && !leaf.empty() && block->holds(leaf.data());
}

// `count` lists of `items` items each, made in an arena that is gone when this returns.
std::vector<List> arenaLists(std::size_t count, std::size_t items)
{
    std::vector<List> lists(count);
    LeafArena arena;
    for (std::size_t i = 0; i < count; ++i) {
        auto leaf = arena.makeLeaf<int>(items);
        for (std::size_t k = 0; k < items; ++k)
            leaf->push_back(static_cast<int>(i * 1000 + k));
        lists[i].assignLeaf(std::move(leaf));
    }
    return lists;
}

std::vector<int> expected(std::size_t list, std::size_t items)
{
    std::vector<int> values(items);
    std::iota(values.begin(), values.end(), static_cast<int>(list * 1000));
    return values;
}

// Leaves made in an arena behave as any other once the arena is gone: copies and edits go to the
// heap, and the original never sees a copy's write.
TEST(LeafArena, ListsOfArenaLeavesEditLikeAnyOther)
{
    std::vector<List> lists = arenaLists(6, 3);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        ASSERT_EQ(lists[i].toVector(), expected(i, 3));
        EXPECT_TRUE(inBlock(lists[i].leafAt(0)));
    }

    List copy = lists[0];
    copy.editable(1) = -1;
    EXPECT_EQ(lists[0].toVector(), expected(0, 3));
    EXPECT_EQ(copy.toVector(), (std::vector<int>{0, -1, 2}));
    EXPECT_FALSE(inBlock(copy.leafAt(0)));
    EXPECT_TRUE(inBlock(lists[0].leafAt(0)));

    // A leaf held once is edited where it lies; growing it moves it to the heap.
    lists[1].editable(0) = 7;
    EXPECT_TRUE(inBlock(lists[1].leafAt(0)));
    for (int k = 0; k < 300; ++k)
        lists[1].push_back(k);
    EXPECT_EQ(lists[1].size(), 303u);
    EXPECT_EQ(lists[1][0], 7);
    EXPECT_EQ(lists[1][302], 299);
    EXPECT_FALSE(inBlock(lists[1].leafAt(0)));

    EXPECT_EQ(lists[2].eraseAt({0, 2}), 2u);
    EXPECT_EQ(lists[2].toVector(), std::vector<int>{2001});
    EXPECT_EQ(lists[3].eraseIf([](int value) { return value == 3001; }), 1u);
    EXPECT_EQ(lists[3].toVector(), (std::vector<int>{3000, 3002}));
    lists[4].pop_back();
    EXPECT_EQ(lists[4].toVector(), (std::vector<int>{4000, 4001}));
    lists[5] = std::vector<int>{1, 2};
    EXPECT_EQ(lists[5].toVector(), (std::vector<int>{1, 2}));
    EXPECT_EQ(lists[5], (List{1, 2}));
}

// A block goes back to the system with the last leaf in it, on whichever thread that goes.
TEST(LeafArena, BlocksGoBackWithTheirLastLeaf)
{
    const std::size_t before = LeafBlock::liveCount();
    { LeafArena unused; }
    EXPECT_EQ(LeafBlock::liveCount(), before);

    // 256 ints and a header a leaf: a block holds under 2,000 of them.
    std::vector<List> lists = arenaLists(5000, 256);
    const std::size_t blocks = LeafBlock::liveCount() - before;
    EXPECT_GE(blocks, 3u);
    EXPECT_LE(blocks, 4u);

    // Leaves dropped while their arena lives, and an arena outlived by none of its leaves.
    {
        LeafArena arena;
        std::vector<std::shared_ptr<List::Leaf>> leaves;
        for (int i = 0; i < 3000; ++i)
            leaves.push_back(arena.makeLeaf<int>(256));
        leaves.resize(1000);
        EXPECT_EQ(LeafBlock::liveCount(), before + blocks + 2);
        leaves.clear();
    }
    EXPECT_EQ(LeafBlock::liveCount(), before + blocks);

    List first = lists.front();
    List last = lists.back();
    lists.clear();
    EXPECT_EQ(LeafBlock::liveCount(), before + 2);
    EXPECT_EQ(first.toVector(), expected(0, 256));
    std::thread([moved = std::move(last)]() mutable { moved.clear(); }).join();
    EXPECT_EQ(LeafBlock::liveCount(), before + 1);
    first = List();
    EXPECT_EQ(LeafBlock::liveCount(), before);
}

TEST(LeafArena, ALeafLargerThanABlockTakesTheHeap)
{
    LeafArena arena;
    auto leaf = arena.makeLeaf<int>(std::size_t{1} << 20);
    leaf->resize(10, 4);
    EXPECT_FALSE(inBlock(*leaf));
    auto small = arena.makeLeaf<int>(4);
    small->push_back(1);
    EXPECT_TRUE(inBlock(*small));
}

// The warmer only faults memory in: what the filler writes stays, however the two interleave.
TEST(PageWarmer, WarmedMemoryKeepsWhatIsWritten)
{
    constexpr std::size_t kBytes = std::size_t{24} << 20;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBytes]);
    PageWarmer warmer;
    WarmedFill fill(&warmer, buffer.get(), kBytes);
    for (std::size_t at = 0; at < kBytes; at += 1024) {
        fill.filled(at + 1024);
        for (std::size_t k = at; k < at + 1024; ++k)
            buffer[k] = static_cast<unsigned char>(k * 7 + 3);
    }
    warmer.stop();
    warmer.warm(buffer.get(), kBytes); // ignored once stopped
    warmer.stop();
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < kBytes; ++k)
        wrong += buffer[k] != static_cast<unsigned char>(k * 7 + 3) ? 1u : 0u;
    EXPECT_EQ(wrong, 0u);
}

} // namespace
} // namespace orvane

#include "model/ChunkedList.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane {
namespace {

using List = ChunkedList<int>;

std::vector<int> items(const List& list) { return list.toVector(); }

std::vector<int> iota(int count, int first = 0)
{
    std::vector<int> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        values[static_cast<std::size_t>(i)] = first + i;
    return values;
}

// Leaves the two lists share, by position.
std::size_t sharedLeaves(const List& a, const List& b)
{
    std::size_t shared = 0;
    for (std::size_t l = 0; l < std::min(a.leafCount(), b.leafCount()); ++l)
        shared += &a.leafAt(l) == &b.leafAt(l) ? 1u : 0u;
    return shared;
}

TEST(ChunkedList, BehavesLikeAVectorUnderRandomOperations)
{
    // Sizes cross leaf (256) and group (16,384) boundaries; every step is checked against a vector,
    // and an older copy must never see a later write.
    constexpr unsigned kSeed = 20261212;
    std::mt19937 random(kSeed);
    List list;
    std::vector<int> model;
    List snapshot;
    std::vector<int> snapshotModel;
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(random() % 9);
        const auto pick = [&] { return static_cast<std::size_t>(random() % model.size()); };
        switch (op) {
        case 0:
        case 1: {
            const int n = static_cast<int>(random() % 700);
            for (int i = 0; i < n; ++i) {
                list.push_back(step * 1000 + i);
                model.push_back(step * 1000 + i);
            }
            break;
        }
        case 2:
            if (!model.empty()) {
                const std::size_t i = pick();
                list.editable(i) = -step;
                model[i] = -step;
            }
            break;
        case 3: {
            const int n = static_cast<int>(random() % 300);
            for (int i = 0; i < n && !model.empty(); ++i) {
                list.pop_back();
                model.pop_back();
            }
            break;
        }
        case 4: {
            const int modulus = 2 + static_cast<int>(random() % 50);
            const auto match = [&](int v) { return v % modulus == 0; };
            EXPECT_EQ(list.eraseIf(match), static_cast<std::size_t>(std::erase_if(model, match)));
            break;
        }
        case 5: {
            const int modulus = 2 + static_cast<int>(random() % 500);
            const auto match = [&](int v) { return v % modulus == 1; };
            std::size_t expected = 0;
            for (int& v : model)
                if (match(v)) {
                    v += 7;
                    ++expected;
                }
            EXPECT_EQ(list.editIf(match, [](int& v) { v += 7; }), expected);
            break;
        }
        case 6: {
            const std::size_t size = random() % 20'000;
            list.resize(size);
            model.resize(size);
            break;
        }
        case 7:
            snapshot = list;
            snapshotModel = model;
            break;
        default:
            if (random() % 20 == 0) {
                // Short vectors become the list's one leaf; longer ones are cut into leaves.
                const auto count = static_cast<int>(random() % 2 == 0 ? random() % 300 : random() % 40'000);
                model = iota(count, step);
                list = model;
            }
            break;
        }
        ASSERT_EQ(list.size(), model.size()) << "seed " << kSeed << " step " << step;
        ASSERT_EQ(items(list), model) << "seed " << kSeed << " step " << step;
        ASSERT_EQ(items(snapshot), snapshotModel) << "seed " << kSeed << " step " << step;
    }
}

TEST(ChunkedList, IteratorsAndIndexingAgree)
{
    const List list(iota(40'000));
    std::size_t i = 0;
    for (auto it = list.begin(); it != list.end(); ++it, ++i)
        ASSERT_EQ(*it, list[i]);
    EXPECT_EQ(i, list.size());
    EXPECT_EQ(list.end() - list.begin(), 40'000);
    EXPECT_EQ(*(list.begin() + 16'384), 16'384);
    EXPECT_EQ(*(list.end() - 1), 39'999);
    EXPECT_EQ(std::lower_bound(list.begin(), list.end(), 20'000) - list.begin(), 20'000);
    EXPECT_TRUE(List().begin() == List().end());
}

TEST(ChunkedList, WritesCopyOnlyTheChunksTheyTouch)
{
    const List original(iota(40'000)); // 157 leaves in 3 groups
    List copy = original;
    EXPECT_EQ(sharedLeaves(original, copy), original.leafCount());

    copy.editable(20'000) = -1;
    EXPECT_EQ(sharedLeaves(original, copy), original.leafCount() - 1);
    EXPECT_EQ(original[20'000], 20'000);
    EXPECT_EQ(original.groups()[0], copy.groups()[0]);
    EXPECT_NE(original.groups()[1], copy.groups()[1]);
    EXPECT_EQ(original.groups()[2], copy.groups()[2]);

    // A second write to the same leaf copies nothing more.
    const int* leafData = copy.leafAt(20'000 >> List::kLeafShift).data();
    copy.editable(20'001) = -2;
    EXPECT_EQ(copy.leafAt(20'000 >> List::kLeafShift).data(), leafData);

    // editIf and eraseIf leave leaves without a match shared; no match copies nothing.
    List edited = original;
    edited.editIf([](int v) { return v == 300; }, [](int& v) { v = 0; });
    EXPECT_EQ(sharedLeaves(original, edited), original.leafCount() - 1);
    List erased = original;
    EXPECT_EQ(erased.eraseIf([](int v) { return v < 0; }), 0u);
    EXPECT_EQ(sharedLeaves(original, erased), original.leafCount());
    EXPECT_EQ(erased.eraseIf([](int v) { return v == 39'000; }), 1u);
    EXPECT_EQ(sharedLeaves(original, erased), 39'000u >> List::kLeafShift);

    // Appending to a shared list leaves the other list's last leaf alone.
    List appended = original;
    appended.push_back(7);
    EXPECT_EQ(original.size(), 40'000u);
    EXPECT_EQ(original.back(), 39'999);
    EXPECT_EQ(appended.back(), 7);
}

// A list of one leaf holds it without a group table; growing past the leaf and shrinking back
// moves between the two forms without copying a shared leaf or letting a copy see a write.
TEST(ChunkedList, OneLeafListsShareTheirLeafAcrossTheBoundary)
{
    List oneLeaf(iota(3));
    EXPECT_TRUE(oneLeaf.groups().empty());
    List copy = oneLeaf;
    EXPECT_TRUE(copy.sharesChunksWith(oneLeaf));
    copy.editable(1) = -1;
    EXPECT_FALSE(copy.sharesChunksWith(oneLeaf));
    EXPECT_EQ(items(oneLeaf), iota(3));

    List full(iota(256));
    const List kept = full;
    full.push_back(256); // the leaf moves into a group table, still shared
    ASSERT_EQ(full.groups().size(), 1u);
    EXPECT_EQ(&full.leafAt(0), &kept.leafAt(0));
    full.pop_back(); // and back to the leaf alone
    EXPECT_TRUE(full.groups().empty());
    EXPECT_TRUE(full.sharesChunksWith(kept));
    full.resize(1000);
    full.resize(10);
    EXPECT_TRUE(full.groups().empty());
    EXPECT_EQ(items(full), iota(10));
    EXPECT_EQ(items(kept), iota(256));
    full.resize(0);
    EXPECT_TRUE(full.empty());
    full.push_back(5);
    EXPECT_EQ(items(full), std::vector<int>{5});
}

// Removing items at given places leaves their leaves part-full; every later operation (indexing,
// iterating, editing, appending, cutting, removing by match, comparing) must still see the list as
// a vector would, and a copy taken before must never see a later write.
TEST(ChunkedList, RemovingAtPlacesBehavesLikeAVector)
{
    constexpr unsigned kSeed = 20261213;
    std::mt19937 random(kSeed);
    List list(iota(40'000));
    std::vector<int> model = iota(40'000);
    List snapshot = list;
    std::vector<int> snapshotModel = model;
    for (int step = 0; step < 400; ++step) {
        const int op = static_cast<int>(random() % 8);
        if (op <= 2 && !model.empty()) {
            // A few places, a run, or a whole leaf's worth.
            std::vector<std::size_t> positions;
            const std::size_t count = op == 0 ? 1 + random() % 3 : op == 1 ? 1 + random() % 300 : 1 + random() % 5;
            const std::size_t from = random() % model.size();
            for (std::size_t k = 0; k < count && from + (op == 1 ? k : k * 97) < model.size(); ++k)
                positions.push_back(from + (op == 1 ? k : k * 97));
            ASSERT_EQ(list.eraseAt(positions), positions.size());
            for (auto it = positions.rbegin(); it != positions.rend(); ++it)
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(*it));
        } else if (op == 3) {
            for (int i = 0, n = static_cast<int>(random() % 600); i < n; ++i) {
                list.push_back(step * 1000 + i);
                model.push_back(step * 1000 + i);
            }
        } else if (op == 4 && !model.empty()) {
            const std::size_t i = random() % model.size();
            list.editable(i) = -step;
            model[i] = -step;
        } else if (op == 5 && !model.empty()) {
            const std::size_t keep = random() % (model.size() + 1);
            list.resize(keep);
            model.resize(keep);
        } else if (op == 6) {
            const int cut = step * 37;
            list.eraseIf([&](int v) { return v % 7 == cut % 7 && v > cut; });
            std::erase_if(model, [&](int v) { return v % 7 == cut % 7 && v > cut; });
        } else {
            snapshot = list;
            snapshotModel = model;
        }
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        ASSERT_EQ(items(list), model) << "step " << step;
        ASSERT_EQ(items(snapshot), snapshotModel) << "step " << step;
        if (!model.empty()) {
            const std::size_t i = random() % model.size();
            ASSERT_EQ(list[i], model[i]) << "step " << step;
            ASSERT_EQ(*(list.begin() + static_cast<std::ptrdiff_t>(i)), model[i]) << "step " << step;
        }
        ASSERT_TRUE(list == List(model)) << "step " << step;
    }
}

TEST(ChunkedList, RemovingAtPlacesCopiesOnlyTheLeavesItTouches)
{
    const List original(iota(40'000)); // 157 leaves in 3 groups
    List removed = original;
    EXPECT_EQ(removed.eraseAt({20'000, 20'001}), 2u);
    EXPECT_EQ(removed.leafCount(), original.leafCount());
    EXPECT_EQ(sharedLeaves(original, removed), original.leafCount() - 1) << "later leaves are not shifted";
    EXPECT_EQ(removed[20'000], 20'002);
    EXPECT_EQ(removed.back(), 39'999);
    EXPECT_EQ(original[20'000], 20'000);

    // A leaf emptied goes; the others stay shared.
    List emptied = original;
    std::vector<std::size_t> firstLeaf(256);
    for (std::size_t i = 0; i < firstLeaf.size(); ++i)
        firstLeaf[i] = i;
    emptied.eraseAt(firstLeaf);
    EXPECT_EQ(emptied.leafCount(), original.leafCount() - 1);
    EXPECT_EQ(&emptied.leafAt(0), &original.leafAt(1));
    EXPECT_EQ(emptied.front(), 256);
    EXPECT_EQ(items(emptied), iota(40'000 - 256, 256));

    // Down to one leaf, the list holds it alone again.
    List small(iota(300));
    std::vector<std::size_t> tail(44);
    for (std::size_t i = 0; i < tail.size(); ++i)
        tail[i] = 256 + i;
    small.eraseAt(tail);
    EXPECT_TRUE(small.groups().empty());
    EXPECT_EQ(items(small), iota(256));
    small.push_back(256);
    EXPECT_EQ(items(small), iota(257));

    // Every writer changes the stamp; a copy keeps it.
    List stamped = original;
    EXPECT_EQ(stamped.stamp(), original.stamp());
    stamped.eraseAt({5});
    EXPECT_NE(stamped.stamp(), original.stamp());
    const std::uint64_t before = stamped.stamp();
    stamped.editable(0) = 1;
    EXPECT_NE(stamped.stamp(), before);
}

} // namespace
} // namespace orvane

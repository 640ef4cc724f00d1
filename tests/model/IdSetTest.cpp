#include "model/IdSet.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace orvane {
namespace {

// Against the standard set through growth, clustered and colliding identities, and 0; members
// erased among colliding runs, including runs that wrap past the end of the slots.
TEST(IdSetTest, BehavesAsAStandardSetOfNonZeroIdentities)
{
    std::mt19937_64 random(5);
    for (std::size_t reserved : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
        IdSet set(reserved);
        std::unordered_set<std::uint64_t> reference;
        EXPECT_FALSE(set.contains(0));
        EXPECT_FALSE(set.insert(0));
        for (int i = 0; i < 20000; ++i) {
            // Small ranges repeat; multiples of a power of two share their low bits.
            const std::uint64_t id = i % 3 == 0 ? random() % 500 : i % 3 == 1 ? (random() % 4096) << 40 : random();
            EXPECT_EQ(set.insert(id), id != 0 && reference.insert(id).second) << id;
            const std::uint64_t probe = random() % 600;
            EXPECT_EQ(set.contains(probe), reference.contains(probe)) << probe;
            if (i % 4 == 3) {
                const std::uint64_t gone = i % 8 == 3 ? random() % 500 : (random() % 4096) << 40;
                EXPECT_EQ(set.erase(gone), gone != 0 && reference.erase(gone) == 1) << gone;
            }
        }
        EXPECT_EQ(set.size(), reference.size());
        for (std::uint64_t id : reference)
            EXPECT_TRUE(set.contains(id));
        EXPECT_FALSE(set.contains(0));
    }
}

} // namespace
} // namespace orvane

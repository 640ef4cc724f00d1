#include "model/IdSet.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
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

// The map keeps each key's value through growth and through the moves that erasing among colliding
// runs makes; a key erased and added again starts from a fresh value.
TEST(IdSetTest, MapKeepsEachKeysValueAsAStandardMapDoes)
{
    std::mt19937_64 random(11);
    IdMap<std::uint64_t> map;
    std::unordered_map<std::uint64_t, std::uint64_t> reference;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t id = 1 + (i % 2 == 0 ? random() % 700 : (random() % 4096) << 40);
        const auto [value, made] = map.tryEmplace(id);
        const auto [expected, inserted] = reference.try_emplace(id, 0);
        EXPECT_EQ(made, inserted) << id;
        EXPECT_EQ(*value, expected->second) << id;
        *value += static_cast<std::uint64_t>(i);
        expected->second += static_cast<std::uint64_t>(i);
        if (i % 3 == 2) {
            const std::uint64_t gone = 1 + (i % 6 == 2 ? random() % 700 : (random() % 4096) << 40);
            EXPECT_EQ(map.erase(gone), reference.erase(gone) == 1) << gone;
        }
    }
    EXPECT_EQ(map.size(), reference.size());
    for (const auto& [id, value] : reference) {
        const std::uint64_t* found = map.find(id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(*found, value) << id;
    }
    EXPECT_EQ(map.find(0), nullptr);
    EXPECT_FALSE(map.erase(0));
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(reference.begin()->first), nullptr);
}

} // namespace
} // namespace orvane

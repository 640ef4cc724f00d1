/*
 * Compares LampLocator with a plain scan of every lamp, across edits, copied documents and designs
 * of many chunks. A copied document shares its original's locator, so queries alternate between
 * the two to show that neither gets the other's answers. scanned is the reference: it returns
 * places in line order and then lamp order, whatever the order of the selection. The delete and
 * copy test checks what rests on such lookups, that each lamp keeps its colour when slots shift.
 */
#include "model/LampCopy.h"
#include "model/LampIdentity.h"
#include "model/LampLocator.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

namespace orvane {
namespace {

using test::heldEffect;
using test::line;

// Every line lamp with one of the LampIds, found by reading every lamp.
std::vector<LampPlace> scanned(const ProjectDocument& document, const std::vector<std::uint64_t>& lampIds)
{
    // A set drops repeated ids, so asking for a lamp twice yields its place once, and locate must
    // do the same.
    const std::unordered_set<std::uint64_t> wanted(lampIds.begin(), lampIds.end());
    std::vector<LampPlace> places;
    for (std::size_t l = 0; l < document.graphs->size(); ++l) {
        const LampList& points = (*document.graphs)[l].points;
        for (std::size_t k = 0; k < points.size(); ++k)
            if (wanted.contains(points[k].lampId))
                places.push_back(LampPlace{l, k});
    }
    return places;
}

// Short lines and one line of several chunks.
ProjectDocument mixedLines()
{
    // The LampIds run on without gaps: 1 to 3, 4 to 1003, and 1004 to 1005. The tests work out
    // places and limits from these numbers.
    ProjectDocument doc;
    doc.editableGraphs() = {line(1, 1, 3), line(2, 4, 1000), line(3, 1004, 2)};
    return doc;
}

TEST(LampLocator, FindsWhatAScanFindsAcrossEdits)
{
    ProjectDocument doc = mixedLines();
    LampLocator& locator = *doc.lampLocator;
    // Covers a query across lines and chunks, ids out of order with a repeat, an unknown id and an
    // empty selection.
    const std::vector<std::vector<std::uint64_t>> selections = {
        {1}, {5, 600, 1003}, {1005, 2, 2}, {999999}, {}, {300, 301, 302, 1004},
    };
    for (const auto& selection : selections)
        EXPECT_EQ(locator.locate(doc, selection), scanned(doc, selection));

    // A copy shares the locator; what it remembered of the original must not leak into the copy.
    ProjectDocument edited = doc;
    // Slot 10 of this line held id 14, which must now be found nowhere in the copy. Slot 700 takes
    // id 2, which the first line already uses, so a query for 2 must return both places.
    edited.editableGraph(1).points.editable(10).lampId = 5000;
    edited.editableGraph(1).points.editable(700).lampId = 2;
    edited.editableGraph(0).points.push_back(test::lamp(6000, 9, 9));
    for (const auto& selection : std::vector<std::vector<std::uint64_t>>{{14}, {5000}, {2}, {6000, 1005}}) {
        EXPECT_EQ(locator.locate(edited, selection), scanned(edited, selection));
        EXPECT_EQ(locator.locate(doc, selection), scanned(doc, selection)) << "the original is unchanged";
    }

    // Lamps still without a LampId are found by 0, as a scan finds them.
    edited.editableGraph(2).points.editable(1).lampId = 0;
    EXPECT_EQ(locator.locate(edited, {0}), (std::vector<LampPlace>{{2, 1}}));
    EXPECT_TRUE(locator.summarize(edited).unassigned);
    EXPECT_FALSE(locator.summarize(doc).unassigned);
    // The figures differ per document although the locator is one: the original ends at 1005,
    // while the copy gained lamp 6000.
    EXPECT_EQ(locator.summarize(doc).largestIdentity, 1005u);
    EXPECT_EQ(locator.summarize(edited).largestIdentity, 6000u);
}

// Deleting and copying keep each surviving lamp's colour, whichever lamps go.
TEST(LampLocator, DeleteAndCopyKeepEveryLampsColour)
{
    // The fixed seed makes a failing round repeatable. Even rounds delete and odd ones copy, with
    // one to five picks that may repeat.
    std::mt19937_64 random(3);
    for (int round = 0; round < 20; ++round) {
        ProjectDocument doc = mixedLines();
        doc.effects.push_back(heldEffect(1, 1, 2, 1005));
        // A full copy of the colours, as the edit below refits the frames.
        const ColorList before = *doc.effects[0].frames[1].payload.colors();
        std::vector<std::uint64_t> order = graphLampOrder(doc);
        std::vector<std::uint64_t> selection;
        for (int k = 0; k < 1 + round % 5; ++k)
            selection.push_back(1 + random() % 1005);
        if (round % 2 == 0) {
            deleteLamps(selection, doc);
        } else {
            copyLamps(selection, doc, true, 1.0, 0.0, 0.0, false);
        }
        const std::vector<std::uint64_t> after = graphLampOrder(doc);
        const ColorList colors = *doc.effects[0].frames[1].payload.colors();
        ASSERT_EQ(colors.size(), after.size());
        for (std::size_t slot = 0; slot < after.size(); ++slot) {
            // Slots shift when lamps go, so the colour is looked up by LampId in the old order. An
            // id not found there belongs to a lamp made by the copy and must be black.
            const auto was = std::find(order.begin(), order.end(), after[slot]);
            const Color expected = was == order.end() ? opaqueBlack() : before[static_cast<std::size_t>(was - order.begin())];
            ASSERT_EQ(colors[slot], expected) << "round " << round << " slot " << slot;
        }
        EXPECT_EQ(doc.validate(), std::vector<std::string>{});
    }
}

// Past the size from which a query's work is shared among threads: lines of several chunks, some
// with LampIds out of order, found as a scan finds them when first met and after an edit that
// touched every chunk.
TEST(LampLocator, ALargeDesignIsFoundAsAScanFindsIt)
{
    // 50 × 1300 = 65,000 lamps, with ids from 1 to 65,000 and `next` ending at 65,001.
    constexpr int kLines = 50;
    constexpr int kLampsPerLine = 1300;
    ProjectDocument doc;
    std::uint64_t next = 1;
    for (int l = 0; l < kLines; ++l, next += kLampsPerLine) {
        LightGraph made = line(l + 1, next, kLampsPerLine);
        // In every third line the first 40 ids trade places with the last 40, so a chunk's ids
        // cannot be taken to rise with the slot. The two ranges never meet, as 40 is far below
        // half of 1300.
        if (l % 3 == 0)
            for (std::size_t k = 0; k < 40; ++k)
                std::swap(made.points.editable(k).lampId, made.points.editable(kLampsPerLine - 1 - k).lampId);
        doc.editableGraphs().push_back(std::move(made));
    }
    std::vector<std::uint64_t> all;
    for (std::uint64_t id = 1; id < next; ++id)
        all.push_back(id);
    std::mt19937_64 random(9);
    std::vector<std::uint64_t> some;
    for (std::uint64_t id : all)
        if (random() % 8 == 0)
            some.push_back(id);
    // The selection is shuffled, and another runs backwards, because the places must come out in
    // document order however the ids are given.
    std::shuffle(some.begin(), some.end(), random);
    std::vector<std::uint64_t> backwards(all.rbegin(), all.rend());

    LampLocator& locator = *doc.lampLocator;
    for (const std::vector<std::uint64_t>* selection : {&all, &some, &backwards})
        EXPECT_EQ(locator.locate(doc, *selection), scanned(doc, *selection));

    ProjectDocument moved = doc;
    for (std::size_t l = 0; l < kLines; ++l) {
        LampList& points = moved.editableGraph(l).points;
        // One write per chunk is enough to part it from the chunk shared with `doc`. The ids stay
        // the same, so the answers must too.
        for (std::size_t k = 0; k < points.size(); k += LampList::kLeafSize)
            points.editable(k).x += 1.0;
    }
    // This lamp had id 1 + 7 × 1300 + 3 = 9104. It drops out of the query for all ids and sets
    // `unassigned`, but the largest identity stays 65,000.
    moved.editableGraph(7).points.editable(3).lampId = 0;
    LampLocator::Summary summary;
    EXPECT_EQ(locator.locate(moved, all, &summary), scanned(moved, all));
    EXPECT_TRUE(summary.unassigned);
    EXPECT_EQ(summary.largestIdentity, next - 1);
    EXPECT_EQ(locator.locate(moved, {0}), (std::vector<LampPlace>{{7, 3}}));
    EXPECT_EQ(locator.locate(doc, some), scanned(doc, some)) << "the original is unchanged";
}

} // namespace
} // namespace orvane

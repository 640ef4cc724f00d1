/*
 * Checks how frames give out lamp colours: from a list they hold, from a source read on demand, or
 * from a base frame seen through a slot mapping. A payload is built first and read later, so some
 * tests pin which errors come when building and which only when reading. Several compare buffer
 * addresses rather than colours, because sharing a list, detaching from it and returning the
 * original frame are part of the behaviour. The later tests set the compact run form and the
 * remapper against plain slot lists and chained mappings as reference.
 */
#include "model/FramePayload.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace orvane {
namespace {

using test::FixedSource;
using test::rampColors;

// Entry j of the list names the base lamp whose colour new lamp j shows, so {2, 1, 0} reverses
// three lamps and an entry of kUnmappedSlot shows opaque black.
SharedSlotMapping slots(std::vector<std::uint64_t> values)
{
    return std::make_shared<const LampSlotMapping>(std::move(values));
}

TEST(FramePayload, EmptyFrameSharesOneEmptyList)
{
    const FramePayload a;
    const FramePayload b;
    EXPECT_TRUE(a.isEmpty());
    EXPECT_TRUE(a.colors()->empty());
    // Compares addresses, not contents: two empty frames must hand out the very same list object.
    EXPECT_EQ(a.colors().get(), b.colors().get());
}

TEST(FramePayload, SourceMustDeliverItsColourCount)
{
    auto source = std::make_shared<FixedSource>(rampColors(99));
    // Stands outside the try block because building the payload must succeed although the source
    // holds 99 colours and 100 are declared. The mismatch shows only when the colours are read.
    const FramePayload payload = FramePayload::fromSource(source, 0, 100);
    try {
        payload.colors();
        FAIL() << "a short frame was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "帧数据长度与灯点布局不一致。");
    }
    // A null source, by contrast, is refused at once, before any read.
    EXPECT_THROW(FramePayload::fromSource(nullptr, 0, 1), std::invalid_argument);
}

// What a screen shows: white added to red, green and blue up to full, alpha kept and noted when
// not full; a source must deliver its colour count here as well.
TEST(FramePayload, DisplayColorsAddTheWhiteAndKeepTheCountCheck)
{
    const ColorList colors{Color{10, 20, 30, 255, 0}, Color{200, 100, 0, 255, 100}, Color{1, 2, 3, 128, 5}};
    const DisplayColors held = FramePayload::fromColors(colors).displayColors();
    // White is added to each channel and capped: the second colour's red is 200 + 100 = 300, held
    // at 255, while its green becomes 200 and its blue 100. The third colour gets 5 on each
    // channel and keeps its alpha of 128, which is what makes the whole frame not opaque.
    EXPECT_EQ(std::vector<std::uint8_t>(held.bytes.begin(), held.bytes.end()),
              (std::vector<std::uint8_t>{10, 20, 30, 255, 255, 200, 100, 255, 6, 7, 8, 128}));
    EXPECT_FALSE(held.opaque);
    // A display colour read back has white 0, since the white is already in the other channels.
    EXPECT_EQ(held.at(1), (Color{255, 200, 100, 255, 0}));

    // Takes only the first two colours, leaving out the one with alpha 128, so this frame must
    // report itself opaque.
    auto source = std::make_shared<FixedSource>(ColorList(colors.begin(), colors.begin() + 2));
    const DisplayColors sourced = FramePayload::fromSource(source, 0, 2).displayColors();
    EXPECT_EQ(sourced.count(), 2u);
    EXPECT_TRUE(sourced.opaque);
    try {
        // The source holds two colours and three are asked for; the display path must fail with
        // the same message as a plain read.
        FramePayload::fromSource(source, 0, 3).displayColors();
        FAIL() << "a short frame was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "帧数据长度与灯点布局不一致。");
    }
    EXPECT_TRUE(FramePayload{}.displayColors().empty());
}

// Stored frames of four channels are already display colours and are viewed where they lie; five
// channels are converted.
TEST(DisplayColors, FromPackedFrames)
{
    auto four = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255});
    const DisplayColors viewed = DisplayColors::fromPacked(four, *four, 4);
    // The same address shows that nothing was copied, so the view must also keep the buffer's
    // owner, or the bytes could be freed while still in use.
    EXPECT_EQ(viewed.bytes.data(), four->data());
    EXPECT_EQ(viewed.owner, four);
    EXPECT_TRUE(viewed.opaque);
    // One alpha of 254 among the colours is enough to lose opacity.
    const std::vector<std::uint8_t> seeThrough{1, 2, 3, 255, 4, 5, 6, 254};
    EXPECT_FALSE(DisplayColors::fromPacked(nullptr, seeThrough, 4).opaque);

    // The first colour has white 10, so red 250 + 10 is capped at 255, green becomes 10 and blue
    // 19; ten stored bytes turn into eight.
    const std::vector<std::uint8_t> five{250, 0, 9, 255, 10, 1, 2, 3, 255, 0};
    const DisplayColors converted = DisplayColors::fromPacked(nullptr, five, 5);
    EXPECT_EQ(std::vector<std::uint8_t>(converted.bytes.begin(), converted.bytes.end()),
              (std::vector<std::uint8_t>{255, 10, 19, 255, 1, 2, 3, 255}));
    EXPECT_TRUE(converted.opaque);
    // The converted bytes are new memory, so the result needs an owner of its own even though none
    // was passed in.
    EXPECT_NE(converted.owner, nullptr);

    // Ten bytes split evenly into colours of neither four nor three channels.
    EXPECT_THROW(DisplayColors::fromPacked(nullptr, five, 4), std::invalid_argument);
    EXPECT_THROW(DisplayColors::fromPacked(nullptr, five, 3), std::invalid_argument);
}

TEST(FramePayload, MapLampSlots)
{
    const FramePayload base = FramePayload::fromColors(ColorList{
        Color{10, 1, 1, 255, 0}, Color{20, 1, 1, 255, 0}, Color{30, 1, 1, 255, 0}});

    // An identity mapping adds no layer: the result has no source and shares the base's list.
    const FramePayload same = base.mapLampSlots(slots({0, 1, 2}));
    EXPECT_EQ(same.source, nullptr);
    EXPECT_EQ(same.heldColors, base.heldColors);

    const FramePayload reversed = base.mapLampSlots(slots({2, 1, 0}));
    // ASSERT rather than EXPECT, as the checks below rely on a mapped source being there.
    ASSERT_NE(dynamic_cast<MappedSource*>(reversed.source.get()), nullptr);
    EXPECT_EQ(reversed.count(), 3u);
    EXPECT_EQ((*reversed.colors())[0].r, 30);
    EXPECT_EQ((*reversed.colors())[2].r, 10);

    // A gap takes a place of its own without using up a base lamp: new lamp 2 shows base lamp 1,
    // whose red is 20.
    const FramePayload gap = base.mapLampSlots(slots({0, kUnmappedSlot, 1}));
    EXPECT_EQ((*gap.colors())[1], opaqueBlack());
    EXPECT_EQ((*gap.colors())[2].r, 20);

    // A mapping may be longer than its base. The frame then has as many lamps as the mapping has
    // entries, here four from three.
    const FramePayload grown = base.mapLampSlots(slots({0, 1, 2, kUnmappedSlot}));
    EXPECT_EQ(grown.count(), 4u);
    EXPECT_EQ((*grown.colors())[3], opaqueBlack());

    try {
        // A base of three lamps has slots 0 to 2, so slot 3 is out of range. The mapping call
        // itself throws, before any colour is read.
        base.mapLampSlots(slots({0, 3}));
        FAIL() << "slot beyond the frame accepted";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Lamp slot mapping exceeds source frame");
    }
    EXPECT_THROW(base.mapLampSlots(nullptr), std::invalid_argument);
}

TEST(FramePayload, ChainedMappingsReadThroughOneFlattenedMapping)
{
    // The ramp starts at red 100 and rises by one a lamp, so each red value tells which source
    // lamp it came from.
    auto source = std::make_shared<FixedSource>(rampColors(4, 100));
    const FramePayload base = FramePayload::fromSource(source, 7, 4);
    // First mapping drops lamp 0 and appends a new lamp; the second reverses.
    const FramePayload first = base.mapLampSlots(slots({1, 2, 3, kUnmappedSlot}));
    // Composed with the first mapping this gives {unmapped, 3, 2, 1}, hence the reds 103, 102 and
    // 101 after one black lamp.
    const FramePayload second = first.mapLampSlots(slots({3, 2, 1, 0}));
    const SharedColors colors = second.colors();
    ASSERT_EQ(colors->size(), 4u);
    EXPECT_EQ((*colors)[0], opaqueBlack());
    EXPECT_EQ((*colors)[1].r, 103);
    EXPECT_EQ((*colors)[2].r, 102);
    EXPECT_EQ((*colors)[3].r, 101);
    EXPECT_EQ(source->reads.load(), 1) << "only the chain's base frame is read";
}

TEST(FramePayload, MutableColorsDetachesFromSharers)
{
    FramePayload owner = FramePayload::fromColors(rampColors(3));
    // A raw pointer on purpose: a second shared pointer would count as a sharer, and the next
    // write would then copy the list instead of changing it in place.
    const auto* original = owner.heldColors.get();
    owner.mutableColors()[0].r = 77; // sole owner: in place
    EXPECT_EQ(owner.heldColors.get(), original);

    const FramePayload sharer = owner;
    // The list now has two holders, so this write must go to a copy; the sharer still sees its old
    // red of 1.
    owner.mutableColors()[1].r = 88;
    EXPECT_NE(owner.heldColors.get(), original);
    EXPECT_EQ((*sharer.colors())[1].r, 1);
    EXPECT_EQ((*owner.colors())[1].r, 88);

    FramePayload fromSource = FramePayload::fromSource(std::make_shared<FixedSource>(rampColors(2, 5)), 3, 2);
    // Writing to a frame that reads from a source first takes the colours into a list of its own.
    // The source, index and count are then cleared, so later reads come from the edited list.
    fromSource.mutableColors()[0].g = 9;
    EXPECT_EQ(fromSource.source, nullptr);
    EXPECT_EQ(fromSource.index, 0u);
    EXPECT_EQ(fromSource.colorCount, 0u);
    EXPECT_EQ((*fromSource.colors())[0].r, 5);
    EXPECT_EQ((*fromSource.colors())[0].g, 9);
}

TEST(FramePayload, StorageAndResidentVisits)
{
    ColorList colors = rampColors(10);
    // Makes the capacity differ from the size, so that the two visits give different figures:
    // storage counts 10 colours of 5 bytes, resident memory counts the room for 32.
    colors.reserve(32);
    const FramePayload held = FramePayload::fromColors(std::make_shared<const ColorList>(std::move(colors)));
    std::unordered_map<const void*, std::uint64_t> storage, resident;
    held.visitStorage([&](const void* id, std::uint64_t bytes) { storage[id] += bytes; });
    held.visitResident([&](const void* id, std::uint64_t bytes) { resident[id] += bytes; });
    EXPECT_EQ(storage.at(held.heldColors.get()), 50u);
    EXPECT_EQ(resident.at(held.heldColors.get()), 32u * 5u);

    // A mapped frame reports its base's buffer, so sharers count it once.
    const FramePayload mapped = held.mapLampSlots(slots({1, 0}));
    storage.clear();
    mapped.visitStorage([&](const void* id, std::uint64_t bytes) { storage[id] += bytes; });
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_EQ(storage.begin()->first, held.heldColors.get());

    // A frame without colours reports no buffer at all, not even one of zero bytes.
    std::size_t calls = 0;
    FramePayload{}.visitStorage([&](const void*, std::uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0u);
}

TEST(FramePayload, SameContent)
{
    const FramePayload a = FramePayload::fromColors(rampColors(2));
    const FramePayload b = a;
    // Equal colours in another list: the comparison goes by the identity of what is held, so it
    // answers false here without looking at the colours.
    const FramePayload c = FramePayload::fromColors(rampColors(2));
    EXPECT_TRUE(a.sameContent(b));
    EXPECT_FALSE(a.sameContent(c));
    auto source = std::make_shared<FixedSource>(rampColors(2));
    EXPECT_TRUE(FramePayload::fromSource(source, 1, 2).sameContent(FramePayload::fromSource(source, 1, 2)));
    // The same source at another index counts as different content, even though this source holds
    // only one list.
    EXPECT_FALSE(FramePayload::fromSource(source, 1, 2).sameContent(FramePayload::fromSource(source, 2, 2)));
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

TEST(LampSlotRemapper, RepeatedEditsKeepOneMappingLevel)
{
    // The same edits through plain mapping (a chain) and through the remapper must read alike.
    auto base = FramePayload::fromColors(test::rampColors(6, 10));
    FramePayload chained = base;
    FramePayload remapped = base;
    // The lengths go from 6 to 5 to 7 and stay at 7. Flattened onto the base, the second edit
    // gives {5, 4, gap, 3, 2}, the third {2, 3, gap, 4, 5, gap, 5} and the fourth its reverse, so
    // gaps and a repeated lamp must survive composition.
    const std::vector<std::vector<std::uint64_t>> edits = {
        {5, 4, 3, 2, 1, 0}, {0, 1, kUnmappedSlot, 2, 3}, {4, 3, 2, 1, 0, kUnmappedSlot, 0}, {6, 5, 4, 3, 2, 1, 0}};
    for (const auto& edit : edits) {
        auto mapping = std::make_shared<const LampSlotMapping>(edit);
        chained = chained.mapLampSlots(mapping);
        LampSlotRemapper remapper(mapping);
        remapped = remapper.map(remapped);
        EXPECT_EQ(*remapped.colors(), *chained.colors());
        const auto* mapped = dynamic_cast<const MappedSource*>(remapped.source.get());
        ASSERT_NE(mapped, nullptr);
        // Comparing the list pointers shows that the base is the first frame and not the result of
        // the previous edit.
        EXPECT_EQ(mapped->base().heldColors, base.heldColors) << "the mapping reads the original frame directly";
    }

    // Mapping back onto the original order returns the original frame itself.
    FramePayload reordered = LampSlotRemapper(std::make_shared<const LampSlotMapping>(LampSlotMapping{2, 1, 0})).map(
        FramePayload::fromColors(test::rampColors(3)));
    // The payload was a temporary, so its list is fetched from inside the mapped frame to have
    // something to compare with.
    const SharedColors original = dynamic_cast<const MappedSource*>(reordered.source.get())->base().heldColors;
    const FramePayload restored =
        LampSlotRemapper(std::make_shared<const LampSlotMapping>(LampSlotMapping{2, 1, 0})).map(reordered);
    EXPECT_EQ(restored.source, nullptr);
    EXPECT_EQ(restored.heldColors, original);

    // Building the remapper succeeds, as it does not know the frame yet; slot 3 is found to lie
    // beyond the three lamps only when it is applied.
    LampSlotRemapper tooFar(std::make_shared<const LampSlotMapping>(LampSlotMapping{3}));
    EXPECT_THROW(tooFar.map(reordered), std::out_of_range);
}

// Mappings held as runs must read, compose and gather exactly as the slot lists they stand for:
// long runs, reversed stretches, unmapped gaps and scattered slots, in random mixtures.
TEST(SlotRuns, AgreeWithTheirSlotLists)
{
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937_64 random(59);
    // Joins random stretches of up to 40 slots, the last one cut to the size asked for. The base
    // must not be 0, since it is used as a divisor.
    const auto randomMapping = [&](std::uint64_t size, std::uint64_t base) {
        LampSlotMapping slots;
        while (slots.size() < size) {
            const std::uint64_t length = std::min<std::uint64_t>(size - slots.size(), 1 + random() % 40);
            const std::uint64_t from = random() % base;
            switch (random() % 4) {
            case 0: // consecutive, cut at the base's end
                for (std::uint64_t k = 0; k < length; ++k)
                    slots.push_back(from + k < base ? from + k : kUnmappedSlot);
                break;
            case 1:
                // Counts down and turns to gaps below slot 0: from 2 with length 5 gives 2, 1, 0,
                // gap, gap. The test against k also keeps the unsigned subtraction from wrapping.
                for (std::uint64_t k = 0; k < length; ++k)
                    slots.push_back(from >= k ? from - k : kUnmappedSlot);
                break;
            case 2:
                slots.insert(slots.end(), length, kUnmappedSlot);
                break;
            default:
                for (std::uint64_t k = 0; k < length; ++k)
                    slots.push_back(random() % base);
            }
        }
        return slots;
    };
    const ColorList colors = rampColors(300);
    for (int round = 0; round < 200; ++round) {
        const LampSlotMapping inner = randomMapping(1 + random() % 300, 300);
        // Drawn over the inner mapping's length, so each mapped outer slot exists there; composing
        // would throw otherwise.
        const LampSlotMapping outer = randomMapping(1 + random() % 300, inner.size());
        const SlotRuns innerRuns = SlotRuns::fromSlots(inner);
        const SlotRuns outerRuns = SlotRuns::fromSlots(outer);
        ASSERT_EQ(innerRuns.size(), inner.size());
        for (std::uint64_t j = 0; j < inner.size(); ++j)
            ASSERT_EQ(innerRuns.at(j), inner[j]) << "round " << round << " slot " << j;

        const SlotRuns composed = outerRuns.composedOnto(innerRuns);
        ASSERT_EQ(composed.size(), outer.size());
        for (std::uint64_t j = 0; j < outer.size(); ++j)
            ASSERT_EQ(composed.at(j), outer[j] == kUnmappedSlot ? kUnmappedSlot : inner[outer[j]]) << "round " << round;

        ColorList gathered;
        // Reads the colours once through the composed runs and compares them with two mappings
        // laid over a frame, which tie the runs to the payload's own behaviour.
        composed.gather(colors, gathered);
        const FramePayload chained =
            FramePayload::fromColors(colors).mapLampSlots(slots(inner)).mapLampSlots(slots(outer));
        EXPECT_EQ(gathered, *chained.colors()) << "round " << round;
    }

    // Identity and reach, whatever form the runs take.
    EXPECT_TRUE(SlotRuns::fromSlots({0, 1, 2, 3}).isIdentity());
    EXPECT_FALSE(SlotRuns::fromSlots({0, 1, 3, 2}).isIdentity());
    EXPECT_FALSE(SlotRuns::fromSlots({0, kUnmappedSlot}).isIdentity());
    // The limit is one past the highest mapped slot, 9 here, with the gap left out: the smallest
    // base that this mapping can read from.
    EXPECT_EQ(SlotRuns::fromSlots({4, 9, kUnmappedSlot, 2}).mappedLimit(), 10u);
    EXPECT_THROW(SlotRuns::fromSlots({0, 3}).composedOnto(SlotRuns::fromSlots({0, 1, 2})), std::out_of_range);
    ColorList out;
    // Six colours end at slot 5, so a run that starts inside the list but ends beyond it must be
    // refused.
    EXPECT_THROW(SlotRuns::fromSlots({5, 6}).gather(rampColors(6), out), std::out_of_range);
}

} // namespace
} // namespace orvane

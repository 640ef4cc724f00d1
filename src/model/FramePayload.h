#pragma once

#include "model/Color.h"
#include "model/DisplayColors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace orvane {

using ColorList = std::vector<Color>;
using SharedColors = std::shared_ptr<const ColorList>;
// For each lamp slot of a mapped frame, the slot of the base frame it shows.
using LampSlotMapping = std::vector<std::uint64_t>;
using SharedSlotMapping = std::shared_ptr<const LampSlotMapping>;
inline constexpr std::uint64_t kUnmappedSlot = ~std::uint64_t{0};

// A lamp-slot mapping held as runs of slots: a run maps its slots to consecutive base slots, to no
// slot, or lists the base slot of each. A command that removes or appends a few lamps builds its
// mapping in the time of its changes, and mappings compose run by run, whatever the lamp count.
class SlotRuns {
public:
    // The runs of a mapping given slot by slot.
    static SlotRuns fromSlots(const LampSlotMapping& slots);

    // Appends `length` slots that read base slots `source`, `source` + 1, ...
    void appendConsecutive(std::uint64_t source, std::uint64_t length);
    // Appends `length` slots that read nothing (they show opaque black).
    void appendUnmapped(std::uint64_t length);
    // Appends one slot that reads base slot `source` (kUnmappedSlot: nothing).
    void appendSlot(std::uint64_t source);

    std::uint64_t size() const { return size_; }
    std::uint64_t mappedLimit() const { return mappedLimit_; } // one past the largest base slot read
    bool isIdentity() const { return identity_; }              // slot i reads base slot i for every i
    // The base slot that slot `slot` (below size()) reads, or kUnmappedSlot.
    std::uint64_t at(std::uint64_t slot) const;
    // The mapping that reads `inner`'s base directly: slot j reads inner.at(at(j)). Throws
    // std::out_of_range when a slot reads past `inner`.
    SlotRuns composedOnto(const SlotRuns& inner) const;
    // Fills `out` (size() colours) from `colors`; throws std::out_of_range past its end.
    void gather(const ColorList& colors, ColorList& out) const;

private:
    enum class Kind : std::uint8_t { Consecutive, Unmapped, Listed };
    struct Run {
        std::uint64_t start = 0;  // first slot of the run
        std::uint64_t source = 0; // Consecutive: base slot of `start`; Listed: index into listed_
        Kind kind = Kind::Consecutive;
    };
    std::uint64_t runLength(std::size_t run) const
    {
        return (run + 1 < runs_.size() ? runs_[run + 1].start : size_) - runs_[run].start;
    }
    std::size_t runOf(std::uint64_t slot) const;
    // Appends slots [from, from + length) of this mapping to `out`.
    void appendSliceTo(SlotRuns& out, std::uint64_t from, std::uint64_t length) const;

    std::vector<Run> runs_;
    std::vector<std::uint64_t> listed_;
    std::uint64_t size_ = 0;
    std::uint64_t mappedLimit_ = 0;
    bool identity_ = true;
};
using SharedSlotRuns = std::shared_ptr<const SlotRuns>;

// A lamp-slot mapping made ready once, so re-pointing many frames through it costs O(1) a frame.
struct PreparedSlotMapping {
    SharedSlotRuns runs;

    static PreparedSlotMapping prepare(const SharedSlotMapping& slots);
    static PreparedSlotMapping prepare(SlotRuns runs);
};

// Reports one buffer: its identity and its size in bytes. Callers count each identity once.
using StorageVisitor = std::function<void(const void* identity, std::uint64_t bytes)>;

// Anything that produces a frame's colours on demand.
class FrameSource {
public:
    virtual ~FrameSource();
    virtual SharedColors read(std::uint64_t index) const = 0;
    // The frame as a screen shows it; unless a source has a cheaper way, read() converted.
    virtual DisplayColors readDisplay(std::uint64_t index) const;
    // The buffers that hold this source's frames (what a set of documents keeps alive).
    virtual void visitStorage(const StorageVisitor& visitor) const = 0;
    // The buffers this source keeps in memory.
    virtual void visitResident(const StorageVisitor& visitor) const = 0;
};

// The colour part of a frame: held colours, or a source with an index and a colour count.
struct FramePayload {
    SharedColors heldColors;
    std::shared_ptr<FrameSource> source;
    std::uint64_t index = 0;
    std::uint64_t colorCount = 0; // what `source` must deliver; 0 for held colours

    static FramePayload fromColors(ColorList colors);
    static FramePayload fromColors(SharedColors colors);
    static FramePayload fromSource(std::shared_ptr<FrameSource> source, std::uint64_t index,
                                   std::uint64_t colorCount);

    bool isEmpty() const { return !heldColors && !source; }
    // Number of colours this frame has, without reading them.
    std::uint64_t count() const { return heldColors ? heldColors->size() : colorCount; }

    // The colours, shared; a source's result is checked against colorCount.
    SharedColors colors() const;
    // The colours as a screen shows them, checked the same way; for playback, which needs no
    // five-byte colours.
    DisplayColors displayColors() const;
    // The payload's own writable list; detaches from shared colours and from any source.
    ColorList& mutableColors();

    void visitStorage(const StorageVisitor& visitor) const;
    void visitResident(const StorageVisitor& visitor) const;

    // This frame seen through a lamp-slot mapping; no colour data is copied.
    FramePayload mapLampSlots(SharedSlotMapping mapping) const;
    FramePayload mapLampSlots(const PreparedSlotMapping& mapping) const;

    // Same colour buffer, or same source object and index.
    bool sameContent(const FramePayload& other) const;
};

// Presents another frame's colours through a lamp-slot mapping.
class MappedSource final : public FrameSource {
public:
    MappedSource(FramePayload base, SharedSlotRuns slots);

    SharedColors read(std::uint64_t index) const override;
    void visitStorage(const StorageVisitor& visitor) const override;
    void visitResident(const StorageVisitor& visitor) const override;

    const FramePayload& base() const { return base_; }
    const SharedSlotRuns& slots() const { return slots_; }

private:
    FramePayload base_;
    SharedSlotRuns slots_;
};

} // namespace orvane

namespace orvane {

// Re-points many frames through one lamp-slot mapping. A frame that already reads through a
// mapping gets both mappings composed (once per distinct inner mapping), so repeated lamp edits
// never build chains that every read would have to walk.
class LampSlotRemapper {
public:
    explicit LampSlotRemapper(const SharedSlotMapping& mapping);
    explicit LampSlotRemapper(SlotRuns mapping);
    FramePayload map(const FramePayload& payload);

private:
    struct Composed {
        SharedSlotRuns inner; // keeps the key's address from being reused
        PreparedSlotMapping slots;
    };
    PreparedSlotMapping mapping_;
    std::unordered_map<const SlotRuns*, Composed> composed_;
};

} // namespace orvane

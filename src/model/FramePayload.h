#pragma once

#include "model/Color.h"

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

// A lamp-slot mapping checked once, so re-pointing many frames through it costs O(1) a frame.
struct PreparedSlotMapping {
    SharedSlotMapping slots;
    std::uint64_t mappedLimit = 0; // one past the largest mapped slot (0 when nothing is mapped)
    bool identity = false;         // entry i is i for every i

    static PreparedSlotMapping prepare(SharedSlotMapping slots);
};

// Reports one buffer: its identity and its size in bytes. Callers count each identity once.
using StorageVisitor = std::function<void(const void* identity, std::uint64_t bytes)>;

// Anything that produces a frame's colours on demand.
class FrameSource {
public:
    virtual ~FrameSource();
    virtual SharedColors read(std::uint64_t index) const = 0;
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
    MappedSource(FramePayload base, SharedSlotMapping slots);

    SharedColors read(std::uint64_t index) const override;
    void visitStorage(const StorageVisitor& visitor) const override;
    void visitResident(const StorageVisitor& visitor) const override;

    const FramePayload& base() const { return base_; }
    const SharedSlotMapping& slots() const { return slots_; }

private:
    FramePayload base_;
    SharedSlotMapping slots_;
};

} // namespace orvane

namespace orvane {

// Re-points many frames through one lamp-slot mapping. A frame that already reads through a
// mapping gets both mappings composed (once per distinct inner mapping), so repeated lamp edits
// never build chains that every read would have to walk.
class LampSlotRemapper {
public:
    explicit LampSlotRemapper(SharedSlotMapping mapping);
    FramePayload map(const FramePayload& payload);

private:
    struct Composed {
        SharedSlotMapping inner; // keeps the key's address from being reused
        PreparedSlotMapping slots;
    };
    PreparedSlotMapping mapping_;
    std::unordered_map<const LampSlotMapping*, Composed> composed_;
};

} // namespace orvane

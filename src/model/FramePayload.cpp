/*
 * Implements frame colours that are either held in a shared list or read from a source on demand,
 * and the lamp-slot mappings that rearrange them. Mapping a payload wraps it in a MappedSource, so
 * colours are gathered only when the new payload is read. SlotRuns stores a mapping as runs, which
 * the append methods build and merge, composedOnto combines and gather applies to a colour list.
 * LampSlotRemapper composes mappings before wrapping, and MappedSource::read flattens chains that
 * were built without it.
 */
#include "model/FramePayload.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvane {

FrameSource::~FrameSource() = default;

// A source that returns null gives empty display colours here; FramePayload::displayColors then
// rejects them if it expects a different count.
DisplayColors FrameSource::readDisplay(std::uint64_t index) const
{
    const SharedColors colors = read(index);
    if (!colors)
        return {};
    return DisplayColors::fromColors(*colors);
}

FramePayload FramePayload::fromColors(ColorList colors)
{
    return fromColors(std::make_shared<const ColorList>(std::move(colors)));
}

// A null list gives an empty payload, with neither colours nor a source.
FramePayload FramePayload::fromColors(SharedColors colors)
{
    FramePayload payload;
    payload.heldColors = std::move(colors);
    return payload;
}

FramePayload FramePayload::fromSource(std::shared_ptr<FrameSource> source, std::uint64_t index,
                                      std::uint64_t colorCount)
{
    if (!source)
        throw std::invalid_argument("Missing frame source");
    FramePayload payload;
    payload.source = std::move(source);
    payload.index = index;
    payload.colorCount = colorCount;
    return payload;
}

// Held colours win over a source. The result is never null: an empty payload yields one shared
// empty list, so callers may dereference it directly.
SharedColors FramePayload::colors() const
{
    if (heldColors)
        return heldColors;
    if (source) {
        SharedColors colors = source->read(index);
        if (!colors || colors->size() != colorCount)
            throw std::runtime_error("帧数据长度与灯点布局不一致。");
        return colors;
    }
    static const SharedColors empty = std::make_shared<const ColorList>();
    return empty;
}

DisplayColors FramePayload::displayColors() const
{
    if (heldColors)
        return DisplayColors::fromColors(*heldColors);
    if (source) {
        DisplayColors colors = source->readDisplay(index);
        if (colors.bytes.size() % 4 != 0 || colors.count() != colorCount)
            throw std::runtime_error("帧数据长度与灯点布局不一致。");
        return colors;
    }
    return {};
}

// Copies the colours unless this payload is the sole owner of its list, so writes do not show in
// other payloads. Copying the payload afterwards shares the list again, so call this anew before
// writing instead of keeping the reference.
ColorList& FramePayload::mutableColors()
{
    if (!heldColors || heldColors.use_count() != 1)
        heldColors = std::make_shared<const ColorList>(*colors());
    // The source is dropped only after colors() above has read from it with `index` and checked
    // against `colorCount`.
    source.reset();
    index = 0;
    colorCount = 0;
    // Sole owner of a list that was created writable; const only guards sharing.
    return const_cast<ColorList&>(*heldColors);
}

void FramePayload::visitStorage(const StorageVisitor& visitor) const
{
    // The list's address is its identity, so payloads that share one list report the same buffer
    // and it can be counted once.
    if (source)
        source->visitStorage(visitor);
    else if (heldColors)
        visitor(heldColors.get(), heldColors->size() * sizeof(Color));
}

void FramePayload::visitResident(const StorageVisitor& visitor) const
{
    if (source)
        source->visitResident(visitor);
    else if (heldColors)
        visitor(heldColors.get(), heldColors->capacity() * sizeof(Color));
}

SlotRuns SlotRuns::fromSlots(const LampSlotMapping& slots)
{
    SlotRuns runs;
    for (const std::uint64_t slot : slots)
        runs.appendSlot(slot);
    return runs;
}

// Extends the last run when `source` follows on from its end, otherwise opens a new one. After
// reading 0 to 4, appending source 5 lengthens that run, while appending source 7 starts a run at
// slot 5.
void SlotRuns::appendConsecutive(std::uint64_t source, std::uint64_t length)
{
    if (length == 0)
        return;
    identity_ = identity_ && source == size_;
    mappedLimit_ = std::max(mappedLimit_, source + length);
    const bool extends = !runs_.empty() && runs_.back().kind == Kind::Consecutive
                         && runs_.back().source + runLength(runs_.size() - 1) == source;
    if (!extends)
        runs_.push_back(Run{size_, source, Kind::Consecutive});
    // Grows last, because the end of the last run is taken from size_: the test above needs the
    // old end, and a new run starts there.
    size_ += length;
}

void SlotRuns::appendUnmapped(std::uint64_t length)
{
    if (length == 0)
        return;
    // An unmapped slot cannot read its own number, so no later append can restore the identity.
    identity_ = false;
    if (runs_.empty() || runs_.back().kind != Kind::Unmapped)
        runs_.push_back(Run{size_, 0, Kind::Unmapped});
    size_ += length;
}

// Keeps the mapping compact while slots arrive one by one. Slots 4, 9, 10 first list 4 and 9; the
// 10 then takes 9 back out, leaving a listed run with 4 and a consecutive run reading 9 and 10.
void SlotRuns::appendSlot(std::uint64_t source)
{
    // Handled first because kUnmappedSlot is the largest 64-bit value, and adding 1 to it for
    // mappedLimit_ would wrap to 0.
    if (source == kUnmappedSlot) {
        appendUnmapped(1);
        return;
    }
    if (!runs_.empty()) {
        Run& last = runs_.back();
        if (last.kind == Kind::Consecutive && last.source + runLength(runs_.size() - 1) == source) {
            appendConsecutive(source, 1);
            return;
        }
        // Two listed slots in a row become a consecutive run, so slot lists of long runs stay small.
        if (last.kind == Kind::Listed && listed_.back() + 1 == source) {
            const std::uint64_t previous = listed_.back();
            listed_.pop_back();
            --size_;
            // With size_ already reduced, a length of 0 means that the run held just the slot
            // taken back. It must go, since runOf relies on strictly rising run starts.
            if (runLength(runs_.size() - 1) == 0)
                runs_.pop_back();
            const bool identity = identity_;
            appendConsecutive(previous, 2);
            identity_ = identity && source == size_ - 1;
            return;
        }
    }
    identity_ = identity_ && source == size_;
    mappedLimit_ = std::max(mappedLimit_, source + 1);
    if (runs_.empty() || runs_.back().kind != Kind::Listed)
        runs_.push_back(Run{size_, listed_.size(), Kind::Listed});
    listed_.push_back(source);
    ++size_;
}

// Finds the first run that starts after `slot` and steps back one. With starts 0, 5 and 8, slot 6
// finds the run at 8 and returns index 1. The slot must be below size_; an empty mapping has no
// run to return.
std::size_t SlotRuns::runOf(std::uint64_t slot) const
{
    const auto after = std::upper_bound(runs_.begin(), runs_.end(), slot,
                                        [](std::uint64_t s, const Run& run) { return s < run.start; });
    return static_cast<std::size_t>(after - runs_.begin()) - 1;
}

std::uint64_t SlotRuns::at(std::uint64_t slot) const
{
    const std::size_t r = runOf(slot);
    const Run& run = runs_[r];
    switch (run.kind) {
    case Kind::Consecutive:
        return run.source + (slot - run.start);
    case Kind::Unmapped:
        return kUnmappedSlot;
    case Kind::Listed:
        return listed_[run.source + (slot - run.start)];
    }
    return kUnmappedSlot;
}

// Cuts the range at run borders and appends each piece, so neighbouring pieces can merge in `out`.
// With runs at 0 and 5, a slice of 4 slots from 3 takes two slots from each. `out` must be another
// object, because appending could move the runs being read.
void SlotRuns::appendSliceTo(SlotRuns& out, std::uint64_t from, std::uint64_t length) const
{
    if (length == 0)
        return;
    // The second test catches a sum that wrapped past 64 bits and would look small enough.
    if (from + length > size_ || from + length < from)
        throw std::out_of_range("Lamp slot mapping exceeds source frame");
    for (std::size_t r = runOf(from); length > 0; ++r) {
        const Run& run = runs_[r];
        const std::uint64_t offset = from - run.start;
        const std::uint64_t piece = std::min(length, runLength(r) - offset);
        switch (run.kind) {
        case Kind::Consecutive:
            out.appendConsecutive(run.source + offset, piece);
            break;
        case Kind::Unmapped:
            out.appendUnmapped(piece);
            break;
        case Kind::Listed:
            for (std::uint64_t k = 0; k < piece; ++k)
                out.appendSlot(listed_[run.source + offset + k]);
            break;
        }
        from += piece;
        length -= piece;
    }
}

// Sends each run through `inner`. If this mapping reads 5 and 6, and the run of `inner` at slot 5
// starts at base slot 7, the result reads 7 and 8. Slots unmapped on either side stay unmapped.
SlotRuns SlotRuns::composedOnto(const SlotRuns& inner) const
{
    SlotRuns out;
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        const Run& run = runs_[r];
        const std::uint64_t length = runLength(r);
        switch (run.kind) {
        case Kind::Consecutive:
            inner.appendSliceTo(out, run.source, length);
            break;
        case Kind::Unmapped:
            out.appendUnmapped(length);
            break;
        case Kind::Listed:
            for (std::uint64_t k = 0; k < length; ++k) {
                const std::uint64_t slot = listed_[run.source + k];
                if (slot != kUnmappedSlot && slot >= inner.size())
                    throw std::out_of_range("Lamp slot mapping exceeds source frame");
                out.appendSlot(slot == kUnmappedSlot ? kUnmappedSlot : inner.at(slot));
            }
            break;
        }
    }
    return out;
}

// The runs cover every slot, so nothing that `out` held before remains. A throw can leave it
// partly filled.
void SlotRuns::gather(const ColorList& colors, ColorList& out) const
{
    out.resize(size_);
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        const Run& run = runs_[r];
        const std::uint64_t length = runLength(r);
        const auto to = out.begin() + static_cast<std::ptrdiff_t>(run.start);
        switch (run.kind) {
        case Kind::Consecutive: {
            if (run.source + length > colors.size())
                throw std::out_of_range("Lamp slot mapping exceeds source frame");
            const auto from = colors.begin() + static_cast<std::ptrdiff_t>(run.source);
            std::copy(from, from + static_cast<std::ptrdiff_t>(length), to);
            break;
        }
        case Kind::Unmapped:
            std::fill(to, to + static_cast<std::ptrdiff_t>(length), opaqueBlack());
            break;
        case Kind::Listed:
            for (std::uint64_t k = 0; k < length; ++k) {
                const std::uint64_t slot = listed_[run.source + k];
                if (slot == kUnmappedSlot) {
                    to[static_cast<std::ptrdiff_t>(k)] = opaqueBlack();
                } else {
                    if (slot >= colors.size())
                        throw std::out_of_range("Lamp slot mapping exceeds source frame");
                    to[static_cast<std::ptrdiff_t>(k)] = colors[slot];
                }
            }
            break;
        }
    }
}

PreparedSlotMapping PreparedSlotMapping::prepare(const SharedSlotMapping& slots)
{
    if (!slots)
        throw std::invalid_argument("Missing lamp slot mapping");
    return prepare(SlotRuns::fromSlots(*slots));
}

PreparedSlotMapping PreparedSlotMapping::prepare(SlotRuns runs)
{
    PreparedSlotMapping prepared;
    prepared.runs = std::make_shared<const SlotRuns>(std::move(runs));
    return prepared;
}

FramePayload FramePayload::mapLampSlots(SharedSlotMapping mapping) const
{
    return mapLampSlots(PreparedSlotMapping::prepare(mapping));
}

// Checks the highest slot read once, here, instead of testing every slot for each frame.
FramePayload FramePayload::mapLampSlots(const PreparedSlotMapping& mapping) const
{
    if (!mapping.runs)
        throw std::invalid_argument("Missing lamp slot mapping");
    const std::uint64_t n = count();
    if (mapping.runs->mappedLimit() > n)
        throw std::out_of_range("Lamp slot mapping exceeds source frame");
    // An identity mapping may still be shorter than the frame: one that keeps the first 8 of 10
    // lamps must be wrapped, or the last two would remain.
    if (mapping.runs->isIdentity() && mapping.runs->size() == n)
        return *this;
    // The index 0 is not used by MappedSource::read; the wrapped payload carries its own index
    // into its source.
    return fromSource(std::make_shared<MappedSource>(*this, mapping.runs), 0, mapping.runs->size());
}

// Compares objects, not colour values: equal colours in two separate lists count as different,
// while two empty payloads count as the same.
bool FramePayload::sameContent(const FramePayload& other) const
{
    if (source || other.source)
        return source == other.source && index == other.index;
    return heldColors == other.heldColors;
}

LampSlotRemapper::LampSlotRemapper(const SharedSlotMapping& mapping) : mapping_(PreparedSlotMapping::prepare(mapping)) {}

LampSlotRemapper::LampSlotRemapper(SlotRuns mapping) : mapping_(PreparedSlotMapping::prepare(std::move(mapping))) {}

// Frames without an inner mapping, and mappings that do not fit or change nothing, take the plain
// path, which also throws the range error. Otherwise the inner MappedSource is skipped and its
// base is wrapped directly. If one edit appends an unmapped lamp and the next removes it, the
// composed mapping is the identity and the base frame itself comes back.
FramePayload LampSlotRemapper::map(const FramePayload& payload)
{
    const auto* inner = dynamic_cast<const MappedSource*>(payload.source.get());
    const SlotRuns& runs = *mapping_.runs;
    if (!inner || runs.mappedLimit() > payload.count() || (runs.isIdentity() && runs.size() == payload.count()))
        return payload.mapLampSlots(mapping_);

    // Frames mapped earlier through one prepared mapping share its SlotRuns object, so its address
    // finds the composition already made for them.
    const SlotRuns* key = inner->slots().get();
    auto found = composed_.find(key);
    if (found == composed_.end())
        found = composed_.emplace(key, Composed{inner->slots(), PreparedSlotMapping::prepare(runs.composedOnto(*key))}).first;
    // The composed mapping applies to the inner frame's own base.
    return inner->base().mapLampSlots(found->second.slots);
}

MappedSource::MappedSource(FramePayload base, SharedSlotRuns slots) : base_(std::move(base)), slots_(std::move(slots))
{
    // Tests the member, because the parameter has already been moved from.
    if (!slots_)
        throw std::invalid_argument("Missing lamp slot mapping");
}

SharedColors MappedSource::read(std::uint64_t) const
{
    // Flatten a chain of mappings into one before touching colours.
    SlotRuns slots = *slots_;
    const FramePayload* base = &base_;
    // The outer mapping is composed onto the next inner one at each step, so after the loop
    // `slots` reads the innermost frame directly. Its colours are then fetched and gathered once,
    // however long the chain is.
    while (const auto* inner = dynamic_cast<const MappedSource*>(base->source.get())) {
        slots = slots.composedOnto(*inner->slots_);
        base = &inner->base_;
    }
    const SharedColors baseColors = base->colors();
    auto result = std::make_shared<ColorList>();
    slots.gather(*baseColors, *result);
    return result;
}

// Forwards to the base, so a mapped frame reports the same buffers as the frame it shows and adds
// no colour storage of its own.
void MappedSource::visitStorage(const StorageVisitor& visitor) const
{
    base_.visitStorage(visitor);
}

void MappedSource::visitResident(const StorageVisitor& visitor) const
{
    base_.visitResident(visitor);
}

} // namespace orvane

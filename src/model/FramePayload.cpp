#include "model/FramePayload.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvane {

FrameSource::~FrameSource() = default;

FramePayload FramePayload::fromColors(ColorList colors)
{
    return fromColors(std::make_shared<const ColorList>(std::move(colors)));
}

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

ColorList& FramePayload::mutableColors()
{
    if (!heldColors || heldColors.use_count() != 1)
        heldColors = std::make_shared<const ColorList>(*colors());
    source.reset();
    index = 0;
    colorCount = 0;
    // Sole owner of a list that was created writable; const only guards sharing.
    return const_cast<ColorList&>(*heldColors);
}

void FramePayload::visitStorage(const StorageVisitor& visitor) const
{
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

PreparedSlotMapping PreparedSlotMapping::prepare(SharedSlotMapping slots)
{
    if (!slots)
        throw std::invalid_argument("Missing lamp slot mapping");
    PreparedSlotMapping prepared;
    prepared.identity = true;
    for (std::size_t i = 0; i < slots->size(); ++i) {
        const std::uint64_t slot = (*slots)[i];
        if (slot != kUnmappedSlot)
            prepared.mappedLimit = std::max(prepared.mappedLimit, slot + 1);
        prepared.identity = prepared.identity && slot == i;
    }
    prepared.slots = std::move(slots);
    return prepared;
}

FramePayload FramePayload::mapLampSlots(SharedSlotMapping mapping) const
{
    return mapLampSlots(PreparedSlotMapping::prepare(std::move(mapping)));
}

FramePayload FramePayload::mapLampSlots(const PreparedSlotMapping& mapping) const
{
    if (!mapping.slots)
        throw std::invalid_argument("Missing lamp slot mapping");
    const std::uint64_t n = count();
    if (mapping.mappedLimit > n)
        throw std::out_of_range("Lamp slot mapping exceeds source frame");
    if (mapping.identity && mapping.slots->size() == n)
        return *this;
    return fromSource(std::make_shared<MappedSource>(*this, mapping.slots), 0, mapping.slots->size());
}

bool FramePayload::sameContent(const FramePayload& other) const
{
    if (source || other.source)
        return source == other.source && index == other.index;
    return heldColors == other.heldColors;
}

LampSlotRemapper::LampSlotRemapper(SharedSlotMapping mapping)
    : mapping_(PreparedSlotMapping::prepare(std::move(mapping)))
{
}

FramePayload LampSlotRemapper::map(const FramePayload& payload)
{
    const auto* inner = dynamic_cast<const MappedSource*>(payload.source.get());
    if (!inner || mapping_.mappedLimit > payload.count()
        || (mapping_.identity && mapping_.slots->size() == payload.count()))
        return payload.mapLampSlots(mapping_);

    const LampSlotMapping* key = inner->slots().get();
    auto found = composed_.find(key);
    if (found == composed_.end()) {
        const LampSlotMapping& innerSlots = *inner->slots();
        auto slots = std::make_shared<LampSlotMapping>(mapping_.slots->size());
        for (std::size_t j = 0; j < slots->size(); ++j) {
            const std::uint64_t slot = (*mapping_.slots)[j];
            if (slot != kUnmappedSlot && slot >= innerSlots.size())
                throw std::out_of_range("Lamp slot mapping exceeds source frame");
            (*slots)[j] = slot == kUnmappedSlot ? kUnmappedSlot : innerSlots[slot];
        }
        found = composed_.emplace(key, Composed{inner->slots(), PreparedSlotMapping::prepare(std::move(slots))}).first;
    }
    // The composed mapping applies to the inner frame's own base.
    return inner->base().mapLampSlots(found->second.slots);
}

MappedSource::MappedSource(FramePayload base, SharedSlotMapping slots)
    : base_(std::move(base)), slots_(std::move(slots))
{
    if (!slots_)
        throw std::invalid_argument("Missing lamp slot mapping");
}

SharedColors MappedSource::read(std::uint64_t) const
{
    // Flatten a chain of mappings into one before touching colours.
    LampSlotMapping slots = *slots_;
    const FramePayload* base = &base_;
    while (const auto* inner = dynamic_cast<const MappedSource*>(base->source.get())) {
        const LampSlotMapping& innerSlots = *inner->slots_;
        for (std::uint64_t& slot : slots) {
            if (slot == kUnmappedSlot)
                continue;
            if (slot >= innerSlots.size())
                throw std::out_of_range("Lamp slot mapping exceeds source frame");
            slot = innerSlots[slot];
        }
        base = &inner->base_;
    }

    const SharedColors baseColors = base->colors();
    const ColorList& colors = *baseColors;
    auto result = std::make_shared<ColorList>(slots.size());
    ColorList& out = *result;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::uint64_t slot = slots[i];
        if (slot == kUnmappedSlot) {
            out[i] = opaqueBlack();
        } else {
            if (slot >= colors.size())
                throw std::out_of_range("Lamp slot mapping exceeds source frame");
            out[i] = colors[slot];
        }
    }
    return result;
}

void MappedSource::visitStorage(const StorageVisitor& visitor) const
{
    base_.visitStorage(visitor);
}

void MappedSource::visitResident(const StorageVisitor& visitor) const
{
    base_.visitResident(visitor);
}

} // namespace orvane

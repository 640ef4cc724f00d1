#pragma once

#include "model/BulkMemory.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

namespace detail {

// Non-zero 64-bit keys in one flat table, probed in a line: node-based containers spend most of
// their time allocating. `Key::of` reads a slot's key, which is 0 in an empty slot. A large table
// takes bulk memory.
template <typename Slot, typename Key>
class FlatIdTable {
public:
    void reserve(std::size_t expected)
    {
        if (expected * 2 > slots_.size())
            rehash(std::bit_ceil(std::max<std::size_t>(expected * 2, 16)));
    }

    std::size_t size() const { return size_; }

protected:
    // The slot holding `id`, or null.
    Slot* lookup(std::uint64_t id)
    {
        if (id == 0 || slots_.empty())
            return nullptr;
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            const std::uint64_t at = Key::of(slots_[i]);
            if (at == id)
                return &slots_[i];
            if (at == 0)
                return nullptr;
        }
    }
    const Slot* lookup(std::uint64_t id) const { return const_cast<FlatIdTable*>(this)->lookup(id); }

    // The slot holding non-zero `id`, and whether it was made now (its key set, the rest of it as
    // an empty slot left it). Valid until the next placing or erasing.
    std::pair<Slot*, bool> place(std::uint64_t id)
    {
        if ((size_ + 1) * 2 > slots_.size())
            rehash(std::max<std::size_t>(slots_.size() * 2, 16));
        Slot& slot = slotFor(id);
        if (Key::of(slot) == id)
            return {&slot, false};
        Key::of(slot) = id;
        ++size_;
        return {&slot, true};
    }

    // False when `id` was not a key.
    bool remove(std::uint64_t id)
    {
        if (id == 0 || slots_.empty())
            return false;
        std::size_t hole = home(id);
        for (; Key::of(slots_[hole]) != id; hole = (hole + 1) & mask_)
            if (Key::of(slots_[hole]) == 0)
                return false;
        // Later members of the probe run move back, so that no lookup stops at the hole.
        for (std::size_t next = (hole + 1) & mask_; Key::of(slots_[next]) != 0; next = (next + 1) & mask_) {
            const std::size_t start = home(Key::of(slots_[next]));
            const bool stays = hole <= next ? (hole < start && start <= next) : (hole < start || start <= next);
            if (stays)
                continue;
            slots_[hole] = std::move(slots_[next]);
            hole = next;
        }
        slots_[hole] = Slot{};
        --size_;
        return true;
    }

    void clearAll()
    {
        slots_ = Slots();
        mask_ = 0;
        shift_ = 64;
        size_ = 0;
    }

private:
    std::size_t home(std::uint64_t id) const
    {
        return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // The slot holding `id`, or the empty slot where it belongs.
    Slot& slotFor(std::uint64_t id)
    {
        std::size_t i = home(id);
        while (Key::of(slots_[i]) != 0 && Key::of(slots_[i]) != id)
            i = (i + 1) & mask_;
        return slots_[i];
    }

    void rehash(std::size_t capacity)
    {
        Slots old;
        old.swap(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        for (Slot& slot : old)
            if (Key::of(slot) != 0)
                slotFor(Key::of(slot)) = std::move(slot);
    }

    using Slots = std::vector<Slot, BulkAllocator<Slot>>;
    Slots slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::size_t size_ = 0;
};

struct PlainIdKey {
    static std::uint64_t& of(std::uint64_t& slot) { return slot; }
};

template <typename Value>
struct IdMapSlot {
    std::uint64_t id = 0;
    Value value{};
};

template <typename Value>
struct IdMapKey {
    static std::uint64_t& of(IdMapSlot<Value>& slot) { return slot.id; }
};

} // namespace detail

// A set of non-zero 64-bit identities in one flat table: validation inserts one per lamp, and
// node-based sets spend most of that time allocating. 0 is never a member. A large table takes
// bulk memory: a design's set is megabytes, made afresh on every open.
class IdSet : public detail::FlatIdTable<std::uint64_t, detail::PlainIdKey> {
public:
    IdSet() = default;
    explicit IdSet(std::size_t expected) { reserve(expected); }
    // The non-zero ones of `ids`.
    static IdSet of(const std::vector<std::uint64_t>& ids)
    {
        IdSet set(ids.size());
        for (const std::uint64_t id : ids)
            set.insert(id);
        return set;
    }

    // False when `id` is 0 or already a member.
    bool insert(std::uint64_t id) { return id != 0 && place(id).second; }
    bool contains(std::uint64_t id) const { return lookup(id) != nullptr; }
    // False when `id` was not a member.
    bool erase(std::uint64_t id) { return remove(id); }
};

// A map from non-zero 64-bit identities to plain values, in the same flat table. A value a lookup
// or an insert returns lasts until the next insert or erase, which may move it.
template <typename Value>
class IdMap : public detail::FlatIdTable<detail::IdMapSlot<Value>, detail::IdMapKey<Value>> {
    using Table = detail::FlatIdTable<detail::IdMapSlot<Value>, detail::IdMapKey<Value>>;

public:
    // The value of non-zero `id`, made value-initialised when new, and whether it was.
    std::pair<Value*, bool> tryEmplace(std::uint64_t id)
    {
        const auto [slot, made] = Table::place(id);
        return {&slot->value, made};
    }
    Value* find(std::uint64_t id)
    {
        auto* slot = Table::lookup(id);
        return slot ? &slot->value : nullptr;
    }
    const Value* find(std::uint64_t id) const
    {
        const auto* slot = Table::lookup(id);
        return slot ? &slot->value : nullptr;
    }
    bool erase(std::uint64_t id) { return Table::remove(id); }
    void clear() { Table::clearAll(); }
};

} // namespace orvane

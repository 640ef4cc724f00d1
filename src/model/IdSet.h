#pragma once

#include "model/BulkMemory.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// A set of non-zero 64-bit identities in one flat table: validation inserts one per lamp, and
// node-based sets spend most of that time allocating. 0 is never a member. A large table takes
// bulk memory: a design's set is megabytes, made afresh on every open.
class IdSet {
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

    void reserve(std::size_t expected)
    {
        if (expected * 2 > slots_.size())
            rehash(std::bit_ceil(std::max<std::size_t>(expected * 2, 16)));
    }

    // False when `id` is 0 or already a member.
    bool insert(std::uint64_t id)
    {
        if (id == 0)
            return false;
        if ((size_ + 1) * 2 > slots_.size())
            rehash(std::max<std::size_t>(slots_.size() * 2, 16));
        std::uint64_t& slot = find(id);
        if (slot == id)
            return false;
        slot = id;
        ++size_;
        return true;
    }

    bool contains(std::uint64_t id) const
    {
        if (id == 0 || slots_.empty())
            return false;
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            if (slots_[i] == id)
                return true;
            if (slots_[i] == 0)
                return false;
        }
    }

    // False when `id` was not a member.
    bool erase(std::uint64_t id)
    {
        if (id == 0 || slots_.empty())
            return false;
        std::size_t hole = home(id);
        for (; slots_[hole] != id; hole = (hole + 1) & mask_)
            if (slots_[hole] == 0)
                return false;
        // Later members of the probe run move back, so that no lookup stops at the hole.
        for (std::size_t next = (hole + 1) & mask_; slots_[next] != 0; next = (next + 1) & mask_) {
            const std::size_t start = home(slots_[next]);
            const bool stays = hole <= next ? (hole < start && start <= next) : (hole < start || start <= next);
            if (stays)
                continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = 0;
        --size_;
        return true;
    }

    std::size_t size() const { return size_; }

private:
    std::size_t home(std::uint64_t id) const
    {
        return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // The slot holding `id`, or the empty slot where it belongs.
    std::uint64_t& find(std::uint64_t id)
    {
        std::size_t i = home(id);
        while (slots_[i] != 0 && slots_[i] != id)
            i = (i + 1) & mask_;
        return slots_[i];
    }

    void rehash(std::size_t capacity)
    {
        Slots old;
        old.swap(slots_);
        slots_.assign(capacity, 0);
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        for (std::uint64_t id : old)
            if (id != 0)
                find(id) = id;
    }

    using Slots = std::vector<std::uint64_t, BulkAllocator<std::uint64_t>>;
    Slots slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::size_t size_ = 0;
};

} // namespace orvane

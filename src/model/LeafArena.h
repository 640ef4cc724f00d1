#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace orvane {

class PageWarmer;

// A 2 MiB stretch of an arena, handed out front to back. Its first bytes hold this header; the
// stretch goes back to the system when the last allocator that names it goes.
class LeafBlock {
public:
    static constexpr std::size_t kBytes = std::size_t{2} << 20;

    // Room for `bytes` at `align`, or null when the block is closed or full.
    void* take(std::size_t bytes, std::size_t align) noexcept
    {
        if (!open_)
            return nullptr;
        const auto at = (reinterpret_cast<std::uintptr_t>(next_) + align - 1) & ~(std::uintptr_t{align} - 1);
        if (at + bytes > reinterpret_cast<std::uintptr_t>(this) + kBytes)
            return nullptr;
        next_ = reinterpret_cast<char*>(at + bytes);
        return reinterpret_cast<void*>(at);
    }
    bool holds(const void* data) const noexcept
    {
        const auto at = reinterpret_cast<std::uintptr_t>(data);
        const auto from = reinterpret_cast<std::uintptr_t>(this);
        return at >= from && at < from + kBytes;
    }
    std::size_t room() const noexcept
    {
        return open_ ? static_cast<std::size_t>(reinterpret_cast<const char*>(this) + kBytes - next_) : 0;
    }

    // While the block is open only its arena's thread sees it, and the count needs no atomics.
    void retain() noexcept
    {
        if (open_)
            ++openRefs_;
        else
            refs_.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept
    {
        if (open_)
            --openRefs_; // the arena's own reference keeps the block
        else if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            unmap(this);
    }

    // Blocks of this process not yet given back (for tests).
    static std::size_t liveCount() noexcept;

private:
    friend class LeafArena;
    explicit LeafBlock(char* next) noexcept : next_(next) {}
    static void unmap(LeafBlock* block) noexcept;
    void close() noexcept
    {
        if (!open_)
            return;
        refs_.fetch_add(openRefs_, std::memory_order_relaxed);
        open_ = false;
    }

    std::atomic<std::size_t> refs_{1}; // the arena's own reference, and all once the block is closed
    std::size_t openRefs_ = 0;         // taken while open
    char* next_;
    // Only the arena's own thread takes room, and only while the arena lives: afterwards a leaf
    // that grows, or a copy of one, goes to the ordinary heap.
    bool open_ = true;
};

// Allocator of the chunked lists' leaves: the ordinary heap, unless made by an arena, whose block
// then serves the allocations while the arena lives. Copies of a container go to the heap.
template <typename T>
class LeafAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;
    using is_always_equal = std::false_type;

    LeafAllocator() noexcept = default;
    explicit LeafAllocator(LeafBlock* block) noexcept : block_(block)
    {
        if (block_)
            block_->retain();
    }
    template <typename U>
    LeafAllocator(const LeafAllocator<U>& other) noexcept : LeafAllocator(other.block()) // NOLINT: allocators convert
    {
    }
    // A moved-from allocator still names its block: a container may yet free through it.
    LeafAllocator(const LeafAllocator& other) noexcept : LeafAllocator(other.block_) {}
    LeafAllocator& operator=(LeafAllocator other) noexcept
    {
        std::swap(block_, other.block_);
        return *this;
    }
    ~LeafAllocator()
    {
        if (block_)
            block_->release();
    }

    LeafAllocator select_on_container_copy_construction() const noexcept { return LeafAllocator(); }

    T* allocate(std::size_t count)
    {
        const std::size_t bytes = count * sizeof(T);
        if (block_)
            if (void* data = block_->take(bytes, alignof(T)))
                return static_cast<T*>(data);
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* data, std::size_t count) noexcept
    {
        // Room in a block comes back with the whole block.
        if (!block_ || !block_->holds(data))
            ::operator delete(data, count * sizeof(T));
    }

    LeafBlock* block() const noexcept { return block_; }

    template <typename U>
    friend bool operator==(const LeafAllocator& a, const LeafAllocator<U>& b) noexcept
    {
        return a.block() == b.block();
    }

private:
    LeafBlock* block_ = nullptr;
};

// Leaves of many short lists made at once (a drawing's lines), each with its shared header and its
// items side by side in huge pages: taking memory a small page at a time costs more than filling
// it. Use from one thread; the leaves made outlive the arena, and may go to other threads once the
// arena is gone.
class LeafArena {
public:
    // `warmer`, when given, faults blocks in ahead of their use; it must outlive the arena.
    explicit LeafArena(PageWarmer* warmer = nullptr) : warmer_(warmer) {}
    LeafArena(const LeafArena&) = delete;
    LeafArena& operator=(const LeafArena&) = delete;
    ~LeafArena();

    // An empty leaf with room for `capacity` items, in the arena when it fits a block.
    template <typename T>
    std::shared_ptr<std::vector<T, LeafAllocator<T>>> makeLeaf(std::size_t capacity)
    {
        using Leaf = std::vector<T, LeafAllocator<T>>;
        // The shared header holds the leaf and an allocator beside the counts.
        constexpr std::size_t kHeader = sizeof(Leaf) + sizeof(LeafAllocator<T>) + 4 * sizeof(void*);
        const LeafAllocator<T> allocator(blockWithRoom(kHeader + capacity * sizeof(T) + 2 * alignof(std::max_align_t)));
        auto leaf = std::allocate_shared<Leaf>(allocator, allocator);
        leaf->reserve(capacity);
        return leaf;
    }

private:
    LeafBlock* blockWithRoom(std::size_t bytes);
    void reserve();
    void warmAhead(char* block);

    PageWarmer* warmer_;
    std::vector<LeafBlock*> blocks_; // every block carved, held until the arena goes
    char* next_ = nullptr;           // the reservation's first block not yet carved
    char* end_ = nullptr;
    char* warmedTo_ = nullptr;
};

} // namespace orvane

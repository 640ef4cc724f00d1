#pragma once

// Large, short-lived buffers: the container index, the parsed form of its text and the
// validation's identity sets. On Linux they come straight from the kernel in huge pages where it
// offers them: taking tens of megabytes one small page at a time costs more than parsing them does.

#include <QByteArray>

#include <cstddef>
#include <new>
#include <utility>

namespace orvane {

// Buffers from this size on are bulk; smaller ones use the ordinary heap.
inline constexpr std::size_t kBulkBytesFrom = std::size_t{1} << 21;

// Uninitialised memory of at least `bytes`, possibly a stretch released before and still holding
// its former bytes; throws std::bad_alloc.
void* allocateBulk(std::size_t bytes);
// A few of the largest released stretches are kept for later buffers, their pages marked free for
// the kernel to take back when memory runs short.
void releaseBulk(void* data, std::size_t bytes) noexcept;

// An allocator for vectors of plain values: bulk from kBulkBytesFrom on, and a resize leaves new
// elements unwritten (the parser writes them, on several threads, which then also take the
// page faults).
template <typename T>
struct BulkAllocator {
    using value_type = T;

    BulkAllocator() = default;
    template <typename U>
    BulkAllocator(const BulkAllocator<U>&) noexcept // NOLINT: allocators convert
    {
    }

    T* allocate(std::size_t count)
    {
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= kBulkBytesFrom)
            return static_cast<T*>(allocateBulk(bytes));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* data, std::size_t count) noexcept
    {
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= kBulkBytesFrom)
            releaseBulk(data, bytes);
        else
            ::operator delete(data);
    }

    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    friend bool operator==(const BulkAllocator&, const BulkAllocator<U>&) noexcept
    {
        return true;
    }
};

// Bytes read from a file into one bulk buffer.
class BulkBytes {
public:
    BulkBytes() = default;
    explicit BulkBytes(std::size_t size) : data_(static_cast<char*>(allocateBulk(size))), size_(size) {}
    BulkBytes(const BulkBytes&) = delete;
    BulkBytes& operator=(const BulkBytes&) = delete;
    ~BulkBytes() { releaseBulk(data_, size_); }

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    // The bytes without a copy; valid while this object lives.
    QByteArray view() const { return QByteArray::fromRawData(data_, static_cast<qsizetype>(size_)); }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace orvane

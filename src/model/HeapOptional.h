#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace orvane {

// An optional value kept on the heap: one pointer wide, for records that are many and seldom hold
// the value (most lines have no curve). Reads and writes as std::optional does; copies copy the value.
template <typename T>
class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t) {} // NOLINT: as std::optional
    HeapOptional(const T& value) : value_(std::make_unique<T>(value)) {} // NOLINT: as std::optional
    HeapOptional(T&& value) : value_(std::make_unique<T>(std::move(value))) {} // NOLINT: as std::optional
    HeapOptional(const std::optional<T>& value) // NOLINT: as std::optional
        : value_(value ? std::make_unique<T>(*value) : nullptr)
    {
    }
    HeapOptional(std::optional<T>&& value) // NOLINT: as std::optional
        : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr)
    {
    }
    HeapOptional(const HeapOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(const HeapOptional& other)
    {
        if (this != &other)
            value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(std::nullopt_t)
    {
        value_.reset();
        return *this;
    }
    ~HeapOptional() = default;

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    T& value()
    {
        if (!value_)
            throw std::bad_optional_access();
        return *value_;
    }
    const T& value() const
    {
        if (!value_)
            throw std::bad_optional_access();
        return *value_;
    }
    void reset() { value_.reset(); }
    template <typename... Args>
    T& emplace(Args&&... args)
    {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; } // NOLINT

private:
    std::unique_ptr<T> value_;
};

} // namespace orvane

#pragma once

// Read-only JSON values for the project readers. `JsonDocument` parses text into a compact tape
// and `JsonView` looks at one value of it; `QtJsonView` offers the same reading interface over
// Qt's JSON values, so that each reader is written once for both.
//
// The parser accepts exactly the texts that QJsonDocument::fromJson (Qt 6.4) accepts and gives
// the values that Qt's accessors would return: an object or array at the top, nesting up to
// 1024 containers, a leading UTF-8 byte order mark skipped, the last of duplicate keys kept,
// strings as well-formed UTF-8 (raw control characters allowed; an unknown escape stands for
// its own byte; an unpaired \u surrogate reads as "?"; a value without escapes loses one
// leading byte order mark, as QString::fromUtf8 drops it), numbers as Qt's double (integers
// exactly as Qt converts them, -0 as 0; out-of-range or underflowing numbers refused).

#include "model/BulkMemory.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

class JsonDocument;

class JsonView {
public:
    enum class Kind : std::uint8_t { Undefined, Null, False, True, Number, String, Array, Object };

    JsonView() = default; // undefined, like a missing key

    Kind kind() const;
    bool isUndefined() const { return kind() == Kind::Undefined; }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::False || kind() == Kind::True; }
    bool isDouble() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    double toDouble(double fallback = 0.0) const;
    bool toBool(bool fallback = false) const;
    // A string's UTF-8 bytes, valid while the document lives; empty for any other value.
    std::string_view utf8() const;
    std::string toStdString() const { return std::string(utf8()); }

    // Elements of an array or distinct keys of an object; 0 for any other value.
    std::size_t size() const;
    bool isEmpty() const;
    // Undefined when the key is absent or this is not an object; the last of equal keys wins.
    JsonView value(std::string_view key) const;
    bool contains(std::string_view key) const { return !value(key).isUndefined(); }
    // value(key) of each of `keys`, which are in increasing byte order: on an object written with
    // its keys in that order, one walk over its members.
    template <std::size_t N>
    std::array<JsonView, N> values(const std::array<std::string_view, N>& keys) const;
    // Undefined when out of range or this is not an array; walks the elements before it.
    JsonView at(std::size_t index) const;
    // Calls function(key's UTF-8 bytes, value) for each member of an object in the text's order,
    // equal keys as often as the text has them; nothing for any other value. A function that
    // returns bool stops the walk with false, which this then returns.
    template <typename Function>
    bool forEachMember(Function&& function) const;

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = JsonView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = JsonView;

        JsonView operator*() const { return JsonView(document_, node_); }
        Iterator& operator++();
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        friend class JsonView;
        Iterator(const JsonDocument* document, std::uint32_t node, std::uint32_t end)
            : document_(document), node_(node), end_(end)
        {
        }
        const JsonDocument* document_;
        std::uint32_t node_;
        std::uint32_t end_; // the array's end
    };
    // The elements of an array; nothing for any other value.
    Iterator begin() const;
    Iterator end() const;

private:
    friend class JsonDocument;
    JsonView(const JsonDocument* document, std::uint32_t node) : document_(document), node_(node) {}

    const JsonDocument* document_ = nullptr;
    std::uint32_t node_ = 0;
};

class JsonDocument {
public:
    // Texts from this size on are parsed on several threads.
    static constexpr std::size_t kParallelFrom = 4 << 20;

    // Parses `text` (kept, shared, as the backing store of unescaped strings). Texts of 256 MiB
    // or more are not parsed. `parallelFrom` exists for the tests.
    explicit JsonDocument(QByteArray text, std::size_t parallelFrom = kParallelFrom);
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    // Whether the text parsed; QJsonDocument::fromJson fails for exactly the same texts.
    bool isValid() const { return valid_; }
    // The top-level value; undefined when the text did not parse.
    JsonView root() const { return valid_ ? JsonView(this, 0) : JsonView(); }

private:
    friend class JsonView;
    friend class JsonParser;

    // One value a node of 64 bits: kind (3 bits), flag (1), count (28), payload (32). Strings
    // count their bytes and hold their offset (flag: in the arena); arrays and objects count
    // their elements or members and hold the index of the node after their contents (flag on an
    // object: its keys are strictly increasing). Numbers hold their list in numbers_ (the top 5
    // bits) and their index in it (flag: the payload is the number itself, a whole number that
    // fits 32 bits, as most are): each run parsed ahead keeps a list of its own. An
    // object's members are a key node (a string) followed by the value's nodes. Between two
    // elements of an array the tape may skip a stretch, which starts with a gap node (kind
    // Undefined) holding the index of the next element.
    static constexpr int kCountShift = 4;
    static constexpr std::uint64_t kFlag = 8;
    static constexpr int kNumberListShift = 27;
    static constexpr std::uint32_t kNumberIndexMask = (std::uint32_t{1} << kNumberListShift) - 1;
    static JsonView::Kind kindOf(std::uint64_t node) { return static_cast<JsonView::Kind>(node & 7); }
    static std::uint32_t countOf(std::uint64_t node) { return static_cast<std::uint32_t>(node >> kCountShift) & 0x0FFFFFFF; }
    static std::uint32_t payloadOf(std::uint64_t node) { return static_cast<std::uint32_t>(node >> 32); }

    std::string_view string(std::uint64_t node) const
    {
        const char* base = (node & kFlag) ? arena_.data() : text_.constData();
        return std::string_view(base + payloadOf(node), countOf(node));
    }
    // The node after `index` and its contents.
    std::uint32_t next(std::uint32_t index) const
    {
        const std::uint64_t node = nodes_[index];
        const JsonView::Kind kind = kindOf(node);
        return kind == JsonView::Kind::Array || kind == JsonView::Kind::Object ? payloadOf(node) : index + 1;
    }
    // `index`, or past the stretch a gap node there skips.
    std::uint32_t skipGap(std::uint32_t index) const
    {
        const std::uint64_t node = nodes_[index];
        return kindOf(node) == JsonView::Kind::Undefined ? payloadOf(node) : index;
    }
    std::size_t distinctKeys(std::uint32_t object) const;

public:
    using NodeList = std::vector<std::uint64_t, BulkAllocator<std::uint64_t>>;
    using NumberList = std::vector<double, BulkAllocator<double>>;
    using ByteList = std::vector<char, BulkAllocator<char>>;

private:
    QByteArray text_;
    ByteList arena_;
    NodeList nodes_;
    std::vector<NumberList> numbers_;
    bool valid_ = false;
};

inline JsonView::Kind JsonView::kind() const
{
    return document_ ? JsonDocument::kindOf(document_->nodes_[node_]) : Kind::Undefined;
}

inline double JsonView::toDouble(double fallback) const
{
    if (!isDouble())
        return fallback;
    const std::uint64_t node = document_->nodes_[node_];
    const std::uint32_t payload = JsonDocument::payloadOf(node);
    if (node & JsonDocument::kFlag)
        return static_cast<double>(payload);
    return document_->numbers_[payload >> JsonDocument::kNumberListShift][payload & JsonDocument::kNumberIndexMask];
}

inline std::string_view JsonView::utf8() const
{
    return isString() ? document_->string(document_->nodes_[node_]) : std::string_view();
}

inline bool JsonView::isEmpty() const
{
    return !(isArray() || isObject()) || JsonDocument::countOf(document_->nodes_[node_]) == 0;
}

// Keys are short: a plain loop beats a call to memcmp.
inline bool sameBytes(const char* a, const char* b, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

inline JsonView JsonView::value(std::string_view key) const
{
    if (!isObject())
        return {};
    const std::uint64_t object = document_->nodes_[node_];
    const bool sorted = object & JsonDocument::kFlag;
    const std::uint32_t end = JsonDocument::payloadOf(object);
    std::uint32_t found = 0;
    for (std::uint32_t k = node_ + 1; k < end; k = document_->next(k + 1)) {
        const std::string_view name = document_->string(document_->nodes_[k]);
        if (name.size() == key.size() && sameBytes(name.data(), key.data(), key.size())) {
            found = k + 1;
            if (sorted)
                break;
        } else if (sorted && !key.empty() && !name.empty()
                   && static_cast<unsigned char>(name.front()) > static_cast<unsigned char>(key.front())) {
            break; // keys are in order: the key cannot come later
        }
    }
    return found ? JsonView(document_, found) : JsonView();
}

// Negative, zero or positive as `a` sorts before, with or after `b`, byte by byte as unsigned values.
inline int compareKeyBytes(std::string_view a, std::string_view b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <std::size_t N>
std::array<JsonView, N> JsonView::values(const std::array<std::string_view, N>& keys) const
{
    std::array<JsonView, N> found{};
    if (!isObject())
        return found;
    const std::uint64_t object = document_->nodes_[node_];
    if (!(object & JsonDocument::kFlag)) {
        for (std::size_t i = 0; i < N; ++i)
            found[i] = value(keys[i]);
        return found;
    }
    // Both in increasing order of their bytes as unsigned values.
    const std::uint32_t end = JsonDocument::payloadOf(object);
    std::size_t i = 0;
    for (std::uint32_t k = node_ + 1; k < end && i < N; k = document_->next(k + 1)) {
        const std::string_view name = document_->string(document_->nodes_[k]);
        int order = -1;
        while (i < N && (order = compareKeyBytes(keys[i], name)) < 0)
            ++i;
        if (i < N && order == 0)
            found[i++] = JsonView(document_, k + 1);
    }
    return found;
}

template <typename Function>
bool JsonView::forEachMember(Function&& function) const
{
    if (!isObject())
        return true;
    const std::uint32_t end = JsonDocument::payloadOf(document_->nodes_[node_]);
    for (std::uint32_t k = node_ + 1; k < end; k = document_->next(k + 1)) {
        const std::string_view key = document_->string(document_->nodes_[k]);
        if constexpr (std::is_same_v<std::invoke_result_t<Function, std::string_view, JsonView>, bool>) {
            if (!function(key, JsonView(document_, k + 1)))
                return false;
        } else {
            function(key, JsonView(document_, k + 1));
        }
    }
    return true;
}

inline JsonView::Iterator& JsonView::Iterator::operator++()
{
    node_ = document_->next(node_);
    if (node_ != end_)
        node_ = document_->skipGap(node_);
    return *this;
}

inline JsonView::Iterator JsonView::begin() const
{
    if (!isArray() || isEmpty())
        return end();
    const std::uint32_t last = document_->next(node_);
    return Iterator(document_, document_->skipGap(node_ + 1), last);
}

inline JsonView::Iterator JsonView::end() const
{
    if (!isArray())
        return Iterator(nullptr, 0, 0);
    const std::uint32_t last = document_->next(node_);
    return Iterator(document_, last, last);
}

// The reading interface of JsonView over a Qt JSON value (an object, array or any value).
class QtJsonView {
public:
    QtJsonView() = default;
    QtJsonView(QJsonValue value); // NOLINT: stands in for the value
    // Anything a QJsonValue is made from: objects, arrays, element references, numbers, texts.
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, QJsonValue> && !std::is_same_v<std::remove_cvref_t<T>, QtJsonView>
                 && std::is_constructible_v<QJsonValue, T>)
    QtJsonView(T&& value) : QtJsonView(QJsonValue(std::forward<T>(value))) // NOLINT
    {
    }

    bool isUndefined() const { return value_.isUndefined(); }
    bool isNull() const { return value_.isNull(); }
    bool isBool() const { return value_.isBool(); }
    bool isDouble() const { return value_.isDouble(); }
    bool isString() const { return value_.isString(); }
    bool isArray() const { return value_.isArray(); }
    bool isObject() const { return value_.isObject(); }

    double toDouble(double fallback = 0.0) const { return value_.toDouble(fallback); }
    bool toBool(bool fallback = false) const { return value_.toBool(fallback); }
    std::string utf8() const { return value_.toString().toStdString(); }
    std::string toStdString() const { return utf8(); }

    std::size_t size() const;
    bool isEmpty() const { return size() == 0; }
    QtJsonView value(std::string_view key) const;
    bool contains(std::string_view key) const { return !value(key).isUndefined(); }
    template <std::size_t N>
    std::array<QtJsonView, N> values(const std::array<std::string_view, N>& keys) const
    {
        std::array<QtJsonView, N> found;
        for (std::size_t i = 0; i < N; ++i)
            found[i] = value(keys[i]);
        return found;
    }
    QtJsonView at(std::size_t index) const;

    class Iterator {
    public:
        QtJsonView operator*() const { return QtJsonView(array_->at(index_)); }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

    private:
        friend class QtJsonView;
        Iterator(const QJsonArray* array, qsizetype index) : array_(array), index_(index) {}
        const QJsonArray* array_;
        qsizetype index_;
    };
    // The elements of an array; nothing for any other value. The view must outlive the loop.
    Iterator begin() const;
    Iterator end() const;

    const QJsonValue& qt() const { return value_; }

private:
    QJsonValue value_;
    QJsonArray array_; // the elements when the value is an array
};

} // namespace orvane

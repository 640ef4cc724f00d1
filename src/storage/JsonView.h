#pragma once

// Read-only JSON values for the project readers. `JsonDocument` parses text into a compact tape
// and `JsonView` looks at one value of it; `QtJsonView` offers the same reading interface over
// Qt's JSON values, so that each reader is written once for both.
//
// The parser accepts exactly the texts that QJsonDocument::fromJson (Qt 6.4) accepts and gives
// the values that Qt's accessors would return: an object or array at the top, nesting up to
// 1024 containers, a leading UTF-8 byte order mark skipped, the last of duplicate keys kept,
// strings as well-formed UTF-8 (raw control characters allowed; an unknown escape stands for
// its own byte; an unpaired \u surrogate reads as "?"), numbers as Qt's double (integers
// exactly as Qt converts them, -0 as 0; out-of-range or underflowing numbers refused).

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cstddef>
#include <cstdint>
#include <iterator>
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

    // Members of an object or elements of an array; 0 for any other value.
    std::size_t size() const;
    bool isEmpty() const { return size() == 0; }
    // Undefined when the key is absent or this is not an object.
    JsonView value(std::string_view key) const;
    bool contains(std::string_view key) const { return !value(key).isUndefined(); }
    // Undefined when out of range or this is not an array; walks the elements before it.
    JsonView at(std::size_t index) const;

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
        Iterator(const JsonDocument* document, std::uint32_t node) : document_(document), node_(node) {}
        const JsonDocument* document_;
        std::uint32_t node_;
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
    // Parses `text` (kept, shared, as the backing store of unescaped strings).
    explicit JsonDocument(QByteArray text);
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    // Whether the text parsed; QJsonDocument::fromJson fails for exactly the same texts.
    bool isValid() const { return valid_; }
    // The top-level value; undefined when the text did not parse.
    JsonView root() const;

private:
    friend class JsonView;
    friend class JsonParser;

    struct Node {
        JsonView::Kind kind = JsonView::Kind::Undefined;
        bool inArena = false;    // a string's bytes are in arena_, else in text_
        std::uint32_t count = 0; // string length, elements or members
        std::uint64_t payload = 0; // number bits; string offset; container end node and first member
    };
    struct Member {
        std::uint32_t keyOffset;
        std::uint32_t keyLength;
        std::uint32_t value; // node index
        bool keyInArena;
    };

    std::string_view bytes(bool inArena, std::uint64_t offset, std::uint32_t length) const;
    std::uint32_t next(std::uint32_t node) const; // the node after `node` and its contents

    QByteArray text_;
    std::string arena_;
    std::vector<Node> nodes_;
    std::vector<Member> members_; // each object's members sorted by key, duplicates dropped
    bool valid_ = false;
};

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

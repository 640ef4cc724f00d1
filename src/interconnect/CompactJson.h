#pragma once

// Parsed JSON (JsonView) read the way Qt's tree would hold it: members in QJsonObject's key order
// with the last of equal keys kept, equality as QJsonValue compares, and the compact text that
// QJsonDocument::toJson writes. One difference is left: a whole number beyond 2^53 that fits 64
// bits keeps its digits in Qt and is written here as the double it reads as.

#include "storage/JsonView.h"
#include "storage/JsonWriter.h"

#include <QByteArray>

#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

namespace orvane {

struct JsonMember {
    std::string_view key; // UTF-8
    JsonView value;
};

// Whether key `a` sorts before `b` in the order of a QJsonObject read from text: by code point,
// that is by UTF-8 byte. (Keys inserted through Qt's API sort by UTF-16 unit, which differs only
// between U+E000..U+FFFF and characters past U+FFFF.)
inline bool jsonKeyLess(std::string_view a, std::string_view b)
{
    // Keys are short: a plain loop beats the call to memcmp that std::string_view makes.
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

inline bool sameJsonText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// Reusable member lists, one per nesting level, for walks that keep the lists of every level on
// their way down.
class JsonMemberScratch {
public:
    // The members of `object` in key order, the last of equal keys kept; valid until the same
    // level is asked again.
    const std::vector<JsonMember>& members(const JsonView& object, std::size_t level);

private:
    std::deque<std::vector<JsonMember>> levels_; // growing keeps the lists of other levels in place
};

// A member name with JSON's escapes, as Qt writes keys.
void writeJsonKey(JsonWriter& writer, std::string_view utf8);
// The value as QJsonDocument writes what Qt reads from its text.
void writeCompactJson(JsonWriter& writer, const JsonView& value, JsonMemberScratch& scratch, std::size_t level = 0);
QByteArray compactJson(const JsonView& value);

// QJsonValue's ==: numbers as doubles, objects regardless of member order.
bool jsonEqual(const JsonView& a, const JsonView& b, JsonMemberScratch& scratch, std::size_t level = 0);

} // namespace orvane

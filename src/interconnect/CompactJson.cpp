/*
 * Writes a parsed JSON value as compact text and compares two values for equality, both by
 * recursive walks over the nesting. Objects reach either walk through a JsonMemberScratch list,
 * sorted by key with duplicates dropped, so member order in the source text affects neither
 * result. The list of an outer object is still being iterated while its children are visited, so
 * the walks must pass a deeper level at every step down.
 */
#include "interconnect/CompactJson.h"

#include <algorithm>

namespace orvane {

const std::vector<JsonMember>& JsonMemberScratch::members(const JsonView& object, std::size_t level)
{
    if (levels_.size() <= level)
        levels_.resize(level + 1);
    std::vector<JsonMember>& list = levels_[level];
    list.clear();
    // Strictly ascending keys skip the sort. An equal key also clears the flag, since it is not
    // less than its neighbour, so duplicates reach the clean-up below.
    bool ordered = true;
    object.forEachMember([&](std::string_view key, JsonView value) {
        if (ordered && !list.empty() && !jsonKeyLess(list.back().key, key))
            ordered = false;
        list.push_back(JsonMember{key, value});
    });
    if (!ordered) {
        // Stability matters: equal keys stay in text order, so the last of a run is the last in
        // the text.
        std::stable_sort(list.begin(), list.end(),
                         [](const JsonMember& a, const JsonMember& b) { return jsonKeyLess(a.key, b.key); });
        // Of equal keys the last in the text stays, as Qt's reader keeps it.
        std::size_t kept = 0;
        // Keys a, a, b: index 0 is skipped, index 1 goes to slot 0 and index 2 to slot 1, leaving
        // two. The write position never passes the read position.
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i + 1 < list.size() && sameJsonText(list[i + 1].key, list[i].key))
                continue;
            list[kept++] = list[i];
        }
        list.resize(kept);
    }
    return list;
}

void writeJsonKey(JsonWriter& writer, std::string_view utf8)
{
    // Bytes from 0x80 up also take the escaping path. The cast keeps them from reading as negative
    // where char is signed.
    const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        writer.key(utf8);
        return;
    }
    // The key's text as a string value, without its quotes.
    JsonWriter escaped;
    escaped.string(utf8);
    const QByteArray text = escaped.take();
    writer.key(std::string_view(text.constData() + 1, static_cast<std::size_t>(text.size() - 2)));
}

void writeCompactJson(JsonWriter& writer, const JsonView& value, JsonMemberScratch& scratch, std::size_t level)
{
    switch (value.kind()) {
    case JsonView::Kind::Undefined:
    case JsonView::Kind::Null:
        writer.null();
        return;
    case JsonView::Kind::False:
    case JsonView::Kind::True:
        writer.boolean(value.toBool());
        return;
    case JsonView::Kind::Number:
        writer.number(value.toDouble());
        return;
    case JsonView::Kind::String:
        writer.string(value.utf8());
        return;
    case JsonView::Kind::Array:
        writer.beginArray();
        for (const JsonView element : value)
            writeCompactJson(writer, element, scratch, level + 1);
        writer.endArray();
        return;
    case JsonView::Kind::Object:
        writer.beginObject();
        for (const JsonMember& member : scratch.members(value, level)) {
            writeJsonKey(writer, member.key);
            writeCompactJson(writer, member.value, scratch, level + 1);
        }
        writer.endObject();
        return;
    }
}

QByteArray compactJson(const JsonView& value)
{
    JsonWriter writer;
    JsonMemberScratch scratch;
    writeCompactJson(writer, value, scratch);
    return writer.take();
}

bool jsonEqual(const JsonView& a, const JsonView& b, JsonMemberScratch& scratch, std::size_t level)
{
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case JsonView::Kind::Number:
        return a.toDouble() == b.toDouble();
    case JsonView::Kind::String:
        return sameJsonText(a.utf8(), b.utf8());
    case JsonView::Kind::Array: {
        if (a.size() != b.size())
            return false;
        // The sizes are equal here, so this iterator cannot run past the end of b.
        auto other = b.begin();
        for (const JsonView element : a) {
            if (!jsonEqual(element, *other, scratch, level + 1))
                return false;
            ++other;
        }
        return true;
    }
    case JsonView::Kind::Object: {
        // Two lists per level: level 0 uses 0 and 1, level 1 uses 2 and 3, so a nested comparison
        // leaves the lists in use here untouched.
        const std::vector<JsonMember>& left = scratch.members(a, 2 * level);
        const std::vector<JsonMember>& right = scratch.members(b, 2 * level + 1);
        if (left.size() != right.size())
            return false;
        for (std::size_t i = 0; i < left.size(); ++i)
            if (!sameJsonText(left[i].key, right[i].key) || !jsonEqual(left[i].value, right[i].value, scratch, level + 1))
                return false;
        return true;
    }
    default:
        return true; // undefined, null, and booleans of the same kind
    }
}

} // namespace orvane

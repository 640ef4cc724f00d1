/*
 * Applies patch operations to a parsed JSON value while leaving the untouched parts as views.
 * applyJsonPatchOp() follows the path tokens downward by recursion, and open() turns each
 * container on the way into owned children, one level at a time. write() and equals() recurse over
 * the resulting mix, handing closed nodes to the view routines and descending into opened ones. An
 * object's members must stay in key order throughout: the member lookup is a binary search, and
 * output and comparison rely on the same order.
 */
#include "interconnect/JsonPatchTree.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace orvane {

namespace {

// A decimal index written exactly as its value is (no sign, no leading zero, no blanks).
std::optional<std::size_t> parseIndex(const std::string& token)
{
    // "0" passes this test, while an empty token and "01" fail it.
    if (token.empty() || (token.size() > 1 && token[0] == '0'))
        return std::nullopt;
    std::size_t value = 0;
    const char* const end = token.data() + token.size();
    // For an unsigned value from_chars takes no sign and skips no blanks, so "-1" and " 1" give an
    // error, as does a number too large for size_t. "1x" parses as 1 but stops before the end,
    // which the next test catches.
    const auto [stop, error] = std::from_chars(token.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

PatchedJson::Form PatchedJson::form() const
{
    return opened_ ? opened_->form : Form::View;
}

bool PatchedJson::open()
{
    // Opening twice must do nothing: rebuilding from view_ would throw away the changes already
    // made to the children.
    if (opened_)
        return true;
    if (view_.isArray()) {
        opened_ = std::make_unique<Opened>();
        opened_->form = Form::Array;
        // Children start as closed views, so opening costs one level, however deep the value goes.
        opened_->elements.reserve(view_.size());
        for (const JsonView element : view_)
            opened_->elements.emplace_back(element);
        return true;
    }
    if (view_.isObject()) {
        opened_ = std::make_unique<Opened>();
        opened_->form = Form::Object;
        JsonMemberScratch scratch;
        for (const JsonMember& member : scratch.members(view_, 0))
            opened_->members.push_back(Member{std::string(member.key), PatchedJson(member.value)});
        return true;
    }
    return false;
}

void PatchedJson::write(JsonWriter& writer, JsonMemberScratch& scratch) const
{
    switch (form()) {
    case Form::View:
        writeCompactJson(writer, view_, scratch);
        return;
    case Form::Object:
        writer.beginObject();
        for (const Member& member : opened_->members) {
            writeJsonKey(writer, member.key);
            member.value.write(writer, scratch);
        }
        writer.endObject();
        return;
    case Form::Array:
        writer.beginArray();
        for (const PatchedJson& element : opened_->elements)
            element.write(writer, scratch);
        writer.endArray();
        return;
    }
}

QByteArray PatchedJson::compactJson() const
{
    JsonWriter writer;
    JsonMemberScratch scratch;
    write(writer, scratch);
    return writer.take();
}

bool PatchedJson::equals(const JsonView& value, JsonMemberScratch& scratch) const
{
    switch (form()) {
    case Form::View:
        return jsonEqual(view_, value, scratch);
    case Form::Array: {
        // Equal sizes are settled first because the loop below advances both sequences while
        // testing the end of one.
        if (!value.isArray() || value.size() != opened_->elements.size())
            return false;
        auto element = opened_->elements.begin();
        for (const JsonView other : value)
            if (!(element++)->equals(other, scratch))
                return false;
        return true;
    }
    case Form::Object: {
        if (!value.isObject())
            return false;
        // The members' own comparisons use `scratch`: this level's list lives apart.
        JsonMemberScratch ordering;
        const std::vector<JsonMember>& ordered = ordering.members(value, 0);
        const std::vector<Member>& members = opened_->members;
        // Both lists are in key order, so with equal sizes comparing position by position is
        // enough, and the order in which the other text wrote its members does not matter.
        if (ordered.size() != members.size())
            return false;
        for (std::size_t i = 0; i < ordered.size(); ++i)
            if (!sameJsonText(ordered[i].key, members[i].key) || !members[i].value.equals(ordered[i].value, scratch))
                return false;
        return true;
    }
    }
    return false;
}

bool applyJsonPatchOp(PatchedJson& target, const std::vector<std::string>& tokens, std::size_t index, JsonPatchOp op,
                      const JsonView& value)
{
    // An empty path has no token to work on, so an operation on the root itself is refused here. A
    // scalar fails in open(), since nothing lies below it.
    if (index >= tokens.size() || !target.open())
        return false;
    const std::string& token = tokens[index];
    const bool last = index + 1 == tokens.size();
    const auto test = [&value](const PatchedJson& found) {
        JsonMemberScratch scratch;
        return found.equals(value, scratch);
    };

    if (target.form() == PatchedJson::Form::Object) {
        auto& members = target.opened_->members;
        // One search yields both the match and the insertion place: with members "a" and "c", the
        // token "b" stops at "c", and an add inserts before it, which keeps the order.
        const auto at = std::lower_bound(members.begin(), members.end(), token,
                                         [](const PatchedJson::Member& member, const std::string& key) {
                                             return jsonKeyLess(member.key, key);
                                         });
        const bool present = at != members.end() && sameJsonText(at->key, token);
        if (!present && !(last && op == JsonPatchOp::Add))
            return false;
        // The member is present here, because a missing one gets past the test above only on the
        // last token.
        if (!last)
            return applyJsonPatchOp(at->value, tokens, index + 1, op, value);
        switch (op) {
        case JsonPatchOp::Test:
            return test(at->value);
        case JsonPatchOp::Remove:
            members.erase(at);
            return true;
        // Adding a member that exists replaces its value. Replacing one that is missing was
        // refused above, so the insertion serves additions alone.
        case JsonPatchOp::Add:
        case JsonPatchOp::Replace:
            if (present)
                at->value = PatchedJson(value);
            else
                members.insert(at, PatchedJson::Member{token, PatchedJson(value)});
            return true;
        }
        return false;
    }

    auto& elements = target.opened_->elements;
    const bool append = token == "-" && last && op == JsonPatchOp::Add;
    // In an array of three elements "-" becomes position 3. Anywhere but in a final add it goes to
    // parseIndex(), which refuses it.
    const std::optional<std::size_t> parsed = append ? std::optional<std::size_t>(elements.size()) : parseIndex(token);
    if (!parsed)
        return false;
    const std::size_t position = *parsed;
    // With three elements, index 3 passes for a final add alone. The other branches dereference
    // the iterator, so they need a position below the size.
    if (position > elements.size() || (position == elements.size() && !(last && op == JsonPatchOp::Add)))
        return false;
    const auto at = elements.begin() + static_cast<std::ptrdiff_t>(position);
    if (!last)
        return applyJsonPatchOp(*at, tokens, index + 1, op, value);
    switch (op) {
    case JsonPatchOp::Test:
        return test(*at);
    case JsonPatchOp::Remove:
        elements.erase(at);
        return true;
    case JsonPatchOp::Add:
        // Later elements move up by one, so a following operation's indexes refer to the shifted
        // array.
        elements.insert(at, PatchedJson(value));
        return true;
    case JsonPatchOp::Replace:
        *at = PatchedJson(value);
        return true;
    }
    return false;
}

} // namespace orvane

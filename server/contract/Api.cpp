/*
 * Holds helpers that request handling shares: taking a request's target, headers, form and body
 * apart, building replies, and reading loosely typed text. setRequestTarget splits the target and
 * decodes its query with percentDecode, and queryValue then searches those decoded pairs. Refusals
 * go through refuse, which throws an ApiError, so control does not return to the caller;
 * Reply::error builds an answer as a value instead. The lookups and parsers answer missing or
 * malformed input with an empty or fallback result rather than a throw, except jsonBody, which
 * refuses with status 400.
 */
#include "contract/Api.h"

#include <algorithm>
#include <charconv>

namespace orvane::server {

void setRequestTarget(Request& request, std::string target)
{
    request.target = std::move(target);
    const std::size_t question = request.target.find('?');
    // Without a question mark, substr(0, npos) takes the whole target. The path stays
    // percent-encoded; only the query parts are decoded here.
    request.path = request.target.substr(0, question);
    request.query.clear();
    if (question == std::string::npos)
        return;
    // Views request.target, since the parameter was moved from above.
    std::string_view query = std::string_view(request.target).substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        const std::optional<std::string> name = percentDecode(item.substr(0, equals), true);
        // An item without an equals sign becomes a name with an empty value; a=b=c gives a the
        // value b=c.
        const std::optional<std::string> value =
            percentDecode(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1), true);
        // A pair that does not decode is dropped and the rest are kept.
        if (name && value)
            request.query.emplace_back(*name, *value);
    }
}

std::optional<std::string> Request::queryValue(std::string_view name) const
{
    for (const auto& [key, value] : query) {
        // The first pair wins when a name is repeated: a=1&a=2 gives 1.
        if (key == name)
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view lowerName) const
{
    for (const auto& [key, value] : headers) {
        // The comparison is exact: keys stored in headers must be lower case for a lower-case name
        // to match.
        if (key == lowerName)
            return value;
    }
    return std::nullopt;
}

const FormPart* Request::part(std::string_view name) const
{
    const auto found = std::find_if(form.begin(), form.end(), [&](const FormPart& part) { return part.name == name; });
    // The pointer is into form and lasts only as long as that list is left unchanged.
    return found == form.end() ? nullptr : &*found;
}

std::string Request::field(std::string_view name) const
{
    const FormPart* found = part(name);
    // A file part gives the empty string, just as a missing field does.
    return found && !found->fileName ? found->value : std::string();
}

json::object Request::jsonBody() const
{
    // A blank body counts as an empty object, so requests without one need no special case.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
        return {};
    boost::system::error_code error;
    json::value value = json::parse(body, error);
    if (error || !value.is_object())
        throwBadRequest("请求内容不是有效的 JSON 对象。", "invalid_json");
    return std::move(value.as_object());
}

std::string bearerToken(const Request& request)
{
    const std::optional<std::string> header = request.header("authorization");
    if (!header)
        return {};
    constexpr std::string_view prefix = "Bearer ";
    // The scheme must match in this exact case, and the prefix alone with no token yields nothing.
    if (header->size() <= prefix.size() || header->compare(0, prefix.size(), prefix) != 0)
        return {};
    return header->substr(prefix.size());
}

Reply Reply::json(int status, const json::value& value)
{
    Reply reply;
    reply.status = status;
    reply.body = json::serialize(value);
    return reply;
}

Reply Reply::error(int status, std::string_view detail, std::string_view code)
{
    return json(status, json::object{{"detail", detail}, {"code", code}});
}

Reply Reply::noContent()
{
    Reply reply;
    reply.status = 204;
    reply.contentType.clear();
    return reply;
}

Reply Reply::sendFile(FileReply file, std::string contentType)
{
    Reply reply;
    reply.contentType = std::move(contentType);
    reply.file = std::move(file);
    reply.byteRanges = true;
    return reply;
}

void refuse(int status, std::string_view detail, std::string_view code)
{
    throw ApiError(status, std::string(detail), std::string(code));
}

void throwNotFound()
{
    refuse(404, "未找到。", "not_found");
}

void throwForbidden(std::string_view detail)
{
    refuse(403, detail.empty() ? std::string_view("无权执行此操作。") : detail, "permission_denied");
}

void throwBadRequest(std::string_view detail, std::string_view code)
{
    refuse(400, detail, code);
}

void throwUnauthenticated()
{
    refuse(401, "身份认证信息未提供或已失效。", "not_authenticated");
}

void throwInvalidRequest()
{
    refuse(400, "请求格式无效。", "invalid_request");
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two characters must follow the sign: the text %4 fails, since 0 + 2 is not below its
            // size of 2.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = digit(text[i + 1]);
            const int low = digit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // For %4a this is 4 * 16 + 10 = 74, the letter J.
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Catches both %00 and a raw null byte, which would cut the text short wherever it is used as
    // a C string.
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

std::string percentEncode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A negative char would index outside digits. Byte 0xE6 gives 14 and 6, so %E6.
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xf]);
        }
    }
    return out;
}

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Keeps the header's order and does not sort by weight: "gzip;q=0.5, br" gives gzip 0.5 and br
// 1.0.
std::vector<std::pair<std::string, double>> weightedItems(std::string_view header)
{
    const std::string lowered = lowerAscii(header);
    std::vector<std::pair<std::string, double>> items;
    std::size_t start = 0;
    while (start < lowered.size()) {
        // The last item has no comma; min turns npos into the end of the text, and start then
        // moves past it to end the loop.
        const std::size_t comma = std::min(lowered.find(',', start), lowered.size());
        const std::string_view item = trimBlanks(std::string_view(lowered).substr(start, comma - start));
        start = comma + 1;
        const std::size_t semicolon = item.find(';');
        double weight = 1.0;
        if (semicolon != std::string_view::npos) {
            const std::string_view parameter = trimBlanks(item.substr(semicolon + 1));
            if (parameter.starts_with("q=")) {
                try {
                    weight = std::stod(std::string(parameter.substr(2)));
                } catch (const std::exception&) {
                    // A weight that is not a number counts as 0 rather than failing the request.
                    weight = 0.0;
                }
            }
        }
        items.emplace_back(std::string(trimBlanks(item.substr(0, semicolon))), weight);
    }
    return items;
}

namespace {

// The length of the white space character `text` starts with; 0 when it starts with none.
std::size_t leadingSpace(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(0) == 0x20 || (byte(0) >= 0x09 && byte(0) <= 0x0D))
        return 1;
    if (text.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0))
        return 2;
    if (text.size() >= 3 && (byte(0) & 0xF0) == 0xE0 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
        // Puts the 4, 6 and 6 payload bits together: E3 80 80 gives 0x3000, the ideographic space.
        const unsigned code = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        if (code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F
            || code == 0x205F || code == 0x3000)
            return 3;
    }
    return 0;
}

// The length of the white space character `text` ends with.
std::size_t trailingSpace(std::string_view text)
{
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        // The match must fill the whole suffix, so a space followed by another character is not
        // taken for a trailing one.
        if (leadingSpace(text.substr(text.size() - length)) == length)
            return length;
    }
    return 0;
}

} // namespace

// The result is a view into the same text, so that text must outlive it.
std::string_view trimBlanks(std::string_view text)
{
    while (const std::size_t length = leadingSpace(text))
        text.remove_prefix(length);
    while (const std::size_t length = trailingSpace(text))
        text.remove_suffix(length);
    return text;
}

std::optional<std::int64_t> wholeNumberText(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes a minus sign but no plus sign or leading blanks. The end test refuses 12a,
    // and the error test refuses numbers beyond 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> canonicalDecimal(std::string_view text, std::int64_t least)
{
    // Eighteen digits stay below 10^18, so the sum cannot overflow. A lone 0 passes, 007 does not.
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value >= least ? std::optional<std::int64_t>(value) : std::nullopt;
}

bool isLowerHex(std::string_view text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string textOf(const json::object& object, std::string_view key)
{
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::optional<std::int64_t> integerOf(const json::object& object, std::string_view key)
{
    const json::value* value = object.if_contains(key);
    if (!value)
        return std::nullopt;
    if (value->is_int64())
        return value->as_int64();
    // Larger unsigned numbers match no branch and give nothing, rather than wrapping to a
    // negative.
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->as_uint64());
    // Numbers sent as text count too: "42" gives 42.
    if (value->is_string())
        return wholeNumberText(value->as_string());
    return std::nullopt;
}

bool boolOf(const json::object& object, std::string_view key, bool fallback)
{
    const json::value* value = object.if_contains(key);
    // Only a real boolean counts; 1 or "true" gives the fallback.
    return value && value->is_bool() ? value->as_bool() : fallback;
}

std::string compactJson(const json::value& value)
{
    return json::serialize(value);
}

json::object storedObject(std::string_view text)
{
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    // Unreadable text becomes an empty object without a throw, so the caller sees it just like a
    // stored {}.
    return !error && value.is_object() ? std::move(value.as_object()) : json::object{};
}

} // namespace orvane::server

/*
 * Turns times into text, checks ids and cursors written in one fixed form, and counts and trims
 * UTF-8 text. The checks take a whole string or refuse it, and the trimming returns a view into
 * the caller's text, which must outlive it. The text helpers work on raw bytes and rely on the
 * input being valid UTF-8.
 */
#include "contract/Social.h"


#include <array>
#include <cstdio>
#include <ctime>

namespace orvane::server {

std::string isoTime(std::int64_t ms, bool milliseconds)
{
    // 1500 splits into second 1 and a rest of 500, giving "1970-01-01T00:00:01.500Z".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string result = text.data();
    if (milliseconds) {
        std::snprintf(text.data(), text.size(), ".%03d", static_cast<int>(ms % 1000));
        result += text.data();
    }
    return result + "Z";
}

std::optional<std::int64_t> canonicalDecimal(std::string_view text)
{
    // At most 18 digits, so the largest value, 999999999999999999, fits in 64 bits and the loop
    // below needs no overflow check.
    if (text.empty() || text.size() > 18 || text.front() == '0')
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isCanonicalUuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::size_t codePoints(std::string_view text)
{
    std::size_t count = 0;
    // Continuation bytes look like 10xxxxxx and are skipped: "é" is C3 A9, and A9 & C0 is 80, so
    // it counts once.
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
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
    if (text.size() >= 3) {
        // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the ideographic
        // space.
        const unsigned code = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        if ((byte(0) & 0xF0) == 0xE0
            && (code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029
                || code == 0x202F || code == 0x205F || code == 0x3000))
            return 3;
    }
    return 0;
}

// The length of the white space character `text` ends with.
std::size_t trailingSpace(std::string_view text)
{
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view last = text.substr(text.size() - length);
        // The lengths must agree: in " ab" the last three bytes start with a space, but its length
        // is 1, not 3, so nothing is trimmed.
        if (leadingSpace(last) == length)
            return length;
    }
    return 0;
}

} // namespace

std::string_view trimSpaces(std::string_view text)
{
    while (const std::size_t length = leadingSpace(text))
        text.remove_prefix(length);
    while (const std::size_t length = trailingSpace(text))
        text.remove_suffix(length);
    return text;
}

void addSocialRoutes(Router& router)
{
    addContactsRoutes(router);
    addCommunityRoutes(router);
}

} // namespace orvane::server

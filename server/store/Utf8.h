#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace orvane::server {

// The UTF-8 character at `at`: its length in bytes and its code point; 0 bytes where the text is
// not valid UTF-8 (a stray or cut byte, an overlong form, a surrogate, past U+10FFFF).
inline std::pair<std::size_t, std::uint32_t> utf8Character(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
        return {1, lead};
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return {0, 0};
    }
    if (at + length > text.size())
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return {0, 0};
        code = (code << 6) | (byte(at + i) & 0x3fu);
    }
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return {0, 0};
    return {length, code};
}

} // namespace orvane::server

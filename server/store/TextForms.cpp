/*
 * Folds names to one comparable form and finds or strips characters that a reader cannot see in
 * typed text. Both the finding and the stripping walk the text one UTF-8 character at a time and
 * put the same question to each, so they agree on what counts as hidden. The kind of text sets how
 * strict that is: a title keeps what emoji need, other text does not. The Unicode properties and
 * the folding come from ICU.
 */
#include "store/TextForms.h"

#include "store/Utf8.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace orvane::server {

namespace {

// A length of 0 from utf8Character marks bytes that form no character; empty text passes.
bool validUtf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8Character(text, at).first;
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

bool emojiPart(std::uint32_t code)
{
    // The zero-width joiner of emoji sequences (only inside one: joinsEmoji) and the variation
    // selectors.
    return code == 0x200d || (code >= 0xfe00 && code <= 0xfe0f) || (code >= 0xe0100 && code <= 0xe01ef);
}

bool pictographic(std::uint32_t code)
{
    return u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_EXTENDED_PICTOGRAPHIC) != 0;
}

// Whether the zero-width joiner at `at` (of `length` bytes) joins two emoji: a pictograph before it
// (after its variation selector or skin tone) and one after it. Between letters it only hides.
bool joinsEmoji(std::string_view text, std::size_t at, std::size_t length)
{
    const std::size_t after = at + length;
    if (after >= text.size())
        return false;
    const auto [nextLength, next] = utf8Character(text, after);
    if (nextLength == 0 || !pictographic(next))
        return false;
    std::size_t end = at;
    // Walks back over modifiers to the character they belong to. For U+1F468 U+1F3FD U+200D
    // U+1F4BB, the character after the joiner is a pictograph, the skin tone U+1F3FD is skipped
    // and U+1F468 decides: true. Text that starts with modifiers alone ends the loop and gives
    // false.
    while (end > 0) {
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx, so this stops at the lead byte of the
        // previous character.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        const auto [previousLength, previous] = utf8Character(text, start);
        // The bytes stepped over must be exactly one character, or the text before the joiner is
        // malformed.
        if (previousLength != end - start)
            return false;
        const bool modifier = (previous >= 0xfe00 && previous <= 0xfe0f) || (previous >= 0x1f3fb && previous <= 0x1f3ff);
        if (!modifier)
            return pictographic(previous);
        end = start;
    }
    return false;
}

bool hidden(std::uint32_t code, TypedText kind)
{
    const auto character = static_cast<UChar32>(code);
    const bool title = kind == TypedText::Title;
    // This lets every zero-width joiner in a title through, so callers must also ask joinsEmoji
    // about U+200D.
    if (title && emojiPart(code))
        return false;
    switch (u_charType(character)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
        // A title keeps these unless the ignorable test below catches them, so an emoji newer than
        // ICU's tables survives.
        if (!title)
            return true;
        break;
    case U_SPACE_SEPARATOR:
        // Outside titles only the plain space passes; a no-break space U+00A0 counts as hidden.
        if (!title && code != 0x20)
            return true;
        break;
    default:
        break;
    }
    // Hangul fillers, the combining grapheme joiner, Mongolian selectors and the like: nothing to see.
    return u_hasBinaryProperty(character, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

std::string codeName(std::uint32_t code)
{
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
    return name;
}

} // namespace

std::string foldedName(std::string_view text)
{
    // ICU would turn malformed bytes into U+FFFD, and different broken names could then fold to
    // the same one.
    if (!validUtf8(text))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status) || !fold)
        return std::string(text);
    // Compatibility forms and case both fold away: "Straße" and "STRASSE" each give "strasse".
    const icu::UnicodeString folded =
        fold->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                        status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string out;
    folded.toUTF8String(out);
    return out;
}

// Names the first offending character, such as "U+00AD" for a soft hyphen; an empty result means
// none was found.
std::string hiddenCharacter(std::string_view text, TypedText kind)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto [length, code] = utf8Character(text, at);
        if (length == 0)
            return "invalid UTF-8";
        if (hidden(code, kind) || (code == 0x200d && !joinsEmoji(text, at, length)))
            return codeName(code);
        at += length;
    }
    return {};
}

std::string withoutHiddenCharacters(std::string_view text, TypedText kind)
{
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [length, code] = utf8Character(text, at);
        if (length == 0) {
            ++at; // a stray byte goes too
            continue;
        }
        // A joiner is judged by its neighbours in the original text, not by what has been kept so
        // far.
        if (!hidden(code, kind) && (code != 0x200d || joinsEmoji(text, at, length)))
            kept.append(text.substr(at, length));
        at += length;
    }
    return kept;
}

} // namespace orvane::server

/*
 * Builds frame texts directly as bytes, lifts a member's text out of a received frame unchanged,
 * and widens UTF-8 to UTF-16. compactMemberText() scans the raw text beside its parse: skipValue()
 * steps over the members that are not wanted, and CompactCheck proves that the wanted one is
 * already in compact form. Checks lean towards refusal, so a text that might be right but is hard
 * to judge yields nothing instead of a guess. lanTextFromUtf8() works the same way: it decodes the
 * plain cases itself and hands the whole input to Qt on meeting anything else.
 */
#include "interconnect/LanFrameText.h"

#include "interconnect/CompactJson.h"
#include "storage/JsonWriter.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Walks a compact text beside its parse and tells whether the text is what compactJson() writes.
class CompactCheck {
public:
    CompactCheck(const char* p, const char* end) : p_(p), end_(end) {}

    // After value() has succeeded this is the first byte behind the value. After a failure it may
    // lie anywhere inside, so the caller must drop the check.
    const char* position() const { return p_; }

    bool value(const JsonView& value)
    {
        // The parse says what should come next and the cursor must find exactly that in the text.
        // No blanks are skipped: "[1, 2]" fails because the number check meets the blank after the
        // comma.
        switch (value.kind()) {
        case JsonView::Kind::Null:
            return literal("null");
        case JsonView::Kind::False:
            return literal("false");
        case JsonView::Kind::True:
            return literal("true");
        case JsonView::Kind::Number:
            return number();
        case JsonView::Kind::String:
            return string(value.utf8());
        case JsonView::Kind::Array: {
            if (!take('['))
                return false;
            bool first = true;
            for (const JsonView element : value) {
                if ((!first && !take(',')) || !this->value(element))
                    return false;
                first = false;
            }
            return take(']');
        }
        case JsonView::Kind::Object: {
            if (!take('{'))
                return false;
            std::string_view previous;
            bool first = true;
            const bool ok = value.forEachMember([&](std::string_view key, JsonView member) {
                // Keys strictly in Qt's order are written in the text's order, each once.
                if (!first && !jsonKeyLess(previous, key))
                    return false;
                if ((!first && !take(',')) || !plainKey(key) || !take(':') || !this->value(member))
                    return false;
                previous = key;
                first = false;
                return true;
            });
            return ok && take('}');
        }
        case JsonView::Kind::Undefined:
            return false;
        }
        return false;
    }

private:
    bool take(char c)
    {
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }

    bool literal(std::string_view text)
    {
        // The remaining length is compared first, which keeps memcmp within the text.
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    // The quoted bytes equal the parsed key, and Qt writes the key without escapes.
    bool plainKey(std::string_view key)
    {
        for (const char c : key) {
            const auto u = static_cast<unsigned char>(c);
            // A key with non-ASCII bytes is refused too, even if its text is compact; the result
            // is then merely that nothing is found.
            if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\')
                return false;
        }
        return quoted(key);
    }

    bool quoted(std::string_view bytes)
    {
        if (static_cast<std::size_t>(end_ - p_) < bytes.size() + 2 || p_[0] != '"' || p_[bytes.size() + 1] != '"'
            || !sameBytes(p_ + 1, bytes.data(), bytes.size()))
            return false;
        p_ += bytes.size() + 2;
        return true;
    }

    // Written as it stands when it needs no escape, is well-formed and has no leading byte order
    // mark (Qt drops one on reading).
    bool string(std::string_view utf8)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
        const auto* const end = p + utf8.size();
        // The parsed value would still match the text here, but Qt's writer would produce it
        // without the mark.
        if (utf8.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
            return false;
        while (p < end) {
            const unsigned c = *p;
            if (c < 0x80) {
                // These are the ASCII characters that the writer would escape, so a value holding
                // one cannot stand in the text as it is.
                if (c < 0x20 || c == '"' || c == '\\')
                    return false;
                ++p;
                continue;
            }
            const std::size_t length = utf8SequenceLength(p, end);
            // Zero means malformed. It has to end the loop, since adding it would leave p where it
            // is.
            if (length == 0)
                return false;
            p += length;
        }
        return quoted(utf8);
    }

    static std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end)
    {
        // Gives the length of one well-formed sequence of two to four bytes, or 0. The limits on
        // the second byte shut out overlong forms (E0 below A0, F0 below 90), surrogates (ED above
        // 9F) and code points beyond U+10FFFF (F4 above 8F). So C3 A9 gives 2, while ED A0 80,
        // which would be U+D800, gives 0. Each branch tests the available bytes before it reads
        // them.
        const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
        const unsigned lead = p[0];
        const auto available = static_cast<std::size_t>(end - p);
        if (lead >= 0xC2 && lead <= 0xDF)
            return available >= 2 && continuation(p[1]) ? 2 : 0;
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (available < 3 || !continuation(p[1]) || !continuation(p[2]) || (lead == 0xE0 && p[1] < 0xA0)
                || (lead == 0xED && p[1] > 0x9F))
                return 0;
            return 3;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (available < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])
                || (lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F))
                return 0;
            return 4;
        }
        return 0;
    }

    // A number token is what JsonWriter::number writes of its value when it is a whole number of
    // at most 15 digits, or a decimal of at most 15 significant digits, no trailing zero and no
    // exponent that Qt would also write without an exponent: at most 15 digits name one double,
    // so its shortest digits are these.
    bool number()
    {
        const char* p = p_;
        if (p != end_ && *p == '-')
            ++p;
        const char* const integer = p;
        while (p != end_ && isDigit(*p))
            ++p;
        const auto integerDigits = static_cast<int>(p - integer);
        // Refuses a lone minus sign and leading zeros such as "01".
        if (integerDigits == 0 || (integerDigits > 1 && *integer == '0'))
            return false;
        if (p == end_ || *p != '.') {
            if (p != end_ && (*p == 'e' || *p == 'E'))
                return false;
            // "-0" is written as 0.
            if (integerDigits > 15 || (integerDigits == 1 && *integer == '0' && integer != p_))
                return false;
            p_ = p;
            return true;
        }
        const char* const fraction = ++p;
        while (p != end_ && isDigit(*p))
            ++p;
        const auto fractionDigits = static_cast<int>(p - fraction);
        // Refuses "1.", "1.50" and exponents. It also guarantees that the last fraction digit is
        // not zero, which the count of leading zeros below depends on.
        if (fractionDigits == 0 || p[-1] == '0' || (p != end_ && (*p == 'e' || *p == 'E')))
            return false;

        int count = 0;    // significant digits
        int exponent = 0; // of the first significant digit
        // Examples: 12.5 has count 3 and exponent 1; 0.0025 has two zeros after the point, so
        // count 2 and exponent -3.
        if (*integer != '0') {
            count = integerDigits + fractionDigits;
            exponent = integerDigits - 1;
        } else {
            int zeros = 0;
            // Needs no bound, because the fraction is known to end in a digit other than zero.
            while (fraction[zeros] == '0')
                ++zeros;
            count = fractionDigits - zeros;
            exponent = -(zeros + 1);
        }
        if (count > 15)
            return false;
        // Qt's choice between the decimal and the exponent layout, as JsonWriter makes it.
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // Both layouts are measured in characters, without the sign, and the decimal one wins a
        // tie. 0.001 takes 5 characters against 5 for 1e-03 and passes; 0.0001 takes 6 against 5
        // for 1e-04 and is refused.
        const int point = exponent + 1;
        const int exponentLength = count + (count > 1 ? 1 : 0) + 2 + (magnitude >= 100 ? 3 : 2);
        const int decimalLength = point <= 0 ? 2 - point + count : count + 1;
        if (decimalLength > exponentLength)
            return false;
        // The cursor moves only once the token has passed, so a refused number leaves it at the
        // number's start.
        p_ = p;
        return true;
    }

    const char* p_;
    const char* const end_;
};

const char* skipSpace(const char* p, const char* end)
{
    // May return `end`, so callers test for that before they read the byte.
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
    return p;
}

// The end of the JSON value starting at `p` in a text that parsed.
const char* skipValue(const char* p, const char* end)
{
    // Counts brackets to find the end. Strings and containers end behind their last byte, while a
    // scalar ends at the delimiter, which is left for the caller: for "12,5" the result points at
    // the comma.
    int depth = 0;
    while (p != end) {
        const char c = *p++;
        if (c == '"') {
            // Strings are passed over whole, so that brackets and commas inside them do not count.
            // An escape advances by two and can step beyond `end` in a cut-off text, hence the
            // comparisons with < and >= here.
            while (p < end && *p != '"')
                p += *p == '\\' ? 2 : 1;
            if (p >= end)
                return end;
            ++p;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return p - 1;
        }
        if (depth == 0 && (c == '"' || c == '}' || c == ']'))
            return p;
        // A scalar that is the last item of its container meets the container's closing bracket:
        // in "5}" the depth falls to -1 and the result points at the bracket.
        if (depth < 0)
            return p - 1;
    }
    return end;
}

} // namespace

QByteArray lanFrameText(std::span<LanFrameMember> members, LanFrameMember leading)
{
    // Sorts the caller's own array in place, so its order has changed on return.
    std::sort(members.begin(), members.end(),
              [](const LanFrameMember& a, const LanFrameMember& b) { return jsonKeyLess(a.key, b.key); });
    // An upper bound, so that the text is built in one allocation. The 4 covers a member's two
    // quotes, colon and comma; the 6 covers the same for `leading` plus the two braces. Members
    // left out make the real text shorter.
    qsizetype size = 6 + static_cast<qsizetype>(leading.key.size()) + leading.json.size();
    for (const LanFrameMember& member : members)
        size += static_cast<qsizetype>(member.key.size()) + member.json.size() + 4;
    QByteArray text;
    text.reserve(size);
    text += '{';
    bool first = true;
    const auto add = [&](const LanFrameMember& member) {
        if (member.json.isEmpty())
            return;
        // The comma depends on whether something has been written, not on the position, because
        // the leading member or the first sorted ones may be left out.
        if (!first)
            text += ',';
        first = false;
        text += '"';
        // The key goes out without escaping, so it must contain no quote, backslash or control
        // character.
        text += QByteArrayView(member.key.data(), static_cast<qsizetype>(member.key.size()));
        text += "\":";
        text += member.json;
    };
    add(leading);
    for (const LanFrameMember& member : members)
        add(member);
    text += '}';
    return text;
}

QByteArray lanValueText(const QJsonValue& value)
{
    if (value.isUndefined())
        return {};
    // QJsonDocument holds an array or an object at the top, so a bare value is wrapped and the
    // brackets are cut off again: "[5]" has size 3, and one byte from offset 1 leaves "5".
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2);
}

QByteArray lanStringText(std::string_view utf8)
{
    JsonWriter writer;
    writer.string(utf8);
    return writer.take();
}

bool isCanonicalUuidText(std::string_view text)
{
    if (text.size() != 36)
        return false;
    // Stays true while each hexadecimal digit seen is 0, so the null UUID passes the shape test
    // and is refused at the end. Upper-case digits fail.
    bool null = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (isDigit(c) || (c >= 'a' && c <= 'f')) {
            null = null && c == '0';
        } else {
            return false;
        }
    }
    return !null;
}

std::optional<std::string_view> compactMemberText(QByteArrayView text, const JsonView& object, std::string_view key)
{
    const JsonView value = object.value(key);
    if (!object.isObject() || value.isUndefined())
        return std::nullopt;
    // Find the member in the text: the top level only, each key compared as it is written.
    const char* const end = text.data() + text.size();
    const char* p = skipSpace(text.data(), end);
    if (p == end || *p != '{')
        return std::nullopt;
    std::optional<std::string_view> found;
    for (p = skipSpace(p + 1, end); p != end && *p == '"';) {
        const char* const name = p + 1;
        // skipValue() returns the byte behind the closing quote, so one less is the quote itself.
        // For "id" in quotes at offset 0, name is 1 and nameEnd is 3, a length of 2.
        const char* const nameEnd = skipValue(p, end) - 1;
        if (nameEnd < name || std::memchr(name, '\\', static_cast<std::size_t>(nameEnd - name)))
            return std::nullopt; // an escaped key may name the member too
        p = skipSpace(nameEnd + 1, end);
        if (p == end || *p != ':')
            return std::nullopt;
        p = skipSpace(p + 1, end);
        if (std::string_view(name, static_cast<std::size_t>(nameEnd - name)) == key) {
            // Qt keeps the last of equal keys: not worth telling apart.
            CompactCheck check(p, end);
            if (found || !check.value(value))
                return std::nullopt;
            // The view covers the bytes the check walked over and is valid as long as the caller's
            // text. The scan goes on after a match, because a second member with this key must
            // turn the result into nothing.
            found = std::string_view(p, static_cast<std::size_t>(check.position() - p));
            p = check.position();
        } else {
            p = skipValue(p, end);
        }
        p = skipSpace(p, end);
        // The closing brace ends the scan here, and what was found so far is the answer.
        if (p == end || *p != ',')
            break;
        p = skipSpace(p + 1, end);
    }
    return found;
}

QString lanTextFromUtf8(QByteArrayView utf8)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = p + utf8.size();
    if (utf8.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        return QString::fromUtf8(utf8);
    // One UTF-16 unit per input byte is enough: sequences of one to three bytes become one unit
    // and those of four bytes become two. The surplus is cut off at the end.
    QString text(utf8.size(), Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(text.data());
    char16_t* out = begin;
    const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p < end) {
#if defined(__SSE2__)
        while (end - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // The mask collects the top bit of each of the 16 bytes, so anything but zero means
            // that a non-ASCII byte is among them.
            if (_mm_movemask_epi8(bytes) != 0)
                break;
            const __m128i zero = _mm_setzero_si128();
            // Interleaving with zero bytes widens each character to 16 bits, low byte first: 41
            // becomes 41 00, which is U+0041 on this little-endian platform.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
            out += 16;
            p += 16;
        }
#endif
        // Takes what is left below 16 bytes, or the whole run where SSE2 is not available. memcpy
        // allows the read at an unaligned position.
        while (end - p >= 8) {
            std::uint64_t block = 0;
            std::memcpy(&block, p, 8);
            if (block & 0x8080808080808080ULL)
                break;
            for (int i = 0; i < 8; ++i)
                out[i] = p[i];
            out += 8;
            p += 8;
        }
        // The block loops may have used up the input, and the read below needs a byte.
        if (p == end)
            break;
        const unsigned lead = *p;
        if (lead < 0x80) {
            *out++ = static_cast<char16_t>(lead);
            ++p;
            continue;
        }
        const auto available = end - p;
        char32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF && available >= 2 && continuation(p[1])) {
            code = ((lead & 0x1F) << 6) | (p[1] & 0x3F);
            p += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && available >= 3 && continuation(p[1]) && continuation(p[2])
                   && !(lead == 0xE0 && p[1] < 0xA0) && !(lead == 0xED && p[1] > 0x9F)) {
            // For E2 82 AC this joins 2, 2 and 2C to U+20AC.
            code = ((lead & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
            p += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4 && available >= 4 && continuation(p[1]) && continuation(p[2])
                   && continuation(p[3]) && !(lead == 0xF0 && p[1] < 0x90) && !(lead == 0xF4 && p[1] > 0x8F)) {
            code = ((lead & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
            p += 4;
        } else {
            // Qt decodes the whole input again from its start, and the part written so far is
            // dropped.
            return QString::fromUtf8(utf8);
        }
        // Noncharacters are U+FDD0 to U+FDEF and the last two code points of each plane. The mask
        // ignores the plane, so U+1FFFE is caught like U+FFFE.
        if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
            return QString::fromUtf8(utf8);
        // Beyond U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper
        // part 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            *out++ = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(code);
        }
    }
    text.truncate(out - begin);
    return text;
}

} // namespace orvane

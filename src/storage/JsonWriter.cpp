/*
 * Streams JSON text straight into one growing byte buffer, without building a tree first. Each
 * value method settles the separator through beforeValue, reserves a worst-case size, writes
 * through a raw pointer with the small put helpers, and commits the pointer it ends at.
 * hasMembers_ holds one entry per open container, which gives both the nesting depth and whether a
 * comma is due, so begin and end calls must balance. In an object, key must come before each
 * value; afterKey_ carries that fact to the value. take hands over the finished text and resets
 * the writer.
 */
#include "storage/JsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// QJsonValue keeps a whole double of at most this magnitude as an integer.
constexpr double kLargestExactWhole = 9'007'199'254'740'992.0; // 2^53
// The longest escape of one input unit: "\u001f" or "\ud800".
constexpr std::size_t kMaxEscapeBytes = 6;

// The put helpers check no bounds: the caller has reserved enough room, and each returns the
// position after its last byte.
char* put(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* putHex4(char* out, unsigned value)
{
    *out++ = '\\';
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4)
        *out++ = kHexDigits[(value >> shift) & 0xF];
    return out;
}

// The escapes of Qt's JSON writer: the short forms where JSON has them, \u00xx for the other
// control characters, everything else from 0x20 up as it is (0x7F and '/' included).
char* putAscii(char* out, unsigned c)
{
    // Expects a value below 0x80, and may write up to kMaxEscapeBytes bytes.
    if (c >= 0x20 && c != '"' && c != '\\') {
        *out++ = static_cast<char>(c);
        return out;
    }
    switch (c) {
    case '"': return put(out, "\\\"");
    case '\\': return put(out, "\\\\");
    case '\b': return put(out, "\\b");
    case '\f': return put(out, "\\f");
    case '\n': return put(out, "\\n");
    case '\r': return put(out, "\\r");
    case '\t': return put(out, "\\t");
    default: return putHex4(out, c);
    }
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `p` whose lead byte is 0x80 or above, or 0 when it
// is not one (overlong forms, surrogates, values past U+10FFFF, truncation).
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    // Lead bytes 0x80 to 0xC1 fall through to 0: they are continuation bytes, or could only start
    // an overlong two-byte form.
    const unsigned lead = p[0];
    const auto available = static_cast<std::size_t>(end - p);
    if (lead >= 0xC2 && lead <= 0xDF)
        return available >= 2 && isContinuation(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3 || !isContinuation(p[1]) || !isContinuation(p[2]))
            return 0;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate.
        if ((lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3]))
            return 0;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if ((lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// Needs 24 writable bytes; the longest 64-bit value takes 20 with its sign.
char* putInteger(char* out, std::int64_t value)
{
    return std::to_chars(out, out + 24, value).ptr;
}

// Qt's "g" form with the shortest round-trip digits: the decimal layout unless the exponent
// layout (at least two exponent digits) is shorter.
char* putShortest(char* out, double value)
{
    char scientific[40];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // text is then taken apart into sign, digits and exponent: 0.00015 comes as 1.5e-04, so digits
    // "15" and exponent -4.
    const char* const end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                          std::chars_format::scientific).ptr;
    const char* p = scientific;
    if (*p == '-')
        *out++ = *p++;
    char digits[20];
    int count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    ++p; // 'e'
    const bool negativeExponent = *p++ == '-';
    int magnitude = 0;
    for (; p != end; ++p)
        magnitude = magnitude * 10 + (*p - '0');
    const int exponent = negativeExponent ? -magnitude : magnitude;

    const int point = exponent + 1; // digits before the decimal point
    // Both lengths leave out the sign, which is already written. For 0.00015, count is 2 and point
    // is -3: the exponent layout takes 2+1+2+2 = 7 bytes and the decimal one 2+3+2 = 7, and a tie
    // goes to decimal. For 0.0001 it is 5 against 6, so 1e-04 is written.
    const int exponentLength = count + (count > 1 ? 1 : 0) + 2 + (magnitude >= 100 ? 3 : 2);
    const int decimalLength = point <= 0 ? 2 - point + count : (point < count ? count + 1 : point);
    const auto digitsUpTo = [&](int n) { return std::string_view(digits, static_cast<std::size_t>(n)); };
    if (decimalLength <= exponentLength) {
        if (point <= 0) {
            out = put(out, "0.");
            out = std::fill_n(out, -point, '0');
            return put(out, digitsUpTo(count));
        }
        if (point < count) {
            out = put(out, digitsUpTo(point));
            *out++ = '.';
            return put(out, std::string_view(digits + point, static_cast<std::size_t>(count - point)));
        }
        // All digits stand before the point, with zeros filling up to it: 16 digits with point 18
        // get two zeros.
        out = put(out, digitsUpTo(count));
        return std::fill_n(out, point - count, '0');
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        out = put(out, std::string_view(digits + 1, static_cast<std::size_t>(count - 1)));
    }
    *out++ = 'e';
    *out++ = negativeExponent ? '-' : '+';
    // to_chars writes no leading zero, so one is added to keep at least two exponent digits.
    if (magnitude < 10)
        *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
}

} // namespace

JsonWriter::JsonWriter(JsonFormat format, std::size_t expectedBytes)
    : indented_(format == JsonFormat::Indented)
{
    if (expectedBytes > 0)
        reserve(expectedBytes);
}

// Doubling keeps the number of reallocations low over many small writes. The buffer's own size is
// the capacity, while size_ counts the bytes really written. The resize may move the bytes, so
// data_ is fetched again, and a pointer from an earlier reserve must not be used after another
// one.
void JsonWriter::grow(std::size_t bytes)
{
    capacity_ = std::max({capacity_ * 2, size_ + bytes, std::size_t{4096}});
    buffer_.resize(static_cast<qsizetype>(capacity_));
    data_ = buffer_.data();
}

void JsonWriter::append(std::string_view text)
{
    commit(put(reserve(text.size()), text));
}

// Qt writes a comma after every member but the last, and in the Indented form each member on
// its own line, four spaces a level.
void JsonWriter::separator()
{
    // Needs an open container, since back() of an empty vector is undefined.
    std::uint8_t& hasMembers = hasMembers_.back();
    const std::size_t depth = hasMembers_.size();
    char* out = reserve(2 + 4 * depth);
    if (hasMembers)
        *out++ = ',';
    if (indented_) {
        // The first member needs no line break here because open already ended the bracket's line.
        if (hasMembers)
            *out++ = '\n';
        out = std::fill_n(out, 4 * depth, ' ');
    }
    hasMembers = 1;
    commit(out);
}

void JsonWriter::open(char bracket)
{
    // This must run before the push below, so that the separator is counted for the enclosing
    // container and not for the new one.
    beforeValue();
    char* out = reserve(2);
    *out++ = bracket;
    if (indented_)
        *out++ = '\n';
    commit(out);
    hasMembers_.push_back(0);
}

void JsonWriter::close(char bracket)
{
    const bool hadMembers = hasMembers_.back() != 0;
    hasMembers_.pop_back();
    // The depth is taken after the pop, so the closing bracket lines up with the line that opened
    // the container.
    const std::size_t depth = hasMembers_.size();
    char* out = reserve(3 + 4 * depth);
    if (indented_) {
        // An empty container has its line break from open already, so it comes out as two lines
        // with nothing between.
        if (hadMembers)
            *out++ = '\n';
        out = std::fill_n(out, 4 * depth, ' ');
    }
    *out++ = bracket;
    if (indented_ && depth == 0)
        *out++ = '\n';
    commit(out);
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name)
{
    // The name is copied without escaping, so it must be valid UTF-8 free of quotes, backslashes
    // and control characters. Members keep the order of the calls; increasing byte order lets
    // JsonView::values find them in one walk.
    separator();
    char* out = reserve(name.size() + 4);
    *out++ = '"';
    out = put(out, name);
    *out++ = '"';
    *out++ = ':';
    if (indented_)
        *out++ = ' ';
    commit(out);
    afterKey_ = true;
}

void JsonWriter::null()
{
    beforeValue();
    append("null");
}

void JsonWriter::boolean(bool value)
{
    beforeValue();
    append(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::integer(std::int64_t value)
{
    beforeValue();
    commit(putInteger(reserve(24), value));
}

void JsonWriter::number(double value)
{
    beforeValue();
    // JSON has no infinity or NaN, so they become null. Testing this first also keeps them away
    // from the integer cast below.
    if (!std::isfinite(value)) {
        append("null");
        return;
    }
    char* out = reserve(32);
    // The bound keeps the cast within 64 bits. 3.0 is written as 3, while 2.5 fails the comparison
    // and goes to putShortest.
    if (std::fabs(value) <= kLargestExactWhole) {
        const auto whole = static_cast<std::int64_t>(value);
        if (static_cast<double>(whole) == value) { // also turns -0.0 into 0
            commit(putInteger(out, whole));
            return;
        }
    }
    commit(putShortest(out, value));
}

void JsonWriter::string(std::string_view utf8)
{
    beforeValue();
    // Taken after beforeValue, so that a fallback rewinds over the string alone and keeps the
    // separator.
    const std::size_t start = size_;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = p + utf8.size();
    // QString::fromUtf8 drops a leading byte order mark.
    if (utf8.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        stringFallback(utf8, start);
        return;
    }
    // Room for the worst case, every byte a six-byte escape, lets the loop run without further
    // checks. Longer sequences are copied unchanged and never grow.
    char* out = reserve(utf8.size() * kMaxEscapeBytes + 2);
    *out++ = '"';
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            out = putAscii(out, c);
            ++p;
            continue;
        }
        const std::size_t length = utf8SequenceLength(p, end);
        if (length == 0) {
            stringFallback(utf8, start);
            return;
        }
        std::memcpy(out, p, length);
        out += length;
        p += length;
    }
    *out++ = '"';
    commit(out);
}

// Text that Qt would change on reading goes through Qt's own decoder.
void JsonWriter::stringFallback(std::string_view utf8, std::size_t start)
{
    // Starts the string over; the decoder drops the byte order mark and puts U+FFFD for malformed
    // bytes.
    size_ = start;
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    afterKey_ = true; // the separator before `start` is already written
    string(text);
}

void JsonWriter::string(const QString& text)
{
    beforeValue();
    const auto* p = reinterpret_cast<const char16_t*>(text.utf16());
    const auto* const end = p + text.size();
    // Six bytes a unit cover every branch: a lone unit needs at most three as UTF-8 or six as an
    // escape, and a surrogate pair needs four for its two units.
    char* out = reserve(static_cast<std::size_t>(text.size()) * kMaxEscapeBytes + 2);
    *out++ = '"';
    while (p < end) {
        const unsigned u = *p++;
        if (u < 0x80) {
            out = putAscii(out, u);
        } else if (u < 0x800) {
            *out++ = static_cast<char>(0xC0 | (u >> 6));
            *out++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            // For example, 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0
            // 9F 98 80.
            const unsigned code = 0x10000 + ((u - 0xD800) << 10) + (unsigned{*p++} - 0xDC00);
            *out++ = static_cast<char>(0xF0 | (code >> 18));
            *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out = putHex4(out, u); // an unpaired surrogate has no UTF-8 form
        } else {
            *out++ = static_cast<char>(0xE0 | (u >> 12));
            *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    *out++ = '"';
    commit(out);
}

// Quoted because a number is read back as a double, which cannot hold every whole number above
// 2^53. The largest value has 20 digits, 22 bytes with its quotes.
void JsonWriter::decimalString(std::uint64_t value)
{
    beforeValue();
    char* out = reserve(24);
    *out++ = '"';
    out = std::to_chars(out, out + 20, value).ptr;
    *out++ = '"';
    commit(out);
}

void JsonWriter::base64String(const void* bytes, std::size_t size)
{
    beforeValue();
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Every started group of three bytes takes four digits, plus two quotes: 4 bytes need 8 + 2 =
    // 10.
    char* out = reserve((size + 2) / 3 * 4 + 2);
    *out++ = '"';
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
        *out++ = kBase64Digits[group >> 18];
        *out++ = kBase64Digits[(group >> 12) & 0x3F];
        *out++ = kBase64Digits[(group >> 6) & 0x3F];
        *out++ = kBase64Digits[group & 0x3F];
    }
    // One or two bytes are left over and the missing ones count as zero. The single byte 0x4D
    // gives digits 19 and 16, so "TQ==".
    if (i < size) {
        const bool two = i + 1 < size;
        const std::uint32_t group = std::uint32_t{p[i]} << 16 | (two ? std::uint32_t{p[i + 1]} << 8 : 0u);
        *out++ = kBase64Digits[group >> 18];
        *out++ = kBase64Digits[(group >> 12) & 0x3F];
        *out++ = two ? kBase64Digits[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    *out++ = '"';
    commit(out);
}

void JsonWriter::rawValue(QByteArrayView json)
{
    // The text goes in unchecked and is not indented again, so it must be one complete JSON value.
    beforeValue();
    append(std::string_view(json.data(), static_cast<std::size_t>(json.size())));
}

QByteArray JsonWriter::take()
{
    // Cuts off the reserved but unwritten tail. With 8000 bytes written and a capacity of 10000,
    // the slack of 2000 exceeds 1000, so the memory is also given back.
    buffer_.resize(static_cast<qsizetype>(size_));
    if (capacity_ - size_ > size_ / 8)
        buffer_.squeeze(); // a generous reservation is not kept with the text
    QByteArray text = std::move(buffer_);
    // data_ points into memory that now belongs to the returned text, so it is cleared along with
    // the capacity, and the next write allocates anew. The format stays as constructed.
    buffer_ = QByteArray();
    data_ = nullptr;
    size_ = capacity_ = 0;
    hasMembers_.clear();
    afterKey_ = false;
    return text;
}

} // namespace orvane

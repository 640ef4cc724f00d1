#include "tools/DxfTokenizer.h"

#include "tools/DxfImportError.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace orvane {
namespace {

bool isDxfSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next line feed at or after `p`, or `end`. Lines of a drawing are short, so this tests a
// word at a time before handing long lines to memchr.
const char* findLineFeed(const char* p, const char* end)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    for (int words = 0; words < 4 && end - p >= 8; ++words, p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        word ^= kOnes * '\n';
        const std::uint64_t zeroBytes = (word - kOnes) & ~word & kHighs;
        if (zeroBytes != 0) {
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(zeroBytes)
                                                                       : std::countl_zero(zeroBytes);
            return p + bit / 8;
        }
    }
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return found ? static_cast<const char*>(found) : end;
}

// trimDxf on [begin, end), inlined for the pair reader.
std::string_view trimmed(const char* begin, const char* end)
{
    while (begin != end && isDxfSpace(*begin))
        ++begin;
    while (end != begin && isDxfSpace(end[-1]))
        --end;
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// A whole base-10 number with an optional sign that fits in 32 bits.
bool parseGroupCode(std::string_view text, std::int32_t& code)
{
    const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (sign == text.size() || text[sign] < '0' || text[sign] > '9')
        return false;
    const char* const from = text.data() + (text[0] == '+' ? 1 : 0); // from_chars takes no '+'
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(from, end, code);
    return error == std::errc() && stop == end;
}

} // namespace

std::string_view trimDxf(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isDxfSpace(text[begin]))
        ++begin;
    while (end > begin && isDxfSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string_view DxfLineReader::next()
{
    const std::size_t start = std::min(pos_, text_.size());
    const void* found = std::memchr(text_.data() + start, '\n', text_.size() - start);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data())
                                  : text_.size();
    pos_ = found ? end + 1 : end;
    return text_.substr(start, end - start);
}

std::size_t estimatedDxfPairs(std::string_view text)
{
    std::size_t lineFeeds = 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        ++lineFeeds;
        at = static_cast<const char*>(found) + 1;
    }
    return std::min<std::size_t>(lineFeeds / 2 + 1, kDxfMaxGroupPairs);
}

bool DxfPairReader::next(DxfPair& pair)
{
    if (at_ == end_ || failed())
        return false;
    const std::uint64_t codeLine = ++lineNumber_;
    // Nearly every code line is a few spaces, a short run of digits and a line end: read those in
    // one pass. Anything else takes the general way, which decides the same for these.
    const char* p = at_;
    while (p != end_ && *p == ' ')
        ++p;
    const bool negative = p != end_ && *p == '-';
    p += negative ? 1 : 0;
    const char* const digits = p;
    std::int64_t magnitude = 0;
    while (p != end_ && p - digits < 10 && *p >= '0' && *p <= '9')
        magnitude = magnitude * 10 + (*p++ - '0');
    const bool plain = p != digits;
    while (p != end_ && isDxfSpace(*p) && *p != '\n')
        ++p;
    const char* valueStart = nullptr;
    std::int32_t code = 0;
    bool valid = false;
    if (plain && p != end_ && *p == '\n') {
        valueStart = p + 1;
        const std::int64_t value = negative ? -magnitude : magnitude;
        valid = value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
        code = static_cast<std::int32_t>(value);
    } else {
        const char* const lineEnd = findLineFeed(at_, end_);
        valueStart = lineEnd == end_ ? end_ : lineEnd + 1;
        valid = parseGroupCode(trimmed(at_, lineEnd), code);
    }
    if (valueStart == end_) {
        error_ = "DXF ended without a value for group code at line " + std::to_string(codeLine) + ".";
        return false;
    }
    if (!valid) {
        error_ = "Invalid DXF group code at line " + std::to_string(codeLine) + ".";
        return false;
    }
    const char* const valueEnd = findLineFeed(valueStart, end_);
    at_ = valueEnd == end_ ? end_ : valueEnd + 1;
    pair.code = code;
    pair.value = trimmed(valueStart, valueEnd);
    pair.line = static_cast<std::uint32_t>(codeLine);
    ++lineNumber_;
    return true;
}

std::vector<DxfPair> tokenizeDxf(std::string_view text, std::string* error)
{
    std::vector<DxfPair> pairs;
    DxfPairReader reader(text);
    for (DxfPair pair; reader.next(pair);)
        pairs.push_back(pair);
    if (reader.failed()) {
        if (error)
            *error = reader.error();
        return {};
    }
    return pairs;
}

} // namespace orvane

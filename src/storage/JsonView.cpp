#include "storage/JsonView.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane {

namespace {

constexpr int kNestingLimit = 1024; // Qt's: containers deeper than this are refused

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `a` sorts strictly before `b`, byte by byte as unsigned values.
bool keyBefore(std::string_view a, std::string_view b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Length of the well-formed UTF-8 sequence at `p` (its first byte at least 0x80), or 0.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char lead = p[0];
    const auto available = static_cast<std::size_t>(end - p);
    auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < available && p[i] >= low && p[i] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

// Mirrors the grammar and the number and string rules of Qt's JSON parser; see JsonView.h.
class JsonParser {
public:
    JsonParser(JsonDocument& document, const char* begin, const char* end)
        : d_(document), p_(begin), end_(end)
    {
    }

    bool parse()
    {
        if (end_ - p_ > 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            p_ += 3;
        const char token = nextToken();
        if (token == '[') {
            if (!parseArray())
                return false;
        } else if (token == '{') {
            if (!parseObject())
                return false;
        } else {
            return false;
        }
        eatSpace();
        return p_ >= end_;
    }

private:
    using Kind = JsonView::Kind;

    bool eatSpace()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
        return p_ < end_;
    }

    char nextToken()
    {
        if (!eatSpace())
            return 0;
        const char token = *p_++;
        switch (token) {
        case '[':
        case '{':
        case ':':
        case ',':
        case ']':
        case '}':
        case '"':
            return token;
        default:
            return 0;
        }
    }

    std::uint32_t addNode(Kind kind, std::uint32_t count = 0, std::uint32_t payload = 0, bool flag = false)
    {
        d_.nodes_.push_back(static_cast<std::uint64_t>(kind) | (flag ? JsonDocument::kFlag : 0)
                            | (std::uint64_t{count} << JsonDocument::kCountShift) | (std::uint64_t{payload} << 32));
        return static_cast<std::uint32_t>(d_.nodes_.size() - 1);
    }

    void finishContainer(std::uint32_t node, Kind kind, std::uint32_t count, bool flag)
    {
        d_.nodes_[node] = static_cast<std::uint64_t>(kind) | (flag ? JsonDocument::kFlag : 0)
                          | (std::uint64_t{count} << JsonDocument::kCountShift)
                          | (std::uint64_t{static_cast<std::uint32_t>(d_.nodes_.size())} << 32);
    }

    // Qt turns a string value without escapes into text as QString::fromUtf8 does, which drops
    // one leading byte order mark; keys keep it (they are compared as written).
    bool parseStringNode(bool key)
    {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        bool inArena = false;
        if (!parseString(offset, length, inArena))
            return false;
        if (!key && !inArena && length >= 3 && std::memcmp(d_.text_.constData() + offset, "\xEF\xBB\xBF", 3) == 0) {
            offset += 3;
            length -= 3;
        }
        addNode(Kind::String, length, offset, inArena);
        return true;
    }

    // After the opening brace. Keys are kept in the order written; the reader's lookup keeps
    // the last of equal keys, as Qt does.
    bool parseObject()
    {
        if (++depth_ > kNestingLimit)
            return false;
        const std::uint32_t node = addNode(Kind::Object);
        std::uint32_t count = 0;
        bool sorted = true; // strictly increasing keys, the written form
        std::uint64_t previous = 0; // the node, not its bytes: the arena may move
        char token = nextToken();
        while (token == '"') {
            if (!parseStringNode(true))
                return false;
            const std::uint64_t key = d_.nodes_.back();
            if (count > 0 && sorted && !keyBefore(d_.string(previous), d_.string(key)))
                sorted = false;
            previous = key;
            if (nextToken() != ':' || !eatSpace() || !parseValue())
                return false;
            ++count;
            token = nextToken();
            if (token != ',')
                break;
            token = nextToken();
            if (token == '}')
                return false;
        }
        if (token != '}')
            return false;
        --depth_;
        finishContainer(node, Kind::Object, count, sorted);
        return true;
    }

    // After the opening bracket.
    bool parseArray()
    {
        if (++depth_ > kNestingLimit)
            return false;
        const std::uint32_t node = addNode(Kind::Array);
        std::uint32_t count = 0;
        if (!eatSpace())
            return false;
        if (*p_ == ']') {
            ++p_;
        } else {
            while (true) {
                if (!eatSpace() || !parseValue())
                    return false;
                ++count;
                const char token = nextToken();
                if (token == ']')
                    break;
                if (token != ',')
                    return false;
            }
        }
        --depth_;
        finishContainer(node, Kind::Array, count, false);
        return true;
    }

    // At a value's first byte, which exists.
    bool parseValue()
    {
        switch (*p_++) {
        case 'n':
            return literal("ull", 4, Kind::Null);
        case 't':
            return literal("rue", 4, Kind::True);
        case 'f':
            return literal("alse", 5, Kind::False);
        case '"':
            return parseStringNode(false);
        case '[':
            return parseArray();
        case '{':
            return parseObject();
        case ',':
        case '}':
        case ']':
            return false;
        default:
            --p_;
            return parseNumber();
        }
    }

    // Qt needs `required` bytes after the first letter, one more than the rest of the word.
    bool literal(const char* rest, std::ptrdiff_t required, Kind kind)
    {
        const auto length = static_cast<std::size_t>(required - 1);
        if (end_ - p_ < required || std::memcmp(p_, rest, length) != 0)
            return false;
        p_ += length;
        addNode(kind);
        return true;
    }

    bool parseNumber()
    {
        const char* start = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '-')
            ++p_;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '-' || *p_ == '+'))
                ++p_;
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        if (p_ >= end_)
            return false;

        double value = 0.0;
        bool done = false;
        if (integral) {
            std::int64_t whole = 0;
            const auto [stop, error] = std::from_chars(start, p_, whole);
            if (error == std::errc{} && stop == p_) {
                value = static_cast<double>(whole);
                done = true;
            }
        }
        if (!done)
            done = exactDecimal(start, p_, value);
        if (!done) {
            // Qt refuses what overflows, and what underflows to zero from non-zero digits.
            const auto [stop, error] = std::from_chars(start, p_, value);
            if (error != std::errc{} || stop != p_)
                return false;
        }
        if (value == 0.0)
            value = 0.0; // Qt stores -0 as the integer 0
        addNode(Kind::Number, 0, static_cast<std::uint32_t>(d_.numbers_.size()));
        d_.numbers_.push_back(value);
        return true;
    }

    // Short decimals whose digits and power of ten are exact doubles: one correctly rounded
    // multiplication or division gives the value (as every correct parser does); others fall to
    // the general parser.
    static bool exactDecimal(const char* q, const char* end, double& value)
    {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const bool negative = q < end && *q == '-';
        q += negative ? 1 : 0;
        std::uint64_t mantissa = 0;
        int digits = 0;
        int scale = 0;
        for (; q < end && isDigit(*q); ++q, ++digits)
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
        if (q < end && *q == '.')
            for (++q; q < end && isDigit(*q); ++q, ++digits, ++scale)
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
        int exponent = 0;
        if (q < end && (*q == 'e' || *q == 'E')) {
            ++q;
            const bool minus = q < end && *q == '-';
            q += q < end && (*q == '-' || *q == '+') ? 1 : 0;
            int exponentDigits = 0;
            for (; q < end && isDigit(*q) && exponentDigits < 4; ++q, ++exponentDigits)
                exponent = exponent * 10 + (*q - '0');
            if (exponentDigits == 0)
                return false;
            exponent = minus ? -exponent : exponent;
        }
        const int power = exponent - scale;
        if (q != end || digits == 0 || digits > 19 || mantissa > (std::uint64_t{1} << 53) || power < -22 || power > 22)
            return false;
        const auto m = static_cast<double>(mantissa);
        value = power < 0 ? m / kPowers[-power] : m * kPowers[power];
        value = negative ? -value : value;
        return true;
    }

    // After the opening quote. Plain strings stay in the text; others are decoded to the arena.
    bool parseString(std::uint32_t& offset, std::uint32_t& length, bool& inArena)
    {
        const char* start = p_;
        while (true) {
            skipPlain();
            if (p_ >= end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"')
                break;
            if (c == '\\')
                return parseEscapedString(start, offset, length, inArena);
            const std::size_t sequence = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                            reinterpret_cast<const unsigned char*>(end_));
            if (sequence == 0)
                return false;
            p_ += sequence;
        }
        offset = static_cast<std::uint32_t>(start - d_.text_.constData());
        length = static_cast<std::uint32_t>(p_ - start);
        inArena = false;
        ++p_;
        return p_ < end_;
    }

    // Advances over bytes that are neither a quote, a backslash nor part of a multi-byte character.
    void skipPlain()
    {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        while (end_ - p_ >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const int stops = _mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), chunk));
            if (stops != 0) {
                p_ += std::countr_zero(static_cast<unsigned>(stops));
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) < 0x80)
            ++p_;
    }

    bool parseEscapedString(const char* start, std::uint32_t& offset, std::uint32_t& length, bool& inArena)
    {
        std::string& out = d_.arena_;
        const std::size_t begin = out.size();
        out.append(start, static_cast<std::size_t>(p_ - start));
        while (true) {
            if (p_ >= end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"')
                break;
            if (c == '\\') {
                if (!parseEscape(out))
                    return false;
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++p_;
                continue;
            }
            const std::size_t sequence = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                            reinterpret_cast<const unsigned char*>(end_));
            if (sequence == 0)
                return false;
            out.append(p_, sequence);
            p_ += sequence;
        }
        offset = static_cast<std::uint32_t>(begin);
        length = static_cast<std::uint32_t>(out.size() - begin);
        inArena = true;
        ++p_;
        return p_ < end_;
    }

    // At a backslash. Qt keeps \u units as UTF-16; an unpaired surrogate becomes "?" in UTF-8.
    bool parseEscape(std::string& out)
    {
        char32_t unit = 0;
        if (!scanEscape(unit))
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const char* save = p_;
            char32_t low = 0;
            if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u' && scanEscape(low) && low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            p_ = save;
            out += '?';
            return true;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            out += '?';
        else
            appendUtf8(out, unit);
        return true;
    }

    // At a backslash: one escape as a code unit (an unknown escape is its own byte).
    bool scanEscape(char32_t& unit)
    {
        ++p_;
        if (p_ >= end_)
            return false;
        const auto escaped = static_cast<unsigned char>(*p_++);
        switch (escaped) {
        case 'b':
            unit = 0x8;
            return true;
        case 'f':
            unit = 0xC;
            return true;
        case 'n':
            unit = 0xA;
            return true;
        case 'r':
            unit = 0xD;
            return true;
        case 't':
            unit = 0x9;
            return true;
        case 'u':
            unit = 0;
            if (end_ - p_ < 4)
                return false;
            for (int i = 0; i < 4; ++i, ++p_) {
                const char h = *p_;
                unit <<= 4;
                if (isDigit(h))
                    unit |= static_cast<char32_t>(h - '0');
                else if (h >= 'a' && h <= 'f')
                    unit |= static_cast<char32_t>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F')
                    unit |= static_cast<char32_t>(h - 'A' + 10);
                else
                    return false;
            }
            return true;
        default: // '"', '\\', '/' and every unknown escape
            unit = escaped;
            return true;
        }
    }

    JsonDocument& d_;
    const char* p_;
    const char* const end_;
    int depth_ = 0;
};

JsonDocument::JsonDocument(QByteArray text) : text_(std::move(text))
{
    // Counts and offsets are 28 and 32 bits wide; the container index is at most 128 MiB.
    if (static_cast<std::uint64_t>(text_.size()) >= (std::uint64_t{1} << 28))
        return;
    // Every node takes at least two bytes of text: this never reallocates, and untouched
    // capacity costs no memory.
    nodes_.reserve(static_cast<std::size_t>(text_.size() / 2 + 2));
    JsonParser parser(*this, text_.constData(), text_.constData() + text_.size());
    valid_ = parser.parse();
    if (!valid_) {
        nodes_.clear();
        numbers_.clear();
        arena_.clear();
    }
}

std::size_t JsonDocument::distinctKeys(std::uint32_t object) const
{
    const std::uint64_t node = nodes_[object];
    if (node & kFlag)
        return countOf(node);
    std::vector<std::string_view> keys;
    keys.reserve(countOf(node));
    for (std::uint32_t k = object + 1; k < payloadOf(node); k = next(k + 1))
        keys.push_back(string(nodes_[k]));
    std::sort(keys.begin(), keys.end(), keyBefore);
    return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

bool JsonView::toBool(bool fallback) const
{
    switch (kind()) {
    case Kind::True:
        return true;
    case Kind::False:
        return false;
    default:
        return fallback;
    }
}

std::size_t JsonView::size() const
{
    if (isArray())
        return JsonDocument::countOf(document_->nodes_[node_]);
    return isObject() ? document_->distinctKeys(node_) : 0;
}

JsonView JsonView::at(std::size_t index) const
{
    if (!isArray() || index >= size())
        return {};
    std::uint32_t node = node_ + 1;
    for (std::size_t i = 0; i < index; ++i)
        node = document_->next(node);
    return JsonView(document_, node);
}

QtJsonView::QtJsonView(QJsonValue value) : value_(std::move(value))
{
    if (value_.isArray())
        array_ = value_.toArray();
}

std::size_t QtJsonView::size() const
{
    if (value_.isArray())
        return static_cast<std::size_t>(array_.size());
    if (value_.isObject())
        return static_cast<std::size_t>(value_.toObject().size());
    return 0;
}

QtJsonView QtJsonView::value(std::string_view key) const
{
    if (!value_.isObject())
        return {};
    return QtJsonView(value_.toObject().value(QLatin1StringView(key.data(), static_cast<qsizetype>(key.size()))));
}

QtJsonView QtJsonView::at(std::size_t index) const
{
    if (!value_.isArray() || index >= static_cast<std::size_t>(array_.size()))
        return {};
    return QtJsonView(array_.at(static_cast<qsizetype>(index)));
}

QtJsonView::Iterator QtJsonView::begin() const
{
    return Iterator(&array_, 0);
}

QtJsonView::Iterator QtJsonView::end() const
{
    return Iterator(&array_, array_.size());
}

} // namespace orvane

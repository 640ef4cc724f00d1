#include "storage/JsonView.h"

#include <algorithm>
#include <bit>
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

int compareKeys(std::string_view a, std::string_view b) { return a.compare(b); }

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
    using Member = JsonDocument::Member;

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

    std::uint32_t addNode(Kind kind)
    {
        d_.nodes_.push_back(JsonDocument::Node{kind, false, 0, 0});
        return static_cast<std::uint32_t>(d_.nodes_.size() - 1);
    }

    // After the opening brace.
    bool parseObject()
    {
        if (++depth_ > kNestingLimit)
            return false;
        const std::uint32_t node = addNode(Kind::Object);
        const std::size_t first = pending_.size();
        char token = nextToken();
        while (token == '"') {
            Member member{};
            if (!parseString(member.keyOffset, member.keyLength, member.keyInArena))
                return false;
            if (nextToken() != ':' || !eatSpace())
                return false;
            member.value = static_cast<std::uint32_t>(d_.nodes_.size());
            if (!parseValue())
                return false;
            pending_.push_back(member);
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
        finishObject(node, first);
        return true;
    }

    // Sorts the members by key and keeps the last of equal keys, as Qt does; written objects
    // arrive sorted, so this is usually one pass of comparisons.
    void finishObject(std::uint32_t node, std::size_t first)
    {
        const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = pending_.end();
        auto key = [this](const Member& m) { return d_.bytes(m.keyInArena, m.keyOffset, m.keyLength); };
        const bool strictlySorted = std::adjacent_find(begin, end, [&](const Member& a, const Member& b) {
                                        return compareKeys(key(a), key(b)) >= 0;
                                    }) == end;
        auto last = end;
        if (!strictlySorted) {
            std::stable_sort(begin, end, [&](const Member& a, const Member& b) { return compareKeys(key(a), key(b)) < 0; });
            // Keep the last of each run of equal keys.
            auto out = begin;
            for (auto it = begin; it != end; ++it) {
                if (it + 1 != end && compareKeys(key(*it), key(*(it + 1))) == 0)
                    continue;
                *out++ = *it;
            }
            last = out;
        }
        JsonDocument::Node& object = d_.nodes_[node];
        object.count = static_cast<std::uint32_t>(last - begin);
        object.payload = (std::uint64_t{static_cast<std::uint32_t>(d_.members_.size())} << 32) | d_.nodes_.size();
        d_.members_.insert(d_.members_.end(), begin, last);
        pending_.resize(first);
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
        d_.nodes_[node].count = count;
        d_.nodes_[node].payload = d_.nodes_.size();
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
        case '"': {
            const std::uint32_t node = addNode(Kind::String);
            std::uint32_t offset = 0;
            std::uint32_t length = 0;
            bool inArena = false;
            if (!parseString(offset, length, inArena))
                return false;
            JsonDocument::Node& string = d_.nodes_[node];
            string.inArena = inArena;
            string.count = length;
            string.payload = offset;
            return true;
        }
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
        if (!done) {
            // Qt refuses what overflows, and what underflows to zero from non-zero digits.
            const auto [stop, error] = std::from_chars(start, p_, value);
            if (error != std::errc{} || stop != p_)
                return false;
        }
        if (value == 0.0)
            value = 0.0; // Qt stores -0 as the integer 0
        const std::uint32_t node = addNode(Kind::Number);
        d_.nodes_[node].payload = std::bit_cast<std::uint64_t>(value);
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
    std::vector<Member> pending_; // members of the objects being parsed
};

JsonDocument::JsonDocument(QByteArray text) : text_(std::move(text))
{
    // Offsets are 32-bit; the container index is at most 128 MiB.
    if (static_cast<std::uint64_t>(text_.size()) >= std::numeric_limits<std::uint32_t>::max())
        return;
    nodes_.reserve(static_cast<std::size_t>(text_.size() / 8));
    JsonParser parser(*this, text_.constData(), text_.constData() + text_.size());
    valid_ = parser.parse();
    if (!valid_) {
        nodes_.clear();
        members_.clear();
        arena_.clear();
    }
}

JsonView JsonDocument::root() const
{
    return valid_ ? JsonView(this, 0) : JsonView();
}

std::string_view JsonDocument::bytes(bool inArena, std::uint64_t offset, std::uint32_t length) const
{
    const char* base = inArena ? arena_.data() : text_.constData();
    return std::string_view(base + offset, length);
}

std::uint32_t JsonDocument::next(std::uint32_t node) const
{
    const Node& n = nodes_[node];
    if (n.kind == JsonView::Kind::Array || n.kind == JsonView::Kind::Object)
        return static_cast<std::uint32_t>(n.payload);
    return node + 1;
}

JsonView::Kind JsonView::kind() const
{
    return document_ ? document_->nodes_[node_].kind : Kind::Undefined;
}

double JsonView::toDouble(double fallback) const
{
    return isDouble() ? std::bit_cast<double>(document_->nodes_[node_].payload) : fallback;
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

std::string_view JsonView::utf8() const
{
    if (!isString())
        return {};
    const JsonDocument::Node& n = document_->nodes_[node_];
    return document_->bytes(n.inArena, n.payload, n.count);
}

std::size_t JsonView::size() const
{
    return isArray() || isObject() ? document_->nodes_[node_].count : 0;
}

JsonView JsonView::value(std::string_view key) const
{
    if (!isObject())
        return {};
    const JsonDocument::Node& n = document_->nodes_[node_];
    const auto first = document_->members_.begin() + static_cast<std::ptrdiff_t>(n.payload >> 32);
    const auto last = first + n.count;
    const auto found = std::lower_bound(first, last, key, [this](const JsonDocument::Member& m, std::string_view k) {
        return compareKeys(document_->bytes(m.keyInArena, m.keyOffset, m.keyLength), k) < 0;
    });
    if (found == last || document_->bytes(found->keyInArena, found->keyOffset, found->keyLength) != key)
        return {};
    return JsonView(document_, found->value);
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

JsonView::Iterator& JsonView::Iterator::operator++()
{
    node_ = document_->next(node_);
    return *this;
}

JsonView::Iterator JsonView::begin() const
{
    return isArray() && size() > 0 ? Iterator(document_, node_ + 1) : end();
}

JsonView::Iterator JsonView::end() const
{
    return isArray() ? Iterator(document_, document_->next(node_)) : Iterator(nullptr, 0);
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

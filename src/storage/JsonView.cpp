#include "storage/JsonView.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>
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

// Writes `c` as UTF-8 into `out`; returns the number of bytes.
std::size_t encodeUtf8(char32_t c, char* out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Every node takes at least two bytes of text, and each container still open at a place took
// one (there are at most as many as the nesting limit): the nodes of the text before a place
// never reach its node place. A decoded string is never longer than its text, so the text
// offset bounds the decoded strings.
constexpr std::size_t kTapeSlack = kNestingLimit + 2;
std::size_t nodePlace(std::size_t textOffset) { return textOffset / 2 + kTapeSlack; }
std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

// Thrown where a run of elements reaches the place of the next run: its start was no element
// boundary, and that part of the text is parsed in order instead.
struct TapeFull {};

} // namespace

// The document's nodes and decoded strings, each in one buffer as long as the text can need:
// runs of array elements parsed ahead on other threads write theirs straight into their places,
// so nothing is copied when they are taken. Numbers go to a list of the parser's own.
struct JsonTape {
    std::uint64_t* nodes;
    char* arena;
};

// Positions in the nodes and decoded strings of a tape.
struct TapePlace {
    std::size_t node = 0;
    std::size_t arena = 0;
};

// A run of elements of one array, parsed on its own from a guessed element boundary up to the
// next guessed boundary (or, for the last run, to wherever its elements end).
struct JsonRun {
    const char* start = nullptr; // the first element's first byte
    const char* stop = nullptr;  // the next run's start, or null for the last run
    const char* end = nullptr;   // where parsing stopped: the comma before `stop`, or after the last element
    bool valid = false;
    int depth = 0; // deepest nesting inside, the elements themselves counting 1
    std::uint32_t count = 0;
    TapePlace from; // where its nodes, numbers and decoded strings start
    TapePlace to;   // where they end once parsed
    std::future<void> done;
};

// Mirrors the grammar and the number and string rules of Qt's JSON parser; see JsonView.h.
class JsonParser {
public:
    // Writes from `at`, below `limit`: a run fails there; the document's parser, given the runs
    // and the tape's capacity, first waits for the runs whose places it reaches.
    // Numbers go to a list of the parser's own, which becomes the document's list `numberList`.
    JsonParser(const char* text, const char* begin, const char* end, JsonTape tape, TapePlace at, TapePlace limit,
               std::uint32_t numberList, std::vector<JsonRun>* runs = nullptr, TapePlace capacity = {})
        : text_(text), p_(begin), end_(end), tape_(tape), at_(at), limit_(limit), capacity_(capacity),
          numberList_(numberList << JsonDocument::kNumberListShift), runs_(runs)
    {
    }

    JsonDocument::NumberList takeNumbers() { return std::move(numbers_); }

    // Where the next node, number and decoded byte go.
    TapePlace place() const { return at_; }

    // Elements separated by commas up to the run's stop; returns whether the run can be used.
    void parseRun(JsonRun& run)
    {
        run.valid = false;
        std::uint32_t count = 0; // counted here: the runs lie side by side, written by other threads
        while (true) {
            if (!eatSpace() || !parseValue())
                return;
            ++count;
            eatSpace();
            if (p_ >= end_ || *p_ != ',') {
                run.end = p_;
                run.valid = run.stop == nullptr;
                break;
            }
            const char* comma = p_++;
            eatSpace();
            if (p_ == run.stop) {
                run.end = comma;
                run.valid = true;
                break;
            }
        }
        run.count = count;
        run.depth = deepest_;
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

    static std::uint64_t node(Kind kind, std::uint32_t count, std::uint32_t payload, bool flag)
    {
        return static_cast<std::uint64_t>(kind) | (flag ? JsonDocument::kFlag : 0)
               | (std::uint64_t{count} << JsonDocument::kCountShift) | (std::uint64_t{payload} << 32);
    }

    // Before writing past a limit: a run has failed; the document's parser waits for the runs
    // whose places it reaches, in order, and may then write over them.
    void reach(std::size_t arenaBytes = 0)
    {
        auto over = [&] { return at_.node >= limit_.node || at_.arena + arenaBytes > limit_.arena; };
        while (runs_ && settled_ < runs_->size() && over()) {
            (*runs_)[settled_].done.wait();
            ++settled_;
            limit_ = settled_ < runs_->size() ? (*runs_)[settled_].from : capacity_;
        }
        if (over())
            throw TapeFull{};
    }

    std::uint32_t addNode(Kind kind, std::uint32_t count = 0, std::uint32_t payload = 0, bool flag = false)
    {
        if (at_.node >= limit_.node) [[unlikely]]
            reach();
        tape_.nodes[at_.node] = node(kind, count, payload, flag);
        return static_cast<std::uint32_t>(at_.node++);
    }

    void addNumber(double value)
    {
        // A list holds fewer numbers than a text that the document parses can have, but a run's
        // guessed elements may hold more.
        if (numbers_.size() > JsonDocument::kNumberIndexMask) [[unlikely]]
            throw TapeFull{};
        addNode(Kind::Number, 0, numberList_ | static_cast<std::uint32_t>(numbers_.size()));
        numbers_.push_back(value);
    }

    void addArena(const char* bytes, std::size_t size)
    {
        if (at_.arena + size > limit_.arena) [[unlikely]]
            reach(size);
        std::memcpy(tape_.arena + at_.arena, bytes, size);
        at_.arena += size;
    }

    void finishContainer(std::uint32_t index, Kind kind, std::uint32_t count, bool flag)
    {
        tape_.nodes[index] = node(kind, count, static_cast<std::uint32_t>(at_.node), flag);
    }

    std::string_view string(std::uint64_t key) const
    {
        const char* base = (key & JsonDocument::kFlag) ? tape_.arena : text_;
        return std::string_view(base + JsonDocument::payloadOf(key), JsonDocument::countOf(key));
    }

    bool enter()
    {
        deepest_ = std::max(deepest_, ++depth_);
        return depth_ <= kNestingLimit;
    }

    bool usable(JsonRun& run) const
    {
        run.done.wait();
        return run.valid && depth_ + run.depth <= kNestingLimit;
    }

    // At an element of an array: takes the run parsed ahead from here, and the runs after it
    // that follow on, when they parsed and still fit under the nesting limit, as if their
    // elements had been parsed now. Their nodes already lie in their places: where the tape skips
    // a stretch before or between them, a gap node leads the walk over the array's elements on.
    bool takeRuns(std::uint32_t& count)
    {
        if (!runs_)
            return false;
        std::vector<JsonRun>& runs = *runs_;
        while (nextRun_ < runs.size() && runs[nextRun_].start < p_)
            ++nextRun_;
        if (nextRun_ == runs.size() || runs[nextRun_].start != p_ || !usable(runs[nextRun_]))
            return false;
        // Each run but the last of its array ends at the comma before the next one's start.
        std::size_t last = nextRun_;
        while (runs[last].stop != nullptr && last + 1 < runs.size() && usable(runs[last + 1]))
            ++last;
        if (at_.node != runs[nextRun_].from.node) {
            if (at_.node >= limit_.node)
                reach();
            tape_.nodes[at_.node] = gap(runs[nextRun_].from.node);
        }
        for (std::size_t k = nextRun_; k <= last; ++k) {
            count += runs[k].count;
            if (k < last && runs[k].to.node != runs[k + 1].from.node)
                tape_.nodes[runs[k].to.node] = gap(runs[k + 1].from.node);
        }
        at_ = runs[last].to;
        p_ = runs[last].end;
        nextRun_ = last + 1;
        // The runs passed over lie in the stretch skipped: nothing here writes there again.
        settled_ = std::max(settled_, nextRun_);
        limit_ = settled_ < runs.size() ? runs[settled_].from : capacity_;
        return true;
    }

    static std::uint64_t gap(std::size_t next) { return node(Kind::Undefined, 0, static_cast<std::uint32_t>(next), false); }

    // Qt turns a string value without escapes into text as QString::fromUtf8 does, which drops
    // one leading byte order mark; keys keep it (they are compared as written).
    bool parseStringNode(bool key)
    {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        bool inArena = false;
        if (!parseString(offset, length, inArena))
            return false;
        if (!key && !inArena && length >= 3 && std::memcmp(text_ + offset, "\xEF\xBB\xBF", 3) == 0) {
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
        if (!enter())
            return false;
        const std::uint32_t object = addNode(Kind::Object);
        std::uint32_t count = 0;
        bool sorted = true; // strictly increasing keys, the written form
        std::uint64_t previous = 0; // the node, not its bytes: the arena may move
        char token = nextToken();
        while (token == '"') {
            if (!parseStringNode(true))
                return false;
            const std::uint64_t key = tape_.nodes[at_.node - 1];
            if (count > 0 && sorted && !keyBefore(string(previous), string(key)))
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
        finishContainer(object, Kind::Object, count, sorted);
        return true;
    }

    // After the opening bracket.
    bool parseArray()
    {
        if (!enter())
            return false;
        const std::uint32_t array = addNode(Kind::Array);
        std::uint32_t count = 0;
        if (!eatSpace())
            return false;
        if (*p_ == ']') {
            ++p_;
        } else {
            while (true) {
                if (!eatSpace())
                    return false;
                if (!takeRuns(count)) {
                    if (!parseValue())
                        return false;
                    ++count;
                }
                const char token = nextToken();
                if (token == ']')
                    break;
                if (token != ',')
                    return false;
            }
        }
        --depth_;
        finishContainer(array, Kind::Array, count, false);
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
        // Digits are gathered while scanning: short numbers need no second look.
        std::uint64_t mantissa = 0;
        int digits = 0;
        int scale = 0;
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative)
            ++p_;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
            digits = 1;
        } else {
            for (; p_ < end_ && isDigit(*p_); ++p_, ++digits)
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
        }
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            for (; p_ < end_ && isDigit(*p_); ++p_, ++digits, ++scale)
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
        }
        bool exponent = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            exponent = true;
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
        if (!exponent && digits > 0 && digits <= 18) {
            // No overflow in 18 digits; a fraction of at most 18 digits has at most 18 decimals,
            // within the exact powers of ten, and its digits at most 2^53 are exact.
            if (integral) {
                value = static_cast<double>(mantissa);
                done = true;
            } else if (mantissa <= (std::uint64_t{1} << 53)) {
                value = static_cast<double>(mantissa) / kPowersOfTen[scale];
                done = true;
            }
            if (negative)
                value = -value;
        }
        if (!done && integral) {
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
        if (value >= 0.0 && value <= 4294967295.0 && value == std::floor(value)) {
            addNode(Kind::Number, 0, static_cast<std::uint32_t>(value), true);
            return true;
        }
        addNumber(value);
        return true;
    }

    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    // Short decimals whose digits and power of ten are exact doubles: one correctly rounded
    // multiplication or division gives the value (as every correct parser does); others fall to
    // the general parser.
    static bool exactDecimal(const char* q, const char* end, double& value)
    {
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
        value = power < 0 ? m / kPowersOfTen[-power] : m * kPowersOfTen[power];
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
        offset = static_cast<std::uint32_t>(start - text_);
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
        const std::size_t begin = at_.arena;
        addArena(start, static_cast<std::size_t>(p_ - start));
        while (true) {
            if (p_ >= end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"')
                break;
            if (c == '\\') {
                if (!parseEscape())
                    return false;
                continue;
            }
            std::size_t sequence = 1;
            if (c >= 0x80) {
                sequence = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                              reinterpret_cast<const unsigned char*>(end_));
                if (sequence == 0)
                    return false;
            }
            addArena(p_, sequence);
            p_ += sequence;
        }
        offset = static_cast<std::uint32_t>(begin);
        length = static_cast<std::uint32_t>(at_.arena - begin);
        inArena = true;
        ++p_;
        return p_ < end_;
    }

    // At a backslash. Qt keeps \u units as UTF-16; an unpaired surrogate becomes "?" in UTF-8.
    bool parseEscape()
    {
        char32_t unit = 0;
        if (!scanEscape(unit))
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const char* save = p_;
            char32_t low = 0;
            if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u' && scanEscape(low) && low >= 0xDC00 && low <= 0xDFFF) {
                addUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            p_ = save;
            addArena("?", 1);
            return true;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            addArena("?", 1);
        else
            addUtf8(unit);
        return true;
    }

    void addUtf8(char32_t c)
    {
        char bytes[4];
        addArena(bytes, encodeUtf8(c, bytes));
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

    const char* const text_; // offsets of strings left in the text count from here
    const char* p_;
    const char* const end_;
    JsonTape tape_;
    TapePlace at_;
    TapePlace limit_;
    const TapePlace capacity_;
    // The parser's own: lists of threads side by side would share cache lines.
    JsonDocument::NumberList numbers_;
    const std::uint32_t numberList_; // the list's number, in place in a number node's payload
    std::vector<JsonRun>* runs_;
    std::size_t nextRun_ = 0; // the first run not passed
    std::size_t settled_ = 0; // the first run that may still be writing ahead of this parser
    int depth_ = 0;
    int deepest_ = 0;
};

namespace {

// Where a written line object ends and the next begins ("bezier" is a line's first key). Runs of
// lines between such places are parsed ahead on other threads; a guess that was wrong (the text
// inside a string, say) only means that part is parsed in order after all.
constexpr std::string_view kRunBoundary = "},{\"bezier\":";
// The container's lamp order, a long list of identity texts near the end of its index: it is
// split between two of its texts.
constexpr std::string_view kLampIdsKey = "\"lampIds\":[";
constexpr std::string_view kTextBoundary = "\",\"";
constexpr std::size_t kLampIdBytesPerRun = std::size_t{512} << 10;
constexpr std::size_t kMaxLampIdPieces = 8;
// Lines take a run for about this much text, at least one and at most three a thread.
constexpr std::size_t kBytesPerRun = std::size_t{2} << 20;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Appends runs starting at the first `boundary` (offset by `skip`) from each of `splits`; the
// last of them ends wherever its array does.
void addRuns(std::vector<JsonRun>& found, const char* text, std::string_view all, std::string_view boundary,
             std::size_t skip, const std::vector<std::size_t>& splits)
{
    const std::size_t before = found.size();
    for (const std::size_t from : splits) {
        const std::size_t at = all.find(boundary, from);
        if (at == std::string_view::npos)
            break;
        const char* start = text + at + skip;
        if (found.size() == before || start > found.back().start) {
            found.emplace_back();
            found.back().start = start;
        }
    }
    for (std::size_t k = before; k < found.size(); ++k)
        found[k].stop = k + 1 < found.size() ? found[k + 1].start : nullptr;
}

std::vector<JsonRun> runsAhead(const char* text, std::size_t size, std::size_t runs)
{
    std::vector<JsonRun> found;
    const std::string_view all(text, size);
    const std::size_t lampIds = all.rfind(kLampIdsKey);
    // Lines come before the lamp order; a text without one is split throughout.
    const std::size_t linesEnd = lampIds == std::string_view::npos ? size : lampIds;
    std::vector<std::size_t> splits;
    for (std::size_t k = 1; k < runs; ++k)
        splits.push_back(k * linesEnd / runs);
    addRuns(found, text, all.substr(0, linesEnd), kRunBoundary, 2, splits);
    if (lampIds != std::string_view::npos) {
        const std::size_t from = lampIds + kLampIdsKey.size();
        const std::size_t pieces = std::min(kMaxLampIdPieces, (size - from) / kLampIdBytesPerRun);
        splits.clear();
        for (std::size_t k = 1; k < pieces; ++k)
            splits.push_back(from + k * (size - from) / pieces);
        addRuns(found, text, all, kTextBoundary, 2, splits);
    }
    return found;
}

} // namespace

JsonDocument::JsonDocument(QByteArray text, std::size_t parallelFrom) : text_(std::move(text))
{
    // Counts and offsets are 28 and 32 bits wide; the container index is at most 128 MiB.
    if (static_cast<std::uint64_t>(text_.size()) >= (std::uint64_t{1} << 28))
        return;
    const char* begin = text_.constData();
    const char* end = begin + text_.size();
    const auto size = static_cast<std::size_t>(text_.size());
    // Several runs a thread, taken in order, so the parser in front rarely waits for one. The
    // core count is asked only for a long text: asking reads system files.
    const std::size_t threads =
        size >= parallelFrom ? std::min<std::size_t>(std::thread::hardware_concurrency(), 8) : 1;
    std::vector<JsonRun> runs;
    if (threads > 1)
        runs = runsAhead(begin, size, std::clamp(size / kBytesPerRun, threads, threads * 3));
    // Room for the longest tape the text can need; untouched room costs no memory. In a long
    // text each run starts its nodes on a page of their own, so that no page is touched for the
    // few nodes of a run's first or last stretch alone.
    const std::size_t pageNodes = size >= kParallelFrom ? kHugePageBytes / sizeof(std::uint64_t) : 1;
    const TapePlace capacity{runs.empty() ? size / 2 + 2 : nodePlace(size) + 2 + (runs.size() + 1) * pageNodes,
                             size + 1};
    nodes_.resize(capacity.node);
    arena_.resize(capacity.arena);
    numbers_.resize(runs.size() + 1);
    const JsonTape tape{nodes_.data(), arena_.data()};
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const auto offset = static_cast<std::size_t>(runs[k].start - begin);
        runs[k].from = TapePlace{roundUp(nodePlace(offset) + k * pageNodes, pageNodes), offset};
    }

    std::vector<std::promise<void>> finished(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k)
        runs[k].done = finished[k].get_future();
    std::atomic<std::size_t> nextRun{0};
    auto parseRuns = [&] {
        for (std::size_t k = nextRun++; k < runs.size(); k = nextRun++) {
            JsonRun& run = runs[k];
            try {
                JsonParser parser(begin, run.start, end, tape, run.from, k + 1 < runs.size() ? runs[k + 1].from : capacity,
                                  static_cast<std::uint32_t>(k + 1));
                parser.parseRun(run);
                run.to = parser.place();
                numbers_[k + 1] = parser.takeNumbers();
            } catch (...) {
                run.valid = false; // parsed in order instead
            }
            finished[k].set_value();
        }
    };
    // No more helpers than runs: a thread costs more than a short text takes to parse.
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads && t <= runs.size(); ++t)
        workers.emplace_back(parseRuns);
    JsonParser parser(begin, begin, end, tape, TapePlace{}, runs.empty() ? capacity : runs.front().from, 0, &runs,
                      capacity);
    try {
        valid_ = parser.parse();
    } catch (const TapeFull&) {
        valid_ = false; // cannot happen: the capacity bounds every text
    }
    workers.clear(); // joins
    numbers_[0] = parser.takeNumbers();
    const TapePlace used = valid_ ? parser.place() : TapePlace{};
    nodes_.resize(used.node);
    arena_.resize(used.arena);
    if (!valid_)
        numbers_.clear();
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
    std::uint32_t node = document_->skipGap(node_ + 1);
    for (std::size_t i = 0; i < index; ++i)
        node = document_->skipGap(document_->next(node));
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

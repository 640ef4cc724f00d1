/*
 * Splits the text of a drawing into pairs of a group code line and a value line, from memory or
 * from a file read in pieces. DxfPairReader does the splitting and stops, without moving its
 * position, where a pair runs past the bytes it has. DxfPairFeed owns the window those bytes lie
 * in: when the reader wants more, refill() moves the unread and kept bytes to the front, reads on
 * and resumes the reader. Values are views into that window or text, so a caller that holds them
 * has to follow its moves.
 */
#include "tools/DxfTokenizer.h"

#include "tools/DxfImportError.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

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
        // The xor turns each line feed into a zero byte, and the next line marks zero bytes by
        // their high bit. On a little-endian machine a borrow reaches later bytes alone, so the
        // lowest mark is the first line feed: at p[3] it is bit 31, and 31 / 8 gives 3.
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
    // from_chars takes a minus itself, so without the digit test "+-5" would be read as -5. An
    // empty text stops here too, before text[0] is read below.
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

bool isBinaryDxf(std::string_view text)
{
    // The length is given because the sentinel ends in a null byte, at which a plain string
    // constructor would stop.
    constexpr std::string_view kSentinel("AutoCAD Binary DXF\r\n\x1a\0", 22);
    return text.substr(0, kSentinel.size()) == kSentinel;
}

bool endsWithClosingPairs(std::string_view tail)
{
    if (!tail.empty() && tail.back() == '\n')
        tail.remove_suffix(1); // the last line's own line feed
    std::string_view lines[4];
    for (int i = 3; i >= 0; --i) {
        const std::size_t feed = tail.rfind('\n');
        if (feed == std::string_view::npos)
            return false; // the line may begin before the tail
        lines[i] = trimDxf(tail.substr(feed + 1));
        tail.remove_suffix(tail.size() - feed);
    }
    std::int32_t sectionCode = -1;
    std::int32_t eofCode = -1;
    return parseGroupCode(lines[0], sectionCode) && sectionCode == 0 && lines[1] == "ENDSEC"
        && parseGroupCode(lines[2], eofCode) && eofCode == 0 && lines[3] == "EOF";
}

std::string_view DxfLineReader::next()
{
    // skip() may carry pos_ past the end, hence the clamp. At the end this returns an empty view
    // just as for a blank line; atEnd() tells the two apart.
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
    // Three line feeds can mean four lines, the last one without its feed, and so two pairs: 3 / 2
    // + 1 = 2. Apart from the cap, the estimate is not too low.
    return std::min<std::size_t>(lineFeeds / 2 + 1, kDxfMaxGroupPairs);
}

bool DxfPairReader::waitForMore(std::uint64_t codeLine)
{
    // Takes back the line counted for the code, so that the retry after resume() gives the pair
    // the same number. at_ still points to the code line, since next() advances it once a pair is
    // complete.
    lineNumber_ = codeLine - 1;
    needsMore_ = true;
    return false;
}

void DxfPairReader::resume(const char* at, const char* end, bool whole)
{
    at_ = at;
    end_ = end;
    whole_ = whole;
    needsMore_ = false;
}

bool DxfPairReader::next(DxfPair& pair)
{
    if (failed())
        return false;
    if (at_ == end_) {
        needsMore_ = !whole_;
        return false;
    }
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
    // Ten digits keep the magnitude far below the 64-bit limit. An eleventh sends the line to the
    // general way, which still accepts a code with many leading zeros.
    while (p != end_ && p - digits < 10 && *p >= '0' && *p <= '9')
        magnitude = magnitude * 10 + (*p++ - '0');
    const bool plain = p != digits;
    // The line feed is left alone, or a blank value line would be swallowed along with the code
    // line.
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
    // This comes before the test for a valid code: in a partial text the code line itself may be
    // cut, as 1 of 10, and must not be judged yet.
    if (valueStart == end_) {
        if (!whole_) // the value has not been read yet
            return waitForMore(codeLine);
        error_ = "DXF ended without a value for group code at line " + std::to_string(codeLine) + ".";
        return false;
    }
    if (!valid) {
        error_ = "Invalid DXF group code at line " + std::to_string(codeLine) + ".";
        return false;
    }
    const char* const valueEnd = findLineFeed(valueStart, end_);
    if (valueEnd == end_ && !whole_) // the value may go on
        return waitForMore(codeLine);
    at_ = valueEnd == end_ ? end_ : valueEnd + 1;
    pair.code = code;
    pair.value = trimmed(valueStart, valueEnd);
    pair.line = static_cast<std::uint32_t>(codeLine);
    ++lineNumber_;
    return true;
}

// A piece of at least 2 keeps piece_ / 2 above zero, so the growth test in refill() also makes the
// first allocation. The reader starts empty and not whole, which makes the first next() call
// refill().
DxfPairFeed::DxfPairFeed(Read read, std::uint64_t limit, std::size_t piece, std::uint64_t firstLine)
    : read_(std::move(read)), limit_(limit), piece_(std::max<std::size_t>(piece, 2)), reader_(std::string_view(), false)
{
    reader_.startAtLine(firstLine);
}

DxfPairFeed::DxfPairFeed(std::string_view text) : reader_(text, true), ended_(true) {}

bool DxfPairFeed::next(DxfPair& pair)
{
    for (;;) {
        if (reader_.next(pair))
            return true;
        // The real end or a malformed pair leaves needsMore() false. One refill may not complete a
        // long pair, hence the loop.
        if (!reader_.needsMore() || !refill())
            return false;
    }
}

std::string_view DxfPairFeed::rebased(std::string_view view) const
{
    // Worked out on integers, since the old buffer may have been freed. A view 40 bytes past
    // movedFrom_ comes out 40 bytes past movedTo_.
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(view.data()) - movedFrom_;
    return std::string_view(movedTo_ + offset, view.size());
}

void DxfPairFeed::keepFrom(const char* first)
{
    keep_ = first;
    moved_ = false;
}

void DxfPairFeed::noteMove(const char* keep)
{
    // Views are rebased from where the caller last saw the kept bytes, however often they move.
    if (!moved_)
        movedFrom_ = reinterpret_cast<std::uintptr_t>(keep);
    moved_ = true;
}

bool DxfPairFeed::refill()
{
    // A file that could not be read, or that reached the limit, is refused as a whole: nothing
    // after that point is worth reading.
    if (ended_ || readFailed_ || reachedLimit())
        return false;
    const char* const keep = keep_ ? std::min(keep_, reader_.position()) : reader_.position();
    const std::size_t kept = capacity_ == 0 ? 0 : static_cast<std::size_t>(keep - buffer_.get());
    const std::size_t tail = filled_ - kept;
    const std::size_t unread = static_cast<std::size_t>(reader_.position() - keep);
    // With a piece and a window of 2 MiB, a tail of 1.5 MiB leaves less than half a piece free, so
    // the window grows to max(4, 3.5) = 4 MiB. A tail of 0.5 MiB is moved to the front instead.
    if (capacity_ - tail < piece_ / 2) {
        // A long entity or line: the window grows to hold it with a piece to spare.
        const std::size_t capacity = std::max(capacity_ * 2, tail + piece_);
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (tail > 0)
            std::memcpy(grown.get(), keep, tail);
        noteMove(keep);
        buffer_ = std::move(grown);
        capacity_ = capacity;
        movedTo_ = buffer_.get();
    } else if (kept > 0) {
        noteMove(keep);
        std::memmove(buffer_.get(), keep, tail);
        movedTo_ = buffer_.get();
    }
    if (keep_)
        keep_ = buffer_.get();
    filled_ = tail;
    std::size_t before = filled_;
    while (filled_ < capacity_ && !ended_ && !reachedLimit()) {
        const auto room = std::min<std::uint64_t>(capacity_ - filled_, limit_ - total_);
        const std::int64_t got = read_(buffer_.get() + filled_, static_cast<std::size_t>(room));
        if (got < 0) {
            readFailed_ = true;
            return false;
        }
        if (got == 0)
            ended_ = true;
        filled_ += static_cast<std::size_t>(got);
        total_ += static_cast<std::uint64_t>(got);
    }
    if (reachedLimit())
        return false;
    reader_.resume(buffer_.get() + unread, buffer_.get() + filled_, ended_);
    // At the end of the file this is true even without new bytes: the reader now knows the text is
    // whole and must run again, to return a last value without a line feed or to report a missing
    // one.
    return filled_ > before || ended_;
}

void DxfPairFeed::readToEnd()
{
    keep_ = nullptr;
    if (capacity_ == 0 && !ended_) {
        buffer_.reset(new char[piece_]);
        capacity_ = piece_;
    }
    while (!ended_ && !readFailed_ && !reachedLimit()) {
        filled_ = 0; // nothing read now is split into pairs
        const std::int64_t got = read_(buffer_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, limit_ - total_)));
        if (got < 0)
            readFailed_ = true;
        else if (got == 0)
            ended_ = true;
        else
            total_ += static_cast<std::uint64_t>(got);
    }
    // An empty whole range makes later next() calls return false without asking for more. An error
    // found earlier stays in the reader.
    reader_.resume(buffer_.get(), buffer_.get(), true);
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

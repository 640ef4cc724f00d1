#pragma once

#include "tools/DxfImportError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One group pair; `value` views the file text, which must outlive the pair. Lamp mode holds
// millions of pairs at once, so the line number takes 32 bits: enough for every line of a text
// within the import's size limit.
struct DxfPair {
    std::int32_t code = 0;
    std::uint32_t line = 0; // 1-based line of the group code
    std::string_view value; // the value line, trimmed
};
static_assert(kDxfMaxFileBytes < std::uint64_t{1} << 32);

// Removes spaces, tabs, carriage returns and line feeds at both ends.
std::string_view trimDxf(std::string_view text);

// Whether the text starts as a binary DXF file does, with its sentinel line in place of a group code.
bool isBinaryDxf(std::string_view text);

// Whether the text, of which `tail` holds the last bytes, ends with an ENDSEC pair and then an EOF
// pair, as a drawing that was written to its end does. Only meaningful when the whole text splits
// into pairs; false when the four lines do not all lie in `tail`.
bool endsWithClosingPairs(std::string_view tail);

// Splits the text into group pairs for geometry sampling. On failure returns nothing and
// writes the message into *error when given.
std::vector<DxfPair> tokenizeDxf(std::string_view text, std::string* error = nullptr);

// Walks a text line by line, each line ending at a line feed (or at the end).
class DxfLineReader {
public:
    explicit DxfLineReader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ >= text_.size(); }
    std::string_view rest() const { return text_.substr(pos_); }
    void skip(std::size_t bytes) { pos_ += bytes; }
    std::string_view next(); // the next line without its line feed

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Reads geometry sampling's group pairs one at a time, so that a drawing can be walked without
// holding all of its pairs.
class DxfPairReader {
public:
    // `whole`: the text is all there is. Otherwise the reader stops before a pair that runs past
    // the end of what it was given and waits (needsMore) to be resumed on the rest.
    explicit DxfPairReader(std::string_view text, bool whole = true)
        : at_(text.data()), end_(text.data() + text.size()), whole_(whole)
    {
    }

    // The next pair; false at the end of the text, or at a malformed pair, whose message
    // error() then holds (and every later call returns false).
    bool next(DxfPair& pair);
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // The first byte not yet read, and whether next() stopped for want of bytes.
    const char* position() const { return at_; }
    bool needsMore() const { return needsMore_; }
    // Goes on from `at` (the unread bytes, wherever they now lie) up to `end`; line numbers run on.
    void resume(const char* at, const char* end, bool whole);
    // The text given starts at this 1-based line of a larger one (before the first pair is read).
    void startAtLine(std::uint64_t line) { lineNumber_ = line - 1; }

private:
    bool waitForMore(std::uint64_t codeLine);

    const char* at_;
    const char* end_;
    bool whole_ = true;
    bool needsMore_ = false;
    std::uint64_t lineNumber_ = 0;
    std::string error_;
};

// The pairs of a drawing read from a file piece by piece, so the file is never held whole: pairs
// come out exactly as DxfPairReader gives them on the whole text, with the same errors. A pair's
// value stays where it is until the next call of next(); a caller that holds values longer marks
// the first of them with keepFrom and, whenever moves() changes, moves its views with rebased().
class DxfPairFeed {
public:
    // Fills `into` with up to `bytes` bytes; 0 at the end of the file, negative on failure.
    using Read = std::function<std::int64_t(char* into, std::size_t bytes)>;

    // Reads at most `limit` bytes in all, asking for `piece` bytes at a time. The bytes read start
    // at line `firstLine` of the file (a code line), which the pairs' line numbers count from.
    DxfPairFeed(Read read, std::uint64_t limit, std::size_t piece = std::size_t{2} << 20, std::uint64_t firstLine = 1);
    // The whole text, already in memory.
    explicit DxfPairFeed(std::string_view text);

    bool next(DxfPair& pair);
    bool failed() const { return reader_.failed(); }
    const std::string& error() const { return reader_.error(); }
    // Reading stopped: the file could not be read, or it held `limit` bytes.
    bool readFailed() const { return readFailed_; }
    bool reachedLimit() const { return total_ >= limit_; }

    // Bytes from `first` on (null: none) stay readable across next(), though they may move.
    void keepFrom(const char* first);
    // The kept bytes moved since keepFrom or settle; rebased() tells where a view taken before
    // now lies, and settle() starts over from there.
    bool moved() const { return moved_; }
    std::string_view rebased(std::string_view view) const;
    void settle() { moved_ = false; }
    // Reads what is left of the file without splitting it into pairs, so that a failure to read it
    // or its size is known even after a malformed pair.
    void readToEnd();

private:
    bool refill();
    void noteMove(const char* keep);

    Read read_;
    std::uint64_t limit_ = 0;
    std::uint64_t total_ = 0;
    std::size_t piece_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    DxfPairReader reader_;
    const char* keep_ = nullptr;
    bool moved_ = false;
    std::uintptr_t movedFrom_ = 0; // where the caller last saw the kept bytes
    const char* movedTo_ = nullptr;
    bool ended_ = false;
    bool readFailed_ = false;
};

// Room for the pairs of a text, so the list never has to grow while it is filled.
std::size_t estimatedDxfPairs(std::string_view text);

} // namespace orvane

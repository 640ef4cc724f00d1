#pragma once

#include "tools/DxfImportError.h"

#include <cstdint>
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
    explicit DxfPairReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    // The next pair; false at the end of the text, or at a malformed pair, whose message
    // error() then holds (and every later call returns false).
    bool next(DxfPair& pair);
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    const char* at_;
    const char* end_;
    std::uint64_t lineNumber_ = 0;
    std::string error_;
};

// Room for the pairs of a text, so the list never has to grow while it is filled.
std::size_t estimatedDxfPairs(std::string_view text);

} // namespace orvane

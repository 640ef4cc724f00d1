#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One group pair; `value` views the file text, which must outlive the pair.
struct DxfPair {
    std::int32_t code = 0;
    std::string_view value; // the value line, trimmed
    std::uint64_t line = 0; // 1-based line of the group code
};

// Removes spaces, tabs, carriage returns and line feeds at both ends.
std::string_view trimDxf(std::string_view text);

// Splits the text into group pairs for geometry sampling. On failure returns nothing and
// writes the message into *error when given. At most kDxfMaxGroupPairs pairs are kept.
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

// Room for the pairs of a text, so the list never has to grow while it is filled.
std::size_t estimatedDxfPairs(std::string_view text);

} // namespace orvane

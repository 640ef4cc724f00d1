#include "tools/DxfTokenizer.h"

#include "tools/DxfImportError.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvane {
namespace {

bool isDxfSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A whole base-10 number with an optional sign that fits in 32 bits.
bool parseGroupCode(std::string_view text, std::int32_t& code)
{
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        i = 1;
    if (i == text.size())
        return false;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return false;
    code = static_cast<std::int32_t>(value);
    return true;
}

std::vector<DxfPair> fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return {};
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

std::vector<DxfPair> tokenizeDxf(std::string_view text, std::string* error)
{
    std::vector<DxfPair> pairs;
    pairs.reserve(estimatedDxfPairs(text));
    DxfLineReader reader(text);
    std::uint64_t lineNumber = 0;
    while (!reader.atEnd()) {
        const std::uint64_t codeLine = ++lineNumber;
        const std::string_view codeText = trimDxf(reader.next());
        if (reader.atEnd())
            return fail(error, "DXF ended without a value for group code at line " + std::to_string(codeLine) + ".");
        std::int32_t code = 0;
        if (!parseGroupCode(codeText, code))
            return fail(error, "Invalid DXF group code at line " + std::to_string(codeLine) + ".");
        const std::string_view value = trimDxf(reader.next());
        ++lineNumber;
        if (pairs.size() >= kDxfMaxGroupPairs)
            return fail(error, std::string(kDxfGroupPairLimitMessage));
        pairs.push_back(DxfPair{code, value, codeLine});
    }
    return pairs;
}

} // namespace orvane

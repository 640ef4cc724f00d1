#include "tools/DxfTokenizer.h"

#include "tools/DxfImportError.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace orvane {
namespace {

bool isDxfSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

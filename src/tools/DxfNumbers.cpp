#include "tools/DxfNumbers.h"

#include "tools/DxfTokenizer.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

namespace orvane {
namespace {

// Results outside these bounds go to the reference routines: they decide underflow and
// overflow by their own rules (strtod reports a range error for subnormal results).
constexpr double kSmallestFast = 1e-300;
constexpr double kLargestFast = 1e300;
// Longer texts are rare enough to leave to the reference routines, whatever their limits.
constexpr std::size_t kLongestFast = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number routines must not follow the user's locale (Qt sets it from the environment).
locale_t cNumericLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

// Runs a C conversion on a NUL-terminated copy of the text; the value counts only when the
// conversion consumed all of it without a range error.
template <typename Convert>
auto convertWhole(std::string_view text, Convert convert) -> std::optional<decltype(convert("", nullptr))>
{
    if (text.empty())
        return std::nullopt;
    char small[64];
    std::string large;
    const char* start = small;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
    } else {
        large.assign(text);
        start = large.c_str();
    }
    char* end = nullptr;
    errno = 0;
    const auto value = convert(start, &end);
    if (end != start + text.size() || errno == ERANGE)
        return std::nullopt;
    return value;
}

// Exact powers of ten as doubles.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// [-]digits[.digits] whose digits, point left out, make an integer below 2^53 with at most 22
// digits after the point: that integer and the power of ten are exact doubles, so one division
// rounds exactly as a correctly rounded reader (from_chars) does. Anything else is left to it.
bool readShortDecimal(std::string_view text, double& value)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p != end && *p == '-';
    p += negative ? 1 : 0;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int decimals = 0;
    bool point = false;
    for (; p != end; ++p) {
        if (isDigit(*p)) {
            if (++digits > 19) // beyond 19 digits the integer may not fit
                return false;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
            decimals += point ? 1 : 0;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits == 0 || mantissa > (std::uint64_t{1} << 53) || decimals > 22)
        return false;
    const double result = static_cast<double>(mantissa) / kPowersOfTen[decimals];
    value = negative ? -result : result;
    return true;
}

} // namespace

bool readPlainDecimal(std::string_view text, double& value)
{
    if (text.empty() || text.size() > kLongestFast)
        return false;
    if (readShortDecimal(text, value))
        return true;
    // from_chars takes neither a '+' nor white space nor hexadecimal digits; the first character
    // also keeps out its "inf" and "nan".
    const char first = text[0];
    if (!isDigit(first) && first != '-' && first != '.')
        return false;
    const char* const end = text.data() + text.size();
    double result = 0.0;
    const auto [stop, error] = std::from_chars(text.data(), end, result);
    if (error != std::errc() || stop != end)
        return false;
    const double magnitude = std::fabs(result);
    if (magnitude >= kSmallestFast && magnitude <= kLargestFast) { // also false for nan
        value = result;
        return true;
    }
    if (result != 0.0)
        return false;
    // Zero: exact only when every digit before the exponent is zero.
    for (const char c : text) {
        if (c == 'e' || c == 'E')
            break;
        if (c >= '1' && c <= '9')
            return false;
    }
    value = result;
    return true;
}

bool readPlainInteger(std::string_view text, std::int64_t& value)
{
    const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (digits == text.size() || !isDigit(text[digits]))
        return false;
    std::int64_t result = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error != std::errc() || stop != text.data() + text.size())
        return false;
    value = result;
    return true;
}

std::optional<double> parseDxfReal(std::string_view text)
{
    text = trimDxf(text);
    double fast = 0.0;
    if (readPlainDecimal(text, fast))
        return fast;
    const auto value = convertWhole(text, [](const char* s, char** end) { return strtod_l(s, end, cNumericLocale()); });
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

std::optional<long long> parseDxfInteger(std::string_view text)
{
    text = trimDxf(text);
    std::int64_t fast = 0;
    if (readPlainInteger(text, fast))
        return static_cast<long long>(fast);
    return convertWhole(text, [](const char* s, char** end) { return strtoll_l(s, end, 10, cNumericLocale()); });
}

} // namespace orvane

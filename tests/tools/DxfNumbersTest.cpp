/*
 * Throws seeded random number texts at the DXF number parsers and at slower reference readers, and
 * reports each text where the two disagree. NumberTexts makes the texts from one random stream, so
 * the order of its draws fixes the whole sequence. Small adapters bring both sides to the same
 * shape, an optional that is empty when the text is refused; for the lamp parsers that means
 * catching ImportError. The tests then compare the optionals, reals by their bits, and print a
 * mismatch with unprintable bytes escaped. Each loop gives up once ten mismatches are counted.
 */
#include "tools/DxfImportError.h"
#include "tools/DxfLampReader.h"
#include "tools/DxfNumbers.h"
#include "tools/DxfTokenizer.h"

#include <QLocale>
#include <QString>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <locale.h>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

// The import reads numbers with std::from_chars where it can and falls back to the reference
// routines otherwise; here both are compared with the references on generated texts: the same
// texts accepted, and bit for bit the same values.

namespace orvane {
namespace {

// Fixed, so a failing text comes up again at the same step of the next run. The integer test uses
// the next seed and so gets a sequence of its own.
constexpr std::uint64_t kSeed = 20260419;

locale_t cLocale()
{
    // Built once and kept for the life of the process. Passing it to the _l functions keeps the
    // process locale out of the result, which could otherwise expect a decimal comma.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

const QLocale& qtCLocale()
{
    static const QLocale locale = [] {
        QLocale c = QLocale::c();
        // Without this option Qt would take "1,234.5" as 1234.5, because the C locale accepts
        // group separators by default.
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        return c;
    }();
    return locale;
}

// Geometry sampling's rule, straight from its definition: strtod in the C locale on the
// trimmed text, all of it consumed, no range error, a finite result.
std::optional<double> referenceReal(std::string_view text)
{
    // The copy supplies the terminating null that strtod_l needs; a string_view does not promise
    // one.
    const std::string trimmed(trimDxf(text));
    // Needed because strtod consumes nothing of an empty text: end would equal the start, the "all
    // consumed" check below would pass, and the text would read as 0.
    if (trimmed.empty())
        return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const double value = strtod_l(trimmed.c_str(), &end, cLocale());
    // The three checks catch different texts: "1e" stops after the 1, "1e301000" is out of range,
    // and "inf" or "nan" is fully consumed without an error but is not finite.
    if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<long long> referenceInteger(std::string_view text)
{
    const std::string trimmed(trimDxf(text));
    if (trimmed.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 10 is fixed, so "007" is 7 and "0x10" stops at the x and is refused by the check on
    // end.
    const long long value = strtoll_l(trimmed.c_str(), &end, 10, cLocale());
    if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE)
        return std::nullopt;
    return value;
}

std::optional<double> referenceLampReal(std::string_view text)
{
    bool ok = false;
    // The text goes in untrimmed, so Qt's own handling of white space decides what is accepted. Qt
    // also reads "inf" and "nan" with ok set, hence the finite check that follows.
    const double value = qtCLocale().toDouble(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), &ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

std::optional<std::int32_t> referenceLampInt(std::string_view text)
{
    bool ok = false;
    // toInt clears ok for values outside 32 bits, so 2147483648 is refused, not wrapped.
    const int value = qtCLocale().toInt(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), &ok);
    return ok ? std::optional<std::int32_t>(value) : std::nullopt;
}

// A group code: the trimmed line is an optionally signed run of digits within 32 bits.
std::optional<std::int32_t> referenceGroupCode(std::string_view line)
{
    const std::string_view trimmed = trimDxf(line);
    // Number of sign characters to skip. An empty line gives 0 and a lone "+" gives 1, and both
    // equal the size, so one comparison refuses both.
    const std::size_t sign = !trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
    if (sign == trimmed.size())
        return std::nullopt;
    // The digits are checked by hand because strtoll would also skip white space that trimming
    // leaves in place. In "+-1" the scan starts at the minus and refuses it.
    for (std::size_t i = sign; i < trimmed.size(); ++i)
        if (trimmed[i] < '0' || trimmed[i] > '9')
            return std::nullopt;
    const auto value = referenceInteger(trimmed);
    // The 64-bit reading comes first so that the 32-bit limits can be compared without overflow:
    // 4294967296 is read and then refused here, while twenty nines already fail in
    // referenceInteger.
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::optional<double> lampReal(std::string_view text)
{
    try {
        // Only the text varies between calls; the code and line number are fixed. An exception
        // other than ImportError is not caught and fails the test.
        return parseLampDouble(LampDxfPair{.code = 40, .line = 1, .value = text});
    } catch (const detail::ImportError&) {
        return std::nullopt;
    }
}

std::optional<std::int32_t> lampInt(std::string_view text)
{
    try {
        return parseLampInt(text, 1);
    } catch (const detail::ImportError&) {
        return std::nullopt;
    }
}

std::optional<std::int32_t> groupCode(std::string_view line)
{
    // The line becomes the code line of a single code and value pair, so it must not contain a
    // newline itself. No pairs back from the tokenizer counts as a refusal.
    const std::string text = std::string(line) + "\nvalue\n";
    const std::vector<DxfPair> pairs = tokenizeDxf(text);
    return pairs.empty() ? std::nullopt : std::optional<std::int32_t>(pairs[0].code);
}

std::string printable(std::string_view text)
{
    std::string shown;
    for (const char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            shown += c;
        } else {
            char escaped[8];
            // The cast stops a negative char from being widened to eight hexadecimal digits. With
            // it the result is four characters and a null, which fits the buffer.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
            shown += escaped;
        }
    }
    return shown;
}

// Number texts of every kind a drawing, a hand edit or a broken exporter may hold.
class NumberTexts {
public:
    explicit NumberTexts(std::uint64_t seed) : random_(seed) {}

    std::string real()
    {
        // One text in ten is a printed double, one in ten comes from the fixed list of edge cases,
        // and the other eight are assembled piece by piece in decimal().
        switch (below(10)) {
        case 0:
            return printedDouble();
        case 1:
            // Many entries sit on either side of a limit. For example 9007199254740993 is 2^53 +
            // 1, which no double holds, so it must round to the even neighbour 9007199254740992.
            return pick({"inf", "-inf", "+inf", "INF", "infinity", "-Infinity", "nan", "-nan", "NaN", "nan(123)",
                         "0x10", "0X1P-3", "0x.8p1", "-0x1.fffffffffffffp1023", "0x1p-1074", "0x1p-1075", "", ".", "-",
                         "+", "e5", ".e5", "1e", "1e+", "1e-", "0x", "1,234.5", "1,000", "1 234", "\xD9\xA1",
                         "\xEF\xBC\x91", "1\xC2\xA0", "0.", "-.5", "+.5", "00", "-0", "+0", "-0.0e-999", "0e99999",
                         "2.2250738585072014e-308", "2.2250738585072011e-308", "2.2250738585072012e-308",
                         "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
                         "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
                         "1e-300", "9.999999999999999e-301", "1e300", "1.0000000000000001e300", "1e301",
                         "0.000000000000000000000000000000000000001e-262", "123456789012345678901234567890",
                         "9007199254740992", "9007199254740993", "-0.9007199254740992", "0.9007199254740993",
                         "0.0000000000000000000001", "-0.00000000000000000000012", "1234567890123456789",
                         "12345678901234567890", "1234567.890123456789", "-0.0", "-.0", "5.", "..5", "-5.-"});
        default:
            return surround(decimal());
        }
    }

    std::string integer()
    {
        // A quarter of the texts come from this list, which steps just over the 32-bit and 64-bit
        // limits in both directions and adds malformed signs.
        if (below(4) == 0)
            return surround(pick({"2147483647", "2147483648", "-2147483648", "-2147483649", "4294967296",
                                  "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                  "-9223372036854775809", "99999999999999999999", "0x10", "1e3", "1.0", "1,000",
                                  "", "-", "+", "+-1", "-+1", "--1", "007", "-0", "+0", "\xD9\xA1"}));
        std::string text = pick({"", "", "", "-", "+"});
        // Two thirds of the texts have 1 to 10 digits and one third 1 to 24, long enough to
        // overflow 64 bits.
        text += digits(1 + below(below(3) == 0 ? 24 : 10));
        if (below(30) == 0)
            text += pick({"x", ".", ".0", "e1", ",", "_1"});
        return surround(text);
    }

private:
    // n must not be 0. Plain modulo on the engine gives the same draws with any standard library,
    // which the standard distributions do not promise.
    std::uint64_t below(std::uint64_t n) { return random_() % n; }

    std::string pick(std::initializer_list<const char*> choices)
    {
        // A repeated choice is drawn more often: three empty strings out of five entries mean no
        // sign in three cases of five. The list must not be empty.
        return *(choices.begin() + static_cast<std::ptrdiff_t>(below(choices.size())));
    }

    std::string digits(std::uint64_t count)
    {
        std::string text;
        const bool leadingZeros = below(5) == 0;
        // With leading zeros the first half of the run is '0': a count of 7 gives three zeros,
        // then four random digits. A count of 0 gives an empty string.
        for (std::uint64_t i = 0; i < count; ++i)
            text += static_cast<char>('0' + (leadingZeros && i < count / 2 ? 0 : below(10)));
        return text;
    }

    std::string decimal()
    {
        std::string text = pick({"", "", "", "", "-", "-", "+", "--", "+-"});
        const bool point = below(10) < 7;
        // Both digit runs may be empty, so a bare "." or a sign alone can come out, as well as
        // mantissas of more digits than a double can hold.
        text += digits(below(point ? 22 : 20));
        if (point)
            text += '.' + digits(below(22));
        if (below(10) < 4) {
            text += pick({"e", "E"});
            text += pick({"", "+", "-"});
            if (below(6) == 0)
                text += pick({"308", "309", "307", "320", "323", "324", "325", "340", "400", "99999999999999999999", ""});
            else
                text += digits(below(4));
        }
        if (below(25) == 0)
            text += pick({"x", ",", "_", ".", "e", ",5", "f", "d", "\xC2\xA0"});
        return text;
    }

    // Any double, written the ways C prints them (shortest decimal, fixed, exponent, hexadecimal).
    std::string printedDouble()
    {
        double value = 0.0;
        switch (below(4)) {
        case 0:
            // Any bit pattern can occur here, including infinities and NaN.
            value = std::bit_cast<double>(random_());
            break;
        case 1: // subnormal and near the smallest normal
            // The remainder is below 2^53, which leaves the exponent field at 0 or 1.
            value = std::bit_cast<double>(random_() % 0x0020'0000'0000'0000ull);
            break;
        case 2: // near the largest
            // The base has the largest finite exponent and the added part stays below 2^52, so
            // only the mantissa changes and the value cannot become infinite.
            value = std::bit_cast<double>(0x7fe0'0000'0000'0000ull + random_() % 0x0010'0000'0000'0000ull);
            break;
        default:
            // A whole number from -1e9 to just under 1e9, divided by a power of ten: a draw of
            // 1234567890 with divisor 1000 gives 234567.89.
            value = (static_cast<double>(random_() % 2'000'000'000) - 1e9) / std::pow(10.0, static_cast<double>(below(12)));
            break;
        }
        if (below(2) == 0)
            value = -value;
        char text[512];
        const int precision = static_cast<int>(below(21));
        switch (below(4)) {
        case 0:
            std::snprintf(text, sizeof text, "%.*g", precision, value);
            break;
        case 1:
            std::snprintf(text, sizeof text, "%.*e", precision, value);
            break;
        case 2:
            // The comparison is false for NaN, so NaN and large values take the %g form, while
            // tiny values may print as nothing but zeros.
            std::snprintf(text, sizeof text, std::fabs(value) < 1e30 ? "%.*f" : "%.*g", precision, value);
            break;
        default:
            std::snprintf(text, sizeof text, "%a", value);
            break;
        }
        return text;
    }

    // Sometimes white space around: the trimmed kinds, and the kinds only strtod or Qt skip.
    std::string surround(std::string text)
    {
        // Front and back are drawn separately. The "\n" here and the "\r\n" below are why the
        // group code check has to skip some texts.
        if (below(12) == 0)
            text = pick({" ", "\t", "\r", "  ", "\v", "\f", "\n"}) + text;
        if (below(12) == 0)
            text += pick({" ", "\t", "\r", "\r\n", "\v", "\f"});
        return text;
    }

    std::mt19937_64 random_;
};

bool sameReal(const std::optional<double>& a, const std::optional<double>& b)
{
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal. Two refusals count as the
    // same.
    return a.has_value() == b.has_value() && (!a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b));
}

template <typename T>
std::string shown(const std::optional<T>& value)
{
    if (!value)
        return "refused";
    char text[64];
    // The hexadecimal form is exact, so two doubles that differ only in the last bit are printed
    // differently.
    if constexpr (std::is_floating_point_v<T>)
        std::snprintf(text, sizeof text, "%a", *value);
    else
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(*value));
    return text;
}

TEST(DxfNumbers, RealsReadAsTheReferenceRoutinesReadThem)
{
    NumberTexts texts(kSeed);
    int mismatches = 0;
    int accepted = 0;
    for (int i = 0; i < 200'000 && mismatches < 10; ++i) {
        const std::string text = texts.real();
        const auto geometry = parseDxfReal(text);
        const auto geometryReference = referenceReal(text);
        if (!sameReal(geometry, geometryReference)) {
            ++mismatches;
            ADD_FAILURE() << "geometry \"" << printable(text) << "\": " << shown(geometry) << ", strtod "
                          << shown(geometryReference) << " (seed " << kSeed << ")";
        }
        const auto lamp = lampReal(text);
        const auto lampReference = referenceLampReal(text);
        if (!sameReal(lamp, lampReference)) {
            ++mismatches;
            ADD_FAILURE() << "lamp \"" << printable(text) << "\": " << shown(lamp) << ", Qt " << shown(lampReference)
                          << " (seed " << kSeed << ")";
        }
        accepted += geometry.has_value() ? 1 : 0;
    }
    // The texts are no use if nearly all are refused, or nearly all accepted.
    EXPECT_GT(accepted, 50'000);
    EXPECT_LT(accepted, 180'000);
}

TEST(DxfNumbers, IntegersAndGroupCodesReadAsTheReferenceRoutinesReadThem)
{
    NumberTexts texts(kSeed + 1);
    int mismatches = 0;
    for (int i = 0; i < 100'000 && mismatches < 10; ++i) {
        const std::string text = texts.integer();
        const auto geometry = parseDxfInteger(text);
        const auto geometryReference = referenceInteger(text);
        // Comparing the optionals covers both acceptance and value, as integers have no second
        // zero to tell apart.
        if (geometry != geometryReference) {
            ++mismatches;
            ADD_FAILURE() << "geometry integer \"" << printable(text) << "\": " << shown(geometry) << ", strtoll "
                          << shown(geometryReference);
        }
        const auto lamp = lampInt(text);
        const auto lampReference = referenceLampInt(text);
        if (lamp != lampReference) {
            ++mismatches;
            ADD_FAILURE() << "lamp integer \"" << printable(text) << "\": " << shown(lamp) << ", Qt "
                          << shown(lampReference);
        }
        // A text such as "\n7" would make the tokenizer see an empty code line with 7 as its
        // value, which is not the line the reference reads.
        if (text.find('\n') == std::string::npos) {
            const auto code = groupCode(text);
            const auto codeReference = referenceGroupCode(text);
            if (code != codeReference) {
                ++mismatches;
                ADD_FAILURE() << "group code \"" << printable(text) << "\": " << shown(code) << ", expected "
                              << shown(codeReference);
            }
        }
    }
}

} // namespace
} // namespace orvane

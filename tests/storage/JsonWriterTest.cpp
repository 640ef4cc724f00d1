/*
 * Checks JsonWriter byte for byte against the text Qt's own JSON classes give for the same value.
 * Small helpers write one value with a new writer and let Qt write it too, and the tests compare
 * the two texts. Numbers and strings go through fixed tables of edge cases and then through seeded
 * random input, where a failure names the seed and the value or bytes. The layout test builds one
 * nested document both ways, compact and indented, and reuses a writer after take().
 */
#include "storage/JsonWriter.h"

#include "support/RandomSeed.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Qt's text for one value: the array around it is taken off again.
QByteArray qtValueText(const QJsonValue& value)
{
    // QJsonDocument holds an array or an object at the top, not a bare value, so the value travels
    // in an array of one. In compact form that adds one bracket at each end: "[1.5]" has five
    // bytes, and mid(1, 3) leaves "1.5".
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

template <typename Write>
QByteArray writtenValue(Write write)
{
    JsonWriter writer;
    write(writer);
    return writer.take();
}

QByteArray numberText(double value)
{
    return writtenValue([&](JsonWriter& w) { w.number(value); });
}

QByteArray stringText(const std::string& utf8)
{
    return writtenValue([&](JsonWriter& w) { w.string(utf8); });
}

std::string hexBytes(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toHex(' ').toStdString();
}

TEST(JsonWriter, NumbersAsQtWritesThem)
{
    struct Case {
        double value;
        const char* text; // what Qt 6.4 writes; the comparison with Qt itself is the real check
    };
    // Large values without an exponent show the shortest digits that still give the same double,
    // with zeros behind them. 9223372036854775807.0 is stored as 2^63, or 9223372036854775808, and
    // is written as 9223372036854776000.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"}, // a whole double becomes an integer, and -0 is 0
        {1.5, "1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e-7, "1e-07"},
        {1e-5, "1e-05"},
        {1e-4, "1e-04"}, // the exponent form wins when it is shorter
        {0.001, "0.001"},
        {0.00012345, "0.00012345"}, // equal lengths keep the decimal form
        {2.5e-5, "2.5e-05"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e15, "1000000000000000"},  // whole and below 2^53: an integer
        {1e16, "1e+16"},             // above 2^53 it stays a double
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9007199254740994"},
        {-9007199254740994.0, "-9007199254740994"},
        {9223372036854775807.0, "9223372036854776000"},
        {18446744073709551615.0, "18446744073709552000"},
        {4294967295.0, "4294967295"},
        {100000.5, "100000.5"},
        {1e300, "1e+300"},
        {-1e-300, "-1e-300"},
        {kNaN, "null"},
        {kInfinity, "null"},
        {-kInfinity, "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(numberText(c.value), qtValueText(c.value)) << c.text;
        EXPECT_EQ(numberText(c.value), QByteArray(c.text));
    }

    // 9007199254740993 is 2^53 + 1, which no double can hold, so a detour through double would end
    // in ...992 and fail.
    const std::int64_t integers[] = {0,
                                     -1,
                                     9'007'199'254'740'993,
                                     -9'007'199'254'740'993,
                                     std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::min(),
                                     4'294'967'295};
    // The cast picks QJsonValue's integer constructor; on platforms where std::int64_t is long,
    // the bare value would be ambiguous between the numeric ones.
    for (std::int64_t value : integers)
        EXPECT_EQ(writtenValue([&](JsonWriter& w) { w.integer(value); }), qtValueText(static_cast<qint64>(value)))
            << value;
}

// Picks one of six kinds of number. Random bit patterns alone would seldom give whole numbers or
// short decimals, which is where the choice between integer, decimal and exponent form is made.
double randomDouble(std::mt19937_64& random)
{
    switch (random() % 6) {
    case 0: { // any bit pattern: subnormals, NaNs and infinities included
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case 1: { // whole numbers of every size up to 2^64
        const double whole = static_cast<double>(random() >> (random() % 64));
        return random() % 2 ? whole : -whole;
    }
    case 2: // short decimals at every scale
        return static_cast<double>(random() % 100'000) * std::pow(10.0, static_cast<int>(random() % 60) - 30);
    case 3: // coordinates as a design holds them
        return static_cast<double>(random() % 2'000'000) / std::pow(10.0, static_cast<int>(random() % 12));
    case 4: // powers of two down into the subnormals
        // Exponents run from -1075 to 1024. Both ends leave the range of a double: 2^-1075 rounds
        // to zero and 2^1024 becomes infinity.
        return std::ldexp(random() % 2 ? 1.0 : -1.0, static_cast<int>(random() % 2100) - 1075);
    default: // neighbours of powers of ten
        // One step below or above 10^-22 to 10^21, where many digits are needed and the written
        // form may switch.
        return std::nextafter(std::pow(10.0, static_cast<int>(random() % 44) - 22), random() % 2 ? 0.0 : kInfinity);
    }
}

TEST(JsonWriter, RandomNumbersAsQtWritesThem)
{
    for (std::uint64_t seed : test::randomSeeds(4)) {
        std::mt19937_64 random(seed);
        // Compared a thousand at a time; the first difference is reported with its value.
        for (int round = 0; round < 200; ++round) {
            std::vector<double> values(1000);
            QJsonArray array;
            JsonWriter writer;
            writer.beginArray();
            for (double& value : values) {
                value = randomDouble(random);
                array.append(value);
                writer.number(value);
            }
            writer.endArray();
            const QByteArray expected = QJsonDocument(array).toJson(QJsonDocument::Compact);
            if (writer.take() == expected)
                continue;
            // Texts are compared, not doubles, so NaN, written as null by both, counts as equal.
            // Seventeen significant digits in the message are enough to restore the exact value.
            for (double value : values)
                ASSERT_EQ(numberText(value), qtValueText(value))
                    << "seed " << seed << ", value " << QByteArray::number(value, 'g', 17).toStdString();
        }
    }
}

TEST(JsonWriter, StringsAsQtWritesThem)
{
    // The length 12 is needed for the string with a zero byte, since a plain literal would end at
    // that byte. The later entries are malformed UTF-8: cut short, overlong, encoded surrogates,
    // or beyond U+10FFFF.
    const std::string cases[] = {
        "",
        "plain",
        "quote \" backslash \\ slash / delete \x7f",
        "\b\f\n\r\t",
        std::string("nul \0 inside", 12),
        "\x01\x1f\x1b",
        "灯 C1-P2 ✓ Ünïcödé",
        "\xF0\x9F\x92\xA1 outside the basic plane",
        "\xEF\xBF\xBE\xEF\xBF\xBF noncharacters",
        "\xEF\xBB\xBF" "leading byte order mark",
        "inner \xEF\xBB\xBF byte order mark",
        "truncated \xE7\x81",
        "lone continuation \x80 and \xBF",
        "overlong \xC0\x80 \xE0\x80\xAF",
        "surrogate \xED\xA0\x80",
        "past U+10FFFF \xF4\x90\x80\x80 \xF5\x80\x80\x80",
        "invalid lead \xFF\xFE",
        "\xE7\x81\xAF\xE7",
    };
    // QString::fromStdString decides what malformed bytes turn into, so the writer must produce
    // the same replacement characters in the same number.
    for (const std::string& text : cases)
        EXPECT_EQ(stringText(text), qtValueText(QString::fromStdString(text))) << hexBytes(text);

    // A QString may hold what UTF-8 cannot: unpaired surrogates are escaped.
    const QString utf16[] = {QString(QChar(0xD800)) + u'x', QString(QChar(0xDC00)),
                             QString(QChar(0xDBFF)) + QChar(0xDFFF), QString(QChar(0xDFFF)) + QChar(0xD800),
                             QStringLiteral("ok \u00e9\u4e2d")};
    // 0xDBFF followed by 0xDFFF is a valid pair, U+10FFFF, and stays a character; 0xDFFF before
    // 0xD800 is two unpaired halves, because a pair must begin with the high one.
    for (const QString& text : utf16)
        EXPECT_EQ(writtenValue([&](JsonWriter& w) { w.string(text); }), qtValueText(text)) << text.toStdString();
}

TEST(JsonWriter, RandomBytesAsQtReadsAndWritesThem)
{
    // Values on both sides of the limits in the UTF-8 rules. After 0xE0 the second byte starts at
    // 0xA0, after 0xED it ends at 0x9F, after 0xF0 it starts at 0x90 and after 0xF4 it ends at
    // 0x8F; 0xC0, 0xC1 and 0xF5 are never valid leads.
    const unsigned char edges[] = {0x00, 0x01, 0x1F, 0x20, '"',  '\\', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBB,
                                   0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (std::uint64_t seed : test::randomSeeds(4)) {
        std::mt19937_64 random(seed);
        for (int round = 0; round < 50'000; ++round) {
            std::string text;
            for (std::uint64_t length = random() % 10; length > 0; --length) {
                switch (random() % 5) {
                case 0: text += static_cast<char>(random() & 0xFF); break;
                case 4: text += "\xEF\xBB\xBF"; break; // a byte order mark, which Qt drops only at the start
                case 1: text += static_cast<char>(edges[random() % sizeof edges]); break;
                case 2: { // a well-formed character anywhere in Unicode
                    auto code = static_cast<char32_t>(random() % 0x110000);
                    if (code >= 0xD800 && code <= 0xDFFF)
                        code = U'z';
                    text += QString::fromUcs4(&code, 1).toStdString();
                    break;
                }
                default: text += static_cast<char>('a' + random() % 26); break;
                }
            }
            ASSERT_EQ(stringText(text), qtValueText(QString::fromStdString(text)))
                << "seed " << seed << ", bytes " << hexBytes(text);
        }
    }
}

TEST(JsonWriter, IdentitiesAndBase64AsTheObjectWritersMakeThem)
{
    for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1} << 53, ~std::uint64_t{0}})
        EXPECT_EQ(writtenValue([&](JsonWriter& w) { w.decimalString(value); }), qtValueText(QString::number(value)));

    QByteArray bytes;
    // Lengths 0 to 7 meet each remainder modulo 3, so outputs with no, two and one padding
    // character occur. The first six bytes have their top bit set, which exposes sign extension of
    // char.
    for (int length = 0; length <= 7; ++length) {
        EXPECT_EQ(writtenValue([&](JsonWriter& w) { w.base64String(bytes.constData(), static_cast<std::size_t>(bytes.size())); }),
                  qtValueText(QString::fromLatin1(bytes.toBase64())));
        bytes.append(static_cast<char>(0xF0 + length * 3));
    }
}

// One nested document written both ways, with the empty containers that Qt lays out specially.
TEST(JsonWriter, LayoutOfBothFormats)
{
    // QJsonObject keeps its keys sorted while the writer emits them in call order, so the calls
    // below must follow alphabetical order.
    const QJsonObject object{
        {"a", QJsonArray{}},
        {"b", QJsonObject{}},
        {"c", QJsonArray{1, QJsonArray{}, QJsonObject{{"x", true}, {"y", QJsonValue()}}, QJsonArray{"s", 2.5}}},
        {"d", QJsonObject{{"e", QJsonObject{{"f", false}}}}},
        {"g", "text"},
    };
    const auto write = [](JsonWriter& w) {
        w.beginObject();
        w.key("a");
        w.beginArray();
        w.endArray();
        w.key("b");
        w.beginObject();
        w.endObject();
        w.key("c");
        w.beginArray();
        w.integer(1);
        w.beginArray();
        w.endArray();
        w.beginObject();
        w.key("x");
        w.boolean(true);
        w.key("y");
        w.null();
        w.endObject();
        w.beginArray();
        w.string(std::string_view("s"));
        w.number(2.5);
        w.endArray();
        w.endArray();
        w.key("d");
        w.beginObject();
        w.key("e");
        w.beginObject();
        w.key("f");
        w.boolean(false);
        w.endObject();
        w.endObject();
        w.key("g");
        w.string(QStringLiteral("text"));
        w.endObject();
    };
    for (JsonFormat format : {JsonFormat::Compact, JsonFormat::Indented}) {
        JsonWriter writer(format);
        write(writer);
        const auto qtFormat = format == JsonFormat::Compact ? QJsonDocument::Compact : QJsonDocument::Indented;
        // Qt ends the indented text with a line break and the compact text without one; take() has
        // to match both.
        EXPECT_EQ(writer.take(), QJsonDocument(object).toJson(qtFormat));
        // The writer starts over after take().
        write(writer);
        EXPECT_EQ(writer.take(), QJsonDocument(object).toJson(qtFormat));

        JsonWriter empty(format);
        empty.beginArray();
        empty.endArray();
        EXPECT_EQ(empty.take(), QJsonDocument(QJsonArray()).toJson(qtFormat));
    }

    JsonWriter raw;
    raw.beginObject();
    raw.key("a");
    // The raw text goes in as it is, but it must still count as a value: the next key needs its
    // comma.
    raw.rawValue(QJsonDocument(QJsonArray{1, "x"}).toJson(QJsonDocument::Compact));
    raw.key("b");
    raw.integer(2);
    raw.endObject();
    EXPECT_EQ(raw.take(), QByteArray(R"({"a":[1,"x"],"b":2})"));
}

} // namespace
} // namespace orvane

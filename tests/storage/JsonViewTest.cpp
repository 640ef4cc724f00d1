#include "storage/JsonView.h"
#include "storage/ProjectFieldCodecs.h"
#include "support/JsonViewComparison.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace orvane {
namespace {

// Parses with both and requires the same outcome and the same values, with the view parsing in
// order and with runs of elements parsed ahead on other threads however small the text.
void expectSameParse(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument qt = QJsonDocument::fromJson(text, &error);
    const bool qtAccepts = error.error == QJsonParseError::NoError;
    for (std::size_t parallelFrom : {JsonDocument::kParallelFrom, std::size_t{0}}) {
        const JsonDocument view(text, parallelFrom);
        EXPECT_EQ(qtAccepts, view.isValid()) << text.toStdString() << " Qt: " << error.errorString().toStdString();
        if (qtAccepts && view.isValid()) {
            const QJsonValue root = qt.isObject() ? QJsonValue(qt.object()) : QJsonValue(qt.array());
            EXPECT_EQ(test::firstDifference(root, view.root()), std::nullopt) << text.toStdString();
        }
    }
}

TEST(JsonViewTest, AcceptsAndReadsExactlyWhatQtDoes)
{
    const QByteArray nul("\0", 1);
    const std::vector<QByteArray> texts = {
        // Duplicate keys: the last wins, however the key is spelled; nested values too.
        R"({"a":1,"a":2})", R"({"a":1,"b":0,"a":2,"a":3})", R"({"a":1,"\u0061":2})", R"({"a":{"x":1},"a":"s"})",
        R"({"b":1,"a":2,"c":[{"z":1,"y":2,"z":3}]})", R"({"":1,"":[2]})",
        // Numbers: integers that fit 64 bits, others as doubles, -0 as 0, lenient forms Qt takes.
        R"({"a":9007199254740993})", R"({"a":18446744073709551615})", R"({"a":123456789012345678901234567890})",
        R"({"a":-0})", R"({"a":-0.0})", R"({"a":-0e5})", R"({"a":1.})", R"({"a":-.5})", R"({"a":1.e5})", R"({"a":0.e1})",
        R"({"a":-9223372036854775808})", R"({"a":-9223372036854775809})", R"({"a":1E2})", R"({"a":2.5e-3})",
        R"({"a":5e-324})", R"({"a":3e-324})", R"({"a":0e-400})", R"({"a":0.000e-400})",
        R"({"a":1.7976931348623157e308})", R"({"a":[0,-1,2.5,-3e2,4E+1,5e-1]})",
        // Around the whole numbers kept in the tape itself, and the longest decimals read in one pass.
        R"([4294967295,4294967296,4294967295.0,4294967294.5,-1,-4294967295,1e0,0.1e1])",
        R"([123456789012345678,1234567890123456789,-123456789012345678,0.12345678901234567,0.123456789012345678])",
        R"([9007199254740.992,9007199254740.993,90071992547409.93,0.0000000000000000001,-12345678.9012345678])",
        // Numbers Qt refuses.
        R"({"a":-})", R"({"a":1e})", R"({"a":1e+})", R"({"a":01})", R"({"a":-01})", R"({"a":1e400})", R"({"a":-1e400})",
        R"({"a":1e-400})", R"({"a":2e-324})", R"({"a":1.7976931348623159e308})", R"({"a":+1})", R"({"a":.5})",
        R"({"a":-.})", R"({"a":-e5})", R"({"a":NaN})", R"({"a":Infinity})", R"({"a":0x10})", "[1",
        // Strings: escapes, surrogates, unknown escapes, raw control characters, UTF-8 rules.
        R"({"a":"x\ud800y"})", R"({"a":"\udc00"})", R"({"a":"\ud83d\ude00"})", R"({"a":"\ud800\ud800\udc00"})",
        R"({"a":"\udc00x\ud800"})", R"({"a":"\ud800\u0041"})", R"({"a":"\ud800\uzzzz"})", R"({"a":"\a\x\'\/\"\\"})",
        R"({"a":"\u12g4"})", R"({"a":"\U0041"})", R"({"a":"\u004"})", R"({"a":"\b\f\n\r\t"})", R"({"a":"\u0000"})",
        R"({"\ud800":1})", "{\"a\":\"x\ty\"}", "{\"a\":\"x\ny\"}", QByteArray("{\"a\":\"x") + nul + "y\"}",
        "{\"a\":\"\xff\"}", "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xef\xbf\xbe\"}",
        "{\"a\":\"\xf4\x90\x80\x80\"}", "{\"a\":\"\xe9\"}", "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\\\xc3\xa9\"}",
        "{\"a\":\"\\\xc3\xc3\xa9\"}", "{\"a\":\"\xf0\x9f\x98\x80\"}", "{\"a\":\"\xe2\x82\"}", "{\"\xc3\xa9\":2}",
        "{\"a\":\"\\", R"({"a":"abc)", R"({"a":"abc"})", R"({"a":"ab"c"})",
        // A byte order mark that starts a string value without escapes is dropped; keys keep it.
        "{\"a\":\"\xEF\xBB\xBFx\"}", "{\"a\":\"\xEF\xBB\xBF\xEF\xBB\xBF\"}", "{\"a\":\"\xEF\xBB\xBF\\n\"}",
        "{\"a\":\"\\ufeffx\"}", "{\"\xEF\xBB\xBF" "a\":1}", "{\"\xEF\xBB\xBF" "a\":1,\"a\":2}", "[\"\xEF\xBB\xBFy\"]",
        // Structure: BOM, white space, trailing content, top level, separators, literals, keys.
        "\xef\xbb\xbf{\"a\":1}", "\xef\xbb\xbf[]", " \xef\xbb\xbf{}", "\xef\xbb\xbf", "{\"a\":1} \n\t\r",
        QByteArray("{\"a\":1}") + nul, "{\"a\":1}x", "{\"a\":1}{}", " \n{\"a\":1}", "\v{\"a\":1}", "\f{\"a\":1}",
        "[1]", "[]", "{}", "1", "\"x\"", "null", "", " ", "{\"a\":1,}", "{\"a\":[1,]}", "{\"a\":[,1]}", "{a:1}",
        "{\"a\":true}", "{\"a\":True}", "{\"a\":tru}", "{\"a\":nul}", "{\"a\":null}", "{\"a\":false}", "[true]",
        "[false]", "[null]", "[nul]", "[fals]", "{\"a\" \t: 1 }", "{\"a\"1}", "{\"a\":}", "{\"a\":1 \"b\":2}",
        "[1 2]", "[1,,2]", "{,}", "[,]", "{\"a\":[[[[]]]],\"b\":{\"c\":{}}}", "{\"a\":1}}", "[]]", "{\"a\":1]",
    };
    for (const QByteArray& text : texts)
        expectSameParse(text);
}

// Several members read in one walk are the ones value() finds, on objects written in key order and
// on others (duplicate keys, keys Qt sorts apart from their bytes, missing keys, non-objects).
TEST(JsonViewTest, ValuesFindWhatValueFinds)
{
    static constexpr std::array<std::string_view, 5> kKeys{"a", "ab", "b", "x", "\xc3\xa9"};
    const std::vector<QByteArray> texts = {
        R"({"a":1,"ab":2,"b":3,"x":4})", R"({"ab":[2],"x":{"y":4}})", R"({"x":4,"a":1,"a":5})", R"({"b":3,"a":[1]})",
        R"({"A":1,"aa":2,"c":3,"z":0})", R"({"a":1,"a":2})", "{\"a\":1,\"\xc3\xa9\":2,\"x\":3}", "{\"\xc3\xa9\":2,\"x\":3}",
        R"({})", R"([1])",
    };
    for (const QByteArray& text : texts) {
        const JsonDocument document(text);
        const JsonView root = document.root();
        const std::array<JsonView, kKeys.size()> found = root.values(kKeys);
        const QJsonDocument qt = QJsonDocument::fromJson(text);
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            EXPECT_EQ(found[i].kind(), root.value(kKeys[i]).kind()) << text.toStdString() << " " << kKeys[i];
            if (qt.isObject()) {
                const QJsonValue expected = qt.object().value(QString::fromUtf8(kKeys[i].data(), static_cast<qsizetype>(kKeys[i].size())));
                EXPECT_EQ(test::firstDifference(expected, found[i]), std::nullopt) << text.toStdString() << " " << kKeys[i];
            }
        }
    }
}

// Runs of lines parsed ahead must read as lines parsed in order, whatever surrounds the places
// where the text is split: strings that look like a split, deep nesting inside a run, a fault
// inside a run, runs that end early or pass their end.
TEST(JsonViewTest, RunsParsedAheadReadAsInOrder)
{
    auto lines = [](int count, const QByteArray& middle) {
        QByteArray text = "{\"graphs\":[";
        for (int i = 0; i < count; ++i) {
            text += i ? "," : "";
            text += "{\"bezier\":null,\"id\":" + QByteArray::number(i) + ",\"points\":[{\"x\":" + QByteArray::number(i * 0.5)
                    + "},{\"y\":\"\\u00e9\"}]" + (i == count / 2 ? middle : QByteArray()) + "}";
        }
        return text + "],\"after\":[1,2]}";
    };
    // A line sits two levels down: 1021 arrays inside it just fit, 1022 fit a run but not the text.
    const QByteArray deep = QByteArray(1021, '[') + QByteArray(1021, ']');
    const QByteArray deeper = QByteArray(1022, '[') + QByteArray(1022, ']');
    for (int count : {1, 2, 3, 9, 40, 200}) {
        for (const QByteArray& middle :
             {QByteArray(), QByteArray(",\"label\":\"},{\\\"bezier\\\":{},{\\\"bezier\\\":\""), QByteArray(",\"d\":" + deep),
              QByteArray(",\"d\":" + deeper), QByteArray(",\"bad\":1e400"), QByteArray(",\"n\":[{\"bezier\":1},{\"bezier\":2}]"),
              QByteArray("},{\"bezier\":7"), QByteArray("]"), QByteArray(",\"x\":1,\"x\":2")}) {
            expectSameParse(lines(count, middle));
            expectSameParse(lines(count, middle).chopped(3));
        }
    }
}

// A design of several megabytes, as a container index holds: its tape and the runs parsed ahead
// take memory in the large pieces the small texts above never ask for.
TEST(JsonViewTest, LargeDesignReadsAsQtReadsIt)
{
    QByteArray text = "{\"graphs\":[";
    for (int line = 0; line < 800; ++line) {
        text += line ? ",{\"bezier\":null,\"points\":[" : "{\"bezier\":null,\"points\":[";
        for (int lamp = 0; lamp < 100; ++lamp) {
            const qint64 big = qint64{4294967290} + lamp; // on both sides of 2^32
            text += (lamp ? "," : "") + QByteArray("{\"id\":\"") + QByteArray::number(line * 100 + lamp) + "\",\"n\":"
                    + QByteArray::number(big) + ",\"x\":" + QByteArray::number(lamp * 3.25) + ",\"y\":-"
                    + QByteArray::number(line) + ".5,\"label\":\"\\u00e9" + QByteArray::number(lamp) + "\"}";
        }
        text += "]}";
    }
    // The lamp order after the lines, long enough to be split too: identity texts, with values
    // of other kinds among them where a split may fall inside them.
    text += "],\"lampIds\":[";
    for (int i = 0; i < 6000; ++i) {
        text += i ? "," : "";
        if (i % 97 == 5)
            text += "\"\\u00e9\\\",\\\"" + QByteArray::number(i) + "\"";
        else if (i % 101 == 7)
            text += "{\"a\":\"b\",\"c\":[1.5,\"x\",\"y\"]}";
        else if (i % 103 == 9)
            text += "-0.25";
        else
            text += "\"" + QByteArray(500, static_cast<char>('0' + i % 10)) + QByteArray::number(i) + "\"";
    }
    text += "],\"version\":2}";
    ASSERT_GT(text.size(), static_cast<qsizetype>(JsonDocument::kParallelFrom));
    expectSameParse(text);
}

TEST(JsonViewTest, NestingStopsWhereQtStops)
{
    for (int depth : {1023, 1024, 1025, 1200}) {
        const QByteArray arrays = "{\"a\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
        expectSameParse(arrays);
        QByteArray objects;
        for (int i = 0; i < depth; ++i)
            objects += "{\"a\":";
        objects += "1" + QByteArray(depth, '}');
        expectSameParse(objects);
    }
}

// Random texts near the grammar's edges: fragments that Qt treats specially, glued at random
// and then damaged at random.
TEST(JsonViewTest, RandomTextsParseAsQtParsesThem)
{
    const std::vector<QByteArray> fragments = {
        "{", "}", "[", "]", ",", ":", " ", "\t", "\n", "\"", "\"k\"", "\"a\":", "\"a\"", "\"b\":", "0", "1", "-", "-0",
        "12", ".", "5", "e", "E", "+", "e-400", "e400", "1.5", "true", "false", "null", "\\", "\\u", "\\ud800",
        "\\udc00", "d83d", "\\ude00", "\\n", "\\x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3",
        "\xed\xa0\x80", QByteArray("\0", 1), "\x01", "\xef\xbb\xbf", "9223372036854775808", "1e-320", "2e-324",
        // Where lines are split to be parsed ahead, in and out of strings.
        "},{\"bezier\":", "{\"bezier\":", "[{\"bezier\":1},{\"bezier\":2},{\"bezier\":3}]", "\"},{\\\"bezier\\\":\"",
    };
    std::mt19937 random(20260);
    for (int round = 0; round < 200000; ++round) {
        QByteArray text;
        if (round % 3 == 0) {
            text = "{\"a\":";
            const int pieces = static_cast<int>(random() % 8);
            QByteArray value;
            for (int i = 0; i < pieces; ++i)
                value += fragments[random() % fragments.size()];
            text += (random() % 2 ? "\"" + value + "\"" : value) + "}";
        } else {
            const int pieces = 1 + static_cast<int>(random() % 14);
            for (int i = 0; i < pieces; ++i)
                text += fragments[random() % fragments.size()];
        }
        if (random() % 4 == 0 && !text.isEmpty())
            text[static_cast<qsizetype>(random() % static_cast<std::uint32_t>(text.size()))] = static_cast<char>(random() % 256);
        expectSameParse(text);
        if (::testing::Test::HasFailure())
            break;
    }
}

// Decimal numbers of every length and exponent, where short ones take an exact shortcut and the
// rest the general conversion.
TEST(JsonViewTest, RandomNumbersReadAsQtReadsThem)
{
    std::mt19937 random(99);
    auto digits = [&random](int count) {
        QByteArray out;
        for (int i = 0; i < count; ++i)
            out += static_cast<char>('0' + random() % 10);
        return out;
    };
    for (int round = 0; round < 100000; ++round) {
        QByteArray number = random() % 4 == 0 ? "-" : "";
        number += random() % 5 == 0 ? QByteArray("0") : QByteArray(1, static_cast<char>('1' + random() % 9)) + digits(static_cast<int>(random() % 20));
        if (random() % 2)
            number += "." + digits(static_cast<int>(random() % 22));
        if (random() % 3 == 0) {
            const int spread = random() % 4 == 0 ? 400 : 30;
            number += (random() % 2 ? "e" : "E") + QByteArray::number(static_cast<int>(random() % static_cast<unsigned>(2 * spread + 1)) - spread);
        }
        expectSameParse("[" + number + "]");
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(JsonViewTest, IdentifierTextConvertsAsQtConvertsIt)
{
    const std::vector<std::string> table = {
        "123", " 123", "123 ", "+123", "-1", "-0", "0", "00", "007", "0x10", "1_000", "18446744073709551615",
        "18446744073709551616", "99999999999999999999", "", " ", "1e3", "\t7", "\n7", "\v1", "\f1", "\x1c" "1",
        "1 2", "+", "++1", "1\xc2\xa0", "\xd9\xa1", "\xef\xbc\x91", std::string("1\0", 2), std::string("\0" "1", 2),
        "0000000000000000000000001", "?",
    };
    auto qt = [](const std::string& text) {
        bool ok = false;
        const qulonglong value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toULongLong(&ok, 10);
        return ok ? value : 0;
    };
    for (const std::string& text : table)
        EXPECT_EQ(parseIdentifierText(text), qt(text)) << text;
    std::mt19937 random(7);
    const std::string alphabet = "0123456789 +-\t\nx";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i)
            text += random() % 3 ? alphabet[random() % 10] : alphabet[random() % alphabet.size()];
        ASSERT_EQ(parseIdentifierText(text), qt(text)) << text;
    }
}

} // namespace
} // namespace orvane

// The LAN channel's frame texts against what Qt writes and reads: frames and values written as
// QJsonDocument writes them, received members taken as they stand only when that is what they
// would be written as, identities, and UTF-8 decoded as QString::fromUtf8 decodes it.

#include "interconnect/LanFrameText.h"

#include "interconnect/CompactJson.h"
#include "interconnect/InteropRequest.h"
#include "support/RandomSeed.h"
#include "support/interconnect/LanTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvane {
namespace {

// The reference side of the frame comparisons: QJsonObject holds its keys sorted, so the text
// comes out in key order whatever order the members were inserted in.
QByteArray qtCompact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The view borrows the bytes, so it may be used only while the QByteArray lives; a temporary
// argument lasts until the end of the full expression it stands in.
std::string_view view(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The two entries of 9007199254740993 (2^53 + 1) differ: a double cannot hold it and rounds to
// 9007199254740992, while the qint64 keeps the last digit. Together they check that whole numbers
// do not all pass through double.
const QJsonValue kValues[] = {
    QJsonValue(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")),
    QJsonValue(QStringLiteral("quote \" backslash \\ tab \t nul \u0001 é 灯 😀 / \u007f")),
    QJsonValue(QString()),
    QJsonValue(0),
    QJsonValue(7),
    QJsonValue(-12.5),
    QJsonValue(1e300),
    QJsonValue(1.0 / 3.0),
    QJsonValue(9007199254740993.0),
    QJsonValue(static_cast<qint64>(9007199254740993)),
    QJsonValue(true),
    QJsonValue(false),
    QJsonValue(QJsonValue::Null),
    QJsonValue(QJsonArray{1, "a", QJsonObject{{"z", 1}, {"a", 2}}}),
    QJsonValue(QJsonObject{{"b", QJsonArray{}}, {"a", QJsonObject{}}}),
};

TEST(LanFrameText, ValuesAndFramesAreWrittenAsQtWritesThem)
{
    for (const QJsonValue& value : kValues) {
        // QJsonDocument takes only an object or an array at the top, so each value is wrapped as
        // member "v" and the same wrapping is put around lanValueText's result.
        const QByteArray expected = qtCompact(QJsonObject{{"v", value}});
        EXPECT_EQ("{\"v\":" + lanValueText(value) + "}", expected) << expected.constData();
        if (value.isString()) {
            EXPECT_EQ(lanStringText(value.toString().toStdString()), lanValueText(value));
        }
    }
    // An undefined value has empty text, and that empty text is how the "missing" member below
    // tells lanFrameText to leave it out.
    EXPECT_TRUE(lanValueText(QJsonValue(QJsonValue::Undefined)).isEmpty());

    // Members in any order, an undefined one left out, and the large member first.
    QJsonObject object;
    std::vector<QByteArray> texts;
    std::vector<std::string> keys;
    const char* names[] = {"workspace_id", "type", "epoch", "connection_id", "acked_command_id", "stream_seq",
                           "transport_id", "command_id", "ping_id", "base_stream_seq", "references", "padding",
                           "z", "a"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const QJsonValue& value = kValues[i % std::size(kValues)];
        object.insert(QLatin1String(names[i]), value);
        keys.emplace_back(names[i]);
        texts.push_back(lanValueText(value));
    }
    // The expected object never gets this key, so the comparison fails if a member with empty text
    // is written at all.
    keys.emplace_back("missing");
    texts.emplace_back();
    // Built only once keys and texts have stopped growing, so that no reallocation can move a
    // string a member might refer to.
    std::vector<LanFrameMember> members;
    for (std::size_t i = 0; i < keys.size(); ++i)
        members.push_back(LanFrameMember{keys[i], texts[i]});
    // The names go in unsorted while the expected text is sorted, so lanFrameText has to order the
    // members itself: "a" first, "z" last.
    EXPECT_EQ(lanFrameText(members), qtCompact(object));

    const QByteArray document = qtCompact(QJsonObject{{"project", QJsonObject{{"format", "x"}}}});
    // The separate member leads even though "a" and "acked_command_id" sort before "document".
    // sliced(1) drops the opening brace of the sorted text, so the rest can follow the comma.
    EXPECT_EQ(lanFrameText(members, LanFrameMember{"document", document}),
              "{\"document\":" + document + "," + qtCompact(object).sliced(1));
    // With no sorted members there must be no stray comma, either in the empty frame or after a
    // lone leading member.
    EXPECT_EQ(lanFrameText({}), "{}");
    EXPECT_EQ(lanFrameText({}, LanFrameMember{"ops", "[]"}), "{\"ops\":[]}");
}

TEST(LanFrameText, CanonicalUuidsAreTheOnesQtWritesInLowerCaseWithoutBraces)
{
    const QString made = newCanonicalUuid();
    // No verdicts are written here, because the two checks only have to agree. The malformed texts
    // are each one step from a valid one: 35 and 37 characters, a hyphen moved by one place at the
    // right length, a "g" among the hex digits, and a "+" in place of a hyphen.
    const QString cases[] = {
        made,
        made.toUpper(),
        "{" + made + "}",
        QUuid().toString(QUuid::WithoutBraces),
        QStringLiteral("00000000-0000-0000-0000-000000000001"),
        QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950"),
        QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e0"),
        QStringLiteral("0f8fad5bd-9cb-469f-a165-70867728950e"),
        QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950g"),
        QStringLiteral("0f8fad5b+d9cb-469f-a165-70867728950e"),
        QString(),
    };
    for (const QString& text : cases)
        EXPECT_EQ(isCanonicalUuidText(text.toStdString()), isCanonicalUuid(text)) << text.toStdString();
}

TEST(LanFrameText, Utf8IsDecodedAsQtDecodesIt)
{
    // Lengths 7, 8 and 9 lie around a machine word, where a decoder that takes ASCII in blocks
    // would change path. The explicit 31 keeps the bytes after the embedded NUL. The last literal
    // is split because the digits would otherwise be read as part of the \xAF escape.
    std::vector<QByteArray> cases{
        "",
        "a",
        "abcdefg",
        "abcdefgh",
        "abcdefghi",
        "{\"layer\":\"布灯层 1\",\"emoji\":\"😀\",\"e\":\"é\"}",
        QByteArray("nul\0inside and more ascii after", 31),
        "\xEF\xBB\xBF{\"bom\":1}",
        "mid \xEF\xBB\xBF bom",
        "lone \x80 continuation",
        "overlong \xC0\x80",
        "surrogate \xED\xA0\x80 encoded",
        "past \xF4\x90\x80\x80 the last",
        "\xF5\x80\x80\x80",
        "nonchar \xEF\xBF\xBE and \xEF\xB7\x90 and \xF0\x9F\xBF\xBF",
        "truncated at the end \xE7\x81",
        "truncated \xF0\x9F\x98",
        "12345678\xE7\x81\xAF" "12345678",
    };
    // The fixed seed gives the same 300 inputs on every run, so a failure repeats without a seed
    // being reported.
    std::mt19937_64 random(1);
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 39. The buffer starts uninitialized, so the loop below must write
        // every byte before it is read.
        QByteArray bytes(static_cast<qsizetype>(random() % 40), Qt::Uninitialized);
        for (char& c : bytes) // mostly ASCII, with every lead and continuation byte now and then
            c = static_cast<char>(random() % 4 == 0 ? 0x80 + random() % 0x80 : 0x20 + random() % 0x60);
        cases.push_back(bytes);
    }
    for (const QByteArray& bytes : cases) {
        const QString expected = QString::fromUtf8(bytes);
        const QString decoded = lanTextFromUtf8(bytes);
        // Inputs are reported in hex because malformed bytes would not print legibly.
        EXPECT_EQ(decoded.size(), expected.size()) << bytes.toHex().constData();
        EXPECT_EQ(decoded, expected) << bytes.toHex().constData();
    }
}

// The document member of a frame: taken as it stands exactly when that is how it is written.
TEST(LanFrameText, AMemberIsTakenAsItStandsOnlyWhenItIsWrittenSo)
{
    const LanProjectDocument project = test::lanProject(3);
    const QByteArray compact = project.compactJson();
    struct Case {
        const char* name;
        QByteArray text;
        bool asItStands;
    };
    // The other members are deliberately out of key order: only the way the document member itself
    // is written may decide the outcome.
    const auto frame = [](const QByteArray& document) {
        return "{\"document\":" + document + ",\"type\":\"snapshot\",\"stream_seq\":1}";
    };
    // Refusal may be cautious. 1234567890123456 is below 2^53 and so exact as a double, yet
    // sixteen digits are refused while fifteen are taken. Other refusals are texts that would be
    // written differently, such as 1.50 as 1.5 or 1.0 as 1.
    const Case cases[] = {
        {"the channel's own snapshot", frame(compact), true},
        {"the document last", "{\"type\":\"snapshot\", \"document\" : " + compact + " }", true},
        {"numbers written as Qt writes them",
         frame(R"({"a":[0,-1,12.5,-0.25,0.001,123456789012345,3034.7,1.5,100]})"), true},
        {"strings Qt writes as they are", frame("{\"a\":\"é 灯 / \x7f\",\"b\":\"\"}"), true},
        {"a space", frame(R"({"a": 1})"), false},
        {"keys out of order", frame(R"({"b":1,"a":2})"), false},
        {"a key twice", frame(R"({"a":1,"a":2})"), false},
        {"an escaped string", frame(R"({"a":"\u0041"})"), false},
        {"an escaped key", frame(R"({"\u0061":1})"), false},
        {"a trailing zero", frame(R"({"a":1.50})"), false},
        {"a whole number with a point", frame(R"({"a":1.0})"), false},
        {"minus zero", frame(R"({"a":-0})"), false},
        {"an exponent", frame(R"({"a":1e2})"), false},
        {"sixteen digits", frame(R"({"a":1234567890123456})"), false},
        {"a small number Qt writes with an exponent", frame(R"({"a":0.00001})"), false},
        {"a control character", frame("{\"a\":\"tab\there\"}"), false},
        {"a byte order mark", frame("{\"a\":\"\xEF\xBB\xBFx\"}"), false},
        {"the member twice", "{\"document\":{},\"document\":" + compact + "}", false},
        {"the member under an escaped key", "{\"docum\\u0065nt\":" + compact + "}", false},
        {"a document that is not an object", frame("[1]"), true},
        {"no such member", "{\"type\":\"snapshot\"}", false},
    };
    for (const Case& c : cases) {
        const JsonDocument parsed(c.text);
        // Even the refused texts must parse, so that a refusal comes from compactMemberText and
        // not from broken input.
        ASSERT_TRUE(parsed.isValid()) << c.name;
        const auto taken = compactMemberText(c.text, parsed.root(), "document");
        EXPECT_EQ(taken.has_value(), c.asItStands) << c.name;
        if (taken) {
            EXPECT_EQ(QByteArray(taken->data(), static_cast<qsizetype>(taken->size())),
                      compactJson(parsed.root().value("document")))
                << c.name;
        }
    }
}

// Random numbers in the ways a peer may write them: whatever is taken as it stands is what
// compactJson writes.
TEST(LanFrameText, NumbersTakenAsTheyStandAreWrittenSo)
{
    // Seeds vary here, so each failure message carries its seed to let the run be repeated.
    for (const std::uint64_t seed : test::randomSeeds(20)) {
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<int> digits(1, 18);
        std::uniform_int_distribution<int> place(-25, 25);
        int taken = 0;
        for (int i = 0; i < 500; ++i) {
            std::string mantissa;
            const int count = digits(random);
            for (int d = 0; d < count; ++d)
                mantissa += static_cast<char>('0' + random() % 10);
            // The point is counted from the start of the mantissa. For "125", -2 gives 0.00125, 1
            // gives 1.25 and 5 gives 12500.
            const int point = place(random);
            std::string token = random() % 2 ? "-" : "";
            if (point <= 0)
                token += "0." + std::string(static_cast<std::size_t>(-point), '0') + mantissa;
            else if (point < count)
                token += mantissa.substr(0, static_cast<std::size_t>(point)) + "."
                         + mantissa.substr(static_cast<std::size_t>(point));
            else
                token += mantissa + std::string(static_cast<std::size_t>(point - count), '0');
            const QByteArray text = QByteArray("{\"document\":{\"n\":") + token.c_str() + "}}";
            const JsonDocument parsed(text);
            // A mantissa such as "012" is invalid JSON with the point at 3, but valid with the
            // point at 1, as 0.12.
            if (!parsed.isValid())
                continue; // leading zeros
            const auto member = compactMemberText(text, parsed.root(), "document");
            // Declining a number is always allowed here; only a wrong acceptance fails.
            if (!member)
                continue;
            ++taken;
            ASSERT_EQ(std::string(*member), view(compactJson(parsed.root().value("document")))) << "seed " << seed;
        }
        // Without this count, a compactMemberText that refused every number would pass.
        EXPECT_GT(taken, 0) << "seed " << seed;
    }
}

} // namespace
} // namespace orvane

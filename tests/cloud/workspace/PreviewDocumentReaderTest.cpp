// The one-pass reader of preview documents reads every text as Qt's JSON reader and the JSON values
// do: the same documents valid, the same members, the same lamps and the same first refusal.

#include "cloud/workspace/PreviewDocumentReader.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

// The lamp as the JSON values read it; the refusal text or null.
const char* referenceLamp(const QJsonValue& entry, PreviewLamp& lamp)
{
    // The checks run in a fixed order and the first failure returns, so a caller gets one text per
    // lamp. Whatever was already written to `lamp` by then is left there, and the caller drops it.
    if (!entry.isObject())
        return "灯点记录无效。";
    const QJsonObject object = entry.toObject();
    // QJsonValue falls back to a default on a wrong type. An "id" of 5 reads as an empty text and
    // is refused below, an "x" of "5" reads as 0 and passes, and a missing "radius" reads as 0 and
    // is refused.
    lamp.id = object.value("id").toString();
    lamp.x = object.value("x").toDouble();
    lamp.y = object.value("y").toDouble();
    lamp.radius = object.value("radius").toDouble();
    const QJsonValue rgb = object.value("rgb");
    const QJsonArray channels = rgb.toArray();
    // `!(radius > 0)` refuses zero and negative radii, and would refuse NaN too, which `radius <=
    // 0` would let through.
    if (lamp.id.isEmpty() || !rgb.isArray() || channels.size() != 3 || !std::isfinite(lamp.x)
        || !std::isfinite(lamp.y) || !std::isfinite(lamp.radius) || !(lamp.radius > 0))
        return "灯点坐标、半径或颜色无效。";
    int colour[3];
    for (int i = 0; i < 3; ++i) {
        // Type comes before range, channel by channel from the left, so the first bad channel
        // picks the text: [1,null,256] is an invalid colour, [1,256,"x"] one out of range.
        if (!channels.at(i).isDouble())
            return "灯点颜色无效。";
        const double value = channels.at(i).toDouble();
        // Whole numbers count by value, not by spelling: 255.0 and -0 pass, while 1.5 fails
        // because its floor is 1.
        if (!(value >= 0 && value <= 255) || std::floor(value) != value)
            return "灯点颜色超出范围。";
        colour[i] = static_cast<int>(value);
    }
    lamp.base = QColor(colour[0], colour[1], colour[2]);
    return nullptr;
}

// Reads `text` with both readers and compares validity, remaining members, lamp count, refusal and
// lamps, in that order. The default limit is above the lamp count of the texts that rely on it.
void expectSameReading(const QByteArray& text, qsizetype limit = 100)
{
    // Cut to 200 bytes because the nesting test passes texts of several thousand brackets.
    SCOPED_TRACE(text.left(200).toStdString());
    PreviewDocument document;
    const bool read = readPreviewDocument(text, limit, document);
    QJsonParseError error;
    const QJsonDocument reference = QJsonDocument::fromJson(text, &error);
    // Qt parses a top-level array without an error, so "[]" counts as invalid here through
    // isObject() alone.
    const bool valid = error.error == QJsonParseError::NoError && reference.isObject();
    // A failed ASSERT leaves this helper but not the calling loop, so the remaining texts are
    // still compared.
    ASSERT_EQ(read, valid);
    if (!valid)
        return;
    QJsonObject members = reference.object();
    // A "lamps" that is null or an object becomes an empty array, so the expected count is 0 and
    // no refusal is expected. The key is then removed because the reader keeps lamps out of
    // `root`.
    const QJsonArray lamps = members.value("lamps").toArray();
    members.remove("lamps");
    EXPECT_EQ(document.root, members);
    EXPECT_EQ(document.lampCount, lamps.size());

    const char* refusal = nullptr;
    std::vector<PreviewLamp> expected;
    for (const QJsonValue& entry : lamps) {
        // Entries past the limit are not examined, so a bad lamp there must not produce a refusal.
        if (static_cast<qsizetype>(expected.size()) >= limit)
            break;
        PreviewLamp lamp;
        refusal = referenceLamp(entry, lamp);
        if (refusal)
            break;
        expected.push_back(lamp);
    }
    // EXPECT_STREQ takes two null pointers as equal and null as different from any text, so "no
    // refusal" is compared as well.
    EXPECT_STREQ(document.lampError, refusal);
    // One refused lamp or one lamp too many empties the whole list; the good lamps before it are
    // not handed out.
    if (refusal || lamps.size() > limit) {
        EXPECT_TRUE(document.lamps.empty());
        return;
    }
    // The loop below indexes both vectors by the same `i`, so a size mismatch has to stop here.
    ASSERT_EQ(document.lamps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(document.lamps[i].id, expected[i].id) << i;
        // Doubles are compared exactly: 9007199254740993 has no exact double, and both readers
        // must settle on the same neighbour. Zero and minus zero compare equal.
        EXPECT_EQ(document.lamps[i].x, expected[i].x) << i;
        EXPECT_EQ(document.lamps[i].y, expected[i].y) << i;
        EXPECT_EQ(document.lamps[i].radius, expected[i].radius) << i;
        EXPECT_EQ(document.lamps[i].base, expected[i].base) << i;
    }
}

// No text carries an expected result: Qt's verdict at run time decides, and the "Invalid" heading
// in the table is not asserted.
TEST(PreviewDocumentReader, ReadsAsQtsReaderDoes)
{
    const char* const texts[] = {
        R"({"preview_schema":1,"lamps":[{"id":"a","x":1,"y":2,"radius":3,"rgb":[1,2,3]}],"patterns":[]})",
        " \r\n\t{ \"lamps\" : [ { \"id\" : \"a\" , \"radius\" : 1 , \"rgb\" : [ 0 , 0 , 0 ] } ] } \n",
        R"({"lamps":[{"id":"\u00e9\n\"q\/","x":-1.5e2,"y":0.25,"radius":1E-1,"rgb":[0,255,128]}]})",
        "{\"lamps\":[{\"id\":\"\xe7\x81\xaf" "1\",\"radius\":2,\"rgb\":[1,1,1]}],\"name\":\"\xe7\x81\xaf\"}",
        R"({"lamps":[{"id":"\ud83d\ude00","radius":2,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","radius":2,"rgb":[1,1,1]}],"lamps":{"id":"b"}})",
        R"({"lamps":{"id":"b"},"lamps":[{"id":"a","radius":2,"rgb":[1,1,1]}]})",
        R"({"lamps":null,"x":[1,2,{"a":[true,false,null]}]})",
        R"({"lamps":[1]})",
        R"({"lamps":[{"id":"a","radius":2,"rgb":[1,1,1]},"x",null,[],{}]})",
        R"({"lamps":[{"id":5,"radius":2,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","x":"5","radius":2,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","radius":-1,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1,1,1,1]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1,"1",1]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1,null,256]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1,256,"x"]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1.5,0,0]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[-0,0,255.0]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1e2,2E+1,3e-0]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":{"r":1}}]})",
        R"({"lamps":[{"id":"a","id":"","radius":1,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1,1,1],"rgb":[2,2]}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1,1,1],"more":{"k":[1,{"z":null}],"t":true}}]})",
        R"({"lamps":[{"id":"a","radius":1,"rgb":[1,1,1]}], "patterns":[{"name":"p","fps":30.5}]})",
        R"({"lamps":[{"id":"a","radius":123456789012345678901234567890,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","x":9007199254740993,"radius":1,"rgb":[1,1,1]}]})",
        R"({})",
        R"({"a":"b"})",
        R"({"lamps":[{"id":"a","x":1e999,"radius":1,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","x":-1e999,"radius":1,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","y":1e-999,"radius":1,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","y":4.9e-324,"radius":1e308,"rgb":[1,1,1]}]})",
        "{\"a\":\"x\ty\n\"}",
        R"({"lamps":[{"id":"a","x":1.,"y":.5,"radius":-.5e1,"rgb":[1,1,1]}]})",
        R"({"lamps":[{"id":"a","x":1.e1,"y":0.,"radius":2,"rgb":[1.,.0,1]}]})",
        R"({"lamps":[{"id":"a","x":-0.,"radius":2,"rgb":[1,1,1]}]})",
        // Invalid.
        "",
        "   ",
        "[]",
        "{} x",
        "{\"lamps\":[]",
        "{\"lamps\":[1,]}",
        "{\"lamps\":[1 2]}",
        "{lamps:[]}",
        "{\"lamps\":[01]}",
        "{\"lamps\":[.]}",
        "{\"lamps\":[-.]}",
        "{\"lamps\":[e5]}",
        "{\"lamps\":[1e+]}",
        "{\"lamps\":[00]}",
        "{\"lamps\":[0x1]}",
        "{\"lamps\":[1",
        "{\"lamps\":[-]}",
        "{\"lamps\":[1e]}",
        "{\"lamps\":[+1]}",
        "{\"lamps\":[tru]}",
        "{\"lamps\":[nul]}",
        "{\"lamps\":[{\"id\":\"\xff\",\"radius\":1,\"rgb\":[1,1,1]}]}",
        "{\"a\":\"\xc3\"}",
        "{\"lamps\":[{\"id\":\"\\x\"}]}",
        "{\"lamps\":[{\"id\":\"\\u12\"}]}",
        "{\"lamps\":[{\"id\" \"a\"}]}",
        "{\"lamps\":[{\"id\":\"a\",}]}",
        "{\"a\":1,}",
        "{\"lamps\":[{\"id\":\"a\"}}",
        "{\"lamps\":[{\"id\":\"a",
    };
    // This constructor measures up to the first zero byte, so a text containing one could not be
    // tested from this table.
    for (const char* text : texts)
        expectSameReading(QByteArray(text));
}

TEST(PreviewDocumentReader, NestingAsDeepAsQtAllows)
{
    // The brackets sit inside three outer levels (document, array, lamp), so a depth of 1022 makes
    // 1025 levels. They belong to "deep", a member no lamp field uses, so depth must also count in
    // values that are passed over.
    for (const int depth : {100, 1000, 1022, 1023, 1024, 1025, 3000}) {
        const QByteArray text = "{\"lamps\":[{\"id\":\"a\",\"radius\":1,\"rgb\":[1,1,1],\"deep\":" + QByteArray(depth, '[')
                                + QByteArray(depth, ']') + "}]}";
        expectSameReading(text);
    }
}

TEST(PreviewDocumentReader, LampsPastTheLimitAreCountedNotKept)
{
    QByteArray text = "{\"lamps\":[";
    // Builds five valid lamps, l0 to l4, with a comma before each but the first.
    for (int i = 0; i < 5; ++i)
        text += QByteArray(i ? "," : "") + "{\"id\":\"l" + QByteArray::number(i) + "\",\"radius\":1,\"rgb\":[1,1,1]}";
    text += "]}";
    // One limit below, one at and one above the five lamps: exactly at the limit all are still
    // kept.
    for (const qsizetype limit : {3, 5, 6})
        expectSameReading(text, limit);
    // Repeats the smallest limit with written-out numbers, so the rule also holds without the
    // reference code.
    PreviewDocument document;
    ASSERT_TRUE(readPreviewDocument(text, 3, document));
    EXPECT_EQ(document.lampCount, 5);
    EXPECT_TRUE(document.lamps.empty());
}

} // namespace
} // namespace orvane

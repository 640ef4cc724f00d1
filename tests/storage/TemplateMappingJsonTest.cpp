/*
 * Pins the JSON form of a template mapping from both sides: one mapping is written and read back
 * unchanged, and damaged variants are refused with a single message and a null result. The
 * mappingJson helpers build the four-key object the reader expects, so that a table row can vary
 * one value at a time.
 */
#include "storage/TemplateMappingJson.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// kind is stored under "version", which is how the reader tells whole cells (1) from continuous
// places (2).
QJsonObject mappingJson(int kind, int width, int height, const QJsonArray& positions)
{
    return QJsonObject{{"version", kind}, {"pixelWidth", width}, {"pixelHeight", height}, {"positions", positions}};
}

// Entries given one by one: a braced single array would otherwise be taken as the whole list.
QJsonObject mappingJson(int kind, int width, int height, std::initializer_list<QJsonArray> entries)
{
    QJsonArray positions;
    for (const QJsonArray& entry : entries)
        positions.append(entry);
    return mappingJson(kind, width, height, positions);
}

TEST(TemplateMapping, RoundTripKeepsLargeIdentities)
{
    TemplateMapping mapping;
    mapping.kind = TemplateMapping::Continuous;
    mapping.columns = 64;
    mapping.rows = 32;
    // 2^53 + 1 = 9007199254740993 is the first whole number a double cannot hold; as a JSON number
    // it would come back ending in 992. The identity is therefore text. The second cell takes the
    // largest 64-bit value.
    mapping.cells = {{(std::uint64_t{1} << 53) + 1, 1.5, -2.25, 3.5, 31.99},
                     {18'446'744'073'709'551'615ull, 0.0, 0.0, 0.0, 0.0}};
    const QJsonObject json = writeTemplateMappingJson(mapping);
    EXPECT_EQ(json.value("positions").toArray().at(0).toArray().at(0).toString(), "9007199254740993");

    QString error = "stale";
    const auto read = readTemplateMappingJson(json, &error);
    ASSERT_NE(read, nullptr) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(*read, mapping);
}

TEST(TemplateMapping, RefusesInvalidMappings)
{
    struct Case {
        const char* what;
        QJsonObject json;
        bool accepted;
    };
    const QJsonArray ok{"7", 0.0, 0.0, 3.0, 1.0};
    // A fractional column is accepted for kind 2 and refused for kind 1. Columns run from 0 up to
    // but not including the width, so 4.0 of 4 is out. 8192 · 4097 keeps both sides within 8192
    // and fails on the product, 33,562,624 pixels.
    const Case cases[] = {
        {"valid whole cells", mappingJson(1, 4, 4, {ok}), true},
        {"identity as a number", mappingJson(2, 4, 4, {QJsonArray{7, 0.0, 0.0, 1.0, 1.0}}), false},
        {"identity zero", mappingJson(2, 4, 4, {QJsonArray{"0", 0.0, 0.0, 1.0, 1.0}}), false},
        {"identity with a sign", mappingJson(2, 4, 4, {QJsonArray{"+7", 0.0, 0.0, 1.0, 1.0}}), false},
        {"identity repeated", mappingJson(2, 4, 4, {ok, ok}), false},
        {"kind 1 with column 3.5", mappingJson(1, 4, 4, {QJsonArray{"7", 0.0, 0.0, 3.5, 1.0}}), false},
        {"kind 2 with column 3.5", mappingJson(2, 4, 4, {QJsonArray{"7", 0.0, 0.0, 3.5, 1.0}}), true},
        {"column equal to the width", mappingJson(2, 4, 4, {QJsonArray{"7", 0.0, 0.0, 4.0, 1.0}}), false},
        {"six items", mappingJson(2, 4, 4, {QJsonArray{"7", 0.0, 0.0, 1.0, 1.0, 1.0}}), false},
        {"a text where a number belongs", mappingJson(2, 4, 4, {QJsonArray{"7", "0", 0.0, 1.0, 1.0}}), false},
        {"no positions", mappingJson(2, 4, 4, QJsonArray{}), false},
        {"kind 3", mappingJson(3, 4, 4, {ok}), false},
        {"width 0", mappingJson(2, 0, 4, {ok}), false},
        {"too many pixels", mappingJson(2, 8192, 4097, {ok}), false},
        {"width past 8192", mappingJson(2, 8193, 1, {ok}), false},
        {"missing version", QJsonObject{{"pixelWidth", 4}, {"pixelHeight", 4}, {"positions", QJsonArray{ok}}}, false},
    };
    for (const Case& c : cases) {
        QString error;
        const auto mapping = readTemplateMappingJson(c.json, &error);
        EXPECT_EQ(mapping != nullptr, c.accepted) << c.what;
        // Whatever the fault, the text is the same, and an accepted mapping leaves it empty.
        EXPECT_EQ(error, c.accepted ? QString() : QStringLiteral("底图映射数据无效。")) << c.what;
    }
}

TEST(TemplateMapping, TooManyPositionsAreRefusedBeforeExamination)
{
    QJsonArray positions;
    for (int i = 0; i < 2'000'001; ++i)
        positions.append(QJsonValue());
    QString error;
    EXPECT_EQ(readTemplateMappingJson(mappingJson(2, 4, 4, positions), &error), nullptr);
    EXPECT_EQ(error, QStringLiteral("底图映射数据无效。"));
}

} // namespace
} // namespace orvane

/*
 * Exercises the codecs for single project fields: identifiers, numbers, colours, lamps, colour
 * payloads, layers, curves and controllers. They follow three styles of failure. Simple values
 * fall back to a default, the payload decoders return an empty optional with an optional error
 * text, and layers and curves throw. Controllers return an error string while appending to a
 * document. Refusal tests take an input the codec accepts, change it with withKey or a removal,
 * and compare the whole message, so each table also fixes which check reports a given fault.
 */
#include "storage/ProjectFieldCodecs.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonDocument>
#include <QImage>

#include <limits>

namespace orvane {
namespace {

using test::errorOf;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

QJsonObject object(std::initializer_list<QPair<QString, QJsonValue>> entries)
{
    return QJsonObject(entries);
}

// Produces real encoded bytes, because the layer reader decodes the picture and compares its size
// with the recorded one. The format passed here must be one Qt can write, or the check on save
// fails.
QByteArray encodedImage(int width, int height, const char* format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

TEST(ProjectFieldCodecs, IdentifiersFromStringsAndNumbers)
{
    struct Case {
        QJsonValue value;
        std::uint64_t expected;
    };
    // Text carries the full 64-bit range: 18446744073709551615 is read, and one more overflows to
    // 0. Numbers are taken only up to 2^53 - 1 = 9007199254740991, because from 2^53 on a double
    // can no longer tell neighbouring integers apart. Signs, fractions, stray letters and other
    // JSON types also give 0, the value for no identifier.
    const Case cases[] = {
        {QStringLiteral("18446744073709551615"), kMaxU64},
        {QStringLiteral("18446744073709551616"), 0},
        {QStringLiteral("42"), 42},
        {QStringLiteral("4x"), 0},
        {QString(), 0},
        {9007199254740991.0, 9007199254740991ull},
        {9007199254740992.0, 0},
        {18446744073709551615.0, 0},
        {1.5, 0},
        {0, 0},
        {-3, 0},
        {true, 0},
        {QJsonValue(QJsonValue::Null), 0},
        {QJsonArray{5}, 0},
    };
    // A QJsonDocument holds an array or an object but not a bare value, so the value is wrapped in
    // an array just to print it on failure.
    for (const Case& c : cases)
        EXPECT_EQ(readJsonUInt64(c.value), c.expected) << QJsonDocument(QJsonArray{c.value}).toJson().toStdString();

    // The alternative key counts only when the first holds neither a string nor a number.
    const QString nid = QStringLiteral("NID");
    const QString id = QStringLiteral("ID");
    // An empty string is still a string, so it settles the matter as 0 and the 7 under the second
    // key is not consulted. Null does not settle it, and the lookup moves on.
    EXPECT_EQ(readJsonUInt64(object({{nid, QString()}, {id, 7}}), nid, id), 0u);
    EXPECT_EQ(readJsonUInt64(object({{id, 7}}), nid, id), 7u);
    EXPECT_EQ(readJsonUInt64(object({{nid, QJsonValue::Null}, {id, 7}}), nid, id), 7u);
    EXPECT_EQ(readJsonUInt64(object({{nid, 5}, {id, 7}}), nid, id), 5u);
    EXPECT_EQ(readJsonUInt64(object({{id, 7}}), nid), 0u);
}

TEST(ProjectFieldCodecs, TolerantNumbersIntegersTextsAndFlags)
{
    const QString k = QStringLiteral("k");
    struct Case {
        QJsonValue value;
        double asDouble;
        std::int32_t asInt;
    };
    // Integers are cut towards zero, so -2.9 gives -2 and not -3. 2147483648 is one above the
    // 32-bit maximum: the integer reader returns the fallback of -7 rather than wrapping, while
    // the double reader keeps the value. Text is not converted, even when it looks like a number.
    const Case cases[] = {
        {2.9, 2.9, 2},
        {-2.9, -2.9, -2},
        {2147483647.0, 2147483647.0, 2147483647},
        {-2147483648.0, -2147483648.0, std::numeric_limits<std::int32_t>::min()},
        {2147483648.0, 2147483648.0, -7},
        {QStringLiteral("5"), -7, -7},
        {QJsonValue::Null, -7, -7},
        {false, -7, -7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readJsonDouble(object({{k, c.value}}), k, -7), c.asDouble);
        EXPECT_EQ(readJsonInt(object({{k, c.value}}), k, -7), c.asInt);
    }
    EXPECT_EQ(readJsonDouble(QJsonObject{}, k, 0.5), 0.5);

    EXPECT_EQ(readJsonText(object({{k, QStringLiteral("灯")}}), k), "灯");
    EXPECT_EQ(readJsonText(object({{k, 3}}), k), "");
    EXPECT_TRUE(readJsonFlag(object({{k, true}}), k, false));
    // A numeric 1 is not a flag. Reading it with both fallbacks shows that the fallback is what
    // comes back, which a single check could not tell from a conversion to true.
    EXPECT_TRUE(readJsonFlag(object({{k, 1}}), k, true));
    EXPECT_FALSE(readJsonFlag(object({{k, 1}}), k, false));
}

TEST(ProjectFieldCodecs, Colours)
{
    const Color lampFallback{};
    // Channels are clamped after reading, so 300 becomes 255 and -4 becomes 0, and 12.9 is cut to
    // 12. The absent alpha and white come from the fallback, 255 and 0.
    EXPECT_EQ(readColorJson(object({{"red", 300}, {"green", -4}, {"blue", 12.9}}), lampFallback),
              (Color{255, 0, 12, 255, 0}));
    // Each channel falls back on its own: out of the 32-bit range or not a number.
    EXPECT_EQ(readColorJson(object({{"red", 3e10}, {"alpha", QStringLiteral("9")}, {"white", 7}}), Color{1, 2, 3, 4, 5}),
              (Color{1, 2, 3, 4, 7}));
    // 0x80FF0000: alpha 128, red 255.
    EXPECT_EQ(readColorJson(2164195328.0, lampFallback), (Color{255, 0, 0, 128, 0}));
    // A packed number has no room for white, which reads as 0. In -1 all 32 bits are set, giving
    // 255 in the other four channels. 1e19 lies beyond the signed 64-bit range and reads as all
    // zeros, not as the fallback; the fallback is for values of another type, such as the text
    // below.
    EXPECT_EQ(readColorJson(-1, lampFallback), (Color{255, 255, 255, 255, 0}));
    EXPECT_EQ(readColorJson(1e19, lampFallback), (Color{0, 0, 0, 0, 0}));
    EXPECT_EQ(readColorJson(QStringLiteral("#fff"), Color{9, 9, 9, 9, 9}), (Color{9, 9, 9, 9, 9}));

    const Color color{10, 20, 30, 40, 50};
    EXPECT_EQ(readColorJson(writeColorJson(color), Color{}), color);
}

TEST(ProjectFieldCodecs, LampObjects)
{
    // The largest possible lampId, a negative position and a negative row make lost precision or a
    // dropped sign visible in the round trip.
    LightPoint point = test::lamp(kMaxU64, -1.25, 3.5, 0.75);
    point.id = 12;
    point.row = -3;
    point.column = 9;
    point.color = Color{1, 2, 3, 4, 5};
    point.label = "C1-P1";
    const QJsonObject written = writeLightPointJson(point);
    EXPECT_EQ(written["lampId"].toString(), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(written["id"].toString(), QStringLiteral("12"));
    const LightPoint read = readLightPointJson(written);
    EXPECT_EQ(read.id, 12u);
    EXPECT_EQ(read.lampId, kMaxU64);
    EXPECT_EQ(read.x, -1.25);
    EXPECT_EQ(read.y, 3.5);
    EXPECT_EQ(read.radius, 0.75);
    EXPECT_EQ(read.row, -3);
    EXPECT_EQ(read.column, 9);
    EXPECT_EQ(read.color, point.color);
    EXPECT_EQ(read.label, "C1-P1");

    QJsonObject asNumber = written;
    // The same identity as a JSON number lies above the exact range of a double, so it reads as 0.
    // This is why the writer uses text for identities.
    asNumber["lampId"] = 18446744073709551615.0;
    EXPECT_EQ(readLightPointJson(asNumber).lampId, 0u);

    const LightPoint defaults = readLightPointJson(QJsonObject{});
    EXPECT_EQ(defaults.id, 0u);
    EXPECT_EQ(defaults.radius, 0.5);
    EXPECT_EQ(defaults.color, (Color{255, 255, 255, 255, 0}));

    // The legacy reader uses other key names and replaces a radius that is not positive with 0.5.
    // The fractional row 2.7 is cut to 2, and a colour with only red takes its other channels from
    // opaque white.
    const LightPoint legacy = readLegacyLightPointJson(
        object({{"ID", 7}, {"X", 1.5}, {"Y", -2}, {"Radius", 0}, {"FRow", 2.7}, {"FCol", 4},
                {"Color", object({{"red", 5}})}, {"Text", QStringLiteral("a")}, {"LampId", QStringLiteral("99")}}));
    EXPECT_EQ(legacy.id, 7u);
    EXPECT_EQ(legacy.x, 1.5);
    EXPECT_EQ(legacy.y, -2.0);
    EXPECT_EQ(legacy.radius, 0.5);
    EXPECT_EQ(legacy.row, 2);
    EXPECT_EQ(legacy.column, 4);
    EXPECT_EQ(legacy.color, (Color{5, 255, 255, 255, 0}));
    EXPECT_EQ(legacy.label, "a");
    EXPECT_EQ(legacy.lampId, 99u);
    // An empty NID hides the ID of 7, by the same rule as for identifiers with an alternative key.
    EXPECT_EQ(readLegacyLightPointJson(object({{"NID", QString()}, {"ID", 7}, {"Radius", -1}})).id, 0u);
    EXPECT_EQ(readLegacyLightPointJson(object({{"Radius", -1}})).radius, 0.5);
    EXPECT_EQ(readLegacyLightPointJson(object({{"Radius", 2}})).radius, 2.0);
}

// The parsed view reads a lamp in one walk over its members: it must read what a lookup a field
// reads, for repeated, unknown, missing and unsorted members too.
TEST(ProjectFieldCodecs, LampTextsReadAlikeThroughBothViews)
{
    const char* const texts[] = {
        R"({"color":{"alpha":1,"blue":2,"green":3,"red":4,"white":5},"column":2,"id":"7","label":"a","lampId":"9","radius":1.5,"row":3,"x":1,"y":2})",
        R"({"y":2,"x":1,"x":4,"id":"7","id":"8","radius":-1,"radius":0.25,"label":"a","label":"b"})",
        R"({"color":{"red":9,"red":300,"white":-2,"hue":4,"green":"3"},"color":{"blue":6,"blue":7}})",
        R"({"color":4278190335,"xx":1,"ids":"5","rows":3,"lampid":"4","colour":{"red":1}})",
        R"({"color":[1,2],"label":3,"row":"2","column":null,"lampId":"18446744073709551615"})",
        R"({})",
        R"({"":1,"x":null,"y":true})",
    };
    // The lookup through QJsonObject serves as the reference, so the walk is held to the same
    // answers instead of to a second list of expected values. Each text goes through both readers.
    for (const char* text : texts) {
        const QByteArray bytes(text);
        const JsonDocument parsed(bytes);
        ASSERT_TRUE(parsed.isValid()) << text;
        const LightPoint viewed = readLightPointJson(parsed.root());
        const LightPoint expected = readLightPointJson(QJsonDocument::fromJson(bytes).object());
        EXPECT_EQ(viewed.id, expected.id) << text;
        EXPECT_EQ(viewed.lampId, expected.lampId) << text;
        EXPECT_EQ(viewed.x, expected.x) << text;
        EXPECT_EQ(viewed.y, expected.y) << text;
        EXPECT_EQ(viewed.radius, expected.radius) << text;
        EXPECT_EQ(viewed.row, expected.row) << text;
        EXPECT_EQ(viewed.column, expected.column) << text;
        EXPECT_EQ(viewed.color, expected.color) << text;
        EXPECT_EQ(viewed.label, expected.label) << text;
    }
    // The last of repeated members wins.
    const LightPoint repeated = readLightPointJson(JsonDocument(QByteArray(texts[1])).root());
    // In the second text x is 1 and then 4, id is 7 and then 8, and so on, so taking the first
    // value of a pair would show at once. The radius goes from an unusable -1 to 0.25.
    EXPECT_EQ(repeated.x, 4.0);
    EXPECT_EQ(repeated.id, 8u);
    EXPECT_EQ(repeated.radius, 0.25);
    EXPECT_EQ(repeated.label, "b");
    // A repeated colour object replaces the earlier one entirely and is not merged with it. Only
    // blue 7 is left, and red is back at the fallback of 255 although the first object set it.
    EXPECT_EQ(readLightPointJson(JsonDocument(QByteArray(texts[2])).root()).color,
              readColorJson(QJsonObject{{"blue", 7}}, Color{255, 255, 255, 255, 0}));
}

// Takes raw bytes and encodes them here, so a case can state a byte count directly and pair it
// with an encoding or lamp count that does not fit.
QJsonObject timelineFrame(const char* encoding, const QByteArray& bytes)
{
    return object({{"colorEncoding", QLatin1String(encoding)}, {"colors", QString::fromLatin1(bytes.toBase64())}});
}

TEST(ProjectFieldCodecs, TimelineColourPayloads)
{
    // Five bytes a lamp, in the order red, green, blue, alpha, white. The second lamp gives fa 00
    // 80 ff 09, and its zero byte is why the expected array is built with an explicit length of
    // 10.
    const ColorList colors{{1, 2, 3, 4, 5}, {250, 0, 128, 255, 9}};
    QJsonObject frame;
    writeTimelineColors(frame, colors);
    EXPECT_EQ(frame["colorEncoding"].toString(), QStringLiteral("rgbaw8-base64"));
    EXPECT_EQ(frame["colors"].toString(), QString::fromLatin1(QByteArray("\x01\x02\x03\x04\x05\xfa\x00\x80\xff\x09", 10).toBase64()));
    EXPECT_EQ(decodeTimelineColors(frame, 2), colors);

    // The four-byte encoding has no white channel, so white reads as 0.
    EXPECT_EQ(decodeTimelineColors(timelineFrame("rgba8-base64", QByteArray("\x01\x02\x03\x04", 4)), 1),
              (ColorList{{1, 2, 3, 4, 0}}));
    for (const char* encoding : {"rgbaw8-base64", "rgba8-base64"})
        EXPECT_EQ(decodeTimelineColors(timelineFrame(encoding, {}), 0), ColorList{}) << encoding;

    struct Case {
        QJsonObject frame;
        std::uint64_t lamps;
        QString message;
    };
    // The expected size is lamps times bytes a lamp: 15 bytes are too many for three lamps at 4
    // (12) and for two at 5 (10). The huge lamp count times 5 is 9223372036854775810, just 3 above
    // the signed 64-bit maximum, so it must be refused as too large before any size is compared.
    const Case cases[] = {
        {timelineFrame("rgba8-base64", QByteArray(15, 'x')), 3,
         QStringLiteral("Timeline frame has 15 decoded color bytes; expected 12.")},
        {timelineFrame("rgbaw8-base64", QByteArray(15, 'x')), 2,
         QStringLiteral("Timeline frame has 15 decoded color bytes; expected 10.")},
        {timelineFrame("rgb8-base64", {}), 0, QStringLiteral("不支持的时间轴颜色编码：rgb8-base64")},
        {object({{"colors", QString()}}), 0, QStringLiteral("不支持的时间轴颜色编码：")},
        {timelineFrame("rgbaw8-base64", {}), 1'844'674'407'370'955'162ull,
         QStringLiteral("时间轴颜色数据过大。")},
        // Not clean base64: decodes to nothing.
        {object({{"colorEncoding", QStringLiteral("rgba8-base64")}, {"colors", QStringLiteral("AQID\nBA==")}}), 1,
         QStringLiteral("Timeline frame has 0 decoded color bytes; expected 4.")},
        {object({{"colorEncoding", QStringLiteral("rgba8-base64")}, {"colors", 5}}), 1,
         QStringLiteral("Timeline frame has 0 decoded color bytes; expected 4.")},
    };
    for (const Case& c : cases) {
        // The text set beforehand shows that a failure overwrites whatever the caller left there.
        // The call without an error pointer must fail in the same way.
        QString error = QStringLiteral("stale");
        EXPECT_EQ(decodeTimelineColors(c.frame, c.lamps, &error), std::nullopt);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(decodeTimelineColors(c.frame, c.lamps), std::nullopt);
    }
}

TEST(ProjectFieldCodecs, LegacyFrameColours)
{
    // The old format stores four bytes a lamp in the order blue, green, red, white, so {1, 2, 3,
    // 200, 4} becomes 03 02 01 04 and the alpha of 200 is lost.
    const ColorList colors{{1, 2, 3, 200, 4}, {9, 8, 7, 0, 6}};
    const QString text = encodeLegacyFrameColors(colors);
    EXPECT_EQ(text, QString::fromLatin1(QByteArray("\x03\x02\x01\x04\x07\x08\x09\x06", 8).toBase64()));
    // Alpha is not stored and reads as 255.
    const ColorList expected{{1, 2, 3, 255, 4}, {9, 8, 7, 255, 6}};
    EXPECT_EQ(decodeLegacyFrameColors(text, 2), expected);
    // Line breaks anywhere are dropped first.
    EXPECT_EQ(decodeLegacyFrameColors(text.left(3) + QStringLiteral("\r\n") + text.mid(3) + QStringLiteral("\n"), 2),
              expected);

    QString error;
    // Only line breaks are removed. A space stays in the text, makes the base64 invalid and leaves
    // zero bytes, which then fails the size check.
    EXPECT_EQ(decodeLegacyFrameColors(text.left(4) + QStringLiteral(" ") + text.mid(4), 2, &error), std::nullopt);
    EXPECT_EQ(error, QStringLiteral("Legacy frame has 0 decoded bytes; expected 8."));
    EXPECT_EQ(decodeLegacyFrameColors(text, 3, &error), std::nullopt);
    EXPECT_EQ(error, QStringLiteral("Legacy frame has 8 decoded bytes; expected 12."));
    // Four bytes for each of these lamps would not fit in 64 bits, so the decoder must refuse the
    // count and not compare against a wrapped product.
    EXPECT_EQ(decodeLegacyFrameColors(text, kMaxU64 / 2, &error), std::nullopt);
}

// Builds a complete reference layer that passes when the size and format match the image. Opacity,
// scale, rotation and the locked flag are left out on purpose, so tests can see their defaults.
QJsonObject referenceLayer(const QByteArray& image, int width, int height, const char* format = ".png")
{
    return object({{"Id", QStringLiteral("ref")},
                   {"Name", QStringLiteral("底图")},
                   {"Kind", QStringLiteral("reference")},
                   {"ImageFormat", QLatin1String(format)},
                   {"ImageData", QString::fromLatin1(image.toBase64())},
                   {"PixelWidth", width},
                   {"PixelHeight", height}});
}

QJsonObject layerSettings(const QJsonArray& layers)
{
    return object({{"Version", 1}, {"Layers", layers}});
}

// Takes the object by value, so the base that a table shares between its cases stays unchanged and
// calls can be nested to alter two keys.
QJsonObject withKey(QJsonObject o, const char* key, const QJsonValue& value)
{
    o[QLatin1String(key)] = value;
    return o;
}

TEST(ProjectFieldCodecs, LayerSettingsRoundTrip)
{
    // Neither layer added below has the default lamp layer's id, so the reader is expected to put
    // that layer in front and return three for the two written.
    LayerSettings settings;
    settings.activeLampLayerId = "lamps-2";
    settings.showImagesInAnimation = true;
    DesignLayer lamps = DesignLayer::defaultLampLayer();
    lamps.id = "lamps-2";
    lamps.locked = true;
    DesignLayer reference;
    reference.id = "ref";
    reference.name = "底图";
    reference.kind = DesignLayer::ReferenceImage;
    reference.visible = false;
    reference.imageFormat = ".bmp";
    // The bytes must be a genuine 3 by 2 picture, since reading the settings back decodes it and
    // checks it against pixelWidth and pixelHeight.
    const QByteArray bmp = encodedImage(3, 2, "BMP");
    reference.image = std::make_shared<const std::vector<unsigned char>>(bmp.begin(), bmp.end());
    reference.pixelWidth = 3;
    reference.pixelHeight = 2;
    reference.x = -4;
    reference.y = 5.5;
    reference.scale = 2;
    reference.rotation = 30;
    reference.opacity = 0.25;
    settings.layers.push_back(lamps);
    settings.layers.push_back(reference);

    const LayerSettings read = readLayerSettingsJson(writeLayerSettingsJson(settings));
    EXPECT_EQ(read.activeLampLayerId, "lamps-2");
    EXPECT_TRUE(read.showImagesInAnimation);
    EXPECT_FALSE(read.includeImagesInVideo);
    ASSERT_EQ(read.layers.size(), 3u);
    EXPECT_EQ(read.layers[0].id, kDefaultLampLayerId);
    EXPECT_TRUE(read.layers[1].locked);
    const DesignLayer& image = read.layers[2];
    EXPECT_EQ(image.kind, DesignLayer::ReferenceImage);
    EXPECT_FALSE(image.visible);
    // A reference layer with no locked key reads as locked, so the false seen here can only come
    // from the writer storing it explicitly.
    EXPECT_FALSE(image.locked);
    EXPECT_EQ(image.imageFormat, ".bmp");
    ASSERT_TRUE(image.image);
    EXPECT_EQ(*image.image, *reference.image);
    EXPECT_EQ(image.pixelWidth, 3);
    EXPECT_EQ(image.x, -4.0);
    EXPECT_EQ(image.y, 5.5);
    EXPECT_EQ(image.scale, 2.0);
    EXPECT_EQ(image.rotation, 30.0);
    EXPECT_EQ(image.opacity, 0.25);

    // Null and undefined mean that no settings were stored and give one default lamp layer. Any
    // other value that is not an object is an error, as the refusals below show.
    const LayerSettings defaults = readLayerSettingsJson(QJsonValue(QJsonValue::Null));
    ASSERT_EQ(defaults.layers.size(), 1u);
    EXPECT_EQ(defaults.layers[0].name, "布灯层 1");
    EXPECT_EQ(readLayerSettingsJson(QJsonValue(QJsonValue::Undefined)).activeLampLayerId, kDefaultLampLayerId);
}

TEST(ProjectFieldCodecs, ReferenceLayerDefaultsAndFormats)
{
    const QByteArray jpeg = encodedImage(4, 3, "JPEG");
    // The format name is normalised from .JPEG to .jpg. Rotation is brought into one turn from 0
    // up to but not including 360, so -90 becomes 270 and 720 becomes 0.
    const QJsonObject jpegLayer = withKey(referenceLayer(jpeg, 4, 3, ".JPEG"), "Rotation", -90);
    const LayerSettings read = readLayerSettingsJson(layerSettings(
        {object({{"Id", QStringLiteral("lamps-default")}, {"Kind", QStringLiteral("lamps")},
                  {"ImageData", QStringLiteral("not base64")}, {"PixelWidth", 0}, {"Opacity", 0.1}}),
         jpegLayer, withKey(referenceLayer(encodedImage(2, 2, "PNG"), 2, 2), "Rotation", 720)}));
    EXPECT_EQ(read.activeLampLayerId, kDefaultLampLayerId);

    // The unreadable image data and zero width would refuse a reference layer. On a lamp layer
    // they are passed over, and the opacity stays at 1 instead of 0.1.
    const DesignLayer& lamp = read.layers[0];
    EXPECT_FALSE(lamp.locked);
    EXPECT_TRUE(lamp.visible);
    EXPECT_FALSE(lamp.image);
    EXPECT_EQ(lamp.pixelWidth, 0);
    EXPECT_EQ(lamp.opacity, 1.0) << "a lamp layer ignores the image keys";

    const DesignLayer& photo = read.layers[1];
    EXPECT_EQ(photo.imageFormat, ".jpg");
    EXPECT_TRUE(photo.locked);
    EXPECT_EQ(photo.opacity, 0.5);
    EXPECT_EQ(photo.scale, 1.0);
    EXPECT_EQ(photo.rotation, 270.0);
    EXPECT_EQ(read.layers[2].rotation, 0.0);
}

TEST(ProjectFieldCodecs, LayerSettingsRefusals)
{
    const QByteArray png = encodedImage(4, 3, "PNG");
    const QJsonObject good = referenceLayer(png, 4, 3);
    const QString base64 = QString::fromLatin1(png.toBase64());
    struct Case {
        const char* name;
        QJsonValue value;
        std::string message;
    };
    // 32 MiB is 33554432 bytes, which takes 44739244 base64 characters, so the case with 44739245
    // is one over and is refused by length alone. 16384 by 1954 makes 32014336 pixels, too many in
    // total. A format that does not match the data fails in decoding and shares its message with a
    // wrong recorded size.
    const Case cases[] = {
        {"not an object", QJsonArray{}, "设计图层数据无效。"},
        {"version 2", object({{"Version", 2}, {"Layers", QJsonArray{good}}}), "设计图层版本或列表无效。"},
        {"no version", object({{"Layers", QJsonArray{good}}}), "设计图层版本或列表无效。"},
        {"layers not an array", object({{"Version", 1}, {"Layers", good}}), "设计图层版本或列表无效。"},
        {"no layers", layerSettings({}), "设计图层数量无效。"},
        {"257 layers", layerSettings(QJsonArray::fromVariantList(QVariantList(257, QVariantMap{}))), "设计图层数量无效。"},
        {"layer not an object", layerSettings({good, 3}), "设计图层条目无效。"},
        {"kind in capitals", layerSettings({withKey(good, "Kind", QStringLiteral("Reference"))}), "未知设计图层类型。"},
        {"no kind", layerSettings({object({{"Id", QStringLiteral("x")}})}), "未知设计图层类型。"},
        {"empty image", layerSettings({withKey(good, "ImageData", QString())}), "嵌入底图大小无效。"},
        {"image over 32 MiB of base64",
         layerSettings({withKey(good, "ImageData", QString(44'739'245, QLatin1Char('A')))}), "嵌入底图大小无效。"},
        {"line break in the image",
         layerSettings({withKey(good, "ImageData", base64.left(8) + QStringLiteral("\n") + base64.mid(8))}),
         "嵌入底图 Base64 数据无效。"},
        {"image without padding", layerSettings({withKey(good, "ImageData", QStringLiteral("AAE"))}),
         "嵌入底图 Base64 数据无效。"},
        {"zero width", layerSettings({withKey(good, "PixelWidth", 0)}), "嵌入底图像素尺寸无效。"},
        {"no height", layerSettings({withKey(good, "PixelHeight", QJsonValue::Null)}), "嵌入底图像素尺寸无效。"},
        {"too many pixels", layerSettings({withKey(withKey(good, "PixelWidth", 16384), "PixelHeight", 1954)}),
         "嵌入底图像素尺寸无效。"},
        {"recorded size differs", layerSettings({withKey(good, "PixelWidth", 5)}),
         "嵌入底图解码失败或尺寸与记录不符。"},
        {"format names another decoder", layerSettings({withKey(good, "ImageFormat", QStringLiteral(".jpg"))}),
         "嵌入底图解码失败或尺寸与记录不符。"},
        {"empty format", layerSettings({withKey(good, "ImageFormat", QString())}),
         "嵌入底图解码失败或尺寸与记录不符。"},
        {"not an image", layerSettings({withKey(good, "ImageData", QStringLiteral("AAECAw=="))}),
         "嵌入底图解码失败或尺寸与记录不符。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { readLayerSettingsJson(c.value); }), c.message) << c.name;
    // The unchanged layer must pass; otherwise the refusals above could come from a fault in the
    // base and not from the change each case makes.
    EXPECT_EQ(errorOf([&] { readLayerSettingsJson(layerSettings({good})); }), "");
}

// A node lists its position, incoming handle, outgoing handle and kind. The two nodes differ in
// every value so that swapped fields show up, and two is also the smallest number a path may have.
BezierPath samplePath()
{
    BezierPath path;
    path.nodes = {BezierNode{0, 0, -1, 0, 1, 2, 1}, BezierNode{10, 5, 9, 4, 11, 6, 0}};
    path.closed = true;
    path.lampRadius = 0.75;
    path.edgeGap = 0.25;
    path.fixedLampCount = 12;
    return path;
}

TEST(ProjectFieldCodecs, BezierPathObjects)
{
    const QJsonValue written = writeBezierPathJson(samplePath());
    const std::optional<BezierPath> read = readBezierPathJson(written);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->closed);
    EXPECT_EQ(read->lampRadius, 0.75);
    EXPECT_EQ(read->edgeGap, 0.25);
    EXPECT_EQ(read->fixedLampCount, 12u);
    ASSERT_EQ(read->nodes.size(), 2u);
    const BezierNode& node = read->nodes[1];
    EXPECT_EQ(std::vector<double>({node.x, node.y, node.inX, node.inY, node.outX, node.outY}),
              std::vector<double>({10, 5, 9, 4, 11, 6}));
    EXPECT_EQ(read->nodes[0].kind, 1);

    EXPECT_TRUE(writeBezierPathJson(std::nullopt).isNull());
    // Null and undefined both stand for a line without a curve and do not throw, while other
    // values that are not objects do.
    EXPECT_EQ(readBezierPathJson(QJsonValue(QJsonValue::Null)), std::nullopt);
    EXPECT_EQ(readBezierPathJson(QJsonValue(QJsonValue::Undefined)), std::nullopt);
    // A negative lamp count is read as 0 and not refused, unlike a missing radius or gap.
    EXPECT_EQ(readBezierPathJson(withKey(written.toObject(), "FixedLampCount", -5))->fixedLampCount, 0u);

    const QJsonObject base = written.toObject();
    const QJsonArray nodes = base["Nodes"].toArray();
    const std::string version = "不支持的贝塞尔路径版本或节点数据。";
    const std::string sizes = "贝塞尔灯半径、间距或保持灯数超出范围。";
    struct Case {
        const char* name;
        QJsonValue value;
        std::string message;
    };
    // A missing radius or gap is reported as out of range, so neither has a usable default. A node
    // that is not an object fails the coordinate check, and one without a kind fails the later
    // check of its type, so a kind must be stored with every node.
    const Case cases[] = {
        {"not an object", 5, version},
        {"version 2", withKey(base, "Version", 2), version},
        {"nodes not an array", withKey(base, "Nodes", QJsonObject{}), version},
        {"one node", withKey(base, "Nodes", QJsonArray{nodes[0]}), "连续贝塞尔须包含2到2048个节点。"},
        {"no lamp radius", [&] { QJsonObject o = base; o.remove(QStringLiteral("LampRadius")); return o; }(), sizes},
        {"no edge gap", [&] { QJsonObject o = base; o.remove(QStringLiteral("EdgeGap")); return o; }(), sizes},
        {"node not an object", withKey(base, "Nodes", QJsonArray{nodes[0], 3}), "贝塞尔控制点坐标超出允许范围。"},
        {"node without kind",
         withKey(base, "Nodes", QJsonArray{nodes[0], [&] { QJsonObject n = nodes[1].toObject(); n.remove(QStringLiteral("Kind")); return n; }()}),
         "无效的贝塞尔节点类型。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { readBezierPathJson(c.value); }), c.message) << c.name;
}

// The first port has a limit of 0 and still carries two lamps, so 0 means no limit of its own, not
// no lamps. Its route starts with the largest identity to test that route entries keep all 64
// bits.
ControllerRecord sampleController()
{
    ControllerRecord record;
    record.key = "4f6b2d1e-0000-4000-8000-000000000001";
    record.modelId = "model-a";
    record.modelName = "Model A";
    record.profileId = "profile-1";
    record.chipName = "chip";
    record.catalogRevision = "abc";
    record.controllerCode = 7;
    record.chipCode = -2;
    record.timingClass = 3;
    record.portCount = 2;
    record.maxPixelsPerPort = 512;
    record.maxPixelsTotal = 800;
    record.sourceControllerNumber = 4;
    record.portRoutes = {{kMaxU64, 2}, {}};
    record.portLampLimits = {0, 3};
    return record;
}

// Goes through the real writer, so the refusal cases below begin with a record in the current
// format and follow it when it changes.
QJsonObject nativeController()
{
    ProjectDocument doc;
    doc.editableControllers().push_back(sampleController());
    return writeControllersJson(doc)[0].toObject();
}

// Compares field by field. A field added to ControllerRecord has to be added here as well, or the
// round trip will not notice its loss.
bool sameRecord(const ControllerRecord& a, const ControllerRecord& b)
{
    return a.key == b.key && a.modelId == b.modelId && a.modelName == b.modelName && a.profileId == b.profileId
           && a.chipName == b.chipName && a.catalogRevision == b.catalogRevision
           && a.controllerCode == b.controllerCode && a.chipCode == b.chipCode && a.timingClass == b.timingClass
           && a.portCount == b.portCount && a.maxPixelsPerPort == b.maxPixelsPerPort
           && a.maxPixelsTotal == b.maxPixelsTotal && a.sourceControllerNumber == b.sourceControllerNumber
           && a.portRoutes == b.portRoutes && a.portLampLimits == b.portLampLimits;
}

TEST(ProjectFieldCodecs, NativeControllersRoundTrip)
{
    const QJsonObject written = nativeController();
    EXPECT_EQ(written["portRoutes"].toArray()[0].toArray()[0].toString(), QStringLiteral("18446744073709551615"));

    ProjectDocument doc;
    EXPECT_EQ(readControllersJson(QJsonArray{written}, doc, false), QString());
    ASSERT_EQ(doc.controllers->size(), 1u);
    EXPECT_TRUE(sameRecord((*doc.controllers)[0], sampleController()));

    // A record without limits writes one zero a port and reads back with limits of 0.
    ControllerRecord plain = sampleController();
    plain.portLampLimits.clear();
    ProjectDocument source;
    source.editableControllers().push_back(plain);
    const QJsonArray array = writeControllersJson(source);
    EXPECT_EQ(array[0].toObject()["portLampLimits"].toArray(), (QJsonArray{0, 0}));
    ProjectDocument copy;
    EXPECT_EQ(readControllersJson(array, copy, false), QString());
    EXPECT_EQ((*copy.controllers)[0].portLampLimits, (std::vector<std::int32_t>{0, 0}));

    // No limits and no routes at all: empty limits, empty routes for every port.
    QJsonObject bare = written;
    bare.remove(QStringLiteral("portLampLimits"));
    bare.remove(QStringLiteral("portRoutes"));
    ProjectDocument minimal;
    EXPECT_EQ(readControllersJson(QJsonArray{bare}, minimal, false), QString());
    EXPECT_TRUE((*minimal.controllers)[0].portLampLimits.empty());
    // The port count of 2 decides how many routes there are, so a record without a wiring table
    // still gets one empty route for each port.
    EXPECT_EQ((*minimal.controllers)[0].portRoutes, (std::vector<std::vector<std::uint64_t>>(2)));
}

TEST(ProjectFieldCodecs, ControllerRefusals)
{
    const QJsonObject good = nativeController();
    QJsonObject noVersion = good;
    noVersion.remove(QStringLiteral("portCapacityVersion"));
    struct Case {
        const char* name;
        QJsonArray array;
        QString message;
    };
    // The 4097 entries are plain numbers, yet the message is about their count, so the count is
    // checked before any entry is looked at. Source numbers must be whole, not negative and not
    // text. Limits need both their version member and one entry a port, and a lampId of 1.5 is as
    // invalid as 0.
    const Case cases[] = {
        {"4097 records", QJsonArray::fromVariantList(QVariantList(4097, 1)), QStringLiteral("控制器数量超过工程容量。")},
        {"not an object", {good, 1}, QStringLiteral("控制器记录无效。")},
        {"negative source number", {withKey(good, "sourceControllerNumber", -1)}, QStringLiteral("DXF控制器编号无效。")},
        {"fractional source number", {withKey(good, "sourceControllerNumber", 1.5)}, QStringLiteral("DXF控制器编号无效。")},
        {"source number as text", {withKey(good, "sourceControllerNumber", QStringLiteral("3"))},
         QStringLiteral("DXF控制器编号无效。")},
        {"17 ports", {withKey(good, "portCount", 17)}, QStringLiteral("控制器端口数量或容量无效。")},
        {"65536 a port", {withKey(good, "maxPixelsPerPort", 65536)}, QStringLiteral("控制器端口数量或容量无效。")},
        {"limits without version", {noVersion}, QStringLiteral("端口上限版本或端口数量无效。")},
        {"limits of the wrong length", {withKey(good, "portLampLimits", QJsonArray{1})},
         QStringLiteral("端口上限版本或端口数量无效。")},
        {"limit 65536", {withKey(good, "portLampLimits", QJsonArray{0, 65536})}, QStringLiteral("端口灯数上限无效。")},
        {"limit as text", {withKey(good, "portLampLimits", QJsonArray{0, QStringLiteral("3")})},
         QStringLiteral("端口灯数上限无效。")},
        {"routes for three ports", {withKey(good, "portRoutes", QJsonArray{QJsonArray{}, QJsonArray{}, QJsonArray{}})},
         QStringLiteral("控制器物理端口数量与接线表不一致。")},
        // Port 1 takes 3 lamps, although the controller's total of 800 would allow more.
        {"route over its port limit",
         {withKey(good, "portRoutes", QJsonArray{QJsonArray{}, QJsonArray{QStringLiteral("1"), 2, 3, 4}})},
         QStringLiteral("控制器接线表无效或超过每口容量。")},
        {"route not an array", {withKey(good, "portRoutes", QJsonArray{QJsonArray{}, 5})},
         QStringLiteral("控制器接线表无效或超过每口容量。")},
        {"LampId 0", {withKey(good, "portRoutes", QJsonArray{QJsonArray{QStringLiteral("0")}, QJsonArray{}})},
         QStringLiteral("控制器接线表包含无效LampId。")},
        {"LampId 1.5", {withKey(good, "portRoutes", QJsonArray{QJsonArray{1.5}, QJsonArray{}})},
         QStringLiteral("控制器接线表包含无效LampId。")},
    };
    for (const Case& c : cases) {
        // A new document for each case, because the reader appends and keeps records read before a
        // fault.
        ProjectDocument doc;
        EXPECT_EQ(readControllersJson(c.array, doc, false), c.message) << c.name;
    }

    // Records before the fault stay appended.
    ProjectDocument doc;
    EXPECT_EQ(readControllersJson(QJsonArray{good, good, 1}, doc, false), QStringLiteral("控制器记录无效。"));
    EXPECT_EQ(doc.controllers->size(), 2u);
}

// Holds just what a complete legacy record needs. The key and ModelId are left out so that tests
// can add them or watch how their absence is handled.
QJsonObject legacyController(const QString& modelName)
{
    return object({{"t_name", modelName}, {"port_n", 1}, {"port_nmax", 1024}, {"controllerID", 3}, {"cchip", 2}});
}

TEST(ProjectFieldCodecs, LegacyControllers)
{
    ProjectDocument doc;
    doc.editableGraphs() = {test::line(4, 100, 3), test::line(9, 200, 2)};
    QJsonObject wired = legacyController(QStringLiteral(" NX-B2 "));
    wired["graphid0"] = 9;
    QJsonObject otherModel = legacyController(QStringLiteral("NX-B2"));
    // The ModelId contradicts the name, so this record keeps its capacity of 1024, while the one
    // above, with the same name and no ModelId, is raised to 2048.
    otherModel["ModelId"] = QStringLiteral("nx-w1");
    QJsonObject keyed = withKey(legacyController(QStringLiteral("other")), "ControllerKey", QStringLiteral("k-1"));
    keyed["port_n"] = 2;
    keyed["graphid0"] = 77; // no such line
    keyed["graphid1"] = 4;
    // Without port_nmax the record is skipped with a warning and the rest are still read. The
    // warning counts from one, so this second entry is called record 2.
    const QJsonObject incomplete = object({{"t_name", QStringLiteral("x")}, {"port_n", 1}});

    QStringList warnings;
    EXPECT_EQ(readControllersJson(QJsonArray{wired, incomplete, otherModel, keyed}, doc, true, &warnings), QString());
    ASSERT_EQ(doc.controllers->size(), 3u);
    const ControllerRecord& first = (*doc.controllers)[0];
    EXPECT_EQ(first.maxPixelsPerPort, 2048);
    // Spaces around the name are ignored when the model is matched but kept in the record, which
    // is also why the warning text has doubled spaces.
    EXPECT_EQ(first.modelName, " NX-B2 ");
    EXPECT_EQ(first.controllerCode, 3);
    EXPECT_EQ(first.chipCode, 2);
    EXPECT_EQ(first.portRoutes, (std::vector<std::vector<std::uint64_t>>{{200, 201}}));
    EXPECT_EQ(first.key.size(), 36u) << "a missing key becomes a new UUID without braces";
    EXPECT_EQ(first.key.find('{'), std::string::npos);
    EXPECT_EQ((*doc.controllers)[1].maxPixelsPerPort, 1024);
    EXPECT_NE((*doc.controllers)[1].key, first.key);
    EXPECT_EQ((*doc.controllers)[2].key, "k-1");
    EXPECT_EQ((*doc.controllers)[2].portRoutes, (std::vector<std::vector<std::uint64_t>>{{}, {100, 101, 102}}));
    EXPECT_EQ(warnings, (QStringList{QStringLiteral("Updated  NX-B2  default per-port capacity from 1024 to 2048."),
                                     QStringLiteral("Skipped incomplete legacy controller record 2; port capacity is missing.")}));

    // The native reader migrates too, silently.
    ProjectDocument native;
    // The limits and routes describe two ports. They must go before the port count drops to 1, or
    // the record would be refused for a mismatch. The differing case of name and id shows that
    // matching ignores case.
    QJsonObject nativeRecord = nativeController();
    nativeRecord.remove(QStringLiteral("portLampLimits"));
    nativeRecord.remove(QStringLiteral("portRoutes"));
    nativeRecord["modelName"] = QStringLiteral("nx-w1");
    nativeRecord["modelId"] = QStringLiteral("NX-W1");
    nativeRecord["portCount"] = 1;
    nativeRecord["maxPixelsPerPort"] = 1024;
    EXPECT_EQ(readControllersJson(QJsonArray{nativeRecord}, native, false), QString());
    EXPECT_EQ((*native.controllers)[0].maxPixelsPerPort, 2048);
}

TEST(ProjectFieldCodecs, FormatValidationErrors)
{
    std::vector<std::string> messages;
    EXPECT_EQ(formatValidationErrors(messages), "");
    // Eight messages are shown in full. The ninth is not printed but counted in a closing line, so
    // the text stays short however many errors there are.
    for (int i = 1; i <= 8; ++i)
        messages.push_back(std::string("e").append(std::to_string(i)));
    EXPECT_EQ(formatValidationErrors(messages), "e1\ne2\ne3\ne4\ne5\ne6\ne7\ne8");
    messages.push_back("e9");
    EXPECT_EQ(formatValidationErrors(messages), "e1\ne2\ne3\ne4\ne5\ne6\ne7\ne8\n... and 1 more error(s)");
}

} // namespace
} // namespace orvane

/*
 * Turns the parts of a project (colours, timeline frames, lamps, design layers, Bézier paths and
 * controllers) into JSON and back. The readers are templates over the JSON type, and pairs of thin
 * overloads expose them for QtJsonView and JsonView, so both sources follow the same rules. Faults
 * travel in three ways: layers and Bézier paths throw std::invalid_argument, the frame colour
 * decoders return nothing and fill an error text, and the controller reader returns a message that
 * is empty on success. Legacy controllers look up lines in the document, so its graphs have to be
 * filled before the controllers are read.
 */
#include "storage/ProjectFieldCodecs.h"

#include "model/BezierPath.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace orvane {

namespace {

// 32 MiB is 33,554,432 bytes, which makes 11,184,811 groups of three with the last one padded, at
// four characters a group. Checking the text against this limit turns away an oversized image
// before anything is decoded.
constexpr qsizetype kMaxImageBase64 = 44'739'244; // base64 length of 32 MiB

constexpr const char* kLampLayerKind = "lamps";
constexpr const char* kReferenceLayerKind = "reference";
constexpr const char* kTimelineRgbaw = "rgbaw8-base64";
constexpr const char* kTimelineRgba = "rgba8-base64";

QString key(const char* name)
{
    return QLatin1String(name);
}

QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// Strict base64: anything but clean standard base64 gives no bytes.
QByteArray decodeStrictBase64(const QByteArray& encoded)
{
    // Failed decoding and empty input both come back as an empty array. The callers compare the
    // size with the byte count they expect, so damaged text for a frame with lamps is reported as
    // 0 decoded bytes.
    const auto result = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    return result ? result.decoded : QByteArray();
}

template <typename Json>
std::uint8_t channel(const Json& value, std::uint8_t fallback)
{
    // The clamp has to come before the narrowing cast: 300 becomes 255 and -5 becomes 0, where the
    // cast alone would wrap them to 44 and 251.
    return static_cast<std::uint8_t>(std::clamp(jsonInt(value, fallback), 0, 255));
}

// The bytes QString::toLatin1 gives for a string's text: ASCII as it is, anything else through Qt.
QByteArray latin1Bytes(std::string_view utf8)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison as ASCII
    // without the cast to unsigned char.
    const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return QByteArray(utf8.data(), static_cast<qsizetype>(utf8.size()));
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLatin1();
}

template <typename Json>
QByteArray jsonLatin1(const Json& value)
{
    // A value of another type gives no bytes, which readDesignLayer refuses as an image of invalid
    // size and decodeTimeline compares with its expected length.
    if (!value.isString())
        return {};
    const auto text = value.utf8();
    return latin1Bytes(text);
}

// Reads one layer or throws on the first fault. A lamp layer returns after the common fields. A
// reference image goes on through checks ordered from cheap to costly: text length, base64,
// recorded dimensions, and at last the decoding of the image itself.
template <typename Json>
DesignLayer readDesignLayer(const Json& object)
{
    if (!object.isObject())
        throw std::invalid_argument("设计图层条目无效。");
    DesignLayer layer;
    layer.id = jsonText(object.value("Id"));
    layer.name = jsonText(object.value("Name"));
    // There is no default kind: a missing value, a non-string or a text other than the two known
    // ones ends in the throw below.
    const Json kind = object.value("Kind");
    const std::string kindText = jsonText(kind);
    if (kind.isString() && kindText == kLampLayerKind)
        layer.kind = DesignLayer::Lamps;
    else if (kind.isString() && kindText == kReferenceLayerKind)
        layer.kind = DesignLayer::ReferenceImage;
    else
        throw std::invalid_argument("未知设计图层类型。");
    const bool reference = layer.kind == DesignLayer::ReferenceImage;
    layer.visible = jsonFlag(object.value("Visible"), true);
    // The fallback depends on the kind: without a usable flag a reference image starts locked and
    // a lamp layer unlocked.
    layer.locked = jsonFlag(object.value("Locked"), reference);
    if (!reference)
        return layer;

    // The format is kept in one spelling, so ".JPEG" and ".jpg" both end up as ".jpg" in the layer
    // and in later saves. The decoder name further down is this text without its first character,
    // here "jpg".
    QString format = QString::fromStdString(jsonText(object.value("ImageFormat"))).toLower();
    if (format == QLatin1String(".jpeg"))
        format = QStringLiteral(".jpg");
    layer.imageFormat = format.toStdString();

    const QByteArray encoded = jsonLatin1(object.value("ImageData"));
    if (encoded.isEmpty() || encoded.size() > kMaxImageBase64)
        throw std::invalid_argument("嵌入底图大小无效。");
    // The plain fromBase64 skips characters it does not know, so the result is encoded again and
    // compared with the input. That refuses stray characters, missing padding and unused bits that
    // are set: "QQ==" and "QR==" both decode to the byte 0x41, but only "QQ==" is what that byte
    // encodes to.
    const QByteArray bytes = QByteArray::fromBase64(encoded);
    if (bytes.isEmpty() || bytes.size() > static_cast<qsizetype>(kMaxReferenceImageBytes)
        || bytes.toBase64() != encoded)
        throw std::invalid_argument("嵌入底图 Base64 数据无效。");

    // The fallback of -1 fails the side check below, so a missing dimension is refused instead of
    // passing as some default size.
    layer.pixelWidth = jsonInt(object.value("PixelWidth"), -1);
    layer.pixelHeight = jsonInt(object.value("PixelHeight"), -1);
    // The lower bound of 1 rules out zero and negative sides before the area is formed. The area
    // is multiplied in 64 bits, because the product of two 32-bit sides may not fit in 32.
    const auto sideOk = [](std::int32_t side) { return side >= 1 && side <= kMaxReferenceImageSide; };
    if (!sideOk(layer.pixelWidth) || !sideOk(layer.pixelHeight)
        || std::int64_t{layer.pixelWidth} * layer.pixelHeight > kMaxReferenceImagePixels)
        throw std::invalid_argument("嵌入底图像素尺寸无效。");

    QBuffer device;
    device.setData(bytes);
    if (!device.open(QIODevice::ReadOnly))
        throw std::invalid_argument("无法读取嵌入底图。");
    // The recorded format names the decoder; an empty one names none and fails the check below.
    QImageReader reader(&device, format.mid(1).toLatin1());
    // With detection left on, the reader could probe the content and accept, say, a PNG recorded
    // as ".jpg"; the recorded format has to be the one that decodes.
    reader.setAutoDetectImageFormat(false);
    // size() can usually be answered from the image header, and the || stops there on a mismatch,
    // so the pixels are decoded only when the dimensions agree with the record. The decoded
    // picture is then dropped; it only proves that the data can be read.
    if (reader.size() != QSize(layer.pixelWidth, layer.pixelHeight) || reader.read().isNull())
        throw std::invalid_argument("嵌入底图解码失败或尺寸与记录不符。");

    // The layer keeps the encoded file bytes, not the pixels, so writeDesignLayer can give back
    // the same ImageData without compressing again. Copies of the layer share this one constant
    // buffer.
    layer.image = std::make_shared<const std::vector<unsigned char>>(bytes.begin(), bytes.end());
    layer.x = jsonNumber(object.value("X"), 0.0);
    layer.y = jsonNumber(object.value("Y"), 0.0);
    layer.scale = jsonNumber(object.value("Scale"), 1.0);
    const double rotation = jsonNumber(object.value("Rotation"), 0.0);
    // Brings the angle into the range from 0 up to but not including 360. For -90 the floor is -1,
    // which gives -90 + 360 = 270; for 725 it is 2, which gives 5.
    layer.rotation = rotation - std::floor(rotation / 360.0) * 360.0;
    if (layer.rotation >= 360.0) // a tiny negative angle rounds up to a full turn
        layer.rotation = 0.0;
    layer.opacity = jsonNumber(object.value("Opacity"), 0.5);
    return layer;
}

// Mirrors readDesignLayer, so a key or default changed here has to change there too. The image
// keys are added only for a reference image, since the reader stops before them for a lamp layer.
QJsonObject writeDesignLayer(const DesignLayer& layer)
{
    const bool reference = layer.kind == DesignLayer::ReferenceImage;
    QJsonObject object{
        {key("Id"), text(layer.id)},
        {key("Name"), text(layer.name)},
        {key("Kind"), key(reference ? kReferenceLayerKind : kLampLayerKind)},
        {key("Visible"), layer.visible},
        {key("Locked"), layer.locked},
    };
    if (!reference)
        return object;
    // Without an image the bytes stay empty and ImageData is written as an empty text.
    // readDesignLayer refuses that, so a reference layer needs its image set to be readable again.
    QByteArray bytes;
    if (layer.image)
        bytes = QByteArray(reinterpret_cast<const char*>(layer.image->data()),
                           static_cast<qsizetype>(layer.image->size()));
    object.insert(key("ImageFormat"), text(layer.imageFormat));
    object.insert(key("ImageData"), QString::fromLatin1(bytes.toBase64()));
    object.insert(key("PixelWidth"), layer.pixelWidth);
    object.insert(key("PixelHeight"), layer.pixelHeight);
    object.insert(key("X"), layer.x);
    object.insert(key("Y"), layer.y);
    object.insert(key("Scale"), layer.scale);
    object.insert(key("Rotation"), layer.rotation);
    object.insert(key("Opacity"), layer.opacity);
    return object;
}

// A non-object reads as all coordinates missing.
template <typename Json>
BezierNode readBezierNode(const Json& object)
{
    // Zero would be an ordinary position, so a missing coordinate is marked with NaN to keep the
    // two apart. Nothing is judged here; readBezierPath calls validate() once all nodes are in
    // place.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    BezierNode node;
    node.x = jsonNumber(object.value("X"), nan);
    node.y = jsonNumber(object.value("Y"), nan);
    node.inX = jsonNumber(object.value("InX"), nan);
    node.inY = jsonNumber(object.value("InY"), nan);
    node.outX = jsonNumber(object.value("OutX"), nan);
    node.outY = jsonNumber(object.value("OutY"), nan);
    node.kind = jsonInt(object.value("Kind"), -1);
    return node;
}

// The key names of a controller record in the native and the legacy form.
struct ControllerKeys {
    const char* key;
    const char* modelId;
    const char* modelName;
    const char* profileId;
    const char* chipName;
    const char* catalogRevision;
    const char* controllerCode;
    const char* chipCode;
    const char* timingClass;
    const char* portCount;
    const char* maxPixelsPerPort;
    const char* portRoutes;
};

// The names are matched to the struct's members by position alone. They all have the same type, so
// two swapped entries would still compile and silently read the wrong fields.
constexpr ControllerKeys kNativeControllerKeys{
    "key",           "modelId",  "modelName",   "profileId", "chipName",         "catalogRevision",
    "controllerCode", "chipCode", "timingClass", "portCount", "maxPixelsPerPort", "portRoutes",
};

// Only names that differ between the two forms belong in these tables. readController and
// readPortLimits look up maxPixelsTotal, sourceControllerNumber, portLampLimits and
// portCapacityVersion under the same name in both.
constexpr ControllerKeys kLegacyControllerKeys{
    "ControllerKey", "ModelId", "t_name",            "ProfileId", "ic",        "CatalogRevision",
    "controllerID",  "cchip",   "LegacyTimingClass", "port_n",    "port_nmax", "PortRoutes",
};

// Makes model names comparable regardless of case and surrounding spaces, so " NX-W1 " equals
// "nx-w1".
QString normalizedModel(const std::string& name)
{
    return QString::fromStdString(name).trimmed().toLower();
}

// Models whose catalogue capacity rose from 1024 to 2048 lamps a port.
bool migratesPortCapacity(const ControllerRecord& record)
{
    const QString model = normalizedModel(record.modelName);
    if (model != QLatin1String("nx-w1") && model != QLatin1String("nx-b2"))
        return false;
    const QString id = normalizedModel(record.modelId);
    // Only a record that still has exactly one port with 1024 lamps is migrated, and its model id
    // must be empty or agree with its name. With 512 lamps, or with the id of another model, the
    // record keeps its own capacity.
    return record.portCount == 1 && record.maxPixelsPerPort == 1024 && (id.isEmpty() || id == model);
}

// Needs portCount to be range-checked already, because it is cast to an unsigned size here. The
// list must hold one whole number per port. Zero is allowed, and writeControllersJson writes it
// for a port that has no limit of its own.
template <typename Json>
std::optional<QString> readPortLimits(const Json& object, ControllerRecord& record)
{
    const Json limits = object.value("portLampLimits");
    if (jsonInt(object.value("portCapacityVersion"), -1) != 1 || !limits.isArray()
        || limits.size() != static_cast<std::size_t>(record.portCount))
        return QStringLiteral("端口上限版本或端口数量无效。");
    for (const auto& limit : limits) {
        if (!isWholeJsonNumber(limit, 0.0, kMaxLampsPerPort))
            return QStringLiteral("端口灯数上限无效。");
        record.portLampLimits.push_back(static_cast<std::int32_t>(limit.toDouble()));
    }
    return std::nullopt;
}

// Expects record.portRoutes to hold one empty list per port, which readController sets up
// beforehand. A fault stops the reading midway and leaves the record partly filled; the caller
// then drops it.
template <typename Json>
std::optional<QString> readPortRoutes(const Json& routes, ControllerRecord& record)
{
    if (!routes.isArray() || routes.size() != static_cast<std::size_t>(record.portCount))
        return QStringLiteral("控制器物理端口数量与接线表不一致。");
    std::int32_t port = 0;
    for (const auto& route : routes) {
        // The capacity is raised to at least 0 before the cast, because a negative value would
        // turn into a huge unsigned size and let a route of any length through.
        if (!route.isArray() || route.size() > static_cast<std::size_t>(std::max<std::int64_t>(record.portCapacity(port), 0)))
            return QStringLiteral("控制器接线表无效或超过每口容量。");
        // The port index moves on only here, after the capacity check above has used it for the
        // same route.
        std::vector<std::uint64_t>& target = record.portRoutes[static_cast<std::size_t>(port++)];
        target.reserve(route.size());
        for (const auto& entry : route) {
            // Zero is the mark for an identifier that could not be read, so it cannot serve as a
            // lamp id in a route.
            const std::uint64_t lampId = jsonIdentifier(entry);
            if (lampId == 0)
                return QStringLiteral("控制器接线表包含无效LampId。");
            target.push_back(lampId);
        }
    }
    return std::nullopt;
}

// Legacy records name the line that feeds each port instead of listing its lamps.
template <typename Json>
void readLegacyLineRoutes(const Json& object, const ProjectDocument& document, ControllerRecord& record)
{
    // Port 0 takes its line from "graphid0", port 1 from "graphid1" and so on. Lamps are added in
    // the order of the line's points, which becomes the wiring order. A port whose line is not in
    // the document keeps an empty route.
    for (std::int32_t port = 0; port < record.portCount; ++port) {
        const std::string name = "graphid" + std::to_string(port);
        const std::int32_t lineId = jsonInt(object.value(name), -1);
        const auto& lines = *document.graphs;
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const LightGraph& g) { return g.id == lineId; });
        if (line == lines.end())
            continue;
        for (const LightPoint& point : line->points)
            record.portRoutes[static_cast<std::size_t>(port)].push_back(point.lampId);
    }
}

// Reads one record into `record`; the first fault's message, or nothing.
template <typename Json>
std::optional<QString> readController(const Json& object, const ProjectDocument& document,
                                      const ControllerKeys& keys, bool legacyKeys, QStringList* warnings,
                                      ControllerRecord& record)
{
    // The number is optional, but if present it must be a whole number that fits a signed 32-bit
    // integer. Checking first keeps a bad value from quietly turning into the fallback 0 further
    // down.
    const Json sourceNumber = object.value("sourceControllerNumber");
    if (!sourceNumber.isUndefined() && !isWholeJsonNumber(sourceNumber, 0.0, 2147483647.0))
        return QStringLiteral("DXF控制器编号无效。");

    record.key = jsonText(object.value(keys.key));
    record.modelId = jsonText(object.value(keys.modelId));
    record.modelName = jsonText(object.value(keys.modelName));
    record.profileId = jsonText(object.value(keys.profileId));
    record.chipName = jsonText(object.value(keys.chipName));
    record.catalogRevision = jsonText(object.value(keys.catalogRevision));
    record.controllerCode = jsonInt(object.value(keys.controllerCode), 0);
    record.chipCode = jsonInt(object.value(keys.chipCode), 0);
    record.timingClass = jsonInt(object.value(keys.timingClass), 0);
    record.portCount = jsonInt(object.value(keys.portCount), 0);
    record.maxPixelsPerPort = jsonInt(object.value(keys.maxPixelsPerPort), 0);
    record.maxPixelsTotal = jsonInt(object.value("maxPixelsTotal"), 0);
    record.sourceControllerNumber = jsonInt(sourceNumber, 0);
    // This check has to stay ahead of the steps below, which cast portCount to an unsigned size
    // and allocate that many routes; a count of -1 would ask for an enormous list.
    if (record.portCount < 1 || record.portCount > kMaxControllerPorts || record.maxPixelsPerPort < 1
        || record.maxPixelsPerPort > kMaxLampsPerPort)
        return QStringLiteral("控制器端口数量或容量无效。");

    // The migration comes before the limits and routes, so those are read against the updated
    // record.
    if (migratesPortCapacity(record)) {
        record.maxPixelsPerPort = 2048;
        if (warnings)
            warnings->append(QStringLiteral("Updated %1 default per-port capacity from 1024 to 2048.")
                                 .arg(text(record.modelName)));
    }
    // The generated key is random, so reading the same legacy record twice gives two different
    // keys. A native record with an empty key is left as it is.
    if (legacyKeys && record.key.empty())
        record.key = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();

    // The limits are optional: without the entry the list stays empty, but an entry that is
    // present has to be valid.
    if (object.contains("portLampLimits"))
        if (auto error = readPortLimits(object, record))
            return error;

    // Both route readers index into this list by port, so it needs its full length before either
    // runs. It also leaves an empty route for a port that nothing is assigned to.
    record.portRoutes.assign(static_cast<std::size_t>(record.portCount), {});
    const Json routes = object.value(keys.portRoutes);
    // A route table in the record takes precedence over the legacy line numbers, which are
    // consulted only when there is no table at all.
    if (!routes.isUndefined())
        return readPortRoutes(routes, record);
    if (legacyKeys)
        readLegacyLineRoutes(object, document, record);
    return std::nullopt;
}

} // namespace

double readJsonDouble(const QJsonObject& object, const QString& name, double fallback)
{
    return jsonNumber(object.value(name), fallback);
}

std::int32_t readJsonInt(const QJsonObject& object, const QString& name, std::int32_t fallback)
{
    return jsonInt(object.value(name), fallback);
}

std::uint64_t parseIdentifierText(std::string_view text)
{
    // Plain digits are the written form; anything else goes through Qt's own conversion.
    if (!text.empty() && text.size() <= 19 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Nineteen digits reach at most 9,999,999,999,999,999,999, which is below the 64-bit
        // maximum of 18,446,744,073,709,551,615, so this loop cannot overflow. Longer texts go to
        // Qt, which detects an overflow.
        std::uint64_t value = 0;
        for (char c : text)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        return value;
    }
    // Qt also accepts surrounding white space, so " 42 " still reads as 42. Text that fails gives
    // 0, the same result as a written "0", so callers cannot tell the two apart.
    bool ok = false;
    const qulonglong parsed =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toULongLong(&ok, 10);
    return ok ? parsed : 0;
}

std::uint64_t readJsonUInt64(const QtJsonView& value)
{
    return jsonIdentifier(value);
}

std::uint64_t readJsonUInt64(const JsonView& value)
{
    return jsonIdentifier(value);
}

std::uint64_t readJsonUInt64(const QJsonObject& object, const QString& name, const QString& alternativeKey)
{
    // The alternative key is tried only when the first value is neither a string nor a number. A
    // string that does not parse still counts as found and is not replaced.
    QJsonValue value = object.value(name);
    if (!value.isString() && !value.isDouble() && !alternativeKey.isEmpty())
        value = object.value(alternativeKey);
    return readJsonUInt64(value);
}

QString writeJsonUInt64(std::uint64_t value)
{
    // Identifiers are written as text because JSON numbers are commonly read as doubles, which are
    // exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
    return QString::number(value);
}

std::string readJsonText(const QJsonObject& object, const QString& name)
{
    return jsonText(QtJsonView(object.value(name)));
}

bool readJsonFlag(const QJsonObject& object, const QString& name, bool fallback)
{
    return jsonFlag(object.value(name), fallback);
}

namespace {

// Accepts two forms: an object with one entry per channel, where the fallback applies channel by
// channel, and a single packed number, which carries no white. Any other type gives the whole
// fallback.
template <typename Json>
Color readColor(const Json& value, Color fallback)
{
    if (value.isObject()) {
        // The names bound on the next line receive the values in the order of these keys, so the
        // two lists must be changed together.
        static constexpr std::array<std::string_view, 5> kKeys{"alpha", "blue", "green", "red", "white"};
        const auto [alpha, blue, green, red, white] = value.values(kKeys);
        return Color{channel(red, fallback.r), channel(green, fallback.g), channel(blue, fallback.b),
                     channel(alpha, fallback.a), channel(white, fallback.w)};
    }
    if (value.isDouble()) {
        // The condition is written as a negated range so that NaN, which fails both comparisons,
        // is caught as well. Converting such a value to an integer would be undefined behaviour.
        const double number = value.toDouble();
        // -2^63 is exact; 2^63 is the first value past the range.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
            return Color{0, 0, 0, 0, 0};
        // Going through a signed 64-bit integer gives the signed and unsigned forms of a colour
        // the same bits: -16776961 and 4278190335 both become 0xFF0000FF, which is alpha 255, red
        // 0, green 0 and blue 255.
        const auto argb = static_cast<std::uint32_t>(static_cast<std::int64_t>(number));
        return Color{static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                     static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24), 0};
    }
    return fallback;
}

} // namespace

Color readColorJson(const QtJsonView& value, Color fallback)
{
    return readColor(value, fallback);
}

Color readColorJson(const JsonView& value, Color fallback)
{
    return readColor(value, fallback);
}

QJsonObject writeColorJson(Color color)
{
    return QJsonObject{{key("red"), color.r},
                       {key("green"), color.g},
                       {key("blue"), color.b},
                       {key("alpha"), color.a},
                       {key("white"), color.w}};
}

namespace {

// The encoding name decides how many bytes a lamp takes, and the decoded data must then have
// exactly that length for the given lamp count; a frame is never padded or cut to fit.
template <typename Json>
std::optional<ColorList> decodeTimeline(const Json& frame, std::uint64_t lampCount, QString* error)
{
    const QString encoding = QString::fromStdString(jsonText(frame.value("colorEncoding")));
    std::uint64_t bytesPerLamp = 0;
    if (encoding == QLatin1String(kTimelineRgbaw))
        bytesPerLamp = 5;
    else if (encoding == QLatin1String(kTimelineRgba))
        bytesPerLamp = 4;
    else {
        writeError(error, QStringLiteral("不支持的时间轴颜色编码：%1").arg(encoding));
        return std::nullopt;
    }
    // Dividing the limit instead of multiplying the count keeps the test itself from overflowing,
    // and the product taken below is then known to be exact.
    if (lampCount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / bytesPerLamp) {
        writeError(error, QStringLiteral("时间轴颜色数据过大。"));
        return std::nullopt;
    }
    const QByteArray bytes = decodeStrictBase64(jsonLatin1(frame.value("colors")));
    const std::uint64_t expected = lampCount * bytesPerLamp;
    if (static_cast<std::uint64_t>(bytes.size()) != expected) {
        writeError(error, QStringLiteral("Timeline frame has %1 decoded color bytes; expected %2.")
                            .arg(bytes.size())
                            .arg(expected));
        return std::nullopt;
    }
    // Memory for the colours is taken only after the data has proved to match lampCount, so a
    // false count cannot trigger a large allocation. The same match keeps the loop inside the
    // decoded bytes.
    ColorList colors(static_cast<std::size_t>(lampCount));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    for (std::size_t i = 0; i < colors.size(); ++i) {
        const std::uint8_t* lamp = data + i * bytesPerLamp;
        // In the four-byte form lamp[4] would already be the red of the next lamp, or lie past the
        // end for the last one, so white is set to 0 instead.
        colors[i] = Color{lamp[0], lamp[1], lamp[2], lamp[3], bytesPerLamp == 5 ? lamp[4] : std::uint8_t{0}};
    }
    return colors;
}

template <typename Json>
LightPoint readLightPoint(const Json& object)
{
    // As in readColor, the bindings below follow the order of these keys.
    static constexpr std::array<std::string_view, 9> kKeys{"color",  "column", "id", "label", "lampId",
                                                           "radius", "row",    "x",  "y"};
    const auto [color, column, id, label, lampId, radius, row, x, y] = object.values(kKeys);
    LightPoint point;
    point.id = jsonIdentifier(id);
    point.lampId = jsonIdentifier(lampId);
    point.x = jsonNumber(x, 0.0);
    point.y = jsonNumber(y, 0.0);
    // The radius is taken as read, with 0.5 only as the fallback; readLegacyLightPointJson also
    // replaces a radius of zero or less.
    point.radius = jsonNumber(radius, 0.5);
    point.row = jsonInt(row, 0);
    point.column = jsonInt(column, 0);
    point.color = readColor(color, Color{});
    point.label = jsonText(label);
    return point;
}

// An absent or null value means the project has no layer data and gives the default settings.
// Anything else must be an object of version 1 with a layer list of permitted length, and one bad
// layer fails the whole read.
template <typename Json>
LayerSettings readLayerSettings(const Json& value)
{
    if (value.isUndefined() || value.isNull())
        return LayerSettings();
    if (!value.isObject())
        throw std::invalid_argument("设计图层数据无效。");
    const Json layers = value.value("Layers");
    if (jsonInt(value.value("Version"), 0) != 1 || !layers.isArray())
        throw std::invalid_argument("设计图层版本或列表无效。");
    if (layers.isEmpty() || layers.size() > kMaxDesignLayers)
        throw std::invalid_argument("设计图层数量无效。");

    LayerSettings settings;
    const Json active = value.value("ActiveLampLayerId");
    settings.activeLampLayerId = active.isString() ? active.toStdString() : kDefaultLampLayerId;
    settings.showImagesInAnimation = jsonFlag(value.value("ShowImagesInAnimation"), false);
    settings.includeImagesInVideo = jsonFlag(value.value("IncludeImagesInVideo"), false);
    // Removes whatever layers default settings come with, so the result holds exactly those from
    // the JSON, in their order.
    settings.layers.clear();
    settings.layers.reserve(layers.size());
    for (const auto& element : layers)
        settings.layers.push_back(readDesignLayer(element));
    return settings;
}

template <typename Json>
std::optional<BezierPath> readBezierPath(const Json& object)
{
    // Null is what writeBezierPathJson writes for a line without a path, so having no path
    // survives saving and loading and is not an error.
    if (object.isUndefined() || object.isNull())
        return std::nullopt;
    // A value that is not an object reads as an empty object.
    const Json nodes = object.value("Nodes");
    if (jsonInt(object.value("Version"), 0) != 1 || !nodes.isArray())
        throw std::invalid_argument("不支持的贝塞尔路径版本或节点数据。");

    BezierPath path;
    path.closed = jsonFlag(object.value("Closed"), false);
    path.lampRadius = jsonNumber(object.value("LampRadius"), 0.0);
    path.edgeGap = jsonNumber(object.value("EdgeGap"), -1.0);
    const std::int32_t fixedCount = jsonInt(object.value("FixedLampCount"), 0);
    // Counts below 1 become 0 before the cast; -1 converted directly would turn into
    // 18,446,744,073,709,551,615.
    path.fixedLampCount = fixedCount < 1 ? 0 : static_cast<std::uint64_t>(fixedCount);

    // The node count is tested before memory is reserved and before any node is read.
    if (nodes.size() < kMinBezierNodes || nodes.size() > kMaxBezierNodes)
        throw std::invalid_argument("连续贝塞尔须包含2到2048个节点。");
    path.nodes.reserve(nodes.size());
    for (const auto& element : nodes)
        path.nodes.push_back(readBezierNode(element));
    // Called last, because only now are the closed flag, the lamp settings and all nodes in place.
    path.validate();
    return path;
}

// Returns an empty text on success. Records are added to the document one at a time, so after a
// failure those read earlier are still in it, and the caller must not go on using it as a complete
// result.
template <typename Json>
QString readControllers(const Json& array, ProjectDocument& document, bool legacyKeys, QStringList* warnings)
{
    if (array.size() > kMaxControllers)
        return QStringLiteral("控制器数量超过工程容量。");
    const ControllerKeys& keys = legacyKeys ? kLegacyControllerKeys : kNativeControllerKeys;
    int accepted = 0;
    for (const auto& object : array) {
        if (!object.isObject())
            return QStringLiteral("控制器记录无效。");
        // For a legacy record a missing capacity costs only that record, which is skipped with a
        // warning. A native record without these values fails the range check in readController
        // and ends the whole read.
        if (legacyKeys && (!object.contains("port_n") || !object.contains("port_nmax"))) {
            if (warnings)
                warnings->append(
                    QStringLiteral("Skipped incomplete legacy controller record %1; port capacity is missing.")
                        .arg(accepted + 1));
            continue;
        }
        ControllerRecord record;
        if (auto error = readController(object, document, keys, legacyKeys, warnings, record))
            return *error;
        document.editableControllers().push_back(std::move(record));
        ++accepted;
    }
    return {};
}

} // namespace

std::optional<ColorList> decodeTimelineColors(const QtJsonView& frame, std::uint64_t lampCount, QString* error)
{
    return decodeTimeline(frame, lampCount, error);
}

std::optional<ColorList> decodeTimelineColors(const JsonView& frame, std::uint64_t lampCount, QString* error)
{
    return decodeTimeline(frame, lampCount, error);
}

// Copies the list's memory as it stands, so the layout of Color is part of the file format. A new
// member, another order or padding would break the files and decodeTimeline, which takes the five
// bytes by position.
void writeTimelineColors(QJsonObject& frame, const ColorList& colors)
{
    // Colour is packed at five bytes in the order red, green, blue, alpha, white.
    const QByteArray bytes(reinterpret_cast<const char*>(colors.data()), static_cast<qsizetype>(colors.size() * 5));
    frame.insert(key("colorEncoding"), key(kTimelineRgbaw));
    frame.insert(key("colors"), QString::fromLatin1(bytes.toBase64()));
}

std::optional<ColorList> decodeLegacyFrameColors(const QString& text, std::uint64_t lampCount, QString* error)
{
    QByteArray encoded = text.toLatin1();
    // The strict decoder stops at characters outside the base64 alphabet, so the line breaks of
    // wrapped text have to be removed first.
    encoded.replace('\r', QByteArray());
    encoded.replace('\n', QByteArray());
    const QByteArray bytes = decodeStrictBase64(encoded);
    // A lamp count this large cannot match any decoded length; report it saturated.
    const std::uint64_t expected = lampCount > std::numeric_limits<std::uint64_t>::max() / 4
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : lampCount * 4;
    if (static_cast<std::uint64_t>(bytes.size()) != expected) {
        writeError(error, QStringLiteral("Legacy frame has %1 decoded bytes; expected %2.").arg(bytes.size()).arg(expected));
        return std::nullopt;
    }
    ColorList colors(static_cast<std::size_t>(lampCount));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    for (std::size_t i = 0; i < colors.size(); ++i) {
        const std::uint8_t* lamp = data + i * 4;
        // Legacy bytes come as blue, green, red, white and hold no alpha, so the lamp is made
        // opaque. The bytes 1, 2, 3, 4 give red 3, green 2, blue 1, alpha 255 and white 4.
        colors[i] = Color{lamp[2], lamp[1], lamp[0], 255, lamp[3]};
    }
    return colors;
}

// Writes the byte order that decodeLegacyFrameColors reads. Alpha has no place in this form, so a
// colour with alpha 128 comes back with 255.
QString encodeLegacyFrameColors(const ColorList& colors)
{
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(colors.size() * 4));
    for (const Color& color : colors) {
        bytes.append(static_cast<char>(color.b));
        bytes.append(static_cast<char>(color.g));
        bytes.append(static_cast<char>(color.r));
        bytes.append(static_cast<char>(color.w));
    }
    return QString::fromLatin1(bytes.toBase64());
}

LightPoint readLightPointJson(const QtJsonView& object)
{
    return readLightPoint(object);
}

LightPoint readLightPointJson(const JsonView& object)
{
    return readLightPoint(object);
}

LightPoint readLegacyLightPointJson(const QJsonObject& object)
{
    LightPoint point;
    // The id is looked up under "NID" first and under "ID" when that holds neither text nor a
    // number.
    point.id = readJsonUInt64(object, key("NID"), key("ID"));
    point.x = readJsonDouble(object, key("X"), 0.0);
    point.y = readJsonDouble(object, key("Y"), 0.0);
    point.radius = readJsonDouble(object, key("Radius"), 0.5);
    if (point.radius <= 0.0)
        point.radius = 0.5;
    point.row = readJsonInt(object, key("FRow"), 0);
    point.column = readJsonInt(object, key("FCol"), 0);
    point.color = readColorJson(object.value(key("Color")), Color{});
    point.label = readJsonText(object, key("Text"));
    point.lampId = readJsonUInt64(object, key("LampId"));
    return point;
}

QJsonObject writeLightPointJson(const LightPoint& point)
{
    return QJsonObject{
        {key("id"), writeJsonUInt64(point.id)},
        {key("lampId"), writeJsonUInt64(point.lampId)},
        {key("x"), point.x},
        {key("y"), point.y},
        {key("radius"), point.radius},
        {key("row"), point.row},
        {key("column"), point.column},
        {key("color"), writeColorJson(point.color)},
        {key("label"), text(point.label)},
    };
}

LayerSettings readLayerSettingsJson(const QtJsonView& value)
{
    return readLayerSettings(value);
}

LayerSettings readLayerSettingsJson(const JsonView& value)
{
    return readLayerSettings(value);
}

QJsonObject writeLayerSettingsJson(const LayerSettings& settings)
{
    QJsonArray layers;
    for (const DesignLayer& layer : settings.layers)
        layers.append(writeDesignLayer(layer));
    // Version 1 is the only one readLayerSettings accepts, so raising it here means teaching the
    // reader the new number as well.
    return QJsonObject{
        {key("Version"), 1},
        {key("ActiveLampLayerId"), text(settings.activeLampLayerId)},
        {key("ShowImagesInAnimation"), settings.showImagesInAnimation},
        {key("IncludeImagesInVideo"), settings.includeImagesInVideo},
        {key("Layers"), layers},
    };
}

std::optional<BezierPath> readBezierPathJson(const QtJsonView& value)
{
    return readBezierPath(value);
}

std::optional<BezierPath> readBezierPathJson(const JsonView& value)
{
    return readBezierPath(value);
}

QJsonValue writeBezierPathJson(const std::optional<BezierPath>& path)
{
    if (!path)
        return QJsonValue(QJsonValue::Null);
    QJsonArray nodes;
    for (const BezierNode& node : path->nodes)
        nodes.append(QJsonObject{
            {key("X"), node.x},
            {key("Y"), node.y},
            {key("InX"), node.inX},
            {key("InY"), node.inY},
            {key("OutX"), node.outX},
            {key("OutY"), node.outY},
            {key("Kind"), node.kind},
        });
    // The lamp count is cast because QJsonValue has a constructor for qint64 but none for an
    // unsigned 64-bit integer.
    return QJsonObject{
        {key("Version"), 1},
        {key("Closed"), path->closed},
        {key("LampRadius"), path->lampRadius},
        {key("EdgeGap"), path->edgeGap},
        {key("FixedLampCount"), static_cast<qint64>(path->fixedLampCount)},
        {key("Nodes"), nodes},
    };
}

QString readControllersJson(const QtJsonView& array, ProjectDocument& document, bool legacyKeys,
                            QStringList* warnings)
{
    return readControllers(array, document, legacyKeys, warnings);
}

QString readControllersJson(const JsonView& array, ProjectDocument& document, bool legacyKeys,
                            QStringList* warnings)
{
    return readControllers(array, document, legacyKeys, warnings);
}

QJsonArray writeControllersJson(const ProjectDocument& document)
{
    QJsonArray array;
    for (const ControllerRecord& record : *document.controllers) {
        // A negative port count is raised to 0 before the cast, which would otherwise make the
        // loop below run almost without end.
        const std::size_t ports = static_cast<std::size_t>(std::max(record.portCount, 0));
        QJsonArray limits;
        // Pads the list with zeros up to the port count, because readPortLimits demands one entry
        // per port: three ports with the single limit 500 are written as 500, 0, 0. Routes get no
        // such padding and must already match the port count.
        for (std::size_t port = 0; port < ports; ++port)
            limits.append(port < record.portLampLimits.size() ? record.portLampLimits[port] : 0);
        QJsonArray routes;
        for (const std::vector<std::uint64_t>& route : record.portRoutes) {
            QJsonArray lampIds;
            for (std::uint64_t lampId : route)
                lampIds.append(writeJsonUInt64(lampId));
            routes.append(lampIds);
        }
        // These names repeat the ones in kNativeControllerKeys, so a renamed key has to be changed
        // in both places.
        array.append(QJsonObject{
            {key("portCapacityVersion"), 1},
            {key("portLampLimits"), limits},
            {key("key"), text(record.key)},
            {key("modelId"), text(record.modelId)},
            {key("modelName"), text(record.modelName)},
            {key("profileId"), text(record.profileId)},
            {key("chipName"), text(record.chipName)},
            {key("catalogRevision"), text(record.catalogRevision)},
            {key("controllerCode"), record.controllerCode},
            {key("chipCode"), record.chipCode},
            {key("timingClass"), record.timingClass},
            {key("portCount"), record.portCount},
            {key("maxPixelsPerPort"), record.maxPixelsPerPort},
            {key("maxPixelsTotal"), record.maxPixelsTotal},
            {key("sourceControllerNumber"), record.sourceControllerNumber},
            {key("portRoutes"), routes},
        });
    }
    return array;
}

QJsonObject legacyVideoExportDefaults()
{
    return QJsonObject{
        {key("AudioEnabled"), false},  {key("AudioFile"), QString()}, {key("AudioVolume"), 1.0},
        {key("AudioStart"), 0.0},      {key("AudioLoop"), false},     {key("LogoEnabled"), true},
        {key("LogoAnchor"), 3},        {key("LogoWidth"), 0.12},      {key("LogoOpacity"), 1.0},
        {key("LogoMargin"), 0.02},     {key("LogoX"), 0.0},           {key("LogoY"), 0.0},
        {key("Resolution"), 0},        {key("HigherQuality"), false}, {key("UseSoftwareLogo"), true},
    };
}

// Joins the first eight messages with line breaks and sums up the rest, so ten messages give eight
// lines and "... and 2 more error(s)". An empty list gives an empty text.
std::string formatValidationErrors(const std::vector<std::string>& messages)
{
    constexpr std::size_t shown = 8;
    std::string result;
    for (std::size_t i = 0; i < std::min(shown, messages.size()); ++i) {
        if (i > 0)
            result += '\n';
        result += messages[i];
    }
    if (messages.size() > shown)
        result += "\n... and " + std::to_string(messages.size() - shown) + " more error(s)";
    return result;
}

} // namespace orvane

#pragma once

// Small JSON codecs shared by the native, container and legacy project forms. Writers produce
// one exact shape; readers are tolerant (defaults for missing or mistyped values, range checks
// left to ProjectDocument::validate) except for design layers, Bezier paths, the controller list
// and frame colour payloads, which are checked while reading. 64-bit identities are written as
// decimal strings; readers accept strings and numbers.

#include "model/FramePayload.h"
#include "model/ProjectDocument.h"
#include "storage/JsonView.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane {

// The reading conventions, for either view of a JSON value (JsonView or QtJsonView); the
// functions below taking Qt objects and keys apply them to `object.value(key)`.

// A finite JSON number, else `fallback`.
template <typename Json>
double jsonNumber(const Json& value, double fallback)
{
    return value.isDouble() && std::isfinite(value.toDouble()) ? value.toDouble() : fallback;
}

// A number within the signed 32-bit range, truncated toward zero; else `fallback`.
template <typename Json>
std::int32_t jsonInt(const Json& value, std::int32_t fallback)
{
    const double number = jsonNumber(value, fallback);
    if (number < -2147483648.0 || number > 2147483647.0)
        return fallback;
    return static_cast<std::int32_t>(number); // truncates toward zero
}

// A whole JSON number within [minimum, maximum].
template <typename Json>
bool isWholeJsonNumber(const Json& value, double minimum, double maximum)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= minimum && number <= maximum && std::trunc(number) == number;
}

// Text read as QString::toULongLong in base 10 reads it (blanks around it, a plus sign and
// leading zeros allowed); 0 when it does not convert.
std::uint64_t parseIdentifierText(std::string_view text);

// An identifier: a decimal string, or a whole number from 1 to 2^53 - 1; 0 otherwise.
template <typename Json>
std::uint64_t jsonIdentifier(const Json& value)
{
    if (value.isString())
        return parseIdentifierText(value.utf8());
    if (isWholeJsonNumber(value, 1.0, 9'007'199'254'740'991.0)) // 2^53 - 1
        return static_cast<std::uint64_t>(value.toDouble());
    return 0;
}

// A JSON string as UTF-8, else empty.
template <typename Json>
std::string jsonText(const Json& value)
{
    return value.isString() ? value.toStdString() : std::string();
}

// A JSON boolean, else `fallback`.
template <typename Json>
bool jsonFlag(const Json& value, bool fallback)
{
    return value.isBool() ? value.toBool() : fallback;
}

double readJsonDouble(const QJsonObject& object, const QString& key, double fallback);
std::int32_t readJsonInt(const QJsonObject& object, const QString& key, std::int32_t fallback);
std::uint64_t readJsonUInt64(const QtJsonView& value);
std::uint64_t readJsonUInt64(const JsonView& value);
// `alternativeKey` is consulted only when `key` holds neither a string nor a number.
std::uint64_t readJsonUInt64(const QJsonObject& object, const QString& key, const QString& alternativeKey = {});
// A 64-bit identity as decimal text, the form every writer uses: JSON numbers are exact only up
// to 2^53.
QString writeJsonUInt64(std::uint64_t value);

// Calls `visit` with every element of a JSON array that is an object; other elements are skipped.
// Qt's values are visited as QJsonObject, views as views.
template <typename Array, typename Visit>
void forEachJsonObject(const Array& array, Visit&& visit)
{
    if constexpr (std::is_same_v<Array, QJsonValue>) {
        for (const QJsonValue& element : array.toArray())
            if (element.isObject())
                visit(element.toObject());
    } else {
        for (const auto& element : array)
            if (element.isObject())
                visit(element);
    }
}

std::string readJsonText(const QJsonObject& object, const QString& key);
bool readJsonFlag(const QJsonObject& object, const QString& key, bool fallback);

// Colour object {"red", "green", "blue", "alpha", "white"}, or a number read as 0xAARRGGBB.
Color readColorJson(const QtJsonView& value, Color fallback);
Color readColorJson(const JsonView& value, Color fallback);
QJsonObject writeColorJson(Color color);

// Frame colours of the native form: "colorEncoding" and "colors" (base64) inside a frame object.
// No value on failure, with the reason in *error when given.
std::optional<ColorList> decodeTimelineColors(const QtJsonView& frame, std::uint64_t lampCount,
                                              QString* error = nullptr);
std::optional<ColorList> decodeTimelineColors(const JsonView& frame, std::uint64_t lampCount,
                                              QString* error = nullptr);
// Writes both keys with five bytes a lamp (red, green, blue, alpha, white).
void writeTimelineColors(QJsonObject& frame, const ColorList& colors);

// Frame colours of the legacy form: base64 of blue, green, red, white per lamp; alpha is 255.
std::optional<ColorList> decodeLegacyFrameColors(const QString& text, std::uint64_t lampCount,
                                                 QString* error = nullptr);
QString encodeLegacyFrameColors(const ColorList& colors);

LightPoint readLightPointJson(const QtJsonView& object);
LightPoint readLightPointJson(const JsonView& object);
LightPoint readLegacyLightPointJson(const QJsonObject& object);
QJsonObject writeLightPointJson(const LightPoint& point);

// Design layers with their embedded reference images; throws std::invalid_argument.
LayerSettings readLayerSettingsJson(const QtJsonView& value);
LayerSettings readLayerSettingsJson(const JsonView& value);
QJsonObject writeLayerSettingsJson(const LayerSettings& settings);

// Missing or null is no path; a path that is read must pass BezierPath::validate.
// Throws std::invalid_argument.
std::optional<BezierPath> readBezierPathJson(const QtJsonView& value);
std::optional<BezierPath> readBezierPathJson(const JsonView& value);
QJsonValue writeBezierPathJson(const std::optional<BezierPath>& path);

// Appends the controllers of `array` to the document; with legacy keys, routes missing from a
// record come from the lines named by "graphid<port>", so lines and LampIds must be read first.
// Returns the first fault's message (records read before it stay appended), or empty text.
QString readControllersJson(const QtJsonView& array, ProjectDocument& document, bool legacyKeys,
                            QStringList* warnings = nullptr);
QString readControllersJson(const JsonView& array, ProjectDocument& document, bool legacyKeys,
                            QStringList* warnings = nullptr);
QJsonArray writeControllersJson(const ProjectDocument& document);

// The fixed video-export object that the legacy form carries.
QJsonObject legacyVideoExportDefaults();

// At most eight messages, one a line, then "... and N more error(s)".
std::string formatValidationErrors(const std::vector<std::string>& messages);

} // namespace orvane

#pragma once

// Small JSON codecs shared by the native, container and legacy project forms. Writers produce
// one exact shape; readers are tolerant (defaults for missing or mistyped values, range checks
// left to ProjectDocument::validate) except for design layers, Bezier paths, the controller list
// and frame colour payloads, which are checked while reading. 64-bit identities are written as
// decimal strings; readers accept strings and numbers.

#include "model/ProjectDocument.h"
#include "storage/FramePayload.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A finite JSON number, else `fallback`.
double readJsonDouble(const QJsonObject& object, const QString& key, double fallback);
// A number within the signed 32-bit range, truncated toward zero; else `fallback`.
std::int32_t readJsonInt(const QJsonObject& object, const QString& key, std::int32_t fallback);
// An identifier: a decimal string, or a whole number from 1 to 2^53 - 1; 0 otherwise.
std::uint64_t readJsonUInt64(const QJsonValue& value);
// `alternativeKey` is consulted only when `key` holds neither a string nor a number.
std::uint64_t readJsonUInt64(const QJsonObject& object, const QString& key, const QString& alternativeKey = {});
// A 64-bit identity as decimal text, the form every writer uses: JSON numbers are exact only up
// to 2^53.
QString writeJsonUInt64(std::uint64_t value);

// Calls `visit` with every element of a JSON array that is an object; other elements are skipped.
template <typename Visit>
void forEachJsonObject(const QJsonValue& array, Visit&& visit)
{
    for (const QJsonValue& element : array.toArray())
        if (element.isObject())
            visit(element.toObject());
}

// A JSON string as UTF-8, else empty.
std::string readJsonText(const QJsonObject& object, const QString& key);
// A JSON boolean, else `fallback`.
bool readJsonFlag(const QJsonObject& object, const QString& key, bool fallback);

// Colour object {"red", "green", "blue", "alpha", "white"}, or a number read as 0xAARRGGBB.
Color readColorJson(const QJsonValue& value, Color fallback);
QJsonObject writeColorJson(Color color);

// Frame colours of the native form: "colorEncoding" and "colors" (base64) inside a frame object.
// No value on failure, with the reason in *error when given.
std::optional<ColorList> decodeTimelineColors(const QJsonObject& frame, std::uint64_t lampCount,
                                              QString* error = nullptr);
// Writes both keys with five bytes a lamp (red, green, blue, alpha, white).
void writeTimelineColors(QJsonObject& frame, const ColorList& colors);

// Frame colours of the legacy form: base64 of blue, green, red, white per lamp; alpha is 255.
std::optional<ColorList> decodeLegacyFrameColors(const QString& text, std::uint64_t lampCount,
                                                 QString* error = nullptr);
QString encodeLegacyFrameColors(const ColorList& colors);

LightPoint readLightPointJson(const QJsonObject& object);
LightPoint readLegacyLightPointJson(const QJsonObject& object);
QJsonObject writeLightPointJson(const LightPoint& point);

// Design layers with their embedded reference images; throws std::invalid_argument.
LayerSettings readLayerSettingsJson(const QJsonValue& value);
QJsonObject writeLayerSettingsJson(const LayerSettings& settings);

// Missing or null is no path; a path that is read must pass BezierPath::validate.
// Throws std::invalid_argument.
std::optional<BezierPath> readBezierPathJson(const QJsonValue& value);
QJsonValue writeBezierPathJson(const std::optional<BezierPath>& path);

// Appends the controllers of `array` to the document; with legacy keys, routes missing from a
// record come from the lines named by "graphid<port>", so lines and LampIds must be read first.
// Returns the first fault's message (records read before it stay appended), or empty text.
QString readControllersJson(const QJsonArray& array, ProjectDocument& document, bool legacyKeys,
                            QStringList* warnings = nullptr);
QJsonArray writeControllersJson(const ProjectDocument& document);

// The fixed video-export object that the legacy form carries.
QJsonObject legacyVideoExportDefaults();

// At most eight messages, one a line, then "... and N more error(s)".
std::string formatValidationErrors(const std::vector<std::string>& messages);

} // namespace orvane

#pragma once

// The legacy project form (".vd"): a JSON form with key names of its own. It cannot hold
// everything the model holds, so files written here also carry a "QtNative" block: the complete
// native document, compressed, plus a SHA-256 of the legacy fields. While that hash still matches,
// a reader takes the native document; once the legacy fields were edited elsewhere, they win.

#include "storage/ProjectFile.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace orvane {

// Imports a legacy top-level object. Every result has fromLegacyForm set and empty metadata.
// Throws for malformed design layers or curves and for an exhausted lamp identity range.
ProjectLoadResult readLegacyProjectJson(const QJsonObject& object);

// The legacy top-level object for `document`, started from `base` (the object the project was
// opened from, or empty) so keys, lines, lamps and controllers the model does not hold survive.
// `path` only fills the canvas's file entries. No "QtNative" block. Throws std::invalid_argument
// when the document does not fit the form.
QJsonObject writeLegacyProjectJson(const ProjectDocument& document, const QString& path, const QJsonObject& base);

// SHA-256 of the object's compact JSON text, as 64 lower-case hexadecimal digits.
QString legacyJsonSha256(const QJsonObject& object);

// The "QtNative" block: `nativeDocument` compressed, with the hash of `legacyObject`.
QJsonObject makeQtNativeBlock(const QJsonObject& nativeDocument, const QJsonObject& legacyObject);
// The same from the native document's compact JSON text.
QJsonObject makeQtNativeBlock(const QByteArray& nativeDocumentText, const QJsonObject& legacyObject);

// The native document of the object's "QtNative" block when that block is current (well formed
// and its hash matches the rest of the object); nothing otherwise.
std::optional<QJsonObject> readQtNativeDocument(const QJsonObject& object);

} // namespace orvane

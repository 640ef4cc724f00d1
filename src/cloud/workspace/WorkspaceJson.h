#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringView>

namespace orvane {

// Reading service records the same way on every screen of the workspace. Pure and safe from any
// thread; the label functions follow the interface language.

// The value as text: a string unchanged, a whole number in plain digits, any other number in its
// shortest round-trip form, a flag as "true" or "false", an array or object as the empty text;
// `fallback` only for a missing key or null.
QString jsonFieldText(const QJsonObject& object, QStringView key, const QString& fallback = {});
// The value when it is an object, else an empty one.
QJsonObject jsonFieldObject(const QJsonObject& object, QStringView key);
// Only the JSON value true counts: "true", 1, null and a missing key are false.
bool jsonFieldBool(const QJsonObject& object, QStringView key);
QString yesNoText(bool value);
// The word for an asset kind, a processing state or a review state; other keys unchanged.
QString cloudKindStatusLabel(const QString& key);
// The interface text for an English label the service sends.
QString localizeCloudLabel(const QString& label);
// 1536 → "1.5 KB"; negative counts as 0.
QString formatByteSize(qint64 bytes);
// The last path component of a name the service sent ("/" and "\" both separate); `fallback`
// when that is empty, "." or "..".
QString safeDownloadFileName(const QString& name, const QString& fallback);

} // namespace orvane

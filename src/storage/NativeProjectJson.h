#pragma once

#include "storage/ProjectFile.h"

#include <QJsonObject>

namespace orvane {

inline constexpr int kProjectSchemaVersion = 9;

// The whole project as the native JSON form; frames are included only with `includeTimeline`.
QJsonObject writeProjectJson(const ProjectDocument& document, bool includeTimeline);
// Reads schemas 1 to 9; may throw for malformed layers, curves or animation data.
ProjectLoadResult readProjectJson(const QJsonObject& object);
// As readProjectJson, with every standard exception turned into a failed result.
ProjectLoadResult readProjectJsonSafely(const QJsonObject& object);

} // namespace orvane

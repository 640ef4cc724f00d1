#pragma once

#include "storage/JsonView.h"
#include "storage/ProjectFile.h"

#include <QJsonObject>

#include <optional>

namespace orvane {

inline constexpr int kProjectSchemaVersion = 9;

// The whole project as the native JSON form; frames are included only with `includeTimeline`.
QJsonObject writeProjectJson(const ProjectDocument& document, bool includeTimeline);
// Reads schemas 1 to 9; may throw for malformed layers, curves or animation data. A value that is
// not an object reads as an empty one.
ProjectLoadResult readProjectJson(const QtJsonView& object);
ProjectLoadResult readProjectJson(const JsonView& object);
// As readProjectJson, with every standard exception turned into a failed result.
ProjectLoadResult readProjectJsonSafely(const QtJsonView& object);
ProjectLoadResult readProjectJsonSafely(const JsonView& object);
// As readProjectJsonSafely without its last step, the validation, for a caller that validates the
// finished document itself and, on any failure, asks projectValidationFailure of the document as
// read, whose failure the reader would have given first.
ProjectLoadResult readProjectJsonUnvalidated(const JsonView& object);
// The reader's failure text for a document that does not validate, or nothing.
std::optional<QString> projectValidationFailure(const ProjectDocument& document);

} // namespace orvane

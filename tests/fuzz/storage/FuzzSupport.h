#pragma once

// Shared pieces of the project file fuzz targets: each target feeds one reader and then touches
// everything a successful read produced, so lazy work (frame blocks on disk) is reached too.

#include "model/ProjectDocument.h"

#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::fuzz {

// The input as a JSON object, or nothing when it is not one.
std::optional<QJsonObject> parseObject(const std::uint8_t* data, std::size_t size);

// Writes the input to a file with the given name in a folder that lives as long as the process.
QString writeInput(const std::uint8_t* data, std::size_t size, const QString& name);

// Reads every frame's colours and writes the document back in the native form; read failures
// that a caller would report are caught.
void exercise(const ProjectDocument& document);

} // namespace orvane::fuzz

#pragma once

#include "model/ProjectDocument.h"
#include "model/SamplingProfile.h"

#include <QString>

#include <optional>

namespace orvane {

// Reads a mapping file: a template configuration written by exportTemplateBitmap, or a legacy
// layout file (canvas placement and lamps by controller, port and lamp number). It must describe
// exactly the document's line lamps (same lamps, order and positions) and, for a configuration
// whose picture is present, that very picture. Returns the sampling profile that samples through
// the mapping; empty on failure, with the reason in *error in Chinese, or in English when
// `english` is set. Never throws.
std::optional<SamplingProfile> loadTemplateMappingFile(const ProjectDocument& document, const QString& path,
                                                       QString* error = nullptr, bool english = false);

} // namespace orvane

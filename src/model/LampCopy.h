#pragma once

#include "model/LightGraph.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class ProjectDocument;

// Copies the selected lamps into one new line (copy set) or moves, rotates and mirrors them in
// place (copy clear). Mirroring is across the vertical through the selection's centre, then the
// rotation about that centre, then the offset.
void copyLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document, bool copy, double dx,
               double dy, double angleDegrees, bool mirror);
// Removes the selected lamps, their port routes and the lines left empty.
void deleteLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document);
// Appends copies of clipboard lines with new line and lamp identities.
void pasteLines(const std::vector<LightGraph>& clipboard, ProjectDocument& document);

std::optional<std::string> tryCopyLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document,
                                        bool copy, double dx, double dy, double angleDegrees, bool mirror);
std::optional<std::string> tryDeleteLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document);
std::optional<std::string> tryPasteLines(const std::vector<LightGraph>& clipboard, ProjectDocument& document);

} // namespace orvane

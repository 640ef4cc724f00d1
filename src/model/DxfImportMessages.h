#pragma once

#include <QString>

#include <string>

namespace orvane {

// Turns an English text of the DXF importer into the user's language through a fixed rule table;
// texts no rule knows become a general error or note.
QString translateDxfImportError(const std::string& text, bool english, bool isNote);

} // namespace orvane

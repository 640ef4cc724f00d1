#pragma once

#include <QString>

namespace orvane {

// The one rule for tool tips: a text that Qt would read as markup is escaped so that it shows
// literally; every other text stays byte for byte (its spaces and line breaks included).
QString plainToolTip(const QString& text);

} // namespace orvane

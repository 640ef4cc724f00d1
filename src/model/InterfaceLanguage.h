#pragma once

#include <QLocale>
#include <QString>

namespace orvane {

// The process-wide interface language: false (Chinese) at start, set by the workbench's language
// switch, never stored. Safe from any thread.
bool isEnglishUi();
// Also makes the interface's locale the default one, so numbers, sizes, dates and file type names
// that Qt formats come out in the interface's language.
void setEnglishUi(bool english);

// The text of the interface language, from UTF-8.
QString interfaceText(const char* chinese, const char* english);
// The same for a text whose English row is in the interface's compiled-in text table (the one the
// workbench reads): `chinese` unchanged when the interface is Chinese or the table has no row.
// Placeholders are filled in afterwards. Safe from any thread.
QString interfaceText(const char* chinese);

// The locale of the interface language: Chinese (China) or English (United States).
QLocale interfaceLocale();

} // namespace orvane

#pragma once

namespace orvane {

// Qt's own texts (standard buttons, file dialogs) in the interface language: Chinese from the
// system's Qt translations, or Qt's built-in English. Later calls switch; a missing translation
// file leaves Qt's English.
void useQtTranslations(bool english);

} // namespace orvane

#pragma once

#include <QString>

namespace orvane {

// A text as it reaches the user, in the interface's language: the one step between what the
// program says and the status line, a message box or a cloud page that shows it. The program says
// things in Chinese, and its file readers in the English of the file formats as well; a text of
// either is found among the rows of the compiled-in text tables and given in the other language
// when the interface speaks it (English is read back only through the interface's own table, which
// holds the readers' texts: English that a service or a user wrote stays as it came). A text filled in from a row's template is found by the template
// and filled again from the other language's, its arguments kept as they are, except a reason that
// follows a colon or a line break, which is itself shown the same way. A text without a row is read
// line by line, and a line without a row stays as it is. Texts already in the interface's language
// come back unchanged. Safe from any thread.
QString shownText(const QString& text);
// The same in the language given rather than the interface's.
QString shownText(const QString& text, bool english);

// Whether a row of the text tables, in either language, gives `text` (a template's filled in too).
bool hasTextRow(const QString& text);

// As shownText, preferring the cloud interface's rows where both tables have a text.
QString shownCloudText(const QString& text);

} // namespace orvane

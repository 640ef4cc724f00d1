#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace orvane {

// The modal boxes and file choices of the export dialogs, handed in by their opener (the
// program's prompter, or a script in tests). Every text is shown as plain text.
struct ExportPrompts {
    enum class Level { Information, Warning, Critical };

    std::function<void(QWidget* parent, Level level, const QString& title, const QString& text)> notify;
    // Yes and No, No preselected; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> askYesNo;
    // Yes and Cancel, Cancel preselected; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> askYesCancel;
    // The chosen path, or empty when cancelled.
    std::function<QString(QWidget* parent, const QString& caption, const QString& start, const QString& filter)>
        saveFileName;
    std::function<QString(QWidget* parent, const QString& caption, const QString& start, const QString& filter)>
        openFileName;
};

} // namespace orvane

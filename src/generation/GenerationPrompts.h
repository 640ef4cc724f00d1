#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace orvane {

// The boxes and choosers the generation dialogs ask through, so an opener can route them (the
// main window's prompter) and tests can answer them. Every text is shown as plain text.
struct GenerationPrompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    // Yes and No, No preselected; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
    // An existing file; empty when the user cancels.
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter)> openFileName;
    // A file name to write; empty when the user cancels. `selectedFilter` receives the filter the
    // user left selected.
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter, QString* selectedFilter)>
        saveFileName;
    std::function<std::optional<int>(QWidget* parent, const QString& title, const QString& label, int value,
                                     int minimum, int maximum)>
        inputInteger;
    // A valid colour, or nothing when the user cancels.
    std::function<std::optional<QColor>(QWidget* parent, const QColor& initial, const QString& title)> chooseColor;
    std::function<std::optional<QFont>(QWidget* parent, const QFont& initial)> chooseFont;
};

// Real modal dialogs for every prompt.
GenerationPrompts widgetGenerationPrompts();

} // namespace orvane

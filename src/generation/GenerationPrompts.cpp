/*
 * Supplies Qt's own modal dialogs as the implementation of the prompt set. The lambdas capture
 * nothing, so the returned struct can be copied and kept freely, and each call blocks its caller
 * until the user has answered. Cancelling is reported through the return value.
 */
#include "generation/GenerationPrompts.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QFontDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace orvane {

GenerationPrompts widgetGenerationPrompts()
{
    GenerationPrompts prompts;
    prompts.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
        // Without this Qt guesses the format, and a text that looks like markup would be rendered
        // instead of shown literally.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    prompts.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(QMessageBox::No);
        // Esc or closing the box does not give Yes, so it counts as a refusal.
        return box.exec() == QMessageBox::Yes;
    };
    prompts.openFileName = [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    };
    prompts.saveFileName = [](QWidget* parent, const QString& caption, const QString& filter,
                              QString* selectedFilter) {
        // The filter pointer is passed through, so a filter already in it is preselected; Qt
        // itself asks before an existing file is chosen.
        return QFileDialog::getSaveFileName(parent, caption, QString(), filter, selectedFilter);
    };
    prompts.inputInteger = [](QWidget* parent, const QString& title, const QString& label, int value, int minimum,
                              int maximum) -> std::optional<int> {
        // getInt returns the starting value on cancel, so this flag alone tells a cancel from an
        // accepted default.
        bool ok = false;
        const int number = QInputDialog::getInt(parent, title, label, value, minimum, maximum, 1, &ok);
        return ok ? std::optional<int>(number) : std::nullopt;
    };
    prompts.chooseColor = [](QWidget* parent, const QColor& initial, const QString& title) -> std::optional<QColor> {
        const QColor chosen = QColorDialog::getColor(initial, parent, title);
        // A cancelled colour dialog returns an invalid colour.
        return chosen.isValid() ? std::optional<QColor>(chosen) : std::nullopt;
    };
    prompts.chooseFont = [](QWidget* parent, const QFont& initial) -> std::optional<QFont> {
        bool ok = false;
        // On cancel the initial font comes back, so the result depends on the flag here too.
        const QFont font = QFontDialog::getFont(&ok, initial, parent);
        return ok ? std::optional<QFont>(font) : std::nullopt;
    };
    return prompts;
}

} // namespace orvane

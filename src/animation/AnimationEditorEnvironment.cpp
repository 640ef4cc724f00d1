/*
 * Supplies the editor's prompts as real Qt dialogs, gathered in a struct of callbacks that a
 * caller can fill differently. The dialogs are modal and return after the user has answered. The
 * callbacks capture nothing, so the returned struct depends on no object made here. Text and
 * colour prompts report a cancel as nullopt.
 */
#include "animation/AnimationEditorEnvironment.h"

#include <QColorDialog>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace orvane {

namespace {

// Every text of the boxes comes from the editor or from files; none is markup.
void showBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton preselected, bool* yes)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // The preselected button answers the Enter key, so askYesNo passes No and a stray key press
    // confirms nothing.
    box.setDefaultButton(preselected);
    // exec runs an event loop of its own, so callers should fetch pointers into the document again
    // afterwards.
    const int answer = box.exec();
    if (yes)
        *yes = answer == QMessageBox::Yes;
}

} // namespace

AnimationEditorPrompts widgetAnimationEditorPrompts()
{
    AnimationEditorPrompts prompts;
    prompts.askYesNo = [](QWidget* parent, const QString& title, const QString& text) {
        bool yes = false;
        showBox(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, &yes);
        return yes;
    };
    prompts.warning = [](QWidget* parent, const QString& title, const QString& text) {
        showBox(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok, nullptr);
    };
    prompts.inputText = [](QWidget* parent, const QString& title, const QString& label,
                           const QString& initial) -> std::optional<QString> {
        bool ok = false;
        const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
        // The flag separates a cancel from an empty text that was accepted.
        return ok ? std::optional<QString>(text) : std::nullopt;
    };
    prompts.openFileNames = [](QWidget* parent, const QString& caption, const QString& filter) {
        // A cancelled chooser gives an empty list.
        return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
    };
    prompts.openFileName = [](QWidget* parent, const QString& caption) {
        return QFileDialog::getOpenFileName(parent, caption);
    };
    prompts.existingDirectory = [](QWidget* parent, const QString& caption) {
        return QFileDialog::getExistingDirectory(parent, caption, QString(), QFileDialog::ShowDirsOnly);
    };
    prompts.chooseColor = [](QWidget* parent, const QColor& initial, const QString& title) -> std::optional<QColor> {
        const QColor chosen = QColorDialog::getColor(initial, parent, title, QColorDialog::ShowAlphaChannel);
        // QColorDialog reports a cancel as an invalid colour, which is turned into nullopt here.
        return chosen.isValid() ? std::optional<QColor>(chosen) : std::nullopt;
    };
    prompts.runDialog = [](QDialog& dialog) { return dialog.exec(); };
    prompts.paletteDialogPrompts = [] { return widgetGenerationPrompts(); };
    return prompts;
}

} // namespace orvane

/*
 * Implements the prompts on top of Qt's dialogs. The four shorthands confirm, information, warning
 * and critical each build a MessageRequest and pass it to the virtual message(), so a prompter
 * that overrides message() answers them too. WidgetPrompter turns each request into a modal dialog
 * and blocks until the user has answered. Cancelled text, number and item inputs come back as
 * nullopt, cancelled file choices as an empty string.
 */
#include "shell/Prompter.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>

namespace orvane {

Prompter::~Prompter() = default;

// This fallback leaves the caller's selected filter untouched, so a prompter that cannot tell the
// filter need only implement saveFileName.
QString Prompter::saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                         const QString& filter, QString*)
{
    return saveFileName(parent, caption, directory, filter);
}

bool Prompter::confirm(QWidget* parent, const QString& title, const QString& text)
{
    // The request is filled by position, so the values must follow the field order of
    // MessageRequest: icon, title, text, details, buttons, default button, OK caption. Any answer
    // other than Yes counts as a refusal.
    return message(parent, MessageRequest{QMessageBox::Question, title, text, {}, QMessageBox::Yes | QMessageBox::No,
                                          QMessageBox::No, {}})
           == QMessageBox::Yes;
}

void Prompter::information(QWidget* parent, const QString& title, const QString& text)
{
    message(parent, MessageRequest{QMessageBox::Information, title, text, {}, QMessageBox::Ok, QMessageBox::Ok, {}});
}

void Prompter::warning(QWidget* parent, const QString& title, const QString& text)
{
    message(parent, MessageRequest{QMessageBox::Warning, title, text, {}, QMessageBox::Ok, QMessageBox::Ok, {}});
}

void Prompter::critical(QWidget* parent, const QString& title, const QString& text)
{
    message(parent, MessageRequest{QMessageBox::Critical, title, text, {}, QMessageBox::Ok, QMessageBox::Ok, {}});
}

QMessageBox::StandardButton WidgetPrompter::message(QWidget* parent, const MessageRequest& request)
{
    QMessageBox box(request.icon, request.title, request.text, request.buttons, parent);
    // Without this Qt guesses the format, and text that looks like markup would be rendered as
    // such.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(request.defaultButton);
    if (!request.detailedText.isEmpty())
        box.setDetailedText(request.detailedText);
    // button() gives null when the request offers no OK button, and the caption is then ignored.
    if (!request.okText.isEmpty())
        if (QAbstractButton* ok = box.button(QMessageBox::Ok))
            ok->setText(request.okText);
    // The box has only standard buttons, so the number exec() returns is the StandardButton that
    // was chosen.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

std::optional<QString> WidgetPrompter::inputText(QWidget* parent, const QString& title, const QString& label,
                                                 const QString& initial)
{
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    // The flag, not the text, tells a cancel: an empty text that the user accepted is still a
    // value.
    return ok ? std::optional<QString>(text) : std::nullopt;
}

std::optional<int> WidgetPrompter::inputInteger(QWidget* parent, const QString& title, const QString& label, int value,
                                                int minimum, int maximum, int step)
{
    bool ok = false;
    const int number = QInputDialog::getInt(parent, title, label, value, minimum, maximum, step, &ok);
    // On cancel getInt returns the initial value, which looks like a real answer, so the flag
    // decides.
    return ok ? std::optional<int>(number) : std::nullopt;
}

std::optional<QString> WidgetPrompter::inputItem(QWidget* parent, const ItemRequest& request)
{
    // Built by hand rather than with QInputDialog::getItem, which offers no way to set the object
    // name or the button captions.
    QInputDialog dialog(parent);
    dialog.setObjectName(request.objectName);
    dialog.setWindowTitle(request.title);
    dialog.setLabelText(request.label);
    dialog.setComboBoxItems(request.items);
    // The user can only pick from the list, not type an entry of their own.
    dialog.setComboBoxEditable(false);
    // front() needs a non-empty list.
    if (!request.items.isEmpty())
        dialog.setTextValue(request.items.front());
    if (!request.okText.isEmpty())
        dialog.setOkButtonText(request.okText);
    if (!request.cancelText.isEmpty())
        dialog.setCancelButtonText(request.cancelText);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.textValue();
}

QString WidgetPrompter::openFileName(QWidget* parent, const QString& caption, const QString& directory,
                                     const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, caption, directory, filter);
}

QString WidgetPrompter::saveFileName(QWidget* parent, const QString& caption, const QString& directory,
                                     const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, caption, directory, filter);
}

QString WidgetPrompter::existingDirectory(QWidget* parent, const QString& caption, const QString& directory)
{
    return QFileDialog::getExistingDirectory(parent, caption, directory);
}

QString WidgetPrompter::saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                               const QString& filter, QString* selectedFilter)
{
    // Qt accepts a null `selectedFilter`; otherwise the filter it names on entry is preselected.
    return QFileDialog::getSaveFileName(parent, caption, directory, filter, selectedFilter);
}

} // namespace orvane

#include "shell/WidgetPrompter.h"

#include <QAbstractButton>
#include <QColorDialog>
#include <QFileDialog>
#include <QFontDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <array>
#include <utility>

namespace orvane {

namespace {

QMessageBox::Icon boxIcon(PromptIcon icon)
{
    switch (icon) {
    case PromptIcon::None:
        return QMessageBox::NoIcon;
    case PromptIcon::Information:
        return QMessageBox::Information;
    case PromptIcon::Warning:
        return QMessageBox::Warning;
    case PromptIcon::Critical:
        return QMessageBox::Critical;
    case PromptIcon::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

constexpr std::array<std::pair<PromptButton, QMessageBox::StandardButton>, 10> kButtons{{
    {PromptButton::Ok, QMessageBox::Ok},
    {PromptButton::Cancel, QMessageBox::Cancel},
    {PromptButton::Yes, QMessageBox::Yes},
    {PromptButton::No, QMessageBox::No},
    {PromptButton::Save, QMessageBox::Save},
    {PromptButton::Discard, QMessageBox::Discard},
    {PromptButton::Close, QMessageBox::Close},
    {PromptButton::Retry, QMessageBox::Retry},
    {PromptButton::Abort, QMessageBox::Abort},
    {PromptButton::Ignore, QMessageBox::Ignore},
}};

QMessageBox::StandardButton boxButton(PromptButton button)
{
    for (const auto& [ours, box] : kButtons) {
        if (ours == button)
            return box;
    }
    return QMessageBox::NoButton;
}

QMessageBox::StandardButtons boxButtons(PromptButtons buttons)
{
    QMessageBox::StandardButtons result;
    for (const auto& [ours, box] : kButtons) {
        if (buttons.testFlag(ours))
            result |= box;
    }
    return result;
}

// A box closed without a button (Escape where no Cancel is offered) answers None.
PromptButton promptButton(int answer)
{
    for (const auto& [ours, box] : kButtons) {
        if (box == answer)
            return ours;
    }
    return PromptButton::None;
}

} // namespace

PromptButton WidgetPrompter::message(QWidget* parent, const MessageRequest& request)
{
    QMessageBox box(boxIcon(request.icon), request.title, request.text, boxButtons(request.buttons), parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(boxButton(request.defaultButton));
    if (!request.detailedText.isEmpty())
        box.setDetailedText(request.detailedText);
    if (!request.okText.isEmpty())
        if (QAbstractButton* ok = box.button(QMessageBox::Ok))
            ok->setText(request.okText);
    return promptButton(box.exec());
}

std::optional<QString> WidgetPrompter::inputText(QWidget* parent, const QString& title, const QString& label,
                                                 const QString& initial)
{
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    return ok ? std::optional<QString>(text) : std::nullopt;
}

std::optional<QString> WidgetPrompter::inputMultiLineText(QWidget* parent, const QString& title, const QString& label,
                                                          const QString& initial)
{
    bool ok = false;
    const QString text = QInputDialog::getMultiLineText(parent, title, label, initial, &ok);
    return ok ? std::optional<QString>(text) : std::nullopt;
}

std::optional<int> WidgetPrompter::inputInteger(QWidget* parent, const QString& title, const QString& label, int value,
                                                int minimum, int maximum, int step)
{
    bool ok = false;
    const int number = QInputDialog::getInt(parent, title, label, value, minimum, maximum, step, &ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

std::optional<QString> WidgetPrompter::inputItem(QWidget* parent, const ItemRequest& request)
{
    QInputDialog dialog(parent);
    dialog.setObjectName(request.objectName);
    dialog.setWindowTitle(request.title);
    dialog.setLabelText(request.label);
    dialog.setComboBoxItems(request.items);
    dialog.setComboBoxEditable(false);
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

QStringList WidgetPrompter::openFileNames(QWidget* parent, const QString& caption, const QString& directory,
                                          const QString& filter)
{
    return QFileDialog::getOpenFileNames(parent, caption, directory, filter);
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
    return QFileDialog::getSaveFileName(parent, caption, directory, filter, selectedFilter);
}

std::optional<QColor> WidgetPrompter::chooseColor(QWidget* parent, const QColor& initial, const QString& title,
                                                  bool alpha)
{
    const QColor chosen = QColorDialog::getColor(initial, parent, title,
                                                 alpha ? QColorDialog::ShowAlphaChannel : QColorDialog::ColorDialogOptions());
    return chosen.isValid() ? std::optional<QColor>(chosen) : std::nullopt;
}

std::optional<QFont> WidgetPrompter::chooseFont(QWidget* parent, const QFont& initial)
{
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, initial, parent);
    return ok ? std::optional<QFont>(font) : std::nullopt;
}

int WidgetPrompter::runDialog(QDialog& dialog)
{
    return dialog.exec();
}

} // namespace orvane

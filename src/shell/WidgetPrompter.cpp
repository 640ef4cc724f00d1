#include "shell/WidgetPrompter.h"

#include <QAbstractButton>
#include <QColorDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeDatabase>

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

// Tells a file's type and icon from its name and kind alone. Qt's own provider reads a file whose
// name says nothing, on the GUI thread, and a special file (a kernel log, a pipe) may never answer.
class NameOnlyIconProvider final : public QFileIconProvider {
public:
    using QFileIconProvider::icon;

    QIcon icon(const QFileInfo& info) const override
    {
        if (info.isRoot())
            return icon(Drive);
        return icon(info.isDir() ? Folder : File);
    }

    QString type(const QFileInfo& info) const override
    {
        // Qt's answer reads the content of files only.
        if (!info.isFile())
            return QFileIconProvider::type(info);
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
};

// Starts where Qt's own getters would: in `start` when it is a folder, else in its folder with its
// name proposed.
void startAt(QFileDialog& dialog, const QString& start)
{
    if (start.isEmpty())
        return;
    const QFileInfo info(start);
    if (info.isDir()) {
        dialog.setDirectory(info.absoluteFilePath());
        return;
    }
    if (info.absoluteDir().exists())
        dialog.setDirectory(info.absolutePath());
    dialog.selectFile(info.fileName());
}

struct FileRequest {
    QString caption;
    QString start;
    QString filter;
    QFileDialog::FileMode mode = QFileDialog::ExistingFile;
    QFileDialog::AcceptMode accept = QFileDialog::AcceptOpen;
    QString* selectedFilter = nullptr;
};

// The chosen paths, none when cancelled. Always Qt's own dialog, so that its list asks our provider,
// which is in place before the dialog lists anything.
QStringList chooseFiles(QWidget* parent, const FileRequest& request)
{
    NameOnlyIconProvider icons;
    QFileDialog dialog(parent, request.caption, QString(), request.filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setIconProvider(&icons);
    dialog.setSupportedSchemes({QStringLiteral("file")});
    dialog.setFileMode(request.mode);
    dialog.setAcceptMode(request.accept);
    if (request.mode == QFileDialog::Directory)
        dialog.setOption(QFileDialog::ShowDirsOnly);
    if (request.selectedFilter != nullptr && !request.selectedFilter->isEmpty())
        dialog.selectNameFilter(*request.selectedFilter);
    startAt(dialog, request.start);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    if (request.selectedFilter != nullptr)
        *request.selectedFilter = dialog.selectedNameFilter();
    return dialog.selectedFiles();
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
    return chooseFiles(parent, {caption, directory, filter}).value(0);
}

QStringList WidgetPrompter::openFileNames(QWidget* parent, const QString& caption, const QString& directory,
                                          const QString& filter)
{
    return chooseFiles(parent, {caption, directory, filter, QFileDialog::ExistingFiles});
}

QString WidgetPrompter::saveFileName(QWidget* parent, const QString& caption, const QString& directory,
                                     const QString& filter)
{
    return saveFileNameWithFilter(parent, caption, directory, filter, nullptr);
}

QString WidgetPrompter::existingDirectory(QWidget* parent, const QString& caption, const QString& directory)
{
    return chooseFiles(parent, {caption, directory, QString(), QFileDialog::Directory}).value(0);
}

QString WidgetPrompter::saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                               const QString& filter, QString* selectedFilter)
{
    return chooseFiles(parent, {caption, directory, filter, QFileDialog::AnyFile, QFileDialog::AcceptSave,
                                selectedFilter})
        .value(0);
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

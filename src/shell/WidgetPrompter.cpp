#include "shell/WidgetPrompter.h"

#include "model/InterfaceLanguage.h"
#include "model/ShownText.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontDialog>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTreeView>

#include <array>
#include <iterator>
#include <memory>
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

// A message box that Escape and the close button end without any button.
class NoEscapeMessageBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Cancel)) {
            done(-1);
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        event->accept();
        done(-1);
    }
};

// Tells a file's type and icon from its name and kind alone. Qt's own provider reads a file whose
// name says nothing, on the GUI thread, and a special file (a kernel log, a pipe) may never answer.
// Its words are the interface's: the file dialogs list types from a thread of their own, which
// reads the language as it is when they list.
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
        if (info.isDir())
            return interfaceText("文件夹", "Folder");
        if (!info.isFile())
            return interfaceText("特殊文件", "Special file");
        // Named in the default locale's language, which follows the interface's.
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
};

// The file list's sizes and dates in the interface's language: Qt's model writes them in the
// system's locale, whatever language the program speaks.
class InterfaceFileColumns final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || files == nullptr || (index.column() != 1 && index.column() != 3))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == 3)
            return interfaceLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        if (files->isDir(source))
            return QString();
        return sizeText(files->size(source));
    }

    static QString sizeText(qint64 bytes)
    {
        const QLocale locale = interfaceLocale();
        if (bytes < 1024)
            return interfaceText("%1 字节", "%1 bytes").arg(locale.toString(bytes));
        static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
        double amount = static_cast<double>(bytes) / 1024.0;
        std::size_t unit = 0;
        while (amount >= 1024.0 && unit + 1 < std::size(kUnits)) {
            amount /= 1024.0;
            ++unit;
        }
        return QStringLiteral("%1 %2").arg(locale.toString(amount, 'f', 1), QLatin1String(kUnits[unit]));
    }
};

// The user's documents folder, or home when there is none: where a dialog with no folder of its own
// begins.
QString defaultFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

// The folder a dialog starts in and the name it proposes: `start` when it is a folder, else the
// nearest folder of it that exists, with its name (never for a folder choice: a name that is no
// folder there would only grey out the choice). Never the folder some other dialog was left in,
// which is where Qt's dialogs start by themselves.
struct Start {
    QString folder;
    QString name;
};

Start startOf(const QString& start, bool proposeName)
{
    if (start.isEmpty())
        return {defaultFolder(), {}};
    const QFileInfo info(start);
    if (info.isDir())
        return {info.absoluteFilePath(), {}};
    QString folder = info.absolutePath();
    while (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder) {
            folder = defaultFolder();
            break;
        }
        folder = parent;
    }
    return {folder, proposeName ? info.fileName() : QString()};
}

// "*.*" stands for every file in the filters the program writes; here it would match only names
// with a dot, so it is read as "*".
QString everyFileMeansEveryFile(const QString& filter)
{
    QStringList entries = filter.split(QStringLiteral(";;"));
    for (QString& entry : entries) {
        const qsizetype open = entry.lastIndexOf(QLatin1Char('('));
        const qsizetype close = entry.lastIndexOf(QLatin1Char(')'));
        if (open < 0 || close < open)
            continue;
        QStringList patterns = entry.mid(open + 1, close - open - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        entry = entry.left(open + 1) + patterns.join(QLatin1Char(' ')) + entry.mid(close);
    }
    return entries.join(QStringLiteral(";;"));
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
    const bool folders = request.mode == QFileDialog::Directory;
    const Start start = startOf(request.start, !folders);
    const QString filter = everyFileMeansEveryFile(request.filter);
    NameOnlyIconProvider icons;
    QFileDialog dialog(parent, request.caption, start.folder, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setIconProvider(&icons);
    dialog.setProxyModel(new InterfaceFileColumns(&dialog));
    // Qt sizes the size and date columns for its own short English texts; ours are longer.
    if (auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView")))
        for (const int column : {1, 3})
            list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    dialog.setSupportedSchemes({QStringLiteral("file")});
    dialog.setFileMode(request.mode);
    dialog.setAcceptMode(request.accept);
    if (folders)
        dialog.setOption(QFileDialog::ShowDirsOnly);
    // The filters keep the texts the program wrote.
    if (filter != request.filter) {
        const QStringList shown = request.filter.split(QStringLiteral(";;"));
        if (auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            types != nullptr && types->count() == shown.size()) {
            for (int i = 0; i < types->count(); ++i)
                types->setItemText(i, shown[i]);
        }
    }
    if (request.selectedFilter != nullptr && !request.selectedFilter->isEmpty())
        dialog.selectNameFilter(*request.selectedFilter);
    // Last, over the folder Qt's own settings would restore.
    dialog.setDirectory(start.folder);
    if (!start.name.isEmpty())
        dialog.selectFile(start.name);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    if (request.selectedFilter != nullptr)
        *request.selectedFilter = dialog.selectedNameFilter();
    return dialog.selectedFiles();
}

} // namespace

PromptButton WidgetPrompter::message(QWidget* parent, const MessageRequest& request)
{
    // Where the box's texts reach the user, they are put in the interface's language.
    const QString title = shownText(request.title);
    const QString text = shownText(request.text);
    std::unique_ptr<QMessageBox> made =
        request.escapeAnswersNone
            ? std::make_unique<NoEscapeMessageBox>(boxIcon(request.icon), title, text, boxButtons(request.buttons),
                                                   parent)
            : std::make_unique<QMessageBox>(boxIcon(request.icon), title, text, boxButtons(request.buttons), parent);
    QMessageBox& box = *made;
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(boxButton(request.defaultButton));
    if (!request.detailedText.isEmpty())
        box.setDetailedText(shownText(request.detailedText));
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

/*
 * Runs the update flow from the first check to quitting for the installer. A check result fills
 * the dialog, its button starts the download, and a verified file goes on to the installer start.
 * Service callbacks can arrive after the user has closed the dialog, so the later steps test
 * dialog_ and dialogClosed_ before touching widgets. downloadedFile_ is the hinge of the flow:
 * while it is empty the button downloads, once it holds a path the button installs.
 */
#include "cloud/UpdateController.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <exception>

namespace orvane {

namespace {

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QString seriesLine()
{
    return QStringLiteral("版本系列：Orvane-AE") + QLatin1Char('\n')
        + QStringLiteral("当前版本：%1").arg(QCoreApplication::applicationVersion());
}

// Counts in units of 1048576 bytes with one decimal, so 1572864 bytes read "1.5".
QString megabytes(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1);
}

// Runs a step of the dialog; an exception becomes the status text instead of leaving the slot.
template <typename Step>
void guardedStep(QLabel* status, Step step)
{
    try {
        step();
    } catch (const std::exception& error) {
        if (status)
            status->setText(QString::fromUtf8(error.what()));
    }
}

} // namespace

// The launcher falls back to launchInstaller here, so startInstaller can call it without a test.
// The other two callbacks may stay empty and are tested where they are used.
UpdateController::UpdateController(QWidget* window, std::function<bool()> confirmInstall,
                                   std::function<QString(const QString&)> installerLauncher,
                                   std::function<void()> requestQuit)
    : QObject(window), window_(window), service_(new UpdateService(this)), confirmInstall_(std::move(confirmInstall)),
      installerLauncher_(installerLauncher ? std::move(installerLauncher) : launchInstaller),
      requestQuit_(std::move(requestQuit))
{
    setObjectName(QStringLiteral("UpdateController"));
}

void UpdateController::check(bool interactive)
{
    // An existing dialog may be showing a download or its result, so it is only brought forward
    // and no new check replaces its content.
    if (dialog_) {
        dialog_->show();
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    interactive_ = interactive_ || interactive;
    dialogClosed_ = false;
    if (interactive) {
        createDialog();
        setStatus(seriesLine() + QLatin1Char('\n') + QStringLiteral("正在检查更新…"));
        dialog_->show();
    }
    // The running check serves this call too. Its callback reads interactive_ on arrival, so a
    // silent check that the user joins midway reports into the dialog just opened.
    if (checking_)
        return;
    checking_ = true;
    service_->check([this](const UpdateInfo& info) { guardedStep(status_, [&] { checkFinished(info); }); });
}

// Decides whether a result is shown. A user's check shows any outcome, a silent one only an
// available update, and neither shows anything once the dialog was closed during the check.
void UpdateController::checkFinished(const UpdateInfo& info)
{
    checking_ = false;
    // Reading and clearing in one step keeps the next silent check from inheriting this one's
    // interactive state.
    const bool wasInteractive = std::exchange(interactive_, false);
    if (!dialogClosed_ && (wasInteractive || info.updateAvailable))
        showCheckResult(info);
}

// Builds the dialog without showing it and does nothing if one exists, so showCheckResult can call
// it both after an interactive check and after a silent one.
void UpdateController::createDialog()
{
    if (dialog_)
        return;
    auto* dialog = new QDialog(window_);
    dialog->setObjectName(QStringLiteral("OrvaneUpdateDialog"));
    // Deletion on close empties the QPointer members, which is why a null dialog_ can stand for
    // "no dialog" throughout this class.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Orvane 软件升级"));
    dialog->resize(560, 400);
    auto* layout = new QVBoxLayout(dialog);

    auto* status = new QLabel(dialog);
    status->setObjectName(QStringLiteral("UpdateStatus"));
    status->setWordWrap(true);
    // Error messages from the service layer end up here; plain text stops Qt from rendering
    // anything in them as markup.
    status->setTextFormat(Qt::PlainText);
    layout->addWidget(status);

    auto* notes = new QTextEdit(dialog);
    notes->setReadOnly(true);
    layout->addWidget(notes, 1);

    auto* progress = new QProgressBar(dialog);
    progress->setObjectName(QStringLiteral("UpdateDownloadProgress"));
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->hide();
    layout->addWidget(progress);

    auto* bytes = new QLabel(dialog);
    bytes->setObjectName(QStringLiteral("UpdateTransferredBytes"));
    bytes->setWordWrap(true);
    bytes->setTextFormat(Qt::PlainText);
    bytes->hide();
    layout->addWidget(bytes);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QPushButton* close = buttons->button(QDialogButtonBox::Close);
    close->setText(QStringLiteral("关闭"));
    // A button with ActionRole emits neither accepted nor rejected, so clicking it leaves the
    // dialog open.
    QPushButton* download = buttons->addButton(QStringLiteral("下载并安装更新"), QDialogButtonBox::ActionRole);
    download->setObjectName(QStringLiteral("UpdateDownload"));
    download->hide();
    QPushButton* licenses = buttons->addButton(QStringLiteral("开源许可"), QDialogButtonBox::ActionRole);
    licenses->setObjectName(QStringLiteral("UpdateLicenses"));
    layout->addWidget(buttons);

    connect(download, &QPushButton::clicked, this, [this] { guardedStep(status_, [this] { downloadClicked(); }); });
    connect(licenses, &QPushButton::clicked, this, [this] { guardedStep(status_, [this] { showLicenses(); }); });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Closing by the button, by Escape or from code all ends in finished, so the cleanup hangs on
    // that signal. No label is passed because the dialog is going away; an exception is dropped.
    connect(dialog, &QDialog::finished, this, [this] { guardedStep(nullptr, [this] { dialogFinished(); }); });

    dialog_ = dialog;
    status_ = status;
    notes_ = notes;
    progress_ = progress;
    bytes_ = bytes;
    downloadButton_ = download;
    closeButton_ = close;
}

void UpdateController::setStatus(const QString& value)
{
    if (status_)
        status_->setText(value);
}

void UpdateController::showCheckResult(const UpdateInfo& info)
{
    createDialog();
    lastInfo_ = info;
    // Forgetting an earlier file makes the next click download the release just reported.
    downloadedFile_.clear();

    QString status = seriesLine();
    if (info.error.isEmpty()) {
        // With 1.2.0 running, a service version of 1.3.0 gives the first text, 1.2.0 the second
        // and 1.1.0 the third.
        const char* verdict = info.updateAvailable ? "有新版本可用。下载将在软件内完成，校验通过后启动安装。"
            : info.version == QCoreApplication::applicationVersion() ? "已是最新版本。"
                                                                       : "当前版本比公开版本更新，无需降级。";
        status += QLatin1Char('\n') + QStringLiteral("服务器版本：%1").arg(info.version) + QLatin1Char('\n') + text(verdict);
    } else {
        status += QLatin1Char('\n') + info.error;
    }
    setStatus(status);
    if (notes_)
        notes_->setPlainText(info.releaseNotes);
    if (progress_)
        progress_->hide();
    if (bytes_)
        bytes_->hide();
    if (closeButton_)
        closeButton_->setText(QStringLiteral("关闭"));
    if (downloadButton_) {
        downloadButton_->setText(QStringLiteral("下载并安装更新"));
        downloadButton_->setEnabled(true);
        downloadButton_->setVisible(info.updateAvailable && info.error.isEmpty());
    }
    dialog_->show();
    dialog_->raise();
}

void UpdateController::downloadClicked()
{
    if (downloadedFile_.isEmpty())
        download();
    else
        startInstaller();
}

void UpdateController::download()
{
    // Repeats the conditions under which the button is offered, and refuses a second start while
    // one download runs.
    if (downloading_ || !dialog_ || !lastInfo_.updateAvailable || !lastInfo_.error.isEmpty())
        return;
    // Stays set until downloadFinished, which the service also calls when it rejects the request.
    downloading_ = true;
    if (downloadButton_)
        downloadButton_->setEnabled(false);
    if (closeButton_)
        closeButton_->setText(QStringLiteral("取消下载"));
    if (progress_) {
        progress_->setValue(0);
        progress_->show();
    }
    if (bytes_) {
        bytes_->setText(QStringLiteral("正在连接下载服务器…"));
        bytes_->show();
    }
    setStatus(QStringLiteral("正在下载 Orvane %1，关闭此窗口将取消下载。").arg(lastInfo_.version));
    // The empty last argument selects the service's default cache folder. Both callbacks are
    // guarded so that an exception does not travel into the network handlers.
    service_->download(
        lastInfo_,
        [this](qint64 received, qint64 total) { guardedStep(status_, [&] { downloadProgress(received, total); }); },
        [this](const UpdateDownloadResult& result) { guardedStep(status_, [&] { downloadFinished(result); }); }, {});
}

// Turns byte counts into whole percent: 50 of 200 bytes give 25, and 200 of 200 would give 100 but
// stay at 99. A total below 1 gives 0 and avoids dividing by zero.
void UpdateController::downloadProgress(qint64 received, qint64 total)
{
    if (!dialog_ || dialogClosed_)
        return;
    // 100 is shown only once the file is verified.
    const qint64 percent = total < 1 ? 0 : std::min<qint64>(received * 100 / total, 99);
    if (progress_)
        progress_->setValue(static_cast<int>(percent));
    if (bytes_)
        bytes_->setText(QStringLiteral("已下载 %1 MB / %2 MB").arg(megabytes(received), megabytes(total)));
    // The last byte arrives before the service compares the digest, so the text changes to
    // verifying here.
    if (received == total)
        setStatus(QStringLiteral("正在校验更新文件…"));
}

void UpdateController::downloadFinished(const UpdateDownloadResult& result)
{
    // Cleared before the early return; otherwise a download cancelled by closing the dialog would
    // block every later one.
    downloading_ = false;
    if (!dialog_ || dialogClosed_)
        return;
    if (closeButton_)
        closeButton_->setText(QStringLiteral("关闭"));
    if (downloadButton_)
        downloadButton_->setEnabled(true);
    if (!result.filePath.isEmpty() && result.error.isEmpty() && !result.canceled) {
        downloadedFile_ = result.filePath;
        if (progress_)
            progress_->setValue(100);
        setStatus(QStringLiteral("下载完成，校验通过。正在准备安装…"));
        // Set before startInstaller, which may return with the dialog still open and this button
        // as the way to try again.
        if (downloadButton_)
            downloadButton_->setText(QStringLiteral("启动安装"));
        startInstaller();
        return;
    }
    // A cancelled result carries no error text, so it gets its own. downloadedFile_ is still empty
    // here, and the next click downloads again.
    setStatus(result.canceled ? QStringLiteral("下载已取消，安装未启动。") : result.error);
    if (downloadButton_)
        downloadButton_->setText(QStringLiteral("重新下载更新"));
}

void UpdateController::startInstaller()
{
    if (downloadedFile_.isEmpty() || !dialog_ || dialogClosed_)
        return;
    // Disabled first, because a modal confirmation keeps processing events and a second click
    // could enter this method again.
    if (downloadButton_)
        downloadButton_->setEnabled(false);
    // An empty callback counts as consent. On refusal the file is kept, so a later click asks
    // again without downloading.
    if (confirmInstall_ && !confirmInstall_()) {
        if (dialog_) {
            setStatus(QStringLiteral("更新已下载，安装未启动。请保存工程后点击“启动安装”。"));
            if (downloadButton_)
                downloadButton_->setEnabled(true);
        }
        return;
    }
    // The confirmation may have run a modal prompt meanwhile.
    if (!dialog_ || dialogClosed_)
        return;
    // An empty return means the installer started; anything else is the message to show.
    const QString error = installerLauncher_(downloadedFile_);
    if (error.isEmpty()) {
        setStatus(QStringLiteral("安装程序已启动，正在退出 Orvane。请按安装向导完成升级。"));
        dialog_->close();
        // Without a quit callback, closing the main window takes its place.
        if (requestQuit_)
            requestQuit_();
        else if (window_)
            window_->close();
        return;
    }
    setStatus(error);
    if (downloadButton_) {
        downloadButton_->setText(QStringLiteral("重试启动安装"));
        downloadButton_->setEnabled(true);
    }
}

// Marks the dialog closed so that late results are ignored. A running check is left to finish
// unseen, while a download is cancelled and reports back through downloadFinished.
void UpdateController::dialogFinished()
{
    interactive_ = false;
    dialogClosed_ = true;
    if (downloading_)
        service_->cancelDownload();
}

void UpdateController::showLicenses()
{
    // The source archives are offered by the same update service the program already uses, so the
    // notice names no host of its own.
    QUrl sources = service_->endpoint();
    sources.setPath(QStringLiteral("/api/v1/software/%1/sources/%2/")
                        .arg(QLatin1String(kUpdateSoftwareId), QCoreApplication::applicationVersion()));
    const QStringList lines{
        QStringLiteral("Orvane %1").arg(QCoreApplication::applicationVersion()),
        QString(),
        QStringLiteral("本软件使用以下开源组件，各组件按其许可证授权："),
        QStringLiteral("· Qt 6 — LGPL-3.0"),
        QStringLiteral("· zstd — BSD-3-Clause"),
        QStringLiteral("· OpenSSL 3 — Apache-2.0"),
        QStringLiteral("· FFmpeg — LGPL-2.1 或更高版本（随附的工具可能按 GPL 授权）"),
        QStringLiteral("· PulseAudio 客户端库 — LGPL-2.1 或更高版本"),
        QString(),
        QStringLiteral("上述组件对应版本的源代码归档可从软件更新服务获取："),
        sources.toString(),
    };
    const QString notice = lines.join(QLatin1Char('\n'));
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("开源许可"), notice, QMessageBox::Ok, window_);
    box->setObjectName(QStringLiteral("UpdateLicenseNotice"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the box must live on the heap and delete itself when closed.
    box->open();
}

} // namespace orvane

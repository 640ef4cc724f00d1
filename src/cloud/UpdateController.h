#pragma once

#include "cloud/UpdateService.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QWidget;

namespace orvane {

// The user-facing side of software updates: checks, the update dialog with its download progress,
// the installer start after the owner made the project safe, and the licence notice. Texts stay
// Chinese in both interface languages. GUI thread only.
class UpdateController : public QObject {
    Q_OBJECT

public:
    // `window` is the Qt parent and the parent of the dialog. An empty launcher means
    // launchInstaller; `confirmInstall` and `requestQuit` may be empty.
    UpdateController(QWidget* window, std::function<bool()> confirmInstall,
                     std::function<QString(const QString&)> installerLauncher, std::function<void()> requestQuit);

    // Starts a check, or brings the open dialog to the front. A silent check shows only a newer
    // release, never a failure.
    void check(bool interactive);

    // For the owner and tests.
    QDialog* dialog() const { return dialog_; }
    UpdateService* service() const { return service_; }
    bool isChecking() const { return checking_; }
    bool isDownloading() const { return downloading_; }

private:
    void createDialog();
    void checkFinished(const UpdateInfo& info);
    void showCheckResult(const UpdateInfo& info);
    void downloadClicked();
    void download();
    void downloadProgress(qint64 received, qint64 total);
    void downloadFinished(const UpdateDownloadResult& result);
    void startInstaller();
    void dialogFinished();
    void showLicenses();
    void setStatus(const QString& text);

    QPointer<QWidget> window_;
    UpdateService* service_ = nullptr;
    std::function<bool()> confirmInstall_;
    std::function<QString(const QString&)> installerLauncher_;
    std::function<void()> requestQuit_;
    UpdateInfo lastInfo_;
    QString downloadedFile_;
    bool checking_ = false;
    bool interactive_ = false;
    bool dialogClosed_ = false;
    bool downloading_ = false;

    QPointer<QDialog> dialog_;
    QPointer<QLabel> status_;
    QPointer<QLabel> bytes_;
    QPointer<QTextEdit> notes_;
    QPointer<QProgressBar> progress_;
    QPointer<QPushButton> downloadButton_;
    QPointer<QPushButton> closeButton_;
};

} // namespace orvane

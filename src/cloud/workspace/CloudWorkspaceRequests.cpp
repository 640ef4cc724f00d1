// The request runner: one foreground request at a time, the busy state that locks the window
// meanwhile, and the uniform handling of stale, successful and failed results.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudDashboardWidget.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "model/Prompter.h"
#include "model/ToolTipText.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>

namespace orvane {

void CloudWorkspaceDialog::runRequest(std::function<CloudResponse()> work, ResponseCallback done,
                                      ResponseCallback failure, bool skipEpochCheck)
{
    if (busy_)
        return;
    setBusy(true);
    RequestRecord record{std::move(done), std::move(failure), client_->sessionEpoch(), skipEpochCheck};
    // The watcher is a child of the dialog: a dialog destroyed meanwhile receives nothing.
    runCloudTask(this, std::move(work), [this, record = std::move(record)](const CloudResponse& response) {
        finishRequest(response, record);
    });
}

void CloudWorkspaceDialog::finishRequest(const CloudResponse& response, const RequestRecord& record)
{
    setBusy(false);

    if (!record.skipEpochCheck && client_->sessionEpoch() != record.epoch) {
        // A result of an earlier session: never shown, also when it failed.
        clearLists();
        showPage(client_->isLoggedIn() ? QStringLiteral("overview") : QStringLiteral("public"));
        if (!pendingAction_) {
            QTimer::singleShot(0, this, [this] {
                if (isVisible() && !busy_)
                    refreshList();
            });
        }
        return;
    }

    if (response.isSuccess()) {
        if (record.done)
            record.done(response);
        else
            setStatus(translateCloudTextUtf8("操作完成。"));
        return;
    }

    if (!client_->isLoggedIn()) {
        // Whatever private data is still on screen goes.
        overviewData_ = QJsonObject();
        overviewSelection_ = QJsonObject();
        clearLists();
        dashboard_->showMessage(translateCloudTextUtf8("请重新登录"), translateCloudTextUtf8("之前的私有资料已清除。"));
        showPage(currentPage_ == QLatin1String("overview") ? QStringLiteral("overview") : QStringLiteral("public"));
    }
    const QString error = translateCloudText(response.error);
    setStatus(error);
    statusLabel_->setToolTip(plainToolTip(error));
    if (record.failure)
        record.failure(response);
    else
        prompter().warning(this, translateCloudTextUtf8("Orvane 云服务"), error);
}

void CloudWorkspaceDialog::setBusy(bool on)
{
    busy_ = on;
    if (on)
        cancelPendingWork();
    else
        uploadProgressBar_->hide();
    for (QWidget* control : {static_cast<QWidget*>(scopeCombo_), static_cast<QWidget*>(navigationList_),
                             static_cast<QWidget*>(sortCombo_), static_cast<QWidget*>(themeCombo_),
                             static_cast<QWidget*>(searchEdit_), static_cast<QWidget*>(contentTable_),
                             static_cast<QWidget*>(assetGallery_), static_cast<QWidget*>(viewCombo_),
                             static_cast<QWidget*>(categoryBar_)})
        control->setEnabled(!on);
    setCursor(on ? Qt::WaitCursor : Qt::ArrowCursor);
    const QString connecting = translateCloudTextUtf8("正在连接云服务…");
    if (on) {
        setStatus(connecting);
        updateActions();
        return;
    }
    // Its end may have nothing to say (a dropped result, a page that reports elsewhere); the line
    // must not claim a request still runs.
    if (statusLabel_->text() == connecting)
        setStatus(QString());
    updateActions();
    if (pendingAction_) {
        QTimer::singleShot(0, this, [this] {
            if (busy_ || !pendingAction_)
                return;
            std::function<void()> action = std::move(pendingAction_);
            pendingAction_ = nullptr;
            action();
        });
    }
}

void CloudWorkspaceDialog::runWhenIdle(std::function<void()> action)
{
    if (!busy_) {
        action();
        return;
    }
    pendingAction_ = std::move(action);
}

void CloudWorkspaceDialog::cancelPendingWork()
{
    cancelFlag_->exchange(true);
    ++thumbnailGeneration_;
    cancelFlag_ = std::make_shared<std::atomic<bool>>(false);
    thumbnailsInFlight_.clear();
    thumbnailsFailed_.clear();
}

} // namespace orvane

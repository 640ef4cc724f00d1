// The workbench's side of the shared project: the session feeds the interconnect controller, a
// received project comes back through the workspace controller, and the header's sync chip shows
// and steers the live connection.

#include "workbench/Workbench.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectWorkspaceController.h"
#include "model/ProjectSession.h"
#include "workbench/WorkbenchIcons.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QMainWindow>
#include <QMenu>
#include <QToolButton>

namespace orvane {

void Workbench::wireInterconnect()
{
    if (!interconnect_)
        return;
    interconnect_->setDocumentProvider([this] { return session_->document(); });
    connect(session_, &ProjectSession::projectReplaced, this, [this] {
        const QString source = session_->sourcePath();
        interconnect_->setProjectFolder(source.isEmpty() ? QString() : QFileInfo(source).absolutePath());
        // An adopted peer project is the shared work itself, not a new one.
        if (!session_->inPeerMode())
            interconnect_->newWorkspace();
    });
    connect(session_, &ProjectSession::documentChanged, interconnect_, &InterconnectController::onDocumentChanged);
    connect(session_, &ProjectSession::timelineChanged, interconnect_, &InterconnectController::onTimelineChanged);

    interconnectWorkspace_ = new InterconnectWorkspaceController(interconnect_, cloudClient_, session_, this);
    connect(interconnectWorkspace_, &InterconnectWorkspaceController::workspaceReady, this, [this] {
        if (cloudWorkspaceDialog_)
            cloudWorkspaceDialog_->hide();
        window_->show();
        window_->raise();
        window_->activateWindow();
    });
    // Version numbers make some lines patterns, which only the cloud table knows.
    const auto showInterconnectStatus = [this](const QString& text) {
        const QString translated = translateText(text);
        showStandingStatus(translated == text ? translateCloudText(text) : translated);
    };
    connect(interconnect_, &InterconnectController::changed, this, &Workbench::refreshSyncLock);
    // The workspace controller's lines come through it too.
    connect(interconnect_, &InterconnectController::statusChanged, this, showInterconnectStatus);

    if (!syncLockButton_)
        return;
    connect(syncLockButton_, &QToolButton::clicked, this,
            [this] { interconnect_->setSyncPaused(!interconnect_->isSyncPaused()); });
    if (QMenu* menu = syncLockButton_->menu()) {
        const QList<QAction*> actions = menu->actions();
        if (!actions.isEmpty())
            connect(actions.at(0), &QAction::triggered, interconnect_, &InterconnectController::transferEditor);
        if (actions.size() > 1)
            connect(actions.at(1), &QAction::triggered, this,
                    [this] { interconnect_->disconnectConnection(interconnect_->selectedConnectionId()); });
    }
    refreshSyncLock();
}

CloudInterconnectDialog* Workbench::interconnectDialog() const { return interconnectDialog_.data(); }

void Workbench::ensureInterconnectDialog()
{
    if (interconnectDialog_ || !interconnect_)
        return;
    // The main window sets its open command after construction: read it when the dialog calls.
    auto openCopy = [this](const QString& path) { return openProjectCopy ? openProjectCopy(path) : false; };
    interconnectDialog_ = new CloudInterconnectDialog(interconnect_, cloudClient_, session_, window_, openCopy);
    interconnectDialog_->setPrompter([this]() -> Prompter& { return prompter(); });
}

void Workbench::refreshSyncLock()
{
    if (!syncLockButton_)
        return;
    if (!interconnect_) {
        syncLockButton_->hide();
        return;
    }
    const QJsonObject connection = interconnect_->currentConnection();
    syncLockButton_->setVisible(
        connection.value(QLatin1String("status")).toString() == QLatin1String("active")
        && connection.value(QLatin1String("scopes")).toArray().contains(QStringLiteral("sync")));
    syncLockButton_->setEnabled(cloudClient_ && cloudClient_->isLoggedIn()
                                && interconnect_->connectionAllows(QStringLiteral("sync")));
    const bool paused = interconnect_->isSyncPaused();
    syncLockButton_->setIcon(paused ? paintNamedIcon(QStringLiteral("locked"), QColor(QStringLiteral("#9ba7b5")))
                                    : paintNamedIcon(QStringLiteral("unlocked"), QColor(QStringLiteral("#35d58c"))));
    // The role is the connection's, also while the channel is down and the chip greyed; a peer
    // that is away or paused holds the sync up whatever the role.
    const QString caption = paused                             ? QStringLiteral("同步暂停")
        : interconnect_->isPeerAway()                          ? QStringLiteral("同步 · 对方离线")
        : interconnect_->isPeerPaused()                        ? QStringLiteral("同步 · 对方暂停")
        : interconnect_->editsSelectedConnection()             ? QStringLiteral("同步 · 我编辑")
                                                               : QStringLiteral("同步 · 对方编辑");
    syncLockButton_->setText(translateText(caption));
    syncLockButton_->setToolTip(translateText(paused ? QStringLiteral("打开锁：立即同步最新作品，再自动同步修改。")
                                                     : QStringLiteral("关闭锁：暂停作品同步，聊天和文件传送继续。")));
    if (QMenu* menu = syncLockButton_->menu()) {
        for (QAction* action : menu->actions())
            if (action->objectName() == QLatin1String("WorkbenchTransferEditor"))
                action->setEnabled(interconnect_->canTransferEditor());
    }
}

} // namespace orvane

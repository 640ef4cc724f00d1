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
#include "interconnect/SyncChip.h"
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
    connect(interconnectWorkspace_, &InterconnectWorkspaceController::wholeWorkChanged, this,
            &Workbench::refreshSyncLock);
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
        for (QAction* action : actions) {
            if (action->objectName() == QLatin1String("WorkbenchSendWholeWork"))
                connect(action, &QAction::triggered, this, &Workbench::sendWholeWorkFromChip);
            else if (action->objectName() == QLatin1String("WorkbenchShowWholeWork"))
                connect(action, &QAction::triggered, interconnectWorkspace_,
                        &InterconnectWorkspaceController::showWholeWork);
        }
    }
    refreshSyncLock();
}

void Workbench::sendWholeWorkFromChip()
{
    ensureInterconnectDialog();
    if (!interconnectDialog_)
        return;
    // A window of its own comes forward with the transfer; the pane the communications page
    // hosts stays where that page puts it, under its own page.
    if (interconnectDialog_->isWindow()) {
        interconnectDialog_->show();
        interconnectDialog_->raise();
    }
    const qint64 before = interconnectDialog_->transferGeneration();
    interconnectDialog_->sendCurrentProject();
    if (interconnectDialog_->transferGeneration() == before)
        return;
    chipTransferGeneration_ = interconnectDialog_->transferGeneration();
    showChipTransfer();
    refreshSyncLock();
}

void Workbench::showChipTransfer()
{
    if (!interconnectDialog_ || chipTransferGeneration_ == 0)
        return;
    if (interconnectDialog_->transferGeneration() != chipTransferGeneration_) {
        // Another transfer took the window's line: it tells its own.
        chipTransferGeneration_ = 0;
        endStatusCondition(QStringLiteral("interconnect-transfer"));
        return;
    }
    const TransferProgressState& transfer = interconnectDialog_->transfer;
    // Beside what the collaboration says: the reason the work travels whole still holds.
    showStatusCondition(QStringLiteral("interconnect-transfer"), transfer.text,
                        transfer.active ? ConditionLasts::UntilEnded : ConditionLasts::UntilProjectChanges);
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
    // The editor's whole work, received as a file, is shown where the collaboration is seen.
    interconnectDialog_->setWholeWorkViewer(
        [this](const QString& connectionId, const QJsonObject& offer, const QString& path) {
            return interconnectWorkspace_ && interconnectWorkspace_->showWholeWorkFile(connectionId, offer, path);
        });
    connect(interconnectDialog_, &CloudInterconnectDialog::fileTransferChanged, this, [this] {
        showChipTransfer();
        refreshSyncLock();
    });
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
    // The LAN channel carries edits also while the service is away.
    syncLockButton_->setEnabled(cloudClient_ && cloudClient_->isLoggedIn() && interconnect_->syncLinkUp());
    const bool paused = interconnect_->isSyncPaused();
    SyncChipFacts facts;
    facts.paused = paused;
    facts.overCapacity = interconnect_->isOverCapacity();
    facts.peerOverCapacity = interconnect_->isPeerOverCapacity();
    facts.peerAway = interconnect_->isPeerAway();
    facts.peerPaused = interconnect_->isPeerPaused();
    facts.awaitsRestore = interconnect_->awaitsRestore();
    facts.editor = interconnect_->editsSelectedConnection();
    if (interconnectWorkspace_) {
        facts.wholeWorkWaiting = interconnectWorkspace_->wholeWorkWaiting();
        facts.wholeWorkShown = interconnectWorkspace_->showsWholeWork();
    }
    const SyncChipView chip = syncChipView(facts);
    syncLockButton_->setIcon(chip.live ? paintNamedIcon(QStringLiteral("unlocked"), QColor(QStringLiteral("#35d58c")))
                                       : paintNamedIcon(paused ? QStringLiteral("locked") : QStringLiteral("unlocked"),
                                                        QColor(QStringLiteral("#9ba7b5"))));
    syncLockButton_->setText(translateText(chip.caption));
    syncLockButton_->setToolTip(translateText(paused ? QStringLiteral("打开锁：立即同步最新作品，再自动同步修改。")
                                                     : QStringLiteral("关闭锁：暂停作品同步，聊天和文件传送继续。")));
    if (QMenu* menu = syncLockButton_->menu()) {
        for (QAction* action : menu->actions()) {
            if (action->objectName() == QLatin1String("WorkbenchTransferEditor"))
                action->setEnabled(interconnect_->canTransferEditor());
            // The way out while the project is too large for live sync; one transfer at a time.
            if (action->objectName() == QLatin1String("WorkbenchSendWholeWork")) {
                action->setVisible(facts.overCapacity);
                action->setEnabled(!interconnectDialog_ || !interconnectDialog_->isFileJobRunning());
            }
            // The whole work the editor sent, shown where its live edits would be.
            if (action->objectName() == QLatin1String("WorkbenchShowWholeWork")) {
                action->setVisible(facts.wholeWorkWaiting);
                action->setEnabled(interconnectWorkspace_ && !interconnectWorkspace_->isLoadingWholeWork());
            }
        }
    }
}

} // namespace orvane

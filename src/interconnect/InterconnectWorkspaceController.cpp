#include "interconnect/InterconnectWorkspaceController.h"

#include "cloud/CloudClient.h"
#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectDocumentService.h"
#include "interconnect/InteropRequest.h"
#include "model/ProjectSession.h"

#include <QDir>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace orvane {

namespace {

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

qint64 integer(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toInteger();
}

} // namespace

InterconnectWorkspaceController::InterconnectWorkspaceController(InterconnectController* interconnect,
                                                                 std::shared_ptr<CloudClient> cloudClient,
                                                                 ProjectSession* session, QObject* parent)
    : QObject(parent), interconnect_(interconnect), cloudClient_(std::move(cloudClient)), session_(session)
{
    workFolder_ = QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                      .absoluteFilePath(QStringLiteral("interconnect/main"));
    connect(interconnect_, &InterconnectController::remoteProjectChanged, this,
            &InterconnectWorkspaceController::receive);
    connect(interconnect_, &InterconnectController::changed, this,
            &InterconnectWorkspaceController::onConnectionChanged);
    connect(interconnect_, &InterconnectController::syncPauseChanged, this,
            &InterconnectWorkspaceController::onSyncPauseChanged);
    // The connection's status is one line: what is told here replaces what the controller said
    // last, wherever the collaboration's status is shown.
    connect(this, &InterconnectWorkspaceController::statusChanged, interconnect_, &InterconnectController::setStatus);
    onConnectionChanged();
}

InterconnectWorkspaceController::~InterconnectWorkspaceController()
{
    // A load still running finishes on its own; its result has nobody to go to.
    if (watcher_)
        watcher_->disconnect(this);
}

bool InterconnectWorkspaceController::gateOpen() const
{
    // Not bound to the event channel: what the LAN channel brings while it reconnects is shown.
    return interconnect_->sharesProject() && !interconnect_->isSyncPaused() && !interconnect_->isLiveEditor();
}

bool InterconnectWorkspaceController::isSyncConnection() const
{
    const QJsonObject connection = interconnect_->currentConnection();
    return !interconnect_->endpointId().isEmpty() && !interconnect_->selectedConnectionId().isEmpty()
        && text(connection, "status") == QLatin1String("active")
        && connection.value(QLatin1String("scopes")).toArray().contains(QStringLiteral("sync"));
}

void InterconnectWorkspaceController::onConnectionChanged()
{
    if (!isSyncConnection()) {
        if (!connectionId_.isEmpty())
            returnToLocal();
        return;
    }
    const QString selected = interconnect_->selectedConnectionId();
    if (selected != connectionId_) {
        if (!connectionId_.isEmpty())
            returnToLocal();
        connectionId_ = selected;
        if (interconnect_->isLocalEditor())
            Q_EMIT workspaceReady();
    }
    if (gateOpen())
        receive(interconnect_->state());
}

void InterconnectWorkspaceController::receive(const QJsonObject& state)
{
    const qint64 revision = integer(state, "revision");
    const qint64 streamSeq = integer(state, "stream_seq");
    const QString workspaceId = text(state, "workspace_id");
    const QString transportId = text(state, "transport_id");
    if (revision < 1 || workspaceId.isEmpty() || !gateOpen())
        return;
    const QJsonObject connection = interconnect_->currentConnection();
    if (state.value(QLatin1String("epoch")) != connection.value(QLatin1String("epoch"))
        || state.value(QLatin1String("editor_endpoint_id")) != connection.value(QLatin1String("editor_endpoint_id")))
        return;
    const bool accepted = workspaceId != workspaceId_ || interconnect_->isLocalEditor() || revision > appliedRevision_
        || (revision == appliedRevision_ && !transportId.isEmpty()
            && (transportId != appliedTransportId_ || streamSeq > appliedStreamSeq_));
    if (!accepted) {
        // Resumed with nothing newer to show: what it shows is the latest, and it says so.
        if (std::exchange(resumed_, false) && !loading_ && appliedRevision_ > 0)
            Q_EMIT statusChanged(QStringLiteral("已同步到软件：版本 %1。对方负责编辑。")
                                     .arg(sharedProjectVersion(appliedRevision_, appliedTransportId_, appliedStreamSeq_)));
        return;
    }
    resumed_ = false;
    pendingState_ = state;
    if (loading_)
        return; // the running load turns out stale and the newest state follows it

    loading_ = true;
    ++generation_;
    load_ = Load{generation_,
                 cloudClient_ ? cloudClient_->sessionEpoch() : 0,
                 cloudClient_ ? cloudClient_->accountId() : 0,
                 interconnect_->selectedConnectionId(),
                 state,
                 revision,
                 workspaceId,
                 transportId,
                 streamSeq};
    const QString cacheFolder = workFolder_ + QLatin1Char('/') + QString::number(load_.accountId);
    watcher_ = new QFutureWatcher<ProjectLoadResult>(this);
    connect(watcher_, &QFutureWatcher<ProjectLoadResult>::finished, this,
            &InterconnectWorkspaceController::applyLoadedProject);
    watcher_->setFuture(QtConcurrent::run(
        QThreadPool::globalInstance(),
        [client = cloudClient_, state, accountId = load_.accountId, serial = load_.sessionSerial, cacheFolder] {
            if (!client)
                return ProjectLoadResult::failure(QStringLiteral("请先登录。"));
            try {
                return InterconnectDocumentService::receiveLiveState(state, *client, accountId, serial, cacheFolder);
            } catch (const std::exception& error) {
                return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
            }
        }));
}

void InterconnectWorkspaceController::applyLoadedProject()
{
    if (!watcher_)
        return;
    ProjectLoadResult result = watcher_->result();
    watcher_->deleteLater();
    watcher_ = nullptr;
    loading_ = false;
    const Load load = load_;

    if (!cloudClient_ || cloudClient_->accountId() != load.accountId
        || cloudClient_->sessionEpoch() != load.sessionSerial)
        return;
    if (interconnect_->selectedConnectionId() != load.connectionId) {
        onConnectionChanged();
        return;
    }
    if (!gateOpen())
        return;
    if (generation_ != load.generation || pendingState_ != load.state) {
        onConnectionChanged();
        return;
    }
    if (!result.document) {
        Q_EMIT statusChanged(result.error);
        return;
    }
    try {
        // Work kept aside was backed up when it went aside; what it replaced since is shared work.
        if (!session_->keepsLocalProjectAside() && session_->isModified()) {
            // The user's work is never replaced before its copy exists.
            const QDir drafts(workFolder_ + QStringLiteral("/local-drafts"));
            if (!QDir().mkpath(drafts.absolutePath())) {
                Q_EMIT statusChanged(QStringLiteral("本地作品备份失败，未替换当前作品。"));
                return;
            }
            QString error;
            if (!session_->saveCopyTo(drafts.absoluteFilePath(newCanonicalUuid() + QStringLiteral(".vdx")), &error)) {
                Q_EMIT statusChanged(error);
                return;
            }
        }
        const bool wasPeer = session_->keepsLocalProjectAside();
        if (!wasPeer)
            ownPublication_ = interconnect_->publishedWork();
        const bool editor = interconnect_->isLocalEditor();
        // The editor's own publication coming back is the work it holds: replacing it would only
        // drop its undo history and mark it changed.
        if (!(editor && !wasPeer && holdsPublishedWork(load.state, ownPublication_)))
            session_->adoptPeerDocument(*result.document);
        workspaceId_ = load.workspaceId;
        appliedRevision_ = load.revision;
        appliedTransportId_ = load.transportId;
        appliedStreamSeq_ = load.streamSeq;
        if (editor) {
            // The work handed back as this side published it is its own project, no more modified.
            if (wasPeer && holdsPublishedWork(load.state, ownPublication_))
                session_->matchLocalModifiedState();
            // Handed the editing, this side edits the shared work with its own still aside; an
            // editor that restarted takes its shared state up as its own work.
            if (wasPeer)
                session_->editPeerDocument();
            else
                session_->keepPeerDocument();
            if (isCanonicalUuid(load.workspaceId))
                interconnect_->takeOverWorkspace(load.workspaceId);
        }
        // What the relay brought is acknowledged to its editor; the LAN channel acknowledges its own.
        if (!editor && load.transportId.isEmpty())
            interconnect_->acknowledgeState(load.revision);
        const QString version = sharedProjectVersion(load.revision, load.transportId, load.streamSeq);
        if (!editor && interconnect_->isPeerOverCapacity())
            Q_EMIT statusChanged(
                QStringLiteral("对方工程超过实时同步容量，实时同步已停止在版本 %1，等待对方传送完整作品。").arg(version));
        else if (!editor && interconnect_->isPeerPaused())
            Q_EMIT statusChanged(QStringLiteral("对方已暂停作品同步，停在版本 %1。").arg(version));
        else
            Q_EMIT statusChanged(QStringLiteral("已同步到软件：版本 %1。%2")
                                     .arg(version)
                                     .arg(editor ? QStringLiteral("我负责编辑。") : QStringLiteral("对方负责编辑。")));
        if (!wasPeer)
            Q_EMIT workspaceReady();
    } catch (const std::exception& error) {
        Q_EMIT statusChanged(QString::fromUtf8(error.what()));
    }
}

void InterconnectWorkspaceController::onSyncPauseChanged(bool paused)
{
    resumed_ = !paused && !interconnect_->isLocalEditor();
    if (paused)
        ++generation_;
    else
        onConnectionChanged();
}

void InterconnectWorkspaceController::returnToLocal()
{
    ++generation_;
    resumed_ = false;
    connectionId_.clear();
    workspaceId_.clear();
    appliedTransportId_.clear();
    ownPublication_ = QJsonObject();
    pendingState_ = QJsonObject();
    appliedRevision_ = 0;
    appliedStreamSeq_ = 0;
    // The side that edits the shared work at the end keeps it: nowhere else is it as new.
    if (session_->inPeerMode())
        session_->restoreLocalDocument();
    else
        session_->keepPeerDocument();
}

} // namespace orvane

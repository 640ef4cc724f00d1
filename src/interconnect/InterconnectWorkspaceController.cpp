#include "interconnect/InterconnectWorkspaceController.h"

#include "cloud/CloudClient.h"
#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectDocumentService.h"
#include "interconnect/InteropRequest.h"
#include "model/ProjectSession.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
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

const char* const kWholeWorkArrived = "对方已传送完整作品，请在同步按钮的菜单中选择“显示完整作品”。";
const char* const kWholeWorkShown = "已显示对方传送的完整作品，对方的下一次同步会接着更新。";

// The pinned version an offer names; two offers of one version are one work.
QString offeredVersion(const QJsonObject& offer)
{
    return text(offer.value(QLatin1String("reference")).toObject(), "version_id");
}

} // namespace

// A whole-work load: what it was started for, and how far its worker got.
struct InterconnectWorkspaceController::WholeLoad {
    quint64 generation = 0;
    quint64 sessionSerial = 0;
    qint64 accountId = 0;
    QString connectionId;
    QJsonObject offer;
    // Written by the worker, read by the progress timer.
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
    std::atomic<bool> opening{false};
    bool fetched = false; // downloaded here, not received through the files
};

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
    connect(interconnect_, &InterconnectController::fileOffered, this, &InterconnectWorkspaceController::onFileOffered);
    wholeProgressTimer_ = new QTimer(this);
    wholeProgressTimer_->setInterval(300);
    connect(wholeProgressTimer_, &QTimer::timeout, this, &InterconnectWorkspaceController::sayWholeWorkProgress);
    onConnectionChanged();
}

InterconnectWorkspaceController::~InterconnectWorkspaceController()
{
    // A load still running finishes on its own; its result has nobody to go to.
    if (watcher_)
        watcher_->disconnect(this);
    if (wholeWatcher_)
        wholeWatcher_->disconnect(this);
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

bool InterconnectWorkspaceController::peerStopped() const
{
    return !interconnect_->isLocalEditor() && interconnect_->isPeerPaused();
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
    // Handed the editing, this side has no whole work of the editor's to wait for or show.
    if (interconnect_->isLocalEditor())
        dropWholeWork();
    // The editor stopping or resuming changes what the whole work is to the viewer.
    sayWholeWork();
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
    // An editor that stopped sharing shares nothing newer than the whole work it sent: what comes
    // meanwhile is its last shared state again, over another route or after a resume.
    if ((!shownWholeOffer_.isEmpty() || wholeLoad_) && peerStopped()) {
        // Resumed here, it shows the newest it can: the whole work, as a load in flight tells.
        if (std::exchange(resumed_, false) && !wholeLoad_)
            Q_EMIT statusChanged(QString::fromUtf8(kWholeWorkShown));
        return;
    }
    const bool accepted = workspaceId != workspaceId_ || interconnect_->isLocalEditor() || revision > appliedRevision_
        || (revision == appliedRevision_ && !transportId.isEmpty()
            && (transportId != appliedTransportId_ || streamSeq > appliedStreamSeq_));
    if (!accepted) {
        // Resumed with nothing newer to show: what it shows is the latest, and it says so.
        if (std::exchange(resumed_, false) && !loading_ && appliedRevision_ > 0) {
            if (!shownWholeOffer_.isEmpty())
                Q_EMIT statusChanged(QString::fromUtf8(kWholeWorkShown));
            else
                Q_EMIT statusChanged(QStringLiteral("已同步到软件：版本 %1。对方负责编辑。")
                                         .arg(sharedProjectVersion(appliedRevision_, appliedTransportId_, appliedStreamSeq_)));
        }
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
        bool wasPeer = false;
        if (!setOwnWorkAside(wasPeer))
            return;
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
        // A state the editor shared while sharing goes on is newer than any whole work it sent.
        if (!peerStopped())
            dropWholeWork();
        const QString version = sharedProjectVersion(load.revision, load.transportId, load.streamSeq);
        if (!editor && interconnect_->isPeerOverCapacity() && !wholeOffer_.isEmpty())
            Q_EMIT statusChanged(QString::fromUtf8(kWholeWorkArrived));
        else if (!editor && interconnect_->isPeerOverCapacity())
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

bool InterconnectWorkspaceController::setOwnWorkAside(bool& wasPeer)
{
    wasPeer = session_->keepsLocalProjectAside();
    // Work kept aside was backed up when it went aside; what it replaced since is shared work.
    if (wasPeer)
        return true;
    if (session_->isModified()) {
        // The user's work is never replaced before its copy exists.
        const QDir drafts(workFolder_ + QStringLiteral("/local-drafts"));
        if (!QDir().mkpath(drafts.absolutePath())) {
            Q_EMIT statusChanged(QStringLiteral("本地作品备份失败，未替换当前作品。"));
            return false;
        }
        QString error;
        if (!session_->saveCopyTo(drafts.absoluteFilePath(newCanonicalUuid() + QStringLiteral(".vdx")), &error)) {
            Q_EMIT statusChanged(error);
            return false;
        }
    }
    ownPublication_ = interconnect_->publishedWork();
    return true;
}

bool InterconnectWorkspaceController::isEditorsWholeWork(const QString& connectionId, const QJsonObject& offer) const
{
    const QJsonObject reference = offer.value(QLatin1String("reference")).toObject();
    const QString editor = text(interconnect_->currentConnection(), "editor_endpoint_id");
    // "发送当前作品" sends the design container with the list of its media, even an empty one.
    return !connectionId_.isEmpty() && connectionId == connectionId_
        && connectionId == interconnect_->selectedConnectionId() && !interconnect_->isLocalEditor()
        && !editor.isEmpty() && text(offer, "endpoint_id") == editor
        && text(reference, "component") == QLatin1String("design")
        && reference.value(QLatin1String("dependencies")).isArray() && isCanonicalUuid(offeredVersion(offer))
        && QFileInfo(text(reference, "original_name")).suffix().compare(QLatin1String("vdx"), Qt::CaseInsensitive) == 0;
}

bool InterconnectWorkspaceController::wholeWorkWaiting() const
{
    return !wholeOffer_.isEmpty() && peerStopped()
        && offeredVersion(wholeOffer_) != offeredVersion(shownWholeOffer_);
}

bool InterconnectWorkspaceController::showsWholeWork() const
{
    return !shownWholeOffer_.isEmpty() && peerStopped();
}

void InterconnectWorkspaceController::onFileOffered(const QString& connectionId, const QJsonObject& offer)
{
    if (!isEditorsWholeWork(connectionId, offer))
        return;
    wholeOffer_ = offer;
    sayWholeWork();
    Q_EMIT wholeWorkChanged();
}

void InterconnectWorkspaceController::sayWholeWork()
{
    // Nothing to tell while the work loads: its progress is told.
    if (wholeLoad_)
        return;
    const QString line = wholeWorkLine();
    const bool changed = line != wholeWorkSaid_;
    wholeWorkSaid_ = line;
    if (changed && !line.isEmpty())
        Q_EMIT statusChanged(line);
    if (changed)
        Q_EMIT wholeWorkChanged();
}

QString InterconnectWorkspaceController::wholeWorkLine() const
{
    if (wholeWorkWaiting())
        return QString::fromUtf8(kWholeWorkArrived);
    if (showsWholeWork())
        return QString::fromUtf8(kWholeWorkShown);
    return {};
}

void InterconnectWorkspaceController::dropWholeWork()
{
    if (wholeOffer_.isEmpty() && shownWholeOffer_.isEmpty() && !wholeLoad_)
        return;
    wholeOffer_ = QJsonObject();
    shownWholeOffer_ = QJsonObject();
    wholeWorkSaid_.clear();
    ++wholeGeneration_;
    if (wholeLoad_) {
        wholeLoad_.reset();
        wholeProgressTimer_->stop();
        if (wholeWatcher_) {
            wholeWatcher_->disconnect(this);
            wholeWatcher_->deleteLater();
            wholeWatcher_ = nullptr;
        }
    }
    Q_EMIT wholeWorkChanged();
}

void InterconnectWorkspaceController::showWholeWork()
{
    if (!wholeWorkWaiting() || wholeLoad_ || !cloudClient_)
        return;
    // One folder per sent version: the package's media land beside its container, and a version
    // shown before is read again without a download.
    const QString folder = workFolder_ + QLatin1Char('/') + QString::number(cloudClient_->accountId())
        + QStringLiteral("/whole/") + offeredVersion(wholeOffer_);
    loadWholeWork(wholeOffer_, folder + QStringLiteral("/Orvane.vdx"), true);
}

bool InterconnectWorkspaceController::showWholeWorkFile(const QString& connectionId, const QJsonObject& offer,
                                                        const QString& path)
{
    if (!isEditorsWholeWork(connectionId, offer) || path.isEmpty())
        return false;
    if (!wholeLoad_)
        loadWholeWork(offer, path, false);
    return true;
}

void InterconnectWorkspaceController::loadWholeWork(const QJsonObject& offer, const QString& path, bool download)
{
    auto load = std::make_shared<WholeLoad>();
    load->generation = ++wholeGeneration_;
    load->sessionSerial = cloudClient_ ? cloudClient_->sessionEpoch() : 0;
    load->accountId = cloudClient_ ? cloudClient_->accountId() : 0;
    load->connectionId = connectionId_;
    load->offer = offer;
    load->fetched = download;
    wholeLoad_ = load;
    Q_EMIT statusChanged(QStringLiteral("正在接收完整作品…"));
    wholeProgressTimer_->start();
    Q_EMIT wholeWorkChanged();
    const QJsonObject reference = offer.value(QLatin1String("reference")).toObject();
    wholeWatcher_ = new QFutureWatcher<ProjectLoadResult>(this);
    connect(wholeWatcher_, &QFutureWatcher<ProjectLoadResult>::finished, this,
            &InterconnectWorkspaceController::applyWholeWork);
    wholeWatcher_->setFuture(QtConcurrent::run(
        QThreadPool::globalInstance(), [client = cloudClient_, load, reference, path, download] {
            if (!client)
                return ProjectLoadResult::failure(QStringLiteral("请先登录。"));
            try {
                if (download) {
                    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
                        return ProjectLoadResult::failure(QStringLiteral("无法创建素材缓存。"));
                    const InterconnectTransferProgress progress = [load](const QString&, const QString&, qint64 done,
                                                                         qint64 total) {
                        load->done = done;
                        load->total = total;
                    };
                    CloudResponse fetched = InterconnectDocumentService::downloadReference(
                        *client, reference, load->accountId, load->sessionSerial, path, progress);
                    if (fetched.isSuccess())
                        fetched = InterconnectDocumentService::receiveTransferPackage(
                            path, reference, *client, load->accountId, load->sessionSerial, progress);
                    if (!fetched.isSuccess())
                        return ProjectLoadResult::failure(fetched.error);
                }
                load->opening = true;
                return loadProjectFile(path);
            } catch (const std::exception& error) {
                return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
            }
        }));
}

void InterconnectWorkspaceController::sayWholeWorkProgress()
{
    if (!wholeLoad_)
        return;
    const qint64 total = wholeLoad_->total;
    QString line;
    if (wholeLoad_->opening)
        line = QStringLiteral("正在打开完整作品…");
    else if (total > 0)
        line = QStringLiteral("正在接收完整作品：%1%")
                   .arg(static_cast<int>(100.0 * std::clamp(static_cast<double>(wholeLoad_->done) / static_cast<double>(total), 0.0, 1.0)));
    else
        line = QStringLiteral("正在接收完整作品…");
    if (line != interconnect_->statusText())
        Q_EMIT statusChanged(line);
}

void InterconnectWorkspaceController::applyWholeWork()
{
    if (!wholeWatcher_ || !wholeLoad_)
        return;
    ProjectLoadResult result = wholeWatcher_->result();
    wholeWatcher_->deleteLater();
    wholeWatcher_ = nullptr;
    const std::shared_ptr<WholeLoad> load = std::exchange(wholeLoad_, nullptr);
    wholeProgressTimer_->stop();
    Q_EMIT wholeWorkChanged();
    if (!cloudClient_ || cloudClient_->accountId() != load->accountId
        || cloudClient_->sessionEpoch() != load->sessionSerial)
        return;
    // A newer shared state, another connection or the editing handed over: what the viewer
    // shows now says so itself.
    if (wholeGeneration_ != load->generation || connectionId_ != load->connectionId || interconnect_->isLocalEditor())
        return;
    if (!result.document) {
        // The failure stands until something else changes; the offer waits for another try.
        wholeWorkSaid_ = wholeWorkLine();
        Q_EMIT statusChanged(result.error);
        return;
    }
    // Fetched here rather than through the files, it is answered as the files answer it, so that
    // the editor hears the work arrived.
    if (load->fetched)
        interconnect_->acknowledge(load->connectionId, text(load->offer, "command_id"), QStringLiteral("success"),
                                   QStringLiteral("文件已保存"));
    try {
        bool wasPeer = false;
        if (!setOwnWorkAside(wasPeer))
            return;
        session_->adoptPeerDocument(std::move(*result.document));
        // A state load still running was for the work this one replaces.
        ++generation_;
        shownWholeOffer_ = load->offer;
        if (offeredVersion(wholeOffer_) == offeredVersion(load->offer))
            wholeOffer_ = QJsonObject();
        // Said even when the editor resumed meanwhile: its next state replaces what is shown.
        wholeWorkSaid_ = QString::fromUtf8(kWholeWorkShown);
        Q_EMIT statusChanged(wholeWorkSaid_);
        Q_EMIT wholeWorkChanged();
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
    dropWholeWork();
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

// The shared project of a sync connection: the editor publishes its project after each burst of
// changes, over the LAN channel when it is up, else to the cloud relay; the viewer fetches each
// new state and hands it on.

#include "interconnect/InterconnectController.h"

#include "cloud/CloudClient.h"
#include "model/ProjectDocument.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace orvane {

namespace {

// Caps both the doubling retry delay and a single timer wait in publishState().
constexpr int kMaxPublishBackoffMs = 30000;
// Why the editor stopped live sync, as the service keeps it for the viewer.
constexpr const char* kOverCapacityReason = "snapshot_too_large";

// A missing key or a value that is not a string gives an empty text, so two objects that both lack
// a key compare as equal on it.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// Status 0 stands for no answer from the service; publishState() also uses it when there is no
// cloud client, so a signed-out editor keeps retrying with backoff. Refusals such as 409 and 413
// are not retried on a timer: the callers deal with them on their own.
bool isRetryable(int status)
{
    return status == 0 || status == 408 || status == 429 || status >= 500;
}

} // namespace

// Compares the work itself: workspace, document and the ordered list of reference ids. Revision,
// epoch, command id and further fields of a reference are left out, so a state that came back from
// the service with another revision still matches. An empty publication matches nothing.
bool holdsPublishedWork(const QJsonObject& state, const QJsonObject& publication)
{
    if (publication.isEmpty() || text(state, "workspace_id") != text(publication, "workspace_id")
        || state.value(QLatin1String("document")) != publication.value(QLatin1String("document")))
        return false;
    const QJsonArray held = state.value(QLatin1String("references")).toArray();
    const QJsonArray sent = publication.value(QLatin1String("references")).toArray();
    // Equal lengths also keep sent.at(i) within range in the loop below.
    if (held.size() != sent.size())
        return false;
    // Order counts: the same two assets listed the other way round are taken as different work.
    for (qsizetype i = 0; i < held.size(); ++i) {
        const QJsonObject a = held.at(i).toObject();
        const QJsonObject b = sent.at(i).toObject();
        if (text(a, "asset_id") != text(b, "asset_id") || text(a, "version_id") != text(b, "version_id"))
            return false;
    }
    return true;
}

// Names a version for the user. Revision 12 with a transport id and streamSeq 3 gives "12.3";
// without a transport id, or with a streamSeq below 1, it is plain "12".
QString sharedProjectVersion(qint64 revision, const QString& transportId, qint64 streamSeq)
{
    if (transportId.isEmpty() || streamSeq < 1)
        return QString::number(revision);
    return QStringLiteral("%1.%2").arg(revision).arg(streamSeq);
}

// Gives the last publication as long as it still matches the document and the workspace, else an
// empty object. It may be returned while its reply is still outstanding, because onPrepared()
// records it before sending.
QJsonObject InterconnectController::publishedWork() const
{
    // The document's revision decides, not a publication under way or still waiting: one may wait
    // only to give a new channel its snapshot, to be sent again or to take a workspace over, with
    // the same work.
    const bool unchanged =
        publishedRevision_ == localRevision_ && text(lastPublishedState_, "workspace_id") == workspaceId_;
    return unchanged ? lastPublishedState_ : QJsonObject();
}

// The peer is whichever end of the connection is not this endpoint. The takesPart() check has to
// come first: the choice below takes the source as the peer for every endpoint that is not itself
// the source.
bool InterconnectController::isPeerPaused() const
{
    const QJsonObject connection = currentConnection();
    if (!isActiveSyncConnection(connection) || !takesPart(connection))
        return false;
    const QString peer = text(connection, "source_endpoint_id") == endpointId_ ? text(connection, "target_endpoint_id")
                                                                                : text(connection, "source_endpoint_id");
    return connection.value(QLatin1String("paused_endpoint_ids")).toArray().contains(peer);
}

// The pause is checked before the reason, so a reason still listed for a peer that is no longer
// paused does not count.
bool InterconnectController::isPeerOverCapacity() const
{
    if (!isPeerPaused())
        return false;
    const QJsonObject connection = currentConnection();
    const QString peer = text(connection, "source_endpoint_id") == endpointId_ ? text(connection, "target_endpoint_id")
                                                                                : text(connection, "source_endpoint_id");
    return text(connection.value(QLatin1String("pause_reasons")).toObject(), peer.toUtf8().constData())
        == QLatin1String(kOverCapacityReason);
}

// Either route is enough: the service allowing sync, or an active LAN channel for a shared
// project.
bool InterconnectController::syncLinkUp() const
{
    return connectionAllows(QStringLiteral("sync")) || (sharesProject() && lanSync_.isDirectActive());
}

// Callers that pass true must report the error first, because the text shown at that moment is
// kept as the standing reason. The flag is set before sharePause(), which reads it to decide what
// the service is told. A repeated call with the same value does nothing, so the first text stays.
void InterconnectController::setOverCapacity(bool over)
{
    if (over == overCapacity_)
        return;
    overCapacity_ = over;
    // Called right after the reason was said.
    overCapacityText_ = over ? statusText_ : QString();
    sharePause();
    Q_EMIT changed();
}

// Picks the text for the side this endpoint is on: the editor sees its own stored error, the
// viewer a sentence built from the peer's pause reason. Empty means that no capacity stop applies.
QString InterconnectController::standingSyncReason() const
{
    if (overCapacity_ && editsSelectedConnection())
        return overCapacityText_;
    if (isPeerOverCapacity() && !editsSelectedConnection())
        return peerOverCapacityText();
    return {};
}

QString InterconnectController::peerOverCapacityText() const
{
    const QString version = sharedProjectVersion(revision_, text(state_, "transport_id"),
                                                 state_.value(QLatin1String("stream_seq")).toInteger());
    return QStringLiteral("对方工程超过实时同步容量，实时同步已停止在版本 %1，等待对方传送完整作品。").arg(version);
}

// Used when the current project is too large and the LAN channel is down while its route still
// holds the state: the relay then gets the last publication that did fit. The null LAN document
// makes sendPublication() skip the channel and take the fallback. Passing publishedRevision_
// rather than localRevision_ lets the reply handler see that newer edits are not covered. Work of
// another workspace is not sent.
void InterconnectController::restoreLastFittingWork(quint64 stateGeneration)
{
    if (!lanSync_.holdsDirectState() || lanSync_.isDirectActive() || lastPublishedState_.isEmpty()
        || text(lastPublishedState_, "workspace_id") != workspaceId_)
        return;
    // A command of its own: the service may have answered the one it went out with already.
    QJsonObject body = lastPublishedState_;
    body.insert(QStringLiteral("command_id"), newCanonicalUuid());
    sendPublication(body, LanProjectDocument(), body.value(QLatin1String("references")).toArray(), stateGeneration,
                    publishedRevision_);
}

// publishState() calls the provider directly, before the work moves to the thread pool. It may
// throw a std::exception, whose message becomes the status. Without a provider nothing is
// published and changes stay pending.
void InterconnectController::setDocumentProvider(std::function<ProjectDocument()> provider)
{
    documentProvider_ = std::move(provider);
}

// Editing may be handed over when nothing is waiting, being prepared, on its way or
// unacknowledged, so that the new editor starts from this side's latest work.
bool InterconnectController::canTransferEditor() const
{
    // A peer that is away could not take the editing up.
    return isLiveEditor() && stateCurrent_ && !publishInFlight_ && !publishPending_ && !lanSync_.isAwaitingAck()
        && !isPeerAway();
}

// Starting a running timer restarts it, so a burst of changes ends in one publication after the
// last of them. A backoff in force still holds, since publishState() checks nextPublishAt_ when
// the timer fires.
void InterconnectController::schedulePublication()
{
    publishTimer_.start(options_.intervals.publishDebounceMs);
}

// Once a success has reset the backoff to 1000, repeated failures wait 1, 2, 4, 8, 16 and then 30
// seconds: doubling 16000 gives 32000, which the cap cuts to 30000.
void InterconnectController::retryPublicationLater()
{
    // The due time is kept apart from the timer, because an edit restarts the timer with the
    // shorter debounce and would otherwise cut the backoff short.
    nextPublishAt_ = now() + publishBackoff_;
    publishTimer_.start(publishBackoff_);
    publishBackoff_ = std::min(2 * publishBackoff_, kMaxPublishBackoffMs);
}

// localRevision_ counts changes of the local document and is unrelated to revision_, which the
// service assigns. Both the count and the pending flag are set even when this side is not the live
// editor, so a paused editor finds the change waiting when it resumes.
void InterconnectController::onDocumentChanged()
{
    ++localRevision_;
    publishPending_ = true;
    if (isLiveEditor())
        schedulePublication();
}

// The stale mark is set before the change is announced, so the publication that follows prepares a
// new sampled reference. Other changes go straight to onDocumentChanged() and keep the one already
// held.
void InterconnectController::onTimelineChanged()
{
    sampledStale_ = true;
    onDocumentChanged();
}

// Starts one publication: take the document here, prepare it and its uploads on the thread pool,
// then continue in onPrepared(). publishInFlight_ stays set from here until the reply or the
// channel's acknowledgement, so publications do not overlap.
void InterconnectController::publishState()
{
    // Returning here leaves publishPending_ set, so the change is not lost; whatever ends the
    // obstacle schedules the timer again.
    if (!publishPending_ || publishInFlight_ || lanSync_.isAwaitingAck() || !isLiveEditor() || !documentProvider_)
        return;
    // With nextPublishAt_ at 14000 and now() at 10000 the timer is set for another 4000 ms. The
    // minimum is taken in 64 bits, so the cast to int cannot overflow.
    const qint64 wait = nextPublishAt_ - now();
    if (wait > 0) {
        publishTimer_.start(static_cast<int>(std::min<qint64>(wait, kMaxPublishBackoffMs)));
        return;
    }
    // What the LAN channel holds is its own base: it goes over the channel or back to the relay
    // with the route's revision, whatever the relay's state was last known to be.
    if (!stateCurrent_ && !lanSync_.holdsDirectState()) {
        // The base revision must be known before publishing. onFetchReply() marks the state
        // current and schedules the publication that is still pending.
        fetchState();
        return;
    }
    std::optional<ProjectDocument> document;
    try {
        // An exception leaves before publishPending_ is cleared below, so the change still counts
        // as unpublished.
        document = documentProvider_();
    } catch (const std::exception& error) {
        setStatus(QString::fromUtf8(error.what()));
        return;
    }
    publishInFlight_ = true;
    // Cleared now so that a change made during the preparation can set it again. localRevision_ is
    // copied below for the same purpose: onPrepared() compares the two.
    publishPending_ = false;
    // These copies record what the work was started for. onPrepared() drops the result if
    // connection, workspace or state generation has moved on.
    const quint64 generation = generation_;
    const quint64 stateGeneration = stateGeneration_;
    const quint64 localRevision = localRevision_;
    const QString connectionId = selectedConnectionId_;
    const QString workspaceId = workspaceId_;
    const bool sampledStale = sampledStale_;
    // Read here because the document is moved into the worker below.
    const bool hadEffects = !document->effects.empty();
    const std::shared_ptr<CloudClient> cloud = client();

    auto* watcher = new QFutureWatcher<InterconnectPreparedDocument>(this);
    connect(watcher, &QFutureWatcher<InterconnectPreparedDocument>::finished, this,
            [=, this] {
                // Queued before the generation check, so the watcher is freed even when its result
                // is dropped.
                watcher->deleteLater();
                if (generation != generation_)
                    return;
                onPrepared(watcher->result(), stateGeneration, localRevision, connectionId, workspaceId, sampledStale,
                           hadEffects);
            });
    // The future is set after the finished signal is connected, so an early finish is not missed.
    // The worker gets copies and touches no member of the controller; the shared pointer keeps the
    // client alive until it is done.
    watcher->setFuture(QtConcurrent::run(
        QThreadPool::globalInstance(),
        [document = std::move(*document), cloud, accountId = cloud ? cloud->accountId() : 0,
         serial = cloud ? cloud->sessionEpoch() : 0, maxBytes = maxSnapshotBytes_, cache = uploadCache_,
         folder = projectFolder_, sampledStale, fingerprint = sampledFingerprint_, reference = sampledReference_,
         referenceConnection = referenceConnectionId()]() mutable {
            // Answered from the worker rather than at the start, so being signed out takes the
            // same path through onPrepared() as any failed upload.
            if (!cloud) {
                InterconnectPreparedDocument none;
                none.response = CloudResponse::failure(0, QStringLiteral("请先登录。"));
                return none;
            }
            return InterconnectDocumentService::prepareLiveDocument(std::move(document), *cloud, accountId, serial,
                                                                    maxBytes, std::move(cache), folder, sampledStale,
                                                                    fingerprint, reference, {}, referenceConnection);
        }));
    Q_EMIT changed();
}

// Turns a prepared document into a publication. The checks run in order: does the result still
// belong to the current connection and state, did the preparation succeed, has the document
// changed since, do the references fit. The first check that fails ends this attempt.
void InterconnectController::onPrepared(const InterconnectPreparedDocument& prepared, quint64 stateGeneration,
                                        quint64 localRevision, const QString& connectionId,
                                        const QString& workspaceId, bool sampledStale, bool hadEffects)
{
    // Uploads made for another connection than the selected one never pass through it.
    if (connectionId == selectedConnectionId_)
        uploadCache_ = prepared.uploadCache;
    publishInFlight_ = false;
    if (stateGeneration != stateGeneration_ || connectionId != selectedConnectionId_ || workspaceId != workspaceId_
        || !isLiveEditor()) {
        // The outdated result is dropped; a new attempt is scheduled here if a change arrived
        // while it was being prepared.
        if (publishPending_ && isLiveEditor())
            schedulePublication();
        Q_EMIT changed();
        return;
    }
    if (!prepared.response.isSuccess()) {
        // The change is still to be published: an upload the service could not take (it is away,
        // say) is tried again, as a failed publication is.
        publishPending_ = true;
        // A 413 is not retried on a timer, since the same project would be too large again; the
        // next edit starts a new attempt.
        if (isRetryable(prepared.response.status))
            retryPublicationLater();
        // Has to come before setOverCapacity(true), which keeps the current status text as the
        // reason.
        reportRequestError(prepared.response);
        if (prepared.response.status == 413) {
            // A standing state, not a failed request: the next request that succeeds does not
            // replace it with the channel's status.
            failureShown_ = false;
            setOverCapacity(true);
            restoreLastFittingWork(stateGeneration);
        }
        Q_EMIT changed();
        return;
    }
    // A project that could be prepared fits again, which lifts the stop even if this result turns
    // out to be outdated just below.
    setOverCapacity(false);
    // The result describes an older document and is not sent. Its uploads are not wasted, as the
    // upload cache was taken over above. sampledStale_ also stays as it is, so the next run
    // samples again if this one had to.
    if (localRevision != localRevision_) {
        publishPending_ = true;
        schedulePublication();
        return;
    }
    // Taken over when this run was asked to sample anew; otherwise the reference and fingerprint
    // held so far remain valid.
    if (sampledStale) {
        sampledReference_ = prepared.sampledReference;
        sampledFingerprint_ = prepared.sampledFingerprint;
        sampledStale_ = false;
    }
    // Without effects the sampled reference is dropped, so it is not appended below.
    if (!hadEffects)
        sampledReference_ = QJsonObject();

    QJsonArray references = prepared.response.data.value(QLatin1String("references")).toArray();
    if (!sampledReference_.isEmpty())
        references.append(sampledReference_);
    // The sampled reference counts towards the limit, and a list of exactly the limit passes.
    // Nothing is rescheduled here: the next change brings a new attempt.
    if (references.size() > kLiveSyncMaxReferences) {
        setStatus(QStringLiteral("含综合文件的实时同步最多支持 63 个外部素材，请传送完整作品。"));
        Q_EMIT changed();
        return;
    }
    // base_revision says which revision this work builds on; when another one won in the meantime,
    // the service answers 409 and onPublicationReply() fetches it first.
    QJsonObject body = makeCommandFields();
    body.insert(QStringLiteral("base_revision"), revision_);
    body.insert(QStringLiteral("epoch"), epoch_);
    body.insert(QStringLiteral("workspace_id"), workspaceId);
    body.insert(QStringLiteral("document"),
                QJsonObject{{QStringLiteral("project"), prepared.response.data.value(QLatin1String("project"))}});
    body.insert(QStringLiteral("references"), references);
    // Recorded before sending, whatever the outcome. This is the copy that
    // restoreLastFittingWork(), transferEditor() and newWorkspace() give the relay when the LAN
    // route has to be given up.
    lastPublishedState_ = body;
    publishedRevision_ = localRevision;
    sendPublication(body, prepared.document, references, stateGeneration, localRevision);
}

// Chooses the route. An active LAN channel takes the document unless the relay is owed a restore
// or the document is null. Otherwise the body goes to the service, as a fallback while the LAN
// route still holds the state, else as a plain POST. A LAN publication gets no reply here:
// onPublicationAcknowledged() ends it.
void InterconnectController::sendPublication(const QJsonObject& body, const LanProjectDocument& document,
                                             const QJsonArray& references, quint64 stateGeneration,
                                             quint64 localRevision)
{
    publishInFlight_ = true;
    if (lanSync_.isDirectActive() && !cloudRestoreRequired_ && !document.isNull()) {
        // Remembered before publishing, so that the acknowledgement can be compared with the edits
        // made since.
        lanPublishedRevision_ = localRevision;
        if (lanSync_.publish(document, references)) {
            Q_EMIT changed();
            return;
        }
        // The channel did not take the work, so the same publication carries on to the service
        // below. Later ones skip the channel too, until a reply in cloud mode clears the flag.
        cloudRestoreRequired_ = true;
    }
    const QString connectionId = selectedConnectionId_;
    auto reply = [this, body, connectionId, stateGeneration, localRevision](const CloudResponse& response) {
        onPublicationReply(response, body, connectionId, stateGeneration, localRevision);
    };
    if (lanSync_.holdsDirectState())
        lanFallback(body, reply);
    else
        request("POST", connectionPath(connectionId) + QStringLiteral("state/"), body, reply);
    Q_EMIT changed();
}

// Handles the answer to both a plain POST and a fallback. The response is taken by value because a
// fallback's answer wraps the state, and is unwrapped first so that the rest reads one shape.
void InterconnectController::onPublicationReply(CloudResponse response, const QJsonObject& body,
                                                const QString& connectionId, quint64 stateGeneration,
                                                quint64 localRevision)
{
    if (response.isSuccess() && text(response.data, "mode") == QLatin1String("cloud")) {
        response.data = response.data.value(QLatin1String("state")).toObject();
        cloudRestoreRequired_ = false;
    }
    publishInFlight_ = false;
    if (connectionId != selectedConnectionId_ || stateGeneration != stateGeneration_) {
        Q_EMIT changed();
        return;
    }
    if (response.isSuccess()) {
        publishBackoff_ = 1000;
        nextPublishAt_ = 0;
        // A reply without a revision counts as the next one, so 7 becomes 8; a reply without an
        // epoch keeps the present one.
        revision_ = static_cast<int>(response.data.value(QLatin1String("revision")).toInteger(revision_ + 1));
        epoch_ = static_cast<int>(response.data.value(QLatin1String("epoch")).toInteger(epoch_));
        state_ = response.data;
        state_.insert(QStringLiteral("revision"), revision_);
        state_.insert(QStringLiteral("epoch"), epoch_);
        // Document and references are filled in from what was sent, so state_ holds the full work,
        // as it does after a fetch. This has to be done before setBaseline(), which passes the
        // state to the LAN side.
        state_.insert(QStringLiteral("document"), body.value(QLatin1String("document")));
        state_.insert(QStringLiteral("references"), body.value(QLatin1String("references")));
        lanSync_.setBaseline(state_);
        // The reply covers the document as it was when sent. If that was local revision 5 and the
        // document is now at 6, the newer work goes out next.
        if (localRevision != localRevision_ || publishPending_) {
            publishPending_ = true;
            schedulePublication();
        }
        tellRelayedEdit();
        Q_EMIT changed();
        return;
    }
    publishPending_ = true;
    // No backoff here: onFetchReply() schedules the pending publication as soon as the winning
    // revision is known. The excluded code says that the LAN channel must resync, which a fetch
    // from the relay would not solve.
    if (response.status == 409 && text(response.data, "code") != QLatin1String("direct_resync_required")) {
        // Another revision won: publish again on top of it.
        stateCurrent_ = false;
        fetchState();
    } else if (isRetryable(response.status)) {
        retryPublicationLater();
    }
    reportConnectionError(connectionId, response);
    // The service counts the project above what a state may carry: live sync stops, as when this
    // side finds so itself.
    if (response.status == 413 && connectionId == selectedConnectionId_) {
        failureShown_ = false;
        setOverCapacity(true);
    }
    Q_EMIT changed();
}

// With revision_ at 8, an acknowledgement of 7 still shows the edit as waiting; 8 or above shows
// it as synced.
void InterconnectController::tellRelayedEdit()
{
    // Synced only once the viewer said it shows this revision; a peer that is away or paused has
    // received nothing yet.
    Q_EMIT statusChanged(acknowledgedRevision_ >= revision_ ? QStringLiteral("设计和动画已同步。")
                         : isPeerAway()                     ? QStringLiteral("修改已存到 Cloud，等对方回来后同步。")
                         : isPeerPaused()                   ? QStringLiteral("修改已存到 Cloud，等对方恢复后同步。")
                                                            : QStringLiteral("修改已存到 Cloud，等待对方接收。"));
}

// Sent by the viewing side of an active connection. The editor endpoint returns early, as does a
// revision below 1, which names no published state.
void InterconnectController::acknowledgeState(qint64 revision)
{
    const QJsonObject connection = currentConnection();
    if (revision < 1 || !isActiveSyncConnection(connection) || !takesPart(connection)
        || text(connection, "editor_endpoint_id") == endpointId_)
        return;
    // Only news to the editor: nothing depends on it arriving.
    request("POST", connectionPath(selectedConnectionId_) + QStringLiteral("state/ack/"),
            QJsonObject{{QStringLiteral("endpoint_id"), endpointId_}, {QStringLiteral("revision"), revision}},
            [](const CloudResponse&) {});
}

// While the LAN route holds the state, the relay is not asked: at most the channel is negotiated
// again. Otherwise one GET runs at a time, and its answer goes to onFetchReply().
void InterconnectController::fetchState()
{
    if (lanSync_.holdsDirectState()) {
        if (lanOffered_)
            lanSync_.negotiate();
        return;
    }
    const QJsonObject connection = currentConnection();
    if (endpointId_.isEmpty() || text(connection, "status") != QLatin1String("active")
        || !connection.value(QLatin1String("scopes")).toArray().contains(QStringLiteral("sync")))
        return;
    // However many calls arrive during a GET, they add up to one further fetch after it succeeds.
    if (fetchInFlight_) {
        fetchAgain_ = true;
        return;
    }
    fetchInFlight_ = true;
    fetchAgain_ = false;
    const QString connectionId = selectedConnectionId_;
    const quint64 stateGeneration = stateGeneration_;
    request("GET", connectionPath(connectionId) + QStringLiteral("state/"), {},
            [this, connectionId, stateGeneration](const CloudResponse& response) {
                onFetchReply(response, connectionId, stateGeneration);
            });
}

void InterconnectController::onFetchReply(const CloudResponse& response, const QString& connectionId,
                                          quint64 stateGeneration)
{
    // An outdated reply returns before fetchInFlight_ is cleared, so it cannot end a newer fetch
    // that has set the flag since.
    if (stateGeneration != stateGeneration_ || connectionId != selectedConnectionId_)
        return;
    fetchInFlight_ = false;
    // The LAN route took over while the GET was out. Its state is the base now, and the relay's
    // answer must not replace revision_ and epoch_.
    if (lanSync_.holdsDirectState())
        return;
    if (!response.isSuccess()) {
        // The service asks for a resync over the LAN channel. That is a step of the protocol, so
        // the user is shown no error.
        if (response.status == 409 && text(response.data, "code") == QLatin1String("direct_resync_required")) {
            if (lanOffered_)
                lanSync_.negotiate();
        } else {
            reportConnectionError(connectionId, response);
        }
        return;
    }
    state_ = response.data;
    revision_ = static_cast<int>(state_.value(QLatin1String("revision")).toInteger());
    epoch_ = static_cast<int>(state_.value(QLatin1String("epoch")).toInteger());
    stateCurrent_ = true;
    lanSync_.setBaseline(state_);
    // The editor and epoch are copied into the connection list as well, so the list does not name
    // another editor than the state just received.
    for (qsizetype i = 0; i < connections_.size(); ++i) {
        QJsonObject connection = connections_.at(i).toObject();
        if (text(connection, "id") != connectionId)
            continue;
        connection.insert(QStringLiteral("editor_endpoint_id"), state_.value(QLatin1String("editor_endpoint_id")));
        connection.insert(QStringLiteral("epoch"), epoch_);
        connections_.replace(i, connection);
    }
    // The editor does not load the fetched project over its own; it needed the revision to build
    // on, and now publishes what waits. The viewer gets the state handed on.
    if (isLiveEditor()) {
        if (documentProvider_ && publishPending_)
            schedulePublication();
    } else {
        Q_EMIT remoteProjectChanged(state_);
    }
    Q_EMIT changed();
    if (fetchAgain_) {
        fetchAgain_ = false;
        const quint64 generation = generation_;
        // Run from the event loop, after this reply is fully handled, and dropped if the
        // generation changes before then.
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == generation_)
                fetchState();
        });
    }
}

// The viewer's counterpart to a fetch when work arrives over the LAN channel. The local editor
// ignores it, so its own project is not replaced. A frame without revision or epoch keeps the
// values known so far.
void InterconnectController::onLanStateReceived(const LanReceivedState& received)
{
    if (isLocalEditor())
        return;
    // The channel has acknowledged the frame already and nothing fetches it again while the route
    // is held: a paused viewer keeps it for its resume.
    state_ = received.toJsonObject();
    // The version the direct channel builds on, as the viewer's texts name it.
    revision_ = static_cast<int>(state_.value(QLatin1String("revision")).toInteger(revision_));
    epoch_ = static_cast<int>(state_.value(QLatin1String("epoch")).toInteger(epoch_));
    stateCurrent_ = true;
    if (!syncPaused_)
        Q_EMIT remoteProjectChanged(state_);
    Q_EMIT changed();
}

// Ends a LAN publication, as onPublicationReply() ends one through the relay. If revision 5 was
// sent and the document is at 6 by now, the next publication is scheduled at once. A viewer
// without a LAN route fetches from the relay instead.
void InterconnectController::onPublicationAcknowledged()
{
    publishInFlight_ = false;
    // A new channel starts with a snapshot even when nothing changed since the last publication:
    // the viewer takes what the channel brings, not the baseline it was authorised against.
    if (lanSync_.isDirectActive()
        && (lanSync_.awaitsSnapshot() || localRevision_ != lanPublishedRevision_ || publishPending_)) {
        publishPending_ = true;
        schedulePublication();
        Q_EMIT changed();
        return;
    }
    if (!lanSync_.holdsDirectState() && !isLocalEditor())
        fetchState();
    Q_EMIT changed();
}

// The same work is to be sent again, so localRevision_ is not raised and publishedWork() stays
// valid. On a side that is not the live editor, publishState() returns without sending.
void InterconnectController::onResyncRequested()
{
    publishInFlight_ = false;
    publishPending_ = true;
    schedulePublication();
}

// The check is for the local editor, not the live one: a paused editor must also note that the
// relay is owed its work, and setSyncPaused() sends it on resume.
void InterconnectController::onFallbackRequired()
{
    // A fallback on its way carries the latest work already: another would only be refused as a
    // conflict and send the work round again.
    if (!isLocalEditor() || fallbackInFlight_)
        return;
    cloudRestoreRequired_ = true;
    publishInFlight_ = false;
    publishPending_ = true;
    // No burst of edits to wait for: the peer is without the latest work until the relay has it.
    if (!syncPaused_)
        publishTimer_.start(0);
}

// A repeated call with the same connection and role leaves a running fallback alone. On a real
// change the flags are put right before the channel is switched.
void InterconnectController::setLanConnection(const QString& connectionId, bool editor)
{
    if (connectionId != lanConnectionId_ || editor != lanEditor_) {
        if (fallbackInFlight_) {
            // The channel drops the fallback's answer now; nothing else would end the publication.
            fallbackInFlight_ = false;
            publishInFlight_ = false;
            if (isLiveEditor()) {
                publishPending_ = true;
                schedulePublication();
            }
        }
        lanConnectionId_ = connectionId;
        lanEditor_ = editor;
    }
    lanSync_.setConnection(connectionId, editor);
}

void InterconnectController::lanFallback(const QJsonObject& body, InteropCompletion done)
{
    fallbackInFlight_ = true;
    lanSync_.fallback(body, [this, done = std::move(done)](const CloudResponse& response) {
        // Cleared before the completion runs, since that may start another fallback, as
        // newWorkspace() does by calling itself; clearing it afterwards would wipe the new one's
        // flag.
        fallbackInFlight_ = false;
        done(response);
    });
}

// Works in up to two passes. While the LAN route holds the state, the last publication is first
// given to the relay and the method is run again; then the service is asked to name the other end
// as editor. The role does not change locally until refresh() and fetchState() bring the answer.
void InterconnectController::transferEditor()
{
    if (!canTransferEditor())
        return;
    if (lanSync_.holdsDirectState()) {
        // The cloud must hold the latest work before another endpoint may edit it.
        if (lastPublishedState_.isEmpty()) {
            setStatus(QStringLiteral("需要先同步最新工程。"));
            return;
        }
        publishInFlight_ = true;
        const QJsonObject published = lastPublishedState_;
        const quint64 generation = generation_;
        lanFallback(published, [this, published, generation](const CloudResponse& response) {
            publishInFlight_ = false;
            if (!response.isSuccess()) {
                reportRequestError(response);
                return;
            }
            state_ = response.data.value(QLatin1String("state")).toObject();
            state_.insert(QStringLiteral("document"), published.value(QLatin1String("document")));
            state_.insert(QStringLiteral("references"), published.value(QLatin1String("references")));
            revision_ = static_cast<int>(state_.value(QLatin1String("revision")).toInteger());
            epoch_ = static_cast<int>(state_.value(QLatin1String("epoch")).toInteger());
            // The second pass checks canTransferEditor() again, so an edit made in the meantime
            // stops the handover instead of being left behind.
            QTimer::singleShot(0, this, [this, generation] {
                if (generation == generation_)
                    transferEditor();
            });
        });
        return;
    }
    const QJsonObject connection = currentConnection();
    const QString newEditor = text(connection, "source_endpoint_id") == endpointId_
        ? text(connection, "target_endpoint_id")
        : text(connection, "source_endpoint_id");
    QJsonObject body = makeCommandFields();
    body.insert(QStringLiteral("base_revision"), revision_);
    body.insert(QStringLiteral("epoch"), epoch_);
    body.insert(QStringLiteral("new_editor_endpoint_id"), newEditor);
    const QString connectionId = selectedConnectionId_;
    request("POST", connectionPath(connectionId) + QStringLiteral("editor/"), body,
            [this, connectionId](const CloudResponse& response) {
                if (!response.isSuccess()) {
                    reportConnectionError(connectionId, response);
                    return;
                }
                // Stops a publication that is still scheduled, as the other side edits from now
                // on.
                publishTimer_.stop();
                refresh();
                fetchState();
            });
}

// Pausing stops the timer but keeps pending work marked. Resuming publishes on the editor's side
// and fetches on the viewer's. syncPaused_ is changed first, because the calls below read it.
void InterconnectController::setSyncPaused(bool paused)
{
    if (paused == syncPaused_)
        return;
    syncPaused_ = paused;
    QString status;
    if (paused) {
        // The relay may lack what went over the LAN channel, so the next publication after the
        // pause goes to the relay and not to the channel.
        if (lanSync_.holdsDirectState() && isLocalEditor())
            cloudRestoreRequired_ = true;
        publishTimer_.stop();
        status = QStringLiteral("作品同步已暂停。");
    } else {
        if (isLocalEditor()) {
            // A pause is no version: only what changed meanwhile, or waits for the cloud, goes out.
            if (publishPending_ || cloudRestoreRequired_) {
                publishPending_ = true;
                // The sampled file is made anew on resume instead of being reused from before the
                // pause.
                sampledStale_ = true;
                schedulePublication();
            }
        } else {
            fetchState();
        }
        status = QStringLiteral("正在同步最新作品…");
    }
    setStatus(status);
    sharePause();
    Q_EMIT syncPauseChanged(paused);
    Q_EMIT changed();
}

// Brings the service's record of this endpoint's pause in line with the local one. It compares
// what is wanted with what the connection lists and sends nothing when they agree, which also ends
// the repeat from its own reply.
void InterconnectController::sharePause()
{
    const QJsonObject connection = currentConnection();
    // A project too large for live sync stops it as a pause does, with its reason for the viewer.
    const bool overCapacity = overCapacity_ && editsSelectedConnection();
    const bool paused = syncPaused_ || overCapacity;
    const QString reason = overCapacity ? QString::fromLatin1(kOverCapacityReason) : QString();
    const QString listedReason =
        text(connection.value(QLatin1String("pause_reasons")).toObject(), endpointId_.toUtf8().constData());
    // With a request out, a further change waits for its reply. If the user pauses and resumes
    // quickly, the first reply lists this side as paused, the comparison differs, and a second
    // request says it has resumed.
    if (pauseShareInFlight_ || !isActiveSyncConnection(connection) || !takesPart(connection)
        || (connection.value(QLatin1String("paused_endpoint_ids")).toArray().contains(endpointId_) == paused
            && listedReason == reason))
        return;
    pauseShareInFlight_ = true;
    const QString connectionId = selectedConnectionId_;
    const quint64 generation = generation_;
    QJsonObject body{{QStringLiteral("endpoint_id"), endpointId_}, {QStringLiteral("paused"), paused}};
    if (!reason.isEmpty())
        body.insert(QStringLiteral("reason"), reason);
    request("POST", connectionPath(connectionId) + QStringLiteral("pause/"), body,
            [this, connectionId, generation](const CloudResponse& response) {
                if (generation != generation_)
                    return;
                pauseShareInFlight_ = false;
                // A failure returns before the repeated call below, so a service that refuses is
                // not asked over and over.
                if (!response.isSuccess()) {
                    reportConnectionError(connectionId, response);
                    return;
                }
                for (qsizetype i = 0; i < connections_.size(); ++i) {
                    if (text(connections_.at(i).toObject(), "id") == connectionId
                        && text(response.data, "id") == connectionId)
                        connections_.replace(i, response.data);
                }
                Q_EMIT changed();
                // Paused or resumed again while this one went out.
                sharePause();
            });
}

// Speaks on a change, not on a state: both flags are stored before any early return, so the same
// pause is told once, and one that began during this side's own pause is not told later on that
// account.
void InterconnectController::notePeerPause()
{
    const bool paused = isPeerPaused();
    const bool overCapacity = isPeerOverCapacity();
    if (paused == peerPauseShown_ && overCapacity == peerOverCapacityShown_)
        return;
    peerPauseShown_ = paused;
    peerOverCapacityShown_ = overCapacity;
    if (overCapacity && !editsSelectedConnection()) {
        // Told also to a viewer that paused itself: its resume would bring nothing.
        setStatus(peerOverCapacityText());
        return;
    }
    // This side's own pause holds everything up already.
    if (syncPaused_)
        return;
    if (editsSelectedConnection()) {
        setStatus(paused ? QStringLiteral("对方已暂停接收，修改会在对方恢复后同步。")
                         : QStringLiteral("对方已恢复接收，同步继续。"));
        // Its resume may be heard after it said it shows the latest edit.
        if (!paused && isLiveEditor() && acknowledgedRevision_ >= revision_ && !publishPending_ && !publishInFlight_)
            Q_EMIT statusChanged(QStringLiteral("设计和动画已同步。"));
    } else {
        const QString version = sharedProjectVersion(revision_, text(state_, "transport_id"),
                                                     state_.value(QLatin1String("stream_seq")).toInteger());
        setStatus(paused ? QStringLiteral("对方已暂停作品同步，停在版本 %1。").arg(version)
                         : QStringLiteral("已同步到软件：版本 %1。对方负责编辑。").arg(version));
    }
}

// Starts a new workspace. If the LAN route holds the old one, its last publication is first given
// to the relay, and the method calls itself again once that succeeded. If that cannot be done,
// sync is paused and the workspace id stays as it was.
void InterconnectController::newWorkspace()
{
    if (lanSync_.holdsDirectState() && isLocalEditor()) {
        if (lastPublishedState_.isEmpty()) {
            // The pause sets a status text of its own, so the specific reason has to be set after
            // it. The failure branch below keeps the same order.
            setSyncPaused(true);
            setStatus(QStringLiteral("换作品前需要恢复旧工程，当前同步已暂停。"));
            return;
        }
        publishInFlight_ = true;
        lanFallback(lastPublishedState_, [this](const CloudResponse& response) {
            publishInFlight_ = false;
            if (!response.isSuccess()) {
                setSyncPaused(true);
                reportRequestError(response);
                return;
            }
            const QJsonObject restored = response.data.value(QLatin1String("state")).toObject();
            // The restored revision and epoch are the base on which the new workspace's first
            // publication builds.
            revision_ = static_cast<int>(restored.value(QLatin1String("revision")).toInteger());
            epoch_ = static_cast<int>(restored.value(QLatin1String("epoch")).toInteger());
            newWorkspace();
        });
        return;
    }
    // The new id makes publishedWork() empty, because the last publication names the old
    // workspace, and it makes onPrepared() drop a preparation still running for that one.
    workspaceId_ = newCanonicalUuid();
    sampledStale_ = true;
    // The sampled file belongs to the old work and must not be attached to the new.
    sampledReference_ = QJsonObject();
    sampledFingerprint_.clear();
    ++localRevision_;
    publishPending_ = true;
    if (isLiveEditor())
        schedulePublication();
}

// Raising localRevision_ makes a preparation already running count as outdated. If the published
// work was current, publishedRevision_ moves along: 4 and 4 become 5 and 5, so publishedWork()
// still returns it although a publication is pending.
void InterconnectController::takeOverWorkspace(const QString& workspaceId)
{
    // Published again under this side's name, the work already published to this workspace is
    // still what it holds.
    const bool published =
        publishedRevision_ == localRevision_ && text(lastPublishedState_, "workspace_id") == workspaceId;
    workspaceId_ = workspaceId;
    editorActive_ = true;
    ++localRevision_;
    if (published)
        publishedRevision_ = localRevision_;
    publishPending_ = true;
    if (isLiveEditor())
        schedulePublication();
    Q_EMIT changed();
}

} // namespace orvane

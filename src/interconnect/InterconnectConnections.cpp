// Endpoints and connections of the account, the selected connection and the peer operations on it.

#include "interconnect/InterconnectController.h"

#include <QDateTime>
#include <QSet>
#include <QTimer>

namespace orvane {

namespace {

// A missing key or a value that is not a string gives an empty string. Status checks on an empty
// object therefore simply fail, and the callers rely on that instead of testing for a record
// first.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

// Asks for the endpoint and connection lists side by side. Calls made while both are under way are
// folded into a single follow-up run.
void InterconnectController::refresh()
{
    // A reconnect already scheduled keeps its back-off.
    if (endpointId_.isEmpty())
        start();
    else if (!connected_ && !reconnectTimer_.isActive())
        connectTransport();
    if (refreshInFlight_) {
        refreshAgain_ = true;
        return;
    }
    refreshInFlight_ = true;
    // Has to equal the number of requests below. Each reply calls refreshPartDone before it looks
    // at success, so a failed request still counts down and cannot leave the refresh marked as in
    // flight.
    refreshPartsPending_ = 2;
    request("GET", QStringLiteral("endpoints/"), {}, [this](const CloudResponse& response) {
        refreshPartDone();
        if (!response.isSuccess()) {
            reportRequestError(response);
            return;
        }
        ownEndpoints_ = response.data.value(QLatin1String("results")).toArray();
        mergeEndpoints();
        Q_EMIT changed();
        notePeerPresence();
    });
    request("GET", QStringLiteral("connections/"), {}, [this](const CloudResponse& response) {
        refreshPartDone();
        onConnectionsReply(response);
    });
}

// Counts the two replies down in whichever order they come: 2 to 1 returns, 1 to 0 ends the
// refresh and starts the follow-up if one was asked for.
void InterconnectController::refreshPartDone()
{
    if (--refreshPartsPending_ > 0)
        return;
    refreshInFlight_ = false;
    if (!refreshAgain_)
        return;
    refreshAgain_ = false;
    const quint64 generation = generation_;
    // The zero timer lets the reply handler that called this finish with its data before a new
    // refresh begins. The captured generation drops the follow-up if generation_ has changed by
    // then.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == generation_)
            refresh();
    });
}

// Takes over a new connection list and works out what happened to the selected connection by
// comparing its record before and after. The order is fixed: closed ids are applied first, then
// the selection is updated, then the user is told, and only then is another connection taken up.
void InterconnectController::onConnectionsReply(const CloudResponse& response)
{
    if (!response.isSuccess()) {
        reportRequestError(response);
        return;
    }
    // A copy taken before the list is replaced. The messages further down still need the old
    // status, scopes and editor after the record is gone.
    const QJsonObject before = currentConnection();
    connections_ = response.data.value(QLatin1String("results")).toArray();
    for (const QJsonValue& value : std::as_const(connections_)) {
        const QString status = text(value.toObject(), "status");
        if (status == QLatin1String("closed") || status == QLatin1String("rejected"))
            closedConnectionIds_.insert(text(value.toObject(), "id"));
    }
    // Must come before the new record is read, or a listing made before a close would show the
    // connection as active again.
    keepClosedConnectionsClosed();
    const QJsonObject after = currentConnection();
    setLanConnection(selectedConnectionId_, text(after, "editor_endpoint_id") == endpointId_);
    // Only the step from pending to active at epoch 1 counts. A connection that was already
    // active, or has a later epoch, does not set off a publication here.
    if (text(before, "status") == QLatin1String("pending") && text(after, "status") == QLatin1String("active")
        && text(after, "editor_endpoint_id") == endpointId_ && after.value(QLatin1String("epoch")).toInteger() == 1) {
        // This side has just become the editor of a new connection: it publishes its project.
        editorActive_ = true;
        publishPending_ = true;
    }
    const QString status = text(after, "status");
    // Active before and not listed at all now: the service lost it.
    const bool lost = text(before, "status") == QLatin1String("active") && after.isEmpty();
    if (lost || status == QLatin1String("closed") || status == QLatin1String("rejected")) {
        // Ended by the peer or the service: it is selected no more, so the next connection that
        // becomes active is taken up as one this side ended itself is.
        dropSelection();
    } else {
        // The other branch needs no signal of its own, because dropSelection emits it.
        Q_EMIT changed();
    }
    if (lost) {
        // Keeps the selection loop below from taking this connection up again should a later
        // listing contain it.
        endedConnectionIds_.insert(text(before, "id"));
        announceLostConnection(isActiveSyncConnection(before) && text(before, "editor_endpoint_id") != endpointId_);
    } else if (text(before, "status") == QLatin1String("active") && status != QLatin1String("active")) {
        // Reached only from an active connection. A pending one that was rejected or closed is
        // reported by noteSentInvitations if this side sent it.
        announceEnd(before, after);
    } else {
        notePeerPresence();
        notePeerPause();
        sharePause();
    }
    // The selection may have been dropped above, and dropSelection leaves the LAN side alone, so
    // it is told here.
    if (selectedConnectionId_.isEmpty())
        setLanConnection(QString(), false);
    noteSentInvitations();
    // Fetching the state goes before publishing: with a stale state and the sync scope allowed, a
    // pending publication waits for a later pass.
    if (!stateCurrent_ && connectionAllows(QStringLiteral("sync")))
        fetchState();
    else if (isLiveEditor() && publishPending_)
        schedulePublication();
    // With nothing selected, the first active connection that this endpoint takes part in is
    // selected, leaving out those already seen to end here.
    if (selectedConnectionId_.isEmpty()) {
        for (const QJsonValue& value : std::as_const(connections_)) {
            const QJsonObject connection = value.toObject();
            if (text(connection, "status") == QLatin1String("active") && takesPart(connection)
                && !endedConnectionIds_.contains(text(connection, "id"))) {
                selectConnection(text(connection, "id"));
                break;
            }
        }
    }
    // The empty scope asks only whether the channel is up and the connection active and usable.
    // The device list is emptied as soon as that no longer holds.
    if (!selectedConnectionId_.isEmpty() && !connectionAllows(QString())) {
        devices_ = QJsonArray();
        // The editor publishes also while the channel reconnects; only a connection it may no
        // longer use stops it.
        if (!isLiveEditor())
            publishTimer_.stop();
    }
}

// Reads nothing but the record, neither the channel state nor the usable flag, so it also works on
// the saved copy of a connection that has since ended.
bool InterconnectController::isActiveSyncConnection(const QJsonObject& connection)
{
    return text(connection, "status") == QLatin1String("active")
        && connection.value(QLatin1String("scopes")).toArray().contains(QStringLiteral("sync"));
}

// A standing sync reason takes the place of the plain connected text, but only while the channel
// is up. Without the channel the line says that it is connecting.
void InterconnectController::showChannelStatus()
{
    // A reason that holds the sync up still holds once the service answers again.
    if (const QString reason = standingSyncReason(); connected_ && !reason.isEmpty()) {
        setStatus(reason);
        return;
    }
    setStatus(connected_ ? QStringLiteral("互连服务已连接。") : QStringLiteral("正在连接互连服务…"));
}

// Tells the user once why an active connection ended. The ended record is the last one seen
// active, and closed is what the list says now, which may be empty; a missing reason then simply
// does not match.
void InterconnectController::announceEnd(const QJsonObject& ended, const QJsonObject& closed)
{
    const QString id = text(ended, "id");
    endedConnectionIds_.insert(id);
    // A viewer's canvas went back to its own project with the end of the connection.
    const bool viewer = isActiveSyncConnection(ended) && text(ended, "editor_endpoint_id") != endpointId_;
    // The service ended it when a party's lease ran out, and says whose.
    const bool lapsed = text(closed, "closed_reason") == QLatin1String("lease_lapsed");
    QString message;
    // The order of the cases decides the wording: a close asked for here wins, then a lapse of
    // this endpoint's own lease, then a peer that was away or lapsed, and last a plain disconnect
    // by the peer. Removing the id both tests for the local request and uses it up.
    if (closingConnectionIds_.remove(id))
        message = viewer ? QStringLiteral("你已断开连接，已换回你自己的作品。") : QStringLiteral("你已断开连接。");
    else if (lapsed && closed.value(QLatin1String("lapsed_endpoint_ids")).toArray().contains(endpointId_))
        message = viewer ? QStringLiteral("本机长时间未响应，连接已结束，已换回你自己的作品。")
                         : QStringLiteral("本机长时间未响应，连接已结束。");
    else if (peerAwayShown_ || lapsed)
        message = viewer ? QStringLiteral("对方已离线，连接已结束，已换回你自己的作品。")
                         : QStringLiteral("对方已离线，连接已结束。");
    else
        message = viewer ? QStringLiteral("对方已断开连接，已换回你自己的作品。") : QStringLiteral("对方已断开连接。");
    // Cleared only now, because the choice of message above still reads the away flag.
    peerAwayShown_ = false;
    peerPauseShown_ = false;
    peerOverCapacityShown_ = false;
    endToldWhileChannelDown_ = !connected_;
    endMessage_ = message;
    setStatus(message);
}

// The caller passes the viewer flag, worked out from the earlier record, since the connection is
// no longer in the list to be asked.
void InterconnectController::announceLostConnection(bool viewer)
{
    const QString message = viewer
        ? QStringLiteral("服务器上已没有这个连接，已换回你自己的作品。请重新发起连接。")
        : QStringLiteral("服务器上已没有这个连接，请重新发起连接。");
    peerAwayShown_ = false;
    peerPauseShown_ = false;
    peerOverCapacityShown_ = false;
    endToldWhileChannelDown_ = !connected_;
    endMessage_ = message;
    setStatus(message);
}

// Has three outcomes: online, offline, or no value when the channel is down, the connection is not
// active, or the peer has no boolean online field. Callers must not take the missing value for
// offline.
std::optional<bool> InterconnectController::peerListedOnline() const
{
    // What the service says of the peer is not known while it cannot be reached.
    if (!connected_)
        return std::nullopt;
    const QJsonObject connection = currentConnection();
    if (text(connection, "status") != QLatin1String("active") || !takesPart(connection))
        return std::nullopt;
    // The peer is whichever end is not this endpoint: if this one is the source it is the target,
    // otherwise the source.
    const QString peer = text(connection, "source_endpoint_id") == endpointId_ ? text(connection, "target_endpoint_id")
                                                                                : text(connection, "source_endpoint_id");
    for (const QJsonValue& value : endpoints_) {
        const QJsonObject endpoint = value.toObject();
        const QJsonValue online = endpoint.value(QLatin1String("online"));
        if (text(endpoint, "id") == peer && online.isBool())
            return online.toBool();
    }
    return std::nullopt;
}

bool InterconnectController::isPeerAway() const
{
    // An optional without a value does not equal false, so an unknown presence does not count as
    // away.
    return peerListedOnline() == false;
}

void InterconnectController::notePeerPresence()
{
    // A peer not listed is not known to have gone; an ended connection says so itself.
    const std::optional<bool> online = peerListedOnline();
    // The two flags have opposite senses, so equal values mean the shown text is out of date.
    // Online false with away false announces the absence, online true with away true announces the
    // return, and unequal values need no message.
    if (!online || *online != peerAwayShown_)
        return;
    peerAwayShown_ = !*online;
    setStatus(peerAwayShown_ ? QStringLiteral("对方已离线，修改会在对方回来后同步。")
                             : QStringLiteral("对方已重新上线，同步继续。"));
}

// An expiry that is missing or cannot be parsed counts as not expired. With a valid one, the
// invitation stops waiting at the very millisecond it names.
bool InterconnectController::isInvitationWaiting(const QJsonObject& connection) const
{
    if (text(connection, "status") != QLatin1String("pending"))
        return false;
    const QDateTime expiry = QDateTime::fromString(text(connection, "expires_at"), Qt::ISODateWithMs);
    return !expiry.isValid() || expiry.toMSecsSinceEpoch() > now();
}

// Reports the outcome of each invitation sent from here once, by removing its id from the set
// together with the message.
void InterconnectController::noteSentInvitations()
{
    for (auto it = sentInvitationIds_.begin(); it != sentInvitationIds_.end();) {
        // An invitation not in the list yet gives an empty status, matches none of the outcomes
        // below and stays in the set for the next listing.
        const QJsonObject invitation = listedConnection(*it);
        const QString status = text(invitation, "status");
        // Closed is told as expired. An invitation withdrawn here does not get that message,
        // because disconnectConnection takes its id out of the set before sending the request.
        const bool expired = status == QLatin1String("closed")
            || (status == QLatin1String("pending") && !isInvitationWaiting(invitation));
        if (status != QLatin1String("rejected") && status != QLatin1String("active") && !expired) {
            ++it;
            continue;
        }
        // erase returns the next position, so the loop advances only in the branch that keeps the
        // entry.
        it = sentInvitationIds_.erase(it);
        if (status == QLatin1String("rejected"))
            Q_EMIT statusChanged(QStringLiteral("对方拒绝了连接邀请。"));
        else if (expired)
            Q_EMIT statusChanged(QStringLiteral("连接邀请已过期，对方未确认。"));
        else
            Q_EMIT statusChanged(QStringLiteral("对方已接受连接邀请。"));
    }
}

// Catches invitations that stop waiting merely because time has passed, with no new listing, by
// comparing the waiting ids with those of the previous call.
void InterconnectController::noteLapsedInvitations()
{
    QSet<QString> waiting;
    for (const QJsonValue& value : std::as_const(connections_)) {
        const QJsonObject connection = value.toObject();
        if (takesPart(connection) && isInvitationWaiting(connection))
            waiting.insert(text(connection, "id"));
    }
    // subtract changes the old set in place: {A, B} less {B, C} leaves {A}, so something lapsed.
    // The set is replaced on the next line, and a newly waiting C alone raises no signal.
    const bool lapsed = !waitingInvitationIds_.subtract(waiting).isEmpty();
    waitingInvitationIds_ = waiting;
    if (lapsed)
        Q_EMIT changed();
}

// Own endpoints come first and win over a contact entry with the same id. Contact entries are
// dropped if their id is malformed or already taken, including by an earlier contact.
void InterconnectController::mergeEndpoints()
{
    endpoints_ = ownEndpoints_;
    QSet<QString> ids;
    for (const QJsonValue& value : std::as_const(ownEndpoints_))
        ids.insert(text(value.toObject(), "id"));
    for (const QJsonValue& value : std::as_const(contactEndpoints_)) {
        const QString id = text(value.toObject(), "id");
        if (!isCanonicalUuid(id) || ids.contains(id))
            continue;
        ids.insert(id);
        endpoints_.append(value);
    }
}

// An unchanged list ends here, without a signal. Otherwise the merge must precede
// notePeerPresence, which looks the peer up in the merged list.
void InterconnectController::setContactEndpoints(const QJsonArray& endpoints)
{
    if (endpoints == contactEndpoints_)
        return;
    contactEndpoints_ = endpoints;
    mergeEndpoints();
    Q_EMIT changed();
    notePeerPresence();
}

// Returns a copy, empty when nothing is selected or the selected id is not listed. Callers can
// keep it while connections_ changes.
QJsonObject InterconnectController::currentConnection() const
{
    return selectedConnectionId_.isEmpty() ? QJsonObject() : listedConnection(selectedConnectionId_);
}

QJsonObject InterconnectController::listedConnection(const QString& connectionId) const
{
    for (const QJsonValue& value : connections_) {
        const QJsonObject connection = value.toObject();
        if (text(connection, "id") == connectionId)
            return connection;
    }
    return {};
}

// The check for an empty own id is needed because text gives an empty string for a missing field,
// which would otherwise match.
bool InterconnectController::takesPart(const QJsonObject& connection) const
{
    return !endpointId_.isEmpty()
        && (text(connection, "source_endpoint_id") == endpointId_ || text(connection, "target_endpoint_id") == endpointId_);
}

// An empty scope asks for the connection as a whole. The usable field has to be exactly true, so a
// record without it allows nothing.
bool InterconnectController::connectionAllows(const QString& scope) const
{
    if (!connected_)
        return false;
    const QJsonObject connection = currentConnection();
    if (text(connection, "status") != QLatin1String("active")
        || connection.value(QLatin1String("usable")) != QJsonValue(true))
        return false;
    return scope.isEmpty() || connection.value(QLatin1String("scopes")).toArray().contains(scope);
}

// An empty result means that no folder reference may go with the connection: either folders are
// not offered, or neither the sync nor the file scope is allowed.
QString InterconnectController::referenceConnectionId() const
{
    if (resourceFoldersOffered_
        && (connectionAllows(QStringLiteral("sync")) || connectionAllows(QStringLiteral("file"))))
        return selectedConnectionId_;
    return {};
}

// Moves the selection to another connection and resets what was kept for the former one before the
// new state is fetched. A malformed id or the one already selected changes nothing.
void InterconnectController::selectConnection(const QString& connectionId)
{
    if (!isCanonicalUuid(connectionId) || connectionId == selectedConnectionId_)
        return;
    // Another endpoint's connection is only listed here: the service refuses this endpoint every
    // operation on it. One not listed yet (just accepted, say) may be selected.
    const QJsonObject listed = listedConnection(connectionId);
    if (!listed.isEmpty() && !takesPart(listed))
        return;
    // The switch is put off, not queued: the old connection stays selected, a publication is
    // scheduled, and the selection has to be asked for again later.
    if (lanSync_.holdsDirectState() && isLocalEditor()) {
        // The latest work exists only on the LAN channel until it is back in the cloud.
        cloudRestoreRequired_ = true;
        publishPending_ = true;
        schedulePublication();
        setStatus(QStringLiteral("请先恢复最新工程到 Cloud，再切换连接。"));
        return;
    }
    ++stateGeneration_;
    selectedConnectionId_ = connectionId;
    state_ = QJsonObject();
    devices_ = QJsonArray();
    stateCurrent_ = false;
    fetchAgain_ = false;
    fetchInFlight_ = false;
    publishBackoff_ = 1000;
    nextPublishAt_ = 0;
    // Looked up only after the id has been set, since currentConnection goes by it. For a
    // connection not listed yet the record is empty, which gives epoch 0 and an inactive editor
    // until a listing arrives.
    const QJsonObject connection = currentConnection();
    const bool localEditor = isLocalEditor();
    // Only the editor of a connection at epoch 1 starts out active and publishes at once. At epoch
    // 2, for example, both flags stay false here.
    editorActive_ = localEditor && connection.value(QLatin1String("epoch")).toInteger() == 1;
    setLanConnection(connectionId, localEditor);
    lastPublishedState_ = QJsonObject();
    // Files uploaded for the former connection pass through that one only.
    uploadCache_.clear();
    sampledReference_ = QJsonObject();
    sampledFingerprint_.clear();
    sampledStale_ = true;
    cloudRestoreRequired_ = false;
    publishPending_ = editorActive_;
    revision_ = 0;
    acknowledgedRevision_ = 0;
    overCapacity_ = false;
    epoch_ = static_cast<int>(connection.value(QLatin1String("epoch")).toInteger());
    // Reset before the notes below, so that they judge the new peer afresh: one that is already
    // offline is announced, one that is online stays silent.
    peerAwayShown_ = false;
    peerPauseShown_ = false;
    peerOverCapacityShown_ = false;
    Q_EMIT changed();
    notePeerPresence();
    notePeerPause();
    sharePause();
    fetchState();
}

// Drops the request without a message if the channel is down, the target id is malformed, no scope
// is given or the editing mode is neither of the two known ones.
void InterconnectController::invite(const QString& targetEndpointId, const QStringList& scopes,
                                    const QString& editingMode)
{
    if (!connected_ || !isCanonicalUuid(targetEndpointId) || scopes.isEmpty()
        || (editingMode != QLatin1String("assist") && editingMode != QLatin1String("remote")))
        return;
    const QJsonObject body{{QStringLiteral("source_endpoint_id"), endpointId_},
                           {QStringLiteral("target_endpoint_id"), targetEndpointId},
                           {QStringLiteral("editing_mode"), editingMode},
                           {QStringLiteral("scopes"), QJsonArray::fromStringList(scopes)}};
    request("POST", QStringLiteral("invitations/"), body, [this](const CloudResponse& response) {
        if (!response.isSuccess()) {
            reportRequestError(response);
            return;
        }
        const QString id = text(response.data, "id");
        // Remembered so that noteSentInvitations can report the answer when a later listing shows
        // it.
        if (isCanonicalUuid(id))
            sentInvitationIds_.insert(id);
        refresh();
        Q_EMIT statusChanged(QStringLiteral("连接邀请已发送，等待对方确认。"));
    });
}

// Sends the answer to an invitation and, once the service has accepted it, selects the connection.
// A refused or malformed decision leaves the selection as it is.
void InterconnectController::decide(const QString& invitationId, bool accept, const QStringList& scopes)
{
    if (!isCanonicalUuid(invitationId))
        return;
    const QJsonObject body{{QStringLiteral("endpoint_id"), endpointId_},
                           {QStringLiteral("accept"), accept},
                           {QStringLiteral("scopes"), QJsonArray::fromStringList(scopes)}};
    request("POST", QStringLiteral("invitations/") + invitationId + QStringLiteral("/decision/"), body,
            [this, invitationId, accept](const CloudResponse& response) {
                const bool success = response.isSuccess();
                if (success) {
                    refresh();
                    // The invitation's id is also the connection's id. Its record here may still
                    // be pending or absent, and the following listings bring it up to date through
                    // onConnectionsReply.
                    if (accept)
                        selectConnection(invitationId);
                } else {
                    reportConnectionError(invitationId, response);
                }
                // Sent for success and failure alike, with an empty error text on success, so a
                // caller waiting for the outcome hears of both. A malformed id returns earlier and
                // gives no signal.
                Q_EMIT invitationDecisionFinished(
                    invitationId, accept, success,
                    success ? QString() : interopFailureText(response, QStringLiteral("互连请求失败。")));
            });
}

void InterconnectController::disconnectConnection(const QString& connectionId)
{
    if (!isCanonicalUuid(connectionId))
        return;
    // Marked before the request goes out: a listing may show the end before this reply arrives,
    // and announceEnd must then say that this side disconnected.
    closingConnectionIds_.insert(connectionId);
    // A withdrawn invitation waits for nothing.
    const bool withdrawn = sentInvitationIds_.remove(connectionId);
    request("DELETE", connectionPath(connectionId), {}, [this, connectionId, withdrawn](const CloudResponse& response) {
        if (response.isSuccess()) {
            forgetConnection(connectionId);
            if (withdrawn)
                Q_EMIT statusChanged(QStringLiteral("已撤回连接邀请。"));
        } else {
            // The connection lives on, so the mark has to go, or a later end caused by the peer
            // would be told as this side's own.
            closingConnectionIds_.remove(connectionId);
            reportConnectionError(connectionId, response);
        }
    });
}

// Finishes a close that the service has confirmed. If a listing has already ended the connection,
// it is no longer selected and no second message follows.
void InterconnectController::forgetConnection(const QString& connectionId)
{
    const bool selected = connectionId == selectedConnectionId_;
    // Both copies are taken before the list is rewritten below. Afterwards the record would read
    // closed, and the test for an active connection would fail.
    const QJsonObject ended = selected ? currentConnection() : QJsonObject();
    // What the service said of its end, when the lists had it already.
    const QJsonObject closed = listedConnection(connectionId);
    // Listed as ended at once: a view that takes up the first open connection with its peer when
    // it hears of this change must not find this one, nor in a listing read before the close.
    closedConnectionIds_.insert(connectionId);
    keepClosedConnectionsClosed();
    if (selected) {
        dropSelection();
        if (text(ended, "status") == QLatin1String("active"))
            announceEnd(ended, closed);
    }
    // Comes after announceEnd, which reads the mark to choose its wording. It also clears the mark
    // when nothing was announced, as for a pending invitation.
    closingConnectionIds_.remove(connectionId);
    if (selectedConnectionId_.isEmpty())
        setLanConnection(QString(), false);
    refresh();
}

// Rewrites listed records whose ids are known to be closed: an active or pending one becomes
// closed and unusable. Records with another status keep it, so a rejection stays visible as one.
void InterconnectController::keepClosedConnectionsClosed()
{
    for (qsizetype i = 0; i < connections_.size(); ++i) {
        QJsonObject connection = connections_.at(i).toObject();
        const QString status = text(connection, "status");
        if ((status != QLatin1String("active") && status != QLatin1String("pending"))
            || !closedConnectionIds_.contains(text(connection, "id")))
            continue;
        connection.insert(QStringLiteral("status"), QStringLiteral("closed"));
        connection.insert(QStringLiteral("usable"), false);
        connections_.replace(i, connection);
    }
}

// Clears the fields first and signals last, so listeners already see an empty selection. Callers
// still have to detach the LAN side themselves.
void InterconnectController::dropSelection()
{
    selectedConnectionId_.clear();
    state_ = QJsonObject();
    devices_ = QJsonArray();
    publishTimer_.stop();
    Q_EMIT changed();
}

// The length limit applies to the untrimmed text, counted in QString's UTF-16 units, so a
// character beyond U+FFFF counts as two.
void InterconnectController::sendMessage(const QString& message)
{
    // The text goes as typed; only a text of nothing but blanks is refused.
    if (!connectionAllows(QStringLiteral("message")) || message.trimmed().isEmpty()
        || message.size() > kMaxMessageLength)
        return;
    QJsonObject body = makeCommandFields();
    body.insert(QStringLiteral("text"), message);
    // Kept by value for the reply: the selection may have moved on by then, and an error must be
    // reported against the connection the message went to.
    const QString connectionId = selectedConnectionId_;
    request("POST", connectionPath(connectionId) + QStringLiteral("messages/"), body,
            [this, connectionId](const CloudResponse& response) {
                if (!response.isSuccess())
                    reportConnectionError(connectionId, response);
            });
}

// Returns the command id by which the caller recognises fileOfferFinished later. An empty string
// means that nothing was sent and no signal will follow.
QString InterconnectController::offerFile(const QJsonObject& reference, const QString& purpose)
{
    if (!connectionAllows(QStringLiteral("file"))
        || (purpose != QLatin1String("open") && purpose != QLatin1String("preview")))
        return {};
    QJsonObject body = makeCommandFields();
    const QString commandId = text(body, "command_id");
    const QString connectionId = selectedConnectionId_;
    body.insert(QStringLiteral("purpose"), purpose);
    body.insert(QStringLiteral("reference"), reference);
    request("POST", connectionPath(connectionId) + QStringLiteral("files/"), body,
            [this, connectionId, commandId](const CloudResponse& response) {
                const bool success = response.isSuccess();
                // A success is told by whoever offered the file, through fileOfferFinished: the
                // status lines that follow this controller would only repeat it.
                QString error;
                // reportConnectionError returning true selects the text about a changed
                // connection; otherwise the service's own failure text is used.
                if (!success)
                    error = reportConnectionError(connectionId, response)
                                ? QStringLiteral("连接已改变，文件未发送。")
                                : interopFailureText(response, QStringLiteral("文件发送失败。"));
                // Even a refusal answered at once arrives after the caller has the command id.
                QTimer::singleShot(0, this, [this, connectionId, commandId, success, error] {
                    Q_EMIT fileOfferFinished(connectionId, commandId, success, error);
                });
            });
    return commandId;
}

// Reports the outcome of a peer's command. Success is sent once per command id, while other
// statuses are not remembered and go out each time.
void InterconnectController::acknowledge(const QString& connectionId, const QString& commandId, const QString& status,
                                         const QString& detail)
{
    if (!isCanonicalUuid(connectionId) || !isCanonicalUuid(commandId))
        return;
    // The sender heard the outcome already: another one would only reach it as a stray answer.
    if (status == QLatin1String("success")) {
        if (succeededCommandIds_.contains(commandId))
            return;
        // Bounds the memory at 512 ids. Emptying the whole set forgets the older ones too, so a
        // repeated success for one of those would be sent again.
        if (succeededCommandIds_.size() >= 512)
            succeededCommandIds_.clear();
        // Recorded before the request is sent, so a second success arriving while the first is
        // still under way is dropped as well.
        succeededCommandIds_.insert(commandId);
    }
    const QJsonObject body{{QStringLiteral("endpoint_id"), endpointId_},
                           {QStringLiteral("status"), status},
                           {QStringLiteral("detail"), detail.left(kMaxAckDetailLength)}};
    request("POST", connectionPath(connectionId) + QStringLiteral("commands/") + commandId + QStringLiteral("/ack/"),
            body, [this, connectionId](const CloudResponse& response) {
                if (!response.isSuccess())
                    reportConnectionError(connectionId, response);
            });
}

// Sends only the listed actions, and only while the device list is current: at the deadline itself
// the command is already refused. A refusal here gives no message.
void InterconnectController::controlDevice(const QString& deviceId, const QString& action, const QJsonObject& params)
{
    static const QStringList actions{QStringLiteral("scene_play"), QStringLiteral("scene_stop"),
                                     QStringLiteral("blackout"), QStringLiteral("identify"),
                                     QStringLiteral("scene_params")};
    if (!connectionAllows(QStringLiteral("control")) || !isCanonicalUuid(deviceId) || now() >= deviceDeadline_
        || !actions.contains(action))
        return;
    QJsonObject body = makeCommandFields();
    body.insert(QStringLiteral("device_id"), deviceId);
    body.insert(QStringLiteral("action"), action);
    body.insert(QStringLiteral("params"), params);
    const QString connectionId = selectedConnectionId_;
    request("POST", connectionPath(connectionId) + QStringLiteral("controls/"), body,
            [this, connectionId](const CloudResponse& response) {
                if (!response.isSuccess()) {
                    reportConnectionError(connectionId, response);
                    return;
                }
                // Success means only that the service took the command; the text therefore says
                // that the phone and the device have yet to confirm.
                Q_EMIT statusChanged(QStringLiteral("控制指令已发送，等待手机和设备确认。"));
            });
}

// Uses the same boundary as controlDevice, so the list empties at the moment commands stop being
// accepted. An already empty list raises no signal, which makes repeated calls harmless.
void InterconnectController::expireDevices()
{
    if (devices_.isEmpty() || now() < deviceDeadline_)
        return;
    devices_ = QJsonArray();
    Q_EMIT changed();
}

} // namespace orvane

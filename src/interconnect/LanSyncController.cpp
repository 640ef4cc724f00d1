/*
 * Keeps one project in step between two ends over a direct TLS WebSocket, while a cloud service
 * grants, verifies and renews the route. The end that edits polls for a route, offers a candidate
 * and dials it; the other end listens, has the service check the dialler's ticket and answers that
 * the channel is open. After that the editor sends numbered snapshots and patches, with one
 * unacknowledged at a time, and the viewer applies them in order and answers with an ack or a
 * request to resync. A broken channel closes the socket but keeps the route, from which the code
 * tells whether the newest project still has to be handed back to the relay. Cloud answers that
 * come after a change of connection or of peer are recognised by two generation counters and
 * dropped.
 */
#include "interconnect/LanSyncController.h"

#include "cloud/CloudText.h"
#include "interconnect/CompactJson.h"
#include "interconnect/LanProjectCodec.h"
#include "interconnect/Sha256.h"
#include "storage/JsonView.h"
#include "storage/JsonWriter.h"

#include <QFutureWatcher>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

namespace orvane {

namespace {

// The poll's answer must name this protocol before its route is looked at, and the hello carries
// it to the listener. authorize() compares with a literal of its own, so the two have to change
// together.
const QString kProtocol = QStringLiteral("lan-sync1");
// Compared whole with the path of an incoming request, final slash included.
const QString kSyncPath = QStringLiteral("/lan/v1/sync/");
const QString kActive = QStringLiteral("active");
const QString kResyncRequired = QStringLiteral("resync_required");
// Applies at both ends: dial() gives up an offer whose ticket is longer, and authorize() refuses a
// hello that carries one.
constexpr qsizetype kMaxTicketChars = 200;
constexpr qint64 kMaxLifetimeSeconds = 30;
constexpr qint64 kMaxRemainingMs = kMaxLifetimeSeconds * 1000;
constexpr double kMaxStreamSeq = 9007199254740991.0; // 2^53 - 1
constexpr qsizetype kMaxDigestsKept = 127;          // emptied before an insertion beyond this

// Wraps the pointer without copying the characters, so the name must outlive the result, as a
// literal does.
QLatin1String key(const char* name)
{
    return QLatin1String(name);
}

void lanTrace(const QString& text)
{
    if (qEnvironmentVariableIsSet("ORVANE_LAN_TRACE"))
        qInfo().noquote() << "LAN" << text;
}

// The statuses that mean the permission itself is gone. Other failures, such as a time-out or a
// 500, leave an open channel to its remaining lifetime.
bool isRevoked(int status)
{
    return status == 401 || status == 403 || status == 410;
}

// The result alone does not show whether the value was a string, which is why authorize() also
// tests the kind of the members it reads.
QString textOf(const JsonView& value)
{
    const std::string_view text = value.utf8();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A small received value as Qt holds it.
QJsonValue toQtValue(const JsonView& value)
{
    switch (value.kind()) {
    case JsonView::Kind::Undefined:
        return QJsonValue(QJsonValue::Undefined);
    case JsonView::Kind::Null:
        return QJsonValue(QJsonValue::Null);
    case JsonView::Kind::False:
    case JsonView::Kind::True:
        return value.toBool();
    case JsonView::Kind::Number:
        return value.toDouble();
    case JsonView::Kind::String:
        return textOf(value);
    case JsonView::Kind::Array:
        // Containers take a detour through text and Qt's parser, a cost that suits identities and
        // references but not a whole document.
        return QJsonDocument::fromJson(compactJson(value)).array();
    case JsonView::Kind::Object:
        return QJsonDocument::fromJson(compactJson(value)).object();
    }
    return {};
}

// JSON values compared as they are (numbers as doubles).
bool sameValue(const JsonView& received, const QJsonValue& held)
{
    // A member the frame lacks becomes Undefined and so equals only a held value that is missing
    // too. Kinds must agree: the string "5" does not equal the number 5.
    return toQtValue(received) == held;
}

// A JSON number holding an integer from `low` to `high`.
bool integerIn(const JsonView& value, double low, double high, qint64& integer)
{
    // The NaN default also fails the truncation test, because NaN differs from itself. With a
    // range of 0 to 10, 3 passes while 3.5, 11 and "3" are refused. On refusal `integer` keeps
    // what the caller put there; within the ranges used here the cast is exact.
    const double number = value.toDouble(std::nan(""));
    if (!value.isDouble() || std::trunc(number) != number || number < low || number > high)
        return false;
    integer = static_cast<qint64>(number);
    return true;
}

// The frame's compact text with one more member whose value is compact JSON text already: the
// document or the operations, megabytes that would cost a Qt tree to insert.
QByteArray frameWithRawMember(const QJsonObject& frame, const char* name, const QByteArray& raw)
{
    // The new member goes in front, so the frame's own text needs only its opening brace cut off.
    // A frame {"type":"patch"} with name ops and raw [] becomes {"ops":[],"type":"patch"}; an
    // empty frame leaves just "}" and gets no comma. Neither `name` nor `raw` is escaped or
    // checked, so both must already be fit to stand in JSON.
    const QByteArray rest = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    QByteArray text;
    text.reserve(rest.size() + raw.size() + 32);
    text += "{\"";
    text += name;
    text += "\":";
    text += raw;
    if (!frame.isEmpty())
        text += ',';
    text += QByteArrayView(rest).sliced(1);
    return text;
}

// The compact text of a received frame's document, which is most of a snapshot; null when the
// frame has no document object. A peer that sends the document as it is written (as this
// channel does) spares writing it again.
QByteArray compactDocument(const QByteArray& text, const JsonView& frame)
{
    const JsonView document = frame.value("document");
    if (!document.isObject())
        return {};
    // The bytes are copied out, so the result does not depend on the lifetime of the received
    // text. Only when the member's text cannot be taken as it was sent is the document written
    // anew below.
    if (const auto sent = compactMemberText(text, frame, "document"))
        return QByteArray(sent->data(), static_cast<qsizetype>(sent->size()));
    JsonWriter writer(JsonFormat::Compact, kLanSnapshotMaxBytes);
    JsonMemberScratch scratch;
    writeCompactJson(writer, document, scratch);
    return writer.take();
}

// The digest of a received frame's compact text, which identifies its content; `document` is
// compactDocument() of the frame.
QByteArray frameDigest(const JsonView& frame, const QByteArray& document)
{
    JsonMemberScratch scratch;
    JsonWriter writer(JsonFormat::Compact, static_cast<std::size_t>(document.size()) + 4096);
    writer.beginObject();
    for (const JsonMember& member : scratch.members(frame, 0)) {
        writeJsonKey(writer, member.key);
        // The ready text is put in unchanged, which saves walking the document a second time. If
        // `document` is null, a member of that name is not an object and is written like the
        // others.
        if (!document.isNull() && member.key == "document")
            writer.rawValue(document);
        else
            writeCompactJson(writer, member.value, scratch, 1);
    }
    writer.endObject();
    return sha256(writer.take());
}

// Only a view: the bytes must outlive it. A temporary array serves where the view is used up
// within the same expression, as in sendPing().
std::string_view utf8View(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A received value as it is written in a frame; empty when it is undefined (left out).
QByteArray valueText(const JsonView& value)
{
    return value.isUndefined() ? QByteArray() : compactJson(value);
}

// "_remaining_ms": the granted lifetime (at most 30 s) less the time the call took, not below 0.
void addRemainingMs(QJsonObject& data, qint64 elapsedMs)
{
    // Without "expires_in" the route gets no "_remaining_ms", which applyRoute() later reads as 0,
    // that is, as no time left.
    const auto add = [elapsedMs](QJsonObject& route) {
        if (!route.contains(key("expires_in")))
            return;
        // A grant of 45 s counts as 30 s; if the call took 1200 ms, 28800 ms remain. The elapsed
        // time runs from before the request was issued, so the estimate errs towards expiring
        // early.
        const qint64 seconds = std::clamp<qint64>(route.value(key("expires_in")).toInteger(), 0, kMaxLifetimeSeconds);
        route.insert(QStringLiteral("_remaining_ms"), std::max<qint64>(0, seconds * 1000 - elapsedMs));
    };
    // The transport poll wraps its route in a "route" member, while the offer, renewal and
    // verification answers are the route themselves.
    if (data.value(key("route")).isObject()) {
        QJsonObject route = data.value(key("route")).toObject();
        add(route);
        data.insert(QStringLiteral("route"), route);
    } else {
        add(data);
    }
}

} // namespace

QJsonObject LanReceivedState::toJsonObject() const
{
    // The document's Qt tree is built here and not when the state is received, so only a caller
    // that asks for the object pays for it.
    QJsonObject state = fields;
    state.insert(QStringLiteral("document"), document.toJsonObject());
    return state;
}

bool LanHeldDocument::isEmpty() const
{
    // Answers from whichever form is held and converts nothing.
    return hasText_ ? text_.isNull() || text_.root().isEmpty() : tree_.isEmpty();
}

const LanProjectDocument& LanHeldDocument::text() const
{
    // Converts the tree at the first call and keeps the result, although the method is const. The
    // flag is separate from the text because a conversion may also yield a null document, which
    // must not be tried again at each call.
    if (!hasText_) {
        text_ = LanProjectDocument::fromJsonObject(tree_);
        hasText_ = true;
    }
    return text_;
}

LanSyncController::LanSyncController(InteropRequestFunction requestFunction, QObject* parent)
    : LanSyncController(std::move(requestFunction), LanNetworkPolicy::production(), parent)
{
}

LanSyncController::LanSyncController(InteropRequestFunction requestFunction, LanNetworkPolicy policy, QObject* parent)
    : QObject(parent),
      requestFunction_(std::move(requestFunction)),
      policy_(std::move(policy)),
      server_(QStringLiteral("Orvane LAN"), QWebSocketServer::SecureMode)
{
    server_.setMaxPendingConnections(2);
    server_.setHandshakeTimeout(5000);
    connect(&server_, &QWebSocketServer::sslErrors, this, [](const QList<QSslError>& errors) {
        for (const QSslError& error : errors)
            lanTrace(QStringLiteral("listener TLS error=%1").arg(static_cast<int>(error.error())));
    });
    connect(&server_, &QWebSocketServer::serverError, this, [](QWebSocketProtocol::CloseCode code) {
        lanTrace(QStringLiteral("listener server error=%1").arg(static_cast<int>(code)));
    });
    connect(&server_, &QWebSocketServer::newConnection, this, &LanSyncController::onIncomingConnection);

    const LanIntervals& intervals = policy_.intervals;
    negotiationTimer_.setInterval(intervals.negotiateMs);
    advertiseTimer_.setInterval(intervals.advertiseMs);
    renewTimer_.setInterval(intervals.renewMs);
    expiryTimer_.setInterval(intervals.expiryWatchMs);
    handshakeTimer_.setInterval(intervals.handshakeTimeoutMs);
    // Single-shot: it runs from attachPeer() until the channel is authorised or closed, so a peer
    // that connects and then says nothing cannot hold the only place.
    handshakeTimer_.setSingleShot(true);
    ackTimer_.setInterval(intervals.ackTimeoutMs);
    ackTimer_.setSingleShot(true);
    connect(&negotiationTimer_, &QTimer::timeout, this, &LanSyncController::negotiate);
    connect(&advertiseTimer_, &QTimer::timeout, this, &LanSyncController::advertise);
    connect(&renewTimer_, &QTimer::timeout, this, &LanSyncController::renew);
    connect(&expiryTimer_, &QTimer::timeout, this, &LanSyncController::watchExpiry);
    connect(&handshakeTimer_, &QTimer::timeout, this,
            [this] { failDirect(QStringLiteral("局域网握手超时，保留 Cloud 同步。")); });
    connect(&ackTimer_, &QTimer::timeout, this, [this] {
        // Busy here until now, the ack may be waiting unread: this thread reads what has arrived
        // meanwhile before the time-out counts, and waits no longer than that.
        if (!ackExtended_ && cameLate(ackClock_, ackTimer_.interval())) {
            // Granted once for each published frame, since publish() clears the flag. The short
            // extra wait gives the event loop a turn to deliver an ack that has already arrived.
            ackExtended_ = true;
            ackClock_.start();
            ackTimer_.start(policy_.intervals.expiryWatchMs);
            return;
        }
        failDirect(QStringLiteral("局域网确认超时，正在恢复最新工程到 Cloud。"));
        Q_EMIT peerFellSilent();
    });
}

LanSyncController::~LanSyncController()
{
    // Closes the socket with its signals disconnected, so nothing calls back into an object that
    // is being destroyed.
    reset();
}

void LanSyncController::cloudRequest(const QByteArray& method, const QString& path, const QJsonObject& body,
                                     Completion completion)
{
    // The issue time lets the answer's lifetime be reduced by the round trip. The stamp ties the
    // answer to the present connection: after setConnection() or reset() the completion does not
    // run at all, so a flag that waits for it must be cleared elsewhere, as
    // forgetConnectionState() does.
    const qint64 issued = now();
    const qint64 stamp = generation_;
    // The request function may answer after this object is gone; the guarded pointer is then null
    // and the answer is dropped.
    QPointer<LanSyncController> self(this);
    requestFunction_(method, path, body,
                     [self, issued, stamp, completion = std::move(completion)](const CloudResponse& response) {
                         if (!self || self->generation_ != stamp)
                             return;
                         CloudResponse answer = response;
                         addRemainingMs(answer.data, self->now() - issued);
                         completion(answer);
                     });
}

QString LanSyncController::transportPath(const char* action) const
{
    return connectionPath(connectionId_) + QStringLiteral("transport/") + QLatin1String(action);
}

// ---- Endpoint, listener and advertising ----

void LanSyncController::configure(const QString& endpointId, bool enabled)
{
    // A new endpoint drops everything, including the selected connection, so setConnection() and
    // setBaseline() have to follow again. Calling with the same endpoint is cheap: an identity
    // being fetched or a listening server ends the method early. After a failed identity or a
    // failed listen, another call tries again.
    if (endpointId != endpointId_)
        reset();
    endpointId_ = endpointId;
    enabled_ = enabled;
    if (!enabled_ || endpointId_.isEmpty() || identityPending_ || server_.isListening())
        return;
    identityPending_ = true;
    auto* watcher = new QFutureWatcher<LanTlsIdentity>(this);
    identityWatcher_ = watcher;
    const QString forEndpoint = endpointId_;
    // Connected before the future is set, so that even a future that finishes at once is noticed.
    // The handler runs on this object's thread, where the members may be touched.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, forEndpoint] {
        watcher->deleteLater();
        // After a reset another generation may run for the same endpoint: only the last counts.
        if (watcher != identityWatcher_ || endpointId_ != forEndpoint)
            return;
        identityWatcher_ = nullptr;
        onIdentityReady(watcher->result());
    });
    // The worker gets a copy of the function and no pointer to this object, which may be reset or
    // destroyed while the identity is being made.
    std::function<LanTlsIdentity()> source = policy_.identitySource;
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [source]() {
        // An exception would otherwise be stored in the future and thrown again by result() in the
        // finished handler. Here it becomes an identity without a certificate, which
        // onIdentityReady() reports as unavailable.
        try {
            return source();
        } catch (const std::exception& error) {
            LanTlsIdentity failed;
            failed.error = QString::fromUtf8(error.what());
            return failed;
        }
    }));
}

void LanSyncController::onIdentityReady(const LanTlsIdentity& identity)
{
    identityPending_ = false;
    if (identity.certificate.isNull() || identity.privateKey.isNull()) {
        Q_EMIT statusChanged(translateCloudText(QStringLiteral("局域网证书不可用，继续 Cloud 中转。")));
        return;
    }
    identity_ = identity;
    // The TLS configuration has to be in place before the server accepts its first connection.
    server_.setSslConfiguration(identity_.listenerConfiguration());
    // A port below 1024 counts as a failure as well, and the server, which may be listening by
    // then, is closed again.
    if (!server_.listen(policy_.listenAddress, policy_.listenPort) || server_.serverPort() < 1024) {
        server_.close();
        Q_EMIT statusChanged(translateCloudText(QStringLiteral("局域网监听失败，继续 Cloud 中转。")));
        return;
    }
    lanTrace(QStringLiteral("listening port=%1").arg(server_.serverPort()));
    // Called once directly because the timer fires only after a whole interval.
    advertise();
    advertiseTimer_.start();
    negotiationTimer_.start();
    expiryTimer_.start();
    // watchExpiry() measures from this clock how late its tick comes, so it starts together with
    // the timer.
    watchClock_.start();
}

void LanSyncController::advertise()
{
    if (!enabled_ || endpointId_.isEmpty() || !server_.isListening())
        return;
    // The candidates carry the port actually bound and the certificate's fingerprint. The dialling
    // end later accepts only a certificate with the fingerprint it was given.
    const QJsonObject body{
        {QStringLiteral("candidates"), lanCandidatesToAdvertise(policy_, server_.serverPort(), identity_.fingerprint())}};
    // Failures other than a revocation need no handling here, since the timer advertises again.
    cloudRequest("POST", QStringLiteral("endpoints/") + endpointId_ + QStringLiteral("/lan/"), body,
                 [this](const CloudResponse& response) {
                     if (!isRevoked(response.status))
                         return;
                     closePeer();
                     Q_EMIT statusChanged(translateCloudText(QStringLiteral("局域网授权已撤销。")));
                 });
}

// ---- Connection, baseline and transport poll ----

void LanSyncController::setConnection(const QString& connectionId, bool editor)
{
    if (connectionId == connectionId_ && editor == editor_)
        return;
    // Raised first, so answers still under way for the former connection are dropped and cannot
    // write into the state set up below.
    ++generation_;
    closePeer();
    connectionId_ = connectionId;
    editor_ = editor;
    forgetConnectionState();
    Q_EMIT changed();
}

void LanSyncController::forgetConnectionState()
{
    route_ = QJsonObject();
    baseline_ = QJsonObject();
    references_ = QJsonArray();
    document_ = LanHeldDocument();
    commandDigests_.clear();
    ackedStreamSeq_ = 0;
    appliedStreamSeq_ = 0;
    // The answers that would clear these flags may have been dropped by the new generation. Left
    // set, `negotiating_` would stop each later poll and `offering_` each later offer.
    negotiating_ = false;
    offering_ = false;
    verifying_ = false;
    rttMs_ = -1;
    triedCandidates_.clear();
    failedCandidates_.clear();
    dialledCandidateId_.clear();
    triedClock_.invalidate();
}

void LanSyncController::setBaseline(const QJsonObject& state)
{
    // While the route holds direct state, the relay's copy may be older than what the channel
    // carried, so it must not replace the document. A missing revision reads as 0 and is refused
    // like one.
    if (holdsDirectState() || state.value(key("revision")).toInteger() < 1)
        return;
    baseline_ = state;
    document_ = LanHeldDocument(state.value(key("document")).toObject());
    references_ = state.value(key("references")).toArray();
    // Deferred to the event loop, so the request goes out after the caller has returned.
    QTimer::singleShot(0, this, &LanSyncController::negotiate);
}

void LanSyncController::negotiate()
{
    // One poll at a time. The timer, a new baseline and the peer's "authorized" frame can each ask
    // for one; a request made during a poll is simply dropped, as the timer comes round again.
    if (!enabled_ || connectionId_.isEmpty() || negotiating_)
        return;
    negotiating_ = true;
    cloudRequest("GET", transportPath(), {}, [this](const CloudResponse& response) { onNegotiated(response); });
}

// Brings this end into line with the route the service reports. With a live route it adopts the
// route, completes an editor's handshake or asks for the project to be handed back; without one it
// drops any direct state, or lets an editor with a baseline dial the next candidate. Each branch
// that may have closed the channel returns at once, because the state tested further down is then
// no longer the one the poll was about.
void LanSyncController::onNegotiated(const CloudResponse& response)
{
    negotiating_ = false;
    // A failure that is no revocation changes nothing, and the next poll asks again.
    if (!response.isSuccess()) {
        if (isRevoked(response.status))
            failDirect(QStringLiteral("局域网连接权限已失效。"));
        return;
    }
    if (response.data.value(key("protocol")).toString() != kProtocol)
        return;
    const QJsonObject next = response.data.value(key("route")).toObject();
    const QString status = next.value(key("status")).toString();
    // An offer of this editor whose dial failed before its listener verified it carried nothing:
    // the next candidate is offered in its place rather than waiting for it to lapse.
    const bool deadOffer = editor_ && !peer_ && !offering_ && next.value(key("verified")) == QJsonValue(false);
    if ((status == kActive || status == kResyncRequired) && !deadOffer) {
        // The route of this editor's offer on its way, which has carried nothing yet: the offer's
        // answer takes it up.
        if (editor_ && offering_)
            return;
        // A viewer not yet authorised over the route it knows carried nothing over it: the next
        // one (the editor's dial of another candidate, maybe in its handshake here) simply
        // replaces it.
        if (!route_.isEmpty() && route_.value(key("transport_id")) != next.value(key("transport_id"))
            && (editor_ || authorized_)) {
            failDirect(QStringLiteral("局域网通道已变化，同步暂停。"));
            // The editor keeps its old route here, so fallback() can name the transport and base
            // revision under which its last frames were acknowledged.
            if (editor_)
                return;
            // The service's route is the new one now: until it has carried something the project
            // is the relay's, which the viewer takes.
            if (!applyRoute(next))
                return;
            Q_EMIT changed();
            if (!holdsDirectState())
                Q_EMIT publicationAcknowledged();
            return;
        }
        // Read before applyRoute() replaces the route, because holdsDirectState() looks only at
        // the current one.
        const bool held = holdsDirectState();
        if (!applyRoute(next))
            return;
        // A viewer whose channel is gone and whose route gave way to an offer that has carried
        // nothing yet: the project is the relay's now, which it takes at once rather than at the
        // relay's next news.
        if (!editor_ && held && !holdsDirectState()) {
            Q_EMIT changed();
            Q_EMIT publicationAcknowledged();
            return;
        }
        // The editor's channel opens only when both sides have spoken: the peer sent "authorized",
        // and the service reports a route with time left. The frame alone does not suffice, and
        // neither does the poll.
        if (ticketRemainingMs_ > 0 && dialer_ && authorizedFrameReceived_ && peer_
            && peer_->state() == QAbstractSocket::ConnectedState && !authorized_) {
            authorized_ = true;
            offeredTicket_.clear();
            handshakeTimer_.stop();
            renewTimer_.start();
            // The new channel's viewer has applied nothing yet, so a patch would have no base
            // there.
            snapshotRequired_ = true;
            // Each channel numbers its stream from 1: the viewer takes only snapshot 1 first, so a
            // count carried over from an earlier channel would be answered by resync 0 for ever.
            ackedStreamSeq_ = 0;
            Q_EMIT changed();
            Q_EMIT publicationAcknowledged();
            return;
        }
        // There is direct state but no channel. This comes round with each poll, so the editor is
        // asked again until a successful fallback() clears the route.
        if (!peer_ && holdsDirectState()) {
            Q_EMIT changed();
            if (editor_ && !document_.isEmpty())
                Q_EMIT fallbackRequired();
        }
        return;
    }

    // The service has no live route any more, so this end's direct state has ended too. Clearing
    // the baseline also keeps the editor from dialling until setBaseline() brings a new one.
    if (holdsDirectState()) {
        closePeer();
        route_ = QJsonObject();
        baseline_ = QJsonObject();
        Q_EMIT changed();
        Q_EMIT publicationAcknowledged();
        return;
    }
    if (!editor_ || peer_ || offering_ || baseline_.isEmpty()
        || baseline_.value(key("workspace_id")).toString().isEmpty())
        return;
    // Starts a new round in which failed candidates may be dialled again. `failedCandidates_`
    // stays as it is, and by it failDirect() recognises a repeated failure and keeps it out of the
    // status.
    if (triedClock_.isValid() && triedClock_.elapsed(now()) >= policy_.intervals.dialRetryMs) {
        triedCandidates_.clear();
        triedClock_.start(now());
    }
    const QJsonObject candidate = chooseLanCandidate(response.data.value(key("candidates")).toArray(), endpointId_,
                                                     triedCandidates_, policy_.acceptsAddress);
    if (!candidate.isEmpty())
        dial(candidate);
}

// ---- Dialling (editor) ----

void LanSyncController::dial(const QJsonObject& candidate)
{
    // Keeps a second offer from starting, and tells onNegotiated() to leave the new route alone if
    // a poll sees it before the offer's own answer arrives.
    offering_ = true;
    const QJsonObject body{{QStringLiteral("endpoint_id"), endpointId_},
                           {QStringLiteral("command_id"), newCanonicalUuid()},
                           {QStringLiteral("candidate_id"), candidate.value(key("id"))},
                           {QStringLiteral("base_revision"), baseline_.value(key("revision"))},
                           {QStringLiteral("epoch"), baseline_.value(key("epoch"))},
                           {QStringLiteral("workspace_id"), baseline_.value(key("workspace_id"))}};
    cloudRequest("POST", transportPath("offer/"), body, [this, candidate](const CloudResponse& response) {
        offering_ = false;
        if (!response.isSuccess())
            return;
        route_ = response.data;
        // take() removes the ticket from the route, so it exists only in this member until the
        // hello is sent.
        offeredTicket_ = route_.take(key("ticket")).toString();
        lanTrace(QStringLiteral("offered ticket_present=%1").arg(offeredTicket_.isEmpty() ? 0 : 1));
        // An offer with a malformed transport identity, or with a ticket that is empty or longer
        // than 200 characters, is undone as if it had not been answered.
        if (!isCanonicalUuid(route_.value(key("transport_id")).toString()) || offeredTicket_.isEmpty()
            || offeredTicket_.size() > kMaxTicketChars) {
            route_ = QJsonObject();
            offeredTicket_.clear();
            return;
        }
        // Both are set before the socket opens: the TLS handlers compare the certificate with the
        // first, and failDirect() marks the second as tried.
        expectedCertificateSha256_ = candidate.value(key("certificate_sha256")).toString();
        dialledCandidateId_ = candidate.value(key("id")).toString();
        // Started by the first dial of a round and left running by the later ones, so the retry
        // period counts from that first dial.
        if (!triedClock_.isValid())
            triedClock_.start(now());

        auto* socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
        socket->setProxy(QNetworkProxy::NoProxy);
        // Makes the socket the current peer before anything can happen on it, since the handlers
        // treat a socket other than `peer_` as stale.
        attachPeer(socket, true);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        // With verification on, a self-signed certificate raises sslErrors, where it is checked
        // against the fingerprint and only then let through.
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket->setSslConfiguration(configuration);
        connect(socket, &QWebSocket::sslErrors, this,
                [this, socket](const QList<QSslError>& errors) { onDialTlsErrors(socket, errors); });
        connect(socket, &QWebSocket::connected, this, [this, socket] { onDialConnected(socket); });

        const QString address = candidate.value(key("address")).toString();
        const int port = candidate.value(key("port")).toInt();
        QUrl url;
        url.setScheme(QStringLiteral("wss"));
        url.setHost(address);
        url.setPort(port);
        url.setPath(kSyncPath);
        lanTrace(QStringLiteral("dialing address=%1 port=%2").arg(address).arg(port));
        // Opened last, when the configuration and the handlers are in place.
        socket->open(url);
    });
}

// Lets a certificate through that no authority vouches for, provided it is exactly the one the
// candidate announced. The fingerprint is compared first; then each error must be of a kind the
// fingerprint makes up for, and must concern that same certificate.
void LanSyncController::onDialTlsErrors(QWebSocket* socket, const QList<QSslError>& errors)
{
    const QSslCertificate presented = socket->sslConfiguration().peerCertificate();
    lanTrace(QStringLiteral("dial TLS errors=%1 certificate_present=%2").arg(errors.size()).arg(presented.isNull() ? 0 : 1));
    if (socket != peer_) {
        socket->abort();
        return;
    }
    const QString presentedSha256 = certificateSha256(presented);
    if (presented.isNull() || presentedSha256 != expectedCertificateSha256_) {
        failDirect(QStringLiteral("局域网证书指纹不匹配。"));
        return;
    }
    // One other error is enough to refuse: an expired certificate, for example, is aborted even if
    // its fingerprint matches.
    for (const QSslError& error : errors) {
        const QSslError::SslError kind = error.error();
        const bool pinnable = kind == QSslError::SelfSignedCertificate || kind == QSslError::HostNameMismatch
                              || kind == QSslError::CertificateUntrusted;
        if (!pinnable || (!error.certificate().isNull() && certificateSha256(error.certificate()) != presentedSha256)) {
            socket->abort(); // the error and disconnection handlers fail the channel
            return;
        }
    }
    // Takes effect only when called while the sslErrors signal is being handled, so this check
    // cannot be put off to a later event.
    socket->ignoreSslErrors();
}

void LanSyncController::onDialConnected(QWebSocket* socket)
{
    lanTrace(QStringLiteral("dial TLS connected"));
    if (socket != peer_)
        return;
    // Checked here as well, because a certificate the system trusts raises no TLS error and never
    // passes through onDialTlsErrors(). It still has to be the announced one.
    const QSslCertificate presented = socket->sslConfiguration().peerCertificate();
    if (presented.isNull() || certificateSha256(presented) != expectedCertificateSha256_) {
        failDirect(QStringLiteral("局域网证书指纹不匹配。"));
        return;
    }
    const QJsonObject hello{{QStringLiteral("type"), QStringLiteral("hello")},
                            {QStringLiteral("protocol"), kProtocol},
                            {QStringLiteral("connection_id"), connectionId_},
                            {QStringLiteral("transport_id"), route_.value(key("transport_id"))},
                            {QStringLiteral("ticket"), offeredTicket_}};
    // Written straight to the socket, as sendFrame() refuses everything until the channel is
    // authorised.
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
    offeredTicket_.clear();
}

// ---- Accepting (viewer) ----

void LanSyncController::onIncomingConnection()
{
    QWebSocket* socket = server_.nextPendingConnection();
    if (!socket)
        return;
    const QString path = socket->requestUrl().path();
    lanTrace(QStringLiteral("incoming path=%1 selected=%2 editor=%3 occupied=%4")
                 .arg(path)
                 .arg(connectionId_.isEmpty() ? 0 : 1)
                 .arg(editor_ ? 1 : 0)
                 .arg(peer_ ? 1 : 0));
    // A viewer takes one peer at a time, and only with a connection selected. The present peer is
    // not disturbed by a newcomer, which is closed and deleted.
    if (peer_ || connectionId_.isEmpty() || editor_ || path != kSyncPath) {
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        socket->deleteLater();
        return;
    }
    // The socket comes as a child of the server; from here on this object owns it, until
    // closePeer() or the disconnection handler schedules its deletion.
    socket->setParent(this);
    attachPeer(socket, false);
}

// ---- The peer ----

void LanSyncController::attachPeer(QWebSocket* socket, bool dialer)
{
    peer_ = socket;
    // Cloud answers requested for an earlier peer compare their stamp with this and are dropped.
    ++peerGeneration_;
    dialer_ = dialer;
    authorized_ = false;
    authorizedFrameReceived_ = false;
    handshakeTimer_.start();
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kLanMaxMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kLanMaxMessageBytes));
    // Counts each frame as it comes in, not only whole messages, so a peer in the middle of
    // sending a long message is not taken for silent.
    connect(socket, &QWebSocket::textFrameReceived, this, [this, socket] {
        if (socket == peer_)
            heardClock_.start(now());
    });
    connect(socket, &QWebSocket::textMessageReceived, this, &LanSyncController::onTextMessage);
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this] { failDirect(QStringLiteral("局域网收到不支持的数据帧。")); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        // The comparison leaves out a socket that has already been replaced or dropped, whose end
        // says nothing about the present channel.
        if (socket == peer_)
            failDirect(QStringLiteral("局域网已断开，正在恢复 Cloud。"));
        socket->deleteLater();
    });
    connect(socket, &QWebSocket::stateChanged, this, [](QAbstractSocket::SocketState state) {
        lanTrace(QStringLiteral("peer socket state=%1").arg(static_cast<int>(state)));
    });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket](QAbstractSocket::SocketError error) {
                lanTrace(QStringLiteral("peer socket error=%1").arg(static_cast<int>(error)));
                // The peer closing the channel reached it: the disconnection says so.
                if (socket == peer_ && error != QAbstractSocket::RemoteHostClosedError)
                    failDirect(QStringLiteral("局域网不可达，保留最新工程。"));
            });
}

// Ends the channel but leaves the route, the stream counts and the document alone.
// holdsDirectState() can therefore still be true afterwards, and fallback() still finds what it
// must send. It emits nothing; its callers announce the change.
void LanSyncController::closePeer()
{
    ++peerGeneration_;
    authorized_ = false;
    authorizedFrameReceived_ = false;
    verifying_ = false;
    offeredTicket_.clear();
    pendingPingId_.clear();
    lastPingClock_.invalidate();
    heardClock_.invalidate();
    handshakeTimer_.stop();
    renewTimer_.stop();
    dropFrameInFlight();
    // The member is cleared and the signals are cut before abort(), which may report the
    // disconnection at once and would otherwise lead back into failDirect().
    if (QWebSocket* socket = peer_) {
        peer_ = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
}

void LanSyncController::dropFrameInFlight()
{
    inFlightFrame_ = QJsonObject();
    inFlightDocument_ = LanProjectDocument();
    ackTimer_.stop();
}

void LanSyncController::failDirect(const QString& reason)
{
    // A candidate dialled again after it failed, failing again before it carried anything, is no
    // news: the cable is still out, and the relay carries the project meanwhile.
    const bool again = dialer_ && !authorized_ && failedCandidates_.contains(dialledCandidateId_);
    // Done after `again` is read; otherwise even a first failure would look like a repeated one
    // and go unreported.
    if (dialer_ && !dialledCandidateId_.isEmpty()) {
        triedCandidates_.insert(dialledCandidateId_);
        failedCandidates_.insert(dialledCandidateId_);
    }
    // Read before the signals below, since a slot may call back in and change the route.
    const bool held = holdsDirectState();
    closePeer();
    if (again)
        lanTrace(QStringLiteral("dial failed again"));
    else
        Q_EMIT statusChanged(translateCloudText(reason));
    Q_EMIT changed();
    // Only the editor hands the project back, and only if the route counts as having carried
    // something. A dial that failed before its verification leaves the relay in charge.
    if (held && editor_)
        Q_EMIT fallbackRequired();
}

// ---- Route lifetime ----

bool LanSyncController::applyRoute(const QJsonObject& route)
{
    route_ = route;
    // The ticket is not kept with the route, whichever answer brought it.
    route_.remove(key("ticket"));
    // A missing value gives 0, with which isDirectActive() is false from the start. The time the
    // call took has been subtracted already, so the clock on the next line starts from now.
    ticketRemainingMs_ = std::clamp<qint64>(route_.value(key("_remaining_ms")).toInteger(), 0, kMaxRemainingMs);
    ticketClock_.start(now());
    // Covers "resync_required" as well as statuses that are not live. False tells the caller that
    // the channel has just been closed and that it must not go on with it.
    if (route_.value(key("status")).toString() != kActive && authorized_) {
        failDirect(QStringLiteral("局域网授权已到期。"));
        return false;
    }
    return true;
}

void LanSyncController::renew()
{
    if (!isDirectActive())
        return;
    // If the peer changes while the request is under way, the answer belongs to the former channel
    // and must not extend the new one.
    const qint64 stamp = peerGeneration_;
    const QJsonObject body{{QStringLiteral("endpoint_id"), endpointId_},
                           {QStringLiteral("transport_id"), route_.value(key("transport_id"))},
                           {QStringLiteral("epoch"), route_.value(key("epoch"))},
                           {QStringLiteral("workspace_id"), route_.value(key("workspace_id"))}};
    cloudRequest("POST", transportPath("renew/"), body, [this, stamp](const CloudResponse& response) {
        if (peerGeneration_ != stamp)
            return;
        // Another kind of failure is left to the next renewal; if none succeeds, watchExpiry()
        // closes the channel when the remaining time is used up.
        if (response.isSuccess())
            applyRoute(response.data);
        else if (isRevoked(response.status))
            failDirect(QStringLiteral("局域网授权已撤销或到期。"));
    });
}

// Tells a stalled thread from a silent peer. With a watch period of 500 ms, a tick due after 500
// ms counts as late beyond 2000 ms. A clock that was never started is not late.
bool LanSyncController::cameLate(const QElapsedTimer& clock, qint64 dueMs) const
{
    // On the real clock: what held this thread up is real time, whatever clock the routes keep.
    return clock.isValid() && clock.elapsed() > dueMs + 3 * policy_.intervals.expiryWatchMs;
}

void LanSyncController::watchExpiry()
{
    // Busy until now, this side read nothing meanwhile: the peer's answer may still wait unread,
    // and its silence counts from now.
    if (cameLate(watchClock_, policy_.intervals.expiryWatchMs))
        heardClock_.start(now());
    // Restarted at each tick, after the test above has read it, so it measures the gap between two
    // ticks.
    watchClock_.start();
    if (!authorized_)
        return;
    if (!ticketClock_.isValid() || ticketClock_.elapsed(now()) >= ticketRemainingMs_) {
        failDirect(QStringLiteral("局域网授权到期，同步暂停。"));
        return;
    }
    // A channel is shown and used only while its peer answers: a pulled cable closes nothing.
    // Anything the peer sends answers as well as a pong does; a frame awaiting its ack has a
    // time-out of its own, sized to the frame the peer is busy with.
    const LanIntervals& intervals = policy_.intervals;
    // A clock that was never started counts as endless silence, so the smaller of the two values
    // below comes from the clock that is running.
    const auto silentFor = [this](const Stopwatch& clock) {
        return clock.isValid() ? clock.elapsed(now()) : std::numeric_limits<qint64>::max();
    };
    // The peer is silent only if both clocks say so: with a ping sent 4000 ms ago and a frame
    // heard 300 ms ago, the silence is 300 ms.
    if (!pendingPingId_.isEmpty() && inFlightFrame_.isEmpty()
        && std::min(silentFor(pingClock_), silentFor(heardClock_)) >= intervals.keepAliveTimeoutMs) {
        // Whether the relay can take over is not known yet: the network here may be gone too.
        failDirect(QStringLiteral("局域网无响应，正在检查网络…"));
        Q_EMIT peerFellSilent();
        return;
    }
    // One probe at a time: a new ping would replace the awaited identity and restart its clock.
    if (!pendingPingId_.isEmpty() || !isDirectActive())
        return;
    if (!lastPingClock_.isValid())
        lastPingClock_.start(now()); // the first probe a period after the channel opened
    else if (lastPingClock_.elapsed(now()) >= intervals.keepAliveMs)
        sendPing();
}

void LanSyncController::fallback(const QJsonObject& body, InteropCompletion done)
{
    // The viewer cannot hand anything back, and without direct state there is nothing to hand
    // back. The caller gets its answer either way, here at once.
    if (!holdsDirectState() || !editor_) {
        done(CloudResponse::failure(409, QStringLiteral("需要当前编辑端恢复最新工程。")));
        return;
    }
    // No ack can arrive after this, so the count sent below is final. Closing leaves the route and
    // the count in place for the request.
    closePeer();
    QJsonObject request = body;
    request.insert(QStringLiteral("transport_id"), route_.value(key("transport_id")));
    request.insert(QStringLiteral("stream_seq"), ackedStreamSeq_);
    request.insert(QStringLiteral("base_revision"), route_.value(key("base_revision")));
    request.insert(QStringLiteral("epoch"), route_.value(key("epoch")));
    request.insert(QStringLiteral("workspace_id"), route_.value(key("workspace_id")));
    cloudRequest("POST", transportPath("fallback/"), request, [this, done = std::move(done)](const CloudResponse& response) {
        // Only success gives up the direct state. After a failure the route stays, so
        // onNegotiated() asks for the fallback again at a later poll.
        if (response.isSuccess()) {
            route_ = QJsonObject();
            baseline_ = QJsonObject();
            document_ = LanHeldDocument();
            appliedStreamSeq_ = 0;
            ackedStreamSeq_ = 0;
            Q_EMIT changed();
        }
        done(response);
    });
}

void LanSyncController::reset()
{
    // Both counters go up, so no answer under way can touch the cleared state. An identity still
    // being made finds `identityWatcher_` changed when it finishes, and its watcher only deletes
    // itself.
    ++generation_;
    ++peerGeneration_;
    closePeer();
    server_.close();
    negotiationTimer_.stop();
    advertiseTimer_.stop();
    renewTimer_.stop();
    expiryTimer_.stop();
    endpointId_.clear();
    connectionId_.clear();
    forgetConnectionState();
    identity_ = LanTlsIdentity();
    identityPending_ = false;
    identityWatcher_ = nullptr;
    enabled_ = false;
}

bool LanSyncController::holdsDirectState() const
{
    // A route still being offered or verified has carried nothing yet.
    const QString status = route_.value(key("status")).toString();
    // A route without a "verified" member counts as verified; only an explicit false marks one
    // that has carried nothing.
    return (status == kActive || status == kResyncRequired) && route_.value(key("verified")) != QJsonValue(false);
}

bool LanSyncController::isDirectActive() const
{
    // The one gate for frames in both directions. The lifetime is tested here too, not just by the
    // watch timer, so nothing is sent or taken in the time between expiry and the next tick.
    return authorized_ && peer_ && peer_->state() == QAbstractSocket::ConnectedState && ticketClock_.isValid()
           && ticketClock_.elapsed(now()) < ticketRemainingMs_ && route_.value(key("status")).toString() == kActive;
}

QString LanSyncController::transportStatusText() const
{
    if (isDirectActive()) {
        // Negative until the first pong, as forgetConnectionState() sets it to -1.
        if (rttMs_ < 0)
            return translateCloudText(QStringLiteral("局域网直连"));
        return translateCloudText(QStringLiteral("局域网直连 · RTT %1 ms").arg(rttMs_));
    }
    // The editor hands the project back to the relay by itself, retrying until the service takes it.
    if (holdsDirectState())
        return translateCloudText(editor_ ? QStringLiteral("同步暂停 · 正在恢复最新工程到 Cloud")
                                          : QStringLiteral("同步暂停 · 等待对方恢复最新工程"));
    return translateCloudText(QStringLiteral("Cloud 中转"));
}

// ---- Frames ----

QJsonObject LanSyncController::makeFrame(const QString& type) const
{
    // publish() keeps this object while the frame is in flight, and the ack must repeat its fresh
    // command identity.
    return QJsonObject{{QStringLiteral("type"), type},
                       {QStringLiteral("connection_id"), connectionId_},
                       {QStringLiteral("transport_id"), route_.value(key("transport_id"))},
                       {QStringLiteral("epoch"), route_.value(key("epoch"))},
                       {QStringLiteral("workspace_id"), route_.value(key("workspace_id"))},
                       {QStringLiteral("command_id"), newCanonicalUuid()}};
}

// The values each frame of the present route shares, prepared once as text for sending and in
// parsed form for checking.
struct LanSyncController::Envelope {
    QString connectionId;
    QByteArray connectionUtf8;
    QJsonValue transportId;
    QJsonValue epoch;
    QJsonValue workspaceId;
    // Compact JSON texts; empty for a value the route lacks.
    QByteArray connection;
    QByteArray transport;
    QByteArray epochText;
    QByteArray workspace;
    // The route's three values parsed, to compare received ones as Qt compares values.
    std::unique_ptr<const JsonDocument> held;
    // These views point into `held`, which the envelope owns, so they last exactly as long as it
    // does.
    JsonView heldTransport;
    JsonView heldEpoch;
    JsonView heldWorkspace;
    // Working space for comparisons, mutable because acceptsFrame() sees the envelope as const.
    mutable JsonMemberScratch scratch;
};

const LanSyncController::Envelope& LanSyncController::envelope() const
{
    const QJsonValue transport = route_.value(key("transport_id"));
    const QJsonValue epoch = route_.value(key("epoch"));
    const QJsonValue workspace = route_.value(key("workspace_id"));
    // Compared by value at each use, so code that replaces the route need not remember to discard
    // the cache. The reference returned holds until a later call finds a difference and rebuilds
    // the envelope.
    if (envelope_ && envelope_->connectionId == connectionId_ && envelope_->transportId == transport
        && envelope_->epoch == epoch && envelope_->workspaceId == workspace)
        return *envelope_;
    auto made = std::make_unique<Envelope>();
    made->connectionId = connectionId_;
    made->transportId = transport;
    made->epoch = epoch;
    made->workspaceId = workspace;
    made->connectionUtf8 = connectionId_.toUtf8();
    made->connection = lanStringText(utf8View(made->connectionUtf8));
    made->transport = lanValueText(transport);
    made->epochText = lanValueText(epoch);
    made->workspace = lanValueText(workspace);
    std::array<LanFrameMember, 3> held{LanFrameMember{"epoch", made->epochText},
                                       LanFrameMember{"transport_id", made->transport},
                                       LanFrameMember{"workspace_id", made->workspace}};
    made->held = std::make_unique<const JsonDocument>(lanFrameText(held));
    made->heldTransport = made->held->root().value("transport_id");
    made->heldEpoch = made->held->root().value("epoch");
    made->heldWorkspace = made->held->root().value("workspace_id");
    envelope_ = std::move(made);
    return *envelope_;
}

QByteArray LanSyncController::frameText(std::string_view type, std::initializer_list<LanFrameMember> members) const
{
    const Envelope& held = envelope();
    const QByteArray typeText = lanStringText(type);
    const QByteArray command = lanStringText(utf8View(QUuid::createUuid().toByteArray(QUuid::WithoutBraces)));
    std::array<LanFrameMember, 12> all{LanFrameMember{"type", typeText},
                                       LanFrameMember{"connection_id", held.connection},
                                       LanFrameMember{"transport_id", held.transport},
                                       LanFrameMember{"epoch", held.epochText},
                                       LanFrameMember{"workspace_id", held.workspace},
                                       LanFrameMember{"command_id", command}};
    // Six places are taken by the common members, which leaves six for the caller. A seventh trips
    // the assertion in a debug build; elsewhere the loop below leaves it out.
    Q_ASSERT(members.size() <= all.size() - 6);
    std::size_t count = 6;
    for (const LanFrameMember& member : members) {
        if (count < all.size())
            all[count++] = member;
    }
    return lanFrameText(std::span(all.data(), count));
}

// Ties a frame to this connection, transport, epoch and workspace, so one meant for an earlier
// route is refused even if it is well formed. The command identity only has to be canonical here;
// receiveDocument() looks at whether it is new.
bool LanSyncController::acceptsFrame(const JsonView& frame) const
{
    const Envelope& held = envelope();
    const JsonView connection = frame.value("connection_id");
    const JsonView command = frame.value("command_id");
    return connection.isString() && connection.utf8() == utf8View(held.connectionUtf8)
           && jsonEqual(frame.value("transport_id"), held.heldTransport, held.scratch)
           && jsonEqual(frame.value("epoch"), held.heldEpoch, held.scratch)
           && jsonEqual(frame.value("workspace_id"), held.heldWorkspace, held.scratch) && command.isString()
           && isCanonicalUuidText(command.utf8());
}

bool LanSyncController::sendFrame(const QJsonObject& frame)
{
    return sendFrameText(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

bool LanSyncController::sendFrameText(const QByteArray& text)
{
    if (!maySend(text.size()))
        return false;
    peer_->sendTextMessage(lanTextFromUtf8(text));
    return true;
}

bool LanSyncController::maySend(qsizetype utf8Bytes)
{
    // Refusing an oversized frame also closes the channel, so after false the caller must not
    // count on `peer_` or on a frame still being in flight.
    if (!isDirectActive())
        return false;
    // The second test looks at what is still queued, which grows when the peer does not read as
    // fast as this end writes.
    if (utf8Bytes > kLanMaxMessageBytes || peer_->bytesToWrite() > kLanMaxMessageBytes) {
        failDirect(QStringLiteral("局域网发送队列超过限制，同步暂停。"));
        return false;
    }
    return true;
}

void LanSyncController::onTextMessage(const QString& message)
{
    // A parse error must not escape into Qt's event loop; it ends the channel like other invalid
    // input.
    try {
        receiveText(message.toUtf8());
    } catch (const std::exception&) {
        failDirect(QStringLiteral("局域网消息无效。"));
    }
}

void LanSyncController::receiveText(const QByteArray& utf8)
{
    if (utf8.size() > kLanMaxMessageBytes) {
        failDirect(QStringLiteral("局域网消息超过限制。"));
        return;
    }
    // Shared because the views taken below point into it: the digest task and the document made
    // from a snapshot hold on to it after this call has returned.
    const auto parsed = std::make_shared<const JsonDocument>(utf8);
    const JsonView frame = parsed->root();
    if (!frame.isObject()) {
        failDirect(QStringLiteral("局域网消息无效。"));
        return;
    }
    const std::string_view type = frame.value("type").utf8();
    // Before authorisation each end accepts a single type: the listener a hello, the dialler an
    // "authorized" frame that repeats the route it was offered.
    if (!authorized_) {
        if (!dialer_ && type == "hello") {
            authorize(frame);
        } else if (dialer_ && type == "authorized" && sameValue(frame.value("transport_id"), route_.value(key("transport_id")))
                   && sameValue(frame.value("epoch"), route_.value(key("epoch")))
                   && sameValue(frame.value("workspace_id"), route_.value(key("workspace_id")))
                   && sameValue(frame.value("base_revision"), route_.value(key("base_revision")))) {
            // Not yet enough to open the channel: onNegotiated() does that once the service
            // reports the route too. If a poll is already under way, its answer finds this flag
            // set.
            authorizedFrameReceived_ = true;
            negotiate();
        } else {
            failDirect(QStringLiteral("局域网尚未授权，拒绝数据帧。"));
        }
        return;
    }
    if (!isDirectActive() || !acceptsFrame(frame)) {
        failDirect(QStringLiteral("局域网数据帧已过期或属于其它通道。"));
        return;
    }
    if (type == "ping" || type == "pong")
        receiveProbe(frame, type == "ping");
    else if (editor_)
        receiveEditorFrame(frame, type);
    else if (type == "snapshot" || type == "patch")
        receiveDocument(utf8, parsed, frame, type == "snapshot");
    else
        failDirect(QStringLiteral("局域网数据类型尚未支持。"));
}

// ---- Handshake ----

void LanSyncController::authorize(const JsonView& hello)
{
    lanTrace(QStringLiteral("hello received"));
    const JsonView ticketValue = hello.value("ticket");
    const QString ticket = textOf(ticketValue);
    const QString transportId = textOf(hello.value("transport_id"));
    // `verifying_` makes a second hello during the verification end the channel, so one ticket is
    // checked at a time.
    if (verifying_ || hello.value("protocol").utf8() != "lan-sync1" || !hello.value("connection_id").isString()
        || textOf(hello.value("connection_id")) != connectionId_ || !isCanonicalUuid(transportId)
        || !ticketValue.isString() || ticket.isEmpty() || ticket.size() > kMaxTicketChars) {
        failDirect(QStringLiteral("局域网握手无效。"));
        return;
    }
    verifying_ = true;
    const qint64 stamp = peerGeneration_;
    // The state is fetched before the ticket is verified, because the verified route has to agree
    // with it in epoch, revision and workspace. Only then do both ends start from the same
    // project.
    cloudRequest("GET", connectionPath(connectionId_) + QStringLiteral("state/"), {},
                 [this, stamp, ticket, transportId](const CloudResponse& state) {
                     if (peerGeneration_ != stamp)
                         return;
                     if (!state.isSuccess()) {
                         verifying_ = false;
                         failDirect(QStringLiteral("无法验证 Cloud 工程基线。"));
                         return;
                     }
                     lanTrace(QStringLiteral("listener baseline received"));
                     baseline_ = state.data;
                     const QJsonObject body{{QStringLiteral("endpoint_id"), endpointId_},
                                            {QStringLiteral("ticket"), ticket}};
                     cloudRequest("POST", transportPath("verify/"), body,
                                  [this, stamp, transportId](const CloudResponse& verified) {
                                      if (peerGeneration_ != stamp)
                                          return;
                                      verifying_ = false;
                                      lanTrace(QStringLiteral("Cloud verify status=%1").arg(verified.status));
                                      const QJsonObject& route = verified.data;
                                      if (!verified.isSuccess()
                                          || route.value(key("transport_id")) != QJsonValue(transportId)
                                          || route.value(key("listener_endpoint_id")) != QJsonValue(endpointId_)
                                          || route.value(key("epoch")) != baseline_.value(key("epoch"))
                                          || route.value(key("base_revision")) != baseline_.value(key("revision"))
                                          || route.value(key("workspace_id")) != baseline_.value(key("workspace_id"))) {
                                          failDirect(QStringLiteral("局域网票据未通过 Cloud 验证。"));
                                          return;
                                      }
                                      if (!applyRoute(route))
                                          return;
                                      // The answer may have used up its own lifetime: with 5 s
                                      // granted and 6 s spent on the call, nothing remains.
                                      if (ticketRemainingMs_ == 0) {
                                          failDirect(QStringLiteral("局域网验证响应已过期。"));
                                          return;
                                      }
                                      references_ = route.value(key("references")).toArray();
                                      document_ = LanHeldDocument(baseline_.value(key("document")).toObject());
                                      authorized_ = true;
                                      // With nothing applied, receiveDocument() takes only
                                      // snapshot 1 as the first frame.
                                      appliedStreamSeq_ = 0;
                                      commandDigests_.clear();
                                      handshakeTimer_.stop();
                                      renewTimer_.start();
                                      // Sent after `authorized_` is set and applyRoute() has
                                      // started the ticket's clock, since sendFrame() goes through
                                      // isDirectActive() and would refuse it earlier.
                                      sendAuthorized();
                                      Q_EMIT changed();
                                  });
                 });
}

void LanSyncController::sendAuthorized()
{
    QJsonObject frame{{QStringLiteral("type"), QStringLiteral("authorized")}};
    for (const char* name : {"transport_id", "epoch", "workspace_id", "base_revision", "expires_at"})
        frame.insert(QLatin1String(name), route_.value(QLatin1String(name)));
    sendFrame(frame);
}

// ---- Viewer: snapshots and patches ----

void LanSyncController::receiveDocument(const QByteArray& utf8, const std::shared_ptr<const JsonDocument>& parsed,
                                        const JsonView& frame, bool snapshot)
{
    // Repeats are looked for before the order is checked, because a repeated frame has an old
    // number and would otherwise be answered by a resync. The same content is acknowledged again
    // without being applied; other content under the same command ends the channel.
    const QString commandId = textOf(frame.value("command_id"));
    const auto known = commandDigests_.constFind(commandId);
    if (known != commandDigests_.constEnd()) {
        if (known.value() == frameDigest(frame, compactDocument(utf8, frame)))
            acknowledge(frame);
        else
            failDirect(QStringLiteral("同一同步命令的内容发生变化。"));
        return;
    }

    const qint64 applied = appliedStreamSeq_;
    qint64 seq = 0;
    // With 4 applied, a patch must have base 4 and number 5, while a snapshot may have any later
    // number, say 7, because it needs no base. With nothing applied, only snapshot 1 will do.
    bool inOrder = integerIn(frame.value("stream_seq"), 1, kMaxStreamSeq, seq) && seq > applied;
    if (inOrder && applied == 0)
        inOrder = snapshot && seq == 1;
    if (inOrder && !snapshot) {
        qint64 base = -1;
        inOrder = integerIn(frame.value("base_stream_seq"), 0, kMaxStreamSeq, base) && base == applied
                  && seq == applied + 1;
    }
    if (!inOrder) {
        sendResync();
        return;
    }

    LanProjectDocument next;
    QByteArray digest;
    if (snapshot) {
        const JsonView sent = frame.value("references");
        const QJsonArray references = sent.isArray() ? toQtValue(sent).toArray() : QJsonArray();
        // The viewer accepts exactly the references the service authorised, compared in normalised
        // form.
        if (normalizeReferences(references) != normalizeReferences(references_)) {
            failDirect(QStringLiteral("素材引用不在 Cloud 授权基线中。"));
            return;
        }
        // The document's compact text and the frame's digest are made on another thread while
        // the document is validated here; the size of that text is checked once both are done.
        // The task holds what it reads.
        struct Compact {
            QByteArray document;
            QByteArray digest;
        };
        // `frame` is only a view into `parsed`, so the task captures the shared document along
        // with it.
        QFuture<Compact> compacted = QtConcurrent::run([utf8, parsed, frame] {
            Compact made;
            made.document = compactDocument(utf8, frame);
            made.digest = frameDigest(frame, made.document);
            return made;
        });
        const JsonView sentDocument = frame.value("document");
        QString error;
        const bool valid =
            validateLanProjectDocument(sentDocument, references_, &error, utf8.size() >= kLanLargeSnapshotBytes);
        // Waits for the task to finish, even when validation has already failed.
        const Compact made = compacted.result();
        if (made.document.size() > kLanSnapshotMaxBytes) {
            failDirect(QStringLiteral("局域网工程大小或结构无效。"));
            return;
        }
        if (!valid) {
            failDirect(error);
            return;
        }
        next = LanProjectDocument::fromParsedValue(parsed, sentDocument, made.document);
        digest = made.digest;
    } else {
        // The result goes into `next`, so a patch that does not apply leaves the held document as
        // it was, and the resync can name the number it stands at.
        if (!applyProjectPatch(document_.text(), frame.value("ops"), references_, next, nullptr)) {
            sendResync();
            return;
        }
        digest = frameDigest(frame, compactDocument(utf8, frame));
    }

    // The held document and its number change together, and only after all checks have passed, so
    // an ack or a resync names what is really held.
    document_ = LanHeldDocument(next);
    appliedStreamSeq_ = seq;
    // With 127 digests kept, the next becomes the 128th; the one after that finds 128 and clears
    // the table first. A command from before the clearing is no longer recognised as a repeat and
    // goes through the order check.
    if (commandDigests_.size() > kMaxDigestsKept)
        commandDigests_.clear();
    commandDigests_.insert(commandId, digest);

    LanReceivedState state;
    state.fields = baseline_;
    state.fields.remove(key("document"));
    state.fields.insert(QStringLiteral("references"), references_);
    state.fields.insert(QStringLiteral("transport_id"), route_.value(key("transport_id")));
    state.fields.insert(QStringLiteral("stream_seq"), appliedStreamSeq_);
    state.fields.insert(QStringLiteral("transport_mode"), QStringLiteral("lan"));
    state.document = next;
    // A slot may close or replace the channel while it handles the state. The ack goes out
    // afterwards, and only to the peer that sent the frame.
    const qint64 stamp = peerGeneration_;
    Q_EMIT stateReceived(state);
    if (peerGeneration_ == stamp)
        acknowledge(frame);
}

void LanSyncController::acknowledge(const JsonView& frame)
{
    sendFrameText(frameText("ack", {{"stream_seq", valueText(frame.value("stream_seq"))},
                                    {"acked_command_id", lanStringText(frame.value("command_id").utf8())}}));
}

void LanSyncController::sendResync()
{
    // Names the last number applied here, or 0 if there is none, so the editor can number its next
    // snapshot above it.
    sendFrameText(frameText("resync", {{"stream_seq", QByteArray::number(appliedStreamSeq_)}}));
}

// ---- Latency probe ----

void LanSyncController::receiveProbe(const JsonView& frame, bool ping)
{
    const JsonView id = frame.value("ping_id");
    const std::string_view pingId = id.utf8();
    if (!id.isString() || !isCanonicalUuidText(pingId)) {
        failDirect(QStringLiteral("局域网延迟探测无效。"));
        return;
    }
    if (ping) {
        sendFrameText(frameText("pong", {{"ping_id", lanStringText(pingId)}}));
        return;
    }
    // A canonical identity is ASCII.
    if (pendingPingId_.isEmpty()
        || QLatin1StringView(pingId.data(), static_cast<qsizetype>(pingId.size())) != pendingPingId_)
        return;
    // A pong that matches no outstanding ping was ignored above rather than treated as an error,
    // so a late one does not disturb the measurement.
    rttMs_ = pingClock_.elapsed(now());
    pendingPingId_.clear();
    Q_EMIT changed();
}

void LanSyncController::sendPing()
{
    // The identity and clocks are set before sending; if the send closes the channel, closePeer()
    // clears the identity and both probe states agree again.
    pendingPingId_ = newCanonicalUuid();
    pingClock_.start(now());
    lastPingClock_.start(now());
    sendFrameText(frameText("ping", {{"ping_id", lanStringText(utf8View(pendingPingId_.toLatin1()))}}));
}

// ---- Editor: publication, acknowledgement and resync ----

bool LanSyncController::publish(const LanProjectDocument& document, const QJsonArray& references)
{
    // One frame may be in flight, because each patch is made against the document the peer last
    // acknowledged. False means that nothing was taken over, and the document has to be offered
    // again.
    if (!isDirectActive() || !editor_ || !inFlightFrame_.isEmpty())
        return false;
    const QJsonArray normalized = normalizeReferences(references_);
    if (normalizeReferences(references) != normalized)
        return false;
    QJsonObject frame = makeFrame(QStringLiteral("snapshot"));
    // The count itself moves only when the ack arrives. With 4 acknowledged, this frame is number
    // 5.
    frame.insert(QStringLiteral("stream_seq"), ackedStreamSeq_ + 1);
    // Calling this also adds the references to `frame`, so it must not run on the way to a patch,
    // which carries none.
    const auto snapshotText = [&frame, &document, &normalized] {
        frame.insert(QStringLiteral("references"), normalized);
        return frameWithRawMember(frame, "document", document.compactJson());
    };
    // A required snapshot's message is made on another thread while the document is validated;
    // the task keeps its own copies, so a refusal may leave it to finish.
    QFuture<LanMessage> prepared;
    if (snapshotRequired_) {
        // The capture builds the frame's text here, on this thread; only the conversion to the
        // text that Qt sends runs on the other one.
        prepared = QtConcurrent::run([text = snapshotText()] { return LanMessage{text.size(), lanTextFromUtf8(text)}; });
    }
    QString error;
    if (!validateLanProjectSnapshot(document, references_, &error)) {
        Q_EMIT statusChanged(translateCloudText(error));
        return false;
    }
    // The peer already holds this document, so nothing is sent, and the caller is told the same as
    // after an ack.
    if (!snapshotRequired_ && document_.text() == document) {
        Q_EMIT peerHoldsPublication();
        Q_EMIT publicationAcknowledged();
        return true;
    }
    LanMessage message;
    if (prepared.isValid()) {
        message = prepared.result();
    } else {
        // No operations: the change is too large for a patch.
        const QByteArray operations = diffProjectDocuments(document_.text(), document);
        QByteArray text;
        if (operations.isEmpty()) {
            text = snapshotText();
        } else {
            // The frame was begun as a snapshot; the type is replaced and the base tells the
            // viewer which document the operations start from.
            frame.insert(QStringLiteral("type"), QStringLiteral("patch"));
            frame.insert(QStringLiteral("base_stream_seq"), ackedStreamSeq_);
            text = frameWithRawMember(frame, "ops", operations);
        }
        message = LanMessage{text.size(), lanTextFromUtf8(text)};
    }
    // Recorded before sending, so that if maySend() closes the channel, closePeer() clears the
    // frame and stops the timer set below. True is returned even then; the failure is announced by
    // the signals.
    inFlightFrame_ = frame;
    inFlightDocument_ = document;
    // A large frame takes the peer longer to check before it answers.
    const qsizetype kibibytes = std::min<qsizetype>(message.utf8Bytes / 1024, 60000);
    // Adds 1 ms for each KiB: a message of 10 MiB gets 10240 ms more, and the addition stops at
    // 60000 ms.
    ackTimer_.start(policy_.intervals.ackTimeoutMs + static_cast<int>(kibibytes));
    ackClock_.start();
    ackExtended_ = false;
    if (maySend(message.utf8Bytes))
        peer_->sendTextMessage(message.text);
    return true;
}

bool LanSyncController::publish(const QJsonObject& document, const QJsonArray& references)
{
    return publish(LanProjectDocument::fromJsonObject(document), references);
}

void LanSyncController::receiveEditorFrame(const JsonView& frame, std::string_view type)
{
    // The ack must name both the command and the number in flight, so one that belongs to an
    // earlier frame cannot confirm this one.
    if (type == "ack" && !inFlightFrame_.isEmpty()
        && textOf(frame.value("acked_command_id")) == inFlightFrame_.value(key("command_id")).toString()
        && sameValue(frame.value("stream_seq"), inFlightFrame_.value(key("stream_seq")))) {
        // This becomes the base for the next patch. It and the number are read before
        // dropFrameInFlight() clears them.
        document_ = LanHeldDocument(inFlightDocument_);
        ackedStreamSeq_ = inFlightFrame_.value(key("stream_seq")).toInteger();
        dropFrameInFlight();
        snapshotRequired_ = false;
        Q_EMIT peerHoldsPublication();
        Q_EMIT publicationAcknowledged();
        return;
    }
    qint64 seq = 0;
    // The viewer can be at most one ahead, when it applied the frame in flight but its ack did not
    // count. With 4 acknowledged, 5 is accepted and the next snapshot is number 6; a lower number
    // leaves the count at 4, and the snapshot is number 5. A higher one is refused.
    if (type == "resync" && integerIn(frame.value("stream_seq"), 0, static_cast<double>(ackedStreamSeq_ + 1), seq)) {
        ackedStreamSeq_ = std::max(ackedStreamSeq_, seq);
        dropFrameInFlight();
        snapshotRequired_ = true;
        Q_EMIT resyncRequested();
        return;
    }
    // Also reached by an ack that matches nothing in flight, which ends the channel.
    failDirect(QStringLiteral("非编辑端发送了不允许的数据。"));
}

} // namespace orvane

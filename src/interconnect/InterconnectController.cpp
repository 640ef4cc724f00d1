#include "interconnect/InterconnectController.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTrust.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSignalBlocker>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace orvane {

namespace {

constexpr qint64 kMinSnapshotBytes = 1024;
constexpr int kMaxLabelLength = 80;
constexpr qint64 kMaxFrameBytes = 524288;
const char* const kChannelPath = "/ws/v1/interop/";

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

QString interconnectEndpointLabel(const QString& hostName)
{
    return (QStringLiteral("Orvane · ") + hostName).left(kMaxLabelLength);
}

std::optional<quint64> parseEventSequence(const QString& text)
{
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, 10);
    if (!ok || value == 0 || QString::number(value) != text)
        return std::nullopt;
    return value;
}

InterconnectController::InterconnectController(std::shared_ptr<CloudClient> client, QObject* parent)
    : InterconnectController(std::move(client), InterconnectOptions{}, parent)
{
}

InterconnectController::InterconnectController(std::shared_ptr<CloudClient> client, LanNetworkPolicy lanPolicy,
                                               QObject* parent)
    : InterconnectController(std::move(client), InterconnectOptions{std::move(lanPolicy), {}, {}, {}}, parent)
{
}

InterconnectController::InterconnectController(std::shared_ptr<CloudClient> client, InterconnectOptions options,
                                               QObject* parent)
    : QObject(parent), options_(std::move(options)),
      requests_(this, std::move(client), kMaxRequestsInFlight, [this] { return generation_; }),
      lanSync_(requestFunction(), options_.lanPolicy, this),
      socket_(QString(), QWebSocketProtocol::Version13)
{
    const InterconnectIntervals& intervals = options_.intervals;
    instanceId_ = newCanonicalUuid();
    workspaceId_ = newCanonicalUuid();
    reconnectDelay_ = intervals.backoffStartMs;
    publishBackoff_ = 1000;

    connect(&lanSync_, &LanSyncController::changed, this, &InterconnectController::changed);
    connect(&lanSync_, &LanSyncController::statusChanged, this, &InterconnectController::setStatus);
    connect(&lanSync_, &LanSyncController::stateReceived, this, &InterconnectController::onLanStateReceived);
    connect(&lanSync_, &LanSyncController::publicationAcknowledged, this,
            &InterconnectController::onPublicationAcknowledged);
    connect(&lanSync_, &LanSyncController::resyncRequested, this, &InterconnectController::onResyncRequested);
    connect(&lanSync_, &LanSyncController::fallbackRequired, this, &InterconnectController::onFallbackRequired);
    connect(&lanSync_, &LanSyncController::peerFellSilent, this, &InterconnectController::probeChannelNow);
    // The peer has what was published: the edit arrived.
    connect(&lanSync_, &LanSyncController::peerHoldsPublication, this, [this] {
        if (isLocalEditor() && !publishPending_)
            Q_EMIT statusChanged(QStringLiteral("设计和动画已同步。"));
    });

    heartbeatTimer_.setInterval(intervals.heartbeatMs);
    reconnectTimer_.setInterval(intervals.firstReconnectMs);
    reconnectTimer_.setSingleShot(true);
    connectTimeoutTimer_.setInterval(intervals.helloTimeoutMs);
    connectTimeoutTimer_.setSingleShot(true);
    publishTimer_.setInterval(intervals.publishDebounceMs);
    publishTimer_.setSingleShot(true);
    socket_.setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
    socket_.setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    deviceExpiryTimer_.setInterval(intervals.deviceCheckMs);
    connect(&deviceExpiryTimer_, &QTimer::timeout, this, &InterconnectController::expireDevices);
    // The same tick finds an invitation that lapsed unanswered.
    connect(&deviceExpiryTimer_, &QTimer::timeout, this, &InterconnectController::noteSentInvitations);
    connect(&deviceExpiryTimer_, &QTimer::timeout, this, &InterconnectController::noteLapsedInvitations);
    deviceExpiryTimer_.start();

    channelWatchTimer_.setInterval(std::max(250, intervals.channelProbeMs / 4));
    connect(&channelWatchTimer_, &QTimer::timeout, this, &InterconnectController::watchChannel);
    connect(&socket_, &QWebSocket::pong, this, &InterconnectController::channelAnswered);

    connect(&heartbeatTimer_, &QTimer::timeout, this, &InterconnectController::heartbeat);
    connect(&reconnectTimer_, &QTimer::timeout, this, &InterconnectController::onReconnectTimer);
    connect(&connectTimeoutTimer_, &QTimer::timeout, this, &InterconnectController::onConnectTimeout);
    connect(&publishTimer_, &QTimer::timeout, this, &InterconnectController::publishState);

    if (const std::shared_ptr<CloudClient>& shared = requests_.client()) {
        connect(shared.get(), &CloudClient::sessionChanged, this, &InterconnectController::onSessionChanged);
        connect(shared.get(), &CloudClient::onlinePermissionsChanged, this, &InterconnectController::onSessionChanged);
    }
    connect(&socket_, &QWebSocket::textMessageReceived, this, &InterconnectController::onTextMessage);
    connect(&socket_, &QWebSocket::disconnected, this, &InterconnectController::onSocketDisconnected);
    connect(&socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &InterconnectController::onSocketError);
    connect(&socket_, &QWebSocket::sslErrors, this,
            [this](const QList<QSslError>& errors) { socketTlsErrors_ = errors; });
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this,
                &InterconnectController::onApplicationStateChanged);
}

InterconnectController::~InterconnectController()
{
    // Nothing is sent on the way out, and the last signals of the socket, and of a client that
    // goes down with this controller, find no handler.
    if (client())
        QObject::disconnect(client().get(), nullptr, this, nullptr);
    endpointId_.clear();
    socket_.disconnect(this);
    socket_.abort();
}

qint64 InterconnectController::now() const
{
    return options_.clock ? options_.clock() : QDateTime::currentMSecsSinceEpoch();
}

qint64 InterconnectController::accountId() const
{
    return client() ? client()->accountId() : 0;
}

void InterconnectController::request(const QByteArray& method, const QString& path, const QJsonObject& body,
                                     InteropCompletion done)
{
    requests_.request(method, path, body, [this, done = std::move(done)](const CloudResponse& response) {
        // The service answers again: a failure still on the line no longer holds. Said before the
        // caller's own word, which then follows it.
        if (response.isSuccess() && failureShown_)
            showChannelStatus();
        // Back after an outage: the channel need not wait for its back-off to find that out.
        if (response.isSuccess() && std::exchange(serviceUnanswered_, false) && !connected_
            && reconnectTimer_.isActive()) {
            reconnectTimer_.stop();
            connectTransport();
        }
        if (response.status == 0 && !response.error.isEmpty())
            serviceUnanswered_ = true;
        done(response);
    });
}

InteropRequestFunction InterconnectController::requestFunction()
{
    return [this](const QByteArray& method, const QString& path, const QJsonObject& body, InteropCompletion done) {
        request(method, path, body, std::move(done));
    };
}

void InterconnectController::reportRequestError(const CloudResponse& response)
{
    const QString code = response.data.value(QLatin1String("code")).toString();
    if (response.status == 401 || (response.status == 403 && code == QLatin1String("interop_forbidden"))) {
        reset();
        setStatus(QStringLiteral("登录或互连权限已失效。"));
        return;
    }
    if (response.status == 403 && code == QLatin1String("not_editor")) {
        editorActive_ = false;
        publishTimer_.stop();
        stateCurrent_ = false;
        fetchState();
    }
    if (response.status == 403 && code == QLatin1String("control_not_consented")) {
        devices_ = QJsonArray();
        Q_EMIT changed();
    }
    setStatus(interopFailureText(response, QStringLiteral("互连请求失败。")));
    failureShown_ = true;
}

bool InterconnectController::reportConnectionError(const QString& connectionId, const CloudResponse& response)
{
    const QString code = text(response.data, "code");
    const bool refused = response.status == 403 || response.status == 404 || response.status == 409
        || response.status == 410;
    const QString listedStatus = text(listedConnection(connectionId), "status");
    const bool listedEnded = listedStatus == QLatin1String("closed") || listedStatus == QLatin1String("rejected");
    // The peer ended it, or the service did: nothing of it is the user's to act on any more.
    if (code == QLatin1String("not_party")
        || (refused && listedEnded && code != QLatin1String("interop_forbidden"))) {
        forgetConnection(connectionId);
        return true;
    }
    // Ended meanwhile, before this side's list says so: the lists tell who ended it, no failure of
    // this side.
    if (response.status == 409 && code == QLatin1String("connection_not_active")) {
        refresh();
        return true;
    }
    reportRequestError(response);
    return false;
}

QJsonObject InterconnectController::makeCommandFields() const
{
    return QJsonObject{{QStringLiteral("endpoint_id"), endpointId_}, {QStringLiteral("command_id"), newCanonicalUuid()}};
}

void InterconnectController::start()
{
    if (leaving_ || starting_ || !endpointId_.isEmpty() || accountId() <= 0)
        return;
    starting_ = true;
    setStatus(QStringLiteral("正在连接互连服务…"));
    request("GET", QStringLiteral("capabilities/"), {}, [this](const CloudResponse& response) {
        if (!response.isSuccess()) {
            starting_ = false;
            reportRequestError(response);
            if (isRetryableStatus(response.status))
                scheduleReconnect();
            return;
        }
        const QJsonObject& offer = response.data;
        if (text(offer, "protocol") != QLatin1String("interconnect1")
            || offer.value(QLatin1String("implemented")) != QJsonValue(true)) {
            starting_ = false;
            setStatus(QStringLiteral("当前服务尚未启用互连。"));
            return;
        }
        maxSnapshotBytes_ = std::clamp(offer.value(QLatin1String("max_snapshot_bytes")).toInteger(kDefaultMaxSnapshotBytes),
                                       kMinSnapshotBytes, kDefaultMaxSnapshotBytes);
        lanOffered_ = text(offer.value(QLatin1String("transport")).toObject(), "protocol") == QLatin1String("lan-sync1");
        resourceFoldersOffered_ = text(offer.value(QLatin1String("resource_folders")).toObject(), "protocol")
            == QLatin1String("interconnect-space1");
        registerEndpoint();
    });
}

void InterconnectController::registerEndpoint()
{
    const QString host = options_.hostName ? options_.hostName() : QSysInfo::machineHostName();
    const QJsonObject capabilities{{QStringLiteral("message"), true},
                                   {QStringLiteral("file"), true},
                                   {QStringLiteral("sync"), true},
                                   {QStringLiteral("control"), true},
                                   {QStringLiteral("design_schemas"), QJsonArray{9}},
                                   {QStringLiteral("animation_versions"), QJsonArray{2}}};
    const QJsonObject device{{QStringLiteral("platform"), QSysInfo::productType()},
                             {QStringLiteral("system_version"), QSysInfo::productVersion()},
                             {QStringLiteral("app_version"), QCoreApplication::applicationVersion()}};
    const QJsonObject body{{QStringLiteral("client"), QStringLiteral("orvane-qt")},
                           {QStringLiteral("instance_id"), instanceId_},
                           {QStringLiteral("label"), interconnectEndpointLabel(host)},
                           {QStringLiteral("capabilities"), capabilities},
                           {QStringLiteral("device"), device}};
    request("POST", QStringLiteral("endpoints/"), body, [this](const CloudResponse& response) {
        starting_ = false;
        if (!response.isSuccess()) {
            reportRequestError(response);
            if (isRetryableStatus(response.status))
                scheduleReconnect();
            return;
        }
        const QString id = text(response.data, "id");
        if (!isCanonicalUuid(id)) {
            setStatus(QStringLiteral("互连设备登记信息无效。"));
            return;
        }
        endpointId_ = id;
        registrationProved_ = false;
        lanSync_.configure(endpointId_, lanOffered_);
        heartbeatTimer_.start();
        connectTransport();
    });
}

void InterconnectController::connectTransport()
{
    const QAbstractSocket::SocketState socketState = socket_.state();
    if (leaving_ || endpointId_.isEmpty() || ticketPending_
        || (socketState != QAbstractSocket::UnconnectedState && socketState != QAbstractSocket::ClosingState))
        return;
    ticketPending_ = true;
    request("POST", QStringLiteral("tickets/"), QJsonObject{{QStringLiteral("endpoint_id"), endpointId_}},
            [this](const CloudResponse& response) {
                ticketPending_ = false;
                if (response.status == 404 || response.status == 410) {
                    registerAgain();
                    return;
                }
                if (response.isSuccess()) {
                    openChannel(response);
                    return;
                }
                reportRequestError(response);
                if (isRetryableStatus(response.status) && !endpointId_.isEmpty())
                    scheduleReconnect();
            });
}

void InterconnectController::openChannel(const CloudResponse& response)
{
    QUrl url = client()->resolveServiceUrl(text(response.data, "ws_path"));
    const QString ticket = text(response.data, "ticket");
    if (url.isEmpty() || url.path(QUrl::FullyDecoded) != QLatin1String(kChannelPath) || ticket.isEmpty()
        || ticket.size() > kMaxTicketLength) {
        setStatus(QStringLiteral("互连连接信息无效。"));
        return;
    }
    const bool secure = url.scheme() == QLatin1String("https");
    url.setScheme(secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    // The channel trusts the authorities the cloud requests trust, the team's own among them.
    if (secure)
        socket_.setSslConfiguration(cloudSslConfiguration());
    socketTlsErrors_.clear();
    // The ticket is a secret of this channel: it is never traced or shown.
    url.setQuery(QStringLiteral("ticket=") + QString::fromLatin1(QUrl::toPercentEncoding(ticket))
                     + QStringLiteral("&after_seq=") + lastSeq_,
                 QUrl::StrictMode);
    socket_.open(url);
    connectTimeoutTimer_.start();
}

void InterconnectController::registerAgain()
{
    const bool repeated = !registrationProved_;
    const int delay = reconnectDelay_;
    // A connection of the endpoint the service no longer knows is gone with it.
    const QJsonObject shared = currentConnection();
    const bool lost = text(shared, "status") == QLatin1String("active");
    const bool viewer = lost && isActiveSyncConnection(shared) && text(shared, "editor_endpoint_id") != endpointId_;
    reset();
    if (!repeated) {
        start();
    } else {
        // Lost again before the channel ever answered: the back-off keeps growing across the reset.
        reconnectDelay_ = delay;
        scheduleReconnect();
    }
    if (lost)
        announceLostConnection(viewer);
}

void InterconnectController::onTextMessage(const QString& message)
{
    channelAnswered();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        socket_.close(QWebSocketProtocol::CloseCodeProtocolError, QString());
        return;
    }
    const QJsonObject frame = document.object();
    const QString type = text(frame, "type");
    if (type == QLatin1String("hello")) {
        if (text(frame, "protocol") != QLatin1String("interconnect1") || text(frame, "endpoint_id") != endpointId_
            || endpointId_.isEmpty()) {
            socket_.close(QWebSocketProtocol::CloseCodeProtocolError, QString());
            return;
        }
        connected_ = true;
        registrationProved_ = true;
        serviceUnanswered_ = false;
        // What failed to load while the channel was away is asked for again now, so that its
        // failure does not outlive the outage.
        if (std::exchange(channelLostSinceHello_, false))
            Q_EMIT contactListChanged();
        heartbeatTimer_.start();
        channelWatchTimer_.start();
        connectTimeoutTimer_.stop();
        reconnectTimer_.stop();
        reconnectDelay_ = options_.intervals.backoffStartMs;
        // A connection whose end was told while the channel was down, or just before it went,
        // stays told.
        const bool endJustBefore = std::exchange(endToldBeforeDrop_, false);
        if (std::exchange(endToldWhileChannelDown_, false)) {
        } else if (endJustBefore) {
            setStatus(endMessage_);
        } else {
            showChannelStatus();
        }
        Q_EMIT changed();
        refresh();
        catchUp();
        // Back after an outage: the leases are renewed now, not a heartbeat period later, and
        // what the editor could not publish meanwhile goes out at once.
        heartbeat();
        if (publishPending_ && isLiveEditor()) {
            publishBackoff_ = 1000;
            nextPublishAt_ = 0;
            schedulePublication();
        }
        return;
    }
    if (type == QLatin1String("pong"))
        return;
    dispatchEvent(frame);
}

void InterconnectController::channelLost()
{
    channelLostSinceHello_ = true;
    lanSilenceChecked_ = false;
    connectTimeoutTimer_.stop();
    channelWatchTimer_.stop();
    probeSentAt_ = -1;
    connected_ = false;
    endToldWhileChannelDown_ = false;
    // A viewer may have missed a state meanwhile; the editor is the one who writes it, and a
    // publication on a base that moved is refused and fetched again anyway.
    if (!editsSelectedConnection())
        stateCurrent_ = false;
    devices_ = QJsonArray();
    Q_EMIT changed();
}

void InterconnectController::onSocketDisconnected()
{
    channelLost();
    if (endpointId_.isEmpty())
        return;
    const int code = static_cast<int>(socket_.closeCode());
    if (code == 4410) {
        catchUp();
    } else if (code == 4401 || code == 4403) {
        endToldBeforeDrop_ = false;
        reset();
        setStatus(QStringLiteral("登录或互连权限已失效，请重新登录。"));
    } else {
        // Kept through attempts that fail before the channel is back.
        endToldBeforeDrop_ = endToldBeforeDrop_ || (!endMessage_.isEmpty() && statusText_ == endMessage_);
        setStatus(channelPausedText());
        scheduleReconnect();
    }
}

void InterconnectController::onSocketError(QAbstractSocket::SocketError error)
{
    // The service closing the channel is no failure of its own: the close code decides.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    const QString untrusted = error == QAbstractSocket::SslHandshakeFailedError
        ? untrustedCertificateText(socket_.requestUrl(), socketTlsErrors_, socket_.errorString())
        : QString();
    // A refused upgrade leaves the socket connecting, its TCP connection open and no disconnected
    // signal to come, and a socket that still connects lets no new attempt start: the failed
    // channel ends here, and its own disconnected signal is this handler's business.
    {
        const QSignalBlocker quiet(&socket_);
        socket_.abort();
    }
    channelLost();
    setStatus(untrusted.isEmpty() ? QStringLiteral("暂时无法连接互连服务，正在重试…") : untrusted);
    if (!endpointId_.isEmpty())
        scheduleReconnect();
}

void InterconnectController::onConnectTimeout()
{
    if (connected_ || endpointId_.isEmpty())
        return;
    socket_.abort();
    setStatus(QStringLiteral("互连连接超时，正在重新连接…"));
    scheduleReconnect();
}

void InterconnectController::scheduleReconnect()
{
    if (leaving_ || accountId() <= 0 || connected_ || reconnectTimer_.isActive())
        return;
    const InterconnectIntervals& intervals = options_.intervals;
    const int ceiling = sharesProject() ? std::min(intervals.backoffMaxMs, intervals.collaborationBackoffMaxMs)
                                        : intervals.backoffMaxMs;
    reconnectTimer_.start(std::min(reconnectDelay_, ceiling));
    reconnectDelay_ = std::min(2 * reconnectDelay_, intervals.backoffMaxMs);
}

void InterconnectController::watchChannel()
{
    if (!connected_)
        return;
    const qint64 at = now();
    const int probe = options_.intervals.channelProbeMs;
    if (probeSentAt_ >= 0) {
        if (at - probeSentAt_ < probe)
            return;
        // Nothing came back: the network is gone, whatever the socket still believes.
        probeSentAt_ = -1;
        socket_.abort();
        if (connected_) {
            channelLost();
            setStatus(channelPausedText());
            scheduleReconnect();
        }
        return;
    }
    if (at - channelHeardAt_ >= probe) {
        probeSentAt_ = at;
        socket_.ping();
    }
}

void InterconnectController::probeChannelNow()
{
    // The LAN peer fell silent, maybe because this computer lost its network: the event channel is
    // asked at once, and given half the usual time to answer, so that a program cut off from
    // everything stops calling itself connected soon. Its answer says whether the relay takes over.
    if (!connected_) {
        setStatus(channelPausedText());
        return;
    }
    lanSilenceChecked_ = true;
    if (probeSentAt_ >= 0)
        return;
    probeSentAt_ = now() - options_.intervals.channelProbeMs / 2;
    socket_.ping();
}

void InterconnectController::channelAnswered()
{
    channelHeardAt_ = now();
    probeSentAt_ = -1;
    if (std::exchange(lanSilenceChecked_, false))
        setStatus(QStringLiteral("局域网无响应，正在改用 Cloud 中转。"));
}

QString InterconnectController::channelPausedText() const
{
    // The service is away, but the LAN channel still carries the shared project: not while
    // anything else holds the sync up, which then carries nothing.
    if (sharesProject() && lanSync_.isDirectActive() && standingSyncReason().isEmpty() && !syncPaused_
        && !isPeerPaused())
        return QStringLiteral("互连服务已断开，局域网直连继续同步，正在重新连接…");
    return QStringLiteral("互连已暂停，正在重新连接…");
}

void InterconnectController::onReconnectTimer()
{
    if (endpointId_.isEmpty())
        start();
    else
        connectTransport();
}

void InterconnectController::heartbeat()
{
    if (endpointId_.isEmpty())
        return;
    const auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    const bool foreground = application && QGuiApplication::applicationState() == Qt::ApplicationActive;
    request("POST", QStringLiteral("endpoints/") + endpointId_ + QStringLiteral("/heartbeat/"),
            QJsonObject{{QStringLiteral("foreground"), foreground}, {QStringLiteral("state"), QStringLiteral("open")}},
            [this](const CloudResponse& response) {
                if (response.status == 404 || response.status == 410) {
                    registerAgain();
                    return;
                }
                if (!response.isSuccess()) {
                    reportRequestError(response);
                    return;
                }
                // A reconnect already scheduled keeps its back-off.
                if (!connected_ && !reconnectTimer_.isActive())
                    connectTransport();
                refresh();
            });
    if (connected_)
        socket_.sendTextMessage(QStringLiteral(R"({"type":"ping"})"));
    for (const QJsonValue& value : connections_) {
        const QJsonObject connection = value.toObject();
        const QString id = text(connection, "id");
        // Renewing another endpoint's connection would only be refused.
        if (text(connection, "status") != QLatin1String("active") || !isCanonicalUuid(id) || !takesPart(connection))
            continue;
        request("POST", connectionPath(id) + QStringLiteral("renew/"),
                QJsonObject{{QStringLiteral("endpoint_id"), endpointId_}}, [this, id](const CloudResponse& response) {
                    if (!response.isSuccess())
                        reportConnectionError(id, response);
                });
    }
}

void InterconnectController::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive || accountId() <= 0)
        return;
    if (endpointId_.isEmpty()) {
        start();
        return;
    }
    heartbeat();
    if (!connected_)
        connectTransport();
}

void InterconnectController::onSessionChanged()
{
    // The reset forgets the last text silently, but it still stands on the status line (a failure,
    // perhaps): once the login is gone, that is said instead. The words fit a login the service
    // forgot as well as a sign-out the user chose, which this side cannot tell apart. Said before
    // the reset, so that what the views say about their own work it ended follows it.
    if (!statusText_.isEmpty() && accountId() <= 0)
        setStatus(QStringLiteral("请先登录。"));
    reset();
    start();
}

void InterconnectController::reset()
{
    lanSync_.reset();
    fallbackInFlight_ = false;
    lanConnectionId_.clear();
    lanEditor_ = false;
    cloudRestoreRequired_ = false;
    resourceFoldersOffered_ = false;
    lanOffered_ = false;
    lastPublishedState_ = QJsonObject();
    ++generation_;
    endpointId_.clear();
    connected_ = false;
    starting_ = false;
    ticketPending_ = false;
    statusText_.clear();
    failureShown_ = false;
    serviceUnanswered_ = false;
    channelLostSinceHello_ = false;
    pauseShareInFlight_ = false;
    peerPauseShown_ = false;
    peerOverCapacityShown_ = false;
    overCapacity_ = false;
    overCapacityText_.clear();
    peerAwayShown_ = false;
    endToldWhileChannelDown_ = false;
    closingConnectionIds_.clear();
    endedConnectionIds_.clear();
    closedConnectionIds_.clear();
    sentInvitationIds_.clear();
    waitingInvitationIds_.clear();
    reconnectDelay_ = options_.intervals.backoffStartMs;
    selectedConnectionId_.clear();
    endpoints_ = QJsonArray();
    ownEndpoints_ = QJsonArray();
    contactEndpoints_ = QJsonArray();
    connections_ = QJsonArray();
    devices_ = QJsonArray();
    state_ = QJsonObject();
    sampledReference_ = QJsonObject();
    sampledFingerprint_.clear();
    sampledStale_ = true;
    uploadCache_.clear();
    ++stateGeneration_;
    editorActive_ = false;
    fetchAgain_ = false;
    lastSeq_ = QStringLiteral("0");
    seenSeqs_.clear();
    catchUpCursor_.clear();
    refreshPartsPending_ = 0;
    refreshAgain_ = false;
    publishBackoff_ = 1000;
    nextPublishAt_ = 0;
    acknowledgedRevision_ = 0;
    publishInFlight_ = false;
    publishPending_ = false;
    stateCurrent_ = false;
    catchUpInFlight_ = false;
    refreshInFlight_ = false;
    fetchInFlight_ = false;
    heartbeatTimer_.stop();
    reconnectTimer_.stop();
    connectTimeoutTimer_.stop();
    channelWatchTimer_.stop();
    probeSentAt_ = -1;
    publishTimer_.stop();
    socket_.abort();
    Q_EMIT changed();
}

void InterconnectController::leave(std::function<void()> done, int boundMs)
{
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    const auto finish = [once] {
        if (*once)
            std::exchange(*once, {})();
    };
    const QString id = endpointId_;
    leaving_ = true;
    heartbeatTimer_.stop();
    reconnectTimer_.stop();
    if (id.isEmpty()) {
        finish();
        return;
    }
    QTimer::singleShot(boundMs, this, finish);
    request("POST", QStringLiteral("endpoints/") + id + QStringLiteral("/heartbeat/"),
            QJsonObject{{QStringLiteral("foreground"), false}, {QStringLiteral("state"), QStringLiteral("closed")}},
            [finish](const CloudResponse&) { finish(); });
}

void InterconnectController::setStatus(const QString& message)
{
    statusText_ = message;
    failureShown_ = false;
    Q_EMIT statusChanged(message);
}

bool InterconnectController::isLocalEditor() const
{
    return sharesProject() && text(currentConnection(), "editor_endpoint_id") == endpointId_;
}

bool InterconnectController::editsSelectedConnection() const
{
    const QJsonObject connection = currentConnection();
    return !endpointId_.isEmpty() && isActiveSyncConnection(connection)
        && text(connection, "editor_endpoint_id") == endpointId_;
}

bool InterconnectController::sharesProject() const
{
    const QJsonObject connection = currentConnection();
    return isActiveSyncConnection(connection) && takesPart(connection)
        && connection.value(QLatin1String("usable")) == QJsonValue(true);
}

bool InterconnectController::isLiveEditor() const
{
    // Not bound to the event channel: while it reconnects, the LAN channel may still carry the
    // project, and the relay keeps what is published meanwhile.
    return isLocalEditor() && editorActive_ && !syncPaused_;
}

} // namespace orvane

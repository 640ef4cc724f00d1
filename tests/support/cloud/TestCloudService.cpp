/*
 * Answers HTTP and WebSocket clients on the loopback address from a thread of its own: test routes
 * come first, then the server code behind a bridge. A request is recorded, matched against the
 * fault rules, answered by dispatch, and then either held under a name or sent, perhaps late, in
 * pieces or cut off. State shared with the test's thread sits in Core under its mutex, and a
 * condition wakes tests that wait for requests or held answers. The HTTP server, its held answers
 * and its channel proxy belong to the service's thread, and a test reaches them through blocking
 * calls. Such a call must be made without Core's mutex, because the code it waits for may take
 * that mutex itself.
 */
#include "support/cloud/TestCloudService.h"

#include "contract/Router.h"
#include "support/cloud/CloudChannelProxy.h"
#include "support/cloud/CloudServiceRoutes.h"
#include "support/cloud/ServerSeedsInterop.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <map>
#include <optional>
#include <thread>

namespace orvane::test {

namespace {

using Core = TestCloudService::Core;

// The upper-case names are what CloudRoute::method and the server's route table are compared with,
// so the spelling matters. An unlisted method becomes "UNKNOWN" and then normally ends as a 404 or
// 405.
QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

// An unlisted status still gets a phrase, so the status line keeps its three parts: 418 goes out
// as "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status)
{
    static const std::map<int, QByteArray> phrases{
        {200, "OK"}, {201, "Created"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {409, "Conflict"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}};
    const auto it = phrases.find(status);
    return it == phrases.end() ? QByteArray("Status") : it->second;
}

// Answers are written straight to the socket, so the head is built by hand. Content-Length comes
// from the whole body, even when send() later cuts that body short.
QByteArray responseHead(const CloudServiceReply& reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    // HTTP gives 1xx, 204 and 304 answers no body, so they carry neither a type nor a length.
    const bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!bodyless) {
        if (!reply.contentType.isEmpty())
            head += "Content-Type: " + reply.contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    // These include the headers a fault added in handleRequest; they are appended as given, with
    // no check for a name already written above.
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

// The "{...}" segments of `pattern` in `path`, or nothing when the path does not match.
std::optional<QStringList> matchPattern(const QString& pattern, const QString& path)
{
    // "/media/*": the prefix, and the decoded rest as the one parameter.
    if (pattern.endsWith(QLatin1Char('*'))) {
        const QStringView prefix = QStringView(pattern).chopped(1);
        if (!path.startsWith(prefix) || path.size() == prefix.size())
            return std::nullopt;
        return QStringList{QUrl::fromPercentEncoding(path.mid(prefix.size()).toUtf8())};
    }
    // Slashes at the ends count as segments. "/a/{id}/" splits into four pieces and "/a/7" into
    // three, so a missing trailing slash is a mismatch.
    const QStringList want = pattern.split(QLatin1Char('/'));
    const QStringList have = path.split(QLatin1Char('/'));
    if (want.size() != have.size())
        return std::nullopt;
    QStringList params;
    for (qsizetype i = 0; i < want.size(); ++i) {
        // The path is decoded after the split, so an encoded slash stays inside its parameter. An
        // empty segment fails this test and then differs from "{id}" below, so "/a//" does not
        // match "/a/{id}/". Literal segments are compared in their encoded form.
        if (want[i].startsWith(QLatin1Char('{')) && want[i].endsWith(QLatin1Char('}')) && !have[i].isEmpty())
            params.push_back(QUrl::fromPercentEncoding(have[i].toUtf8()));
        else if (want[i] != have[i])
            return std::nullopt;
    }
    return params;
}

// The answer of a route of `table`, or nothing when none matches the request; under the
// service's lock. `pathKnown`: a route has the path, with another method perhaps.
std::optional<CloudServiceReply> answerFrom(Core& core, const std::vector<CloudRoute>& table,
                                            const CloudServiceRequest& request, bool& pathKnown)
{
    // The first route that fits both path and method wins, so an earlier route hides a later one
    // with the same pattern and method.
    for (const CloudRoute& route : table) {
        const std::optional<QStringList> params = matchPattern(route.pattern, request.path);
        if (!params)
            continue;
        // Set before the method is compared, and not cleared again, so dispatch can tell a wrong
        // method (405) from an unknown path (404).
        pathKnown = true;
        if (route.method != request.method)
            continue;
        const QString token = request.bearerToken();
        // The caller is looked up for open routes too: their handlers get the user's id when a
        // valid token came along, and 0 otherwise.
        const std::optional<qint64> userId = core.callerOf(token);
        if (route.access == CloudRouteAccess::SignedIn && !userId) {
            return token.isEmpty()
                ? CloudServiceReply::error(401, QStringLiteral("身份认证信息未提供。"), QStringLiteral("not_authenticated"))
                : CloudServiceReply::error(401, QStringLiteral("令牌无效或已过期。"), QStringLiteral("token_not_valid"));
        }
        // The handler runs with Core's mutex held, and that mutex is not recursive. A handler must
        // work on the state it is given and not call service methods that lock, such as
        // requestCount().
        return route.handler(core.state, CloudRouteCall{request, *params, userId.value_or(0)});
    }
    return std::nullopt;
}

// An account object of the store with what the test gave the stand-in's record beyond the store's
// own fields: its further fields ("can_upload", "growth", ...) and the online permissions it set.
QJsonObject withTestFields(QJsonObject account, const CloudServiceUser& user)
{
    for (auto it = user.extra.begin(); it != user.extra.end(); ++it) {
        // The test's growth keys over the store's summary, as the community routes keep them.
        if (it.key() == QLatin1String("growth")) {
            // Merged key by key, so the store's other keys survive: {"level":1,"points":5} with
            // the test's {"points":9} gives {"level":1,"points":9}.
            QJsonObject growth = account.value(it.key()).toObject();
            const QJsonObject own = it.value().toObject();
            for (auto key = own.begin(); key != own.end(); ++key)
                growth.insert(key.key(), key.value());
            account.insert(it.key(), growth);
        } else {
            // Any other field replaces the store's value whole, nested objects included.
            account.insert(it.key(), it.value());
        }
    }
    // An empty object means the test set nothing, and the store's own permissions stay.
    if (!user.onlinePermissions.isEmpty())
        account.insert(QStringLiteral("online_permissions"), user.onlinePermissions);
    return account;
}

// The account object of a sign-in's or "me"'s answer with the test's fields (withTestFields). A
// display name the account changed goes back to the stand-in's record.
void withTestAccountFields(CloudServiceState& state, const CloudServiceRequest& request, CloudServiceReply& reply)
{
    // The two answers differ in shape: a sign-in carries the account under "user", while "me" is
    // the account itself.
    const bool signIn = request.path == QLatin1String("/api/v1/auth/login/");
    if (reply.status != 200 || (!signIn && request.path != QLatin1String("/api/v1/auth/me/")))
        return;
    QJsonObject body = QJsonDocument::fromJson(reply.body).object();
    const QJsonObject stored = signIn ? body.value(QLatin1String("user")).toObject() : body;
    // An account without a record in the state, or a body that does not parse, leaves the reply as
    // the server wrote it.
    CloudServiceUser* user = state.user(stored.value(QLatin1String("id")).toInteger());
    if (!user)
        return;
    // dispatch passes the caller's record to mirrorAccount before the server's code runs, so the
    // record has to hold the new name before the next request.
    if (request.method == "PATCH")
        user->displayName = stored.value(QLatin1String("display_name")).toString();
    const QJsonObject account = withTestFields(stored, *user);
    if (signIn)
        body.insert(QStringLiteral("user"), account);
    reply.body = QJsonDocument(signIn ? body : account).toJson(QJsonDocument::Compact);
}

// A body that is a JSON object without `field`; other bodies as they are.
QByteArray withoutJsonField(const QByteArray& body, const QString& field)
{
    // Text that is not a JSON object parses to an empty one here, which has no such field, so the
    // body passes through untouched.
    QJsonObject object = QJsonDocument::fromJson(body).object();
    if (!object.contains(field))
        return body;
    object.remove(field);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The answer to a request: the test's own routes first, then the server's code. Called with
// `lock` held; the server's code runs without it.
CloudServiceReply dispatch(Core& core, const CloudServiceRequest& request, QMutexLocker<QMutex>& lock)
{
    bool pathKnown = false;
    // A test route therefore overrides a server route with the same path and method. A path known
    // here under another method still goes on to the server's table.
    if (std::optional<CloudServiceReply> reply = answerFrom(core, core.testRoutes, request, pathKnown))
        return std::move(*reply);
    const std::string path = request.path.toStdString();
    if (serverRoutes().match(request.method.toStdString(), path, nullptr)) {
        // Creates the bridge if this is its first use, so core.bridge is set when it is copied
        // below.
        CloudServerBridge& server = core.serverSide();
        // What a test changed on the stand-in's record of the caller reaches the store first.
        if (const std::optional<qint64> userId = core.callerOf(request.bearerToken())) {
            if (const CloudServiceUser* user = core.state.user(*userId))
                server.mirrorAccount(*user);
        }
        // The copy keeps the bridge alive while the lock is open, since reset() on the test's
        // thread may drop Core's own pointer in that time.
        const std::shared_ptr<CloudServerBridge> bridge = core.bridge;
        // Open so that the test's thread can use the service while the server's code works. Core
        // may have changed by the relock, so no pointer or iterator into it may be carried across.
        lock.unlock();
        CloudServiceReply reply = bridge->answer(request);
        lock.relock();
        withTestAccountFields(core.state, request, reply);
        // Without offerLan(true) the capabilities answer loses its "transport" field, whatever the
        // server put there.
        if (!core.lanOffered && request.path == QLatin1String("/api/v1/interop/capabilities/"))
            reply.body = withoutJsonField(reply.body, QStringLiteral("transport"));
        return reply;
    }
    // Reached when no route takes the method. A path known to either table gives 405, and one
    // known to neither gives 404.
    return pathKnown || serverRoutes().knowsPath(path)
        ? CloudServiceReply::error(405, QStringLiteral("方法不被允许。"), QStringLiteral("method_not_allowed"))
        : CloudServiceReply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

// A body that is a JSON object with `fields` put in; other bodies as they are.
QByteArray withJsonFields(const QByteArray& body, const QJsonObject& fields)
{
    QJsonObject object = QJsonDocument::fromJson(body).object();
    // An empty object counts as "other" here, so "{}" comes back unchanged, just like an array or
    // plain text.
    if (object.isEmpty())
        return body;
    // A key the body already has is overwritten with the given value.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// How one answer goes out.
struct Delivery {
    // The client may be gone before a held or delayed answer is sent; the pointer then turns null
    // and send() gives up.
    QPointer<QTcpSocket> socket;
    CloudServiceReply reply;
    int delayMs = 0;
    // Zero or less sends the body in one write.
    int trickleBytes = 0;
    int trickleIntervalMs = 0;
    // Unset sends the answer whole. A negative value aborts the connection before the head, and n
    // >= 0 sends the head and at most n body bytes, then disconnects.
    std::optional<qint64> dropAfterBodyBytes;
};

// Lives on the service's thread, where its own members are used, so they need no lock; what it
// shares with tests goes through Core.
class CloudHttpServer : public QAbstractHttpServer {
public:
    explicit CloudHttpServer(std::shared_ptr<Core> core) : core_(std::move(core))
    {
        // Connected before any upgrade arrives: the server hands sockets over only when it is.
        QObject::connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] { acceptWebSockets(); });
        // Runs from the start but does nothing until the first event channel has made a proxy.
        QObject::connect(&keepAliveTimer_, &QTimer::timeout, this, [this] {
            if (proxy_)
                proxy_->keepAlive(std::chrono::steady_clock::now());
        });
        keepAliveTimer_.start(kKeepAliveCheckMs);
    }

    void release(const QString& name)
    {
        // The list is taken out before anything is sent. A name with nothing held gives an empty
        // list, and the entry made by the lookup is erased again.
        const std::vector<Delivery> deliveries = std::exchange(held_[name], {});
        held_.erase(name);
        {
            QMutexLocker lock(&core_->mutex);
            // The count drops before the answers are written, so a count of 0 does not tell
            // another thread that the clients have received them.
            core_->held.erase(name);
            core_->changed.wakeAll();
        }
        // A delay from the fault starts now, at the release, not when the request came in.
        for (const Delivery& delivery : deliveries)
            deliver(delivery);
    }

    // The channels' sockets are children of the server and outlive its members: they must not
    // call into the proxy on their way out.
    ~CloudHttpServer() override { closeChannels(); }

    // The event channels' proxy of the current bridge; null before a channel opened.
    CloudChannelProxy* channels() { return proxy_; }

    // Drops every channel; their records stay with the service.
    void closeChannels()
    {
        // With no proxy there is nothing to do, so reset() and the destructor can both call this.
        if (!proxy_)
            return;
        // Copied before the delete, since the records are the proxy's. Afterwards the QPointer is
        // null, and the next channel gets a new proxy to whatever bridge is current then.
        std::vector<CloudInteropChannelRecord> records = proxy_->records();
        delete proxy_.data();
        QMutexLocker lock(&core_->mutex);
        core_->channelRecords.insert(core_->channelRecords.end(), records.begin(), records.end());
    }

    void setKeepAlive(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout)
    {
        // A proxy made later takes its timing from Core instead, in proxy().
        if (proxy_)
            proxy_->setKeepAlive(pingInterval, pongTimeout);
    }

    void dropHeld()
    {
        for (auto& [name, deliveries] : held_) {
            for (Delivery& delivery : deliveries) {
                // Clients see the connection break without an answer. Core's counts of held
                // answers are left alone here; stop() and reset() clear them.
                if (delivery.socket)
                    delivery.socket->abort();
            }
        }
        held_.clear();
    }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        const QUrl url = request.url();
        // The path stays percent-encoded, as matchPattern expects: it splits first and decodes the
        // parameters afterwards.
        CloudServiceRequest recorded{methodName(request.method()), url.path(QUrl::FullyEncoded),
                                     url.query(QUrl::FullyEncoded), request.headers(), request.body()};
        // The WebSocket upgrade comes here before the socket is handed over; nothing may be written.
        const bool upgrade = recorded.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;

        std::optional<CloudFault> fault;
        Delivery delivery;
        delivery.socket = socket;
        {
            QMutexLocker lock(&core_->mutex);
            // Looked up before a fault can expire the token, so the record names the user the
            // token belonged to on arrival, or 0 for none.
            recorded.userId = core_->callerOf(recorded.bearerToken()).value_or(0);
            // Recorded before the answer exists, so waitForRequests() can return while the client
            // still waits for its reply.
            core_->requests.push_back(recorded);
            core_->changed.wakeAll();
            // An upgrade is recorded but uses up no fault. Returning true marks it as handled,
            // which keeps missingHandler from writing to the socket.
            if (upgrade)
                return true;
            fault = takeFault(recorded);
            // Done before dispatch, so this same request is already judged with the expired token.
            if (fault && fault->expiresToken)
                core_->serverSide().expireAccessToken(recorded.bearerToken().toStdString());
            // A fault with a status replaces the answer outright: no route runs and the server's
            // state does not change. Without one the real answer is made first and then altered
            // below.
            delivery.reply = fault && fault->status
                ? CloudServiceReply{*fault->status, fault->body, fault->contentType, {}}
                : dispatch(*core_, recorded, lock);
            if (fault && !fault->jsonFields.isEmpty())
                delivery.reply.body = withJsonFields(delivery.reply.body, fault->jsonFields);
            if (fault && !fault->holdName.isEmpty()) {
                // A test woken by this count may call release() at once. That call is queued to
                // this thread, so it runs after the answer has been put into held_ below.
                ++core_->held[fault->holdName];
                core_->changed.wakeAll();
            }
        }
        if (fault) {
            delivery.reply.headers += fault->headers;
            delivery.delayMs = fault->delayMs;
            delivery.trickleBytes = fault->trickleBytes;
            delivery.trickleIntervalMs = fault->trickleIntervalMs;
            delivery.dropAfterBodyBytes = fault->dropAfterBodyBytes;
            if (!fault->holdName.isEmpty()) {
                held_[fault->holdName].push_back(std::move(delivery));
                return true;
            }
        }
        deliver(std::move(delivery));
        return true;
    }

    // Gives the same 404 as an unknown path in dispatch. handleRequest returns true on each of its
    // paths, so it does not itself lead here.
    void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override
    {
        Delivery delivery;
        delivery.socket = socket;
        delivery.reply = CloudServiceReply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
        send(delivery);
    }

private:
    // Called with the lock held: the first rule that matches, used up once.
    std::optional<CloudFault> takeFault(const CloudServiceRequest& request)
    {
        // Rules are tried in the order they were added; an earlier one hides a later one until it
        // is used up.
        for (auto it = core_->faults.begin(); it != core_->faults.end(); ++it) {
            if (!it->matches(request))
                continue;
            CloudFault fault = *it;
            // A count of 2 goes to 1 on the first match and to 0 on the second, which erases the
            // rule. A count that starts at 0 or below is not touched, so that rule stays until
            // clearFaults() or reset(). The copy above is needed because erasing invalidates the
            // iterator.
            if (it->count > 0 && --it->count == 0)
                core_->faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // The timer has the server as its context, so a delayed answer is discarded if the server goes
    // away first.
    void deliver(Delivery delivery)
    {
        // Drops wait for the next pass of the loop, so the server never sees its socket vanish
        // while it is still handling the request.
        if (delivery.delayMs > 0 || delivery.dropAfterBodyBytes)
            QTimer::singleShot(delivery.delayMs, this, [this, delivery] { send(delivery); });
        else
            send(delivery);
    }

    void send(const Delivery& delivery)
    {
        QTcpSocket* socket = delivery.socket;
        if (!socket)
            return;
        // The client sees the connection break without a single byte of answer.
        if (delivery.dropAfterBodyBytes && *delivery.dropAfterBodyBytes < 0) {
            socket->abort();
            return;
        }
        // Head and body leave at once, not held back for an acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The head goes out before the body is cut. With a body of 1000 bytes and a drop after
        // 100, the client is told 1000, gets 100 and then sees the connection close.
        socket->write(responseHead(delivery.reply));
        QByteArray body = delivery.reply.body;
        if (delivery.dropAfterBodyBytes)
            body.truncate(static_cast<qsizetype>(*delivery.dropAfterBodyBytes));
        const bool drop = delivery.dropAfterBodyBytes.has_value();
        // An empty body takes this way too, as there is nothing to send in pieces.
        if (delivery.trickleBytes <= 0 || body.isEmpty()) {
            socket->write(body);
            // disconnectFromHost lets the bytes already written leave first; abort would discard
            // them.
            if (drop)
                socket->disconnectFromHost();
            return;
        }
        // A child of the server, so a stop in the middle of a body also ends the timer.
        auto* timer = new QTimer(this);
        QObject::connect(timer, &QTimer::timeout, this,
                         [timer, socket = delivery.socket, body, piece = delivery.trickleBytes, drop, offset = qsizetype(0)]() mutable {
                             if (!socket) {
                                 timer->deleteLater();
                                 return;
                             }
                             // mid() clips the last piece: 10 bytes in pieces of 4 go out as 4, 4
                             // and 2, with the offset ending at 12. The first piece follows the
                             // head after one interval.
                             socket->write(body.mid(offset, piece));
                             offset += piece;
                             if (offset < body.size())
                                 return;
                             timer->stop();
                             timer->deleteLater();
                             if (drop)
                                 socket->disconnectFromHost();
                         });
        timer->start(delivery.trickleIntervalMs);
    }

    void acceptWebSockets()
    {
        while (hasPendingWebSocketConnections()) {
            QWebSocket* socket = nextPendingWebSocketConnection().release();
            // The server now owns the socket, since release() gave up the unique pointer; a
            // disconnect frees it earlier through deleteLater.
            socket->setParent(this);
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            std::function<void(QWebSocket*)> accept;
            {
                QMutexLocker lock(&core_->mutex);
                for (const CloudWebSocketRoute& route : core_->webSocketRoutes) {
                    // The search does not stop at a match, so the route added last for a path
                    // wins, unlike HTTP routes, where the first one does.
                    if (route.path == socket->requestUrl().path())
                        accept = route.accept;
                }
            }
            // Called after the lock is released, so it may use service methods that lock. It runs
            // on the service's thread and must not call those that wait for that thread, such as
            // release(). A test route for the interop path takes precedence over the proxy.
            if (accept)
                accept(socket);
            else if (socket->requestUrl().path() == QLatin1String("/ws/v1/interop/"))
                proxy().accept(socket);
            else
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        }
    }

    // The proxy to the front of the current bridge, made with the first channel.
    CloudChannelProxy& proxy()
    {
        if (!proxy_) {
            std::shared_ptr<CloudServerBridge> bridge;
            std::chrono::milliseconds ping{};
            std::chrono::milliseconds pong{};
            {
                QMutexLocker lock(&core_->mutex);
                // Called for its effect: it makes the bridge if there is none yet, so the pointer
                // copied next is not null.
                core_->serverSide();
                bridge = core_->bridge;
                ping = core_->channelPingInterval;
                pong = core_->channelPongTimeout;
            }
            // The channel goes to the same host and port as the bridge's HTTP front; only the
            // scheme changes.
            QUrl front(QString::fromStdString(bridge->frontAddress()));
            front.setScheme(QStringLiteral("ws"));
            proxy_ = new CloudChannelProxy(front, this);
            proxy_->setKeepAlive(ping, pong);
        }
        return *proxy_;
    }

    // Keep-alive is looked at in steps of 100 ms, so a ping or timeout that falls due can be
    // noticed up to about that much late.
    static constexpr int kKeepAliveCheckMs = 100;

    std::shared_ptr<Core> core_;
    // The answers themselves, by hold name; Core::held has just their counts, which tests can read
    // under the lock.
    std::map<QString, std::vector<Delivery>> held_;
    QPointer<CloudChannelProxy> proxy_;
    QTimer keepAliveTimer_;
};

} // namespace

// A joinable thread rather than a QThread: QThread::wait() returns before the thread has run its
// thread-local destructors (Qt's, glib's, OpenSSL's), and a process that ends right after a stop
// tore its statics down under them.
class TestCloudService::Thread {
public:
    Thread(std::shared_ptr<Core> core, QHostAddress address, quint16 port)
        : core_(std::move(core)), address_(std::move(address)), port_(port)
    {
    }
    ~Thread() { stop(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread and waits until the server listens; the bound port, 0 on failure.
    quint16 startServing()
    {
        thread_ = std::thread([this] { run(); });
        QMutexLocker lock(&readyMutex_);
        // A loop, because a wait may wake without cause; ready_ is set whether or not listening
        // succeeded, so a failure does not hang the caller.
        while (!ready_)
            readyChanged_.wait(&readyMutex_);
        return port_;
    }

    // Ends the event loop and joins the thread, which is then wholly gone.
    void stop()
    {
        // True before the start and after a join, so a second stop, or the destructor after a
        // stop, does nothing.
        if (!thread_.joinable())
            return;
        {
            QMutexLocker lock(&readyMutex_);
            // Queued, so a quit that arrives before exec() has begun is handled once the loop runs
            // instead of being lost. The lock keeps loop_ from leaving scope in run() meanwhile.
            if (loop_)
                QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
        }
        // Joined without the lock, because run() needs it to clear its pointers before it can end.
        thread_.join();
    }

    // Runs `function` with the server on the service's thread and waits for it.
    template <typename Function>
    void onServer(Function function)
    {
        // Does nothing when the server is not listening. The caller is blocked until the function
        // returns, so the function may capture locals by reference. Called on the service's own
        // thread, it would wait for itself forever.
        if (server_)
            QMetaObject::invokeMethod(server_, [this, function] { function(*server_); }, Qt::BlockingQueuedConnection);
    }

private:
    void run()
    {
        // Made on this thread: a server moved here from another thread lost the first WebSocket frame.
        QEventLoop loop;
        // An optional, so that the server can be destroyed before the last pass over deferred
        // deletions, while this thread still exists.
        std::optional<CloudHttpServer> server(std::in_place, core_);
        // With port 0 the system picks a free port, and `bound` is the one it chose; 0 as the
        // result means listening failed.
        const quint16 bound = server->listen(address_, port_);
        {
            QMutexLocker lock(&readyMutex_);
            port_ = bound;
            server_ = bound ? &*server : nullptr;
            loop_ = bound ? &loop : nullptr;
            ready_ = true;
            readyChanged_.wakeAll();
        }
        if (bound)
            loop.exec();
        {
            // Cleared before the server is destroyed and the loop leaves scope, so stop() finds
            // either a live loop or null.
            QMutexLocker lock(&readyMutex_);
            loop_ = nullptr;
            server_ = nullptr;
        }
        // Clients whose answers are still held get a broken connection rather than one that stays
        // open without a reply.
        server->dropHeld();
        server.reset();
        // What the server deleted later goes now: no loop runs on this thread after this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::shared_ptr<Core> core_;
    QHostAddress address_;
    quint16 port_;
    // Guards what run() publishes to the thread that started it: the bound port, the two pointers
    // and ready_.
    QMutex readyMutex_;
    QWaitCondition readyChanged_;
    bool ready_ = false;
    CloudHttpServer* server_ = nullptr;
    QEventLoop* loop_ = nullptr;
    std::thread thread_;
};

TestCloudService::TestCloudService(const QString& bindAddress, quint16 port) : core_(std::make_shared<Core>())
{
    if (bindAddress != QLatin1String("127.0.0.1")) {
        error_ = QStringLiteral("The test cloud service binds only 127.0.0.1, not %1.").arg(bindAddress);
        return;
    }
    thread_ = std::make_unique<Thread>(core_, QHostAddress(QHostAddress::LocalHost), port);
    // After a failed start the thread object stays in place, and stop() or the destructor joins
    // it.
    port_ = thread_->startServing();
    if (port_ == 0)
        error_ = QStringLiteral("The test cloud service could not listen on 127.0.0.1:%1.").arg(port);
}

TestCloudService::~TestCloudService()
{
    stop();
}

// Core survives a stop: users, tokens, routes, faults and recorded requests are still there after
// restart().
void TestCloudService::stop()
{
    if (!thread_)
        return;
    thread_->stop();
    thread_.reset();
    QMutexLocker lock(&core_->mutex);
    // The held answers were dropped with the server, so their counts must not outlive them.
    core_->held.clear();
}

bool TestCloudService::restart()
{
    // Works after stop(), and only if an earlier start got a port.
    if (thread_ || port_ == 0)
        return false;
    thread_ = std::make_unique<Thread>(core_, QHostAddress(QHostAddress::LocalHost), port_);
    // The same port is asked for again, so addresses that clients already hold stay valid. If it
    // is taken, the thread is removed and port_ kept, so the call can be repeated.
    if (thread_->startServing() == port_)
        return true;
    thread_.reset();
    return false;
}

QString TestCloudService::baseAddress() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

CloudServerBridge& TestCloudService::Core::serverSide()
{
    // Made on first use, and again on first use after reset(). The callers hold Core's mutex,
    // without which two threads could each make one.
    if (!bridge)
        bridge = std::make_shared<CloudServerBridge>();
    return *bridge;
}

std::optional<qint64> TestCloudService::Core::callerOf(const QString& accessToken)
{
    // A request without a token is settled here and does not bring a bridge into being.
    if (accessToken.isEmpty())
        return std::nullopt;
    return serverSide().authenticate(accessToken.toStdString());
}

CloudServerBridge& TestCloudService::server()
{
    QMutexLocker lock(&core_->mutex);
    // The reference outlives the lock but not the bridge: after reset() it must be fetched again.
    return core_->serverSide();
}

qint64 TestCloudService::addUser(CloudServiceUser user)
{
    QMutexLocker lock(&core_->mutex);
    // The store assigns the id, replacing whatever the caller put in. The record is then filed
    // under it, so state.user() finds the accounts the server's answers name.
    user.id = core_->serverSide().addAccount(user);
    core_->state.users[user.id] = user;
    return user.id;
}

CloudTokenPair TestCloudService::issueTokens(qint64 userId)
{
    QMutexLocker lock(&core_->mutex);
    const auto [access, refresh] = core_->serverSide().issueTokens(userId);
    return CloudTokenPair{QString::fromStdString(access), QString::fromStdString(refresh)};
}

QJsonObject TestCloudService::account(qint64 userId)
{
    QMutexLocker lock(&core_->mutex);
    const CloudServiceUser* user = core_->state.user(userId);
    // An unknown id gives an empty object; a known one gets the same test fields as the sign-in
    // and "me" answers.
    if (!user)
        return {};
    return withTestFields(QJsonDocument::fromJson(QByteArray::fromStdString(core_->serverSide().accountJson(userId))).object(), *user);
}

void TestCloudService::setAccessTokenLifetime(std::chrono::milliseconds lifetime)
{
    QMutexLocker lock(&core_->mutex);
    // Set on the current bridge, so a bridge made after reset() does not have it.
    core_->serverSide().setAccessTokenLifetime(lifetime);
}

void TestCloudService::revokeEveryLogin()
{
    QMutexLocker lock(&core_->mutex);
    core_->serverSide().revokeEveryLogin();
}

void TestCloudService::addRoute(CloudRoute route)
{
    QMutexLocker lock(&core_->mutex);
    core_->testRoutes.push_back(std::move(route));
}

void TestCloudService::addWebSocketRoute(CloudWebSocketRoute route)
{
    QMutexLocker lock(&core_->mutex);
    core_->webSocketRoutes.push_back(std::move(route));
}

void TestCloudService::addFault(CloudFault fault)
{
    QMutexLocker lock(&core_->mutex);
    core_->faults.push_back(std::move(fault));
}

void TestCloudService::clearFaults()
{
    QMutexLocker lock(&core_->mutex);
    // Rules go, but answers already held or delayed under one keep what they took from it.
    core_->faults.clear();
}

QList<CloudServiceRequest> TestCloudService::requests() const
{
    QMutexLocker lock(&core_->mutex);
    // A copy taken under the lock; requests that arrive later do not appear in it.
    return core_->requests;
}

int TestCloudService::requestCount() const
{
    QMutexLocker lock(&core_->mutex);
    return static_cast<int>(core_->requests.size());
}

void TestCloudService::clearRequests()
{
    QMutexLocker lock(&core_->mutex);
    core_->requests.clear();
}

bool TestCloudService::waitUntil(const std::function<bool()>& condition, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&core_->mutex);
    // The condition runs with the mutex held, so it must read Core directly; a method that locks,
    // such as heldCount(), would deadlock. It is checked again when a request arrives or a held
    // count changes, and a last time at the deadline.
    while (!condition()) {
        if (!core_->changed.wait(&core_->mutex, deadline))
            return condition();
    }
    return true;
}

bool TestCloudService::waitForRequests(int count, int timeoutMs) const
{
    // Counts from the last clearRequests() or reset(), and more requests than asked for also
    // satisfy it.
    return waitUntil([&] { return core_->requests.size() >= count; }, timeoutMs);
}

int TestCloudService::heldCount(const QString& name) const
{
    QMutexLocker lock(&core_->mutex);
    const auto it = core_->held.find(name);
    return it == core_->held.end() ? 0 : it->second;
}

bool TestCloudService::waitForHeld(const QString& name, int count, int timeoutMs) const
{
    return waitUntil(
        [&] {
            const auto it = core_->held.find(name);
            return it != core_->held.end() && it->second >= count;
        },
        timeoutMs);
}

void TestCloudService::release(const QString& name)
{
    // Returns once the answers have been sent or their delays started. After stop() it does
    // nothing.
    if (thread_)
        thread_->onServer([name](CloudHttpServer& server) { server.release(name); });
}

void TestCloudService::pushEvent(const QString& endpointId, const QJsonObject& event)
{
    CloudServerBridge& bridge = server();
    // The event is stored even when the service is stopped; there is just no relay to wait for
    // then.
    if (!appendInteropEvent(bridge, endpointId, event) || !thread_)
        return;
    const auto lastSeq = [&bridge](const QString& id) { return lastInteropSeq(bridge, id); };
    const QDeadlineTimer deadline(kTestHangGuardMs);
    bool relayed = false;
    // Polled in short calls with a wait of 0, so that the service's thread gets back to its event
    // loop in between and can relay. When the hang guard runs out, the method returns without
    // reporting it.
    while (!relayed && !deadline.hasExpired()) {
        thread_->onServer([&](CloudHttpServer& server) {
            // Without a proxy no channel is there to relay to, and the wait is over.
            relayed = !server.channels() || server.channels()->waitUntilRelayed(lastSeq, 0);
        });
        if (!relayed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TestCloudService::sendRaw(const QString& endpointId, const QString& text)
{
    if (thread_)
        thread_->onServer([&](CloudHttpServer& server) {
            // Before the first channel, or after the channels were closed, the text is dropped
            // silently.
            if (server.channels())
                server.channels()->send(endpointId, text);
        });
}

void TestCloudService::closeChannel(const QString& endpointId, int code)
{
    if (thread_)
        thread_->onServer([&](CloudHttpServer& server) {
            if (server.channels())
                server.channels()->close(endpointId, code);
        });
}

std::vector<CloudInteropChannelRecord> TestCloudService::channelRecords() const
{
    std::vector<CloudInteropChannelRecord> records;
    {
        QMutexLocker lock(&core_->mutex);
        // Records of channels whose proxy is gone come first, then those of the current proxy.
        // After a stop this part holds the lot, because the server's destructor moved them here.
        records = core_->channelRecords;
    }
    if (thread_)
        thread_->onServer([&](CloudHttpServer& server) {
            if (server.channels()) {
                const std::vector<CloudInteropChannelRecord> open = server.channels()->records();
                records.insert(records.end(), open.begin(), open.end());
            }
        });
    return records;
}

void TestCloudService::setInteropTiming(const server::InteropTiming& timing)
{
    QMutexLocker lock(&core_->mutex);
    // Reaches the current bridge; one made after reset() starts without this timing.
    core_->serverSide().setInteropTiming(timing);
}

void TestCloudService::offerLan(bool offered)
{
    QMutexLocker lock(&core_->mutex);
    core_->lanOffered = offered;
}

void TestCloudService::setChannelKeepAlive(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout)
{
    {
        QMutexLocker lock(&core_->mutex);
        // Kept for a proxy made later, and reset() leaves both values as they are; a proxy that
        // already exists gets them through the call below.
        core_->channelPingInterval = pingInterval;
        core_->channelPongTimeout = pongTimeout;
    }
    if (thread_)
        thread_->onServer([&](CloudHttpServer& server) { server.setKeepAlive(pingInterval, pongTimeout); });
}

void TestCloudService::reset()
{
    // Done before Core is cleared: closing the channels appends their records to Core, and in the
    // other order these would survive the reset.
    if (thread_)
        thread_->onServer([](CloudHttpServer& server) {
            server.dropHeld();
            server.closeChannels();
        });
    QMutexLocker lock(&core_->mutex);
    core_->state = CloudServiceState{};
    // An answer in progress may still hold the old bridge through its own copy; the next use makes
    // a fresh one with an empty account store. The server goes on listening on the same port.
    core_->bridge.reset();
    core_->channelRecords.clear();
    core_->lanOffered = false;
    core_->testRoutes.clear();
    core_->webSocketRoutes.clear();
    core_->faults.clear();
    core_->requests.clear();
    core_->held.clear();
}

} // namespace orvane::test

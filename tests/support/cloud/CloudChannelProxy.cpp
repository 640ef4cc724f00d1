/*
 * Stands between WebSocket clients and a server, opening one upstream socket per client and
 * passing text frames both ways. A leg ties the two sockets together from accept() until
 * clientGone() or closeAll() removes it. The server's "hello" frame names the endpoint and starts
 * its record of frames and close code. The legs are used without a lock and belong to the thread
 * that runs the sockets; the mutex covers the records, marks and generation that other threads
 * read. waitUntilRelayed() blocks, so it must run on a thread other than the sockets'.
 */
#include "support/cloud/CloudChannelProxy.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QWebSocket>

#include <cstring>

namespace orvane::test {

namespace {

// The WebSocket code that reports a connection lost without a close frame; it can't be sent in
// one.
constexpr int kAbnormal = 1006;

// Codes of 3000..4999 are the application's own; Qt's enumeration names only the standard ones.
QWebSocketProtocol::CloseCode closeCodeOf(int code)
{
    QWebSocketProtocol::CloseCode value{};
    // The byte copy below needs both types to be of one size.
    static_assert(sizeof value == sizeof code);
    std::memcpy(&value, &code, sizeof value);
    return value;
}

// Ends a socket as `code` says: a close frame, or a drop without one.
void end(QWebSocket* socket, int code, const QString& reason = {})
{
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState)
        return;
    // Zero counts as a drop too, so a caller can pass it for "no code".
    if (code == kAbnormal || code == 0)
        socket->abort();
    else
        socket->close(closeCodeOf(code), reason);
}

} // namespace

CloudChannelProxy::CloudChannelProxy(QUrl front, QObject* parent) : QObject(parent), front_(std::move(front)) {}

CloudChannelProxy::~CloudChannelProxy()
{
    closeAll();
}

// Takes effect at the next keepAlive(). The timeout should be longer than the interval, or a quiet
// client is dropped before its first ping.
void CloudChannelProxy::setKeepAlive(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout)
{
    pingInterval_ = pingInterval;
    pongTimeout_ = pongTimeout;
}

// Finds the leg from either of its sockets. The pointer holds only until legs_ changes, which is
// why the signal handlers capture sockets and look the leg up again.
CloudChannelProxy::Leg* CloudChannelProxy::legOf(const QWebSocket* socket)
{
    for (Leg& leg : legs_) {
        if (leg.client == socket || leg.upstream == socket)
            return &leg;
    }
    return nullptr;
}

void CloudChannelProxy::accept(QWebSocket* client)
{
    QUrl target = front_;
    target.setPath(client->requestUrl().path());
    // The query is passed on still encoded, so escaped characters reach the server as the client
    // wrote them.
    target.setQuery(client->requestUrl().query(QUrl::FullyEncoded), QUrl::StrictMode);
    auto* upstream = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);

    Leg leg;
    leg.client = client;
    leg.upstream = upstream;
    leg.afterSeq = QUrlQuery(client->requestUrl()).queryItemValue(QStringLiteral("after_seq"));
    // Starting both clocks now gives a new client a full interval before its first ping.
    leg.lastPing = leg.lastAnswer = Clock::now();
    legs_.push_back(leg);

    QObject::connect(client, &QWebSocket::textMessageReceived, this,
                     [this, client](const QString& frame) { fromClient(client, frame); });
    QObject::connect(client, &QWebSocket::pong, this, [this, client] { answered(client); });
    QObject::connect(client, &QWebSocket::disconnected, this, [this, client] { clientGone(client); });
    QObject::connect(upstream, &QWebSocket::connected, this, [this, upstream] {
        Leg* open = legOf(upstream);
        if (!open)
            return;
        open->upstreamOpen = true;
        // Sends what the client said while the upstream was still connecting, in its original
        // order.
        for (const QString& frame : std::exchange(open->pending, {}))
            upstream->sendTextMessage(frame);
    });
    QObject::connect(upstream, &QWebSocket::textMessageReceived, this,
                     [this, upstream](const QString& frame) { fromUpstream(upstream, frame); });
    QObject::connect(upstream, &QWebSocket::disconnected, this, [this, upstream] { upstreamGone(upstream); });
    // Opened last, when the leg and all the handlers are in place.
    upstream->open(target);
}

// Any text counts as a sign of life, as a pong does. The frame is recorded before it is forwarded,
// and two separate queues may hold it: earlyFrames until the endpoint is named, pending until the
// upstream is open.
void CloudChannelProxy::fromClient(QWebSocket* client, const QString& frame)
{
    answered(client);
    Leg* leg = legOf(client);
    if (!leg)
        return;
    {
        QMutexLocker lock(&mutex_);
        if (leg->record)
            records_[*leg->record].frames << frame;
        else
            leg->earlyFrames << frame;
    }
    if (leg->upstreamOpen)
        leg->upstream->sendTextMessage(frame);
    else
        leg->pending << frame;
}

void CloudChannelProxy::fromUpstream(QWebSocket* upstream, const QString& frame)
{
    Leg* leg = legOf(upstream);
    if (!leg || !leg->client)
        return;
    // Text that isn't a JSON object gives an empty one here and is still relayed unchanged.
    const QJsonObject object = QJsonDocument::fromJson(frame.toUtf8()).object();
    {
        QMutexLocker lock(&mutex_);
        if (!leg->record && object.value(QLatin1String("type")) == QJsonValue(QStringLiteral("hello"))) {
            leg->endpointId = object.value(QLatin1String("endpoint_id")).toString();
            // An index rather than a pointer, because records_ may move as it grows. Records are
            // only ever appended, so the index stays right.
            leg->record = records_.size();
            records_.push_back(CloudInteropChannelRecord{leg->endpointId, leg->afterSeq, std::exchange(leg->earlyFrames, {}),
                                                         std::nullopt});
        }
        if (object.contains(QLatin1String("seq")))
            leg->relayed = object.value(QLatin1String("seq")).toString().toLongLong();
    }
    leg->client->sendTextMessage(frame);
    // Marks are read by waitUntilRelayed() once the frame is on its way.
    QMutexLocker lock(&mutex_);
    // The marks are a copy of what waiters need from the legs, so they never touch legs_
    // themselves.
    marks_.clear();
    for (const Leg& each : legs_)
        marks_.push_back(Mark{each.endpointId, each.relayed, each.client});
    ++generation_;
    relayedChanged_.wakeAll();
}

void CloudChannelProxy::clientGone(QWebSocket* client)
{
    Leg* leg = legOf(client);
    if (!leg)
        return;
    const int code = static_cast<int>(client->closeCode());
    // Kept aside because the leg is erased before the upstream is ended.
    const QPointer<QWebSocket> upstream = leg->upstream;
    {
        QMutexLocker lock(&mutex_);
        if (leg->record)
            records_[*leg->record].closeCode = code;
        // A client that has left no longer holds up waitUntilRelayed().
        std::erase_if(marks_, [client](const Mark& mark) { return mark.client == client; });
        ++generation_;
        relayedChanged_.wakeAll();
    }
    std::erase_if(legs_, [client](const Leg& each) { return each.client == client; });
    if (upstream) {
        // Disconnected first, so that ending this socket doesn't come back through upstreamGone().
        upstream->disconnect(this);
        // A drop is passed on as a drop, any other ending as a normal close: for a client closing
        // with 4001, the record keeps 4001 and the server sees 1000.
        end(upstream, code == kAbnormal ? kAbnormal : QWebSocketProtocol::CloseCodeNormal);
        upstream->deleteLater();
    }
}

// The leg stays until the client's own disconnected signal reaches clientGone().
void CloudChannelProxy::upstreamGone(QWebSocket* upstream)
{
    Leg* leg = legOf(upstream);
    if (!leg)
        return;
    // The server ended the channel (or refused it): the client hears the same code.
    end(leg->client, static_cast<int>(upstream->closeCode()), upstream->closeReason());
}

void CloudChannelProxy::answered(const QWebSocket* client)
{
    if (Leg* leg = legOf(client))
        leg->lastAnswer = Clock::now();
}

// Goes straight to the client, leaving records and marks as they were.
void CloudChannelProxy::send(const QString& endpointId, const QString& text)
{
    for (const Leg& leg : legs_) {
        if (leg.endpointId == endpointId && leg.client)
            leg.client->sendTextMessage(text);
    }
}

void CloudChannelProxy::close(const QString& endpointId, int code)
{
    // Collected first, since ending a client can run clientGone(), which erases from legs_.
    std::vector<QPointer<QWebSocket>> clients;
    for (const Leg& leg : legs_) {
        if (leg.endpointId == endpointId)
            clients.push_back(leg.client);
    }
    for (const QPointer<QWebSocket>& client : clients)
        end(client, code);
}

void CloudChannelProxy::closeAll()
{
    // With the legs taken out and the signals cut, no handler runs for these sockets, so their
    // records get no close code. Clearing the marks releases any waiter.
    const std::vector<Leg> legs = std::exchange(legs_, {});
    {
        QMutexLocker lock(&mutex_);
        marks_.clear();
        ++generation_;
        relayedChanged_.wakeAll();
    }
    for (const Leg& leg : legs) {
        for (const QPointer<QWebSocket>& socket : {leg.client, leg.upstream}) {
            if (!socket)
                continue;
            socket->disconnect(this);
            socket->abort();
        }
        if (leg.upstream)
            leg.upstream->deleteLater();
    }
}

// With a 10 s interval and a 25 s timeout, called every second, a silent client is pinged at 10 s
// and 20 s and dropped at 26 s.
void CloudChannelProxy::keepAlive(Clock::time_point now)
{
    std::vector<QPointer<QWebSocket>> silent;
    for (Leg& leg : legs_) {
        if (!leg.client)
            continue;
        if (now - leg.lastAnswer > pongTimeout_) {
            silent.push_back(leg.client);
        } else if (now - leg.lastPing >= pingInterval_) {
            leg.lastPing = now;
            leg.client->ping();
        }
    }
    // A client that answers nothing cannot take part in a closing handshake: it drops.
    for (const QPointer<QWebSocket>& client : silent) {
        if (client)
            client->abort();
    }
}

std::vector<CloudInteropChannelRecord> CloudChannelProxy::records() const
{
    QMutexLocker lock(&mutex_);
    return records_;
}

// True once each named client has been sent frames up to the number lastSeq gives for its
// endpoint; with no marks, at once. A client at 5 whose lastSeq is 7 is waited for until frame 7
// has gone out.
bool CloudChannelProxy::waitUntilRelayed(const std::function<qint64(const QString&)>& lastSeq, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&mutex_);
    for (;;) {
        const std::vector<Mark> marks = marks_;
        const quint64 seen = generation_;
        // lastSeq is the caller's code and runs unlocked, so it can't hold up the relay or
        // deadlock on this mutex.
        lock.unlock();
        bool all = true;
        for (const Mark& mark : marks) {
            if (!mark.endpointId.isEmpty() && mark.relayed < lastSeq(mark.endpointId))
                all = false;
        }
        lock.relock();
        if (all)
            return true;
        // A changed generation means news came while the lock was off, so the marks are checked
        // again at once; waiting then could miss that wake-up.
        if (generation_ == seen && !relayedChanged_.wait(&mutex_, deadline))
            return false;
    }
}

} // namespace orvane::test

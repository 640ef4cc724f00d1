#pragma once

#include "support/cloud/CloudServiceState.h"

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWaitCondition>

#include <chrono>
#include <functional>
#include <vector>

class QWebSocket;

namespace orvane::test {

// Event channels of the stand-in passed through to orvane-server's own front: each client socket
// gets a socket of its own to the same path and query on the front, text frames go both ways as
// they are, and a close carries its code across. The server decides everything about the channel;
// the proxy keeps what tests read (each opening with the client's frames and its close code) and
// lets them send raw frames to, and close, the channels of an endpoint (learnt from the server's
// greeting). It pings the clients itself and drops one that stops answering, as the front would:
// the front's own pings are answered by the proxy's socket, whatever the client does.
//
// Lives on the stand-in's thread; only records(), openCount() and waitUntilRelayed() may be called
// from others.
class CloudChannelProxy : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    // `front`: "ws://127.0.0.1:PORT" of the server's front.
    explicit CloudChannelProxy(QUrl front, QObject* parent = nullptr);
    ~CloudChannelProxy() override;

    // Takes a client socket whose upgrade the stand-in accepted.
    void accept(QWebSocket* client);

    // A text frame as it stands to the endpoint's open channels.
    void send(const QString& endpointId, const QString& text);
    // Closes the endpoint's open channels with `code` on the client's side (1006: dropped without
    // a close frame); the server sees its side end.
    void close(const QString& endpointId, int code);
    // Drops every channel at once, records kept.
    void closeAll();
    // Pings the clients that are due and drops those silent for longer than the time-out.
    void keepAlive(Clock::time_point now);

    void setKeepAlive(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout);

    // Every opening the server greeted, in order.
    std::vector<CloudInteropChannelRecord> records() const;
    // Whether every open channel of an endpoint passed on its log up to `lastSeq(endpoint)` within
    // the time-out: the events logged so far reached the clients.
    bool waitUntilRelayed(const std::function<qint64(const QString&)>& lastSeq, int timeoutMs) const;

private:
    struct Leg {
        QPointer<QWebSocket> client;
        QPointer<QWebSocket> upstream;
        QStringList pending; // client frames before the front took the upgrade
        bool upstreamOpen = false;
        QString afterSeq;
        QStringList earlyFrames; // client frames before the greeting
        std::optional<std::size_t> record;
        QString endpointId;
        qint64 relayed = 0;
        Clock::time_point lastPing;
        Clock::time_point lastAnswer;
    };

    Leg* legOf(const QWebSocket* socket);
    void fromClient(QWebSocket* client, const QString& frame);
    void fromUpstream(QWebSocket* upstream, const QString& frame);
    void clientGone(QWebSocket* client);
    void upstreamGone(QWebSocket* upstream);
    void answered(const QWebSocket* client);

    QUrl front_;
    std::vector<Leg> legs_;
    std::chrono::milliseconds pingInterval_{std::chrono::seconds(10)};
    std::chrono::milliseconds pongTimeout_{std::chrono::seconds(20)};

    mutable QMutex mutex_; // records_ and the legs' endpoint and relay marks, read by other threads
    mutable QWaitCondition relayedChanged_;
    std::vector<CloudInteropChannelRecord> records_;
    struct Mark {
        QString endpointId;
        qint64 relayed = 0;
        const QWebSocket* client = nullptr;
    };
    std::vector<Mark> marks_;
    quint64 generation_ = 0; // counts changes of the marks
};

} // namespace orvane::test

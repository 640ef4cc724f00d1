/*
 * Plays either end of a LAN connection over real TLS WebSockets, sending a test's frames without
 * checking them against the protocol. Socket signals set the flags and fill the inbox, and the
 * waiting methods watch that state through waitFor. A dialler has to be opened before it can send;
 * a listener accepts from construction on, but can send once a peer has connected. JSON frames
 * pass through compactText and sendText on both sides.
 */
#include "support/interconnect/RogueLanPeers.h"

#include "interconnect/InteropRequest.h"
#include "support/WaitFor.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QUrl>

namespace orvane::test {

QJsonObject lanFrame(const QString& type, const QString& connectionId, const QJsonObject& route)
{
    // A field that route lacks is left out of the frame, because QJsonObject drops undefined
    // values; a test can use that to send an incomplete envelope.
    return QJsonObject{{QStringLiteral("type"), type},
                       {QStringLiteral("connection_id"), connectionId},
                       {QStringLiteral("transport_id"), route.value(QLatin1String("transport_id"))},
                       {QStringLiteral("epoch"), route.value(QLatin1String("epoch"))},
                       {QStringLiteral("workspace_id"), route.value(QLatin1String("workspace_id"))},
                       {QStringLiteral("command_id"), newCanonicalUuid()}};
}

QByteArray compactText(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void RogueInbox::take(const QString& text)
{
    // Text that is not a JSON object is stored as an empty object, so it still counts as a frame
    // in waitForFrames.
    frames_.append(QJsonDocument::fromJson(text.toUtf8()).object());
}

QList<QJsonObject> RogueInbox::framesOf(const QString& type) const
{
    QList<QJsonObject> found;
    for (const QJsonObject& frame : frames_)
        if (frame.value(QLatin1String("type")).toString() == type)
            found.append(frame);
    return found;
}

bool RogueInbox::waitForFrames(qsizetype count) const
{
    // The count covers frames of all types since the inbox was made. Nothing clears it, so a later
    // wait needs a larger total, not the number of new frames.
    return waitFor([&] { return frames_.size() >= count; });
}

RogueDialler::RogueDialler(QString pin) : pin_(std::move(pin))
{
    // A proxy set for the application or system must not come between the dialler and 127.0.0.1.
    socket_.setProxy(QNetworkProxy::NoProxy);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Verification has to be on for sslErrors to report a self-signed certificate, and the handler
    // for that signal is where the pin is compared.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket_.setSslConfiguration(configuration);
    connect(&socket_, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        const QSslCertificate presented = errors.isEmpty() ? QSslCertificate() : errors.first().certificate();
        // ignoreSslErrors has to be called while the signal is being handled, or the handshake
        // fails. Here it accepts the pinned certificate, and another one aborts the socket.
        if (certificateSha256(presented) == pin_)
            socket_.ignoreSslErrors();
        else
            socket_.abort();
    });
    connect(&socket_, &QWebSocket::connected, this, [this] { connected_ = true; });
    // Neither flag is ever reset: connected_ stays true after a close, which is why open tests
    // both, and why one dialler serves one connection.
    connect(&socket_, &QWebSocket::disconnected, this, [this] { closed_ = true; });
    connect(&socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) { inbox_.take(text); });
}

bool RogueDialler::open(quint16 port, const QString& path)
{
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port);
    url.setPath(path);
    socket_.open(url);
    // The wait stops at the first of the two events. If it gives up with neither flag set, the
    // result below is false as well.
    waitFor([&] { return connected_ || closed_; });
    return connected_ && !closed_;
}

void RogueDialler::sendText(const QByteArray& utf8)
{
    // Bytes that are not valid UTF-8 become replacement characters here; sendBinary passes its
    // bytes on unchanged.
    socket_.sendTextMessage(QString::fromUtf8(utf8));
}

void RogueDialler::sendBinary(const QByteArray& bytes)
{
    socket_.sendBinaryMessage(bytes);
}

void RogueDialler::sendHello(const QString& connectionId, const QString& transportId, const QString& ticket)
{
    sendJson(QJsonObject{{QStringLiteral("type"), QStringLiteral("hello")},
                         {QStringLiteral("protocol"), QStringLiteral("lan-sync1")},
                         {QStringLiteral("connection_id"), connectionId},
                         {QStringLiteral("transport_id"), transportId},
                         {QStringLiteral("ticket"), ticket}});
}

bool RogueDialler::waitForClose() const
{
    return waitFor([&] { return closed_; });
}

// The candidate id is made once, so repeated candidate() calls describe the same candidate even
// with different pins.
RogueListener::RogueListener(const LanTlsIdentity& identity)
    : server_(QStringLiteral("Rogue LAN"), QWebSocketServer::SecureMode),
      fingerprint_(identity.fingerprint()),
      candidateId_(newCanonicalUuid())
{
    server_.setSslConfiguration(identity.listenerConfiguration());
    // Port 0 lets the system choose a free port, so listeners in parallel tests do not collide;
    // port() reports the choice.
    server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
    connect(&server_, &QWebSocketServer::newConnection, this, [this] {
        // One signal may stand for several queued connections, so the queue is drained. The latest
        // socket becomes peer_, and its frames join the same inbox as those of earlier ones.
        while (QWebSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            dialled_ = true;
            peer_ = socket;
            closed_ = false;
            connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { inbox_.take(text); });
            connect(socket, &QWebSocket::disconnected, this, [this] { closed_ = true; });
        }
    });
}

QJsonObject RogueListener::candidate(const QString& endpointId, const QString& pin) const
{
    return QJsonObject{{QStringLiteral("id"), candidateId_},
                       {QStringLiteral("endpoint_id"), endpointId},
                       {QStringLiteral("path"), QStringLiteral("/lan/v1/sync/")},
                       {QStringLiteral("protocol"), QStringLiteral("wss")},
                       {QStringLiteral("address"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("port"), port()},
                       {QStringLiteral("certificate_sha256"), pin.isEmpty() ? fingerprint_ : pin}};
}

bool RogueListener::waitForPeer() const
{
    // newConnection comes after the TLS and WebSocket handshakes, so a caller that gives up over
    // the certificate never counts as a peer, nor as a dial in wasDialled.
    return waitFor([&] { return peer_ != nullptr; });
}

void RogueListener::sendText(const QByteArray& utf8)
{
    // Without a peer the text is dropped silently, so wait for the peer before sending.
    if (peer_)
        peer_->sendTextMessage(QString::fromUtf8(utf8));
}

void RogueListener::sendAuthorized(const QJsonObject& route)
{
    QJsonObject frame{{QStringLiteral("type"), QStringLiteral("authorized")}};
    for (const char* name : {"transport_id", "epoch", "workspace_id", "base_revision", "expires_at"})
        frame.insert(QLatin1String(name), route.value(QLatin1String(name)));
    sendJson(frame);
}

bool RogueListener::waitForClose() const
{
    return waitFor([&] { return closed_; });
}

} // namespace orvane::test

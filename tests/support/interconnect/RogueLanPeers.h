#pragma once

// LAN peers that are not controllers: a dialler and a listener that send whatever a test writes,
// to show how a viewer and an editor treat a peer that breaks the protocol.

#include "interconnect/LanTlsIdentity.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>
#include <QWebSocketServer>

namespace orvane::test {

// A frame with the envelope of `route` on the connection: "type", "connection_id",
// "transport_id", "epoch", "workspace_id" and a new "command_id".
QJsonObject lanFrame(const QString& type, const QString& connectionId, const QJsonObject& route);
QByteArray compactText(const QJsonObject& object);

// Received text messages, parsed; the raw texts too.
class RogueInbox {
public:
    void take(const QString& text);
    const QList<QJsonObject>& frames() const { return frames_; }
    // Frames of one "type".
    QList<QJsonObject> framesOf(const QString& type) const;
    bool waitForFrames(qsizetype count) const;

private:
    QList<QJsonObject> frames_;
};

// Dials a viewer, pinning its fingerprint.
class RogueDialler : public QObject {
public:
    explicit RogueDialler(QString pin);

    // Opens wss://127.0.0.1:port + path; true once connected, false when the socket closed first.
    bool open(quint16 port, const QString& path = QStringLiteral("/lan/v1/sync/"));
    void sendText(const QByteArray& utf8);
    void sendJson(const QJsonObject& frame) { sendText(compactText(frame)); }
    void sendBinary(const QByteArray& bytes);
    // "hello" as the editor sends it.
    void sendHello(const QString& connectionId, const QString& transportId, const QString& ticket);

    const RogueInbox& inbox() const { return inbox_; }
    bool waitForClose() const;
    bool isClosed() const { return closed_; }
    // The close code the viewer sent; meaningful once closed.
    QWebSocketProtocol::CloseCode closeCode() const { return socket_.closeCode(); }
    QWebSocket& socket() { return socket_; }

private:
    QString pin_;
    QWebSocket socket_;
    RogueInbox inbox_;
    bool connected_ = false;
    bool closed_ = false;
};

// A listener with its own identity on 127.0.0.1 that an editor can be pointed at.
class RogueListener : public QObject {
public:
    explicit RogueListener(const LanTlsIdentity& identity);

    quint16 port() const { return server_.serverPort(); }
    QString fingerprint() const { return fingerprint_; }
    // This listener as the service lists a candidate of `endpointId`, pinned to `pin` (its own
    // fingerprint when empty).
    QJsonObject candidate(const QString& endpointId, const QString& pin = {}) const;

    bool waitForPeer() const;
    bool hasPeer() const { return peer_ != nullptr; }
    bool wasDialled() const { return dialled_; }
    void sendText(const QByteArray& utf8);
    void sendJson(const QJsonObject& frame) { sendText(compactText(frame)); }
    // "authorized" for `route` (the broker's), as a viewer sends it after verification.
    void sendAuthorized(const QJsonObject& route);
    const RogueInbox& inbox() const { return inbox_; }
    bool waitForClose() const;

private:
    QWebSocketServer server_;
    QString fingerprint_;
    QString candidateId_;
    QPointer<QWebSocket> peer_;
    RogueInbox inbox_;
    bool dialled_ = false;
    bool closed_ = false;
};

} // namespace orvane::test

#pragma once

// Interconnect and contacts state seeded through orvane-server's own code on the stand-in's store: endpoints,
// channel tickets and events of an endpoint's numbered log.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace orvane::test {

class CloudServerBridge;

// An endpoint of `userId` with the rows a registration writes ({"client", "label", "capabilities",
// "device"} of `registration`), heard from just now; or silent for just longer than the presence
// lapse when not `online`.
QString addInteropEndpoint(CloudServerBridge& server, qint64 userId, const QJsonObject& registration, bool online = true);

// The account that owns an endpoint of the store.
qint64 interopEndpointOwner(CloudServerBridge& server, const QString& endpointId);

// A single-use ticket of the endpoint's event channel, bound to a new sign-in of its owner as the
// ticket route binds it.
QString issueChannelTicket(CloudServerBridge& server, const QString& endpointId);

// Appends `event` ({"type", "payload"?, "connection_id"?}) to the endpoint's log with its next
// "seq" and wakes its open channels, as a route that logs an event does. False when there is no
// such endpoint.
bool appendInteropEvent(CloudServerBridge& server, const QString& endpointId, const QJsonObject& event);

// A connection from `source` to `target` with the rows an invitation writes ("pending"), or an
// accepted invitation ("active": both parties hold a lease of the server's length); in mode
// "remote" the inviting side edits, in "assist" the invited one. Its record as the client reads it.
QJsonObject addInteropConnection(CloudServerBridge& server, const QString& source, const QString& target,
                                 const QStringList& scopes, const QString& status = QStringLiteral("active"),
                                 const QString& editingMode = QStringLiteral("remote"));

// An active connection between two new online endpoints of `userId` (two programs of one
// account), with `scopes`: what uploads for a live connection need. Its id.
QString addLiveConnection(CloudServerBridge& server, qint64 userId,
                          const QStringList& scopes = {QStringLiteral("file"), QStringLiteral("sync")});

// The lease of the connection's party `endpointId` ran out just now: the server's sweep closes
// the connection as lapsed.
void lapseInteropLease(CloudServerBridge& server, const QString& connectionId, const QString& endpointId);

// A pending invitation's time ran out just now: the server's sweep closes it as unanswered.
void lapseInteropInvitation(CloudServerBridge& server, const QString& connectionId);

// The server no longer has the connection at all, as after a restore from a backup made before it
// began: its record, state and route are gone without an event.
void forgetInteropConnection(CloudServerBridge& server, const QString& connectionId);

// A route of the server called by `userId` (any route, handed over or not), as a device of that
// account calls it: {status, JSON body of the answer}. For what only a route of the server does.
struct ServerAnswer {
    int status = 0;
    QJsonObject body;
};
ServerAnswer callServerRoute(CloudServerBridge& server, qint64 userId, const QByteArray& method, const QString& path,
                             const QJsonObject& body = {});

// What a phone endpoint does on a connection with the "control" scope, through the server's routes:
// announces its lamp devices ({"device_id", "label", "model", "lease_ready", "actions"}) for
// `expiresIn` seconds; the controls it was sent ("control.requested" payloads, oldest first); and
// its answer to one, which reaches the sender as "command.result". The status of the answer.
int announcePhoneDevices(CloudServerBridge& server, const QString& connectionId, const QString& phoneEndpointId,
                         const QJsonArray& devices, int expiresIn = 60);
std::vector<QJsonObject> controlsSentTo(CloudServerBridge& server, const QString& phoneEndpointId);
int answerControl(CloudServerBridge& server, const QString& connectionId, const QString& phoneEndpointId,
                  const QString& commandId, const QString& status, const QString& detail = {});

// The "seq" of the endpoint's newest event; 0 when it has none or there is no such endpoint.
qint64 lastInteropSeq(CloudServerBridge& server, const QString& endpointId);

// `a` and `b` are friends, as an accepted friend request leaves them.
void makeFriends(CloudServerBridge& server, qint64 a, qint64 b);

// A direct message from `sender` to `recipient` as the message route stores it; its id.
qint64 addFriendMessage(CloudServerBridge& server, qint64 sender, qint64 recipient, const QString& text);

} // namespace orvane::test

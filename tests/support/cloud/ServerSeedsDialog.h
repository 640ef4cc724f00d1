#pragma once

// What the interconnect window's tests and the workbench's collaboration tests put in place, and
// read back, through orvane-server's own code on the stand-in's store.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace orvane::test {

class CloudServerBridge;

// A file offer that `userId` posts on the connection through the server's files route
// ({"endpoint_id", "command_id", "purpose", "reference"}): the server pins the reference and logs
// "file.offered" for the peer. `edit`, when given, changes that event's payload before the peer's
// channels are told: an offer the sending side got wrong. The route's status.
int offerFileThroughServer(CloudServerBridge& server, qint64 userId, const QString& connectionId,
                           const QJsonObject& body, const std::function<void(QJsonObject& payload)>& edit = {});

// The connections are listed in this order (the server lists by creation, and seeds made within
// one millisecond would fall in the order of their ids).
void listInteropConnectionsInOrder(CloudServerBridge& server, const QStringList& connectionIds);

// The connection made last, as the client reads it; empty when there is none.
QJsonObject newestInteropConnection(CloudServerBridge& server);

} // namespace orvane::test

#pragma once

// What the interconnect controller's tests change in the server's store behind the program's
// back: no event tells the program of it, so the program meets it only in an answer.

#include <QString>
#include <QStringList>

namespace orvane::test {

class CloudServerBridge;

// The connection ended (closed by its peer) without either party being told yet.
void endInteropConnectionUntold(CloudServerBridge& server, const QString& connectionId);

// The server lost the endpoint's row with its log and tickets; its open channels are not told.
void forgetInteropEndpoint(CloudServerBridge& server, const QString& endpointId);

// The phone's user withdrew consent to control of every device announced on the connection,
// and the phone has not announced its list again yet.
void withdrawDeviceConsent(CloudServerBridge& server, const QString& connectionId);

// The endpoint's log moved on to `seq` and dropped every event up to it, as a log does that its
// reader left behind: a cursor older than `seq` must start afresh from it.
void pruneInteropLog(CloudServerBridge& server, const QString& endpointId, qint64 seq);

// The connections are listed in this order, as if created a millisecond apart.
void orderInteropConnections(CloudServerBridge& server, const QStringList& connectionIds);

} // namespace orvane::test

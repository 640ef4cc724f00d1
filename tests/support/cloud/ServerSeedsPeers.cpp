/*
 * Changes interconnect rows directly in the store with SQL, each function on a connection it
 * leases for the length of its call. Nothing here appends an event or wakes a channel, so a test
 * must cause the request in which the program finds the change. Functions that need an existing
 * row throw std::invalid_argument when it is missing, so a mistyped id fails the test at once;
 * ordering connections does not check its ids.
 */
#include "support/cloud/ServerSeedsPeers.h"

#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace orvane::test {

void endInteropConnectionUntold(CloudServerBridge& server, const QString& connectionId)
{
    server::Store::Lease lease = server.store().connection();
    // exec gives the number of changed rows, and an id names one row, so anything but 1 means the
    // connection is not there. Both leases are zeroed along with the status, so neither party
    // still appears to hold one.
    if (lease->exec("UPDATE interop_connections SET status = 'closed', closed_reason = 'closed', "
                    "source_lease_until = 0, target_lease_until = 0, updated_at = ? WHERE id = ?",
                    {server::nowMs(), connectionId.toStdString()})
        != 1)
        throw std::invalid_argument("no such connection in the store");
}

void forgetInteropEndpoint(CloudServerBridge& server, const QString& endpointId)
{
    server::Store::Lease lease = server.store().connection();
    if (lease->exec("DELETE FROM interop_endpoints WHERE id = ?", {endpointId.toStdString()}) != 1)
        throw std::invalid_argument("no such endpoint in the store");
}

void withdrawDeviceConsent(CloudServerBridge& server, const QString& connectionId)
{
    server::Store::Lease lease = server.store().connection();
    const std::optional<server::SqlRow> row =
        lease->queryOne("SELECT devices FROM interop_devices WHERE connection_id = ?", {connectionId.toStdString()});
    if (!row)
        throw std::invalid_argument("no devices announced on the connection");
    QJsonArray devices = QJsonDocument::fromJson(QByteArray::fromStdString(row->text(0))).array();
    for (QJsonValueRef device : devices) {
        // toObject() returns a copy, so the changed record has to be assigned back through the
        // reference to reach the array. The other fields of the device stay as announced.
        QJsonObject record = device.toObject();
        record.insert(QStringLiteral("lease_ready"), false);
        device = record;
    }
    lease->exec("UPDATE interop_devices SET devices = ? WHERE connection_id = ?",
                {QJsonDocument(devices).toJson(QJsonDocument::Compact).toStdString(), connectionId.toStdString()});
}

void pruneInteropLog(CloudServerBridge& server, const QString& endpointId, qint64 seq)
{
    server::Store::Lease lease = server.store().connection();
    // The endpoint's counters and its events change together, so no reader sees pruned_seq moved
    // on while the dropped events are still there.
    server::SqlTransaction transaction(*lease);
    // last_seq is raised to `seq` when it is behind but not lowered: with seq 8, a last_seq of 5
    // becomes 8, while 12 stays 12 and events 9 to 12 remain in the log.
    if (lease->exec("UPDATE interop_endpoints SET last_seq = CASE WHEN last_seq < ? THEN ? ELSE last_seq END, "
                    "pruned_seq = ? WHERE id = ?",
                    {std::int64_t{seq}, std::int64_t{seq}, std::int64_t{seq}, endpointId.toStdString()})
        != 1)
        throw std::invalid_argument("no such endpoint in the store");
    lease->exec("DELETE FROM interop_events WHERE endpoint_id = ? AND seq <= ?",
                {endpointId.toStdString(), std::int64_t{seq}});
    transaction.commit();
}

void orderInteropConnections(CloudServerBridge& server, const QStringList& connectionIds)
{
    server::Store::Lease lease = server.store().connection();
    // Starting as many milliseconds back as there are ids keeps each time before now: at 1000 with
    // three ids they get 997, 998 and 999. An id without a row is skipped silently but still uses
    // up its millisecond.
    const std::int64_t start = server::nowMs() - connectionIds.size();
    std::int64_t created = start;
    for (const QString& id : connectionIds)
        lease->exec("UPDATE interop_connections SET created_at = ? WHERE id = ?", {created++, id.toStdString()});
}

} // namespace orvane::test

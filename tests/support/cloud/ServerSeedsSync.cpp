/*
 * Moves the end of one party's hold on an interop connection directly in the store, measured on
 * the server's own clock.
 */
#include "support/cloud/ServerSeedsSync.h"

#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"

namespace orvane::test {

void holdInteropLease(CloudServerBridge& server, const QString& connectionId, const QString& endpointId,
                      std::chrono::milliseconds fromNow)
{
    const std::string endpoint = endpointId.toStdString();
    const std::int64_t until = server::nowMs() + fromNow.count();
    server::Store::Lease lease = server.store().connection();
    // The endpoint may be source or target, so each CASE rewrites its column on a match and
    // otherwise writes the old value back.
    lease->exec("UPDATE interop_connections SET source_lease_until = CASE WHEN source_endpoint_id = ? THEN ? ELSE "
                "source_lease_until END, target_lease_until = CASE WHEN target_endpoint_id = ? THEN ? ELSE "
                "target_lease_until END WHERE id = ?",
                {endpoint, until, endpoint, until, connectionId.toStdString()});
}

} // namespace orvane::test

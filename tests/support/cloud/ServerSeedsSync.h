#pragma once

// Live sync's state at the server, set through its store for the tests of a shared project.

#include <QString>

#include <chrono>

namespace orvane::test {

class CloudServerBridge;

// The hold of the connection's party `endpointId` ends `fromNow` from now (a renewal may lengthen
// it again; the sweep closes the connection once it passes).
void holdInteropLease(CloudServerBridge& server, const QString& connectionId, const QString& endpointId,
                      std::chrono::milliseconds fromNow);

} // namespace orvane::test

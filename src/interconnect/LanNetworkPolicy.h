#pragma once

#include "interconnect/LanTlsIdentity.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

namespace orvane {

// The periods of the LAN channel, in ms.
struct LanIntervals {
    int negotiateMs = 3000;         // transport poll
    int advertiseMs = 60000;        // candidate advertising
    int renewMs = 10000;            // route renewal
    int expiryWatchMs = 250;        // ticket lifetime and keep-alive watch
    int handshakeTimeoutMs = 10000; // from attaching a peer to its authorisation
    // From sending a frame to its acknowledgement, plus 1 ms per KiB of the frame: an edit the
    // peer does not take goes to the relay after about this long. A peer on the same network
    // answers within milliseconds.
    int ackTimeoutMs = 1000;
    // A ping when none is pending; a ping unanswered this long, with nothing else heard from the
    // peer meanwhile, and the peer is gone: a pulled cable shows within two seconds.
    int keepAliveMs = 500;
    int keepAliveTimeoutMs = 1500;
    int dialRetryMs = 6000;        // a candidate whose dial failed is skipped this long

    friend bool operator==(const LanIntervals&, const LanIntervals&) = default;
};

// Where the LAN channel may listen, what it advertises and dials, where its identity comes from
// and how it keeps time. The program uses production(); nothing selects another policy at run
// time, so only code that constructs the channel itself can hand one in.
struct LanNetworkPolicy {
    QHostAddress listenAddress;
    // 0: a free port the system chooses at each start.
    quint16 listenPort = 0;
    // This machine's addresses in the platform's order, before the filter.
    std::function<QList<QHostAddress>()> candidateAddresses;
    // Whether an address may be advertised and dialled.
    std::function<bool(const QHostAddress&)> acceptsAddress;
    // Runs on the global thread pool; must not throw.
    std::function<LanTlsIdentity()> identitySource;
    // Monotonic milliseconds, for the route lifetime, the latency probe and the dial retry.
    std::function<qint64()> clock;
    LanIntervals intervals;

    // Any IPv4 address, on the port of the setting "lan/listenPort" (see below); the private
    // addresses of the interfaces that are up and not loopback; a fresh identity per listening
    // start; the steady clock; the intervals above.
    static LanNetworkPolicy production();
};

// The setting "lan/listenPort": a fixed port from 1024 to 65535 that a firewall can let through;
// anything else, and the default 0, lets the system choose a free one.
quint16 configuredLanListenPort();

// IPv4 in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isPrivateLanAddress(const QHostAddress& address);

// One network interface as the candidate walk sees it.
struct LanInterfaceEntry {
    bool up = false;
    bool loopback = false;
    QList<QHostAddress> addresses; // in the platform's order
};
QList<LanInterfaceEntry> systemLanInterfaces();
// The addresses of the interfaces that are up and not loopback, in order.
QList<QHostAddress> lanInterfaceAddresses(const QList<LanInterfaceEntry>& interfaces);

inline constexpr int kLanMaxAdvertisedCandidates = 4;
// What this endpoint advertises: each accepted IPv4 address once, at most four, with the
// listener's port and certificate pin.
QJsonArray lanCandidatesToAdvertise(const LanNetworkPolicy& policy, quint16 port, const QString& certificateSha256);

// The first listed candidate that is not in `tried` and that this endpoint may dial: another
// endpoint's "wss" listener on "/lan/v1/sync/" at an accepted dotted IPv4 address, a port from
// 1024 to 65535 and a lower-case SHA-256 pin. Empty when none qualifies.
QJsonObject chooseLanCandidate(const QJsonArray& candidates, const QString& ownEndpointId, const QSet<QString>& tried,
                               const std::function<bool(const QHostAddress&)>& acceptsAddress);

} // namespace orvane

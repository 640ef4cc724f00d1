#pragma once

#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/CloudServiceState.h"
#include "support/cloud/CloudServiceTypes.h"
#include "support/WaitFor.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QUrl>
#include <QWaitCondition>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::server {
struct InteropTiming;
}

namespace orvane::test {

// The cloud service for tests: orvane-server's own code (CloudServerBridge) behind a front of the
// test's, HTTP and WebSockets on one port of 127.0.0.1 (no other address is accepted), served by
// a thread of its own so that the test's thread may block in a cloud call meanwhile. The front
// records every request with all its headers, applies fault rules and routes of the test first,
// and passes the rest to the server. One per test process; stopped by its destructor.
class TestCloudService {
public:
    // Binds `bindAddress` (only "127.0.0.1" is allowed) on `port` (0: a free one).
    explicit TestCloudService(const QString& bindAddress = QStringLiteral("127.0.0.1"), quint16 port = 0);
    ~TestCloudService();
    TestCloudService(const TestCloudService&) = delete;
    TestCloudService& operator=(const TestCloudService&) = delete;

    bool isListening() const { return port_ != 0; }
    QString errorString() const { return error_; }
    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>"
    QString baseAddress() const;

    // Runs `function` on the state under the service's lock.
    template <typename Function>
    decltype(auto) withState(Function&& function)
    {
        QMutexLocker lock(&core_->mutex);
        return std::forward<Function>(function)(core_->state);
    }
    // orvane-server's own code in this process, which answers every route (serverRoutes()) and
    // owns the accounts and sign-ins; made on first use. Tests seed and read through it.
    CloudServerBridge& server();

    // An account in the store, and the stand-in's record of it under the same id. Its further
    // fields and online permissions, when set, are written over the store's in the sign-in's and
    // "me"'s answers.
    qint64 addUser(CloudServiceUser user);
    // Signs a user in without a request: a token pair of a new family, issued by the server.
    CloudTokenPair issueTokens(qint64 userId);
    // The account object a sign-in of the user answers, as the client holds it.
    QJsonObject account(qint64 userId);
    // The lifetime of access tokens issued from now on, in whole seconds (rounded up); set between
    // requests.
    void setAccessTokenLifetime(std::chrono::milliseconds lifetime);
    // Every sign-in so far ends: the next request with one of its tokens, and its refresh, fail.
    void revokeEveryLogin();

    // Routes of the test, tried before the built-in ones.
    void addRoute(CloudRoute route);
    void addWebSocketRoute(CloudWebSocketRoute route);

    // The interop event channel "/ws/v1/interop/" is the server's, passed through by the stand-in
    // (test WebSocket routes on that path are tried first).
    // An event for the endpoint's log in the store, numbered with its next "seq"; returns once its
    // open channels passed it on.
    void pushEvent(const QString& endpointId, const QJsonObject& event);
    // A text frame as it stands, to the endpoint's open channels.
    void sendRaw(const QString& endpointId, const QString& text);
    // Closes the endpoint's open channels with `code`; 1006 drops them without a close frame.
    void closeChannel(const QString& endpointId, int code);
    // Every opening of the event channel so far, in order, with the client's frames and close code.
    std::vector<CloudInteropChannelRecord> channelRecords() const;
    // The interconnect's leases, lapses and sweep from now on, as the server's configuration
    // sets them (read them from server().services().config.interop); before any channel opens.
    void setInteropTiming(const server::InteropTiming& timing);
    // Whether the capabilities offer the LAN broker ("transport"). Off until a test turns it on:
    // a program under test with the production LAN policy would listen on, and dial, the
    // machine's own network addresses.
    void offerLan(bool offered = true);
    // How often the stand-in pings each open channel's client, and how long one may stay silent
    // before it is dropped.
    void setChannelKeepAlive(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout);

    void addFault(CloudFault fault);
    void clearFaults();

    QList<CloudServiceRequest> requests() const;
    int requestCount() const;
    void clearRequests();
    // Waits until at least `count` requests arrived.
    bool waitForRequests(int count, int timeoutMs = kTestHangGuardMs) const;

    // Answers held under `name` (fault rules with heldAs).
    int heldCount(const QString& name) const;
    bool waitForHeld(const QString& name, int count = 1, int timeoutMs = kTestHangGuardMs) const;
    // Sends every answer held under `name`.
    void release(const QString& name);

    // Stops serving as a service that went down: connections and channels drop, nothing
    // answers; the state and the records stay. restart() serves the same port again with them,
    // false when it cannot.
    void stop();
    bool restart();

    // Back to a new service's state: no users, tokens, rules, records or routes of the test;
    // held answers are dropped with their connections.
    void reset();

    struct Core {
        mutable QMutex mutex;
        mutable QWaitCondition changed;
        CloudServiceState state;
        std::vector<CloudRoute> testRoutes;
        std::vector<CloudWebSocketRoute> webSocketRoutes;
        std::vector<CloudFault> faults;
        QList<CloudServiceRequest> requests;
        std::map<QString, int> held;
        std::shared_ptr<CloudServerBridge> bridge; // null until first used
        std::vector<CloudInteropChannelRecord> channelRecords; // of the channels of earlier runs
        bool lanOffered = false;
        std::chrono::milliseconds channelPingInterval{std::chrono::seconds(10)};
        std::chrono::milliseconds channelPongTimeout{std::chrono::seconds(20)};

        // The bridge, made when there is none; under the lock.
        CloudServerBridge& serverSide();
        // The account of a live access token, as the store authenticates it; under the lock.
        std::optional<qint64> callerOf(const QString& accessToken);
    };

private:
    class Thread;
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs) const;

    std::shared_ptr<Core> core_;
    std::unique_ptr<Thread> thread_;
    quint16 port_ = 0;
    QString error_;
};

} // namespace orvane::test

#pragma once

#include "support/cloud/CloudServiceTypes.h"

#include <QPointer>
#include <QString>

#include <chrono>
#include <vector>

class QMutex;
class QWebSocket;

namespace orvane::test {

// The built-in routes of the test service, in the order they are tried.
//
// To add a group of routes (workspace, contacts, interconnect, ...): write
// add<Group>Routes(std::vector<CloudRoute>&) in a file of its own beside this one, put its
// stores into CloudServiceState, and call it from defaultCloudRoutes(). A single test adds a
// route of its own with TestCloudService::addRoute (tried before these).
std::vector<CloudRoute> defaultCloudRoutes();

void addAssetRoutes(std::vector<CloudRoute>& routes);
// Asset files and thumbnails and the boards (CloudServiceTransferRoutes.cpp); the avatar is the
// server's (CloudServerBridge), hosted pictures the tests' own routes (ServerSeedsAssets.h).
void addTransferRoutes(std::vector<CloudRoute>& routes);
// The account's status endpoints (CloudServiceStatusRoutes.cpp). The program's own presence,
// announcements, software updates and the overview's statistics are the server's
// (CloudServerBridge).
void addStatusRoutes(std::vector<CloudRoute>& routes);
// The paged lists of the cloud workspace (CloudServiceWorkspaceRoutes.cpp).
void addWorkspaceRoutes(std::vector<CloudRoute>& routes);
// Deleting and restoring content, invitations and grants (CloudServiceContentRoutes.cpp).
void addContentRoutes(std::vector<CloudRoute>& routes);

// An asset's public flags (CloudServiceTeamRoutes.cpp); the rest of the team is the server's.
void addTeamRoutes(std::vector<CloudRoute>& routes);

// The interop service (CloudServiceInteropRoutes.cpp): capabilities, endpoints, tickets,
// heartbeats, events, connections, invitations, messages, files, acknowledgements and controls.
void addInteropRoutes(std::vector<CloudRoute>& routes);

// The contacts service under "/api/v1/interop/contacts/" (CloudServiceContactsRoutes.cpp): the
// list, search, member pages, friend requests and the friend conversations with read marks.
void addContactsRoutes(std::vector<CloudRoute>& routes);

// Live sync (CloudServiceSyncRoutes.cpp): the relayed state of a connection, its editor, the
// pinned references it hands out and the LAN broker's candidates, routes and tickets.
void addSyncRoutes(std::vector<CloudRoute>& routes);

class CloudServiceState;

// The reference as the connection hands it out: its pinned file's download path below the
// connection, name, digest and length, and the same for each of its "dependencies". Under the lock.
QJsonObject pinnedReference(CloudServiceState& state, const QString& connectionId, QJsonObject reference);

// What time ends on the interop service, under the lock: endpoints whose heartbeat lapsed
// without an open channel go offline (their user's other endpoints, their friends' and their
// peers' hear of it), connections whose lease lapsed close (both parties hear of it).
void expireInterop(CloudServiceState& state, std::chrono::steady_clock::time_point now);

// The interop event channel "/ws/v1/interop/", on the service's thread only. Handlers and the
// test queue events and frames in the state under the lock; flush() writes them afterwards.
class CloudInteropChannels {
public:
    CloudInteropChannels(QMutex& mutex, CloudServiceState& state);

    // Checks the single-use ticket, sends the hello, then the events after "after_seq".
    void accept(QWebSocket* socket);
    // New events of every open channel, then the queued frames and closes.
    void flush();
    // Pings the open channels that are due and drops those that stopped answering.
    void keepAlive(std::chrono::steady_clock::time_point now);
    void closeAll();

private:
    // Takes a channel that closed off the list and from its endpoint's count.
    void forget(QWebSocket* socket);
    // A frame or a pong came: the channel and its endpoint are alive.
    void answered(QWebSocket* socket);

    struct Channel {
        QPointer<QWebSocket> socket;
        QString endpointId;
        quint64 sentSeq = 0;
        std::size_t record = 0; // index of its CloudInteropChannelRecord
        std::chrono::steady_clock::time_point lastPing;
        std::chrono::steady_clock::time_point lastAnswer;
    };

    QMutex& mutex_;
    CloudServiceState& state_;
    std::vector<Channel> open_;
};

// The JSON object of a request body; empty when the body is not one.
QJsonObject requestJson(const CloudServiceRequest& request);

} // namespace orvane::test

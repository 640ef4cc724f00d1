#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <set>

namespace orvane::test {

// The shared project of one sync connection as the relay keeps it.
struct CloudSyncState {
    qint64 revision = 0;
    QString workspaceId;
    QJsonObject document;
    QJsonArray references; // as the editor sent them
};

// A LAN ticket: usable once, by the listener of that connection.
struct CloudLanTicket {
    QString connectionId;
    QString listenerId;
};

// Live sync (CloudServiceSyncRoutes.cpp): the relayed states, the LAN candidates each endpoint
// advertised, the route of each connection and the unused tickets.
struct CloudSyncStore {
    std::map<QString, CloudSyncState> states;   // by connection id
    std::map<QString, QJsonArray> candidates;   // by endpoint id, as advertised
    std::map<QString, QJsonObject> routes;      // by connection id, without ticket
    std::map<QString, CloudLanTicket> tickets;
    std::set<QString> verifiedRoutes; // connections whose current route the listener verified
    std::map<QString, QString> uploadConnections; // asset version id -> "interconnect_connection_id"
    int routeLifetimeSeconds = 30;
};

} // namespace orvane::test

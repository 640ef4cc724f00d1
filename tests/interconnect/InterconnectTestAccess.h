#pragma once

// The interconnect controller's inner state, for its tests.

#include "interconnect/InterconnectController.h"

#include <QJsonArray>
#include <QUrl>

namespace orvane {

class InterconnectControllerTestAccess {
public:
    static void setEndpoint(InterconnectController& controller, const QString& id) { controller.endpointId_ = id; }
    static void setDevices(InterconnectController& controller, const QJsonArray& devices)
    {
        controller.devices_ = devices;
    }
    static void setEditor(InterconnectController& controller)
    {
        controller.editorActive_ = true;
        controller.stateCurrent_ = true;
        controller.publishTimer_.start();
    }
    // As after this state was published, its workspace the current one, the document unchanged since.
    static void setPublished(InterconnectController& controller, const QJsonObject& state)
    {
        controller.workspaceId_ = state.value(QLatin1String("workspace_id")).toString();
        controller.lastPublishedState_ = state;
        controller.publishedRevision_ = controller.localRevision_;
    }
    // A publication waits, as for a new channel's snapshot or a retry.
    static void setPublicationWaiting(InterconnectController& controller) { controller.publishPending_ = true; }
    static bool isPublishPending(const InterconnectController& controller)
    {
        return controller.publishTimer_.isActive();
    }
    // These connections, this one selected.
    static void setConnections(InterconnectController& controller, const QJsonArray& connections,
                               const QString& selected)
    {
        controller.connections_ = connections;
        controller.selectedConnectionId_ = selected;
    }
    // A channel that said hello, with these connections and this one selected.
    static void setConnected(InterconnectController& controller, const QJsonArray& connections,
                             const QString& selected)
    {
        controller.connected_ = true;
        setConnections(controller, connections, selected);
    }
    static void setState(InterconnectController& controller, const QJsonObject& state)
    {
        controller.state_ = state;
        controller.stateCurrent_ = true;
    }
    static void setOwnEndpoints(InterconnectController& controller, const QJsonArray& endpoints)
    {
        controller.ownEndpoints_ = endpoints;
    }

    static bool isReconnectPending(const InterconnectController& controller)
    {
        return controller.reconnectTimer_.isActive();
    }
    static int reconnectInterval(const InterconnectController& controller)
    {
        return controller.reconnectTimer_.interval();
    }
    static int reconnectDelay(const InterconnectController& controller) { return controller.reconnectDelay_; }
    // What the reconnect timer does when it runs out, at once.
    static void fireReconnect(InterconnectController& controller)
    {
        controller.reconnectTimer_.stop();
        controller.onReconnectTimer();
    }
    static bool isHeartbeatRunning(const InterconnectController& controller)
    {
        return controller.heartbeatTimer_.isActive();
    }
    static int heartbeatInterval(const InterconnectController& controller)
    {
        return controller.heartbeatTimer_.interval();
    }
    static QAbstractSocket::SocketState socketState(const InterconnectController& controller)
    {
        return controller.socket_.state();
    }
    static QString catchUpCursor(const InterconnectController& controller) { return controller.catchUpCursor_; }
    static std::size_t seenCount(const InterconnectController& controller) { return controller.seenSeqs_.size(); }
    // The service's listing of connections answered, as a refresh's reply.
    static void takeListing(InterconnectController& controller, const QJsonArray& connections)
    {
        CloudResponse response;
        response.status = 200;
        response.data.insert(QStringLiteral("results"), connections);
        controller.onConnectionsReply(response);
    }
    // This side's close of the connection acknowledged by the service.
    static void closedByThisSide(InterconnectController& controller, const QString& id)
    {
        controller.closingConnectionIds_.insert(id);
        controller.forgetConnection(id);
    }
};

} // namespace orvane

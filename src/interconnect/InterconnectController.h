#pragma once

#include "cloud/CloudResponse.h"
#include "interconnect/InterconnectDocumentService.h"
#include "interconnect/InteropRequest.h"
#include "interconnect/LanNetworkPolicy.h"
#include "interconnect/LanSyncController.h"

#include <QAbstractSocket>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace orvane {

class CloudClient;
class ProjectDocument;

// The periods of the interop lifecycle, in ms.
struct InterconnectIntervals {
    int heartbeatMs = 30000;
    int firstReconnectMs = 3000; // the reconnect timer's interval before the first back-off
    int backoffStartMs = 1000;
    int backoffMaxMs = 30000;
    // While a connection is shared, a lost channel is tried again at least this often, so that
    // a program back on the network rejoins well within the connection's lease, and what both
    // sides say of the service is true again soon after it is back.
    int collaborationBackoffMaxMs = 2000;
    // A channel silent this long is probed with a ping, and given up when the probe goes unanswered
    // as long again: a pulled cable closes no socket.
    int channelProbeMs = 10000;
    int helloTimeoutMs = 10000;
    int deviceCheckMs = 5000;
    int publishDebounceMs = 250; // a burst of local changes publishes once
};

// What the program fixes and tests replace: the LAN channel's network policy, the periods, the
// wall clock (ms since the epoch) and the host name the endpoint's label is made from.
struct InterconnectOptions {
    LanNetworkPolicy lanPolicy = LanNetworkPolicy::production();
    InterconnectIntervals intervals;
    std::function<qint64()> clock;     // the system clock when empty
    std::function<QString()> hostName; // QSysInfo::machineHostName when empty
};

// "Orvane · " and the host name, at most 80 characters.
QString interconnectEndpointLabel(const QString& hostName);
// Whether a shared state holds the work of this publication as it was sent: the same work, design
// and pinned files (the service adds details of its own to the references).
bool holdsPublishedWork(const QJsonObject& state, const QJsonObject& publication);

// The version of the shared project a viewer names: the relay's revision, then, for what the LAN
// channel brought on top of it, a dot and the number of the channel's frame ("105.3"), so that
// each update the channel brings is named as another one.
QString sharedProjectVersion(qint64 revision, const QString& transportId, qint64 streamSeq);

// An event sequence number: decimal digits of an unsigned 64-bit number above 0, written without
// sign, blanks or leading zeros.
std::optional<quint64> parseEventSequence(const QString& text);

// This running instance towards the cloud interop service: registers it as an endpoint, keeps the
// event channel open with heartbeats and a doubling back-off, lists endpoints and connections and
// runs the peer operations on the selected connection. Every REST call goes through its request
// machine; replies of an earlier account, session or generation never reach their caller. GUI
// thread only.
class InterconnectController : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxRequestsInFlight = 24;
    static constexpr int kMaxMessageLength = 4000;
    static constexpr int kMaxAckDetailLength = 500;
    static constexpr int kMaxTicketLength = 512;
    static constexpr int kMaxRememberedSequences = 4096;
    static constexpr int kMaxDeviceLifetimeSeconds = 90;
    static constexpr qint64 kDefaultMaxSnapshotBytes = 2097152;

    InterconnectController(std::shared_ptr<CloudClient> client, QObject* parent = nullptr);
    // Another network policy for the LAN channel; the program uses the one above.
    InterconnectController(std::shared_ptr<CloudClient> client, LanNetworkPolicy lanPolicy, QObject* parent = nullptr);
    InterconnectController(std::shared_ptr<CloudClient> client, InterconnectOptions options, QObject* parent = nullptr);
    ~InterconnectController() override;

    // `path` is below "/api/v1/interop/". `done` runs at most once on the GUI thread, before this
    // returns when the request is refused (429 with 24 in flight).
    void request(const QByteArray& method, const QString& path, const QJsonObject& body, InteropCompletion done);
    // The same entry for the LAN channel, which shares the limit and the drop rules.
    InteropRequestFunction requestFunction();

    // The failure rules every caller applies to a failed reply, then its status text.
    void reportRequestError(const CloudResponse& response);
    // A failed reply about one connection: a connection that has ended (its end is listed, or the
    // service no longer counts this endpoint as a party) ends here too, without a status text; one
    // the service calls no longer active is looked up again, so its end is told; anything else
    // goes to reportRequestError. True when the connection had ended.
    bool reportConnectionError(const QString& connectionId, const CloudResponse& response);
    // {"endpoint_id": own endpoint, "command_id": a new canonical UUID}
    QJsonObject makeCommandFields() const;

    // Lifecycle: capabilities, registration, ticket, channel.
    void start();
    void connectTransport();
    void heartbeat();
    // Forgets everything of the session; requests already running are dropped when they finish.
    void reset();
    // The program quits: the service hears so, so that peers see it gone at once. `done` runs
    // once, when the service answered or at the latest after `boundMs`; nothing reconnects after.
    void leave(std::function<void()> done, int boundMs = 1500);
    void setStatus(const QString& text);
    void scheduleReconnect();

    // Events of the channel and of a catch-up.
    void dispatchEvent(const QJsonObject& event);
    void catchUp();

    // Connections and peer operations.
    void refresh();
    void mergeEndpoints();
    void setContactEndpoints(const QJsonArray& endpoints);
    QJsonObject currentConnection() const;
    // This endpoint is the connection's source or target. The service lists every connection of
    // the account, also those of its other endpoints (an earlier run of this program, say), which
    // this one can neither select nor operate.
    bool takesPart(const QJsonObject& connection) const;
    // A "pending" invitation whose "expires_at" has not passed; one without a readable expiry
    // waits until it is answered.
    bool isInvitationWaiting(const QJsonObject& connection) const;
    bool connectionAllows(const QString& scope) const;
    QString referenceConnectionId() const;
    void selectConnection(const QString& connectionId);
    void invite(const QString& targetEndpointId, const QStringList& scopes, const QString& editingMode);
    void decide(const QString& invitationId, bool accept, const QStringList& scopes);
    void disconnectConnection(const QString& connectionId);
    void sendMessage(const QString& text);
    // The command id, empty when refused; `fileOfferFinished` follows after this has returned.
    QString offerFile(const QJsonObject& reference, const QString& purpose);
    // The outcome of a peer's command; a file offer told as saved once is not told again, however
    // many times this side fetches it.
    void acknowledge(const QString& connectionId, const QString& commandId, const QString& status,
                     const QString& detail);
    void controlDevice(const QString& deviceId, const QString& action, const QJsonObject& params);
    void expireDevices();

    // The selected connection shares a project (sharesProject) and this endpoint edits it.
    bool isLocalEditor() const;
    // The selected connection is an active sync connection whose record names this endpoint as
    // its editor, whether or not the channel is up right now.
    bool editsSelectedConnection() const;
    // This endpoint edits the selected connection, which the service lets it use, and publishes
    // its changes: the local editor neither paused nor waiting for its first state.
    bool isLiveEditor() const;
    // The selected connection shares a project with this endpoint and the service lets it be
    // used, whether or not the event channel is up right now (the LAN channel may carry it).
    bool sharesProject() const;
    bool canTransferEditor() const;
    // The other party of the selected active connection is listed offline: what this side does
    // waits for it.
    bool isPeerAway() const;
    // The other party of the selected sync connection paused it: the service lists that party
    // among the connection's "paused_endpoint_ids".
    bool isPeerPaused() const;
    // Editor: its project is above what a shared state may carry, so live sync has stopped until
    // it fits again; sending the whole work is the way out meanwhile.
    bool isOverCapacity() const { return overCapacity_; }
    // Viewer: the other party stopped live sync of the selected connection for that reason.
    bool isPeerOverCapacity() const;
    // The LAN channel holds the latest project but no longer carries it: until the editor hands it
    // back to the relay nothing reaches the viewer.
    bool awaitsRestore() const { return lanSync_.holdsDirectState() && !lanSync_.isDirectActive(); }
    // The selected shared connection carries edits right now: over the event channel's service or
    // over the LAN channel, which goes on while the service is away.
    bool syncLinkUp() const;
    // Fetches the shared project state of the selected connection, one fetch at a time.
    virtual void fetchState();

    // The shared project: the editor publishes its project after each burst of changes.
    void setDocumentProvider(std::function<ProjectDocument()> provider);
    void setProjectFolder(const QString& folder) { projectFolder_ = folder; }
    // Viewer: it shows this revision of the shared project now; its editor hears so.
    void acknowledgeState(qint64 revision);
    void onDocumentChanged();
    void onTimelineChanged();
    void transferEditor();
    void setSyncPaused(bool paused);
    void newWorkspace();
    void takeOverWorkspace(const QString& workspaceId);
    // What this endpoint last published, while the work it holds has not changed since; empty
    // otherwise.
    QJsonObject publishedWork() const;
    QJsonObject state() const { return state_; }
    QString workspaceId() const { return workspaceId_; }
    QString projectFolder() const { return projectFolder_; }
    const QHash<QString, QJsonObject>& uploadCache() const { return uploadCache_; }

    LanSyncController& lanSync() { return lanSync_; }
    const LanSyncController& lanSync() const { return lanSync_; }
    const std::shared_ptr<CloudClient>& client() const { return requests_.client(); }
    int requestsInFlight() const { return requests_.requestsInFlight(); }
    quint64 generation() const { return generation_; }
    QString endpointId() const { return endpointId_; }
    QString instanceId() const { return instanceId_; }
    bool isConnected() const { return connected_; }
    QString statusText() const { return statusText_; }
    QString lastSeq() const { return lastSeq_; }
    QString selectedConnectionId() const { return selectedConnectionId_; }
    QJsonArray endpoints() const { return endpoints_; }
    QJsonArray connections() const { return connections_; }
    QJsonArray devices() const { return devices_; }
    qint64 maxSnapshotBytes() const { return maxSnapshotBytes_; }
    bool isLanOffered() const { return lanOffered_; }
    bool resourceFoldersOffered() const { return resourceFoldersOffered_; }
    bool isEditorActive() const { return editorActive_; }
    bool isStateCurrent() const { return stateCurrent_; }
    bool isSyncPaused() const { return syncPaused_; }

Q_SIGNALS:
    void changed();
    void contactListChanged();
    void contactMessagesChanged(qint64 peerUserId);
    void statusChanged(const QString& text);
    void invitationReceived(const QJsonObject& connection);
    void invitationDecisionFinished(const QString& connectionId, bool accept, bool success, const QString& error);
    void messageReceived(const QString& connectionId, const QJsonObject& message);
    void remoteProjectChanged(const QJsonObject& state);
    void syncPauseChanged(bool paused);
    void fileOffered(const QString& connectionId, const QJsonObject& offer);
    void fileOfferFinished(const QString& connectionId, const QString& commandId, bool success, const QString& error);
    void commandResult(const QJsonObject& result);

public Q_SLOTS:
    void onTextMessage(const QString& message);
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onConnectTimeout();
    void onReconnectTimer();
    void onApplicationStateChanged(Qt::ApplicationState state);
    void onSessionChanged();

protected:
    // The debounced publication of the shared state.
    virtual void publishState();

private:
    friend class InterconnectControllerTestAccess;

    qint64 now() const;
    qint64 accountId() const;
    void registerEndpoint();
    void openChannel(const CloudResponse& response);
    // The channel is down: its time-out, the connected flag, the state's currency and the devices go.
    void channelLost();
    // Probes a silent channel and gives up one whose probe went unanswered.
    void watchChannel();
    void probeChannelNow();
    // The event channel brought something: it is alive.
    void channelAnswered();
    // What the status line says while the event channel reconnects.
    QString channelPausedText() const;
    // Why the selected shared project does not sync although both sides are there (the editor's
    // project above what a shared state carries), as it was said; empty when nothing holds it up.
    QString standingSyncReason() const;
    // Viewer: the editor stopped live sync, its project too large, at the version shown.
    QString peerOverCapacityText() const;
    // The selected connection is gone from the service without an end it told (the server lost
    // it, or this endpoint with it): says so, and that connecting again starts it anew.
    void announceLostConnection(bool viewer);
    // The endpoint is gone at the service: register again, through the back-off when the last
    // registration saw neither a valid hello nor an event.
    void registerAgain();
    void onCatchUpReply(const QString& cursor, const CloudResponse& response);
    void onConnectionsReply(const CloudResponse& response);
    // Counts one reply of a refresh down; the last one runs a refresh asked for meanwhile.
    void refreshPartDone();
    // The connection has ended: it is no longer the selected one, and the lists are read again.
    void forgetConnection(const QString& connectionId);
    // No connection is selected any more; views and the workspace hear of it.
    void dropSelection();
    void keepClosedConnectionsClosed();
    // The listed connection with this id; empty when none is listed.
    QJsonObject listedConnection(const QString& connectionId) const;
    // "active" with the "sync" scope.
    static bool isActiveSyncConnection(const QJsonObject& connection);
    // The status line says what the channel does, as the interconnect window's first line does:
    // when a request succeeds after a failure.
    void showChannelStatus();
    // The selected connection, active in `ended`, is over, as `closed` lists it: says who or what
    // ended it and, to a viewer, that its own project is back.
    void announceEnd(const QJsonObject& ended, const QJsonObject& closed);
    // Whether the listed endpoints say the other party of the selected active connection is
    // online; nothing when they do not list it.
    std::optional<bool> peerListedOnline() const;
    // Says when the peer of the selected connection goes away or comes back.
    void notePeerPresence();
    // Replaces the waiting text of an invitation this side sent once it is refused or expired.
    void noteSentInvitations();
    // The views follow an invitation that lapses unanswered, which no event tells.
    void noteLapsedInvitations();

    // Shared state.
    void onPrepared(const InterconnectPreparedDocument& prepared, quint64 stateGeneration, quint64 localRevision,
                    const QString& connectionId, const QString& workspaceId, bool sampledStale, bool hadEffects);
    void onPublicationReply(CloudResponse response, const QJsonObject& body, const QString& connectionId,
                            quint64 stateGeneration, quint64 localRevision);
    void onFetchReply(const CloudResponse& response, const QString& connectionId, quint64 stateGeneration);
    void onLanStateReceived(const LanReceivedState& state);
    void onPublicationAcknowledged();
    // Says whether an edit stored by the relay has reached the peer, or what it waits for.
    void tellRelayedEdit();
    void onResyncRequested();
    void onFallbackRequired();
    // Hands the LAN channel the connection and role; a fallback in flight is dropped by the
    // channel then, so the publication it held is no longer in flight either.
    void setLanConnection(const QString& connectionId, bool editor);
    // The channel's fallback with this controller's bookkeeping of it.
    void lanFallback(const QJsonObject& body, InteropCompletion done);
    void schedulePublication();
    // The next attempt after a failure the service may get over, through the doubling back-off.
    void retryPublicationLater();
    // The service learns of this side's pause or resume of the selected connection, which it
    // lists for the other party; its own word on it follows it.
    void sharePause();
    // Says when the other party pauses or resumes.
    void notePeerPause();
    // Editor: the project stopped fitting a shared state, or fits again; the viewer hears so.
    void setOverCapacity(bool over);
    // Editor: the project does not fit, and the LAN channel holds a state it no longer carries: the
    // last work that fitted goes back to the relay, so that the route closes and a direct channel
    // may be taken up again.
    void restoreLastFittingWork(quint64 stateGeneration);
    // Sends a publication body: over the LAN channel when it is up, else to the cloud relay.
    void sendPublication(const QJsonObject& body, const LanProjectDocument& document, const QJsonArray& references,
                         quint64 stateGeneration, quint64 localRevision);

    InterconnectOptions options_;
    quint64 generation_ = 0;
    InteropRequestMachine requests_;
    LanSyncController lanSync_;
    QWebSocket socket_;
    // What the channel's TLS handshake found wrong, for the status of its failure.
    QList<QSslError> socketTlsErrors_;
    QTimer heartbeatTimer_;
    QTimer reconnectTimer_;
    QTimer connectTimeoutTimer_;
    QTimer publishTimer_; // the 250 ms publication debounce
    QTimer deviceExpiryTimer_;
    QTimer channelWatchTimer_;
    // When the channel last brought anything, and when the unanswered probe went out (-1: none).
    qint64 channelHeardAt_ = 0;
    qint64 probeSentAt_ = -1;
    // The LAN peer fell silent and the event channel's answer will tell whether the relay takes over.
    bool lanSilenceChecked_ = false;
    QString endpointId_;
    QString instanceId_;
    QString selectedConnectionId_;
    QString lastSeq_ = QStringLiteral("0");
    QString workspaceId_;
    QString catchUpCursor_;
    QString projectFolder_;
    QString statusText_;
    // statusText_ is a failed request's text that nothing has replaced yet.
    bool failureShown_ = false;
    // The last request got no answer from the service at all: the next answer means it is back.
    bool serviceUnanswered_ = false;
    // The event channel was lost since the last hello: the next hello is a return.
    bool channelLostSinceHello_ = false;
    QHash<QString, QJsonObject> uploadCache_;
    // The recent sequence numbers handled; ordered, so the smallest goes first.
    std::set<quint64> seenSeqs_;
    QJsonArray endpoints_;
    QJsonArray ownEndpoints_;
    QJsonArray contactEndpoints_;
    QJsonArray connections_;
    QJsonArray devices_;
    QJsonObject state_;
    QJsonObject sampledReference_;
    QJsonObject lastPublishedState_;
    quint64 publishedRevision_ = 0; // the document's revision lastPublishedState_ was made of
    SampledFrameFingerprint sampledFingerprint_;
    std::function<ProjectDocument()> documentProvider_;
    quint64 localRevision_ = 0;
    quint64 stateGeneration_ = 0;
    quint64 lanPublishedRevision_ = 0;
    qint64 deviceDeadline_ = 0;
    int refreshPartsPending_ = 0;
    int publishBackoff_ = 1000;
    int reconnectDelay_ = 1000;
    qint64 nextPublishAt_ = 0;
    bool refreshAgain_ = false;
    int revision_ = 0;
    int epoch_ = 0;
    // Editor: the last revision of the selected connection the viewer said it shows.
    qint64 acknowledgedRevision_ = 0;
    qint64 maxSnapshotBytes_ = kDefaultMaxSnapshotBytes;
    bool connected_ = false;
    bool starting_ = false;
    bool refreshInFlight_ = false;
    bool fetchInFlight_ = false;
    bool ticketPending_ = false;
    bool sampledStale_ = true;
    bool editorActive_ = false;
    bool fetchAgain_ = false;
    bool syncPaused_ = false;
    bool lanOffered_ = false;
    bool cloudRestoreRequired_ = false;
    bool resourceFoldersOffered_ = false;
    bool publishInFlight_ = false;
    bool publishPending_ = false;
    bool stateCurrent_ = false;
    bool catchUpInFlight_ = false;
    bool fallbackInFlight_ = false;
    bool pauseShareInFlight_ = false;
    // The other party of the selected connection was last said to have paused.
    bool peerPauseShown_ = false;
    bool peerOverCapacityShown_ = false;
    bool overCapacity_ = false;
    QString overCapacityText_; // the words the stop was told with
    // The last end of a connection was told while the channel was down: the channel's return
    // does not talk over it.
    bool endToldWhileChannelDown_ = false;
    // The last end told, and whether it was still the news when the channel went.
    QString endMessage_;
    bool endToldBeforeDrop_ = false;
    // The peer of the selected connection was last said to be away.
    bool peerAwayShown_ = false;
    // Connections this side asked the service to close, and invitations it sent that still wait.
    QSet<QString> closingConnectionIds_;
    // Connections whose end was told: a listing asked for before the end does not take one up again.
    QSet<QString> endedConnectionIds_;
    // Connections the service said are closed: an end is final, so a listing read before it
    // (answered late) does not show one open again to a view that takes up open connections.
    QSet<QString> closedConnectionIds_;
    QSet<QString> sentInvitationIds_;
    // Commands told as carried out ("success"), at most a few hundred of the latest.
    QSet<QString> succeededCommandIds_;
    QSet<QString> waitingInvitationIds_; // listed invitations of this endpoint not lapsed yet
    QString lanConnectionId_;
    bool lanEditor_ = false;
    // A valid hello or a handled event since the last registration: a registration that is lost
    // again before either waits for the back-off.
    bool registrationProved_ = true;
    // The program quits: nothing starts, registers or reconnects any more.
    bool leaving_ = false;
};

} // namespace orvane

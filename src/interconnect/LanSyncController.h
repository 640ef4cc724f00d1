#pragma once

#include "cloud/CloudResponse.h"
#include "interconnect/InteropRequest.h"
#include "interconnect/LanFrameText.h"
#include "interconnect/LanNetworkPolicy.h"
#include "interconnect/LanProjectDocument.h"
#include "interconnect/LanTlsIdentity.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWebSocketServer>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

class QSslError;
class QWebSocket;

namespace orvane {

class JsonDocument;
class JsonView;

// Largest LAN message taken or sent, in UTF-8 bytes.
inline constexpr qsizetype kLanMaxMessageBytes = 2359296;

// A text message ready for the peer socket, with its size in UTF-8.
struct LanMessage {
    qsizetype utf8Bytes = 0;
    QString text;
};

// A project state received over the LAN channel: the cloud baseline's fields with the transport's
// ("references", "transport_id", "stream_seq", "transport_mode" "lan"), and the applied document.
// The document stays in its text form: Qt's tree of a 2 MiB project costs tens of milliseconds.
struct LanReceivedState {
    QJsonObject fields; // everything but "document"
    LanProjectDocument document;

    // The whole state, "document" included as Qt's tree.
    QJsonObject toJsonObject() const;
};

// A project document the channel holds: from a cloud state as Qt's tree, from frames as text.
// The text form of a tree is made only when first asked for.
class LanHeldDocument {
public:
    LanHeldDocument() = default;
    explicit LanHeldDocument(QJsonObject tree) : tree_(std::move(tree)) {}
    explicit LanHeldDocument(LanProjectDocument text) : text_(std::move(text)), hasText_(true) {}

    bool isEmpty() const;
    const LanProjectDocument& text() const;

private:
    QJsonObject tree_;
    mutable LanProjectDocument text_;
    mutable bool hasText_ = false;
};

// The direct channel between the editor and the viewer of one interconnect connection on the
// local network: a TLS WebSocket that the viewer listens for and the editor dials, pinned to the
// certificate the viewer advertised, opened and kept alive only while the cloud interop service
// grants a route for it. It carries the project as numbered snapshots and patches, one frame in
// flight. Any failure closes it; the cloud relay takes over. GUI thread only.
class LanSyncController : public QObject {
    Q_OBJECT

public:
    // The production network policy.
    explicit LanSyncController(InteropRequestFunction requestFunction, QObject* parent = nullptr);
    LanSyncController(InteropRequestFunction requestFunction, LanNetworkPolicy policy, QObject* parent = nullptr);
    ~LanSyncController() override;

    // Nothing listens before this is called with a registered endpoint and `enabled`.
    void configure(const QString& endpointId, bool enabled);
    void setConnection(const QString& connectionId, bool editor);
    void setBaseline(const QJsonObject& state);
    void negotiate();
    // Editor: sends the next snapshot or patch; false when the channel cannot take it.
    bool publish(const LanProjectDocument& document, const QJsonArray& references);
    bool publish(const QJsonObject& document, const QJsonArray& references);
    // Editor: hands the latest project (a state body) back to the cloud relay.
    void fallback(const QJsonObject& body, InteropCompletion done);
    void reset();

    bool holdsDirectState() const;
    bool isDirectActive() const;
    // A frame waits for its acknowledgement.
    bool isAwaitingAck() const { return !inFlightFrame_.isEmpty(); }
    // Editor: the peer has taken no snapshot of this channel's stream yet (a new channel, or one
    // it asked to start again), so it shows nothing sent over it; the next publication is one.
    bool awaitsSnapshot() const { return snapshotRequired_; }
    QString transportStatusText() const;

Q_SIGNALS:
    void changed();
    void stateReceived(const orvane::LanReceivedState& state);
    void publicationAcknowledged();
    // Editor: the viewer holds the document just published: it acknowledged its frame, or had
    // acknowledged that same document before, so nothing was sent.
    void peerHoldsPublication();
    void resyncRequested();
    void fallbackRequired();
    // The peer stopped answering (no ack, no pong): the network here may be gone as well.
    void peerFellSilent();
    void statusChanged(const QString& text);

private:
    friend class LanSyncControllerTestAccess;

    // A QElapsedTimer on the policy's clock.
    class Stopwatch {
    public:
        bool isValid() const { return start_ >= 0; }
        void start(qint64 now) { start_ = now; }
        void invalidate() { start_ = -1; }
        qint64 elapsed(qint64 now) const { return now - start_; }

    private:
        qint64 start_ = -1;
    };

    using Completion = std::function<void(const CloudResponse&)>;

    qint64 now() const { return policy_.clock(); }
    void cloudRequest(const QByteArray& method, const QString& path, const QJsonObject& body, Completion completion);
    QString transportPath(const char* action = "") const;

    void onIdentityReady(const LanTlsIdentity& identity);
    void advertise();
    void onNegotiated(const CloudResponse& response);
    void dial(const QJsonObject& candidate);
    void onDialTlsErrors(QWebSocket* socket, const QList<QSslError>& errors);
    void onDialConnected(QWebSocket* socket);
    void onIncomingConnection();
    void attachPeer(QWebSocket* socket, bool dialer);
    void closePeer();
    void dropFrameInFlight();
    // What a reset and a change of connection both forget.
    void forgetConnectionState();
    bool applyRoute(const QJsonObject& route);
    void renew();
    void watchExpiry();
    // A timer started on `clock` to fire after `dueMs` fires this late: this thread was busy.
    bool cameLate(const QElapsedTimer& clock, qint64 dueMs) const;
    void failDirect(const QString& reason);

    // Frames.
    void onTextMessage(const QString& message);
    void receiveText(const QByteArray& utf8);
    QJsonObject makeFrame(const QString& type) const;
    // The envelope of `type` with `members`, as text: what QJsonDocument writes of makeFrame's
    // object with those members, without building it.
    QByteArray frameText(std::string_view type, std::initializer_list<LanFrameMember> members) const;
    // The envelope's members for the current connection and route, remade when either changed.
    struct Envelope;
    const Envelope& envelope() const;
    bool acceptsFrame(const JsonView& frame) const;
    bool sendFrame(const QJsonObject& frame);
    bool sendFrameText(const QByteArray& text);
    // Whether a message of that many UTF-8 bytes may be sent now; fails the channel when it is
    // over the limits.
    bool maySend(qsizetype utf8Bytes);
    void authorize(const JsonView& hello);
    void sendAuthorized();
    void receiveDocument(const QByteArray& utf8, const std::shared_ptr<const JsonDocument>& parsed,
                         const JsonView& frame, bool snapshot);
    void acknowledge(const JsonView& frame);
    void sendResync();
    void receiveProbe(const JsonView& frame, bool ping);
    void receiveEditorFrame(const JsonView& frame, std::string_view type);
    void sendPing();

    InteropRequestFunction requestFunction_;
    LanNetworkPolicy policy_;
    QWebSocketServer server_;
    QPointer<QWebSocket> peer_;
    LanTlsIdentity identity_;
    const QObject* identityWatcher_ = nullptr; // the generation whose identity is awaited
    QTimer negotiationTimer_;
    QTimer advertiseTimer_;
    QTimer renewTimer_;
    QTimer expiryTimer_;
    QTimer handshakeTimer_;
    QTimer ackTimer_;
    Stopwatch ticketClock_;
    Stopwatch pingClock_;
    Stopwatch lastPingClock_; // since the last ping went out
    Stopwatch heardClock_;    // since the peer last sent anything
    QElapsedTimer watchClock_; // since the expiry watch last ran
    QElapsedTimer ackClock_;   // since the acknowledgement time-out started
    QString endpointId_;
    QString connectionId_;
    QString offeredTicket_;
    QString expectedCertificateSha256_;
    QString pendingPingId_;
    QString dialledCandidateId_;
    QSet<QString> triedCandidates_;
    QSet<QString> failedCandidates_; // dialled and failed on this connection
    Stopwatch triedClock_;
    QJsonObject route_;    // without its ticket
    QJsonObject baseline_; // the cloud state the channel is authorised against
    LanHeldDocument document_; // viewer: applied last; editor: acknowledged last
    LanProjectDocument inFlightDocument_;
    QJsonObject inFlightFrame_; // the frame awaiting its ack, without its document or operations
    QJsonArray references_;
    QHash<QString, QByteArray> commandDigests_;
    qint64 generation_ = 0;
    qint64 peerGeneration_ = 0;
    qint64 ackedStreamSeq_ = 0;
    qint64 appliedStreamSeq_ = 0;
    qint64 ticketRemainingMs_ = 0;
    qint64 rttMs_ = -1;
    bool enabled_ = false;
    bool identityPending_ = false;
    bool negotiating_ = false;
    bool offering_ = false;
    bool verifying_ = false;
    bool editor_ = false;
    bool authorized_ = false;
    bool dialer_ = false;
    bool authorizedFrameReceived_ = false;
    bool snapshotRequired_ = true;
    bool ackExtended_ = false; // the frame in flight was given its time once more
    mutable std::unique_ptr<Envelope> envelope_;
};

} // namespace orvane

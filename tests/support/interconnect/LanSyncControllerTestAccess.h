/*
 * Gives tests a static way into a LanSyncController: some functions run a step that a timer would
 * otherwise start, some build or send frames, and the rest read members. It keeps no state of its
 * own, so every effect lands in the controller passed in. Frames can go out as a JSON object or as
 * ready text, the latter letting a test decide the exact bytes.
 */
#pragma once

#include "interconnect/LanSyncController.h"

#include <QJsonDocument>
#include <QWebSocket>

namespace orvane {

// The steps and members of the LAN channel that tests drive or read directly, instead of waiting
// for the timers that run them.
class LanSyncControllerTestAccess {
public:
    using Controller = LanSyncController;

    static void advertise(Controller& c) { c.advertise(); }
    static void renew(Controller& c) { c.renew(); }
    static void watchExpiry(Controller& c) { c.watchExpiry(); }
    static bool sendFrame(Controller& c, const QJsonObject& frame) { return c.sendFrame(frame); }
    static bool sendFrameText(Controller& c, const QByteArray& text) { return c.sendFrameText(text); }
    static QJsonObject makeFrame(const Controller& c, const QString& type) { return c.makeFrame(type); }
    // The text of a ping as the keep-alive writes it, with a member "padding" whose value is the
    // JSON text `padding` (none when empty).
    static QByteArray pingText(const Controller& c, const QString& pingId, const QByteArray& padding = {})
    {
        // Member values are inserted as JSON text, so the id is converted to a JSON string first.
        // `padding` is not converted: a caller who wants a string must include its quotes.
        const QByteArray id = lanStringText(pingId.toStdString());
        return c.frameText("ping", {{"padding", padding}, {"ping_id", id}});
    }
    // Sends that ping, as the keep-alive does.
    static void sendPing(Controller& c, const QByteArray& padding = {})
    {
        // The id is recorded and the clock started before the frame goes out, so the controller
        // already counts the ping as pending when an answer arrives. The text must carry this same
        // id.
        c.pendingPingId_ = newCanonicalUuid();
        c.pingClock_.start(c.now());
        c.sendFrameText(pingText(c, c.pendingPingId_, padding));
    }
    static QByteArray frameText(const Controller& c, std::string_view type,
                                std::initializer_list<LanFrameMember> members)
    {
        return c.frameText(type, members);
    }
    // Only sets the flag; nothing is sent by this call.
    static void requireSnapshot(Controller& c) { c.snapshotRequired_ = true; }

    static QWebSocket* peer(const Controller& c) { return c.peer_; }
    static bool pendingPing(const Controller& c) { return !c.pendingPingId_.isEmpty(); }
    static bool isListening(const Controller& c) { return c.server_.isListening(); }
    static QHostAddress listenAddress(const Controller& c) { return c.server_.serverAddress(); }
    static quint16 port(const Controller& c) { return c.server_.serverPort(); }
    static QString fingerprint(const Controller& c) { return c.identity_.fingerprint(); }
    static bool isAuthorized(const Controller& c) { return c.authorized_; }
    static bool isPendingPing(const Controller& c) { return !c.pendingPingId_.isEmpty(); }
    static bool isNegotiating(const Controller& c) { return c.negotiating_; }
    // A reference to the controller's own member, which changes as the channel runs; copy it to
    // compare the frame before and after a step. The same holds for route(), triedCandidates() and
    // policy().
    static const QJsonObject& inFlightFrame(const Controller& c) { return c.inFlightFrame_; }
    // The frame in flight was given more time because its time-out came late.
    static bool ackExtended(const Controller& c) { return c.ackExtended_; }
    static qint64 ticketRemainingMs(const Controller& c) { return c.ticketRemainingMs_; }
    static qint64 ackedStreamSeq(const Controller& c) { return c.ackedStreamSeq_; }
    static qint64 appliedStreamSeq(const Controller& c) { return c.appliedStreamSeq_; }
    static qint64 rttMs(const Controller& c) { return c.rttMs_; }
    static const QJsonObject& route(const Controller& c) { return c.route_; }
    static const QSet<QString>& triedCandidates(const Controller& c) { return c.triedCandidates_; }
    static const LanNetworkPolicy& policy(const Controller& c) { return c.policy_; }
    // Intervals are in milliseconds. timers() fills this by position, so the order of the members
    // here and of the values there must stay the same, or a test would silently read one timer's
    // interval as another's.
    struct TimerIntervals {
        int negotiation, advertise, renew, expiry, handshake, ack;
        bool handshakeSingle, ackSingle;
    };
    static TimerIntervals timers(const Controller& c)
    {
        return {c.negotiationTimer_.interval(), c.advertiseTimer_.interval(), c.renewTimer_.interval(),
                c.expiryTimer_.interval(),      c.handshakeTimer_.interval(), c.ackTimer_.interval(),
                c.handshakeTimer_.isSingleShot(), c.ackTimer_.isSingleShot()};
    }
    // True only when all four settings match: the name, TLS mode, at most 2 pending connections
    // and a handshake limit of 5000 ms. Changing one of them in the controller means changing it
    // here too.
    static bool isServerConfigured(const Controller& c)
    {
        return c.server_.serverName() == QLatin1String("Orvane LAN")
               && c.server_.secureMode() == QWebSocketServer::SecureMode && c.server_.maxPendingConnections() == 2
               && c.server_.handshakeTimeoutMS() == 5000;
    }
};

} // namespace orvane

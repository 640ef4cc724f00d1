// The LAN channel between two controllers on 127.0.0.1 through the in-process broker: the
// handshake, the snapshot and patch stream, the status line, the trace, the route lifetime, and
// failures with the fallback to the cloud relay.

#include "interconnect/LanSyncController.h"

#include "interconnect/LanProjectCodec.h"
#include "support/WaitFor.h"
#include "support/interconnect/LanChannelPair.h"
#include "support/interconnect/LanSyncControllerTestAccess.h"
#include "support/interconnect/RogueLanPeers.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

namespace orvane {
namespace {

using Access = LanSyncControllerTestAccess;
using test::FakeLanBroker;
using test::LanCall;
using test::LanChannelPair;

QLatin1String key(const char* name)
{
    return QLatin1String(name);
}

// The status texts one controller emitted.
class StatusLog {
public:
    explicit StatusLog(LanSyncController& controller)
    {
        QObject::connect(&controller, &LanSyncController::statusChanged,
                         [this](const QString& text) { texts.append(text); });
    }
    // Fails naming what was said instead.
    ::testing::AssertionResult waitFor(const QString& text) const
    {
        if (test::waitFor([&] { return texts.contains(text); }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "said instead: [" << texts.join(QStringLiteral(" | ")).toStdString() << "]";
    }
    QStringList texts;
};

// One transport poll, to its answer.
void negotiateNow(LanSyncController& controller)
{
    controller.negotiate();
    ASSERT_TRUE(test::waitFor([&] { return !Access::isNegotiating(controller); }));
}

// The states a viewer handed on.
class ReceivedLog {
public:
    explicit ReceivedLog(LanSyncController& viewer)
    {
        QObject::connect(&viewer, &LanSyncController::stateReceived,
                         [this](const LanReceivedState& state) { states.push_back(state); });
    }
    std::vector<LanReceivedState> states;
};

// Publishes and waits for the acknowledgement.
bool publishAcknowledged(LanSyncController& editor, const LanProjectDocument& document)
{
    QSignalSpy acknowledged(&editor, &LanSyncController::publicationAcknowledged);
    return editor.publish(document, {}) && test::waitFor([&] { return acknowledged.count() == 1; });
}

TEST(LanChannel, TheViewerAdvertisesTheEditorDialsAndAStreamOfSnapshotAndPatchesFollows)
{
    // The viewer makes its identity with the real key generation, as the program does.
    LanChannelPair pair({}, {}, LanNetworkPolicy::production().identitySource);
    FakeLanBroker& broker = pair.broker;
    ASSERT_TRUE(pair.listen());
    ASSERT_TRUE(Access::isListening(pair.viewer));
    EXPECT_EQ(Access::listenAddress(pair.viewer), QHostAddress(QHostAddress::LocalHost));

    std::optional<QJsonArray> advertised;
    for (const test::LanBrokerRequest& request : broker.requests(LanCall::Advertise))
        if (request.caller == broker.viewerId())
            advertised = request.body.value(key("candidates")).toArray();
    ASSERT_TRUE(advertised.has_value());
    ASSERT_EQ(advertised->size(), 1);
    const QJsonObject candidate = advertised->at(0).toObject();
    EXPECT_EQ(candidate.keys(), (QStringList{"address", "certificate_sha256", "port"}));
    EXPECT_EQ(candidate.value(key("address")).toString(), "127.0.0.1");
    EXPECT_GE(candidate.value(key("port")).toInt(), 1024);
    EXPECT_EQ(candidate.value(key("port")).toInt(), Access::port(pair.viewer));
    EXPECT_EQ(candidate.value(key("certificate_sha256")).toString(), Access::fingerprint(pair.viewer));
    EXPECT_NE(Access::fingerprint(pair.viewer), test::premadeLanIdentity(1).fingerprint());

    QSignalSpy editorAcknowledged(&pair.editor, &LanSyncController::publicationAcknowledged);
    ASSERT_TRUE(pair.open());
    EXPECT_EQ(editorAcknowledged.count(), 1); // the handshake asks the owner to publish
    const auto offers = broker.requests(LanCall::Offer);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].caller, broker.editorId());
    EXPECT_EQ(offers[0].body.value(key("candidate_id")).toString(),
              broker.listedCandidates(broker.editorId()).at(0).toObject().value(key("id")).toString());
    EXPECT_EQ(offers[0].body.value(key("base_revision")).toInt(), 4);
    EXPECT_TRUE(isCanonicalUuid(offers[0].body.value(key("command_id")).toString()));
    EXPECT_EQ(broker.requests(LanCall::Verify).size(), 1u);
    EXPECT_TRUE(pair.editor.holdsDirectState());
    EXPECT_EQ(pair.editor.transportStatusText(), "局域网直连");

    ReceivedLog received(pair.viewer);
    const LanProjectDocument first = test::lanProject(3, 1);
    ASSERT_TRUE(pair.editor.publish(first, {}));
    EXPECT_EQ(Access::inFlightFrame(pair.editor).value(key("type")).toString(), "snapshot");
    EXPECT_EQ(Access::inFlightFrame(pair.editor).value(key("stream_seq")).toInt(), 1);
    EXPECT_TRUE(pair.editor.isAwaitingAck());
    EXPECT_FALSE(pair.editor.publish(first, {})); // one frame in flight
    ASSERT_TRUE(test::waitFor([&] { return editorAcknowledged.count() == 2; }));
    EXPECT_EQ(Access::ackedStreamSeq(pair.editor), 1);
    ASSERT_EQ(received.states.size(), 1u);

    const LanProjectDocument second = test::lanProject(3, 2);
    ASSERT_TRUE(pair.editor.publish(second, {}));
    const QJsonObject patch = Access::inFlightFrame(pair.editor);
    EXPECT_EQ(patch.value(key("type")).toString(), "patch");
    EXPECT_EQ(patch.value(key("stream_seq")).toInt(), 2);
    EXPECT_EQ(patch.value(key("base_stream_seq")).toInt(), 1);
    ASSERT_TRUE(test::waitFor([&] { return editorAcknowledged.count() == 3; }));
    ASSERT_EQ(received.states.size(), 2u);
    const LanReceivedState& state = received.states.back();
    EXPECT_EQ(state.fields.value(key("transport_mode")).toString(), "lan");
    EXPECT_EQ(state.fields.value(key("stream_seq")).toInt(), 2);
    EXPECT_EQ(state.fields.value(key("transport_id")), broker.route().value(key("transport_id")));
    EXPECT_EQ(state.fields.value(key("revision")).toInt(), 4);
    EXPECT_FALSE(state.fields.contains(key("document")));
    EXPECT_EQ(state.document, second);
    EXPECT_EQ(state.toJsonObject().value(key("document")).toObject(), second.toJsonObject());

    // Nothing changed: nothing is sent, and the owner hears so at once.
    ASSERT_TRUE(pair.editor.publish(second, {}));
    EXPECT_EQ(editorAcknowledged.count(), 4);
    EXPECT_FALSE(pair.editor.isAwaitingAck());
    // Other references than the authorised ones go the cloud way.
    EXPECT_FALSE(pair.editor.publish(first, QJsonArray{QJsonObject{{"asset_id", "x"}}}));
    // The viewer never publishes.
    EXPECT_FALSE(pair.viewer.publish(first, {}));

    // The keep-alive's latency probe, and the renewal.
    Access::renew(pair.editor);
    ASSERT_TRUE(test::waitFor([&] { return Access::rttMs(pair.editor) >= 0; }));
    static const QRegularExpression withRtt(QStringLiteral("^局域网直连 · RTT [0-9]+ ms$"));
    EXPECT_TRUE(withRtt.match(pair.editor.transportStatusText()).hasMatch())
        << pair.editor.transportStatusText().toStdString();
    EXPECT_TRUE(test::waitFor([&] { return broker.requests(LanCall::Renew).size() == 1; }));
    EXPECT_TRUE(pair.editor.isDirectActive());
}

// A pulled cable closes no socket: a peer that stops answering the keep-alive is given up after
// its time-out, and the editor holding the project hands it back to the relay.
TEST(LanChannel, APeerThatStopsAnsweringTheKeepAliveIsGivenUp)
{
    test::ManualClock clock;
    LanIntervals intervals;
    // The silent viewer hears nothing either, so its own ping goes unanswered too: with the same
    // time-out it could give up first and close the channel, and the editor would be told of a
    // closed channel instead of finding its peer silent. Silent as behind a pulled cable, it sends
    // no ping of its own either: anything it sent would show it is still there.
    LanIntervals patientViewer = intervals;
    patientViewer.keepAliveMs = 10 * intervals.keepAliveTimeoutMs;
    patientViewer.keepAliveTimeoutMs = 10 * intervals.keepAliveTimeoutMs;
    LanChannelPair pair(intervals, clock.function(), {}, patientViewer);
    ASSERT_TRUE(pair.listenAndOpen());
    ASSERT_TRUE(publishAcknowledged(pair.editor, test::lanProject(3, 1)));
    // Answers come while the viewer reads its socket; the first probe goes a period after the
    // keep-alive first looked.
    ASSERT_TRUE(test::waitFor([&] {
        clock.advance(intervals.keepAliveMs);
        test::waitFor([] { return false; }, 300);
        return Access::rttMs(pair.editor) >= 0;
    }));
    EXPECT_TRUE(pair.editor.transportStatusText().startsWith(QStringLiteral("局域网直连")));

    StatusLog status(pair.editor);
    QSignalSpy fallbackRequired(&pair.editor, &LanSyncController::fallbackRequired);
    QObject::disconnect(Access::peer(pair.viewer), &QWebSocket::textMessageReceived, nullptr, nullptr);
    clock.advance(intervals.keepAliveMs);
    // The next ping goes out and nothing answers it; until its time-out the channel stands.
    ASSERT_TRUE(test::waitFor([&] { return Access::pendingPing(pair.editor); }));
    clock.advance(intervals.keepAliveTimeoutMs - 1);
    test::waitFor([] { return false; }, 600);
    EXPECT_TRUE(pair.editor.isDirectActive());
    EXPECT_EQ(fallbackRequired.count(), 0);
    clock.advance(1);
    ASSERT_TRUE(status.waitFor(QStringLiteral("局域网无响应，正在检查网络…")));
    EXPECT_FALSE(pair.editor.isDirectActive());
    EXPECT_EQ(fallbackRequired.count(), 1);
    EXPECT_EQ(pair.editor.transportStatusText(), "同步暂停 · 正在恢复最新工程到 Cloud");
}

// The keep-alive gives a peer up quickly, so it takes care to give up only a silent one: a peer
// that sends anything answers, and so does a pong that waited unread while this side was busy.
TEST(LanChannel, APeerThatStillSendsOrThatThisSideWasTooBusyToHearIsKept)
{
    {
        test::ManualClock clock;
        LanIntervals intervals;
        // The editor reads nothing below, so its own ping stays unanswered: it waits long.
        LanIntervals patientEditor = intervals;
        patientEditor.keepAliveTimeoutMs = 10 * intervals.keepAliveTimeoutMs;
        LanChannelPair pair(patientEditor, clock.function(), {}, intervals);
        ASSERT_TRUE(pair.listenAndOpen());
        ASSERT_TRUE(publishAcknowledged(pair.editor, test::lanProject(3, 1)));
        StatusLog status(pair.viewer);
        QObject::disconnect(Access::peer(pair.editor), &QWebSocket::textMessageReceived, nullptr, nullptr);
        QSignalSpy viewerHeard(Access::peer(pair.viewer), &QWebSocket::textFrameReceived);
        // The viewer's ping goes unanswered...
        ASSERT_TRUE(test::waitFor([&] {
            clock.advance(intervals.keepAliveMs);
            test::waitFor([] { return false; }, 300);
            return Access::pendingPing(pair.viewer);
        }));
        // ...but just before its time-out the editor sends a frame of its own.
        clock.advance(intervals.keepAliveTimeoutMs - 1);
        viewerHeard.clear();
        Access::sendPing(pair.editor);
        ASSERT_TRUE(test::waitFor([&] { return viewerHeard.count() > 0; }));
        clock.advance(intervals.keepAliveTimeoutMs - 1);
        test::waitFor([] { return false; }, 600);
        EXPECT_TRUE(pair.viewer.isDirectActive()) << status.texts.join(QStringLiteral(" | ")).toStdString();
        // Silent for the whole time-out since then: given up.
        clock.advance(1);
        EXPECT_TRUE(status.waitFor(QStringLiteral("局域网无响应，正在检查网络…")));
        EXPECT_FALSE(pair.viewer.isDirectActive());
    }
    {
        // Both ends share this thread: while it sleeps, neither reads what the other sent.
        LanChannelPair pair;
        ASSERT_TRUE(pair.listenAndOpen());
        ASSERT_TRUE(publishAcknowledged(pair.editor, test::lanProject(3, 1)));
        StatusLog status(pair.editor);
        const LanIntervals intervals = Access::policy(pair.editor).intervals;
        QSignalSpy acknowledged(&pair.editor, &LanSyncController::publicationAcknowledged);
        ASSERT_TRUE(pair.editor.publish(test::lanProject(3, 2), {}));
        QThread::msleep(static_cast<unsigned long>(2 * intervals.ackTimeoutMs));
        ASSERT_TRUE(test::waitFor([&] { return acknowledged.count() == 1; }))
            << status.texts.join(QStringLiteral(" | ")).toStdString();
        // The same for the keep-alive's ping.
        Access::sendPing(pair.editor);
        QThread::msleep(static_cast<unsigned long>(2 * intervals.keepAliveTimeoutMs));
        test::waitFor([] { return false; }, 1000);
        EXPECT_TRUE(pair.editor.isDirectActive()) << status.texts.join(QStringLiteral(" | ")).toStdString();
        EXPECT_FALSE(Access::pendingPing(pair.editor));
    }
}

// A frame whose peer is gone, its ack time-out come late because this thread was busy: the
// channel reads what has arrived meanwhile and then gives the peer up, rather than waiting a
// whole time-out more for an ack that did not come.
TEST(LanChannel, ALateAckTimeOutWaitsOnlyForWhatArrivedMeanwhile)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listenAndOpen());
    ASSERT_TRUE(publishAcknowledged(pair.editor, test::lanProject(3, 1)));
    const LanIntervals intervals = Access::policy(pair.editor).intervals;
    QSignalSpy fallbackRequired(&pair.editor, &LanSyncController::fallbackRequired);
    // The viewer reads nothing more: no ack comes.
    QObject::disconnect(Access::peer(pair.viewer), &QWebSocket::textMessageReceived, nullptr, nullptr);
    ASSERT_TRUE(pair.editor.publish(test::lanProject(3, 2), {}));
    const int due = Access::timers(pair.editor).ack;
    QThread::msleep(static_cast<unsigned long>(due + 4 * intervals.expiryWatchMs));
    ASSERT_TRUE(test::waitFor([&] { return Access::ackExtended(pair.editor) || fallbackRequired.count() > 0; }));
    ASSERT_EQ(fallbackRequired.count(), 0);
    EXPECT_EQ(Access::timers(pair.editor).ack, intervals.expiryWatchMs);
    ASSERT_TRUE(test::waitFor([&] { return fallbackRequired.count() == 1; }));
    EXPECT_FALSE(pair.editor.isDirectActive());
}

TEST(LanChannel, ASnapshotAndItsAckAtTheLiveSyncBoundCrossTheChannel)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listenAndOpen());
    ReceivedLog received(pair.viewer);
    const LanProjectDocument large = test::lanProject(13'000);
    ASSERT_GT(large.compactJson().size(), 1'900'000);
    ASSERT_LE(large.compactJson().size(), kLanSnapshotMaxBytes);
    ASSERT_TRUE(publishAcknowledged(pair.editor, large));
    ASSERT_EQ(received.states.size(), 1u);
    EXPECT_EQ(received.states[0].document, large);

    // One lamp moved: a patch.
    const LanProjectDocument moved = test::lanProject(13'000, 1);
    ASSERT_TRUE(pair.editor.publish(moved, {}));
    EXPECT_EQ(Access::inFlightFrame(pair.editor).value(key("type")).toString(), "patch");
    ASSERT_TRUE(test::waitFor([&] { return received.states.size() == 2; }));
    EXPECT_EQ(received.states[1].document, moved);
}

TEST(LanChannel, TheTraceNamesTheStepsAndNeverTheTicket)
{
    static QStringList lines;
    lines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { lines.append(text); });
    qputenv("ORVANE_LAN_TRACE", "");
    LanChannelPair pair;
    const bool opened = pair.listenAndOpen();
    qunsetenv("ORVANE_LAN_TRACE");
    // Nothing is written once the variable is gone.
    const qsizetype written = lines.size();
    pair.editor.reset();
    const bool viewerFailed = test::waitFor([&] { return Access::peer(pair.viewer) == nullptr; });
    const qsizetype writtenAfter = lines.size();
    qInstallMessageHandler(previous);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(viewerFailed);
    EXPECT_EQ(writtenAfter, written);

    const int port = Access::port(pair.viewer);
    for (const QString& expected :
         {QStringLiteral("LAN listening port=%1").arg(port), QStringLiteral("LAN offered ticket_present=1"),
          QStringLiteral("LAN dialing address=127.0.0.1 port=%1").arg(port),
          QStringLiteral("LAN dial TLS errors=2 certificate_present=1"), QStringLiteral("LAN dial TLS connected"),
          QStringLiteral("LAN incoming path=/lan/v1/sync/ selected=1 editor=0 occupied=0"),
          QStringLiteral("LAN hello received"), QStringLiteral("LAN listener baseline received"),
          QStringLiteral("LAN Cloud verify status=200"), QStringLiteral("LAN peer socket state=3")})
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString();
    const auto verifies = pair.broker.requests(LanCall::Verify);
    ASSERT_EQ(verifies.size(), 1u);
    const QString ticket = verifies[0].body.value(key("ticket")).toString();
    ASSERT_FALSE(ticket.isEmpty());
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(ticket)) << line.toStdString();
}

TEST(LanChannel, TheRouteIsTrustedAtMostThirtySecondsAndNotAtAllWhenItsLifetimeIsGone)
{
    test::ManualClock clock;
    LanChannelPair pair({}, clock.function());
    pair.broker.setExpiresIn(45);
    ASSERT_TRUE(pair.listenAndOpen());
    EXPECT_EQ(Access::ticketRemainingMs(pair.editor), 30000); // the clock did not move
    EXPECT_EQ(Access::ticketRemainingMs(pair.viewer), 30000);

    // The watch fails the channel once the lifetime has run, not before.
    clock.advance(29999);
    Access::watchExpiry(pair.viewer);
    EXPECT_TRUE(pair.viewer.isDirectActive());
    StatusLog viewerStatus(pair.viewer);
    clock.advance(1);
    EXPECT_FALSE(pair.viewer.isDirectActive());
    Access::watchExpiry(pair.viewer);
    EXPECT_EQ(viewerStatus.texts, QStringList{"局域网授权到期，同步暂停。"});

    // A renewal that grants nothing ends direct frames at once, before any watch.
    clock.advance(-30000);
    pair.broker.setExpiresIn(-5);
    Access::renew(pair.editor);
    ASSERT_TRUE(test::waitFor([&] { return Access::ticketRemainingMs(pair.editor) == 0; }));
    EXPECT_FALSE(pair.editor.isDirectActive());
    EXPECT_FALSE(pair.editor.publish(test::lanProject(3, 1), {}));
}

TEST(LanChannel, ALostViewerFailsTheEditorWhichFallsBackWithTheRoutesValues)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listenAndOpen());
    const LanProjectDocument published = test::lanProject(3, 1);
    ASSERT_TRUE(publishAcknowledged(pair.editor, published));
    const QJsonObject route = pair.broker.route();

    StatusLog status(pair.editor);
    QSignalSpy fallbackRequired(&pair.editor, &LanSyncController::fallbackRequired);
    Access::peer(pair.viewer)->abort();
    ASSERT_TRUE(test::waitFor([&] { return fallbackRequired.count() == 1; }));
    ASSERT_EQ(status.texts.size(), 1);
    EXPECT_TRUE(status.texts[0] == "局域网已断开，正在恢复 Cloud。" || status.texts[0] == "局域网不可达，保留最新工程。")
        << status.texts[0].toStdString();
    EXPECT_FALSE(pair.editor.isDirectActive());
    EXPECT_TRUE(pair.editor.holdsDirectState());
    EXPECT_EQ(pair.editor.transportStatusText(), "同步暂停 · 正在恢复最新工程到 Cloud");

    // A poll that finds the route still held asks again.
    negotiateNow(pair.editor);
    EXPECT_EQ(fallbackRequired.count(), 2);

    std::optional<CloudResponse> viewerAnswer;
    pair.viewer.fallback({}, [&](const CloudResponse& response) { viewerAnswer = response; });
    ASSERT_TRUE(viewerAnswer.has_value()); // at once
    EXPECT_EQ(viewerAnswer->status, 409);
    EXPECT_EQ(viewerAnswer->error, "需要当前编辑端恢复最新工程。");

    const QJsonObject body{{"document", published.toJsonObject()},
                           {"references", QJsonArray()},
                           {"base_revision", 99},
                           {"epoch", 99},
                           {"workspace_id", "mine"},
                           {"stream_seq", 99}};
    std::optional<CloudResponse> answer;
    pair.editor.fallback(body, [&](const CloudResponse& response) { answer = response; });
    ASSERT_TRUE(test::waitFor([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->isSuccess());
    const auto fallbacks = pair.broker.requests(LanCall::Fallback);
    ASSERT_EQ(fallbacks.size(), 1u);
    const QJsonObject& sent = fallbacks[0].body;
    EXPECT_EQ(sent.value(key("transport_id")), route.value(key("transport_id")));
    EXPECT_EQ(sent.value(key("stream_seq")).toInt(), 1);
    EXPECT_EQ(sent.value(key("base_revision")).toInt(), 4);
    EXPECT_EQ(sent.value(key("epoch")).toInt(), 2);
    EXPECT_EQ(sent.value(key("workspace_id")), route.value(key("workspace_id")));
    EXPECT_EQ(sent.value(key("document")).toObject(), published.toJsonObject());
    EXPECT_FALSE(pair.editor.holdsDirectState());
    EXPECT_EQ(pair.editor.transportStatusText(), "Cloud 中转");
    EXPECT_EQ(Access::ackedStreamSeq(pair.editor), 0);

    // The route is gone now: another fallback is refused at once.
    answer.reset();
    pair.editor.fallback(body, [&](const CloudResponse& response) { answer = response; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 409);
}

TEST(LanChannel, AFallbackAnswerIsDroppedWhenTheConnectionChangedMeanwhile)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listenAndOpen());
    pair.broker.hold(LanCall::Fallback);
    bool completed = false;
    pair.editor.fallback({}, [&](const CloudResponse&) { completed = true; });
    pair.editor.setConnection({}, true);
    pair.broker.release(LanCall::Fallback);
    ASSERT_TRUE(test::waitFor([&] { return pair.broker.requests(LanCall::Fallback).size() == 1; }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(completed);
}

TEST(LanChannel, TheServiceEndsTheChannelByItsAnswers)
{
    struct Case {
        const char* name;
        std::function<void(LanChannelPair&)> act;
        QString text;
        bool asksFallback; // the advertising refusal only closes the peer and tells the status
    };
    const Case cases[] = {
        {"poll under another transport",
         [](LanChannelPair& pair) {
             pair.broker.swapTransportId();
             pair.editor.negotiate();
         },
         QStringLiteral("局域网通道已变化，同步暂停。"), true},
        {"poll refused",
         [](LanChannelPair& pair) {
             pair.broker.failWith(LanCall::Negotiate, 403);
             pair.editor.negotiate();
         },
         QStringLiteral("局域网连接权限已失效。"), true},
        {"route awaiting resync",
         [](LanChannelPair& pair) {
             pair.broker.setRouteStatus(QStringLiteral("resync_required"));
             pair.editor.negotiate();
         },
         QStringLiteral("局域网授权已到期。"), true},
        {"renewal revoked",
         [](LanChannelPair& pair) {
             pair.broker.failWith(LanCall::Renew, 410);
             Access::renew(pair.editor);
         },
         QStringLiteral("局域网授权已撤销或到期。"), true},
        {"advertising revoked",
         [](LanChannelPair& pair) {
             pair.broker.failWith(LanCall::Advertise, 403);
             Access::advertise(pair.editor);
         },
         QStringLiteral("局域网授权已撤销。"), false},
    };
    for (const Case& c : cases) {
        LanChannelPair pair;
        ASSERT_TRUE(pair.listenAndOpen()) << c.name;
        StatusLog status(pair.editor);
        QSignalSpy fallbackRequired(&pair.editor, &LanSyncController::fallbackRequired);
        c.act(pair);
        EXPECT_TRUE(status.waitFor(c.text)) << c.name;
        EXPECT_EQ(status.texts, QStringList{c.text}) << c.name;
        EXPECT_FALSE(pair.editor.isDirectActive()) << c.name;
        EXPECT_EQ(Access::peer(pair.editor), nullptr) << c.name;
        EXPECT_TRUE(test::waitFor([&] { return !pair.viewer.isDirectActive(); })) << c.name;
        EXPECT_EQ(fallbackRequired.count(), c.asksFallback ? 1 : 0) << c.name;
    }
}

TEST(LanChannel, AFrameOverTheLimitIsNotSent)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listenAndOpen());
    StatusLog status(pair.editor);
    QByteArray text = "{\"padding\":\"";
    text += QByteArray(kLanMaxMessageBytes + 1 - text.size() - 2, 'x');
    text += "\"}";
    ASSERT_EQ(text.size(), kLanMaxMessageBytes + 1);
    EXPECT_FALSE(Access::sendFrameText(pair.editor, text));
    EXPECT_EQ(status.texts, QStringList{"局域网发送队列超过限制，同步暂停。"});
    EXPECT_FALSE(pair.editor.isDirectActive());
}

// Frames written straight as text are what Qt writes of the envelope object with those members.
TEST(LanChannel, FramesWrittenAsTextAreQtsTextOfTheEnvelope)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listenAndOpen());
    const QString pingId = newCanonicalUuid();
    struct Case {
        const char* type;
        QJsonObject members;
    };
    const Case cases[] = {
        {"ping", {{"ping_id", pingId}}},
        {"pong", {{"ping_id", pingId}}},
        {"ack", {{"stream_seq", 9007199254740991.0}, {"acked_command_id", pingId}}},
        {"resync", {{"stream_seq", 0}}},
    };
    for (const LanSyncController* side : {&pair.editor, &pair.viewer}) {
        for (const Case& c : cases) {
            std::vector<QByteArray> texts;
            std::vector<std::string> keys;
            for (auto it = c.members.begin(); it != c.members.end(); ++it) {
                keys.push_back(it.key().toStdString());
                texts.push_back(lanValueText(it.value()));
            }
            QByteArray text;
            if (keys.size() == 1)
                text = Access::frameText(*side, c.type, {{keys[0], texts[0]}});
            else
                text = Access::frameText(*side, c.type, {{keys[0], texts[0]}, {keys[1], texts[1]}});
            const QJsonObject parsed = QJsonDocument::fromJson(text).object();
            EXPECT_EQ(QJsonDocument(parsed).toJson(QJsonDocument::Compact), text) << c.type;
            QJsonObject expected = Access::makeFrame(*side, QLatin1String(c.type));
            for (auto it = c.members.begin(); it != c.members.end(); ++it)
                expected.insert(it.key(), it.value());
            EXPECT_TRUE(isCanonicalUuid(parsed.value(key("command_id")).toString())) << c.type;
            expected.insert(QStringLiteral("command_id"), parsed.value(key("command_id")));
            EXPECT_EQ(parsed, expected) << c.type;
        }
    }
    EXPECT_TRUE(pair.editor.isDirectActive());
}

// Skipped for a few seconds only: a cable put back is tried again soon.
TEST(LanChannel, AFailedDialTargetWaitsItsRetryTimeOnTheClock)
{
    test::ManualClock clock;
    FakeLanBroker broker;
    broker.setCloudDocument(test::lanProjectTree(3));
    LanIntervals intervals;
    intervals.negotiateMs = 3'600'000; // the test polls
    LanSyncController editor(broker.requestFunction(broker.editorId()),
                             test::loopbackLanPolicy(test::premadeLanIdentity(0), intervals, clock.function()));
    // A listener whose certificate is not the one listed.
    test::RogueListener listener(test::premadeLanIdentity(2));
    broker.listCandidate(listener.candidate(broker.viewerId(), test::premadeLanIdentity(3).fingerprint()));
    StatusLog status(editor);
    editor.configure(broker.editorId(), true);
    editor.setConnection(broker.connectionId(), true);
    editor.setBaseline(broker.cloudState());
    ASSERT_TRUE(status.waitFor(QStringLiteral("局域网证书指纹不匹配。")));
    EXPECT_EQ(Access::triedCandidates(editor).size(), 1);

    // The service ends the route; the editor takes the state again and polls.
    broker.setRouteStatus(QStringLiteral("closed"));
    negotiateNow(editor);
    EXPECT_FALSE(editor.holdsDirectState());
    const auto offersNow = [&] { return broker.requests(LanCall::Offer).size(); };
    ASSERT_EQ(offersNow(), 1u);
    editor.setBaseline(broker.cloudState());
    negotiateNow(editor);
    EXPECT_EQ(offersNow(), 1u);
    clock.advance(intervals.dialRetryMs - 1);
    negotiateNow(editor);
    EXPECT_EQ(offersNow(), 1u);
    clock.advance(1);
    negotiateNow(editor);
    EXPECT_EQ(offersNow(), 2u);
    // It fails again, as it did: no news for the status line, which the relay's work holds.
    ASSERT_TRUE(test::waitFor([&] { return !Access::peer(editor) && Access::triedCandidates(editor).size() == 1; }));
    test::waitFor([] { return false; }, 300);
    EXPECT_EQ(status.texts, QStringList{QStringLiteral("局域网证书指纹不匹配。")});
}

TEST(LanChannel, OnlyADialableCandidateIsOffered)
{
    FakeLanBroker broker;
    broker.setCloudDocument(test::lanProjectTree(3));
    LanSyncController editor(broker.requestFunction(broker.editorId()),
                             test::loopbackLanPolicy(test::premadeLanIdentity(0)));
    test::RogueListener listener(test::premadeLanIdentity(2));
    const QJsonObject good = listener.candidate(broker.viewerId());
    const auto with = [&](const char* name, const QJsonValue& value) {
        QJsonObject changed = good;
        changed.insert(QLatin1String(name), value);
        changed.insert(QStringLiteral("id"), newCanonicalUuid());
        return changed;
    };
    for (const QJsonObject& refused :
         {with("port", 1023), with("port", 65536), with("protocol", "ws"), with("path", "/lan/v1/sync"),
          with("certificate_sha256", listener.fingerprint().toUpper()), with("endpoint_id", broker.editorId())})
        broker.listCandidate(refused);
    editor.configure(broker.editorId(), true);
    editor.setConnection(broker.connectionId(), true);
    QJsonObject state = broker.cloudState();
    state.insert(QStringLiteral("revision"), 0);
    editor.setBaseline(state); // ignored: no poll follows
    QCoreApplication::processEvents();
    EXPECT_TRUE(broker.requests(LanCall::Negotiate).empty());
    editor.setBaseline(broker.cloudState());
    ASSERT_TRUE(test::waitFor([&] { return !broker.requests(LanCall::Negotiate).empty(); }));
    negotiateNow(editor);
    EXPECT_TRUE(broker.requests(LanCall::Offer).empty());
    EXPECT_EQ(Access::peer(editor), nullptr);

    // A ticket longer than 200 characters: the offered route is dropped and nothing is dialled.
    broker.listCandidate(good);
    broker.setTicketLength(201);
    negotiateNow(editor);
    ASSERT_TRUE(test::waitFor([&] { return broker.requests(LanCall::Offer).size() == 1; }));
    ASSERT_TRUE(test::waitFor([&] { return Access::route(editor).isEmpty(); }));
    EXPECT_EQ(Access::peer(editor), nullptr);
    EXPECT_FALSE(editor.holdsDirectState());

    // The service lets that route lapse; the next offer carries a ticket of 200 characters.
    broker.setRouteStatus(QStringLiteral("closed"));
    broker.setTicketLength(200);
    negotiateNow(editor);
    EXPECT_TRUE(listener.waitForPeer());
    EXPECT_EQ(broker.requests(LanCall::Offer).size(), 2u);
}

TEST(LanChannel, TheListenerStartsWhateverHappensWhileItsIdentityIsMade)
{
    FakeLanBroker broker;
    LanSyncController controller(broker.requestFunction(broker.viewerId()),
                                 test::loopbackLanPolicy(test::premadeLanIdentity(1)));
    // The connection is chosen before the identity arrives.
    controller.configure(broker.viewerId(), true);
    controller.setConnection(broker.connectionId(), false);
    ASSERT_TRUE(test::waitFor([&] { return Access::isListening(controller); }));

    // A reset and a new start for the same endpoint: the first generation's answer is not taken
    // for the second, which listens once.
    controller.reset();
    controller.configure(broker.viewerId(), true);
    controller.reset();
    controller.configure(broker.viewerId(), true);
    ASSERT_TRUE(test::waitFor([&] { return Access::isListening(controller); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(Access::isListening(controller));
    EXPECT_EQ(broker.requests(LanCall::Advertise).size(), 2u);
}

TEST(LanChannel, AFailingIdentityLeavesTheCloudRelay)
{
    FakeLanBroker broker;
    LanNetworkPolicy policy = test::loopbackLanPolicy(test::premadeLanIdentity(0));
    policy.identitySource = [] {
        LanTlsIdentity failed;
        failed.error = QStringLiteral("Native RSA operation failed");
        return failed;
    };
    LanSyncController controller(broker.requestFunction(broker.viewerId()), policy);
    StatusLog status(controller);
    controller.configure(broker.viewerId(), true);
    ASSERT_TRUE(status.waitFor(QStringLiteral("局域网证书不可用，继续 Cloud 中转。")));
    EXPECT_FALSE(Access::isListening(controller));
    EXPECT_TRUE(broker.requests(LanCall::Advertise).empty());
}

TEST(LanChannel, ARestartedChannelStreamsFromSnapshotOneAgain)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listenAndOpen());
    ReceivedLog received(pair.viewer);
    for (int variant = 1; variant <= 3; ++variant)
        ASSERT_TRUE(publishAcknowledged(pair.editor, test::lanProject(3, variant))) << variant;
    ASSERT_EQ(received.states.size(), 3u);
    EXPECT_EQ(received.states.back().fields.value(key("stream_seq")).toInt(), 3);
    EXPECT_EQ(Access::ackedStreamSeq(pair.editor), 3);

    // The service ends the route without any fallback; both sides see it at their next poll.
    QSignalSpy editorAcknowledged(&pair.editor, &LanSyncController::publicationAcknowledged);
    pair.broker.setRouteStatus(QStringLiteral("closed"));
    negotiateNow(pair.editor);
    negotiateNow(pair.viewer);
    EXPECT_EQ(editorAcknowledged.count(), 1);
    EXPECT_FALSE(pair.editor.holdsDirectState());
    EXPECT_FALSE(pair.viewer.holdsDirectState());

    // The second channel.
    ASSERT_TRUE(pair.open());
    EXPECT_EQ(pair.broker.requests(LanCall::Offer).size(), 2u);
    QSignalSpy resyncs(&pair.editor, &LanSyncController::resyncRequested);
    const LanProjectDocument next = test::lanProject(3, 4);
    ASSERT_TRUE(pair.editor.publish(next, {}));
    EXPECT_EQ(Access::inFlightFrame(pair.editor).value(key("type")).toString(), "snapshot");
    EXPECT_EQ(Access::inFlightFrame(pair.editor).value(key("stream_seq")).toInt(), 1);
    ASSERT_TRUE(test::waitFor([&] { return received.states.size() == 4; }));
    EXPECT_EQ(received.states.back().fields.value(key("stream_seq")).toInt(), 1);
    EXPECT_EQ(received.states.back().document, next);
    EXPECT_TRUE(test::waitFor([&] { return !pair.editor.isAwaitingAck(); }));
    EXPECT_EQ(resyncs.count(), 0);
    EXPECT_EQ(Access::ackedStreamSeq(pair.editor), 1);
}

// The editor's first candidate failed after the viewer had seen its route; the viewer hears of
// the next route while the editor's dial of the next candidate is in its handshake. The viewer
// carried nothing over the first route, so it takes the next one and lets the handshake end in
// its verification, rather than failing a channel it never had.
TEST(LanChannel, AViewerThatCarriedNothingOverARouteLetsTheNextOneOpen)
{
    LanChannelPair pair;
    ASSERT_TRUE(pair.listen());
    pair.broker.offer(pair.broker.viewerId());
    const QJsonValue firstTransport = pair.broker.route().value(key("transport_id"));
    pair.viewer.setConnection(pair.broker.connectionId(), false);
    pair.viewer.setBaseline(pair.broker.cloudState());
    ASSERT_TRUE(test::waitFor([&] { return Access::route(pair.viewer).value(key("transport_id")) == firstTransport; }));
    pair.broker.setRouteStatus(QStringLiteral("closed"));

    StatusLog status(pair.viewer);
    pair.broker.hold(LanCall::Verify);
    pair.editor.setConnection(pair.broker.connectionId(), true);
    pair.editor.setBaseline(pair.broker.cloudState());
    ASSERT_TRUE(test::waitFor([&] { return !pair.broker.requests(LanCall::Verify).empty(); }));
    ASSERT_NE(pair.broker.route().value(key("transport_id")), firstTransport);
    negotiateNow(pair.viewer);
    EXPECT_NE(Access::peer(pair.viewer), nullptr);
    EXPECT_EQ(status.texts, QStringList());

    pair.broker.release(LanCall::Verify);
    EXPECT_TRUE(test::waitFor([&] { return pair.editor.isDirectActive() && pair.viewer.isDirectActive(); }));
    EXPECT_EQ(pair.broker.requests(LanCall::Offer).size(), 1u);
}

} // namespace
} // namespace orvane

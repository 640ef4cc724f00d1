// The LAN frame protocol against peers that break it: a dialler that sends a viewer whatever the
// test writes, and a listener that answers an editor with crafted frames. Every refusal closes
// the channel with its text; frames out of order draw a "resync" and leave it open.

#include "interconnect/LanSyncController.h"

#include "interconnect/LanProjectCodec.h"
#include "support/WaitFor.h"
#include "support/interconnect/FakeLanBroker.h"
#include "support/interconnect/LanSyncControllerTestAccess.h"
#include "support/interconnect/LanTestSupport.h"
#include "support/interconnect/RogueLanPeers.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace orvane {
namespace {

using Access = LanSyncControllerTestAccess;
using test::FakeLanBroker;
using test::LanCall;
using test::RogueDialler;
using test::RogueListener;

// Lets the JSON lookups below take a Latin-1 view in place of a new QString. The view holds a
// pointer and a length and no copy, so `name` must outlive it, as the string literals passed here
// do.
QLatin1String key(const char* name)
{
    // The length is measured up to the terminating null, so `name` must be a null-terminated
    // string.
    return QLatin1String(name);
}

// The fields that the viewer's "ack" and "resync" answers share. A resync adds "stream_seq" to
// them, an ack "stream_seq" and "acked_command_id". Comparing whole key sets also catches a field
// too many.
const QStringList kEnvelope{"command_id", "connection_id", "epoch", "transport_id", "type", "workspace_id"};

// Makes key lists comparable whatever their order: kEnvelope + {"stream_seq"} puts the added key
// after "workspace_id", where a sorted list would not have it. The list is taken by value because
// sort() works in place.
QStringList sortedKeys(QStringList keys)
{
    keys.sort();
    return keys;
}

// The last status text of a controller, and whether any came.
class StatusLog {
public:
    explicit StatusLog(LanSyncController& controller)
    {
        // The connection keeps the address of this log, so a copy of it would never receive a
        // text. Nothing is queued: each text is appended while the controller is still emitting.
        QObject::connect(&controller, &LanSyncController::statusChanged,
                         [this](const QString& text) { texts.append(text); });
    }
    // Returns at once when a text is already there, even one from an earlier case. Tests that loop
    // over cases therefore clear `texts` before they provoke the next refusal.
    bool waitForAny() const
    {
        return test::waitFor([&] { return !texts.isEmpty(); });
    }
    QString last() const { return texts.isEmpty() ? QString() : texts.last(); }
    QStringList texts;
};

// These peers speak only the frames under test: the keep-alive's pings would come between them.
LanIntervals withoutKeepAlive(LanIntervals intervals = {})
{
    // 3'600'000 ms is one hour, far longer than a test runs. Just these two fields are
    // overwritten, so a handshake or ack timeout that a test shortened to 100 ms passes through
    // unchanged.
    intervals.keepAliveMs = 3'600'000;
    intervals.keepAliveTimeoutMs = 3'600'000;
    return intervals;
}

// ---- A viewer and a dialler that is not an editor ----

class RogueDiallerAgainstViewer : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, not of this list: broker_ must come
    // first because viewer_ takes its request function, and status_ and received_ must follow
    // viewer_ because they connect to its signals.
    RogueDiallerAgainstViewer()
        : viewer_(broker_.requestFunction(broker_.viewerId()),
                  test::loopbackLanPolicy(test::premadeLanIdentity(1), withoutKeepAlive())),
          status_(viewer_), received_(&viewer_, &LanSyncController::stateReceived)
    {
    }

    void SetUp() override
    {
        // The document has to be in place before broker_.cloudState() is read for the baseline
        // below.
        broker_.setCloudDocument(test::lanProjectTree(3));
        viewer_.configure(broker_.viewerId(), true);
        // dial() asks for the port, which means something only once the viewer listens.
        ASSERT_TRUE(test::waitFor([&] { return Access::isListening(viewer_); }));
        // `false` makes this controller the viewer of the connection.
        // OnePeerOnTheSyncPathOfAViewer later passes `true` to turn it into an editor.
        viewer_.setConnection(broker_.connectionId(), false);
        viewer_.setBaseline(broker_.cloudState());
    }

    // A dialler that opened the viewer's socket, which the viewer may close at once.
    std::unique_ptr<RogueDialler> dial(const QString& path = QStringLiteral("/lan/v1/sync/"))
    {
        // The dialler is given the viewer's own fingerprint, so what the tests see refused is the
        // path, the peer or the frames and not the certificate.
        auto dialler = std::make_unique<RogueDialler>(Access::fingerprint(viewer_));
        dialler->open(Access::port(viewer_), path);
        return dialler;
    }

    // A dialler past the handshake with a ticket the broker issued, once the viewer is free.
    std::unique_ptr<RogueDialler> authorised()
    {
        // The viewer keeps one peer and turns a second away. A test that loops over cases destroys
        // its dialler at the end of each round, and the viewer learns of that some time later;
        // dialling before then would get the new socket closed.
        EXPECT_TRUE(test::waitFor([&] { return Access::peer(viewer_) == nullptr; }));
        const QJsonObject offered = broker_.offer(broker_.viewerId());
        auto dialler = dial();
        // These checks are EXPECT and not ASSERT because ASSERT returns from the function without
        // a value, which does not compile in one that returns a dialler.
        EXPECT_FALSE(dialler->isClosed());
        dialler->sendHello(broker_.connectionId(), offered.value(key("transport_id")).toString(),
                           offered.value(key("ticket")).toString());
        // This first frame is "authorized". It stays in the inbox, so tests that count frames
        // after authorised() start from one.
        EXPECT_TRUE(dialler->inbox().waitForFrames(1));
        EXPECT_TRUE(test::waitFor([&] { return viewer_.isDirectActive(); }));
        return dialler;
    }

    // The route is read from the broker at the time of the call. A frame for an authorised channel
    // must therefore be made after authorised() has drawn its offer, which is why the case tables
    // hold functions and not finished frames.
    QJsonObject frame(const QString& type) const { return test::lanFrame(type, broker_.connectionId(), broker_.route()); }

    // `seq` is a double, as numbers in JSON are, so that tests can also send 2.5 or 2^53.
    QJsonObject snapshot(double seq, const QJsonObject& document) const
    {
        QJsonObject made = frame(QStringLiteral("snapshot"));
        made.insert(QStringLiteral("stream_seq"), seq);
        made.insert(QStringLiteral("document"), document);
        made.insert(QStringLiteral("references"), QJsonArray());
        return made;
    }
    // The sequence number doubles as the document variant, so snapshot(5) carries variant 5 and a
    // patch from variant 5 to 6 fits on top of it. Numbers beyond the range of int must use the
    // overload above, since the cast would be undefined for them.
    QJsonObject snapshot(double seq) const { return snapshot(seq, test::lanProjectTree(3, static_cast<int>(seq))); }

    // `base` names the sequence number whose document the operations start from. It is independent
    // of `seq`, so a test can make the two disagree.
    QJsonObject patch(double seq, double base, const QJsonArray& operations) const
    {
        QJsonObject made = frame(QStringLiteral("patch"));
        made.insert(QStringLiteral("stream_seq"), seq);
        made.insert(QStringLiteral("base_stream_seq"), base);
        made.insert(QStringLiteral("ops"), operations);
        return made;
    }

    // Sends `frame` and waits for the viewer's next answer.
    QJsonObject exchange(RogueDialler& dialler, const QJsonObject& sent)
    {
        // The count before sending is also the index of the answer: with one "authorized" in the
        // inbox, the answer is frame 1. Taking that index and not the last frame keeps the result
        // the same if more frames follow. No answer in time gives an empty object.
        const qsizetype before = dialler.inbox().frames().size();
        dialler.sendJson(sent);
        if (!dialler.inbox().waitForFrames(before + 1))
            return {};
        return dialler.inbox().frames().at(before);
    }

    // The text a refusal ended the channel with; empty when the channel stayed open.
    QString refusal(RogueDialler& dialler)
    {
        // The close and the status text reach the test by different ways, one through the
        // dialler's socket and one through the viewer's signal, so both are awaited. Texts left
        // from an earlier case would satisfy the second wait; clear them first.
        if (!dialler.waitForClose() || !status_.waitForAny())
            return {};
        return status_.last();
    }

    FakeLanBroker broker_;
    LanSyncController viewer_;
    StatusLog status_;
    QSignalSpy received_;
};

TEST_F(RogueDiallerAgainstViewer, AHelloWithAnIssuedTicketIsVerifiedAndAuthorised)
{
    const QJsonObject offered = broker_.offer(broker_.viewerId());
    auto dialler = dial();
    dialler->sendHello(broker_.connectionId(), offered.value(key("transport_id")).toString(),
                       offered.value(key("ticket")).toString());
    ASSERT_TRUE(dialler->inbox().waitForFrames(1));
    const QJsonObject authorized = dialler->inbox().frames().at(0);
    const QJsonObject route = broker_.route();
    // The whole object is compared, so a missing field fails the test and so does an additional
    // one.
    EXPECT_EQ(authorized,
              (QJsonObject{{"type", "authorized"},
                           {"transport_id", route.value(key("transport_id"))},
                           {"epoch", route.value(key("epoch"))},
                           {"workspace_id", route.value(key("workspace_id"))},
                           {"base_revision", route.value(key("base_revision"))},
                           {"expires_at", route.value(key("expires_at"))}}));
    EXPECT_TRUE(viewer_.isDirectActive());
    // One handshake costs one request for the cloud state and one verification. Neither the set-up
    // nor the handshake may add another.
    EXPECT_EQ(broker_.requests(LanCall::CloudState).size(), 1u);
    const auto verifies = broker_.requests(LanCall::Verify);
    ASSERT_EQ(verifies.size(), 1u);
    EXPECT_EQ(verifies[0].body,
              (QJsonObject{{"endpoint_id", broker_.viewerId()}, {"ticket", offered.value(key("ticket"))}}));

    // A ping is answered with its own identity.
    QJsonObject ping = frame(QStringLiteral("ping"));
    const QString pingId = newCanonicalUuid();
    ping.insert(QStringLiteral("ping_id"), pingId);
    const QJsonObject pong = exchange(*dialler, ping);
    EXPECT_EQ(pong.value(key("type")).toString(), "pong");
    EXPECT_EQ(pong.value(key("ping_id")).toString(), pingId);
    EXPECT_TRUE(viewer_.isDirectActive());
}

// Whatever comes before a valid hello must be refused by the viewer alone, without a request to
// the service. Each case gets a channel of its own because the refusal closes it.
TEST_F(RogueDiallerAgainstViewer, BeforeAuthorisationOnlyAValidHelloIsTaken)
{
    // The ticket is a QJsonValue so that a case can send a number where a string belongs.
    const auto hello = [&](const QString& protocol, const QString& connection, const QString& transport,
                           const QJsonValue& ticket) {
        return QJsonObject{{"type", "hello"},
                           {"protocol", protocol},
                           {"connection_id", connection},
                           {"transport_id", transport},
                           {"ticket", ticket}};
    };
    // The broker never offered this transport. That does not matter here, since the refusals come
    // before the service is asked about it.
    const QString transport = newCanonicalUuid();
    const QString connection = broker_.connectionId();
    const QString invalid = QStringLiteral("局域网握手无效。");
    struct Case {
        const char* name;
        std::function<void(RogueDialler&)> send;
        QString text;
    };
    // Each faulty hello breaks one field and keeps the others well formed, so the refusal can be
    // put down to that field. 201 characters is one more than a ticket may have: the next test
    // sends 200, and that ticket does reach the service.
    const Case cases[] = {
        {"a snapshot", [&](RogueDialler& d) { d.sendJson(snapshot(1)); }, QStringLiteral("局域网尚未授权，拒绝数据帧。")},
        {"an authorized frame", [&](RogueDialler& d) { d.sendJson(QJsonObject{{"type", "authorized"}}); },
         QStringLiteral("局域网尚未授权，拒绝数据帧。")},
        {"not json", [](RogueDialler& d) { d.sendText("not json"); }, QStringLiteral("局域网消息无效。")},
        {"an array", [](RogueDialler& d) { d.sendText("[{\"type\":\"hello\"}]"); }, QStringLiteral("局域网消息无效。")},
        {"binary", [](RogueDialler& d) { d.sendBinary("{}"); }, QStringLiteral("局域网收到不支持的数据帧。")},
        {"a ticket of 201 characters",
         [&](RogueDialler& d) { d.sendJson(hello("lan-sync1", connection, transport, QString(201, QLatin1Char('t')))); },
         invalid},
        {"an empty ticket", [&](RogueDialler& d) { d.sendJson(hello("lan-sync1", connection, transport, "")); }, invalid},
        {"a ticket that is a number", [&](RogueDialler& d) { d.sendJson(hello("lan-sync1", connection, transport, 7)); },
         invalid},
        {"another protocol", [&](RogueDialler& d) { d.sendJson(hello("lan-sync2", connection, transport, "t")); },
         invalid},
        {"another connection",
         [&](RogueDialler& d) { d.sendJson(hello("lan-sync1", newCanonicalUuid(), transport, "t")); }, invalid},
        {"a transport in braces",
         [&](RogueDialler& d) { d.sendJson(hello("lan-sync1", connection, "{" + transport + "}", "t")); }, invalid},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(test::waitFor([&] { return Access::peer(viewer_) == nullptr; }));
        // Without this, refusal() could return the text of the case before, and the count of one
        // below would not hold.
        status_.texts.clear();
        auto dialler = dial();
        c.send(*dialler);
        EXPECT_EQ(refusal(*dialler), c.text) << c.name;
        // A refusal is reported once; the closing of the socket that follows must not add a second
        // text.
        EXPECT_EQ(status_.texts.size(), 1) << c.name;
        EXPECT_EQ(Access::peer(viewer_), nullptr) << c.name;
    }
    // Checked after the loop, so it covers all cases together: none of them caused a request.
    EXPECT_TRUE(broker_.requests(LanCall::CloudState).empty());
    EXPECT_TRUE(broker_.requests(LanCall::Verify).empty());
    EXPECT_EQ(received_.count(), 0);
}

// These hellos are well formed, so the outcome depends on the service's answers. The viewer asks
// for the cloud state first and verifies the ticket second, and a failure at either step or a
// lifetime of zero or less ends the channel.
TEST_F(RogueDiallerAgainstViewer, TheServiceDecidesOverEveryHello)
{
    struct Case {
        const char* name;
        // Sets up the broker's fault for the case, after the values of the case before have been
        // put back.
        std::function<void()> knob;
        bool issuedTicket;
        QString text;
    };
    const Case cases[] = {
        {"a ticket of 200 characters nobody issued", [] {}, false, QStringLiteral("局域网票据未通过 Cloud 验证。")},
        {"no cloud state", [&] { broker_.failWith(LanCall::CloudState, 500); }, true,
         QStringLiteral("无法验证 Cloud 工程基线。")},
        {"verification refused", [&] { broker_.failWith(LanCall::Verify, 403); }, true,
         QStringLiteral("局域网票据未通过 Cloud 验证。")},
        {"no lifetime left", [&] { broker_.setExpiresIn(0); }, true, QStringLiteral("局域网验证响应已过期。")},
        {"a lifetime below zero", [&] { broker_.setExpiresIn(-5); }, true, QStringLiteral("局域网验证响应已过期。")},
    };
    for (const Case& c : cases) {
        // Undo the knob of the previous case. Otherwise a failing CloudState would hide the
        // refusals that come later in the handshake.
        broker_.failWith(LanCall::CloudState, 0);
        broker_.failWith(LanCall::Verify, 0);
        broker_.setExpiresIn(30);
        ASSERT_TRUE(test::waitFor([&] { return Access::peer(viewer_) == nullptr; }));
        status_.texts.clear();
        c.knob();
        const QJsonObject offered = broker_.offer(broker_.viewerId());
        const QString ticket = c.issuedTicket ? offered.value(key("ticket")).toString() : QString(200, QLatin1Char('t'));
        // The broker's log grows over all the cases, so the check below compares against the count
        // taken here.
        const std::size_t verifies = broker_.requests(LanCall::Verify).size();
        auto dialler = dial();
        dialler->sendHello(broker_.connectionId(), offered.value(key("transport_id")).toString(), ticket);
        EXPECT_EQ(refusal(*dialler), c.text) << c.name;
        // Not even "authorized" may be sent to a dialler the service did not confirm.
        EXPECT_TRUE(dialler->inbox().frames().isEmpty()) << c.name;
        EXPECT_FALSE(viewer_.isDirectActive()) << c.name;
        // A ticket of 200 characters must pass the viewer's own length check and arrive at the
        // service unshortened; the refusal has to be the service's.
        if (!c.issuedTicket) {
            const auto sent = broker_.requests(LanCall::Verify);
            ASSERT_EQ(sent.size(), verifies + 1) << c.name;
            EXPECT_EQ(sent.back().body.value(key("ticket")).toString(), ticket) << c.name;
        }
    }
}

TEST_F(RogueDiallerAgainstViewer, ASecondHelloDuringTheVerificationIsRefused)
{
    const QJsonObject offered = broker_.offer(broker_.viewerId());
    // Holding the first answer keeps the verification open for as long as the test needs to send
    // another hello.
    broker_.hold(LanCall::CloudState);
    auto dialler = dial();
    dialler->sendHello(broker_.connectionId(), offered.value(key("transport_id")).toString(),
                       offered.value(key("ticket")).toString());
    // Shows that the first hello was taken and its request is under way. The second one repeats it
    // exactly, so nothing but its timing can be the reason for the refusal.
    ASSERT_TRUE(test::waitFor([&] { return broker_.requests(LanCall::CloudState).size() == 1; }));
    dialler->sendHello(broker_.connectionId(), offered.value(key("transport_id")).toString(),
                       offered.value(key("ticket")).toString());
    EXPECT_EQ(refusal(*dialler), "局域网握手无效。");
    // The first verification's answer comes too late to matter.
    broker_.release(LanCall::CloudState);
    // Gives the released answer a chance to be handled. If the viewer still acted on it, a Verify
    // request would follow, as it does in a normal handshake.
    QCoreApplication::processEvents();
    EXPECT_TRUE(broker_.requests(LanCall::Verify).empty());
    EXPECT_EQ(status_.texts.size(), 1);
}

TEST_F(RogueDiallerAgainstViewer, AMessageOverTheLimitEndsTheChannel)
{
    auto dialler = authorised();
    QByteArray text = "{\"type\":\"ping\",\"padding\":\"";
    // The opening is 26 bytes long and the closing quote and brace are 2, so kLanMaxMessageBytes -
    // 27 fillers bring the message to exactly one byte over the limit.
    text += QByteArray(kLanMaxMessageBytes + 1 - text.size() - 2, 'x');
    text += "\"}";
    ASSERT_EQ(text.size(), kLanMaxMessageBytes + 1);
    dialler->sendText(text);
    ASSERT_TRUE(dialler->waitForClose());
    // Qt closes before the message reaches the channel's own check.
    EXPECT_EQ(dialler->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_TRUE(status_.waitForAny());
    EXPECT_FALSE(viewer_.isDirectActive());
    EXPECT_EQ(Access::peer(viewer_), nullptr);
}

// The path must match exactly, slash at the end included, and the first peer keeps its place: a
// later dialler is closed and the earlier one is left alone. Diallers turned away like this
// produce no status text.
TEST_F(RogueDiallerAgainstViewer, OnePeerOnTheSyncPathOfAViewer)
{
    auto elsewhere = dial(QStringLiteral("/lan/v1/other/"));
    ASSERT_TRUE(elsewhere->waitForClose());
    EXPECT_EQ(elsewhere->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    auto withoutSlash = dial(QStringLiteral("/lan/v1/sync"));
    ASSERT_TRUE(withoutSlash->waitForClose());
    EXPECT_EQ(withoutSlash->closeCode(), QWebSocketProtocol::CloseCodeNormal);

    auto first = dial();
    // The first dialler must be the viewer's peer before the second one dials, or it would be open
    // which of the two is turned away.
    ASSERT_TRUE(test::waitFor([&] { return Access::peer(viewer_) != nullptr; }));
    auto second = dial();
    ASSERT_TRUE(second->waitForClose());
    EXPECT_EQ(second->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_FALSE(first->isClosed());
    EXPECT_TRUE(status_.texts.isEmpty());

    // An editor takes no connection at all.
    viewer_.setConnection(broker_.connectionId(), true);
    ASSERT_TRUE(first->waitForClose());
    auto toEditor = dial();
    ASSERT_TRUE(toEditor->waitForClose());
    EXPECT_EQ(toEditor->closeCode(), QWebSocketProtocol::CloseCodeNormal);
}

// Authorisation covers one route, and each later frame must name it. Every case here ends its
// channel, so each starts with a new authorised dialler.
TEST_F(RogueDiallerAgainstViewer, AfterAuthorisationFramesMustCarryTheChannelsEnvelope)
{
    struct Case {
        const char* name;
        std::function<QJsonObject()> make;
        QString text;
    };
    // Says that the frame has expired or belongs to another channel. The text is the same for a
    // wrong route, a command id that is not canonical and a second hello.
    const QString expired = QStringLiteral("局域网数据帧已过期或属于其它通道。");
    // Builds a frame with the right envelope and sets one field; insert() replaces a value that is
    // already there.
    const auto with = [&](const char* type, const char* name, const QJsonValue& value) {
        QJsonObject made = frame(QLatin1String(type));
        made.insert(QLatin1String(name), value);
        return made;
    };
    // The snapshots made by `with` carry neither "stream_seq" nor "document" and are still refused
    // for their envelope, so the envelope is checked before the content. The later cases have a
    // right envelope and fail on what they contain.
    const Case cases[] = {
        {"another workspace", [&] { return with("snapshot", "workspace_id", newCanonicalUuid()); }, expired},
        {"another transport", [&] { return with("snapshot", "transport_id", newCanonicalUuid()); }, expired},
        {"another connection", [&] { return with("snapshot", "connection_id", newCanonicalUuid()); }, expired},
        {"another epoch", [&] { return with("snapshot", "epoch", 3); }, expired},
        {"a command in upper case",
         [&] { return with("snapshot", "command_id", newCanonicalUuid().toUpper()); }, expired},
        {"a hello", [&] { return QJsonObject{{"type", "hello"}}; }, expired},
        {"an ack", [&] { return with("ack", "stream_seq", 1); }, QStringLiteral("局域网数据类型尚未支持。")},
        {"a resync", [&] { return with("resync", "stream_seq", 0); }, QStringLiteral("局域网数据类型尚未支持。")},
        {"a ping without identity", [&] { return frame(QStringLiteral("ping")); }, QStringLiteral("局域网延迟探测无效。")},
        {"a ping in braces", [&] { return with("ping", "ping_id", "{" + newCanonicalUuid() + "}"); },
         QStringLiteral("局域网延迟探测无效。")},
        {"a snapshot with references the cloud did not grant",
         [&] {
             // The snapshot is in order and its document is fine. Its one fault is a freshly made
             // asset id, which the baseline cannot contain.
             QJsonObject made = snapshot(1);
             made.insert(QStringLiteral("references"), QJsonArray{QJsonObject{{"asset_id", newCanonicalUuid()}}});
             return made;
         },
         QStringLiteral("素材引用不在 Cloud 授权基线中。")},
        {"a snapshot of no project",
         [&] { return snapshot(1, QJsonObject{{"project", QJsonObject{{"format", "orvane-project"}}}}); },
         QStringLiteral("局域网工程版本无效。")},
        {"a snapshot past 2 MiB that is also of no project",
         [&] {
             // The padding alone is kLanSnapshotMaxBytes characters, so the names and braces
             // around it push the document over. The answer is the text for size or structure and
             // not the one for the project version, which shows that size is checked first.
             return snapshot(1, QJsonObject{{"project", QJsonObject{{"pad", QString(kLanSnapshotMaxBytes, 'x')}}}});
         },
         QStringLiteral("局域网工程大小或结构无效。")},
        {"a snapshot with a forbidden name",
         [&] { return snapshot(1, QJsonObject{{"project", QJsonObject{{"constructor", 1}}}}); },
         QStringLiteral("局域网工程大小或结构无效。")},
    };
    for (const Case& c : cases) {
        auto dialler = authorised();
        // authorised() has waited for the previous peer to go, so the text of its refusal has
        // arrived by now and can be dropped.
        status_.texts.clear();
        dialler->sendJson(c.make());
        EXPECT_EQ(refusal(*dialler), c.text) << c.name;
        // A refused frame is answered by the close alone, with no ack or resync before it.
        EXPECT_EQ(dialler->inbox().frames().size(), 1) << c.name; // only "authorized"
    }
    EXPECT_EQ(received_.count(), 0);
}

TEST_F(RogueDiallerAgainstViewer, FramesOutOfOrderDrawAResyncWithTheAppliedNumber)
{
    // The variants match the snapshots' numbers: toSix changes the document of snapshot 5 into
    // that of snapshot 6, so it applies only where 5 was applied.
    const QJsonArray toSix = diffProjectDocuments(test::lanProjectTree(3, 5), test::lanProjectTree(3, 6));
    const QJsonArray toTwo = diffProjectDocuments(test::lanProjectTree(3, 1), test::lanProjectTree(3, 2));
    // With an empty patch the case "patch 6 on 5" would be acknowledged without proving that
    // anything was applied.
    ASSERT_FALSE(toSix.isEmpty());
    struct Case {
        const char* name;
        int applied; // brought there by snapshots 1 and `applied`
        std::function<QJsonObject()> make;
        qint64 acked; // 0: a resync is expected
    };
    // The first frame must be snapshot 1. After that a snapshot may skip ahead, as 9 on 5 does,
    // but not repeat or go back. A patch may not skip: on 5 it must be number 6 with base 5.
    // Numbers must be whole, positive and at most 2^53 - 1, the last point up to which a double
    // holds every integer exactly.
    const Case cases[] = {
        {"patch 1 first", 0, [&] { return patch(1, 0, toTwo); }, 0},
        {"snapshot 2 first", 0, [&] { return snapshot(2); }, 0},
        {"snapshot 1 first", 0, [&] { return snapshot(1); }, 1},
        {"patch 7 on 5", 5, [&] { return patch(7, 5, toSix); }, 0},
        {"patch 6 on base 4", 5, [&] { return patch(6, 4, toSix); }, 0},
        {"patch 6 on 5", 5, [&] { return patch(6, 5, toSix); }, 6},
        {"snapshot 9 on 5", 5, [&] { return snapshot(9); }, 9},
        {"snapshot 5 on 5", 5, [&] { return snapshot(5); }, 0},
        {"snapshot 4 on 5", 5, [&] { return snapshot(4); }, 0},
        {"a patch that does not apply", 1,
         [&] { return patch(2, 1, QJsonArray{QJsonObject{{"op", "remove"}, {"path", "/project/missing"}}}); }, 0},
        {"stream_seq 2.5", 1, [&] { return snapshot(2.5, test::lanProjectTree(3, 2)); }, 0},
        {"stream_seq \"2\"",
         1,
         [&] {
             // Replaces the number by a string with the same digits. It is not converted: the
             // viewer treats it like any other unusable number.
             QJsonObject made = snapshot(2);
             made.insert(QStringLiteral("stream_seq"), QStringLiteral("2"));
             return made;
         },
         0},
        {"stream_seq 0", 1, [&] { return snapshot(0, test::lanProjectTree(3, 2)); }, 0},
        {"stream_seq 2^53", 1, [&] { return snapshot(9007199254740992.0, test::lanProjectTree(3, 2)); }, 0},
        {"stream_seq 2^53 - 1", 1, [&] { return snapshot(9007199254740991.0, test::lanProjectTree(3, 2)); },
         9007199254740991},
    };
    for (const Case& c : cases) {
        auto dialler = authorised();
        status_.texts.clear(); // the previous dialler's end
        // Kept from before the exchange, to compare the answer's envelope with the route this
        // dialler was authorised for.
        const QJsonObject route = broker_.route();
        if (c.applied > 0) {
            ASSERT_EQ(exchange(*dialler, snapshot(1)).value(key("type")).toString(), "ack") << c.name;
        }
        if (c.applied > 1) {
            // Goes straight from 1 to `applied`, 1 to 5 in these cases, relying on the rule that
            // snapshots may skip numbers.
            ASSERT_EQ(exchange(*dialler, snapshot(c.applied)).value(key("type")).toString(), "ack") << c.name;
        }
        // received_ counts over all the cases, and the snapshots just sent have added to it, so
        // just the difference made by the tested frame counts.
        const qsizetype appliedBefore = received_.count();
        const QJsonObject sent = c.make();
        const QJsonObject answer = exchange(*dialler, sent);
        ASSERT_FALSE(answer.isEmpty()) << c.name;
        EXPECT_EQ(answer.value(key("connection_id")).toString(), broker_.connectionId()) << c.name;
        EXPECT_EQ(answer.value(key("transport_id")), route.value(key("transport_id"))) << c.name;
        EXPECT_EQ(answer.value(key("epoch")), route.value(key("epoch"))) << c.name;
        EXPECT_EQ(answer.value(key("workspace_id")), route.value(key("workspace_id"))) << c.name;
        EXPECT_TRUE(isCanonicalUuid(answer.value(key("command_id")).toString())) << c.name;
        if (c.acked == 0) {
            EXPECT_EQ(sortedKeys(answer.keys()), sortedKeys(kEnvelope + QStringList{"stream_seq"})) << c.name;
            EXPECT_EQ(answer.value(key("type")).toString(), "resync") << c.name;
            // The resync names the last number applied, not the one refused: patch 7 on 5 draws a
            // 5, and a viewer that has applied nothing answers 0.
            EXPECT_EQ(answer.value(key("stream_seq")).toInteger(), c.applied) << c.name;
            EXPECT_EQ(received_.count(), appliedBefore) << c.name;
        } else {
            EXPECT_EQ(sortedKeys(answer.keys()), sortedKeys(kEnvelope + QStringList{"acked_command_id", "stream_seq"}))
                << c.name;
            EXPECT_EQ(answer.value(key("type")).toString(), "ack") << c.name;
            // toInteger() and not toInt(), because 2^53 - 1 does not fit into an int.
            EXPECT_EQ(answer.value(key("stream_seq")).toInteger(), c.acked) << c.name;
            EXPECT_EQ(answer.value(key("acked_command_id")), sent.value(key("command_id"))) << c.name;
            EXPECT_EQ(received_.count(), appliedBefore + 1) << c.name;
        }
        EXPECT_TRUE(viewer_.isDirectActive()) << c.name; // the channel stays up
        EXPECT_TRUE(status_.texts.isEmpty()) << c.name;
    }
}

TEST_F(RogueDiallerAgainstViewer, ARepeatedFrameIsAcknowledgedAgainButNotAppliedAgain)
{
    auto dialler = authorised();
    // Kept and sent twice as it is, so both the command id and the content agree.
    const QJsonObject first = snapshot(1);
    EXPECT_EQ(exchange(*dialler, first).value(key("type")).toString(), "ack");
    const QJsonObject again = exchange(*dialler, first);
    EXPECT_EQ(again.value(key("type")).toString(), "ack");
    EXPECT_EQ(again.value(key("acked_command_id")), first.value(key("command_id")));
    EXPECT_EQ(again.value(key("stream_seq")).toInt(), 1);
    EXPECT_EQ(received_.count(), 1);
    // The first argument of the first emission. The viewer passes on the document it was sent,
    // with "stream_seq" among the separate fields.
    const LanReceivedState state = received_.at(0).at(0).value<LanReceivedState>();
    EXPECT_EQ(state.document.toJsonObject(), first.value(key("document")).toObject());
    EXPECT_EQ(state.fields.value(key("stream_seq")).toInt(), 1);

    // The same command with another document.
    QJsonObject changed = snapshot(2);
    // Number 2 would be next in order, so the reused command id is the fault. A repeated id is
    // acknowledged again if the content is the same and ends the channel if it differs.
    changed.insert(QStringLiteral("command_id"), first.value(key("command_id")));
    dialler->sendJson(changed);
    EXPECT_EQ(refusal(*dialler), "同一同步命令的内容发生变化。");
    EXPECT_EQ(received_.count(), 1);
    EXPECT_EQ(dialler->inbox().frames().size(), 3); // "authorized" and two acks
}

// ---- An editor and a listener that is not a viewer ----

// An editor pointed at a rogue listener by the broker.
class EditorRig {
public:
    // A test can shorten timeouts through `intervals`, or use `pin` to list the listener under the
    // fingerprint of another certificate.
    void start(LanIntervals intervals = {}, const QString& pin = {})
    {
        broker_.setCloudDocument(test::lanProjectTree(3));
        // The candidate is listed before the editor is configured and connected, so the broker can
        // offer the listener from the editor's first request on.
        broker_.listCandidate(listener_.candidate(broker_.viewerId(), pin));
        editor_ = std::make_unique<LanSyncController>(broker_.requestFunction(broker_.editorId()),
                                                      test::loopbackLanPolicy(test::premadeLanIdentity(0),
                                                                              withoutKeepAlive(intervals)));
        // Both observers are attached before configure(), so that no early text or fallback
        // request is missed.
        status_ = std::make_unique<StatusLog>(*editor_);
        fallbackRequired_ = std::make_unique<QSignalSpy>(editor_.get(), &LanSyncController::fallbackRequired);
        editor_->configure(broker_.editorId(), true);
        editor_->setConnection(broker_.connectionId(), true);
        editor_->setBaseline(broker_.cloudState());
    }

    // The hello arrives; the listener answers "authorized" for the broker's route.
    bool authorise()
    {
        // The hello is frame 0 of the listener's inbox. Publications and pings that follow are
        // counted from 1.
        if (!listener_.inbox().waitForFrames(1))
            return false;
        listener_.sendAuthorized(broker_.route());
        return test::waitFor([&] { return editor_->isDirectActive(); });
    }

    QJsonObject frame(const QString& type) const { return test::lanFrame(type, broker_.connectionId(), broker_.route()); }

    // Publishes and answers the frame with an ack; the frame sent.
    QJsonObject publishAcknowledged(int variant)
    {
        // Count and index at once: the publication's frame will be the next to arrive.
        const qsizetype before = listener_.inbox().frames().size();
        EXPECT_TRUE(editor_->publish(test::lanProject(3, variant), {}));
        EXPECT_TRUE(listener_.inbox().waitForFrames(before + 1));
        const QJsonObject sent = listener_.inbox().frames().at(before);
        QJsonObject ack = frame(QStringLiteral("ack"));
        // Number and command id are copied from the frame just received. The editor takes an ack
        // only if both match the frame in flight.
        ack.insert(QStringLiteral("stream_seq"), sent.value(key("stream_seq")));
        ack.insert(QStringLiteral("acked_command_id"), sent.value(key("command_id")));
        listener_.sendJson(ack);
        // Returning earlier would let the next step of a test run while the editor still counts
        // this frame as unacknowledged.
        EXPECT_TRUE(test::waitFor([&] { return !editor_->isAwaitingAck(); }));
        return sent;
    }

    bool failsWith(const QString& text) const
    {
        // Stricter than refusal(): the list must hold this text and nothing else, so any status
        // text that came earlier in the test makes it fail too.
        return status_->waitForAny() && status_->texts == QStringList{text} && !editor_->isDirectActive();
    }

    FakeLanBroker broker_;
    // The tests keep their identities apart by number: 0 is the editor, 1 the viewer, 2 this
    // listener, and 3 a certificate that nobody presents.
    RogueListener listener_{test::premadeLanIdentity(2)};
    // Declared after broker_ and so destroyed before it, which keeps the broker alive for as long
    // as the editor may send it requests.
    std::unique_ptr<LanSyncController> editor_;
    std::unique_ptr<StatusLog> status_;
    std::unique_ptr<QSignalSpy> fallbackRequired_;
};

// The rig is a base so that tests can use its members directly. It needs nothing from gtest's
// fixture, so a test can also create rigs of its own, one for each case.
class RogueListenerAgainstEditor : public ::testing::Test, protected EditorRig {};

TEST_F(RogueListenerAgainstEditor, TheEditorSaysHelloWithItsTicketAndWaitsForTheService)
{
    start();
    ASSERT_TRUE(listener_.inbox().waitForFrames(1));
    const QJsonObject hello = listener_.inbox().frames().at(0);
    EXPECT_EQ(sortedKeys(hello.keys()), sortedKeys({"type", "protocol", "connection_id", "transport_id", "ticket"}));
    EXPECT_EQ(hello.value(key("type")).toString(), "hello");
    EXPECT_EQ(hello.value(key("protocol")).toString(), "lan-sync1");
    EXPECT_EQ(hello.value(key("connection_id")).toString(), broker_.connectionId());
    EXPECT_EQ(hello.value(key("transport_id")), broker_.route().value(key("transport_id")));
    EXPECT_EQ(hello.value(key("ticket")).toString().size(), 43);

    // "authorized" completes nothing until the service confirms the route.
    const std::size_t polls = broker_.requests(LanCall::Negotiate).size();
    // Attached before "authorized" goes out, since the signal comes while that frame is being
    // handled. It is expected once although this test publishes nothing.
    QSignalSpy acknowledged(editor_.get(), &LanSyncController::publicationAcknowledged);
    listener_.sendAuthorized(broker_.route());
    ASSERT_TRUE(test::waitFor([&] { return editor_->isDirectActive(); }));
    EXPECT_EQ(broker_.requests(LanCall::Negotiate).size(), polls + 1);
    EXPECT_EQ(acknowledged.count(), 1);
    EXPECT_TRUE(status_->texts.isEmpty());
}

TEST_F(RogueListenerAgainstEditor, AnotherCertificateGetsNoHello)
{
    // The broker lists the fingerprint of identity 3 while the listener presents identity 2, so
    // the editor finds a certificate other than the announced one.
    start({}, test::premadeLanIdentity(3).fingerprint());
    EXPECT_TRUE(failsWith(QStringLiteral("局域网证书指纹不匹配。")));
    EXPECT_EQ(fallbackRequired_->count(), 1); // the service holds the offered route
    QCoreApplication::processEvents();
    // The comparison must come before the hello, because the hello carries the ticket.
    EXPECT_TRUE(listener_.inbox().frames().isEmpty());
    EXPECT_FALSE(listener_.hasPeer());
}

TEST_F(RogueListenerAgainstEditor, AnAuthorizedFrameForAnotherRouteIsRefused)
{
    start();
    ASSERT_TRUE(listener_.inbox().waitForFrames(1));
    QJsonObject other = broker_.route();
    // All other fields are those of the real route. A differing base revision is enough for the
    // editor to treat the frame like data before authorisation.
    other.insert(QStringLiteral("base_revision"), 5);
    listener_.sendAuthorized(other);
    EXPECT_TRUE(failsWith(QStringLiteral("局域网尚未授权，拒绝数据帧。")));
}

// While a frame is in flight the editor accepts an ack with that frame's number and command id. A
// mismatch in either one, or a frame that a viewer has no business sending, ends the channel and
// asks for the fallback.
TEST_F(RogueListenerAgainstEditor, OnlyTheAckOfTheFrameInFlightIsTaken)
{
    struct Case {
        const char* name;
        std::function<QJsonObject(const EditorRig& rig, const QJsonObject& sent)> make;
    };
    const auto ack = [](const EditorRig& rig, const QJsonValue& seq, const QJsonValue& command) {
        QJsonObject made = rig.frame(QStringLiteral("ack"));
        made.insert(QStringLiteral("stream_seq"), seq);
        made.insert(QStringLiteral("acked_command_id"), command);
        return made;
    };
    // Number 1 has been acknowledged when these frames are sent, so a resync may name at most 2;
    // the next test shows that 2 is accepted. The last case sends 3.
    const Case cases[] = {
        {"an ack of another command",
         [&](const EditorRig& rig, const QJsonObject& sent) {
             return ack(rig, sent.value(key("stream_seq")), newCanonicalUuid());
         }},
        {"an ack of another number",
         [&](const EditorRig& rig, const QJsonObject& sent) { return ack(rig, 3, sent.value(key("command_id"))); }},
        {"a snapshot", [](const EditorRig& rig, const QJsonObject&) { return rig.frame(QStringLiteral("snapshot")); }},
        {"a resync past the next number",
         [](const EditorRig& rig, const QJsonObject&) {
             QJsonObject made = rig.frame(QStringLiteral("resync"));
             made.insert(QStringLiteral("stream_seq"), 3);
             return made;
         }},
    };
    for (const Case& c : cases) {
        // A new rig for each case, because the failure ends its channel and the status texts and
        // fallback requests are counted from zero.
        EditorRig rig;
        rig.start();
        ASSERT_TRUE(rig.authorise()) << c.name;
        const QJsonObject first = rig.publishAcknowledged(1);
        EXPECT_EQ(first.value(key("stream_seq")).toInt(), 1);
        ASSERT_TRUE(rig.editor_->publish(test::lanProject(3, 2), {}));
        ASSERT_TRUE(rig.listener_.inbox().waitForFrames(3)) << c.name;
        // Frame 0 is the hello, 1 the acknowledged publication and 2 the one still in flight,
        // which the crafted answer refers to.
        rig.listener_.sendJson(c.make(rig, rig.listener_.inbox().frames().at(2)));
        EXPECT_TRUE(rig.failsWith(QStringLiteral("非编辑端发送了不允许的数据。"))) << c.name;
        EXPECT_EQ(rig.fallbackRequired_->count(), 1) << c.name;
    }
}

TEST_F(RogueListenerAgainstEditor, AResyncMakesTheNextPublicationASnapshotAfterIt)
{
    start();
    ASSERT_TRUE(authorise());
    publishAcknowledged(1);
    QSignalSpy resyncs(editor_.get(), &LanSyncController::resyncRequested);

    // 0 leaves the acknowledged number as it is.
    QJsonObject resync = frame(QStringLiteral("resync"));
    resync.insert(QStringLiteral("stream_seq"), 0);
    listener_.sendJson(resync);
    ASSERT_TRUE(test::waitFor([&] { return resyncs.count() == 1; }));
    // A lower number in a resync does not take the editor back: 1 has been acknowledged and stays
    // so.
    EXPECT_EQ(Access::ackedStreamSeq(*editor_), 1);

    resync = frame(QStringLiteral("resync"));
    // 2 is one past the acknowledged number and is taken over, so the next publication is number
    // 3.
    resync.insert(QStringLiteral("stream_seq"), 2);
    listener_.sendJson(resync);
    ASSERT_TRUE(test::waitFor([&] { return resyncs.count() == 2; }));
    const QJsonObject next = publishAcknowledged(1); // the same document: a snapshot all the same
    EXPECT_EQ(next.value(key("type")).toString(), "snapshot");
    EXPECT_EQ(next.value(key("stream_seq")).toInt(), 3);
    EXPECT_EQ(next.value(key("document")).toObject(), test::lanProjectTree(3, 1));
    EXPECT_TRUE(editor_->isDirectActive());
    EXPECT_TRUE(status_->texts.isEmpty());
}

TEST_F(RogueListenerAgainstEditor, OnlyTheAwaitedPongMeasuresTheLatency)
{
    start();
    ASSERT_TRUE(authorise());
    // Sent by hand, because the timer that would do it is set to an hour.
    Access::sendPing(*editor_);
    ASSERT_TRUE(listener_.inbox().waitForFrames(2));
    const QJsonObject ping = listener_.inbox().frames().at(1);
    ASSERT_EQ(ping.value(key("type")).toString(), "ping");

    // A well-formed pong with an unknown identity is ignored and leaves the channel open. A pong
    // whose identity is not a canonical UUID, like the upper-case one at the end, closes it.
    QJsonObject pong = frame(QStringLiteral("pong"));
    pong.insert(QStringLiteral("ping_id"), newCanonicalUuid());
    listener_.sendJson(pong);
    pong = frame(QStringLiteral("pong"));
    pong.insert(QStringLiteral("ping_id"), ping.value(key("ping_id")));
    listener_.sendJson(pong);
    ASSERT_TRUE(test::waitFor([&] { return !Access::isPendingPing(*editor_); }));
    // Zero is a valid result, since an answer over loopback can arrive within the same
    // millisecond.
    EXPECT_GE(Access::rttMs(*editor_), 0);
    EXPECT_TRUE(editor_->isDirectActive());

    pong = frame(QStringLiteral("pong"));
    pong.insert(QStringLiteral("ping_id"), ping.value(key("ping_id")).toString().toUpper());
    listener_.sendJson(pong);
    EXPECT_TRUE(failsWith(QStringLiteral("局域网延迟探测无效。")));
}

TEST_F(RogueListenerAgainstEditor, NoAuthorizationEndsTheHandshake)
{
    LanIntervals intervals;
    // The listener receives the hello but never answers it, so this timeout is what ends the
    // attempt.
    intervals.handshakeTimeoutMs = 100;
    start(intervals);
    EXPECT_TRUE(failsWith(QStringLiteral("局域网握手超时，保留 Cloud 同步。")));
}

TEST_F(RogueListenerAgainstEditor, NoAckEndsTheChannelAndAsksForTheFallback)
{
    LanIntervals intervals;
    intervals.ackTimeoutMs = 100;
    start(intervals);
    ASSERT_TRUE(authorise());
    // Authorised and published, but never acknowledged: the ack timeout of 100 ms runs out, the
    // channel closes and the editor asks once for the fallback.
    ASSERT_TRUE(editor_->publish(test::lanProject(3, 1), {}));
    EXPECT_TRUE(failsWith(QStringLiteral("局域网确认超时，正在恢复最新工程到 Cloud。")));
    EXPECT_EQ(fallbackRequired_->count(), 1);
}

} // namespace
} // namespace orvane

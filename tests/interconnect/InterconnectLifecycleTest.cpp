// The endpoint lifecycle against the local test cloud service: capabilities, registration, ticket
// and channel, bad replies and frames, close codes, the back-off, heartbeats and session changes.

#include "InterconnectServiceFixture.h"
#include "cloud/CloudTrust.h"
#include "support/cloud/ServerSeedsPeers.h"
#include "support/cloud/TlsDoor.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using Access = InterconnectControllerTestAccess;

// Ends with a slash, so path("tickets/") can append directly and the stall test can add a star to
// cover every interop request.
const QString kInterop = QStringLiteral("/api/v1/interop/");

QString path(const char* relative)
{
    return kInterop + QString::fromLatin1(relative);
}

class InterconnectLifecycle : public InterconnectServiceTest {};

// The service behind a door of its own on 127.0.0.1: while refusing, every channel upgrade is
// answered with 403 and its connection kept open; everything else passes through unchanged.
class UpgradeRefusingDoor : public QObject {
public:
    // Port 0 lets the system choose a free port, which address() reports afterwards.
    explicit UpgradeRefusingDoor(quint16 servicePort) : servicePort_(servicePort)
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // Several connections may be waiting behind one signal, so they are taken until
            // nextPendingConnection returns null.
            while (QTcpSocket* socket = server_.nextPendingConnection())
                accept(socket);
        });
    }

    QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    void setRefusing(bool refusing) { refusing_ = refusing; }
    int refusals() const { return refusals_; }

private:
    // Decides once per connection, on its first request head, whether to refuse it or hand it on
    // to pass().
    void accept(QTcpSocket* socket)
    {
        socket->setParent(this);
        // The head may arrive in several pieces. The buffer is shared so that it lives as long as
        // the handler and keeps its content from one call to the next.
        auto head = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, head] {
            head->append(socket->readAll());
            // An empty line ends an HTTP head; until it is there, the upgrade header may still be
            // missing.
            if (!head->contains("\r\n\r\n"))
                return;
            // The handler must go before pass() installs its own: left in place, it would keep
            // reading bytes that have to be forwarded to the service.
            socket->disconnect(this);
            // Header names and the upgrade value may be written in any case, so the comparison
            // uses a lower-case copy.
            if (refusing_ && head->toLower().contains("upgrade: websocket")) {
                ++refusals_;
                // A complete answer, since its length is 0, but the connection stays open. The
                // client gets no disconnect from this side and has to end its socket itself.
                socket->write("HTTP/1.1 403 Forbidden\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            pass(socket, *head);
        });
    }

    // Joins the two sockets in both directions and lets the end of one close the other.
    void pass(QTcpSocket* socket, const QByteArray& head)
    {
        auto* service = new QTcpSocket(this);
        // The service socket is the context object here and the client socket in the next line, so
        // neither handler runs once one of the two is destroyed.
        connect(socket, &QTcpSocket::readyRead, service, [socket, service] { service->write(socket->readAll()); });
        connect(service, &QTcpSocket::readyRead, socket, [socket, service] { socket->write(service->readAll()); });
        connect(socket, &QTcpSocket::disconnected, service, &QTcpSocket::disconnectFromHost);
        connect(service, &QTcpSocket::disconnected, socket, &QTcpSocket::disconnectFromHost);
        service->connectToHost(QHostAddress::LocalHost, servicePort_);
        // These bytes were already read from the client's socket, so readyRead will not bring them
        // again. They go first, including whatever followed the empty line.
        service->write(head); // sent once connected
    }

    quint16 servicePort_;
    QTcpServer server_;
    bool refusing_ = true;
    int refusals_ = 0;
};

// "Orvane · " takes 9 characters, which leaves 71 for the host: a name of 75 loses its last 4, and
// one of 71 just fits and gives 80.
TEST(InterconnectLabel, TheHostNameIsCutSoTheLabelHasAtMost80Characters)
{
    EXPECT_EQ(interconnectEndpointLabel(QString(75, QLatin1Char('h'))),
              QStringLiteral("Orvane · ") + QString(71, QLatin1Char('h')));
    EXPECT_EQ(interconnectEndpointLabel(QString(71, QLatin1Char('h'))).size(), 80);
    EXPECT_EQ(interconnectEndpointLabel(QStringLiteral("desk")), QStringLiteral("Orvane · desk"));
}

TEST_F(InterconnectLifecycle, RegistersOpensTheChannelWithItsTicketAndPingsWithEveryHeartbeat)
{
    const auto client = signedInClient();
    FetchCountingController controller(client, options());
    QStringList texts;
    // Connected before start(), so that the very first text is recorded too.
    QObject::connect(&controller, &InterconnectController::statusChanged,
                     [&](const QString& text) { texts << text; });
    controller.start();
    ASSERT_TRUE(waitFor([&] { return controller.isConnected(); })) << controller.statusText().toStdString();
    // value(0) gives an empty text when nothing was recorded, so the check fails instead of
    // reading past the list.
    EXPECT_EQ(texts.value(0), "正在连接互连服务…");
    EXPECT_EQ(controller.statusText(), "互连服务已连接。");
    EXPECT_TRUE(isCanonicalUuid(controller.endpointId()));

    // Capabilities are asked anonymously; the registration carries the instance.
    const auto capabilities = requestsTo(path("capabilities/"));
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_FALSE(capabilities[0].hasHeader("Authorization"));
    // The registration's own address: on a busy machine the first heartbeat may already have gone
    // to an address under it.
    std::vector<CloudServiceRequest> registrations = requestsTo(path("endpoints/"), "POST");
    // requestsTo also returns paths that only begin with the given one, so anything below
    // endpoints/ is removed by exact comparison.
    std::erase_if(registrations, [&](const CloudServiceRequest& sent) { return sent.path != path("endpoints/"); });
    ASSERT_EQ(registrations.size(), 1u);
    const QJsonObject body = requestJson(registrations[0]);
    // QJsonObject returns its keys sorted, so the list does not depend on the order of sending,
    // and an additional key fails the comparison.
    EXPECT_EQ(body.keys(), (QStringList{"capabilities", "client", "device", "instance_id", "label"}));
    EXPECT_EQ(body.value("client").toString(), "orvane-qt");
    EXPECT_EQ(body.value("instance_id").toString(), controller.instanceId());
    EXPECT_EQ(body.value("label").toString(), "Orvane · test-host");
    EXPECT_EQ(body.value("capabilities").toObject(),
              QJsonDocument::fromJson(R"({"message":true,"file":true,"sync":true,"control":true,)"
                                      R"("design_schemas":[9],"animation_versions":[2]})")
                  .object());
    EXPECT_EQ(body.value("device").toObject().keys(), (QStringList{"app_version", "platform", "system_version"}));

    // The channel: "ws" for an "http" service, the ticket first, then the cursor.
    const auto upgrades = requestsTo(QStringLiteral("/ws/v1/interop/"));
    ASSERT_EQ(upgrades.size(), 1u);
    const QStringList query = upgrades[0].query.split(QLatin1Char('&'));
    // Exactly two parameters: anything else added to the channel's address fails here.
    ASSERT_EQ(query.size(), 2);
    EXPECT_TRUE(query[0].startsWith("ticket=")) << query[0].toStdString();
    EXPECT_EQ(query[1], "after_seq=0");
    EXPECT_EQ(countTo(path("tickets/")), 1);
    // A valid hello refreshes the lists and catches up once.
    EXPECT_TRUE(waitFor([] { return countTo(path("connections/")) == 1; }));
    EXPECT_EQ(Access::heartbeatInterval(controller), 30000);
    EXPECT_TRUE(Access::isHeartbeatRunning(controller));

    // Greeted, it heartbeats at once: after an outage its leases are renewed now, not a period
    // later. Each heartbeat pings the channel.
    const QString beat = kInterop + "endpoints/" + controller.endpointId() + "/heartbeat/";
    // Gives the frames the service received on the newest channel. Before the first channel there
    // is no back() to read, hence the empty list.
    const auto pings = [&] {
        const auto all = channels();
        return all.empty() ? QStringList() : all.back().frames;
    };
    // This first heartbeat comes without a call from the test. The second is called directly, so
    // the test need not wait out the 30-second period.
    ASSERT_TRUE(waitFor([&] { return countTo(beat) == 1 && pings().size() == 1; }));
    controller.heartbeat();
    ASSERT_TRUE(waitFor([&] { return countTo(beat) == 2 && pings().size() == 2; }));
    EXPECT_EQ(pings(), (QStringList{R"({"type":"ping"})", R"({"type":"ping"})"}));
    for (const auto& sent : requestsTo(beat))
        EXPECT_EQ(requestJson(sent), (QJsonObject{{"foreground", false}, {"state", "open"}}));
}

TEST_F(InterconnectLifecycle, SignedOutNothingStarts)
{
    FetchCountingController controller(makeClient(), options());
    controller.start();
    // Bringing the application to the front is a second way in besides start(), and it must not
    // begin anything either.
    controller.onApplicationStateChanged(Qt::ApplicationActive);
    settle();
    // Not even the capabilities are asked for, although that request needs no login.
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_TRUE(controller.statusText().isEmpty());
}

TEST_F(InterconnectLifecycle, CapabilitiesDecideWhetherAndHowTheEndpointRegisters)
{
    struct Case {
        const char* name;
        QJsonObject capabilities;
        bool registers;
        qint64 maxSnapshotBytes;
    };
    // Lays the changes over an offer that is acceptable as it stands, so each row of the table
    // shows only what it varies. insert replaces a key that is already there.
    const auto offer = [](const QJsonObject& changes) {
        QJsonObject base{{"protocol", "interconnect1"}, {"implemented", true}};
        for (auto it = changes.begin(); it != changes.end(); ++it)
            base.insert(it.key(), it.value());
        return base;
    };
    // A size is held between 1024 and 2097152: 10 is raised to 1024, 99999999 is lowered to
    // 2097152 and 4096 is kept. Without a size the upper limit applies. "true" as text does not
    // count as implemented.
    const Case cases[] = {
        {"another protocol", offer({{"protocol", "interconnect2"}}), false, 2097152},
        {"not implemented", offer({{"implemented", false}}), false, 2097152},
        {"implemented as text", offer({{"implemented", "true"}}), false, 2097152},
        {"no size", offer({}), true, 2097152},
        {"small size", offer({{"max_snapshot_bytes", 10}}), true, 1024},
        {"large size", offer({{"max_snapshot_bytes", 99999999}}), true, 2097152},
        {"size inside", offer({{"max_snapshot_bytes", 4096}}), true, 4096},
    };
    const auto client = signedInClient();
    for (const Case& c : cases) {
        // The fault of the previous row answers without end, so it has to be cleared before the
        // next one is set.
        service().clearFaults();
        service().addFault(CloudFault::on("GET", path("capabilities/"))
                               .answer(200, QJsonDocument(c.capabilities).toJson(QJsonDocument::Compact))
                               .times(-1));
        service().clearRequests();
        FetchCountingController controller(client, options());
        controller.start();
        ASSERT_TRUE(waitFor([&] { return controller.statusText() != "正在连接互连服务…"; })) << c.name;
        if (c.registers) {
            EXPECT_TRUE(waitFor([&] { return controller.isConnected(); })) << c.name;
            EXPECT_EQ(controller.maxSnapshotBytes(), c.maxSnapshotBytes) << c.name;
        } else {
            EXPECT_EQ(controller.statusText(), "当前服务尚未启用互连。") << c.name;
            // A short pause, so that a registration sent by mistake would have reached the service
            // before the count.
            settle(100);
            EXPECT_EQ(countTo(path("endpoints/")), 0) << c.name;
        }
        // None of these offers says anything about the LAN, so it stays off even in the rows that
        // register.
        EXPECT_FALSE(controller.isLanOffered()) << c.name;
    }
}

TEST_F(InterconnectLifecycle, AnInvalidTicketReplyOpensNoSocket)
{
    const auto client = signedInClient();
    const QByteArray longTicket(513, 'a');
    // The ticket is too long, the path has something after it, the path is a different one, the
    // ticket is empty, and the path begins with two slashes. By URL rules that last form names a
    // host, so following it would carry the ticket to another server.
    const QByteArray bodies[] = {
        R"({"ticket":")" + longTicket + R"(","ws_path":"/ws/v1/interop/"})",
        R"({"ticket":"abc","ws_path":"/ws/v1/interop/x"})",
        R"({"ticket":"abc","ws_path":"/ws/v1/other/"})",
        R"({"ticket":"","ws_path":"/ws/v1/interop/"})",
        R"({"ticket":"abc","ws_path":"//elsewhere.example/ws/v1/interop/"})",
    };
    for (const QByteArray& body : bodies) {
        service().clearRequests();
        service().addFault(CloudFault::on("POST", path("tickets/")).answer(200, body));
        FetchCountingController controller(client, options());
        controller.start();
        ASSERT_TRUE(waitFor([&] { return controller.statusText() == "互连连接信息无效。"; }))
            << body.constData() << ' ' << controller.statusText().toStdString();
        EXPECT_EQ(Access::socketState(controller), QAbstractSocket::UnconnectedState);
        // An invalid reply is not retried: no timer runs, unlike after a failed request or a lost
        // channel.
        EXPECT_FALSE(Access::isReconnectPending(controller));
        settle(100);
        EXPECT_EQ(countTo(QStringLiteral("/ws/")), 0) << body.constData();
    }
}

TEST_F(InterconnectLifecycle, BadFramesAndForeignHellosAreClosedWith1002AndBackOff)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    const QString endpoint = controller->endpointId();
    // Text that is no JSON, JSON that is no object, a hello for another endpoint and a hello with
    // another protocol. Each of the two hellos has only one wrong field, so both fields must be
    // checked.
    const QString frames[] = {
        QStringLiteral("not json"),
        QStringLiteral("[1,2]"),
        QStringLiteral(R"({"type":"hello","protocol":"interconnect1","endpoint_id":"%1"})").arg(newCanonicalUuid()),
        QStringLiteral(R"({"type":"hello","protocol":"interconnect2","endpoint_id":"%1"})").arg(endpoint),
    };
    for (const QString& frame : frames) {
        ASSERT_TRUE(controller->isConnected());
        // Counted before the bad frame, so that the wait at the end of the loop recognises the new
        // channel and does not accept the old one.
        const int opened = channelCount(endpoint);
        service().sendRaw(endpoint, frame);
        ASSERT_TRUE(waitFor([&] { return lastCloseCode(endpoint).has_value(); })) << frame.toStdString();
        EXPECT_EQ(lastCloseCode(endpoint), 1002) << frame.toStdString();
        ASSERT_TRUE(waitFor([&] { return Access::isReconnectPending(*controller); })) << frame.toStdString();
        EXPECT_EQ(controller->statusText(), "互连已暂停，正在重新连接…");
        // Fires the timer by hand, so the test does not spend the back-off delay on each of the
        // four frames.
        Access::fireReconnect(*controller);
        ASSERT_TRUE(waitFor([&] { return controller->isConnected() && channelCount(endpoint) == opened + 1; }));
    }
    // A pong is not an event.
    service().sendRaw(endpoint, QStringLiteral(R"({"type":"pong"})"));
    EXPECT_EQ(Access::seenCount(*controller), 0u);
}

TEST_F(InterconnectLifecycle, TheBackOffDoublesTo30SecondsAndAValidHelloResetsIt)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    settle(); // the hello's catch-up has ended
    // With every ticket refused, no attempt gets as far as a hello, which is what would reset the
    // back-off.
    service().addFault(CloudFault::on("POST", path("tickets/")).answer(503, R"({"detail":"busy"})").times(-1));
    service().closeChannel(controller->endpointId(), 1006);
    std::vector<int> delays;
    for (int i = 0; i < 7; ++i) {
        // The first delay follows from the closed channel itself; the six after it each come from
        // an attempt that failed.
        if (i > 0)
            Access::fireReconnect(*controller);
        ASSERT_TRUE(waitFor([&] { return Access::isReconnectPending(*controller); })) << i;
        delays.push_back(Access::reconnectInterval(*controller));
    }
    // Doubling 16000 would give 32000, so the limit of 30000 applies from the sixth step on.
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));

    service().clearFaults();
    Access::fireReconnect(*controller);
    ASSERT_TRUE(waitFor([&] { return controller->isConnected(); }));
    // The next delay is already back at its start while the channel is up; losing the channel
    // again then shows it in the timer.
    EXPECT_EQ(Access::reconnectDelay(*controller), 1000);
    service().closeChannel(controller->endpointId(), 1006);
    ASSERT_TRUE(waitFor([&] { return Access::isReconnectPending(*controller); }));
    EXPECT_EQ(Access::reconnectInterval(*controller), 1000);
}

TEST_F(InterconnectLifecycle, ARefusedUpgradeEndsTheSocketSoEachBackOffStepAsksForANewTicket)
{
    // The client is pointed at the door and not at the service, so its requests get through while
    // its channel upgrades are refused.
    UpgradeRefusingDoor door(service().port());
    auto client = std::make_shared<CloudClient>(door.address(), nullptr);
    signIn(*client);
    // No hello time-out comes to the rescue here.
    InterconnectIntervals intervals;
    intervals.helloTimeoutMs = 600000;
    FetchCountingController controller(client, options(intervals));
    controller.start();
    std::vector<int> delays;
    for (int refusal = 1; refusal <= 3; ++refusal) {
        // The door counts a refusal before the client has read the answer, so the wait also needs
        // the reconnect to be planned.
        ASSERT_TRUE(waitFor([&] { return door.refusals() == refusal && Access::isReconnectPending(controller); }))
            << refusal;
        EXPECT_EQ(controller.statusText(), "暂时无法连接互连服务，正在重试…");
        EXPECT_EQ(Access::socketState(controller), QAbstractSocket::UnconnectedState);
        // One ticket for each refusal: an attempt never reuses the ticket of the one before.
        EXPECT_EQ(countTo(path("tickets/")), refusal);
        delays.push_back(Access::reconnectInterval(controller));
        // Set before the timer is fired, so that the fourth attempt is the first to pass.
        if (refusal == 3)
            door.setRefusing(false);
        Access::fireReconnect(controller);
    }
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 4000}));
    ASSERT_TRUE(waitFor([&] { return controller.isConnected(); })) << controller.statusText().toStdString();
    service().closeChannel(controller.endpointId(), 1006);
    ASSERT_TRUE(waitFor([&] { return Access::isReconnectPending(controller); }));
    // The refusals had taken the delay to 4000; the hello received since then has set it back to
    // 1000.
    EXPECT_EQ(Access::reconnectInterval(controller), 1000);
}

TEST_F(InterconnectLifecycle, Close4410CatchesUpOnceThenStartsTheTimer)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    const QString events = kInterop + "endpoints/" + controller->endpointId() + "/events/";
    // The hello's own catch-up has to be counted first, so that the 2 further down means exactly
    // one more.
    ASSERT_TRUE(waitFor([&] { return countTo(events) == 1; }));
    settle();
    const int tickets = countTo(path("tickets/"));
    service().closeChannel(controller->endpointId(), 4410);
    ASSERT_TRUE(waitFor([&] { return Access::isReconnectPending(*controller); }));
    EXPECT_EQ(countTo(events), 2);
    // No ticket is asked for before the timer fires.
    EXPECT_EQ(countTo(path("tickets/")), tickets);
    // Close 4410 has a delay of its own, 3000 ms, where an ordinary loss starts at 1000.
    EXPECT_EQ(Access::reconnectInterval(*controller), 3000);
    Access::fireReconnect(*controller);
    EXPECT_TRUE(waitFor([&] { return controller->isConnected(); }));
}

TEST_F(InterconnectLifecycle, Close4401Or4403ResetsWithoutReconnecting)
{
    // Each code gets a newly signed-in client and its own controller, so the reset caused by the
    // first cannot hide the effect of the second.
    for (const int code : {4401, 4403}) {
        const auto client = signedInClient();
        const auto controller = connectedController(client);
        const QString endpoint = controller->endpointId();
        settle();
        service().closeChannel(endpoint, code);
        // An empty endpoint id is the visible sign that the controller has reset itself.
        ASSERT_TRUE(waitFor([&] { return controller->endpointId().isEmpty(); })) << code;
        EXPECT_EQ(controller->statusText(), "登录或互连权限已失效，请重新登录。");
        EXPECT_FALSE(Access::isReconnectPending(*controller));
        EXPECT_FALSE(Access::isHeartbeatRunning(*controller));
        // The number of requests must not move during the pause, which also rules out a late
        // heartbeat, catch-up or registration.
        const int requests = service().requestCount();
        settle();
        EXPECT_EQ(service().requestCount(), requests) << code;
    }
}

TEST_F(InterconnectLifecycle, AChannelWithoutHelloIsAbortedAndRetried)
{
    // A channel that accepts and never speaks.
    service().addWebSocketRoute({QStringLiteral("/ws/v1/interop/"), [](QWebSocket*) {}});
    InterconnectIntervals intervals;
    // Short, so that the missing hello is noticed after 200 ms.
    intervals.helloTimeoutMs = 200;
    FetchCountingController controller(signedInClient(), options(intervals));
    controller.start();
    ASSERT_TRUE(waitFor([&] { return controller.statusText() == "互连连接超时，正在重新连接…"; }));
    EXPECT_FALSE(controller.isConnected());
    EXPECT_TRUE(Access::isReconnectPending(controller));
    // Checked without a further wait: by the time the text is shown, the silent socket must
    // already be down.
    EXPECT_EQ(Access::socketState(controller), QAbstractSocket::UnconnectedState);
}

TEST_F(InterconnectLifecycle, AHeartbeatRenewsActiveConnectionsAndA404RegistersAgain)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    // The heartbeat renews active connections, so one is set up first; its id appears in the renew
    // path.
    const QJsonObject active = connectPhone(*controller, {"message"});

    controller->heartbeat();
    const QString renew = kInterop + "connections/" + active.value("id").toString() + "/renew/";
    ASSERT_TRUE(waitFor([&] { return countTo(renew) == 1; }));
    EXPECT_EQ(requestJson(requestsTo(renew)[0]), (QJsonObject{{"endpoint_id", controller->endpointId()}}));

    // The service forgot the endpoint: it registers again at once, with empty lists.
    const QString first = controller->endpointId();
    // From here on the service no longer knows the endpoint, so the next heartbeat is answered
    // with 404.
    forgetInteropEndpoint(service().server(), first);
    QSignalSpy changes(controller.get(), &InterconnectController::changed);
    controller->heartbeat();
    // The id may be empty between the two registrations, so being different from the first is not
    // enough.
    ASSERT_TRUE(waitFor([&] { return controller->endpointId() != first && !controller->endpointId().isEmpty(); }));
    // Counts the exact path, since the heartbeats are also POSTs and their paths begin with the
    // same text.
    EXPECT_EQ(countExact(path("endpoints/"), "POST"), 2);
    EXPECT_GE(changes.count(), 1);
    // The new registration runs at once and not through the reconnect timer.
    EXPECT_FALSE(Access::isReconnectPending(*controller));
    EXPECT_TRUE(waitFor([&] { return controller->isConnected(); }));
}

// The service stalls and goes on, its channel kept open: the heartbeat of the stall times out,
// and the first request answered afterwards puts what holds now in place of that failure.
TEST_F(InterconnectLifecycle, AFailureOnTheLineGoesWithTheFirstRequestAnsweredAfterIt)
{
    const auto controller = connectedController(signedInClient());
    // The lists and catch-up that the hello asked for are in before the stall.
    settle();
    QStringList shown;
    QObject::connect(controller.get(), &InterconnectController::statusChanged,
                     [&](const QString& text) { shown << text; });

    // The star covers every interop request. They are held without an answer, while the channel
    // opened earlier stays as it is.
    service().addFault(CloudFault::on({}, kInterop + "*").heldAs("stall").times(-1));
    controller->heartbeat();
    ASSERT_TRUE(waitFor([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringList{"服务请求超时。"});
    // A heartbeat that times out changes the status text but does not end the channel.
    EXPECT_TRUE(controller->isConnected());

    // The fault is cleared before the held requests are released, so that the next heartbeat is
    // not caught by it again.
    service().clearFaults();
    service().release("stall");
    // An answered heartbeat refreshes the lists.
    const int listed = countTo(path("connections/"));
    controller->heartbeat();
    ASSERT_TRUE(waitFor([&] { return countTo(path("connections/")) > listed; }));
    settle();
    // The connected text comes back although the channel was never reopened: an answered request
    // is enough to replace the failure.
    EXPECT_EQ(shown, (QStringList{"服务请求超时。", "互连服务已连接。"}));
    EXPECT_EQ(controller->statusText(), "互连服务已连接。");
    // Said once: later answers find nothing to replace.
    controller->heartbeat();
    settle();
    EXPECT_EQ(shown.size(), 2);
}

TEST_F(InterconnectLifecycle, TicketsThatAlwaysAnswer404RegisterThroughTheBackOff)
{
    // A 404 for the ticket means that the service does not know the endpoint, so the controller
    // drops its id and has to register again.
    service().addFault(CloudFault::on("POST", path("tickets/")).answer(404, R"({"code":"not_found"})").times(-1));
    FetchCountingController controller(signedInClient(), options());
    controller.start();
    std::vector<int> spacing;
    for (int registration = 1; registration <= 3; ++registration) {
        ASSERT_TRUE(waitFor([&] { return Access::isReconnectPending(controller); })) << registration;
        // Time for a second registration to arrive if the controller did not wait for its timer.
        settle(200);
        EXPECT_EQ(countExact(path("endpoints/"), "POST"), registration);
        EXPECT_TRUE(controller.endpointId().isEmpty());
        spacing.push_back(Access::reconnectInterval(controller));
        Access::fireReconnect(controller);
    }
    // The registrations succeed each time, yet the delay keeps doubling. If a registration reset
    // it, every step would be 1000 and the loop of registering and being refused would never slow
    // down.
    EXPECT_EQ(spacing, (std::vector<int>{1000, 2000, 4000}));
}

TEST_F(InterconnectLifecycle, ASignOutResetsAndASignInStartsAgain)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    // Read before the sign-out, because the same account is signed in again below.
    const qint64 user = client->accountId();
    client->logout();
    ASSERT_TRUE(waitFor([&] { return controller->endpointId().isEmpty(); }));
    EXPECT_FALSE(controller->isConnected());
    settle();
    const int registrations = countExact(path("endpoints/"), "POST");
    // Still only the first registration: the sign-out by itself must not lead to a new one.
    EXPECT_EQ(registrations, 1);

    // Only the client is touched here. The controller is not started again by the test and has to
    // notice the new login by itself.
    CloudClientTestAccess::signIn(*client, service().issueTokens(user), service().account(user));
    EXPECT_TRUE(waitFor([&] { return controller->isConnected(); }));
    EXPECT_EQ(countExact(path("endpoints/"), "POST"), 2);
}

TEST_F(InterconnectLifecycle, ALoginTheServiceForgotWhileDownEndsWithAskingForASignIn)
{
    InterconnectIntervals intervals;
    // Keeps the retries at most half a second apart, so that the test can let them run on the real
    // timer.
    intervals.backoffMaxMs = 500;
    const auto client = signedInClient();
    const auto controller = connectedController(client, options(intervals));
    QStringList shown;
    QObject::connect(controller.get(), &InterconnectController::statusChanged,
                     [&](const QString& text) { shown << text; });

    service().stop();
    // A failed ASSERT leaves the test early. The guard then brings the service back, which the
    // tests after this one also use.
    const auto serveAgain = qScopeGuard([] { service().restart(); });
    // The retries fail with the transport's own text.
    ASSERT_TRUE(waitFor([&] {
        // The controller's own progress texts begin with one of these two words, so a text with
        // neither comes from the failed request.
        return !shown.isEmpty() && !shown.last().startsWith(QStringLiteral("互连"))
            && !shown.last().startsWith(QStringLiteral("正在"));
    })) << shown.join('|').toStdString();
    // It comes back having forgotten every login: the next retry's token refresh is refused.
    service().revokeEveryLogin();
    ASSERT_TRUE(service().restart());
    ASSERT_TRUE(waitFor([&] { return !client->isLoggedIn() && controller->endpointId().isEmpty(); }, 20000));
    settle();
    // Read after the pause, so no late failure of a retry may have written over the request to
    // sign in.
    EXPECT_EQ(shown.last().toStdString(), "请先登录。") << shown.join('|').toStdString();
    EXPECT_FALSE(Access::isReconnectPending(*controller));
}

// The program signs out, is pointed at another service and signs in there: the endpoint, its
// requests and its channel all go to the new service.
TEST_F(InterconnectLifecycle, TheChannelFollowsTheClientToAnotherService)
{
    // A second service with its own address, users and request log, so the two sides can be
    // counted apart.
    TestCloudService other;
    ASSERT_TRUE(other.isListening()) << other.errorString().toStdString();
    const CloudServiceUser user = addUserTo(other, QStringLiteral("elsewhere"));
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    client->logout();
    ASSERT_TRUE(waitFor([&] { return controller->endpointId().isEmpty(); }));
    // Lets requests still under way from the sign-out arrive, so that clearing the log below
    // really starts from nothing.
    settle();
    service().clearRequests();

    // An empty text means that the address was accepted; otherwise the comparison prints the
    // reason.
    ASSERT_EQ(client->setServiceAddress(other.baseAddress()), QString());
    ASSERT_TRUE(client->login(user.username, user.password).isSuccess());
    ASSERT_TRUE(waitFor([&] { return controller->isConnected(); })) << controller->statusText().toStdString();
    int upgrades = 0;
    for (const CloudServiceRequest& request : other.requests())
        upgrades += request.path == QLatin1String("/ws/v1/interop/") ? 1 : 0;
    EXPECT_EQ(upgrades, 1);
    // Nothing after the change of address may reach the old service, neither a request nor a
    // channel upgrade.
    EXPECT_EQ(service().requestCount(), 0);
}

// A service behind TLS with a certificate from a team's own authority: refused, with the host
// and the reason, until that authority is trusted; then the requests and the channel pass.
TEST_F(InterconnectLifecycle, AChannelOverTlsTrustsTheTeamsAuthority)
{
    // Holds the authority's files, and is declared first so that the folder outlasts the door and
    // the controllers using them.
    QTemporaryDir folder;
    const TestAuthority team = makeTestAuthority(folder.path(), QStringLiteral("team"));
    ASSERT_TRUE(team.error.isEmpty()) << team.error.toStdString();
    // Takes TLS connections with the team's certificate in front of the same plain service the
    // other tests use.
    TlsDoor door(service().port(), team);
    ASSERT_TRUE(door.errorText().isEmpty()) << door.errorText().toStdString();
    const auto client = std::make_shared<CloudClient>(door.address(), nullptr);
    signIn(*client);

    {
        // Has a scope of its own, so this controller is gone before the authority becomes trusted
        // and its retries cannot add requests.
        FetchCountingController untrusted(client, options());
        untrusted.start();
        // Only the beginning is compared: the reason after the colon is left open.
        const QString refused = QStringLiteral("无法验证服务器 127.0.0.1:%1 的证书：").arg(door.serverPort());
        EXPECT_TRUE(waitFor([&] { return untrusted.statusText().startsWith(refused); }))
            << untrusted.statusText().toStdString();
        // The handshake fails before any HTTP is sent, so nothing may arrive at the service behind
        // the door.
        EXPECT_EQ(service().requestCount(), 0);
    }

    ASSERT_EQ(useCloudCaCertificateFile(team.authorityCertificate), QString());
    // The same client is used again: trusting the authority is enough, without a new client or a
    // new login.
    const auto controller = connectedController(client);
    ASSERT_TRUE(controller->isConnected());
    const auto upgrades = requestsTo(QStringLiteral("/ws/v1/interop/"));
    ASSERT_FALSE(upgrades.empty());
    // The upgrade reached the service with its ticket, so the channel passed the TLS door as the
    // ordinary requests did.
    EXPECT_TRUE(upgrades.back().query.startsWith("ticket=")) << upgrades.back().query.toStdString();
}

} // namespace
} // namespace orvane::test

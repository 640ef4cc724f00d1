// Connections and peer operations: two instances on loopback invite, accept, chat, offer files and
// acknowledge them; the lists, the selection, the limits of messages and device controls.

#include "InterconnectServiceFixture.h"
#include "contract/InteropTiming.h"
#include "contract/Services.h"
#include "support/cloud/ServerSeedsPeers.h"
#include "support/cloud/ServerSeedsWorkspace.h"
#include "support/interconnect/LanTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using Access = InterconnectControllerTestAccess;

// Base path for planted faults and request counts. It ends in a slash because callers append
// pieces without a leading one, such as "connections/" + id + "/files/".
const QString kInterop = QStringLiteral("/api/v1/interop/");

// An object without an id gives an empty string, not an error.
QString connectionId(const QJsonObject& connection)
{
    return connection.value("id").toString();
}

// Adds nothing to the fixture. It gives these tests their own suite name, and TEST_F builds a new
// fixture object for each test.
class InterconnectPeers : public InterconnectServiceTest {};

TEST_F(InterconnectPeers, TwoInstancesInviteAcceptChatOfferFilesAndAcknowledge)
{
    // One account signed in twice: two token families, two endpoints.
    const auto clientA = signedInClient();
    const auto clientB = signedInClient(clientA->accountId());
    const auto a = connectedController(clientA);
    const auto b = connectedController(clientB);
    // The rest of the test tells the two sides apart by endpoint id alone, so equal ids would make
    // its checks of sender and editor meaningless.
    ASSERT_NE(a->endpointId(), b->endpointId());
    for (const CloudInteropChannelRecord& record : channels())
        EXPECT_EQ(record.afterSeq, "0");
    EXPECT_EQ(a->statusText(), "互连服务已连接。");
    EXPECT_EQ(b->statusText(), "互连服务已连接。");
    // A listed its endpoints before B registered, and no event tells it of B before its next
    // heartbeat: ask again rather than wait for that.
    a->refresh();
    // Two entries means that each side lists itself and the other. Both must get there before A
    // can invite B by id.
    ASSERT_TRUE(waitFor([&] { return a->endpoints().size() == 2 && b->endpoints().size() == 2; }));

    // The spies have to exist before the invitation is sent, because QSignalSpy records only what
    // is emitted after it was created.
    QSignalSpy invitations(b.get(), &InterconnectController::invitationReceived);
    QSignalSpy decisions(b.get(), &InterconnectController::invitationDecisionFinished);
    QSignalSpy sent(a.get(), &InterconnectController::statusChanged);
    a->invite(b->endpointId(), {"message", "file", "sync"}, "remote");
    // The invitation event may overtake the answer to the invite itself.
    ASSERT_TRUE(waitFor([&] { return invitations.count() == 1 && !sent.isEmpty(); }));
    EXPECT_EQ(sent.at(0).at(0).toString(), "连接邀请已发送，等待对方确认。");
    EXPECT_EQ(a->statusText(), "互连服务已连接。"); // that text is not stored
    const QJsonObject invitation = invitations.at(0).at(0).toJsonObject();
    EXPECT_EQ(invitation.value("status").toString(), "pending");
    EXPECT_EQ(invitation.value("editor_endpoint_id").toString(), a->endpointId());
    // Both sides know the connection by this one id: B takes it from the invitation, and A is
    // later expected to have selected the same one.
    const QString id = connectionId(invitation);

    b->decide(id, true, {"message", "file", "sync"});
    ASSERT_TRUE(waitFor([&] { return decisions.count() == 1; }));
    // The arguments are the connection id, the decision made, whether it succeeded and the error
    // text, which is empty on success.
    EXPECT_EQ(decisions.at(0), (QList<QVariant>{id, true, true, QString()}));
    // Nothing in the test selects the connection; each side picks it by itself once it is
    // accepted. B's decision signal says nothing of A, so both sides are waited for.
    ASSERT_TRUE(waitFor([&] {
        return a->selectedConnectionId() == id && b->selectedConnectionId() == id
            && a->connectionAllows("message") && b->connectionAllows("message");
    }));
    EXPECT_EQ(a->currentConnection().value("status").toString(), "active");
    EXPECT_TRUE(a->connectionAllows("sync"));
    // "control" was neither asked for nor granted, so the active connection must still refuse it.
    EXPECT_FALSE(a->connectionAllows("control"));
    // A edits this new connection.
    EXPECT_TRUE(a->isLocalEditor());
    EXPECT_FALSE(b->isLocalEditor());

    QSignalSpy messagesA(a.get(), &InterconnectController::messageReceived);
    QSignalSpy messagesB(b.get(), &InterconnectController::messageReceived);
    a->sendMessage("hi");
    // The sender gets messageReceived for its own message as well, so one message counts once on
    // each side.
    ASSERT_TRUE(waitFor([&] { return messagesA.count() == 1 && messagesB.count() == 1; }));
    EXPECT_EQ(messagesB.at(0).at(0).toString(), id);
    // The service's record of the message, as it came: who sent it and its text.
    const QJsonObject message = messagesB.at(0).at(1).toJsonObject();
    EXPECT_EQ(message.value("endpoint_id").toString(), a->endpointId());
    EXPECT_EQ(message.value("text").toString(), "hi");

    QSignalSpy offers(b.get(), &InterconnectController::fileOffered);
    QSignalSpy finished(a.get(), &InterconnectController::fileOfferFinished);
    // A version of the account's own work: the service pins only what it stores.
    SeedWork work;
    work.ownerId = clientA->accountId();
    work.versions.emplace_back().id = newCanonicalUuid();
    const QString assetId = putWork(service().server(), work);
    const QJsonObject reference{{"asset_id", assetId}, {"version_id", work.versions[0].id}};
    // An empty return value tells the caller that no offer was started, and no fileOfferFinished
    // follows. An accepted purpose returns the command id instead.
    EXPECT_TRUE(a->offerFile(reference, "download").isEmpty());
    const QString command = a->offerFile(reference, "preview");
    // The outcome must not be reported inside the call. The caller needs the returned command id
    // first, to recognise the signal that carries it.
    EXPECT_EQ(finished.count(), 0);
    ASSERT_TRUE(isCanonicalUuid(command));
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1 && offers.count() == 1; }));
    EXPECT_EQ(finished.at(0), (QList<QVariant>{id, command, true, QString()}));
    const QJsonObject offer = offers.at(0).at(1).toJsonObject();
    EXPECT_EQ(offer.value("command_id").toString(), command);
    EXPECT_EQ(offer.value("purpose").toString(), "preview");
    // The reference arrives as offered, pinned by the service to the connection.
    const QJsonObject received = offer.value("reference").toObject();
    // Compares only the fields that were offered. Whole objects would differ, because the received
    // reference also carries a connection_id.
    for (auto field = reference.begin(); field != reference.end(); ++field)
        EXPECT_EQ(received.value(field.key()), field.value()) << field.key().toStdString();
    EXPECT_EQ(received.value("connection_id").toString(), id);
    EXPECT_EQ(countTo(kInterop + "connections/" + id + "/files/"), 1); // "download" sent nothing

    QSignalSpy results(a.get(), &InterconnectController::commandResult);
    // The detail is longer than what is passed on: 600 characters go in and 500 reach A.
    b->acknowledge(id, command, "opened", QString(600, QLatin1Char('d')));
    ASSERT_TRUE(waitFor([&] { return results.count() == 1; }));
    const QJsonObject result = results.at(0).at(0).toJsonObject();
    EXPECT_EQ(result.value("connection_id").toString(), id);
    EXPECT_EQ(result.value("command_id").toString(), command);
    EXPECT_EQ(result.value("status").toString(), "opened");
    EXPECT_EQ(result.value("detail").toString().size(), 500);

    // Closing the selected connection clears the selection on this side, and on the other once
    // its list says the connection was closed.
    a->disconnectConnection(id);
    ASSERT_TRUE(waitFor([&] { return a->selectedConnectionId().isEmpty(); }));
    // Gives an empty string when B does not list the connection. Waiting for "closed" therefore
    // also demands that the closed connection stays in B's list.
    const auto listedStatus = [&] {
        for (const QJsonValue& value : b->connections())
            if (value.toObject().value("id").toString() == id)
                return value.toObject().value("status").toString();
        return QString();
    };
    EXPECT_TRUE(waitFor([&] { return listedStatus() == "closed"; }));
    // Checked without a further wait: by the time B's list shows the connection as closed, the
    // selection must already be gone.
    EXPECT_TRUE(b->selectedConnectionId().isEmpty());
    // With nothing selected even an empty scope name is refused.
    EXPECT_FALSE(b->connectionAllows({}));
}

// Plants a refusal for the files request, offers a file and checks that the failure arrives
// through fileOfferFinished under the command id that offerFile returned.
TEST_F(InterconnectPeers, AFailedOfferReportsAfterTheCallReturned)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    const QJsonObject connection = connectPhone(*controller, {"file"}, true);
    ASSERT_TRUE(waitFor([&] { return controller->connectionAllows("file"); }));
    // The fault has to be in place before the offer is made. The text expected below is built from
    // the status 409; the "busy" code in the body does not appear in it.
    service().addFault(CloudFault::on("POST", kInterop + "connections/" + connectionId(connection) + "/files/")
                           .answer(409, R"({"code":"busy"})"));
    QSignalSpy finished(controller.get(), &InterconnectController::fileOfferFinished);
    // The reference names no real asset. offerFile does not check that itself, so the request goes
    // out and meets the planted answer.
    const QString command = controller->offerFile(QJsonObject{{"asset_id", "x"}}, "open");
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    EXPECT_EQ(finished.at(0).at(1).toString(), command);
    EXPECT_FALSE(finished.at(0).at(2).toBool());
    EXPECT_EQ(finished.at(0).at(3).toString(), "服务请求失败（HTTP 409）");
}

// Runs six different requests into the same 403 "not_party" answer. Each must lead to a closed
// connection, an empty selection and the one line about the end, with no error text and no second
// try.
TEST_F(InterconnectPeers, AnAnswerThatThisEndpointIsNoLongerAPartyEndsTheConnectionWithoutAFailure)
{
    using Act = std::function<void(InterconnectController&, const QString& connectionId)>;
    // One request to be refused. The scopes must not be empty, because the test waits for the
    // first of them to be allowed before it acts.
    struct Case {
        const char* name;
        QStringList scopes;
        QByteArray method;
        QString path; // below the connection's own path
        // Gets the connection id as an argument, since acknowledge and disconnectConnection need
        // it while the other calls work on the selected connection.
        Act act;
        QString ended; // what the line says of the end
    };
    const QString peerEnded = "对方已断开连接。";
    const Case cases[] = {
        {"message", {"message"}, "POST", "messages/", [](InterconnectController& c, const QString&) { c.sendMessage("hi"); },
         peerEnded},
        {"file offer", {"file"}, "POST", "files/",
         [](InterconnectController& c, const QString&) { c.offerFile(QJsonObject{{"asset_id", "x"}}, "open"); },
         peerEnded},
        {"acknowledgement", {"file"}, "POST", "commands/*",
         [](InterconnectController& c, const QString& id) { c.acknowledge(id, newCanonicalUuid(), "success", {}); },
         peerEnded},
        {"renewal", {"message"}, "POST", "renew/", [](InterconnectController& c, const QString&) { c.heartbeat(); },
         peerEnded},
        // The phone edits: this side viewed its project.
        {"state fetch", {"sync"}, "GET", "state/", [](InterconnectController& c, const QString&) { c.fetchState(); },
         "对方已断开连接，已换回你自己的作品。"},
        // Refused: the peer had ended it first.
        {"closing", {"message"}, "DELETE", "",
         [](InterconnectController& c, const QString& id) { c.disconnectConnection(id); }, peerEnded},
    };
    for (const Case& c : cases) {
        // Each case has its own client, controller and connection. The fault path holds that
        // connection's id, so a fault planted for an earlier case cannot match a later one.
        InterconnectController controller(signedInClient(), options());
        controller.start();
        ASSERT_TRUE(waitFor([&] { return controller.isConnected(); })) << c.name;
        const QString id = connectionId(connectPhone(controller, c.scopes));
        ASSERT_TRUE(waitFor([&] { return controller.connectionAllows(c.scopes.first()); })) << c.name;
        // Lets the traffic set off by connecting die down, so that its requests and status texts
        // do not mix with those measured below.
        settle();
        // The peer has ended the connection, and no event has told this side yet.
        endInteropConnectionUntold(service().server(), id);
        // The planted answer fixes the refusal of this one request. The lists still come from the
        // service, where the connection has already ended, and that is how the controller can find
        // it closed.
        service().addFault(CloudFault::on(c.method, kInterop + "connections/" + id + "/" + c.path)
                               .answer(403, R"({"detail":"无权操作此连接。","code":"not_party"})"));
        const QString refused = kInterop + "connections/" + id + "/" + QString(c.path).remove('*');
        // Taken before the act, so that the later check for exactly one more request shows that
        // the refused one was not repeated.
        const int sent = countTo(refused, c.method);
        QSignalSpy texts(&controller, &InterconnectController::statusChanged);
        QSignalSpy offers(&controller, &InterconnectController::fileOfferFinished);
        c.act(controller, id);

        // An empty selection alone is not enough: the list must also show the connection as
        // closed, which needs a new answer from the service because no event announced it.
        ASSERT_TRUE(waitFor([&] {
            return controller.selectedConnectionId().isEmpty()
                && controller.connections().at(0).toObject().value("status") == "closed";
        })) << c.name;
        settle();
        // No error reaches the line, only the end of the connection.
        for (const QList<QVariant>& shown : std::as_const(texts))
            EXPECT_EQ(shown.at(0).toString(), c.ended) << c.name;
        // Unlike the text about a sent invitation, the line about the end is stored and stays
        // readable in statusText.
        EXPECT_EQ(controller.statusText(), c.ended) << c.name;
        EXPECT_EQ(countTo(refused, c.method), sent + 1) << c.name;
        // The view compares the characters of the name; comparing the plain pointers with == would
        // compare addresses.
        if (QByteArrayView(c.name) == "file offer") {
            // An offer caught by the end of its connection must still finish, or its caller would
            // wait forever. It reports failure with a text about the changed connection, not the
            // HTTP status.
            ASSERT_TRUE(waitFor([&] { return offers.count() == 1; }));
            EXPECT_FALSE(offers.at(0).at(2).toBool());
            EXPECT_EQ(offers.at(0).at(3).toString(), "连接已改变，文件未发送。");
        }
    }
}

// Reaches the same end as the renewal case above but with no planted answer, so here the service's
// own refusal has to produce it.
TEST_F(InterconnectPeers, ARenewalCaughtByTheEndOfItsConnectionIsNoFailure)
{
    InterconnectController controller(signedInClient(), options());
    controller.start();
    ASSERT_TRUE(waitFor([&] { return controller.isConnected(); }));
    const QString id = connectionId(connectPhone(controller, {"message"}));
    ASSERT_TRUE(waitFor([&] { return controller.connectionAllows("message"); }));
    settle();
    // The phone has ended it and no event has told this side yet: the service refuses the
    // renewal, the lists tell the rest.
    endInteropConnectionUntold(service().server(), id);
    QSignalSpy texts(&controller, &InterconnectController::statusChanged);
    controller.heartbeat();

    ASSERT_TRUE(waitFor([&] { return controller.statusText() == "对方已断开连接。"; }))
        << controller.statusText().toStdString();
    settle();
    // The line may be announced more than once, but never with another text, so a passing error
    // would be caught even if it was replaced at once.
    for (const QList<QVariant>& shown : std::as_const(texts))
        EXPECT_EQ(shown.at(0).toString(), "对方已断开连接。");
    EXPECT_FALSE(controller.connectionAllows("message"));
}

// B answers an invitation that A has already taken back. The failure must come only through
// invitationDecisionFinished, leaving B's status line and selection as they were.
TEST_F(InterconnectPeers, AnInvitationAnsweredAfterTheInviterWithdrewItFailsWithoutTheServicesCode)
{
    const auto clientA = signedInClient();
    const auto clientB = signedInClient(clientA->accountId());
    const auto a = connectedController(clientA);
    const auto b = connectedController(clientB);
    a->refresh();
    ASSERT_TRUE(waitFor([&] { return a->endpoints().size() == 2; }));
    QSignalSpy invitations(b.get(), &InterconnectController::invitationReceived);
    a->invite(b->endpointId(), {"message"}, "remote");
    ASSERT_TRUE(waitFor([&] { return invitations.count() == 1; }));
    const QString id = connectionId(invitations.at(0).at(0).toJsonObject());
    // The same call that closes an active connection also withdraws a pending invitation.
    a->disconnectConnection(id);
    // B must have learned of the withdrawal first. The decision is thus made on a connection that
    // B already lists as closed, and must still be reported as finished.
    ASSERT_TRUE(waitFor([&] {
        const QJsonArray listed = b->connections();
        return listed.size() == 1 && listed.at(0).toObject().value("status") == "closed";
    }));
    settle();

    QSignalSpy texts(b.get(), &InterconnectController::statusChanged);
    QSignalSpy decisions(b.get(), &InterconnectController::invitationDecisionFinished);
    b->decide(id, true, {"message"});
    ASSERT_TRUE(waitFor([&] { return decisions.count() == 1; }));
    // The decision was to accept (true) but it did not succeed (false). The last argument is the
    // bare sentence, with no code attached.
    EXPECT_EQ(decisions.at(0), (QList<QVariant>{id, true, false, QStringLiteral("邀请已处理。")}));
    settle();
    EXPECT_EQ(texts.count(), 0);
    EXPECT_EQ(b->statusText(), "互连服务已连接。");
    EXPECT_TRUE(b->selectedConnectionId().isEmpty());
}

// One refresh sends a pair of requests, for endpoints and connections. Calls made while a pair is
// under way are folded into a single further pair, so the three calls here give two requests of
// each kind, not three.
TEST_F(InterconnectPeers, TwoQuickRefreshesSendOnePairThenExactlyOneMore)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    settle();
    // Connecting has fetched the same lists already, and those requests must not count.
    service().clearRequests();
    service().addFault(CloudFault::on("GET", kInterop + "endpoints/").heldAs("lists"));
    service().addFault(CloudFault::on("GET", kInterop + "connections/").heldAs("lists"));
    controller->refresh();
    controller->refresh();
    controller->refresh();
    // Two held requests are one pair: the first refresh got through and the others are waiting for
    // it.
    ASSERT_TRUE(waitFor([] { return service().heldCount("lists") == 2; }));
    service().release("lists");
    ASSERT_TRUE(waitFor([] { return countTo(kInterop + "connections/") == 2; }));
    // Gives a wrong third pair time to show up before the counts are checked.
    settle();
    // The exact path is counted, so requests to paths below it are left out.
    EXPECT_EQ(countExact(kInterop + "endpoints/", "GET"), 2);
    EXPECT_EQ(countExact(kInterop + "connections/", "GET"), 2);
}

// The merge is purely local, so the controller works without a client. Of the four contacts only
// one is added: a is already an own endpoint, the upper-case c is not canonical, and the second b
// is a repeat.
TEST_F(InterconnectPeers, OwnEndpointsComeFirstAndContactEndpointsOnce)
{
    InterconnectController controller(nullptr);
    const QString a = newCanonicalUuid();
    const QString b = newCanonicalUuid();
    const QString c = newCanonicalUuid().toUpper();
    // Set before the spy is created, so that only changes caused by the contacts are counted.
    Access::setOwnEndpoints(controller, QJsonArray{QJsonObject{{"id", a}, {"label", "own"}}});
    QSignalSpy changes(&controller, &InterconnectController::changed);
    const QJsonArray contacts{QJsonObject{{"id", a}, {"label", "contact"}}, QJsonObject{{"id", b}},
                              QJsonObject{{"id", c}}, QJsonObject{{"id", b}, {"label", "again"}}};
    controller.setContactEndpoints(contacts);
    const QJsonArray merged = controller.endpoints();
    ASSERT_EQ(merged.size(), 2);
    EXPECT_EQ(merged.at(0).toObject(), (QJsonObject{{"id", a}, {"label", "own"}}));
    EXPECT_EQ(merged.at(1).toObject(), (QJsonObject{{"id", b}}));
    EXPECT_EQ(changes.count(), 1);
    // Setting the same contacts again must not emit changed, so the count stays at 1.
    controller.setContactEndpoints(contacts);
    EXPECT_EQ(changes.count(), 1);
}

// The endpoint with this id as `controller` lists it; empty when it does not.
QJsonObject listed(const InterconnectController& controller, const QString& id)
{
    for (const QJsonValue& value : controller.endpoints())
        if (value.toObject().value("id") == id)
            return value.toObject();
    return {};
}

TEST_F(InterconnectPeers, AnInstanceThatDiesTurnsOfflineForTheOthersAndItsSuccessorTakesItsPlace)
{
    // Starts from the timing in use and changes only the lapse, leaving the other values as
    // configured.
    server::InteropTiming timing = service().server().services().config.interop;
    // Longer than the pause between the pings the service's channel answers, shorter than a
    // heartbeat: the open channel alone keeps an endpoint online.
    timing.presenceLapse = std::chrono::seconds(7);
    service().setInteropTiming(timing);
    const auto clientA = signedInClient();
    const auto clientB = signedInClient(clientA->accountId());
    // A hears of B only from the service: its own heartbeat, and the refresh it brings, never
    // comes within the test.
    InterconnectIntervals quiet;
    // Ten minutes, far longer than the test runs.
    quiet.heartbeatMs = 600'000;
    const auto a = connectedController(clientA, options(quiet));
    auto b = connectedController(clientB, options(quiet));
    a->refresh();
    const QString first = b->endpointId();
    ASSERT_TRUE(waitFor([&] { return listed(*a, first).value("online") == QJsonValue(true); }));
    // An open channel keeps an endpoint online whatever its heartbeat.
    waitFor([] { return false; }, 8000);
    // The 8 s pause is longer than the 7 s lapse, and no heartbeat fell into it. An endpoint kept
    // alive by heartbeats alone would be offline by now.
    EXPECT_EQ(listed(*a, first).value("connectable"), QJsonValue(true));

    // B's process dies: its socket drops without a goodbye.
    b.reset();
    // A missing endpoint gives an undefined value, which is not equal to false. The wait therefore
    // ends only if A still lists the dead instance and shows it as offline.
    ASSERT_TRUE(waitFor([&] { return listed(*a, first).value("online") == QJsonValue(false); }));
    EXPECT_EQ(listed(*a, first).value("connectable"), QJsonValue(false));

    // Started again on the same computer, it replaces the run that died: listed once.
    b = connectedController(clientB);
    a->refresh();
    ASSERT_TRUE(waitFor([&] { return !listed(*a, b->endpointId()).isEmpty(); }));
    EXPECT_EQ(listed(*a, b->endpointId()).value("connectable"), QJsonValue(true));
    // Each poll asks again, because A's own heartbeat will not bring a refresh. The wait can only
    // succeed if the new run has an id other than the first.
    EXPECT_TRUE(waitFor([&] {
        a->refresh();
        return listed(*a, first).isEmpty();
    }));
}

// Lists a pending connection before two active ones. The pending one must be passed over and the
// earlier of the active ones selected.
TEST_F(InterconnectPeers, TheFirstActiveConnectionIsSelectedWhenNoneIs)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    settle();
    const QString own = controller->endpointId();
    const QString phone = addPhone(*controller);
    const QJsonObject pending = addInteropConnection(service().server(), phone, own, {"message"}, "pending");
    const QJsonObject first = addActiveConnection(phone, own, {"message"});
    // Runs in the opposite direction to the first, with this endpoint in the first place and the
    // phone in the second.
    const QJsonObject second = addActiveConnection(own, phone, {"message"});
    // The selection follows the order of the list, so the order is fixed here rather than left to
    // how the service happens to sort.
    orderInteropConnections(service().server(),
                            {connectionId(pending), connectionId(first), connectionId(second)});
    controller->refresh();
    ASSERT_TRUE(waitFor([&] { return controller->connections().size() == 3; }));
    EXPECT_EQ(controller->selectedConnectionId(), connectionId(first));
    EXPECT_EQ(controller->fetches, 1);
}

// The limit is 4000 characters, measured with the spaces included. A space and 4000 letters make
// 4001 and are not sent; a space and 3999 letters make 4000 and go out unchanged.
TEST_F(InterconnectPeers, MessagesAreSentUntrimmedAndNeverBlankOrTooLong)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    const QJsonObject connection = connectPhone(*controller, {"message"}, true);
    ASSERT_TRUE(waitFor([&] { return controller->connectionAllows("message"); }));
    const QString messages = kInterop + "connections/" + connectionId(connection) + "/messages/";

    controller->sendMessage("    ");
    controller->sendMessage(QStringLiteral(" ") + QString(4000, QLatin1Char('x')));
    controller->sendMessage(QString());
    const QString longest = QStringLiteral(" ") + QString(3999, QLatin1Char('x'));
    controller->sendMessage(longest);
    ASSERT_TRUE(waitFor([&] { return countTo(messages) == 1; }));
    // The valid message was sent last, so one request could be seen before a wrong one arrives.
    // Settling gives any such request time to appear.
    settle();
    const auto sent = requestsTo(messages);
    ASSERT_EQ(sent.size(), 1u);
    const QJsonObject body = requestJson(sent[0]);
    EXPECT_EQ(body.value("text").toString(), longest);
    EXPECT_EQ(body.value("endpoint_id").toString(), controller->endpointId());
    // The caller gives no command id, so the controller must have made one.
    EXPECT_TRUE(isCanonicalUuid(body.value("command_id").toString()));
}

TEST_F(InterconnectPeers, DeviceControlsNeedAnUnexpiredListAndTheUsersConsent)
{
    ManualClock clock;
    InterconnectOptions settings = options();
    // The controller reads the time from the test's clock, so the 90 s expiry can be reached
    // without waiting.
    settings.clock = clock.function();
    const auto client = signedInClient();
    const auto controller = connectedController(client, settings);
    const QJsonObject connection = connectPhone(*controller, {"control"});
    const QString id = connectionId(connection);
    const QString phone = connection.value("source_endpoint_id").toString();
    ASSERT_TRUE(waitFor([&] { return controller->connectionAllows("control"); }));

    // The phone announces a lamp its user lets the program control, for longer than it may.
    const QString device = newCanonicalUuid();
    const QJsonArray devices{QJsonObject{{"device_id", device},
                                         {"label", "lamp"},
                                         {"model", "strip"},
                                         {"lease_ready", true},
                                         {"actions", QJsonArray{"identify", "blackout"}}}};
    // 300 s is asked for, more than the 90 s that this side will honour.
    ASSERT_EQ(announcePhoneDevices(service().server(), id, phone, devices, 300), 200);
    ASSERT_TRUE(waitFor([&] { return controller->devices().size() == 1; }));

    QSignalSpy results(controller.get(), &InterconnectController::commandResult);
    QSignalSpy texts(controller.get(), &InterconnectController::statusChanged);
    controller->controlDevice(device, "reboot", {});      // not an action
    controller->controlDevice(device.toUpper(), "identify", {}); // not canonical
    controller->controlDevice(device, "identify", QJsonObject{{"seconds", 3}});
    // The phone carries the control out and answers.
    ASSERT_TRUE(waitFor([&] { return !controlsSentTo(service().server(), phone).empty(); }));
    ASSERT_EQ(answerControl(service().server(), id, phone,
                            controlsSentTo(service().server(), phone)[0].value("command_id").toString(), "done"),
              200);
    // Three calls give one result and one status text: the two refused ones stay silent.
    ASSERT_TRUE(waitFor([&] { return results.count() == 1 && texts.count() == 1; }));
    EXPECT_EQ(results.at(0).at(0).toJsonObject().value("status").toString(), "done");
    EXPECT_EQ(results.at(0).at(0).toJsonObject().value("connection_id").toString(), id);
    EXPECT_EQ(texts.at(0).at(0).toString(), "控制指令已发送，等待手机和设备确认。");
    const std::vector<QJsonObject> controls = controlsSentTo(service().server(), phone);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].value("action").toString(), "identify");
    EXPECT_EQ(controls[0].value("params").toObject(), (QJsonObject{{"seconds", 3}}));

    // The user withdrew consent: the list goes.
    withdrawDeviceConsent(service().server(), id);
    controller->controlDevice(device, "blackout", {});
    ASSERT_TRUE(waitFor([&] { return controller->devices().isEmpty(); }));

    // 90 s at most, whatever the phone said; then nothing is sent.
    ASSERT_EQ(announcePhoneDevices(service().server(), id, phone, devices, 300), 200);
    ASSERT_TRUE(waitFor([&] { return controller->devices().size() == 1; }));
    // Moves the clock by exactly 90,000 ms, the limit itself, so a list that is exactly 90 s old
    // already counts as expired.
    clock.advance(90000);
    // Earlier controls went to the same path, so the check compares with this count instead of
    // zero.
    const int before = countTo(kInterop + "connections/" + id + "/controls/");
    controller->controlDevice(device, "identify", {});
    settle();
    EXPECT_EQ(countTo(kInterop + "connections/" + id + "/controls/"), before);
    // Called directly so that the removal of the expired list is checked at once, separately from
    // the refusal to send.
    controller->expireDevices();
    EXPECT_TRUE(controller->devices().isEmpty());
}

// Holds the answer to a list request, signs out and then lets the answer through. The late list
// must not bring back connections, a selection or any signal.
TEST_F(InterconnectPeers, AReplyToARequestStartedBeforeASignOutChangesNothing)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    // Gives the late answer a connection to carry; with an empty list the checks below would pass
    // even if the answer were applied.
    addActiveConnection(addPhone(*controller), controller->endpointId(), {"message"});
    settle();
    service().addFault(CloudFault::on("GET", kInterop + "connections/").heldAs("list"));
    controller->refresh();
    // The request must have reached the service before the sign-out, or the test would not cover
    // an answer that arrives after it.
    ASSERT_TRUE(waitFor([] { return service().heldCount("list") == 1; }));
    client->logout();
    // Checked without a wait: the endpoint id must be cleared by the time logout returns.
    ASSERT_TRUE(controller->endpointId().isEmpty());
    // Created after the sign-out, so signals from the sign-out itself are not counted, only those
    // that the late answer would cause.
    QSignalSpy changes(controller.get(), &InterconnectController::changed);
    QSignalSpy texts(controller.get(), &InterconnectController::statusChanged);
    service().release("list");
    // Nothing in flight means that the late answer has been dealt with. Checking earlier would
    // prove nothing, since it might still be on its way.
    ASSERT_TRUE(waitFor([&] { return controller->requestsInFlight() == 0; }));
    EXPECT_TRUE(controller->connections().isEmpty());
    EXPECT_TRUE(controller->selectedConnectionId().isEmpty());
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(texts.count(), 0);
}

} // namespace
} // namespace orvane::test

// Events of the channel and of the catch-up: sequence numbers, the event types, paging, the
// bounded continuation and the resync answer.

#include "InterconnectServiceFixture.h"
#include "support/cloud/ServerSeedsPeers.h"
#include "support/interconnect/LanTestSupport.h"

#include <QSignalSpy>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using Access = InterconnectControllerTestAccess;

// Takes the number as a QJsonValue, not as text, so that a test can also send a JSON number or
// null. The event names no connection.
QJsonObject messageEvent(const QJsonValue& seq)
{
    return QJsonObject{{"seq", seq}, {"type", "message.created"}, {"payload", QJsonObject{{"text", "x"}}}};
}

// Works on a controller without a client that is never started: events go straight into
// dispatchEvent, so neither a service nor a wait is needed.
TEST(InterconnectEvents, OnlyCanonicalSequenceNumbersActAndEachActsOnce)
{
    InterconnectController controller(nullptr);
    QSignalSpy messages(&controller, &InterconnectController::messageReceived);
    // Each value breaks the canonical form in its own way: leading zeros, a sign, zero itself, a
    // JSON number in place of text, a space, nothing, a negative, 2^64 (one past the largest
    // unsigned 64-bit number) and null. One controller takes them all, so a single accepted value
    // would show in the count below.
    for (const QJsonValue& seq : {QJsonValue("007"), QJsonValue("+7"), QJsonValue("0"), QJsonValue(7), QJsonValue(" 7"),
                                  QJsonValue(""), QJsonValue("-1"), QJsonValue("18446744073709551616"), QJsonValue()})
        controller.dispatchEvent(messageEvent(seq));
    EXPECT_EQ(messages.count(), 0);
    EXPECT_EQ(controller.lastSeq(), "0");

    controller.dispatchEvent(messageEvent("7"));
    controller.dispatchEvent(messageEvent("7"));
    // The second "7" was already seen, so two dispatches give one signal.
    EXPECT_EQ(messages.count(), 1);
    EXPECT_EQ(controller.lastSeq(), "7");
    // The cursor only grows; an older event still acts.
    controller.dispatchEvent(messageEvent("3"));
    // Whether an event acts depends on its number having been seen, not on how it compares with
    // the cursor: 3 is below 7 but new, so the count rises while lastSeq stays at 7.
    EXPECT_EQ(messages.count(), 2);
    EXPECT_EQ(controller.lastSeq(), "7");
    // 2^64 - 1, the largest value accepted. Neither a signed 64-bit number nor a double holds it
    // exactly, so a cursor kept in either would fail here.
    controller.dispatchEvent(messageEvent("18446744073709551615"));
    EXPECT_EQ(controller.lastSeq(), "18446744073709551615");
}

// The memory of seen numbers holds 4096 entries. Storing 4097 pushes out 1 and leaves 2 to 4097.
TEST(InterconnectEvents, TheSmallestOf4097NumbersIsForgotten)
{
    InterconnectController controller(nullptr);
    QSignalSpy messages(&controller, &InterconnectController::messageReceived);
    for (int seq = 1; seq <= 4097; ++seq)
        controller.dispatchEvent(messageEvent(QString::number(seq)));
    EXPECT_EQ(messages.count(), 4097);
    EXPECT_EQ(Access::seenCount(controller), 4096u);
    // 2 is still remembered and stays without effect; 1, sent next, has been forgotten and acts a
    // second time, which takes the count from 4097 to 4098.
    controller.dispatchEvent(messageEvent("2"));
    EXPECT_EQ(messages.count(), 4097);
    controller.dispatchEvent(messageEvent("1"));
    EXPECT_EQ(messages.count(), 4098);
}

TEST(InterconnectEvents, TypesReachTheirSignals)
{
    InterconnectController controller(nullptr);
    const QString selected = newCanonicalUuid();
    // No service runs here, so the connected state and the selected connection are set directly
    // through the test access.
    Access::setConnected(controller, {}, selected);
    QSignalSpy results(&controller, &InterconnectController::commandResult);
    QSignalSpy offers(&controller, &InterconnectController::fileOffered);
    QSignalSpy contacts(&controller, &InterconnectController::contactListChanged);
    QSignalSpy contactMessages(&controller, &InterconnectController::contactMessagesChanged);
    int seq = 0;
    // Every call uses the next number, since a repeated one would be dropped as already seen. The
    // counter is captured by reference, so the last line of the test can compare it with the
    // cursor.
    const auto send = [&](const char* type, const QJsonObject& payload, const QString& connection) {
        controller.dispatchEvent(QJsonObject{{"seq", QString::number(++seq)},
                                             {"type", type},
                                             {"payload", payload},
                                             {"connection_id", connection}});
    };
    // The payload claims the connection "other" while the event itself names the selected one; the
    // signal has to carry the event's value.
    send("command.result", QJsonObject{{"command_id", "c"}, {"connection_id", "other"}}, selected);
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.at(0).at(0).toJsonObject().value("connection_id").toString(), selected);
    // This payload has no connection at all, so the signal's first argument can only come from the
    // event around it.
    send("file.offered", QJsonObject{{"command_id", "c"}}, selected);
    ASSERT_EQ(offers.count(), 1);
    EXPECT_EQ(offers.at(0).at(0).toString(), selected);
    send("contacts.changed", {}, {});
    send("contacts.message.created", QJsonObject{{"peer_user_id", 42}}, {});
    send("contacts.messages.read", {}, {});
    // All three contact events announce the contact list, and the two about messages also raise
    // contactMessagesChanged.
    EXPECT_EQ(contacts.count(), 3);
    ASSERT_EQ(contactMessages.count(), 2);
    EXPECT_EQ(contactMessages.at(0).at(0).toLongLong(), 42);
    // The read event names no peer, which arrives as 0; the created event before it passed on its
    // 42.
    EXPECT_EQ(contactMessages.at(1).at(0).toLongLong(), 0);
    // Devices of another connection are not taken; an unknown type only counts its number.
    send("device.changed", QJsonObject{{"devices", QJsonArray{1}}, {"expires_in", 30}}, newCanonicalUuid());
    EXPECT_TRUE(controller.devices().isEmpty());
    send("no.such.type", {}, selected);
    // Seven events were sent, so the cursor must stand at 7 although the last type is unknown.
    EXPECT_EQ(controller.lastSeq(), QString::number(seq));
}

TEST(InterconnectEvents, DevicesLastAtMost90SecondsOnTheInjectedClock)
{
    struct Case {
        int expiresIn;
        qint64 keptMs; // still listed this long after the event
    };
    // A lifetime of 300 seconds is cut to 90, one of 30 is kept as it is, and a negative one
    // counts as already over.
    for (const Case c : {Case{300, 90000}, Case{30, 30000}, Case{-5, 0}}) {
        ManualClock clock;
        InterconnectOptions options;
        // Time moves only through clock.advance, so the 90 seconds pass without waiting.
        options.clock = clock.function();
        InterconnectController controller(nullptr, options);
        const QString selected = newCanonicalUuid();
        Access::setConnected(controller, {}, selected);
        controller.dispatchEvent(QJsonObject{
            {"seq", "1"},
            {"type", "device.changed"},
            {"payload", QJsonObject{{"devices", QJsonArray{QJsonObject{{"id", "d"}}}}, {"expires_in", c.expiresIn}}},
            {"connection_id", selected}});
        // Even with a lifetime of -5 the device is listed right after the event: it goes when
        // expireDevices runs, not on arrival.
        ASSERT_EQ(controller.devices().size(), 1) << c.expiresIn;
        if (c.keptMs > 0) {
            // Tests both sides of the limit. For 300 the device is still there at 89999 ms and
            // must be gone at exactly 90000 ms.
            clock.advance(c.keptMs - 1);
            controller.expireDevices();
            EXPECT_EQ(controller.devices().size(), 1) << c.expiresIn;
            clock.advance(1);
        }
        // Created only now, so the change raised by the event's arrival is not counted with the
        // one raised by the expiry.
        QSignalSpy changes(&controller, &InterconnectController::changed);
        controller.expireDevices();
        EXPECT_TRUE(controller.devices().isEmpty()) << c.expiresIn;
        EXPECT_EQ(changes.count(), 1);
    }
}

class InterconnectCatchUp : public InterconnectServiceTest {
protected:
    // Collects the query strings of one endpoint's event pages, which show from which number each
    // catch-up page was asked for.
    static QStringList eventQueries(const QString& endpointId)
    {
        QStringList queries;
        for (const CloudServiceRequest& request :
             requestsTo(QStringLiteral("/api/v1/interop/endpoints/") + endpointId + QStringLiteral("/events/")))
            queries << request.query;
        return queries;
    }
};

TEST_F(InterconnectCatchUp, AnEventOnTheChannelAndInAPageActsOnce)
{
    const auto client = signedInClient();
    const auto controller = connectedController(client);
    settle(); // the hello's own catch-up has ended
    QSignalSpy messages(controller.get(), &InterconnectController::messageReceived);
    service().pushEvent(controller->endpointId(),
                        QJsonObject{{"type", "message.created"}, {"payload", QJsonObject{{"text", "one"}}}});
    ASSERT_TRUE(waitFor([&] { return messages.count() == 1; }));
    EXPECT_EQ(controller->lastSeq(), "1");
    // 4410: the same event again in the catch-up page.
    service().closeChannel(controller->endpointId(), 4410);
    ASSERT_TRUE(waitFor([&] { return Access::isReconnectPending(*controller); }));
    // The page's request may reach the service after the reconnect is planned.
    ASSERT_TRUE(waitFor([&] { return eventQueries(controller->endpointId()).contains("after_seq=1&limit=100"); }))
        << eventQueries(controller->endpointId()).join(' ').toStdString();
    settle();
    // The channel event had moved the cursor to 1, so the catch-up asks from there and the message
    // is not signalled again.
    EXPECT_EQ(eventQueries(controller->endpointId()).last(), "after_seq=1&limit=100");
    EXPECT_EQ(messages.count(), 1);
}

TEST_F(InterconnectCatchUp, PagesFollowNextSeqAndTheLastPageClearsTheCursor)
{
    const auto client = signedInClient();
    // Built by hand instead of with connectedController, because the test has to act between the
    // registration and the opening of the channel.
    FetchCountingController controller(client, options());
    QSignalSpy messages(&controller, &InterconnectController::messageReceived);
    // The events wait in the log before the channel opens; the hello's catch-up starts from 0.
    startHoldingTicket(controller);
    // 150 events at 100 to a page need exactly two requests: 1 to 100, then 101 to 150.
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(appendInteropEvent(service().server(), controller.endpointId(),
                                       QJsonObject{{"type", "message.created"}, {"payload", QJsonObject{{"text", i}}}}));
    service().release("ticket");
    ASSERT_TRUE(waitFor([&] { return eventQueries(controller.endpointId()).size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return messages.count() == 150; }));
    // The condition never holds, so this is a plain pause of 300 ms in which an unwanted third
    // request would show up.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(eventQueries(controller.endpointId()),
              (QStringList{"after_seq=0&limit=100", "after_seq=100&limit=100"}));
    // The paging cursor is separate from lastSeq: it is empty once the last page is in, while
    // lastSeq stays at 150.
    EXPECT_EQ(Access::catchUpCursor(controller), QString());
    EXPECT_EQ(controller.lastSeq(), "150");
}

TEST_F(InterconnectCatchUp, MoreWithoutACursorPastTheOneSentEndsTheCatchUp)
{
    const auto client = signedInClient();
    // The first request is sent with after_seq=0. A next_seq of "0" does not get past it, and the
    // others are empty, not canonical, not text or absent. Following "more" regardless would ask
    // for the same page forever.
    for (const char* next : {R"("next_seq":"0")", R"("next_seq":"")", R"("next_seq":"00")", R"("next_seq":0)",
                             R"("other":1)"}) {
        service().clearRequests();
        FetchCountingController controller(client, options());
        startHoldingTicket(controller);
        // The fault needs the endpoint's id, so it can be set only after the registration, and it
        // has to stand before the held ticket is released.
        service().addFault(CloudFault::on("GET", eventsPath(controller.endpointId()))
                               .answer(200, QByteArray(R"({"results":[],"more":true,)") + next + "}")
                               .times(-1));
        service().release("ticket");
        ASSERT_TRUE(waitFor([&] { return eventQueries(controller.endpointId()).size() == 1; }));
        waitFor([] { return false; }, 1000);
        EXPECT_EQ(eventQueries(controller.endpointId()).size(), 1) << next;
        // The broken paging must also leave no cursor behind for a later catch-up to continue
        // from.
        EXPECT_EQ(Access::catchUpCursor(controller), QString()) << next;
        service().clearFaults();
    }
}

TEST_F(InterconnectCatchUp, ResyncRequiredTakesTheFreshCursorAndReconnectsThroughTheBackOff)
{
    // A first back-off step no busy machine outruns: the test fires the reconnect itself.
    InterconnectIntervals intervals;
    intervals.backoffStartMs = 20000;
    FetchCountingController controller(signedInClient(), options(intervals));
    startHoldingTicket(controller);
    const QString endpoint = controller.endpointId();
    service().addFault(
        CloudFault::on("GET", eventsPath(endpoint)).answer(410, R"({"code":"resync_required","fresh_cursor":"40"})"));
    service().release("ticket");
    ASSERT_TRUE(waitFor([&] { return controller.lastSeq() == "40"; }));
    // The resync accounts for this one fetch; the unusable answer at the end of the test leaves
    // the count at 1.
    EXPECT_EQ(controller.fetches, 1);
    // The fresh cursor is where the service's log stands: it moved on and dropped what was older.
    pruneInteropLog(service().server(), endpoint, 40);
    // It lists for the hello and again for the resync (the hello's heartbeat may list once more).
    EXPECT_TRUE(waitFor([&] { return countTo(QStringLiteral("/api/v1/interop/connections/"), "GET") >= 2; }));
    EXPECT_TRUE(waitFor([&] { return Access::isReconnectPending(controller); }));
    // The resync waits for the configured first back-off step, and until the timer fires no second
    // ticket is asked for.
    EXPECT_EQ(Access::reconnectInterval(controller), 20000);
    EXPECT_EQ(countTo(QStringLiteral("/api/v1/interop/tickets/")), 1);
    Access::fireReconnect(controller);
    ASSERT_TRUE(waitFor([&] { return channelCount(endpoint) == 2 && controller.isConnected(); }));
    EXPECT_EQ(countTo(QStringLiteral("/api/v1/interop/tickets/")), 2);
    // The new channel opens from the fresh cursor, not from the 0 the first one started with.
    EXPECT_EQ(channels().back().afterSeq, "40");
    settle();

    // Without a usable fresh cursor it is an ordinary failure.
    service().addFault(CloudFault::on("GET", eventsPath(endpoint))
                           .answer(410, R"({"code":"resync_required","fresh_cursor":"x","detail":"gone"})"));
    // Close code 4410 makes the controller catch up again, and that request meets the fault just
    // set.
    service().closeChannel(endpoint, 4410);
    ASSERT_TRUE(waitFor([&] { return controller.statusText().contains("gone"); }))
        << controller.statusText().toStdString();
    // "x" is no sequence number, so the cursor keeps its earlier value and only the reply's detail
    // reaches the status line.
    EXPECT_EQ(controller.lastSeq(), "40");
    EXPECT_EQ(controller.fetches, 1);
}

} // namespace
} // namespace orvane::test

// The contacts controller against the test cloud service: refresh coalescing, failures that clear
// or keep the snapshot, the endpoint hand-over, the request limit, member pages, search and stale
// replies after a session change.

#include "ContactsFixture.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Adds nothing to ContactsTest but a name for the group. The tests rely on starting with A's
// contacts already loaded and with B among A's friends.
class ContactsControllerTest : public ContactsTest {};

QStringList endpointIds(const QJsonArray& endpoints)
{
    // Order and length are kept, so callers can compare positions; an entry without an id becomes
    // an empty string instead of being skipped.
    QStringList ids;
    for (const QJsonValue& endpoint : endpoints)
        ids << endpoint.toObject().value("id").toString();
    return ids;
}

// While one list request is open, further refreshes are only remembered. Three calls therefore
// lead to one follow-up and two requests in all, and the follow-up picks up whatever changed after
// the first was sent.
TEST_F(ContactsControllerTest, RefreshesWhileOneIsHeldCoalesceIntoOneMoreList)
{
    // Requests left from the set-up have to end before the log is cleared, or they would be
    // counted below.
    drain(*a.contacts);
    service().clearRequests();
    service().addFault(CloudFault::on("GET", kContacts).heldAs("list"));
    a.contacts->refresh();
    ASSERT_TRUE(service().waitForHeld("list"));
    a.contacts->refresh();
    a.contacts->refresh();
    a.contacts->refresh();
    // Gives wrongly sent requests time to arrive; without it the count of 1 would prove little.
    settle(150);
    EXPECT_EQ(countExact(kContacts, "GET"), 1);
    service().release("list");
    ASSERT_TRUE(waitFor([&] { return countExact(kContacts, "GET") == 2; }));
    // The count is checked again once nothing is running, so a third list that started late would
    // be caught.
    drain(*a.contacts);
    EXPECT_EQ(countExact(kContacts, "GET"), 2);
    EXPECT_TRUE(a.contacts->isLoaded());
}

TEST_F(ContactsControllerTest, FriendsEndpointsFollowTheOwnOnes)
{
    // The contacts were loaded before the friend's endpoint was known to this side's list.
    a.interconnect->refresh();
    ASSERT_TRUE(waitFor([&] { return endpointIds(a.interconnect->endpoints()).contains(b.interconnect->endpointId()); }));
    const QStringList ids = endpointIds(a.interconnect->endpoints());
    ASSERT_EQ(ids.size(), 2);
    // The own endpoint comes first and the friends' endpoints are appended, so callers may rely on
    // this order and not just on the content.
    EXPECT_EQ(ids.at(0), a.interconnect->endpointId());
    EXPECT_EQ(ids.at(1), b.interconnect->endpointId());
    const QJsonObject friendRecord = a.contacts->friendRecord(b.id());
    EXPECT_EQ(friendRecord.value("endpoints").toArray().size(), 1);
    // The own id is not looked up as a friend; an id without a record gives an empty object.
    EXPECT_TRUE(a.contacts->friendRecord(a.id()).isEmpty());
}

// Members, search results, a conversation and handed-over endpoints are all filled first, so that
// each check after the 404 shows something really cleared and not something that was empty from
// the start.
TEST_F(ContactsControllerTest, NotFoundEmptiesEverythingAndHandsOverNoEndpoints)
{
    const Side manager = newSide();
    putUnder(manager.id(), a.id()); // a member of A's, so that A has a member list
    a.contacts->loadMembers(true);
    ASSERT_TRUE(waitFor([&] { return a.contacts->membersPageLoaded(); }));
    ASSERT_EQ(a.contacts->members().size(), 1);
    a.contacts->search(service().account(b.id()).value("username").toString());
    ASSERT_TRUE(waitFor([&] { return a.contacts->searchResults().size() == 1; }));
    a.contacts->openFriendConversation(b.id());
    ASSERT_TRUE(waitFor([&] { return a.contacts->conversationReady(); }));
    a.interconnect->refresh();
    // Three endpoints: A's own, B's as a friend's, and the one of the new side, which is a member
    // of A's. After the 404 only the first may be left.
    ASSERT_TRUE(waitFor([&] { return a.interconnect->endpoints().size() == 3; }));

    QSignalSpy changed(a.contacts.get(), &ContactsController::changed);
    answerWith("GET", kContacts, 404, QJsonObject{{"detail", "未找到。"}});
    a.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isLoaded(); }));
    EXPECT_TRUE(a.contacts->snapshot().isEmpty());
    EXPECT_TRUE(a.contacts->searchResults().isEmpty());
    EXPECT_TRUE(a.contacts->members().isEmpty());
    // A peer id of 0 stands for no open conversation.
    EXPECT_EQ(a.contacts->conversationPeerId(), 0);
    EXPECT_EQ(endpointIds(a.interconnect->endpoints()), QStringList{a.interconnect->endpointId()});
    // At least one signal is asked for and not an exact number, so clearing in several steps is
    // allowed.
    EXPECT_GE(changed.count(), 1);
}

TEST_F(ContactsControllerTest, AnotherProtocolKeepsTheSnapshotAndReportsTheFixedText)
{
    const QJsonObject before = a.contacts->snapshot();
    QSignalSpy status(a.contacts.get(), &ContactsController::statusChanged);
    // The reply has status 200 and an empty friends list, so taking it over would wipe the
    // friends. The protocol value has to be checked before anything in the reply is used.
    answerWith("GET", kContacts, 200, QJsonObject{{"protocol", "contacts2"}, {"friends", QJsonArray{}}});
    a.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return !status.isEmpty(); }));
    // A QSignalSpy holds one argument list per emission: the first index is the emission, the
    // second the argument.
    EXPECT_EQ(status.at(0).at(0).toString(), "联系人暂时无法刷新。");
    EXPECT_EQ(a.contacts->snapshot(), before);
    EXPECT_TRUE(a.contacts->isLoaded());

    // A server fault keeps it too and shows the service's own text.
    service().addFault(CloudFault::on("GET", kContacts)
                           .answer(500, R"({"detail":"服务维护中"})"));
    a.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return status.count() == 2; }));
    // The service's own text, as the client words it.
    EXPECT_TRUE(status.at(1).at(0).toString().startsWith("服务维护中")) << status.at(1).at(0).toString().toStdString();
    // Unlike the 404, which clears everything, a server fault is taken as passing and the last
    // good snapshot stays.
    EXPECT_EQ(a.contacts->snapshot(), before);
}

// The other person is under "from" in an incoming request and under "to" in an outgoing one. The
// controller copies it to "user", so readers of the snapshot need not tell the two apart.
TEST_F(ContactsControllerTest, RequestsGetTheirOtherPerson)
{
    const QJsonObject incoming{{"id", "r"}, {"from", QJsonObject{{"id", 7}}}};
    const QJsonObject outgoing{{"id", "s"}, {"to", QJsonObject{{"id", 8}}}};
    const QJsonObject bare{{"id", "t"}};
    answerWith("GET", kContacts, 200,
               QJsonObject{{"protocol", "contacts1"},
                           {"incoming_requests", QJsonArray{incoming, bare}},
                           {"outgoing_requests", QJsonArray{outgoing}}});
    a.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return a.contacts->snapshot().value("incoming_requests").toArray().size() == 2; }));
    const QJsonArray held = a.contacts->snapshot().value("incoming_requests").toArray();
    // "user" is added beside "from", which stays. The request with neither key is kept unchanged
    // and gets no empty "user".
    EXPECT_EQ(held.at(0).toObject(),
              (QJsonObject{{"id", "r"}, {"from", QJsonObject{{"id", 7}}}, {"user", QJsonObject{{"id", 7}}}}));
    EXPECT_EQ(held.at(1).toObject(), bare);
    EXPECT_EQ(a.contacts->snapshot().value("outgoing_requests").toArray().at(0).toObject().value("user"),
              QJsonValue(QJsonObject{{"id", 8}}));
}

TEST_F(ContactsControllerTest, TheNinthRequestIsRefusedInsideTheCall)
{
    drain(*a.contacts);
    // The eight searches are held at the service, so their slots stay taken while the ninth is
    // tried.
    service().addFault(CloudFault::on("GET", kContacts + "search/").heldAs("search").times(8));
    int answered = 0;
    for (int i = 0; i < 8; ++i)
        a.contacts->request("GET", "contacts/search/?q=x", {}, [&](const CloudResponse&) { ++answered; });
    // A slot is taken in the call itself, before any reply, which is why the limit already applies
    // to the next call.
    EXPECT_EQ(a.contacts->requestsInFlight(), 8);
    std::optional<CloudResponse> ninth;
    // The refusal comes through the normal callback, but before request() returns. A caller must
    // therefore have its own state ready before the call and cannot count on the callback running
    // later.
    a.contacts->request("GET", "contacts/search/?q=x", {}, [&](const CloudResponse& response) { ninth = response; });
    ASSERT_TRUE(ninth.has_value());
    EXPECT_EQ(ninth->status, 429);
    EXPECT_EQ(ninth->error, "请求处理中，请稍候。");
    ASSERT_TRUE(service().waitForHeld("search", 8));
    service().release("search");
    // The callbacks write to a local by reference, so all eight have to run before this test ends.
    // Each finished request also frees its slot.
    ASSERT_TRUE(waitFor([&] { return answered == 8; }));
    EXPECT_EQ(a.contacts->requestsInFlight(), 0);
}

TEST_F(ContactsControllerTest, MemberPagesAreAskedAfterTheCursorAndMergedInPlace)
{
    std::vector<qint64> ids;
    // One member more than a page of 100 holds, so the list needs exactly two requests.
    for (int i = 0; i < 101; ++i) {
        const qint64 id = addUser().id;
        putUnder(id, a.id());
        ids.push_back(id);
    }
    service().clearRequests();
    a.contacts->loadMembers(true);
    // Loaded and no longer loading are both asked for, so the next page is not requested while
    // this one is still being handled.
    ASSERT_TRUE(waitFor([&] { return a.contacts->membersPageLoaded() && !a.contacts->membersLoading(); }));
    EXPECT_EQ(a.contacts->members().size(), 100);
    EXPECT_TRUE(a.contacts->hasMoreMembers());
    EXPECT_EQ(a.contacts->membersStatusText(), "已显示 100 / 101 位会员");
    a.contacts->loadMembers(false);
    ASSERT_TRUE(waitFor([&] { return a.contacts->members().size() == 101 && !a.contacts->membersLoading(); }));
    const auto pages = requestsTo(kContacts + "members/", "GET");
    ASSERT_EQ(pages.size(), 2U);
    EXPECT_EQ(pages[0].query, "limit=100");
    // The second page is asked for after the last member of the first. The ids were kept in the
    // order of creation, so ids[99] is the hundredth member and only ids[100] is left to fetch.
    EXPECT_EQ(pages[1].query, QStringLiteral("limit=100&after_id=%1").arg(ids[99]));
    EXPECT_FALSE(a.contacts->hasMoreMembers());
    // A's own id is not among the members; the record comes from the manager object the service
    // sends with the page.
    EXPECT_EQ(a.contacts->memberRecord(a.id()).value("id").toInteger(), a.id()); // the manager object
    EXPECT_EQ(a.contacts->memberRecord(ids[5]).value("id").toInteger(), ids[5]);
}

// One good page is loaded first, with more to come after cursor "c1". Each bad page that follows
// must be dropped whole, leaving the members, the cursor and the "more" state as they were, so
// that the same page can be asked for again.
TEST_F(ContactsControllerTest, BadMemberPagesLeaveTheListAsItWas)
{
    const qint64 member = addUser().id;
    putUnder(member, a.id());
    answerWith("GET", kContacts + "members/", 200,
               QJsonObject{{"protocol", "contacts-members1"},
                           {"results", QJsonArray{QJsonObject{{"id", member}}}},
                           {"more", true},
                           {"next_cursor", "c1"},
                           {"count", 500}});
    a.contacts->loadMembers(true);
    ASSERT_TRUE(waitFor([&] { return a.contacts->membersPageLoaded() && !a.contacts->membersLoading(); }));
    const QJsonArray held = a.contacts->members();
    ASSERT_EQ(held.size(), 1);

    QJsonArray tooMany;
    // 101 entries, one above the limit of 100 that was asked for.
    for (int i = 1; i <= 101; ++i)
        tooMany.push_back(QJsonObject{{"id", 1000 + i}});
    // A valid last page without its results. Each case below copies it and breaks one thing, so
    // the refusal can be traced to that.
    const QJsonObject page{{"protocol", "contacts-members1"}, {"more", false}, {"next_cursor", ""}};
    const struct {
        const char* name;
        QJsonObject reply;
    } cases[] = {
        {"101 results", [&] {
             QJsonObject reply = page;
             reply.insert("results", tooMany);
             return reply;
         }()},
        {"id 0", [&] {
             QJsonObject reply = page;
             // The entry with id 5 is fine, but one invalid id rejects the whole page; the good
             // entry must not slip into the list.
             reply.insert("results", QJsonArray{QJsonObject{{"id", 5}}, QJsonObject{{"id", 0}}});
             return reply;
         }()},
        {"cursor repeated", [&] {
             QJsonObject reply = page;
             reply.insert("results", QJsonArray{QJsonObject{{"id", 5}}});
             reply.insert("more", true);
             // The cursor just asked for comes back as the next one. Following it would load the
             // same page again and again.
             reply.insert("next_cursor", "c1");
             return reply;
         }()},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        answerWith("GET", kContacts + "members/", 200, bad.reply);
        // The log is emptied for each case, so the count of 1 in the wait below belongs to this
        // request.
        service().clearRequests();
        a.contacts->loadMembers(false);
        ASSERT_TRUE(waitFor([&] { return countTo(kContacts + "members/") == 1 && !a.contacts->membersLoading(); }));
        // Still "c1" in each round, which shows that a refused page did not move the cursor.
        EXPECT_EQ(requestsTo(kContacts + "members/").at(0).query, "limit=100&after_id=c1");
        EXPECT_EQ(a.contacts->membersStatusText(), "会员列表数据异常，请刷新重试。");
        EXPECT_EQ(a.contacts->members(), held);
        EXPECT_TRUE(a.contacts->hasMoreMembers());
    }

    answerWith("GET", kContacts + "members/", 403, QJsonObject{{"detail", "forbidden"}});
    a.contacts->loadMembers(false);
    // A 403 is treated differently from bad data: the right to see the members is gone, so the
    // list is emptied and the count falls from 500 to 0. The text is a fixed one and not the
    // service's "forbidden".
    ASSERT_TRUE(waitFor([&] { return a.contacts->members().isEmpty() && !a.contacts->membersLoading(); }));
    EXPECT_EQ(a.contacts->membersStatusText(), "当前账号没有查看下属会员的权限。");
    EXPECT_EQ(a.contacts->memberCount(), 0);
}

TEST_F(ContactsControllerTest, SearchLimitsItsTextAndOnlyTheLatestAnswerCounts)
{
    QSignalSpy status(a.contacts.get(), &ContactsController::statusChanged);
    service().clearRequests();
    // 255 characters, one above the limit. The refusal is reported inside the call, so the count
    // can be checked without waiting.
    a.contacts->search(QString(255, QLatin1Char('x')));
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(), "请输入会员 ID、账号或完整邮箱（最多 254 字符）。");
    // Only blanks: nothing is left after trimming, so this is refused in the same way as a text
    // that is too long.
    a.contacts->search("   ");
    EXPECT_EQ(status.count(), 2);
    EXPECT_EQ(countTo(kContacts + "search/"), 0);

    // 254 units after trimming go out, fully encoded.
    a.contacts->search(QStringLiteral("  ") + QString(253, QChar(u'名')) + QStringLiteral("&") + QStringLiteral("  "));
    ASSERT_TRUE(waitFor([&] { return status.count() == 3; }));
    // The text is 253 characters plus "&", which makes exactly 254; the four blanks around it do
    // not count. 名 is sent as its UTF-8 bytes E5 90 8D, and "&" has to become %26 or it would
    // start a new query parameter.
    const auto sent = requestsTo(kContacts + "search/");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_TRUE(sent[0].query.startsWith("q=%E5%90%8D"));
    EXPECT_TRUE(sent[0].query.endsWith("%26"));
    EXPECT_EQ(status.at(2).at(0).toString(), "未找到可添加的会员，请核对会员 ID、账号或完整邮箱。");

    const QString friendName = service().account(b.id()).value("username").toString();
    // The older search is held at the service, so the newer one is answered first.
    service().addFault(CloudFault::on("GET", kContacts + "search/").heldAs("older"));
    a.contacts->search("nobody");
    ASSERT_TRUE(service().waitForHeld("older"));
    QSignalSpy finished(a.contacts.get(), &ContactsController::searchFinished);
    a.contacts->search(friendName);
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    ASSERT_EQ(a.contacts->searchResults().size(), 1);
    EXPECT_TRUE(a.contacts->searchResults().at(0).toObject().value("is_friend").toBool());
    service().release("older");
    drain(*a.contacts);
    // The older reply arrives last and must neither signal a finished search nor replace the newer
    // result. The drain before this makes sure the reply has been handled.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(a.contacts->searchResults().size(), 1);
}

TEST_F(ContactsControllerTest, FriendRequestsDecisionsAndRemovalThroughMutations)
{
    Side c = newSide();
    withContacts(c);
    const qint64 cId = c.id();
    a.contacts->mutate("POST", "contacts/requests/", QJsonObject{{"user_id", cId}});
    EXPECT_EQ(a.contacts->mutationsInFlight(), 1);
    // While one mutation runs a second is dropped and not queued; the single POST counted below
    // confirms it.
    a.contacts->mutate("POST", "contacts/requests/", QJsonObject{{"user_id", cId}}); // ignored
    // C's contacts are not refreshed by the test, so the new request has to reach them by the
    // controllers' own update.
    ASSERT_TRUE(waitFor([&] { return c.contacts->snapshot().value("incoming_requests").toArray().size() == 1; }));
    const QJsonObject request = c.contacts->snapshot().value("incoming_requests").toArray().at(0).toObject();
    EXPECT_EQ(request.value("user").toObject().value("id").toInteger(), a.id());
    EXPECT_EQ(countExact(kContacts + "requests/", "POST"), 1);

    const QString id = request.value("id").toString();
    service().clearRequests();
    // The id is accepted only in the form the service gave. Upper case and braces are turned down
    // inside the call, before any request goes out, which the single request counted further down
    // confirms.
    c.contacts->decideFriendRequest(id.toUpper(), true);
    c.contacts->decideFriendRequest("{" + id + "}", true);
    EXPECT_EQ(c.contacts->mutationsInFlight(), 0);
    c.contacts->decideFriendRequest(id, true);
    // C accepts but A is watched: the friendship has to appear on the side that did not decide.
    ASSERT_TRUE(waitFor([&] { return !a.contacts->friendRecord(cId).isEmpty(); }));
    EXPECT_EQ(countTo(kContacts + "requests/"), 1);

    QSignalSpy status(a.contacts.get(), &ContactsController::statusChanged);
    a.contacts->mutate("DELETE", QStringLiteral("contacts/friends/%1/").arg(cId), {});
    ASSERT_TRUE(waitFor([&] { return !status.isEmpty(); }));
    EXPECT_EQ(status.at(0).at(0).toString(), "好友信息已更新。");
    ASSERT_TRUE(waitFor([&] { return a.contacts->friendRecord(cId).isEmpty(); }));
    // The second removal finds no friendship any more, and the service's refusal is passed on as
    // status text.
    a.contacts->mutate("DELETE", QStringLiteral("contacts/friends/%1/").arg(cId), {});
    ASSERT_TRUE(waitFor([&] { return status.count() == 2; }));
    EXPECT_TRUE(status.at(1).at(0).toString().contains("不是好友。")) << status.at(1).at(0).toString().toStdString();
}

TEST_F(ContactsControllerTest, RepliesOfAnEarlierSessionChangeNothing)
{
    drain(*a.contacts);
    service().addFault(CloudFault::on("GET", kContacts).heldAs("old"));
    a.contacts->refresh();
    ASSERT_TRUE(service().waitForHeld("old"));
    // Added only after the first list was caught as "old", so that this fault holds the list sent
    // after the session change.
    service().addFault(CloudFault::on("GET", kContacts).heldAs("new"));
    QSignalSpy changed(a.contacts.get(), &ContactsController::changed);
    // The signal is emitted by hand; the contacts must be unloaded before it returns, so no data
    // of the earlier session stays visible.
    Q_EMIT a.client->sessionChanged();
    EXPECT_FALSE(a.contacts->isLoaded());
    ASSERT_TRUE(service().waitForHeld("new"));
    const qsizetype changes = changed.count();
    service().release("old");
    // Two lists were running, the old and the new. The old reply is thrown away, but it still has
    // to free its slot, which brings the count to 1.
    ASSERT_TRUE(waitFor([&] { return a.contacts->requestsInFlight() == 1; }));
    settle(100);
    EXPECT_FALSE(a.contacts->isLoaded());
    // Compared with the count taken after the session change, since that change may emit signals
    // of its own.
    EXPECT_EQ(changed.count(), changes);
    service().release("new");
    ASSERT_TRUE(waitFor([&] { return a.contacts->isLoaded(); }));

    // A reset while requests run: they still finish and give their slots back.
    service().addFault(CloudFault::on("GET", kContacts + "search/").heldAs("late").times(3));
    for (int i = 0; i < 3; ++i)
        a.contacts->search(QStringLiteral("q%1").arg(i));
    ASSERT_TRUE(service().waitForHeld("late", 3));
    a.contacts->reset();
    service().release("late");
    // If reset() set the counter to 0 itself, or late replies did not lower it, the count would go
    // wrong and the limit on running requests with it.
    ASSERT_TRUE(waitFor([&] { return a.contacts->requestsInFlight() == 0; }));
    EXPECT_TRUE(a.contacts->searchResults().isEmpty());
}

TEST_F(ContactsControllerTest, TheListCarriesPresenceUnreadCountAndTheSignedInPerson)
{
    const Side c = newSide();
    makeFriends(a.id(), c.id());
    // B keeps its presence to itself; C's program is connected.
    setPresencePublic(service().server(), b.id(), false);
    // Two messages from B are stored and A marks as read up to the first, so one unread message is
    // left for the count below.
    const qint64 first = addFriendMessage(service().server(), b.id(), a.id(), "one");
    addFriendMessage(service().server(), b.id(), a.id(), "two");
    ASSERT_EQ(callServerRoute(service().server(), a.id(), "POST", QStringLiteral("%1messages/%2/read/").arg(kContacts).arg(b.id()),
                              QJsonObject{{"through_id", QString::number(first)}})
                  .status,
              200);
    a.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return !a.contacts->friendRecord(c.id()).isEmpty(); }));
    const QJsonObject snapshot = a.contacts->snapshot();
    EXPECT_EQ(snapshot.value("unread_message_count").toInt(), 1);
    EXPECT_EQ(snapshot.value("me").toObject().value("id").toInteger(), a.id());
    EXPECT_EQ(endpointIds(snapshot.value("own_endpoints").toArray()), QStringList{a.interconnect->endpointId()});
    // A missing key reads as undefined and not as null in QJsonObject, so this shows that "online"
    // is present with the value null: B's presence is withheld, which differs from being offline.
    EXPECT_TRUE(a.contacts->friendRecord(b.id()).value("online").isNull());
    EXPECT_TRUE(a.contacts->friendRecord(c.id()).value("online").toBool());
    // A service that does not tell D's presence: the record stays without it.
    const Side d = newSide();
    makeFriends(a.id(), d.id());
    // A real list is taken from the service and only D's "online" is removed, so the rest of the
    // reply stays as the controller expects it.
    QJsonObject listed = callServerRoute(service().server(), a.id(), "GET", kContacts).body;
    QJsonArray friends;
    for (const QJsonValue& person : listed.value("friends").toArray()) {
        QJsonObject record = person.toObject();
        if (record.value("id").toInteger() == d.id())
            record.remove("online");
        friends.push_back(record);
    }
    listed.insert("friends", friends);
    answerContacts(a, listed);
    // Needed before the next check: an empty record has no "online" either and would pass it for
    // the wrong reason.
    ASSERT_FALSE(a.contacts->friendRecord(d.id()).isEmpty());
    EXPECT_FALSE(a.contacts->friendRecord(d.id()).contains("online"));
}

TEST_F(ContactsControllerTest, SignedOutDoesNothingAndSearchAsksForContacts)
{
    const std::shared_ptr<CloudClient> signedOut = makeClient();
    // Built without an interconnect controller and with a client that is not signed in, so the
    // calls below have neither a session nor an endpoint list to work with.
    ContactsController contacts(signedOut, nullptr, shortIntervals());
    QSignalSpy status(&contacts, &ContactsController::statusChanged);
    // Leaves time for the controller's own timers, so the check for no running requests covers
    // them as well as the two explicit calls.
    settle(100);
    contacts.refresh();
    contacts.loadMembers(true);
    EXPECT_EQ(contacts.requestsInFlight(), 0);
    // refresh() and loadMembers() stay silent when signed out, but a search is typed by a person,
    // who gets told at once why nothing happens.
    contacts.search("abc");
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(), "请先登录并刷新联系人。");
}

} // namespace
} // namespace orvane::test

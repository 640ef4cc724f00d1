// The contacts dock, offscreen, over B's controllers (B and A are friends) against the test cloud
// service: what the trees show, what survives a rebuild, the badge, the friend-request notice and
// the connect and friend actions.

#include "cloud/social/CloudConnectionRequestPrompt.h"
#include "cloud/social/CloudContactsDock.h"

#include "ContactsFixture.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/VisualOrder.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Tree items carry two values in column 0: the person's JSON under Qt::UserRole and a string key
// under this role. Keys seen here are "group:friends", "moderator:70" and "person:<user
// id>:<endpoint id>", where the endpoint part is empty on a friend's own row. The number has to
// equal the role the dock writes, or key lookups find nothing.
constexpr int kKeyRole = Qt::UserRole + 1;

// Visits the tree depth first, collapsed branches included, and returns the first match or null.
// The tests look an item up again after a refresh, because a rebuild may replace the items.
QTreeWidgetItem* itemWithKey(QTreeWidget* tree, const QString& key)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, kKeyRole).toString() == key)
            return *it;
    return nullptr;
}

// Direct children only, column 0. A null group gives an empty list, so a missing group fails the
// comparison in the test instead of crashing it; a group that exists without children gives the
// same result.
QStringList childTexts(const QTreeWidgetItem* group)
{
    QStringList texts;
    for (int i = 0; group && i < group->childCount(); ++i)
        texts << group->child(i)->text(0);
    return texts;
}

// A null item gives an empty object, and the chained value() calls on it then yield 0, false or an
// empty string rather than a crash.
QJsonObject personOf(const QTreeWidgetItem* item)
{
    return item ? item->data(0, Qt::UserRole).toJsonObject() : QJsonObject();
}

class ContactsDockTest : public ContactsTest {
protected:
    // The base class goes first because makeDock dereferences the controllers of b. The anchor
    // must exist before the dock, which takes it as its parent.
    void SetUp() override
    {
        ContactsTest::SetUp();
        anchor = std::make_unique<QWidget>();
        anchor->resize(900, 800);
        anchor->show();
        dock = makeDock(b);
    }
    void TearDown() override
    {
        // Deleting the anchor deletes the dock with it. That happens before the base teardown,
        // since the dock was given raw pointers to the controllers of b.
        anchor.reset();
        ContactsTest::TearDown();
    }

    CloudContactsDock* makeDock(Side& side)
    {
        // Owned by the anchor through Qt parenting, so nothing here deletes it.
        auto* made = new CloudContactsDock(side.contacts.get(), side.interconnect.get(), anchor.get());
        // Hands out the fixture's own prompter by reference, so a test can queue answers and read
        // back the messages asked.
        made->setPrompter([this]() -> Prompter& { return prompter; });
        // The context-menu test takes click positions from visualItemRect, which needs a shown
        // tree with room for its rows.
        made->setGeometry(0, 0, 380, 780);
        made->show();
        return made;
    }

    template <typename T>
    T* child(const char* name) const
    {
        // Searches the fixture's dock only. Tests that build a second dock call namedChild on it
        // directly.
        return namedChild<T>(*dock, name);
    }
    QTreeWidget* tree() const { return child<QTreeWidget>("ContactsTree"); }
    QTreeWidgetItem* group(const char* key) const { return itemWithKey(tree(), QString::fromLatin1(key)); }
    QString status() const { return child<QLabel>("ContactsStatus")->text(); }

    // B's contacts answer with this snapshot from now on.
    void answerContacts(const QJsonObject& snapshot) { ContactsTest::answerContacts(b, snapshot); }
    void refreshB() { refreshContacts(b); }

    // The item in the contacts tree that stands for this endpoint.
    QTreeWidgetItem* deviceItem(const QString& endpointId) const
    {
        // Matches on the endpoint inside the person JSON, not on the key. Group rows have no
        // endpoint and read as an empty ID, so an empty endpointId would match the first of them.
        for (QTreeWidgetItemIterator it(tree()); *it; ++it)
            if (personOf(*it).value("endpoint").toObject().value("id").toString() == endpointId)
                return *it;
        return nullptr;
    }
    void select(const QString& endpointId)
    {
        QTreeWidgetItem* item = deviceItem(endpointId);
        // A fatal failure leaves only this helper, not the calling test, which then goes on with
        // whatever was selected before.
        ASSERT_NE(item, nullptr);
        tree()->setCurrentItem(item);
    }
    // A connection of the service, once B lists it.
    void listConnection(const QJsonObject& connection) { waitUntilListed(*b.interconnect, connection); }
    QString addEndpointOfA(const QJsonObject& registration)
    {
        // Registers the device on the server directly under A's account, without A's controllers.
        // B learns of it only through the refresh that follows.
        const QString id = addInteropEndpoint(service().server(), a.id(), registration);
        refreshB();
        // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that
        // returns a value.
        EXPECT_NE(deviceItem(id), nullptr);
        return id;
    }
    // The scopes of the invitations sent, by their target.
    static std::map<QString, QStringList> invitedScopes()
    {
        // Scopes are appended in the order sent. Two invitations to one target run together, so
        // {"message"} sent twice reads as {"message", "message"} and fails an exact comparison. An
        // invitation without scopes leaves no entry.
        std::map<QString, QStringList> scopes;
        for (const CloudServiceRequest& request : requestsTo("/api/v1/interop/invitations/", "POST")) {
            const QJsonObject body = requestJson(request);
            for (const QJsonValue& scope : body.value("scopes").toArray())
                scopes[body.value("target_endpoint_id").toString()] << scope.toString();
        }
        return scopes;
    }

    std::unique_ptr<QWidget> anchor;
    // Not owning: the anchor deletes it, and the pointer dangles once the anchor is reset.
    CloudContactsDock* dock = nullptr;
    // Without a queued answer the reply is No, so a test has to queue Yes before anything that
    // needs confirming goes through.
    FakePrompter prompter{PromptButton::No};
};

// Uses a dock of its own over a fresh client, since the fixture's dock belongs to the signed-in B.
TEST_F(ContactsDockTest, SignedOutOffersTheSignInOnly)
{
    std::shared_ptr<CloudClient> client = makeClient();
    FetchCountingController interconnect(client, options());
    ContactsController contacts(client, &interconnect, shortIntervals());
    // On the stack although it has a parent: it is declared last, so it is destroyed before the
    // controllers it points to and leaves the anchor's children by itself.
    CloudContactsDock signedOut(&contacts, &interconnect, anchor.get());
    const auto* tabs = namedChild<QTabWidget>(signedOut, "ContactsTabs");
    EXPECT_TRUE(tabs->isTabEnabled(0));
    // Tab 0 holds the contacts tree and stays usable; the other tabs need an account.
    for (int tab = 1; tab <= 3; ++tab)
        EXPECT_FALSE(tabs->isTabEnabled(tab)) << tab;
    EXPECT_EQ(namedChild<QLabel>(signedOut, "ContactsStatus")->text(), "登录后连接自己的设备和好友。");
    auto* treeOut = namedChild<QTreeWidget>(signedOut, "ContactsTree");
    // An empty group shows one placeholder child, so its text is the whole list.
    EXPECT_EQ(childTexts(itemWithKey(treeOut, "group:administrators")), QStringList{"尚未获取管理员列表"});
    EXPECT_EQ(childTexts(itemWithKey(treeOut, "group:own-mobile")), QStringList{"手机登录同一账号后显示"});
    EXPECT_EQ(childTexts(itemWithKey(treeOut, "group:friends")), QStringList{"添加好友后在这里连接"});
    auto* login = namedChild<QPushButton>(signedOut, "ContactsLogin");
    // This dock is never shown, so isVisible would be false whatever the button's state. isHidden
    // reads the button's own flag.
    EXPECT_FALSE(login->isHidden());
    QSignalSpy asked(&signedOut, &CloudContactsDock::loginRequested);
    login->click();
    EXPECT_EQ(asked.count(), 1);
    EXPECT_TRUE(namedChild<QPushButton>(*dock, "ContactsLogin")->isHidden());
}

// A stall times the contacts refresh out; once the service answers again the next refresh
// withdraws that failure, and the line says what the interconnect says.
TEST_F(ContactsDockTest, AFailedRefreshLeavesTheLineOnceTheServiceAnswersAgain)
{
    // The line has to start from the interconnect's text, so that the later return to it proves
    // the failure was withdrawn.
    drain(*b.contacts);
    ASSERT_EQ(b.interconnect->statusText(), "互连服务已连接。");
    // The fault stays in force until clearFaults, so retries made meanwhile are held as well and
    // cannot end the failure early.
    service().addFault(CloudFault::on({}, kContacts + "*").heldAs("stall").times(-1));
    b.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return !b.contacts->isRefreshing(); }));
    EXPECT_EQ(status(), "服务请求超时。");

    // Nobody asks again: the refresh that got no answer is tried again by itself.
    service().clearFaults();
    // The fault is cleared before the held requests are released; the other way round, a retry
    // arriving in between could be held again.
    service().release("stall");
    EXPECT_TRUE(waitFor([&] { return status() == "互连服务已连接。"; }));
}

// Holds the first contacts reply back and checks the dock in that gap, then lets the reply through
// and checks the same dock again.
TEST_F(ContactsDockTest, BeforeTheFirstContactsReplyOwnDevicesComeFromTheEndpointList)
{
    Side c = newSide();
    const QString phone = addPhone(*c.interconnect);
    // The phone must be in the interconnect's endpoint list before the dock is built, as that list
    // is its only source while contacts are not loaded.
    refreshUntilListed(*c.interconnect, phone);
    service().addFault(CloudFault::on("GET", kContacts).heldAs("list"));
    // Created after the fault is set, so that its very first list request is the one held.
    c.contacts = std::make_unique<ContactsController>(c.client, c.interconnect.get(), shortIntervals());
    ASSERT_TRUE(waitFor([] { return service().heldCount("list") == 1; }));
    CloudContactsDock early(c.contacts.get(), c.interconnect.get(), anchor.get());
    auto* treeEarly = namedChild<QTreeWidget>(early, "ContactsTree");
    QTreeWidgetItem* phones = itemWithKey(treeEarly, "group:own-mobile");
    ASSERT_NE(phones, nullptr);
    ASSERT_EQ(phones->childCount(), 1);
    EXPECT_EQ(personOf(phones->child(0)).value("endpoint").toObject().value("id").toString(), phone);
    // A device row's key has both parts filled, the account's ID and the endpoint's ID.
    EXPECT_EQ(phones->child(0)->data(0, kKeyRole).toString(), QStringLiteral("person:%1:%2").arg(c.id()).arg(phone));
    // The desktop group is missing altogether here, not present with a placeholder row.
    EXPECT_EQ(itemWithKey(treeEarly, "group:own-desktop"), nullptr);
    EXPECT_EQ(namedChild<QLabel>(early, "ContactsStatus")->text(), "好友功能等待服务接入；本人设备仍可互连。");
    EXPECT_FALSE(namedChild<QTabWidget>(early, "ContactsTabs")->isTabEnabled(1));
    service().release("list");
    ASSERT_TRUE(waitFor([&] { return c.contacts->isLoaded(); }));
    // The dock is not rebuilt by the test: it has to follow the controller's signals to drop the
    // notice and open the tab.
    EXPECT_EQ(namedChild<QLabel>(early, "ContactsStatus")->text(), "");
    EXPECT_TRUE(namedChild<QTabWidget>(early, "ContactsTabs")->isTabEnabled(1));
}

// One snapshot covers the variants of a row: with and without a display name, with unread
// messages, and with presence absent, null or false.
TEST_F(ContactsDockTest, PeopleShowTheirNameUnreadCountPresenceAndMemberId)
{
    // Has no "client" value, and is expected among the desktops below.
    const QJsonObject offlineDevice{{"id", newCanonicalUuid()}, {"label", "Desk"}, {"online", false}};
    const QJsonObject busyDevice{{"id", newCanonicalUuid()}, {"label", "<b>Lab</b>"}, {"online", true},
                                 {"connectable", false}, {"client", "orvane-qt"}};
    answerContacts(QJsonObject{
        {"friends",
         QJsonArray{QJsonObject{{"id", 501}, {"username", "ABCD"}, {"member_id", "1001"}, {"unread_message_count", 3},
                                {"endpoints", QJsonArray{}}},
                    QJsonObject{{"id", 502}, {"username", "zed"}, {"display_name", "<b>Zed</b>"},
                                {"member_id", "ABC1"}, {"online", QJsonValue::Null},
                                {"endpoints", QJsonArray{busyDevice}}}}},
        {"own_endpoints", QJsonArray{offlineDevice}},
        {"me", QJsonObject{{"id", b.id()}, {"username", "bee"}, {"member_id", "2002"}}},
        {"incoming_requests", QJsonArray{}}});

    // A missing "online" and a null one read differently: friend 501 has no such field and shows
    // as not fetched, friend 502 has null and shows as not made public. The count of 3 follows the
    // name, and 502 goes by its display name instead of "zed".
    EXPECT_EQ(childTexts(group("group:friends")),
              (QStringList{"ABCD (3)\n状态未获取 · ID 1001", "<b>Zed</b>\n状态未公开 · ID ABC1"}));
    EXPECT_EQ(childTexts(group("group:own-desktop")), QStringList{"Desk\n离线"});
    QTreeWidgetItem* zed = group("group:friends")->child(1);
    // Qt renders a tool tip that looks like markup as rich text, so the name must be escaped
    // there. Item text is drawn plain and keeps the raw characters.
    EXPECT_TRUE(zed->toolTip(0).contains("&lt;b&gt;Zed&lt;/b&gt;")) << zed->toolTip(0).toStdString();
    EXPECT_FALSE(zed->toolTip(0).contains("<b>"));
    EXPECT_EQ(group("group:friends")->child(0)->toolTip(0), "暂无可连接的设备");
    // Online but not connectable has wording of its own, apart from offline.
    EXPECT_EQ(childTexts(zed), QStringList{"<b>Lab</b>\n暂不可连接"});
    EXPECT_EQ(childTexts(group("group:administrators")), QStringList{"暂无可联系的管理员"});
    EXPECT_EQ(child<QLabel>("ContactsIdentity")->text(), "bee");
    EXPECT_EQ(child<QLabel>("ContactsMemberId")->text(), "我的 ID：2002");

    // Names match without case, member IDs only with it.
    child<QLineEdit>("ContactsFilter")->setText(" abc ");
    // The spaces are trimmed and "abc" matches the name "ABCD". It must not match the member ID
    // "ABC1", or the second friend would be listed too.
    EXPECT_EQ(childTexts(group("group:friends")), QStringList{"ABCD (3)\n状态未获取 · ID 1001"});
    child<QLineEdit>("ContactsFilter")->setText("ABC1");
    // "ABC1" is not part of the name "ABCD", so only the friend with that member ID remains.
    EXPECT_EQ(childTexts(group("group:friends")), QStringList{"<b>Zed</b>\n状态未公开 · ID ABC1"});
    child<QLineEdit>("ContactsFilter")->setText("nobody");
    EXPECT_EQ(childTexts(group("group:friends")), QStringList{"没有匹配的好友"});
    // The filter narrows the friends but leaves own devices standing, even with a text that
    // matches nobody.
    EXPECT_EQ(childTexts(group("group:own-desktop")), QStringList{"Desk\n离线"});
}

// A direction mark left open in a name (an override, stored before such marks were refused) ends
// with the name: the member ID and the words after it read as they are.
TEST_F(ContactsDockTest, ANamesDirectionMarksStayInTheName)
{
    // U+202E forces right-to-left order until it is closed. Left open, it would make a following
    // "1234" read as "4321".
    const QString open = QStringLiteral("bob\u202E");
    answerContacts(QJsonObject{
        {"friends", QJsonArray{QJsonObject{{"id", 501}, {"username", "bob"}, {"display_name", open},
                                           {"member_id", "1234"}, {"endpoints", QJsonArray{}}}}},
        {"own_endpoints", QJsonArray{}},
        {"me", QJsonObject{{"id", b.id()}, {"username", "bee"}, {"member_id", "2002"}}},
        {"incoming_requests",
         QJsonArray{QJsonObject{{"id", 77}, {"user", QJsonObject{{"id", 503}, {"username", open}, {"member_id", "5678"}}}}}}});
    const QStringList friends = childTexts(group("group:friends"));
    ASSERT_EQ(friends.size(), 1);
    // Compares positions on screen, not in the string: the characters stay in the same logical
    // order even when they are drawn reversed.
    EXPECT_TRUE(laidOutBefore(friends[0], "1", "4")) << friends[0].toStdString();
    auto* requests = child<QListWidget>("ContactsFriendRequests");
    ASSERT_EQ(requests->count(), 1);
    // The same check on the words that follow the name in a request row.
    EXPECT_TRUE(laidOutBefore(requests->item(0)->text(), "请", "友")) << requests->item(0)->text().toStdString();
}

// The service lists the friend's devices; once every one of them has gone, the friend reads as
// offline, as an own device does, not as a presence that was never fetched.
TEST_F(ContactsDockTest, AFriendWhoseDevicesAreAllOfflineReadsOffline)
{
    // With A's running program this makes two devices, so the friend's presence has to be drawn
    // from more than one.
    const QString second = addEndpointOfA(QJsonObject{{"client", "tavimo"}, {"label", "Phone"}});
    QTreeWidgetItem* friendItem = itemWithKey(tree(), QStringLiteral("person:%1:").arg(a.id()));
    ASSERT_NE(friendItem, nullptr);
    // The leading newline ties the match to the start of the presence line, so text in the name
    // cannot satisfy it.
    EXPECT_TRUE(friendItem->text(0).contains("\n在线")) << friendItem->text(0).toStdString();

    // A's program is gone, and the phone fell silent.
    const QString program = a.interconnect->endpointId();
    // The contacts controller goes first because it was built on the interconnect. The endpoint ID
    // was read beforehand, as it is out of reach afterwards.
    a.contacts.reset();
    a.interconnect.reset();
    ASSERT_TRUE(lapseUntilListedOffline(b, {program, second}));
    refreshB();
    friendItem = itemWithKey(tree(), QStringLiteral("person:%1:").arg(a.id()));
    ASSERT_NE(friendItem, nullptr);
    // Offline devices stay listed under the friend; they are not dropped from the tree.
    ASSERT_EQ(friendItem->childCount(), 2);
    // Column 2 holds the presence alone, while column 0 holds the name with the presence on its
    // second line.
    EXPECT_EQ(friendItem->text(2), "离线");
    EXPECT_TRUE(friendItem->text(0).contains("\n离线")) << friendItem->text(0).toStdString();
    EXPECT_EQ(deviceItem(second)->text(2), "离线");
}

TEST_F(ContactsDockTest, RebuildsKeepCollapsedGroupsAndTheSelectedDeviceOfTheSameAccount)
{
    QTreeWidgetItem* friendItem = itemWithKey(tree(), QStringLiteral("person:%1:").arg(a.id()));
    ASSERT_NE(friendItem, nullptr);
    tree()->setCurrentItem(friendItem);
    // The friend's row names no device, but with a single device it resolves to that one.
    EXPECT_EQ(dock->selectedEndpoint().value("id").toString(), a.interconnect->endpointId());
    // Collapses one group and leaves the other, so that the rebuild is shown to restore each state
    // and not one default.
    group("group:administrators")->setExpanded(false);
    refreshB();
    EXPECT_FALSE(group("group:administrators")->isExpanded());
    EXPECT_TRUE(group("group:friends")->isExpanded());
    // The friend's only device stands for the friend after the rebuild.
    EXPECT_EQ(tree()->currentItem(), deviceItem(a.interconnect->endpointId()));
    EXPECT_EQ(tree()->currentItem()->parent()->data(0, kKeyRole).toString(), QStringLiteral("person:%1:").arg(a.id()));

    // Another account on the same client starts with everything open.
    const qint64 other = addUser().id;
    // The collapsed state belongs to the account. The administrators group was collapsed under B
    // and must not stay so for the next user.
    CloudClientTestAccess::signIn(*b.client, service().issueTokens(other), service().account(other));
    dock->rebuildContactsTree();
    EXPECT_TRUE(group("group:administrators")->isExpanded());
}

// Four people become three top-level rows: moderator 70 with m71, moderator 80 with m81, and A
// alone. Moderator 80 never appears as a result, only inside m81's "manager", and m71 arrives
// before its own moderator.
TEST_F(ContactsDockTest, MembersAreGroupedUnderTheirModeratorsAndKeepTheirExpansion)
{
    const QJsonObject moderator{{"id", 70}, {"username", "mod"}, {"member_id", "M70"}, {"role", "moderator"}};
    const QJsonObject absentModerator{{"id", 80}, {"username", "<i>boss</i>"}, {"member_id", "M80"},
                                      {"role", "moderator"}, {"online", true}};
    const QJsonArray members{
        QJsonObject{{"id", 71}, {"username", "m71"}, {"manager_id", 70}, {"manager", moderator}},
        moderator,
        QJsonObject{{"id", 81}, {"username", "m81"}, {"manager_id", 80}, {"manager", absentModerator}},
        QJsonObject{{"id", a.id()}, {"username", "friend"}},
    };
    // The canned reply stays in force because the refresh button below asks for the members a
    // second time.
    service().addFault(CloudFault::on("GET", kContacts + "members/")
                           .answer(200, QJsonDocument(QJsonObject{{"protocol", "contacts-members1"},
                                                                  {"results", members},
                                                                  {"more", false}})
                                            .toJson(QJsonDocument::Compact))
                           .times(-1));
    auto* tabs = child<QTabWidget>("ContactsTabs");
    // Nothing else in the test asks for the members, so opening the tab must start the load.
    tabs->setCurrentIndex(3);
    auto* membersTree = child<QTreeWidget>("ContactsMembersTree");
    ASSERT_TRUE(waitFor([&] { return membersTree->topLevelItemCount() == 3; }));
    QTreeWidgetItem* first = membersTree->topLevelItem(0);
    QTreeWidgetItem* second = membersTree->topLevelItem(1);
    EXPECT_EQ(first->data(0, kKeyRole).toString(), "moderator:70");
    EXPECT_EQ(childTexts(first), QStringList{"m71\n状态未获取"});
    EXPECT_EQ(second->text(0), "<i>boss</i>");
    EXPECT_EQ(second->toolTip(0), "版主 · ID M80");
    EXPECT_EQ(childTexts(second), QStringList{"m81\n状态未获取"});
    // The reply gives A only an ID and a username, so both flags are added on this side.
    EXPECT_TRUE(personOf(membersTree->topLevelItem(2)).value("friend").toBool());
    EXPECT_TRUE(personOf(membersTree->topLevelItem(2)).value("member").toBool());

    // One moderator is collapsed and the selection sits under the other, so both states can be
    // checked independently after the reload.
    first->setExpanded(false);
    membersTree->setCurrentItem(second->child(0));
    EXPECT_EQ(dock->selectedPerson().value("id").toInteger(), 81);
    child<QPushButton>("ContactsMembersRefresh")->click();
    // The row count is already 3 from the first load, so membersLoading is what makes this wait
    // for the new reply.
    ASSERT_TRUE(waitFor([&] { return !b.contacts->membersLoading() && membersTree->topLevelItemCount() == 3; }));
    EXPECT_FALSE(membersTree->topLevelItem(0)->isExpanded());
    EXPECT_TRUE(membersTree->topLevelItem(1)->isExpanded());
    EXPECT_EQ(personOf(membersTree->currentItem()).value("id").toInteger(), 81);
}

// Follows the total through its parts: 3 unread messages and 1 request make 4, two unseen
// connections make 6, and opening one of them leaves 5.
TEST_F(ContactsDockTest, TheBadgeCountsUnseenConnectionsUnreadMessagesAndIncomingRequests)
{
    const qint64 stranger = addUser().id;
    for (int i = 0; i < 3; ++i)
        addFriendMessage(service().server(), a.id(), b.id(), QStringLiteral("m%1").arg(i));
    ASSERT_EQ(callServerRoute(service().server(), stranger, "POST", kContacts + "requests/", QJsonObject{{"user_id", b.id()}})
                  .status,
              201);
    const QJsonObject open =
        addActiveConnection(a.interconnect->endpointId(), b.interconnect->endpointId(), {"message"});
    // Being listed does not count by itself: the total after the refresh is still 4. The listing
    // is needed so that connectSelected can find the connection later.
    listConnection(open);
    QSignalSpy badge(dock, &CloudContactsDock::notificationCountChanged);
    refreshB();
    ASSERT_FALSE(badge.isEmpty());
    EXPECT_EQ(badge.last().at(0).toLongLong(), 4);

    // The signals are emitted by hand, so no real transfer is needed. The two connection IDs
    // differ and each adds one.
    Q_EMIT b.interconnect->invitationReceived(open);
    Q_EMIT b.interconnect->fileOffered(QStringLiteral("offer-connection"), {});
    // A message this endpoint sent itself is no news.
    Q_EMIT b.interconnect->messageReceived(QStringLiteral("echo"),
                                           QJsonObject{{"endpoint_id", b.interconnect->endpointId()}});
    EXPECT_EQ(badge.last().at(0).toLongLong(), 6);
    // The tab shows only the friend requests, not the badge's total.
    EXPECT_EQ(child<QTabWidget>("ContactsTabs")->tabText(2), "好友申请 (1)");

    QSignalSpy opened(dock, &CloudContactsDock::openConversation);
    select(a.interconnect->endpointId());
    // The open connection is reused, so the conversation opens within this call, without waiting
    // for the service. Opening it marks the connection as seen, which takes 6 down to 5.
    dock->connectSelected(1, "remote");
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toString(), a.interconnect->endpointId());
    EXPECT_EQ(badge.last().at(0).toLongLong(), 5);
    EXPECT_EQ(b.interconnect->selectedConnectionId(), open.value("id").toString());
}

TEST_F(ContactsDockTest, AnAnswerInTheRequestPromptTakesTheInvitationOffTheBadge)
{
    auto* prompt = new CloudConnectionRequestPrompt(b.interconnect.get(), b.contacts.get(), anchor.get());
    QSignalSpy badge(dock, &CloudContactsDock::notificationCountChanged);
    // -1 means the badge has not signalled yet, which keeps silence apart from a reported 0.
    const auto count = [&] { return badge.isEmpty() ? -1 : badge.last().at(0).toLongLong(); };
    const auto button = [&](const char* name) { return namedChild<QPushButton>(*prompt, name); };

    // The failing case has to stay last: its invitation keeps waiting, so a following round would
    // begin at 1 instead of 0.
    const struct {
        const char* answer;
        bool fails;
        qint64 after;
    } cases[] = {
        {"ConnectionRequestAccept", false, 0},
        {"ConnectionRequestReject", false, 0},
        // Not answered after all: it still waits, and still counts.
        {"ConnectionRequestAccept", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.fails ? " failing" : ""));
        // A new inviter for each round keeps the invitations independent of one another.
        Side inviter = newSide();
        makeFriends(inviter.id(), b.id());
        inviter.interconnect->invite(b.interconnect->endpointId(), {"message"}, "remote");
        ASSERT_TRUE(waitFor([&] { return prompt->isVisible() && button(c.answer)->isEnabled(); }));
        ASSERT_TRUE(waitFor([&] { return count() == 1; })) << count();

        const QString id = prompt->queue().first().value("id").toString();
        // The fault names this one invitation's decision path, so other requests are not affected.
        if (c.fails)
            service().addFault(CloudFault::on("POST", "/api/v1/interop/invitations/" + id + "/decision/")
                                   .answer(409, R"({"detail":"邀请已被撤回。"})"));
        button(c.answer)->click();
        // The reject button serves as the sign for both answers: it is usable again, or the prompt
        // has gone.
        ASSERT_TRUE(waitFor([&] { return button("ConnectionRequestReject")->isEnabled() || !prompt->isVisible(); }));
        // The prompt may go with the connection's event before the answer to the decision is in.
        EXPECT_TRUE(waitFor([&] { return count() == c.after; })) << count();
    }
}

TEST_F(ContactsDockTest, TheNoticeComesOncePerRequestAndOnlyWhileTheWindowIsVisible)
{
    Side c = newSide();
    withContacts(c);
    // Hidden before the request is made, so that it arrives while nobody could see a notice.
    anchor->hide();
    c.contacts->mutate("POST", "contacts/requests/", QJsonObject{{"user_id", b.id()}});
    // There is no refreshB here: B has to learn of the request without being asked.
    ASSERT_TRUE(waitFor([&] { return b.contacts->snapshot().value("incoming_requests").toArray().size() == 1; }));
    // Made, but neither shown nor counted as announced.
    ASSERT_NE(dock->friendRequestNotice(), nullptr);
    EXPECT_FALSE(dock->friendRequestNotice()->isVisible());
    refreshB();
    EXPECT_FALSE(dock->friendRequestNotice()->isVisible());

    anchor->show();
    // The request has been known since before, yet this refresh must still announce it, because it
    // was not marked as announced while the window was hidden.
    refreshB();
    QDialog* notice = dock->friendRequestNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->objectName(), "FriendRequestNotice");
    EXPECT_EQ(notice->parentWidget(), anchor.get());
    EXPECT_TRUE(notice->isVisible());
    auto* list = namedChild<QListWidget>(*notice, "PendingFriendRequestList");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_TRUE(list->item(0)->text().endsWith(" · " + QString::number(c.id())));

    namedChild<QPushButton>(*notice, "FriendRequestLater")->click();
    EXPECT_FALSE(notice->isVisible());
    // Putting the notice off counts as having seen it, so the same request does not bring it back.
    refreshB();
    EXPECT_FALSE(notice->isVisible());

    // C's own request went to the same path, so it is dropped from the log before the POSTs are
    // counted.
    service().clearRequests();
    // The dialog is hidden but still holds the pending request, and click() works on a hidden
    // button that is enabled.
    namedChild<QPushButton>(*notice, "FriendRequestAccept")->click();
    ASSERT_TRUE(waitFor([&] { return !b.contacts->friendRecord(c.id()).isEmpty(); }));
    EXPECT_EQ(countTo(kContacts + "requests/", "POST"), 1);
}

// Covers new invitations first, then a device without capabilities, an existing synced connection,
// and finally endpoints given by ID.
TEST_F(ContactsDockTest, ConnectingInvitesWithTheEndpointsScopesOrReusesAnOpenConnection)
{
    const QString phone = addEndpointOfA(QJsonObject{
        {"client", "tavimo"}, {"label", "phone"},
        {"capabilities", QJsonObject{{"message", true}, {"file", true}, {"sync", false}, {"control", true}}}});
    const QString desk = addEndpointOfA(QJsonObject{
        {"client", "orvane-qt"}, {"label", "desk"},
        {"capabilities", QJsonObject{{"message", true}, {"file", true}, {"sync", true}, {"control", true}}}});
    const QString bare = addEndpointOfA(QJsonObject{{"client", "orvane-qt"}, {"label", "old"}});
    // An invitation to the desk that has expired does not count.
    QJsonObject expired = addInteropConnection(service().server(), b.interconnect->endpointId(), desk, {"message"},
                                               QStringLiteral("pending"));
    // Changes only the copy handed to B. If the expired entry counted as open, no invitation to
    // the desk would go out and the wait for two targets would run out.
    expired.insert("expires_at", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs));
    listConnectionAs(b, expired);
    service().clearRequests();
    QSignalSpy opened(dock, &CloudContactsDock::openConversation);
    select(phone);
    dock->connectSelected(2, "remote");
    select(desk);
    dock->connectSelected(2, "remote");
    ASSERT_TRUE(waitFor([&] { return invitedScopes().size() == 2; }));
    // The phone cannot sync and is asked for control. The desk offers both and is asked for sync
    // without control.
    EXPECT_EQ(invitedScopes()[phone], (QStringList{"message", "file", "control"}));
    EXPECT_EQ(invitedScopes()[desk], (QStringList{"message", "file", "sync"}));
    EXPECT_EQ(opened.count(), 2);

    select(bare);
    dock->connectSelected(1, "remote");
    EXPECT_EQ(status(), "对方的软件尚不支持互通。");

    // This endpoint edits the synced connection with A's first device: assisting would turn it.
    const QString first = a.interconnect->endpointId();
    // B is the inviting side and the connection carries sync, which fixes the direction of
    // editing.
    listConnection(addActiveConnection(b.interconnect->endpointId(), first, {"message", "sync"}));
    service().clearRequests();
    opened.clear();
    select(first);
    dock->connectSelected(0, "assist");
    EXPECT_EQ(status(), "同步方向已确定，请先断开连接再选择协助方向。");
    EXPECT_EQ(opened.count(), 0);
    // Index 0 with "remote" keeps the direction and index 1 with "assist" is accepted too, so both
    // open the existing connection.
    dock->connectSelected(0, "remote");
    dock->connectSelected(1, "assist");
    EXPECT_EQ(opened.count(), 2);
    // A wrong invitation would need a moment to reach the service; checked at once, the empty log
    // would prove nothing.
    settle(150);
    EXPECT_TRUE(invitedScopes().empty());

    // An ID that is not in the tree is reported and opens nothing, which is why the count is 3,
    // not 4, after the next call.
    dock->connectEndpoint(newCanonicalUuid(), 1, "remote");
    EXPECT_EQ(status(), "设备列表已变化，请刷新后重新选择。");
    dock->connectEndpoint(first, 1, "remote");
    EXPECT_EQ(opened.count(), 3);
    EXPECT_EQ(tree()->currentItem(), deviceItem(first));
}

TEST_F(ContactsDockTest, FriendActionsFollowTheSelectionAndAskBeforeRemoving)
{
    const CloudServiceUser stranger = addUser();
    const QString ownName = service().account(b.id()).value("username").toString();
    const QString friendName = service().account(a.id()).value("username").toString();
    auto* send = child<QPushButton>("ContactsSendRequest");
    auto* results = child<QListWidget>("ContactsSearchResults");
    // The spy exists before the click so that a quick answer is not missed. Selecting row 0 then
    // lets the send button judge the person found.
    const auto find = [&](const QString& text) {
        QSignalSpy found(b.contacts.get(), &ContactsController::searchFinished);
        child<QLineEdit>("ContactsSearchInput")->setText(text);
        child<QPushButton>("ContactsSearchButton")->click();
        EXPECT_TRUE(waitFor([&] { return !found.isEmpty(); }));
        results->setCurrentRow(0);
    };
    find(ownName);
    EXPECT_FALSE(send->isEnabled());
    // Called directly, past the disabled button: the method itself has to refuse sending a request
    // to oneself.
    dock->sendFriendRequest();
    find(friendName);
    EXPECT_FALSE(send->isEnabled());
    // Gives a wrongly sent request time to arrive before the log is checked for none.
    settle(150);
    EXPECT_EQ(countTo(kContacts + "requests/", "POST"), 0);
    find(stranger.username);
    ASSERT_TRUE(send->isEnabled());
    send->click();
    EXPECT_FALSE(send->isEnabled()); // one change at a time
    ASSERT_TRUE(waitFor([&] { return countTo(kContacts + "requests/", "POST") == 1; }));
    EXPECT_EQ(requestJson(requestsTo(kContacts + "requests/", "POST")[0]).value("user_id").toInteger(), stranger.id);
    // Lets the change finish, since a second one is not accepted while it is under way, and the
    // removal below is another.
    drain(*b.contacts);

    // A double click on a friend opens the conversation.
    QSignalSpy conversation(dock, &CloudContactsDock::friendConversationRequested);
    QTreeWidgetItem* friendItem = itemWithKey(tree(), QStringLiteral("person:%1:").arg(a.id()));
    ASSERT_NE(friendItem, nullptr);
    tree()->setCurrentItem(friendItem);
    dock->messageSelected();
    ASSERT_EQ(conversation.count(), 1);
    EXPECT_EQ(conversation.at(0).at(0).toLongLong(), a.id());

    // The context menu offers the removal on friends only; No sends nothing.
    dock->showContextMenu(tree()->visualItemRect(group("group:friends")).center());
    // The menu is found as a named child of the dock, so a group row must not create one at all.
    EXPECT_EQ(dock->findChild<QMenu*>("ContactsContextMenu"), nullptr);
    dock->showContextMenu(tree()->visualItemRect(friendItem).center());
    // showContextMenu returns while the menu is open; a blocking call would stop the test here.
    auto* menu = dock->findChild<QMenu*>("ContactsContextMenu");
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().at(0)->text(), "移除好友");
    menu->actions().at(0)->trigger();
    // The prompter has no queued answer and replies No. The question is asked once and the later
    // count of DELETEs stays 0.
    ASSERT_EQ(prompter.messages.size(), 1U);
    EXPECT_EQ(prompter.messages[0].text, "移除好友将停止双方互通，是否继续？");
    settle(150);
    EXPECT_EQ(countTo(kContacts + "friends/", "DELETE"), 0);
    prompter.answers.push_back(PromptButton::Yes);
    // Works on the friend still selected in the tree, this time with Yes queued.
    dock->removeFriend();
    ASSERT_TRUE(waitFor([&] { return b.contacts->friendRecord(a.id()).isEmpty(); }));
    // Matches the full path with A's ID, so exactly this friend is removed, and only once.
    EXPECT_EQ(countExact(QStringLiteral("%1friends/%2/").arg(kContacts).arg(a.id()), "DELETE"), 1);
}

// The counterpart of messaging a friend: B's own phone has no friend conversation, so the action
// has to open a connection instead.
TEST_F(ContactsDockTest, ADoubleClickOnSomeoneNotAFriendConnectsForTheConversation)
{
    const QString phone = addInteropEndpoint(service().server(), b.id(),
                                             QJsonObject{{"client", "tavimo"}, {"capabilities", QJsonObject{{"message", true}}}});
    refreshB();
    QTreeWidgetItem* own = deviceItem(phone);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->parent(), group("group:own-mobile"));
    service().clearRequests();
    QSignalSpy opened(dock, &CloudContactsDock::openConversation);
    QSignalSpy conversation(dock, &CloudContactsDock::friendConversationRequested);
    tree()->setCurrentItem(own);
    // Emits the tree's signal instead of simulating a mouse, which reaches the same handlers.
    Q_EMIT tree()->itemDoubleClicked(own, 0);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toString(), phone);
    // Argument 1 is the index that connectSelected also takes; here 1 is expected with "message"
    // as the only scope.
    EXPECT_EQ(opened.at(0).at(1).toInt(), 1);
    EXPECT_EQ(conversation.count(), 0);
    // Until the invitation arrives the lookup yields an empty list, so the wait goes on. Once it
    // passes, a request is known to exist and at(0) below is valid.
    ASSERT_TRUE(waitFor([&] { return invitedScopes()[phone] == QStringList{"message"}; }));
    EXPECT_EQ(requestJson(requestsTo("/api/v1/interop/invitations/", "POST").at(0)).value("editing_mode").toString(),
              "remote");
}

} // namespace
} // namespace orvane::test

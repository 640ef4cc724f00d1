// The communications page, offscreen, over B's controllers (B and A are friends) with B's contacts
// dock and interconnect window, against the test cloud service: what the profile shows and
// enables, the connection state line, and where each navigation ends.

#include "cloud/social/CloudCommunicationsWidget.h"

#include "ContactsFixture.h"
#include "cloud/social/CloudContactsDock.h"
#include "cloud/social/CloudFriendChatDialog.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "model/ProjectSession.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// A device record as the contacts list it, able to do everything.
QJsonObject device(const QString& id, const char* label, bool online, bool connectable)
{
    return QJsonObject{{"id", id},
                       {"label", label},
                       {"online", online},
                       {"connectable", connectable},
                       {"capabilities", QJsonObject{{"message", true}, {"file", true}, {"sync", true}}}};
}

class CommunicationsWidgetTest : public ContactsTest {
protected:
    void SetUp() override
    {
        ContactsTest::SetUp();
        host = std::make_unique<QWidget>();
        host->resize(1280, 820);
        session = std::make_unique<ProjectSession>();
        dock = new CloudContactsDock(b.contacts.get(), b.interconnect.get(), host.get());
        dock->setPrompter([this]() -> Prompter& { return prompter; });
        dock->hide();
        dialog = new CloudInterconnectDialog(b.interconnect.get(), b.client, session.get(), host.get(),
                                             [](const QString&) { return false; });
        page = new CloudCommunicationsWidget(b.contacts.get(), b.interconnect.get(), dock, dialog, host.get());
        // The workspace routes the dock's connect requests back to the page.
        QObject::connect(dock, &CloudContactsDock::openConversation, page,
                         &CloudCommunicationsWidget::openConversation);
        auto* layout = new QVBoxLayout(host.get());
        layout->addWidget(page);
        host->show();
    }
    void TearDown() override
    {
        host.reset();
        session.reset();
        ContactsTest::TearDown();
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(*page, name);
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    QString state() const { return child<QLabel>("CloudFriendConnectionState")->text(); }
    QWidget* shown() const { return child<QStackedWidget>("CloudConversationContent")->currentWidget(); }
    bool showsProfile() const { return shown() == child<QWidget>("CloudFriendProfile"); }
    bool showsEmpty() const { return shown() && shown()->findChild<QLabel*>("CloudContactEmpty"); }
    QComboBox* devices() const { return child<QComboBox>("CloudFriendDevices"); }
    QString endpointOfA() const { return a.interconnect->endpointId(); }
    // The device of the dock's highlighted row; empty on a person's own row.
    std::string highlightedDevice() const
    {
        const QTreeWidgetItem* item = namedChild<QTreeWidget>(*dock, "ContactsTree")->currentItem();
        const QJsonObject person = item ? item->data(0, Qt::UserRole).toJsonObject() : QJsonObject();
        return person.value("endpoint").toObject().value("id").toString().toStdString();
    }

    // Clicks the dock's item of this person (the person's own row, not a device row).
    void pick(qint64 userId, const QString& endpointId = {})
    {
        auto* tree = namedChild<QTreeWidget>(*dock, "ContactsTree");
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            const QJsonObject person = (*it)->data(0, Qt::UserRole).toJsonObject();
            if (person.value("id").toInteger() == userId
                && person.value("endpoint").toObject().value("id").toString() == endpointId) {
                tree->setCurrentItem(*it);
                Q_EMIT tree->itemClicked(*it, 0);
                return;
            }
        }
        ADD_FAILURE() << "no dock item for " << userId;
    }

    // The service lists this record of a connection with A from now on; waits until B lists it so.
    void putConnection(const QJsonObject& connection) { listConnectionAs(b, connection); }
    // A connection between B's endpoint and A's, stored at the service (B edits it).
    QJsonObject connectionWithA(const char* status) const
    {
        return addInteropConnection(service().server(), b.interconnect->endpointId(), endpointOfA(),
                                    {"message", "file", "sync"}, QString::fromLatin1(status));
    }

    std::unique_ptr<QWidget> host;
    std::unique_ptr<ProjectSession> session;
    CloudContactsDock* dock = nullptr;
    CloudInterconnectDialog* dialog = nullptr;
    CloudCommunicationsWidget* page = nullptr;
    FakePrompter prompter{PromptButton::No};
};

TEST_F(CommunicationsWidgetTest, AFriendWithEveryDeviceOfflineCanOnlyBeMessaged)
{
    struct Case {
        QJsonValue online; // undefined: the key is missing
        const char* state;
    };
    // Without "online" the listed devices tell: all offline reads as offline.
    const Case cases[] = {{false, "暂无可连接的设备"},
                          {QJsonValue::Null, "状态未公开"},
                          {QJsonValue::Undefined, "暂无可连接的设备"}};
    const QJsonObject desk{{"id", newCanonicalUuid()},
                           {"label", "Desk"},
                           {"online", false},
                           {"connectable", false},
                           {"capabilities", QJsonObject{{"message", true}, {"file", true}, {"sync", true}}}};
    for (const Case& c : cases) {
        QJsonObject person{{"id", a.id()}, {"username", "ay"}, {"member_id", "A-7"}, {"endpoints", QJsonArray{desk}}};
        if (!c.online.isUndefined())
            person.insert("online", c.online);
        service().clearFaults();
        answerContacts(b, QJsonObject{{"friends", QJsonArray{person}},
                                      {"me", QJsonObject{{"id", b.id()}, {"username", "bee"}}}});
        QSignalSpy sections(page, &CloudCommunicationsWidget::sectionRequested);
        pick(a.id());
        ASSERT_TRUE(showsProfile()) << c.state;
        EXPECT_EQ(sections.count(), 1);
        EXPECT_EQ(sections.at(0).at(0).toString(), "contacts");
        EXPECT_TRUE(button("CloudFriendMessage")->isEnabled()) << c.state;
        for (const char* name : {"CloudFriendAssist", "CloudFriendConnect", "CloudFriendShare"})
            EXPECT_FALSE(button(name)->isEnabled()) << c.state << " " << name;
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(child<QLabel>("CloudFriendRelation")->text(), "我的好友");
        EXPECT_EQ(child<QLabel>("CloudFriendMemberId")->text(), "会员 ID：A-7");
        EXPECT_EQ(child<QLabel>("CloudFriendAvatar")->text(), "A");
        ASSERT_EQ(devices()->count(), 1);
        EXPECT_EQ(devices()->itemText(0), "Desk · 离线");
        EXPECT_TRUE(devices()->isEnabled());
        EXPECT_TRUE(child<QLabel>("CloudFriendConnectionIcon")->isHidden());
    }

    // Unfriended meanwhile: the person is dropped and the empty page shows.
    service().clearFaults();
    answerContacts(b, QJsonObject{{"friends", QJsonArray{}}, {"me", QJsonObject{{"id", b.id()}}}});
    EXPECT_TRUE(page->profile().isEmpty());
    EXPECT_TRUE(showsEmpty());
}

// Opened from the person's row, the profile chooses a device the actions can reach, wherever it
// is listed; a device the user chose stays chosen.
TEST_F(CommunicationsWidgetTest, APersonsProfileChoosesAConnectableDeviceUnlessOneWasChosen)
{
    const QJsonArray listed = b.contacts->friendRecord(a.id()).value("endpoints").toArray();
    ASSERT_EQ(listed.size(), 1);
    const QJsonObject live = listed.at(0).toObject();
    ASSERT_EQ(live.value("id").toString(), endpointOfA());
    ASSERT_TRUE(live.value("connectable").toBool());
    const QJsonObject desk{{"id", newCanonicalUuid()},
                           {"label", "Desk"},
                           {"online", false},
                           {"connectable", false},
                           {"capabilities", QJsonObject{{"message", true}, {"file", true}, {"sync", true}}}};
    for (const bool offlineFirst : {true, false}) {
        SCOPED_TRACE(offlineFirst ? "offline device listed first" : "offline device listed last");
        const QJsonArray endpoints = offlineFirst ? QJsonArray{desk, live} : QJsonArray{live, desk};
        const QJsonObject person{{"id", a.id()}, {"username", "ay"}, {"endpoints", endpoints}};
        service().clearFaults();
        answerContacts(b, QJsonObject{{"friends", QJsonArray{person}},
                                      {"me", QJsonObject{{"id", b.id()}, {"username", "bee"}}}});
        pick(a.id());
        ASSERT_TRUE(showsProfile());
        ASSERT_EQ(devices()->count(), 2);
        EXPECT_EQ(devices()->currentData().toString().toStdString(), endpointOfA().toStdString());
        EXPECT_EQ(state().toStdString(), "尚未连接");
        for (const char* name : {"CloudFriendAssist", "CloudFriendConnect", "CloudFriendShare"})
            EXPECT_TRUE(button(name)->isEnabled()) << name;

        devices()->setCurrentIndex(devices()->findData(desk.value("id").toString()));
        page->render();
        EXPECT_EQ(devices()->currentText().toStdString(), "Desk · 离线");
        EXPECT_EQ(state().toStdString(), "暂无可连接的设备");
        EXPECT_FALSE(button("CloudFriendConnect")->isEnabled());
    }
}

// A friend's program is killed and started again on its remembered sign-in: the device of the
// first run goes offline, and the profile that had it chosen moves to the device of the new run.
TEST_F(CommunicationsWidgetTest, AChosenDeviceThatGoesOfflineGivesWayToTheFriendsDeviceThatIsOnline)
{
    const QString first = endpointOfA();
    // A's device as B's contacts list it, once its `key` is `value`.
    const auto listedWith = [&](const QString& id, const char* key, bool value) {
        return waitFor([&] {
            b.contacts->refresh();
            for (const QJsonValue& endpoint : b.contacts->friendRecord(a.id()).value("endpoints").toArray())
                if (endpoint.toObject().value("id").toString() == id)
                    return endpoint.toObject().value(key) == QJsonValue(value);
            return false;
        });
    };
    waitUntilListed(*b.interconnect, connectionWithA("active"));
    pick(a.id());
    ASSERT_EQ(devices()->currentData().toString().toStdString(), first.toStdString());
    ASSERT_EQ(devices()->currentText().toStdString(), "Orvane · test-host · 在线");

    // A's program dies without a goodbye.
    a.contacts.reset();
    a.interconnect.reset();
    ASSERT_TRUE(lapseUntilListedOffline(b, {first}));
    ASSERT_TRUE(listedWith(first, "online", false));
    EXPECT_EQ(devices()->currentText().toStdString(), "Orvane · test-host · 离线");
    for (const char* name : {"CloudFriendAssist", "CloudFriendConnect", "CloudFriendShare"})
        EXPECT_FALSE(button(name)->isEnabled()) << name;

    // It starts again and registers a new endpoint.
    const auto second = connectedController(signedInClient(a.id()));
    ASSERT_TRUE(listedWith(second->endpointId(), "connectable", true));
    // The dead run stays listed while the connection it had still waits for it.
    ASSERT_EQ(devices()->count(), 2);
    EXPECT_EQ(devices()->itemData(0).toString().toStdString(), first.toStdString());
    EXPECT_EQ(devices()->currentData().toString().toStdString(), second->endpointId().toStdString());
    EXPECT_EQ(devices()->currentText().toStdString(), "Orvane · test-host · 在线");
    EXPECT_EQ(state().toStdString(), "尚未连接");
    for (const char* name : {"CloudFriendMessage", "CloudFriendAssist", "CloudFriendConnect", "CloudFriendShare"})
        EXPECT_TRUE(button(name)->isEnabled()) << name;
    // The list no longer points at the dead device.
    EXPECT_NE(highlightedDevice(), first.toStdString());
}

// The first connectable device in the list's order takes the place of a chosen device that went
// offline; one that is only not connectable for now stays chosen.
TEST_F(CommunicationsWidgetTest, AChosenDeviceGoneOfflineGivesWayToTheFirstConnectableOneListed)
{
    const QJsonObject me{{"id", b.id()}, {"username", "bee"}};
    const QString deskId = newCanonicalUuid();
    const QJsonArray others{device(newCanonicalUuid(), "Phone", false, false),
                            device(newCanonicalUuid(), "Laptop", true, true),
                            device(newCanonicalUuid(), "Tablet", true, true)};
    struct Case {
        bool online;
        const char* chosen;
        const char* state;
    };
    // A is a friend with these devices from now on.
    const auto friendWith = [&](const QJsonArray& endpoints) {
        service().clearFaults();
        const QJsonObject person{{"id", a.id()}, {"username", "ay"}, {"online", true}, {"endpoints", endpoints}};
        answerContacts(b, QJsonObject{{"friends", QJsonArray{person}}, {"me", me}});
    };
    for (const Case& c : {Case{false, "Laptop · 在线", "尚未连接"}, Case{true, "Desk · 暂不可连接", "暂无可连接的设备"}}) {
        SCOPED_TRACE(c.chosen);
        friendWith(QJsonArray{device(deskId, "Desk", true, true)});
        pick(a.id());
        ASSERT_EQ(devices()->currentText().toStdString(), "Desk · 在线");

        QJsonArray endpoints = others;
        endpoints.insert(1, device(deskId, "Desk", c.online, false));
        friendWith(endpoints);
        ASSERT_EQ(devices()->count(), 4);
        EXPECT_EQ(devices()->currentText().toStdString(), c.chosen);
        EXPECT_EQ(state().toStdString(), c.state);
    }
}

// B's other computer runs, dies without a goodbye and starts again. The page of one's own device
// tells the presence of the device it shows, never that of this running program, and the dock's
// highlight follows the selector to the device of the new run, which replaces the dead one.
TEST_F(CommunicationsWidgetTest, OwnOtherComputerRestartedTheHeaderAndTheDockFollowTheChosenDevice)
{
    // B's own device as its contacts list it, once its `key` is `value`.
    const auto listedWith = [&](const QString& id, const char* key, bool value) {
        return waitFor([&] {
            b.contacts->refresh();
            for (const QJsonValue& endpoint : b.contacts->snapshot().value("own_endpoints").toArray())
                if (endpoint.toObject().value("id").toString() == id)
                    return endpoint.toObject().value(key) == QJsonValue(value);
            return false;
        });
    };
    auto* presence = child<QLabel>("CloudFriendPresence");
    auto first = connectedController(signedInClient(b.id()));
    const QString firstId = first->endpointId();
    ASSERT_TRUE(listedWith(firstId, "connectable", true));
    pick(b.id(), firstId);
    ASSERT_TRUE(showsProfile());
    EXPECT_EQ(presence->text().toStdString(), "在线");

    first.reset();
    ASSERT_TRUE(lapseUntilListedOffline(b, {firstId}));
    ASSERT_TRUE(listedWith(firstId, "online", false));
    EXPECT_EQ(devices()->currentData().toString(), firstId);
    EXPECT_TRUE(devices()->currentText().endsWith("离线")) << devices()->currentText().toStdString();
    EXPECT_EQ(presence->text().toStdString(), "离线");
    EXPECT_FALSE(presence->property("online").toBool());

    const auto second = connectedController(signedInClient(b.id()));
    ASSERT_TRUE(listedWith(second->endpointId(), "connectable", true));
    EXPECT_EQ(devices()->currentData().toString().toStdString(), second->endpointId().toStdString());
    EXPECT_EQ(highlightedDevice(), second->endpointId().toStdString());
    EXPECT_EQ(dock->selectedEndpoint().value("id").toString(), second->endpointId());
    EXPECT_EQ(presence->text().toStdString(), "在线");
    EXPECT_TRUE(presence->property("online").toBool());
    // The dead run is no longer listed.
    EXPECT_EQ(devices()->findData(firstId), -1);
}

// The header of one's own device names the chosen device and tells its presence, also when the
// user chooses another one in the selector, which the dock's highlight follows.
TEST_F(CommunicationsWidgetTest, TheOwnDevicesHeaderTellsTheChosenDevice)
{
    struct Case {
        const char* label;
        bool online;
        bool connectable;
        const char* presence;
    };
    const Case cases[] = {{"Desk", false, false, "离线"}, {"Lab", true, false, "在线"}, {"Laptop", true, true, "在线"}};
    QJsonArray endpoints{device(b.interconnect->endpointId(), "This", true, true)};
    QStringList ids;
    for (const Case& c : cases) {
        ids << newCanonicalUuid();
        endpoints.append(device(ids.back(), c.label, c.online, c.connectable));
    }
    answerContacts(b, QJsonObject{{"friends", QJsonArray{}},
                                  {"own_endpoints", endpoints},
                                  {"me", QJsonObject{{"id", b.id()}, {"username", "bee"}}}});
    auto* presence = child<QLabel>("CloudFriendPresence");
    auto* name = child<QLabel>("CloudFriendName");
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        pick(b.id(), ids[i]);
        ASSERT_TRUE(showsProfile());
        EXPECT_EQ(devices()->currentData().toString(), ids[i]);
        EXPECT_EQ(name->text().toStdString(), c.label);
        EXPECT_EQ(presence->text().toStdString(), c.presence);
        EXPECT_EQ(presence->property("online").toBool(), c.online);
    }

    // From the offline desk, the user chooses the laptop in the selector.
    pick(b.id(), ids[0]);
    devices()->setCurrentIndex(devices()->findData(ids[2]));
    EXPECT_EQ(name->text().toStdString(), "Laptop");
    EXPECT_EQ(presence->text().toStdString(), "在线");
    EXPECT_EQ(highlightedDevice(), ids[2].toStdString());
}

TEST_F(CommunicationsWidgetTest, TheStateLineFollowsTheConnectionWithTheChosenDevice)
{
    pick(a.id());
    ASSERT_TRUE(showsProfile());
    ASSERT_EQ(devices()->currentData().toString(), endpointOfA());
    EXPECT_EQ(state(), "尚未连接");
    for (const char* name : {"CloudFriendMessage", "CloudFriendAssist", "CloudFriendConnect", "CloudFriendShare"})
        EXPECT_TRUE(button(name)->isEnabled()) << name;

    // An invitation not answered yet: assisting or controlling would ask again.
    QJsonObject pending = connectionWithA("pending");
    putConnection(pending);
    EXPECT_EQ(state(), "等待对方确认");
    EXPECT_FALSE(button("CloudFriendAssist")->isEnabled());
    EXPECT_FALSE(button("CloudFriendConnect")->isEnabled());
    EXPECT_TRUE(button("CloudFriendShare")->isEnabled());
    EXPECT_TRUE(page->activeConnectionId().isEmpty());

    // One the friend sent waits for this side's own answer, and says so.
    QJsonObject invited = addInteropConnection(service().server(), endpointOfA(), b.interconnect->endpointId(),
                                               {"message", "file", "sync"}, QStringLiteral("pending"));
    putConnection(invited);
    EXPECT_EQ(state(), "等待你答复邀请");
    EXPECT_FALSE(button("CloudFriendAssist")->isEnabled());

    // Once they have expired they come back.
    const QString past = QDateTime::currentDateTimeUtc().addSecs(-5).toString(Qt::ISODateWithMs);
    invited.insert("expires_at", past);
    putConnection(invited);
    pending.insert("expires_at", past);
    putConnection(pending);
    EXPECT_EQ(state(), "尚未连接");
    EXPECT_TRUE(button("CloudFriendAssist")->isEnabled());

    // Active but not usable: the transfer line and the lock refer to it, the mark and lock stay hidden.
    QJsonObject active = connectionWithA("active");
    active.insert("usable", false);
    putConnection(active);
    EXPECT_EQ(page->activeConnectionId(), active.value("id").toString());
    auto* mark = child<QLabel>("CloudFriendConnectionIcon");
    auto* lock = button("CloudFriendSyncLock");
    EXPECT_TRUE(mark->isHidden());
    EXPECT_TRUE(lock->isHidden());

    active.insert("usable", true);
    putConnection(active);
    EXPECT_FALSE(mark->isHidden());
    EXPECT_FALSE(lock->isHidden());
    EXPECT_EQ(state(), "已连接 · Cloud 中转");
    EXPECT_EQ(lock->text(), "同步已开启");
    lock->click();
    EXPECT_TRUE(b.interconnect->isSyncPaused());
    EXPECT_EQ(b.interconnect->selectedConnectionId(), active.value("id").toString());
    page->render();
    EXPECT_EQ(state(), "已连接 · 同步暂停");
    EXPECT_EQ(lock->text(), "同步已暂停");
}

// The chat's "连接" names no direction: a connection whose project the friend edits is opened as
// it is. Only "控制远程", which asks for the editing on this side, is told that the direction is set.
TEST_F(CommunicationsWidgetTest, TheChatsConnectOpensTheOpenConnectionWhicheverWayItSyncs)
{
    const QString directionSet = QStringLiteral("同步方向已确定，请先断开连接再选择协助方向。");
    const QJsonObject friendEdits = addInteropConnection(service().server(), b.interconnect->endpointId(), endpointOfA(),
                                                         {"message", "file", "sync"}, QStringLiteral("active"),
                                                         QStringLiteral("assist"));
    ASSERT_EQ(friendEdits.value("editor_endpoint_id").toString(), endpointOfA());
    putConnection(friendEdits);
    page->openFriendChat(a.id());
    ASSERT_EQ(shown(), page->chatView());
    auto* connectButton = namedChild<QToolButton>(*page->chatView(), "FriendChatConnect");
    ASSERT_TRUE(connectButton->isEnabled());
    connectButton->click();
    // The profile, with the connection it is in.
    EXPECT_TRUE(showsProfile());
    EXPECT_TRUE(state().startsWith(QStringLiteral("已连接 · "))) << state().toStdString();
    EXPECT_EQ(b.interconnect->selectedConnectionId(), friendEdits.value("id").toString());
    auto* dockStatus = namedChild<QLabel>(*dock, "ContactsStatus");
    EXPECT_NE(dockStatus->text(), directionSet);
    // Taken up as it is: nothing new is asked of the friend.
    for (const CloudServiceRequest& request : service().requests())
        EXPECT_FALSE(request.method == "POST" && request.path == "/api/v1/interop/invitations/");

    pick(a.id());
    ASSERT_TRUE(showsProfile());
    button("CloudFriendConnect")->click();
    EXPECT_EQ(dockStatus->text(), directionSet);
}

TEST_F(CommunicationsWidgetTest, MessageToSomeoneNotAFriendInvitesTheDeviceAndOpensTheMessages)
{
    const QJsonObject admin = b.contacts->friendRecord(a.id());
    ASSERT_FALSE(admin.isEmpty());
    answerContacts(b, QJsonObject{{"friends", QJsonArray{}},
                                  {"administrators", QJsonArray{admin}},
                                  {"me", QJsonObject{{"id", b.id()}}}});
    pick(a.id());
    ASSERT_TRUE(showsProfile());
    EXPECT_EQ(child<QLabel>("CloudFriendRelation")->text(), "管理员");
    EXPECT_EQ(child<QLabel>("CloudFriendHint")->text(), "选择在线设备，经对方同意后连接、聊天或传送文件。");
    service().clearRequests();
    QSignalSpy sections(page, &CloudCommunicationsWidget::sectionRequested);
    button("CloudFriendMessage")->click();

    EXPECT_EQ(shown(), dialog);
    EXPECT_EQ(dialog->tabs()->currentIndex(), 0);
    EXPECT_EQ(dialog->focusedEndpointId, endpointOfA());
    EXPECT_EQ(dialog->parentWidget(), shown()->parentWidget());
    EXPECT_FALSE(dialog->isWindow());
    // Its close row would only blank the page.
    EXPECT_TRUE(dialog->findChild<QDialogButtonBox*>()->isHidden());
    ASSERT_EQ(sections.count(), 1);
    EXPECT_EQ(sections.at(0).at(0).toString(), "contacts");
    ASSERT_TRUE(waitFor([] { return countTo("/api/v1/interop/invitations/", "POST") == 1; }));
    const QJsonObject invitation = requestJson(requestsTo("/api/v1/interop/invitations/", "POST").at(0));
    EXPECT_EQ(invitation.value("target_endpoint_id").toString(), endpointOfA());
    EXPECT_EQ(invitation.value("editing_mode").toString(), "remote");
}

TEST_F(CommunicationsWidgetTest, OpeningAConversationEndsOnTheTabItNames)
{
    pick(a.id());
    struct Case {
        int tabIndex;
        int dialogTab; // -1: the profile page
    };
    for (const Case c : {Case{2, 1}, Case{5, 2}, Case{1, 0}, Case{0, -1}}) {
        dialog->tabs()->setCurrentIndex(2);
        QSignalSpy sections(page, &CloudCommunicationsWidget::sectionRequested);
        page->openConversation(endpointOfA(), c.tabIndex);
        EXPECT_EQ(dialog->focusedEndpointId, endpointOfA());
        ASSERT_EQ(sections.count(), 1) << c.tabIndex;
        EXPECT_EQ(sections.at(0).at(0).toString(), "contacts");
        if (c.dialogTab >= 0) {
            EXPECT_EQ(shown(), dialog) << c.tabIndex;
            EXPECT_EQ(dialog->tabs()->currentIndex(), c.dialogTab) << c.tabIndex;
        } else {
            EXPECT_TRUE(showsProfile());
            EXPECT_EQ(devices()->currentData().toString(), endpointOfA());
            EXPECT_EQ(dialog->tabs()->currentIndex(), 0);
        }
    }
}

// The sidebar, the interconnect page's status line and its transfer line are on screen together:
// the outcome of one offer is told once, on the transfer line.
TEST_F(CommunicationsWidgetTest, AFileOffersOutcomeIsShownOnce)
{
    QSignalSpy invitations(a.interconnect.get(), &InterconnectController::invitationReceived);
    b.interconnect->invite(endpointOfA(), {"message", "file"}, "remote");
    ASSERT_TRUE(waitFor([&] { return invitations.count() == 1; }));
    const QString id = invitations.at(0).at(0).toJsonObject().value("id").toString();
    a.interconnect->decide(id, true, {"message", "file"});
    ASSERT_TRUE(waitFor([&] {
        if (b.interconnect->selectedConnectionId() != id)
            b.interconnect->selectConnection(id);
        return b.interconnect->connectionAllows("file");
    }));
    dock->show();
    page->openConversation(endpointOfA(), 2);
    ASSERT_EQ(shown(), dialog);

    // B may upload what it sends.
    service().withState([&](CloudServiceState& state) { state.user(b.id())->extra.insert("can_upload", true); });
    ASSERT_TRUE(b.client->fetchCurrentUser().isSuccess());
    QTemporaryDir folder;
    QFile file(folder.filePath("cue.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("cue");
    file.close();
    dialog->setPrompter([this]() -> Prompter& { return prompter; });
    prompter.files.push_back(file.fileName());
    namedChild<QPushButton>(*dialog, "InterconnectSendFile")->click();
    const QString offered = QStringLiteral("文件已发送，等待对方接收。");
    auto* transferLine = namedChild<QLabel>(*dialog, "InterconnectFileTransferText");
    ASSERT_TRUE(waitFor([&] { return transferLine->text() == offered; })) << transferLine->text().toStdString();
    settle(100);

    QStringList showing;
    for (QLabel* label : host->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == offered)
            showing << label->objectName();
    EXPECT_EQ(showing, QStringList{"InterconnectFileTransferText"}) << showing.join(", ").toStdString();
    // The status line no longer says a transfer runs.
    EXPECT_NE(namedChild<QLabel>(*dialog, "InterconnectStatus")->text(), QStringLiteral("正在传送文件…"));
}

TEST_F(CommunicationsWidgetTest, TheChatSectionShowsTheCurrentConversationAndTheProfileFollowsIt)
{
    page->openSection("chat");
    EXPECT_TRUE(showsEmpty());

    // A chat the controller refuses leaves the empty page.
    page->openFriendChat(a.id() + b.id() + 1000);
    EXPECT_TRUE(showsEmpty());

    QSignalSpy sections(page, &CloudCommunicationsWidget::sectionRequested);
    page->openFriendChat(a.id());
    EXPECT_EQ(shown(), page->chatView());
    EXPECT_EQ(page->profile().value("id").toInteger(), a.id());
    ASSERT_EQ(sections.count(), 1);
    EXPECT_EQ(sections.at(0).at(0).toString(), "chat");

    // Another person's profile, then back to the chat section: the profile follows the chat again.
    const QString phone = addPhone(*b.interconnect);
    refreshContacts(b);
    pick(b.id(), phone);
    EXPECT_TRUE(showsProfile());
    EXPECT_EQ(page->profile().value("id").toInteger(), b.id());
    page->openSection("chat");
    EXPECT_EQ(shown(), page->chatView());
    EXPECT_EQ(page->profile().value("id").toInteger(), a.id());
    page->openSection("contacts");
    EXPECT_TRUE(showsProfile());
}

// Opened from another section, the chat is laid out while the page is hidden and only then shown
// at its own width, where the bubbles wrap into more lines: it still shows the newest message,
// and follows new ones while the reader stays there.
TEST_F(CommunicationsWidgetTest, AChatOpensAtTheNewestMessageAndFollowsNewOnes)
{
    const QString words = QStringLiteral("a longer line of words that wraps over the width of a bubble once or twice ");
    for (int i = 0; i < 30; ++i)
        addFriendMessage(service().server(), a.id(), b.id(), words.repeated(i % 3 + 1) + QString::number(i));
    host->resize(760, 700);
    page->hide();
    page->openFriendChat(a.id());
    auto* history = namedChild<QListWidget>(*page->chatView(), "FriendChatHistory");
    ASSERT_TRUE(waitFor([&] { return history->count() == 30 && !b.contacts->conversationLoading(); }));
    page->show();
    QScrollBar* scroll = history->verticalScrollBar();
    // The list lays its rows out again a moment after its width changed.
    settle(300);
    ASSERT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    for (int rows = 31; rows <= 33; ++rows) {
        SCOPED_TRACE(rows);
        addFriendMessage(service().server(), a.id(), b.id(), words.repeated(rows % 3 + 1));
        b.contacts->refreshFriendConversation(false);
        ASSERT_TRUE(waitFor([&] { return history->count() == rows; }));
        settle(300);
        EXPECT_EQ(scroll->value(), scroll->maximum());
    }
}

TEST_F(CommunicationsWidgetTest, TheOwnProfileListsTheOtherClientsButNeverThisOne)
{
    const QString phone =
        addInteropEndpoint(service().server(), b.id(), QJsonObject{{"client", "tavimo"}, {"label", "phone"}});
    refreshContacts(b);
    pick(b.id(), phone);
    ASSERT_TRUE(showsProfile());
    EXPECT_EQ(child<QLabel>("CloudFriendRelation")->text(), "我的设备");
    ASSERT_EQ(devices()->count(), 1);
    EXPECT_EQ(devices()->itemData(0).toString(), phone);
    EXPECT_EQ(devices()->itemText(0), "phone · 在线");
    EXPECT_EQ(child<QLabel>("CloudFriendPresence")->text(), "在线");
    EXPECT_TRUE(child<QLabel>("CloudFriendPresence")->property("online").toBool());

    // Signed out, the page forgets the person.
    b.client->logout();
    ASSERT_TRUE(waitFor([&] { return page->profile().isEmpty(); }));
    EXPECT_TRUE(showsEmpty());
    EXPECT_EQ(devices()->count(), 1);
    EXPECT_FALSE(devices()->isEnabled());
}

TEST_F(CommunicationsWidgetTest, WithoutTheContactsAFriendIsDroppedWhileOwnDevicesAndTheInterconnectPageStay)
{
    const QString phone =
        addInteropEndpoint(service().server(), b.id(), QJsonObject{{"client", "tavimo"}, {"label", "phone"}});
    refreshContacts(b);
    pick(a.id());
    ASSERT_TRUE(showsProfile());

    b.contacts->reset();
    EXPECT_TRUE(page->profile().isEmpty());
    EXPECT_TRUE(showsEmpty());

    // Nothing left to drop: the interconnect page stays through later changes.
    page->openConversation(endpointOfA(), 1);
    ASSERT_EQ(shown(), dialog);
    Q_EMIT b.interconnect->changed();
    EXPECT_EQ(shown(), dialog);

    // The own devices come from the endpoint list meanwhile.
    refreshUntilListed(*b.interconnect, phone);
    pick(b.id(), phone);
    ASSERT_TRUE(showsProfile());
    EXPECT_EQ(devices()->findData(phone), 0);
    EXPECT_EQ(devices()->findData(b.interconnect->endpointId()), -1);
    Q_EMIT b.interconnect->changed();
    EXPECT_TRUE(showsProfile());
    EXPECT_EQ(child<QLabel>("CloudFriendRelation")->text(), "我的设备");
}

TEST_F(CommunicationsWidgetTest, RefreshOnTheMemberListReloadsItFromTheFirstPage)
{
    // A first page that says more follow.
    const QJsonObject firstPage{{"protocol", "contacts-members1"},
                                {"results", QJsonArray{QJsonObject{{"id", a.id()}, {"username", "ay"}}}},
                                {"next_cursor", "77"},
                                {"more", true}};
    service().addFault(CloudFault::on("GET", kContacts + "members/*")
                           .answer(200, QJsonDocument(firstPage).toJson(QJsonDocument::Compact))
                           .times(-1));
    dock->tabs()->setCurrentIndex(3);
    ASSERT_TRUE(waitFor([&] { return b.contacts->hasMoreMembers(); }));
    drain(*b.contacts);
    service().clearRequests();
    page->refresh();
    ASSERT_TRUE(waitFor([] { return countTo(kContacts + "members/", "GET") == 1; }));
    EXPECT_FALSE(requestsTo(kContacts + "members/", "GET").at(0).query.contains("after_id"));

    // On another tab the members are left alone.
    dock->tabs()->setCurrentIndex(0);
    drain(*b.contacts);
    service().clearRequests();
    page->refresh();
    drain(*b.contacts);
    EXPECT_EQ(countTo(kContacts + "members/", "GET"), 0);
    EXPECT_EQ(countExact(kContacts, "GET"), 1);
}

} // namespace
} // namespace orvane::test

// The connection-request prompt, offscreen, over B's controllers: invitations stored at the test
// service for B's endpoint, answered through the interconnect controller.

#include "cloud/social/CloudConnectionRequestPrompt.h"

#include "ContactsFixture.h"
#include "support/NamedChild.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Each test gets a prompt built over B's interconnect and contacts controllers, with an anchor
// widget to sit on. The prompt ticks every 30 ms and reads its clock from the member now, so a
// test moves time by assigning now and waiting for a tick instead of sleeping.
class ConnectionRequestPromptTest : public ContactsTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the prompt below is built from B's controllers.
        ContactsTest::SetUp();
        anchor = std::make_unique<QWidget>();
        anchor->resize(1000, 700);
        anchor->show();
        // Set before the prompt exists, since its clock lambda reads this member through this. The
        // lambda returns the value of the moment, so later assignments reach the prompt as well.
        now = QDateTime::currentDateTimeUtc();
        ConnectionPromptOptions options;
        options.tickMs = 30;
        options.clock = [this] { return now; };
        prompt = new CloudConnectionRequestPrompt(b.interconnect.get(), b.contacts.get(), anchor.get(), options);
    }
    void TearDown() override
    {
        // The prompt was handed raw pointers to B's controllers, so it has to be gone before the
        // base fixture is torn down. After this line the member prompt dangles.
        anchor.reset(); // deletes the prompt with it
        ContactsTest::TearDown();
    }

    // A pending invitation from `source` to B's endpoint, stored at the service and listed by B;
    // listed with this "expires_at" when one is given.
    QString invite(const QString& source, const QStringList& scopes, const QString& mode = "remote",
                   const QString& expiresAt = {})
    {
        QJsonObject connection =
            addInteropConnection(service().server(), source, b.interconnect->endpointId(), scopes, "pending", mode);
        const QString id = connection.value("id").toString();
        if (!expiresAt.isEmpty()) {
            // The id stays the same in the altered copy, so the wait below still finds the
            // invitation by it.
            connection.insert("expires_at", expiresAt);
            listConnectionAs(b, connection);
        }
        b.interconnect->refresh();
        // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function
        // returning QString cannot do. On a timeout the test records a failure and goes on with
        // the id.
        EXPECT_TRUE(waitFor([&] { return queued(id); }));
        return id;
    }
    bool queued(const QString& id) const
    {
        // The two iterators come from separate calls of queue(), so it has to hand out a reference
        // to one list and not a copy.
        return std::any_of(prompt->queue().begin(), prompt->queue().end(),
                           [&](const QJsonObject& waiting) { return waiting.value("id").toString() == id; });
    }
    // The head of the queue counts as the invitation on screen. An empty queue gives an empty
    // string, so first() is not called on an empty list and a comparison with a real id simply
    // fails.
    QString shownId() const { return prompt->queue().isEmpty() ? QString() : prompt->queue().first().value("id").toString(); }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(*prompt, name);
    }
    QString labelText(const char* name) const { return child<QLabel>(name)->text(); }

    std::unique_ptr<QWidget> anchor;
    // Not owned here: the anchor is its parent and deletes it.
    CloudConnectionRequestPrompt* prompt = nullptr;
    QDateTime now;
};

// Two invitations from the same device wait in order of arrival. Accepting the first must bring up
// the second with its own text, and closing the prompt must answer the second as a refusal.
TEST_F(ConnectionRequestPromptTest, ShowsTheOlderInvitationAndAcceptsItWithItsScopesOnce)
{
    const QString source = a.interconnect->endpointId();
    const QString first = invite(source, {"message", "message", ""});
    const QString second = invite(source, {"file"});
    ASSERT_TRUE(waitFor([&] { return prompt->isVisible(); }));
    EXPECT_EQ(shownId(), first);
    // The scopes were stored as "message", "message" and an empty string. The repeat and the empty
    // entry are dropped, so one line is shown, and the same cleaned list goes out with the
    // decision below.
    EXPECT_EQ(labelText("ConnectionRequestPermissions"), "本次申请权限：\n• 互发消息");
    auto* accept = child<QPushButton>("ConnectionRequestAccept");
    ASSERT_TRUE(accept->isEnabled());

    service().clearRequests();
    accept->click();
    // Read with no wait after the click, so the button must be locked inside the click handler. A
    // disabled button ignores further clicks, which keeps the decision from being sent twice.
    EXPECT_FALSE(accept->isEnabled());
    EXPECT_EQ(accept->text(), "处理中…");
    // The second id at the head shows that the accepted invitation has left the queue, so by now
    // its decision request has been recorded.
    ASSERT_TRUE(waitFor([&] { return shownId() == second; }));
    const auto decisions = requestsTo("/api/v1/interop/invitations/" + first + "/decision/", "POST");
    ASSERT_EQ(decisions.size(), 1U);
    EXPECT_EQ(requestJson(decisions[0]).value("scopes").toArray(), QJsonArray{"message"});
    EXPECT_TRUE(requestJson(decisions[0]).value("accept").toBool());
    EXPECT_EQ(labelText("ConnectionRequestPermissions"), "本次申请权限：\n• 互传文件");
    // The busy text and the lock belong to one decision; the next invitation starts with the
    // normal caption.
    EXPECT_EQ(accept->text(), "接受");

    // Closing is not a way to postpone: it sends a decision with accept false and no scopes, and
    // the prompt hides once the queue is empty.
    child<QToolButton>("ConnectionRequestClose")->click();
    ASSERT_TRUE(waitFor([&] { return prompt->queue().isEmpty() && !prompt->isVisible(); }));
    const auto rejections = requestsTo("/api/v1/interop/invitations/" + second + "/decision/", "POST");
    ASSERT_EQ(rejections.size(), 1U);
    EXPECT_FALSE(requestJson(rejections[0]).value("accept").toBool());
    EXPECT_EQ(requestJson(rejections[0]).value("scopes").toArray(), QJsonArray{});
}

TEST_F(ConnectionRequestPromptTest, AFailedDecisionKeepsTheInvitationWithItsText)
{
    const QString id = invite(a.interconnect->endpointId(), {"message"});
    // The fault names the decision path of this one invitation, so other calls to the service are
    // answered as usual.
    service().addFault(CloudFault::on("POST", "/api/v1/interop/invitations/" + id + "/decision/")
                           .answer(409, R"({"detail":"邀请已被撤回。"})"));
    child<QPushButton>("ConnectionRequestAccept")->click();
    // isVisibleTo asks whether the label would show if the prompt does, so the check does not
    // depend on the prompt being on screen.
    ASSERT_TRUE(waitFor([&] { return child<QLabel>("ConnectionRequestStatus")->isVisibleTo(prompt); }));
    // Only the start is compared, which leaves room for anything added after the service's text.
    EXPECT_TRUE(labelText("ConnectionRequestStatus").startsWith("邀请已被撤回。"));
    EXPECT_EQ(shownId(), id);
    // Both buttons must come back after a failure, or the invitation would stay on screen with no
    // way to answer it.
    EXPECT_TRUE(child<QPushButton>("ConnectionRequestAccept")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("ConnectionRequestReject")->isEnabled());
}

TEST_F(ConnectionRequestPromptTest, AnInvitationThatExpiresOnScreenGoesAtTheNextTick)
{
    // Written with milliseconds, so the expiry is exactly now plus 5 seconds. Plain ISO format
    // would cut the fraction and move it earlier.
    invite(a.interconnect->endpointId(), {"message"}, "remote", now.addSecs(5).toString(Qt::ISODateWithMs));
    ASSERT_TRUE(waitFor([&] { return prompt->isVisible(); }));
    // The clock now equals the expiry time and does not pass it, so this also fixes the edge: an
    // invitation is gone at its expiry moment, not only after it. The service sends nothing here;
    // the tick alone has to notice.
    now = now.addSecs(5);
    ASSERT_TRUE(waitFor([&] { return prompt->queue().isEmpty(); }, 2000));
    EXPECT_FALSE(prompt->isVisible());

    // An unreadable time never expires.
    const QString kept = invite(a.interconnect->endpointId(), {"message"}, "remote", "soon");
    now = now.addYears(10);
    // Long enough for several 30 ms ticks to see the new clock, since an invitation that stays
    // gives no event to wait for.
    settle(100);
    EXPECT_EQ(shownId(), kept);
}

TEST_F(ConnectionRequestPromptTest, WithTheChannelDownNoButtonWorks)
{
    invite(a.interconnect->endpointId(), {"message"});
    ASSERT_TRUE(child<QPushButton>("ConnectionRequestAccept")->isEnabled());
    service().closeChannel(b.interconnect->endpointId(), 1006);
    // Both conditions are waited for together, because the prompt may react a little later than
    // the controller reports the lost connection.
    ASSERT_TRUE(waitFor([&] {
        return !b.interconnect->isConnected() && !child<QPushButton>("ConnectionRequestAccept")->isEnabled();
    }));
    EXPECT_FALSE(child<QPushButton>("ConnectionRequestReject")->isEnabled());
    EXPECT_FALSE(child<QToolButton>("ConnectionRequestClose")->isEnabled());
}

// Three invitations go through the same prompt, and each one but the last is rejected and waited
// out before the next, so that the next becomes the head of the queue and its text is the one
// read.
TEST_F(ConnectionRequestPromptTest, TheModeAndUnsupportedScopesAreSpelledOut)
{
    const QString source = a.interconnect->endpointId();
    const QString assist = invite(source, {"sync", "assist"}, "assist");
    // One scope the prompt does not support is enough to replace the whole text, although "sync"
    // beside it is a supported one. Accept is then disabled and Reject stays as the way out.
    EXPECT_EQ(labelText("ConnectionRequestPermissions"), "当前软件不支持此连接申请，请拒绝。");
    EXPECT_FALSE(child<QPushButton>("ConnectionRequestAccept")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("ConnectionRequestReject")->isEnabled());
    child<QPushButton>("ConnectionRequestReject")->click();
    ASSERT_TRUE(waitFor([&] { return !queued(assist); }));

    invite(source, {"sync"}, "assist");
    EXPECT_EQ(labelText("ConnectionRequestPermissions"),
              "请求你提供协助：你负责设计和动画，对方实时接收。\n\n本次申请权限：\n• 实时同步设计及动画");
    // The same mode with "sync" alone can be accepted, so it was the scope "assist" and not the
    // mode that blocked the first invitation.
    EXPECT_TRUE(child<QPushButton>("ConnectionRequestAccept")->isEnabled());
    child<QPushButton>("ConnectionRequestReject")->click();
    ASSERT_TRUE(waitFor([&] { return prompt->queue().isEmpty(); }));

    invite(source, {"sync", "control"}, "remote");
    // Here the mode gives the opening sentence, and each of the two scopes gives its own line in
    // the order they were asked for.
    EXPECT_EQ(labelText("ConnectionRequestPermissions"),
              "请求向你同步作品：对方负责设计和动画，你实时接收。\n\n本次申请权限：\n• 实时同步设计及动画\n"
              "• 手机灯控（需手机端另行授权）");
}

// The same device is listed in several places of the contacts at once, and the prompt must pick
// one person for it: the signed-in person first, then an administrator, then a friend. With no
// match it falls back to the device label and last to a fixed text.
TEST_F(ConnectionRequestPromptTest, ThePersonIsNamedByPriority)
{
    // A device of somebody B's contacts do not know.
    const QString device = addInteropEndpoint(service().server(), addUser().id,
                                              QJsonObject{{"client", "orvane-qt"}, {"label", "dev"}});
    const QJsonArray endpoints{QJsonObject{{"id", device}, {"label", "dev"}}};
    const QJsonObject friendRecord{{"id", 50}, {"username", "friend"}, {"member_id", "F1"}, {"endpoints", endpoints}};
    const QJsonObject admin{{"id", 51}, {"username", "admin"}, {"display_name", "管理员"}, {"member_id", "A1"},
                            {"endpoints", endpoints}};
    const QJsonObject me{{"id", b.id()}, {"username", "me"}, {"member_id", "M1"}};
    // Each row keeps the lists of the row before and adds a stronger one, so a changed name can
    // only come from the priority and not from a missing entry.
    const struct {
        const char* name;
        QJsonObject snapshot;
        QString identity;
        QString memberId;
    } cases[] = {
        {"friend", QJsonObject{{"friends", QJsonArray{friendRecord}}}, "friend", "F1"},
        {"administrator over friend",
         QJsonObject{{"friends", QJsonArray{friendRecord}}, {"administrators", QJsonArray{admin}}}, "管理员", "A1"},
        {"own device over administrator",
         QJsonObject{{"friends", QJsonArray{friendRecord}}, {"administrators", QJsonArray{admin}},
                     {"own_endpoints", endpoints}, {"me", me}},
         "me", "M1"},
    };
    const QString id = invite(device, {"message"});
    // The contacts do not know the device yet and ask again by themselves; that answer goes first.
    drain(*b.contacts);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        QJsonObject snapshot = item.snapshot;
        // The contacts controller does not take over a list with another protocol value, so each
        // prepared snapshot needs this one.
        snapshot.insert("protocol", "contacts1");
        answerWith("GET", kContacts, 200, snapshot);
        b.contacts->refresh();
        // The name is display_name where the record has one, as for the administrator, and
        // otherwise username, as in the other two rows. The invitation stays the same; only the
        // contacts change under it.
        ASSERT_TRUE(waitFor([&] { return labelText("ConnectionRequestIdentity") == item.identity; }));
        EXPECT_EQ(labelText("ConnectionRequestAvatar"), item.identity.left(1));
        // The contacts handed the device to the interconnect's list, which gives its label.
        EXPECT_EQ(labelText("ConnectionRequestDevice"), "ID " + item.memberId + " · dev");
    }

    // Not among the contacts: the device label, shown as plain text; unknown: "对方设备".
    answerWith("GET", kContacts, 200, QJsonObject{{"protocol", "contacts1"}});
    b.contacts->refresh();
    // The empty contacts also take back the endpoints they had handed over, so the interconnect no
    // longer has a label for the device and the fixed text is left.
    ASSERT_TRUE(waitFor([&] { return labelText("ConnectionRequestIdentity") == "对方设备"; }));
    EXPECT_EQ(labelText("ConnectionRequestDevice"), "");
    InterconnectControllerTestAccess::setOwnEndpoints(*b.interconnect,
                                                      QJsonArray{QJsonObject{{"id", device}, {"label", "<b>x</b>"}}});
    // setOwnEndpoints only puts the entry in place; the merge and the signal are run by hand so
    // that the prompt reads the list again.
    b.interconnect->mergeEndpoints();
    Q_EMIT b.interconnect->changed();
    ASSERT_TRUE(waitFor([&] { return labelText("ConnectionRequestIdentity") == "<b>x</b>"; }));
    // The label comes from the other side. As rich text the tags would be interpreted and x shown
    // in bold, so the format has to be plain.
    EXPECT_EQ(child<QLabel>("ConnectionRequestIdentity")->textFormat(), Qt::PlainText);
    // With no person found there is no member id, and the line holds the label alone without the
    // "ID" part.
    EXPECT_EQ(labelText("ConnectionRequestDevice"), "<b>x</b>");
    EXPECT_EQ(shownId(), id);
}

// As after a restart of the service: the friend's device comes back under a new id that neither
// B's contacts nor its endpoint list know when the invitation arrives, and no other event tells.
TEST_F(ConnectionRequestPromptTest, AFriendsDeviceNewToTheContactsIsNamedOnceTheyKnowIt)
{
    const QString device = addInteropEndpoint(
        service().server(), a.id(),
        QJsonObject{{"client", "orvane-qt"}, {"label", "新电脑"}, {"capabilities", QJsonObject{{"message", true}}}});
    // invite() is not used here because it refreshes B's interconnect itself. The invitation must
    // reach B through the pushed event alone, and the name has to follow without help from the
    // test.
    const QJsonObject invitation = addInteropConnection(service().server(), device, b.interconnect->endpointId(),
                                                        {"message"}, QStringLiteral("pending"));
    service().pushEvent(b.interconnect->endpointId(), QJsonObject{{"type", "invitation.created"},
                                                                  {"connection_id", invitation.value("id")},
                                                                  {"payload", invitation}});
    ASSERT_TRUE(waitFor([&] { return queued(invitation.value("id").toString()); }));

    const CloudAccount asker = a.client->account();
    // The expected name follows the same rule as the prompt: the display name, or the username
    // when that is empty.
    const QString name = asker.displayName.isEmpty() ? asker.username : asker.displayName;
    ASSERT_TRUE(waitFor([&] { return labelText("ConnectionRequestIdentity") == name; }))
        << labelText("ConnectionRequestIdentity").toStdString();
    EXPECT_EQ(labelText("ConnectionRequestDevice"), "ID " + QString::number(a.id()) + " · 新电脑");
}

// The prompt is centred horizontally, with a width between 280 and 440 in these rows and a left
// margin of at least 8.
TEST_F(ConnectionRequestPromptTest, ItSitsCentredOverTheAnchor)
{
    invite(a.interconnect->endpointId(), {"message"});
    ASSERT_TRUE(waitFor([&] { return prompt->isVisible(); }));
    const struct {
        int anchorWidth;
        int width;
        // Worked out: (1000 - 440) / 2 = 280 and (300 - 280) / 2 = 10. For 290 centring would give
        // (290 - 280) / 2 = 5, which is raised to the margin of 8, while the width stays at 280.
        int x;
    } cases[] = {{1000, 440, 280}, {300, 280, 10}, {290, 280, 8}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.anchorWidth);
        anchor->resize(item.anchorWidth, 700);
        ASSERT_TRUE(waitFor([&] { return prompt->width() == item.width; }));
        // The prompt's position is in screen coordinates, so the anchor's origin is mapped to the
        // screen before the two are compared.
        EXPECT_EQ(prompt->pos().x() - anchor->mapToGlobal(QPoint(0, 0)).x(), item.x);
        EXPECT_GE(prompt->pos().y() - anchor->mapToGlobal(QPoint(0, 0)).y(), 8);
    }

    anchor->hide();
    // No wait here: the prompt must hide within the anchor's own hide(). The invitation stays in
    // the queue, so showing the anchor brings the prompt back.
    EXPECT_FALSE(prompt->isVisible());
    anchor->show();
    ASSERT_TRUE(waitFor([&] { return prompt->isVisible(); }));
}

} // namespace
} // namespace orvane::test

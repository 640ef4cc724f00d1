// The friend chat page over the contacts controller of a signed-in user: drafts per friend,
// sending by shortcut, the bubble geometry, the scroll rule, read marks and sign-out.

#include "ContactsFixture.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/social/CloudFriendChatDialog.h"
#include "model/InterfaceLanguage.h"
#include "support/NamedChild.h"

#include <QAbstractItemDelegate>
#include <QDateTime>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Adds one chat dialog over A's contacts controller to the two-friend setup. makeDialog must run
// before any helper that touches dialog, history, composer or send. The helpers assert fatally,
// which ends just the helper: a test that must stop there wraps the call in
// ASSERT_NO_FATAL_FAILURE.
class FriendChatDialogTest : public ContactsTest {
protected:
    // The dialog holds a raw pointer to A's contacts controller, and the base class destroys that
    // controller in its own TearDown, so the dialog has to go first.
    void TearDown() override
    {
        // When a host page has already destroyed the dialog, the QPointer is null and this delete
        // does nothing.
        delete dialog.data();
        ContactsTest::TearDown();
    }

    // For peer 7 this gives "/api/v1/interop/contacts/messages/7/". Faults and request counts are
    // matched on it, and the read mark tests append "read/" to it.
    QString messagesPath(qint64 peer) const { return kContacts + QStringLiteral("messages/%1/").arg(peer); }

    // The chat of A, a window of its own unless a host page is given.
    void makeDialog(QWidget* host = nullptr)
    {
        // A host becomes the parent and so the owner; without one the dialog is a top-level window
        // that TearDown deletes.
        dialog = new CloudFriendChatDialog(a.contacts.get(), host);
        dialog->resize(600, 600);
        history = namedChild<QListWidget>(*dialog, "FriendChatHistory");
        composer = namedChild<QPlainTextEdit>(*dialog, "FriendChatComposer");
        send = namedChild<QPushButton>(*dialog, "FriendChatSend");
    }
    // Shown and active, so its shortcuts and read marks work.
    void activate()
    {
        // window() is the host when there is one. Showing just the dialog would leave it invisible
        // inside a hidden host.
        dialog->window()->show();
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog->window()));
    }
    // Opens a friend's chat and returns once its first page has settled. The peer id alone is not
    // enough to wait for, since history rows are read straight afterwards: the conversation must
    // also be ready and no longer loading.
    void openAndWait(qint64 peer)
    {
        dialog->openFriend(peer);
        ASSERT_TRUE(waitFor([&] {
            return a.contacts->conversationPeerId() == peer && a.contacts->conversationReady()
                && !a.contacts->conversationLoading();
        }));
    }
    // Writes the messages into the service's store directly, numbered from zero: prefix "old "
    // with count 30 gives "old 0" to "old 29". An open chat shows them after its next fetch.
    void addMessages(qint64 sender, qint64 recipient, int count, const QString& prefix)
    {
        for (int i = 0; i < count; ++i)
            addFriendMessage(service().server(), sender, recipient, prefix + QString::number(i));
    }
    // Brings the service's newer messages into A's conversation.
    void fetchNewer(int expectedRows)
    {
        // expectedRows is the total in the list after the fetch, not the number of new messages,
        // and must match exactly or the wait runs out.
        a.contacts->refreshFriendConversation(false);
        ASSERT_TRUE(waitFor([&] { return history->count() == expectedRows && !a.contacts->conversationLoading(); }));
    }
    // Another friend of A, once A's contacts list it.
    void befriendByA(const Side& other)
    {
        // The friendship is made on the service first. The refresh and the wait are needed because
        // the dialog turns away a peer that A's contacts do not list yet.
        makeFriends(a.id(), other.id());
        a.contacts->refresh();
        ASSERT_TRUE(waitFor([&] { return !a.contacts->friendRecord(other.id()).isEmpty(); }));
    }
    // Reads what the service has stored, so a test can tell a message that arrived from one the
    // chat merely displays.
    static std::vector<StoredFriendMessage> stored() { return storedFriendMessages(service().server()); }
    QString statusText() const { return namedChild<QLabel>(*dialog, "FriendChatStatus")->text(); }
    QString headerText() const { return namedChild<QLabel>(*dialog, "FriendChatHeader")->text(); }
    QStringList metaLines() const
    {
        // One line per history row, top to bottom, so comparing the whole list also checks the
        // number and order of rows.
        QStringList lines;
        for (int row = 0; row < history->count(); ++row)
            lines << history->item(row)->data(FriendMessageMetaRole).toString();
        return lines;
    }

    // Owned by its host, or deleted at the end of the test.
    QPointer<CloudFriendChatDialog> dialog;
    // This pointer and the two below refer to children of the dialog: null until makeDialog, and
    // not to be used once the dialog is gone.
    QListWidget* history = nullptr;
    QPlainTextEdit* composer = nullptr;
    QPushButton* send = nullptr;
};

TEST_F(FriendChatDialogTest, DraftsStayWithTheirFriendAcrossSwitches)
{
    // C needs no contacts controller, because the test looks at the chat from A's side and uses
    // C's account id alone.
    Side c = newSide();
    ASSERT_NO_FATAL_FAILURE(befriendByA(c));
    makeDialog();

    openAndWait(b.id());
    EXPECT_TRUE(dialog->isVisible());
    composer->setPlainText(QStringLiteral("for b"));
    openAndWait(c.id());
    EXPECT_EQ(composer->toPlainText(), QString());
    composer->setPlainText(QStringLiteral("for c"));
    openAndWait(b.id());
    EXPECT_EQ(composer->toPlainText(), "for b");

    // A stranger is refused and the open conversation stays, with its draft.
    dialog->openFriend(987654);
    // There is no wait here, so the refusal has to be complete when openFriend returns. The dialog
    // and the controller must both still name B, or a text typed next could go to the wrong
    // friend.
    EXPECT_EQ(dialog->peerUserId(), b.id());
    EXPECT_EQ(a.contacts->conversationPeerId(), b.id());
    EXPECT_EQ(composer->toPlainText(), "for b");

    openAndWait(c.id());
    EXPECT_EQ(composer->toPlainText(), "for c");
}

TEST_F(FriendChatDialogTest, AStrangerWithNothingOpenLeavesTheRefusalShown)
{
    makeDialog();
    dialog->openFriend(987654);
    // Peer 0 means that no conversation is open. The dialog was not shown by makeDialog, and a
    // refused open must not show it either.
    EXPECT_EQ(dialog->peerUserId(), 0);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(statusText(), "请先添加对方为好友。");
}

TEST_F(FriendChatDialogTest, TheHeaderAndMetaLinesShowTheServiceTextsAsTheyAre)
{
    // B names itself; the stand-in keeps its record of B in step.
    const CloudServiceUser renamed = service().withState([&](CloudServiceState& state) {
        // The name looks like markup so that a label or row which interpreted HTML would fail the
        // comparisons below.
        state.users[b.id()].displayName = QStringLiteral("<b>B</b>");
        return state.users[b.id()];
    });
    service().server().mirrorAccount(renamed);
    a.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return a.contacts->friendRecord(b.id()).contains("display_name"); }));
    // The peer's read mark is 11, so A's message 11 counts as read and 12 as merely sent. Message
    // 13 comes from B with a date that cannot be parsed, which must leave the time empty instead
    // of spoiling the row.
    const QJsonObject page{
        {"protocol", "contacts-mail1"}, {"peer", QJsonObject{{"id", b.id()}}}, {"read_through_id", "0"},
        {"peer_read_through_id", "11"}, {"older_cursor", ""}, {"more", false}, {"next_cursor", "12"},
        {"results",
         QJsonArray{QJsonObject{{"id", "11"}, {"sender_id", a.id()}, {"recipient_id", b.id()}, {"text", "read"},
                                {"created_at", "2026-03-04T05:06:07.890Z"}},
                    QJsonObject{{"id", "12"}, {"sender_id", a.id()}, {"recipient_id", b.id()}, {"text", "unread"},
                                {"created_at", "2026-03-04T05:06:08Z"}},
                    QJsonObject{{"id", "13"}, {"sender_id", b.id()}, {"recipient_id", a.id()}, {"text", "<i>x</i>"},
                                {"created_at", "yesterday"}}}}};
    // The prepared page answers one request, so it has to be in place before the dialog opens and
    // makes its first fetch.
    answerWith("GET", messagesPath(b.id()), 200, page);
    makeDialog();
    openAndWait(b.id());
    // The chat shows local time, so the expected text is converted in the same way and holds in
    // any time zone. Message 11 carries 890 ms, which the line cuts off: 05:06:07.890 is shown
    // with second 07, not rounded to 08.
    const auto local = [](const char* utc) {
        return QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODate).toLocalTime().toString("MM-dd HH:mm:ss");
    };
    EXPECT_EQ(metaLines(), (QStringList{"我 · " + local("2026-03-04T05:06:07Z") + " · 对方已读",
                                        "我 · " + local("2026-03-04T05:06:08Z") + " · 已发送", "<b>B</b> · "}));
    // The letter is simply the first character of the display name, here the opening bracket of
    // "<b>B</b>".
    EXPECT_EQ(history->item(2)->data(FriendMessageLetterRole).toString(), "<");
    EXPECT_EQ(history->item(2)->data(FriendMessageTextRole).toString(), "<i>x</i>");
    // B's program is connected: an online endpoint.
    EXPECT_EQ(headerText(), QStringLiteral("<b>B</b> · %1 · 在线").arg(b.id()));
    EXPECT_EQ(namedChild<QLabel>(*dialog, "FriendChatHeader")->textFormat(), Qt::PlainText);

    // The person's presence decides the header; a null one hides it.
    const struct {
        // The cases build on each other and must run in this order: the first destroys B's
        // controllers, the second hides the presence, and the third has to undo both.
        const char* name;
        std::function<void()> make;
        const char* shown;
    } presences[] = {
        {"offline",
         [&] {
             // B's program is gone without a goodbye.
             const QString program = b.interconnect->endpointId();
             // The contacts controller was built on a raw pointer to the interconnect controller,
             // so it is destroyed first.
             b.contacts.reset();
             b.interconnect.reset();
             ASSERT_TRUE(lapseUntilListedOffline(a, {program}));
         },
         "离线"},
        {"hidden", [&] { setPresencePublic(service().server(), b.id(), false); }, "状态未公开"},
        {"online",
         [&] {
             // B's own endpoint lapsed in the first case, so being public again would not be
             // enough for "online": a new endpoint must exist as well.
             addInteropEndpoint(service().server(), b.id(), QJsonObject{{"client", "orvane-qt"}, {"label", "desk"}});
             setPresencePublic(service().server(), b.id(), true);
         },
         "在线"},
    };
    for (const auto& presence : presences) {
        SCOPED_TRACE(presence.name);
        presence.make();
        a.contacts->refresh();
        // The header begins with the name and the id, so just its ending is compared, and it is
        // polled because the refresh answers later.
        ASSERT_TRUE(waitFor([&] { return headerText().endsWith(QString::fromUtf8(presence.shown)); }));
    }
    // While the service cannot be reached, what it last said is not known, as the contact list
    // says too; back in reach, the last word shows again.
    dialog->setServiceReachable(false);
    EXPECT_TRUE(headerText().endsWith(QStringLiteral(" · 状态未获取"))) << headerText().toStdString();
    dialog->setServiceReachable(true);
    EXPECT_TRUE(headerText().endsWith(QStringLiteral(" · 在线"))) << headerText().toStdString();
}

TEST_F(FriendChatDialogTest, TheShortcutsSendAndTheTextLeavesTheComposerAsItGoes)
{
    makeDialog();
    activate();
    openAndWait(b.id());

    // Blank text: the button is off, and the shortcut sends nothing.
    composer->setPlainText(QStringLiteral("  \n "));
    EXPECT_FALSE(send->isEnabled());
    QTest::keyClick(composer, Qt::Key_Return, Qt::ControlModifier);
    // Nothing marks the absence of a request, so the test gives a wrongly sent one time to reach
    // the service before counting.
    settle(150);
    EXPECT_EQ(countTo(messagesPath(b.id()), "POST"), 0);
    // A text the controller refuses stays in the composer to be mended.
    const QString refused = QStringLiteral("a") + QChar(u'\0');
    // Two characters are within the length limit, so the button stays on; the NUL is what the
    // controller turns down. This reaches the refusal that comes after the button's own check.
    composer->setPlainText(refused);
    ASSERT_TRUE(send->isEnabled());
    send->click();
    settle(150);
    EXPECT_EQ(countTo(messagesPath(b.id()), "POST"), 0);
    EXPECT_EQ(composer->toPlainText(), refused);
    EXPECT_EQ(statusText(), "消息须为 1 至 4000 个字符。");

    // The message leaves the composer as it goes; text typed while it travels stays there.
    service().addFault(CloudFault::on("POST", messagesPath(b.id())).heldAs("send"));
    composer->setPlainText(QStringLiteral("hello"));
    ASSERT_TRUE(send->isEnabled());
    QTest::keyClick(composer, Qt::Key_Return, Qt::ControlModifier);
    // Holding the request at the service freezes the moment between sending and the answer, so the
    // checks below do not race with the reply.
    ASSERT_TRUE(service().waitForHeld("send"));
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->text(), "发送中");
    EXPECT_EQ(composer->toPlainText(), "");
    // Were the composer cleared on the reply instead of on sending, this text would be lost when
    // the held request is released.
    composer->setPlainText(QStringLiteral("hello again"));
    service().release("send");
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending() && history->count() == 1; }));
    EXPECT_EQ(composer->toPlainText(), "hello again");
    EXPECT_EQ(history->item(0)->data(FriendMessageTextRole).toString(), "hello");
    EXPECT_TRUE(history->item(0)->data(FriendMessageOwnRole).toBool());
    EXPECT_TRUE(history->item(0)->data(FriendMessageMetaRole).toString().startsWith("我 · "));

    // The keypad's Enter sends too.
    QTest::keyClick(composer, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    // Checked right after the key press without a wait: the text has to leave at once, not when
    // the service answers.
    EXPECT_EQ(composer->toPlainText(), "");
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending() && stored().size() == 2U; }));
    EXPECT_EQ(stored()[1].text, "hello again");
    EXPECT_EQ(send->text(), "发送");
}

// A message the service did not take stays in the chat, marked unsent with the reason in the
// user's words, until it goes out again by "Resend"; it is no longer in the composer, where the
// next message would take it along.
TEST_F(FriendChatDialogTest, AMessageThatDidNotGoOutStaysInTheChatWithWhyUntilItIsResent)
{
    makeDialog();
    activate();
    openAndWait(b.id());
    auto* retry = namedChild<QPushButton>(*dialog, "FriendChatRetry");
    ASSERT_NE(retry, nullptr);
    // isVisibleTo asks whether the button would show if the dialog did, so the result does not
    // depend on the window's state.
    EXPECT_FALSE(retry->isVisibleTo(dialog));
    const QString path = messagesPath(b.id());
    const QString text = QStringLiteral("are you there?");
    const struct {
        const char* name;
        CloudFault fault;
        bool english;
        const char* meta;
        // The meta line leaves out the reason's closing full stop, while the status keeps it. The
        // 502 text has none, so its two forms end alike.
        const char* status;
    } failures[] = {
        // Every attempt ends without an answer, as when the service is down.
        {"unreachable", CloudFault::on("POST", path).answer(503, {}).dropped().times(-1), false,
         "我 · 未发送 · 无法连接服务器", "消息未发送，可点“重新发送”再试。原因：无法连接服务器。"},
        {"unreachable, in English", CloudFault::on("POST", path).answer(503, {}).dropped().times(-1), true,
         "Me · Not sent · Cannot reach the server",
         "Message not sent. Click “Resend” to try again. Reason: Cannot reach the server."},
        {"refused with a reason", CloudFault::on("POST", path).answer(400, R"({"detail":"消息无效。","code":"invalid_message"})"),
         false, "我 · 未发送 · 消息无效", "消息未发送，可点“重新发送”再试。原因：消息无效。"},
        {"a proxy's bare 502", CloudFault::on("POST", path).answer(502, "<html>Bad gateway</html>", "text/html"), false,
         "我 · 未发送 · 服务请求失败（HTTP 502）", "消息未发送，可点“重新发送”再试。原因：服务请求失败（HTTP 502）"},
        {"an answer that is not the message", CloudFault::on("POST", path).answer(201, R"({"id":"x"})"), false,
         "我 · 未发送 · 服务没有确认收到这条消息", "消息未发送，可点“重新发送”再试。原因：服务没有确认收到这条消息。"},
    };
    // The text is entered once. The first round sends it from the composer and leaves Resend
    // visible, so later rounds resend that same message, and the history must stay at one row
    // throughout.
    composer->setPlainText(text);
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        // The unreachable faults have no limit on their uses, so the previous one must be cleared
        // or it could answer in place of the next.
        service().clearFaults();
        service().addFault(failure.fault);
        setEnglishUi(failure.english);
        (retry->isVisible() ? retry : send)->click();
        const bool ended = waitFor([&] { return !a.contacts->isSending(); });
        // The texts are copied while the language under test is still set. It is then put back
        // before the first assertion, so a failure cannot leave English on for later tests.
        const QStringList meta = metaLines();
        const QString status = statusText();
        setEnglishUi(false);
        ASSERT_TRUE(ended);
        ASSERT_EQ(history->count(), 1);
        EXPECT_EQ(history->item(0)->data(FriendMessageTextRole).toString(), text);
        EXPECT_TRUE(history->item(0)->data(FriendMessageOwnRole).toBool());
        EXPECT_TRUE(history->item(0)->data(FriendMessageUnconfirmedRole).toBool());
        EXPECT_EQ(meta, QStringList{failure.meta});
        EXPECT_EQ(status, failure.status);
        EXPECT_EQ(composer->toPlainText(), "");
        EXPECT_TRUE(retry->isVisible());
        EXPECT_TRUE(retry->isEnabled());
        EXPECT_TRUE(stored().empty());
    }

    // The service answers again.
    service().clearFaults();
    retry->click();
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending() && !stored().empty(); }));
    // The resent message must replace its unsent row, not add a second one, and the controller
    // must no longer hold it as pending.
    ASSERT_TRUE(waitFor([&] { return history->count() == 1 && !a.contacts->pendingMessage(b.id()); }));
    ASSERT_EQ(stored().size(), 1U);
    EXPECT_EQ(stored()[0].text, text);
    EXPECT_FALSE(history->item(0)->data(FriendMessageUnconfirmedRole).toBool());
    EXPECT_TRUE(metaLines().at(0).endsWith(" · 已发送")) << metaLines().at(0).toStdString();
    EXPECT_FALSE(retry->isVisible());
    EXPECT_EQ(statusText(), "消息已发送，好友离线时将在上线后收到。");
}

// Several unsent messages all wait, across a visit to another friend, and go out oldest first.
TEST_F(FriendChatDialogTest, UnsentMessagesWaitAcrossFriendsAndGoOutInTheirOrder)
{
    Side c = newSide();
    ASSERT_NO_FATAL_FAILURE(befriendByA(c));
    makeDialog();
    auto* retry = namedChild<QPushButton>(*dialog, "FriendChatRetry");
    ASSERT_NE(retry, nullptr);
    activate();
    openAndWait(b.id());
    // The fault covers B's message path alone, so C's chat still loads normally in between.
    service().addFault(CloudFault::on("POST", messagesPath(b.id())).answer(503, {}).dropped().times(-1));
    for (const char* text : {"first", "second"}) {
        composer->setPlainText(QString::fromUtf8(text));
        send->click();
        ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending(); }));
    }
    // Reads the rows anew at each call, so it can be polled inside waitFor as well as compared
    // directly.
    const auto shown = [&] {
        QStringList rows;
        for (int row = 0; row < history->count(); ++row) {
            const QListWidgetItem* item = history->item(row);
            rows << item->data(FriendMessageTextRole).toString() + (item->data(FriendMessageUnconfirmedRole).toBool()
                                                                         ? QStringLiteral(" (unsent)")
                                                                         : QString());
        }
        return rows;
    };
    EXPECT_EQ(shown(), (QStringList{"first (unsent)", "second (unsent)"}));

    // C's chat must be empty: unsent messages belong to the friend they were written to.
    openAndWait(c.id());
    EXPECT_EQ(history->count(), 0);
    openAndWait(b.id());
    EXPECT_EQ(shown(), (QStringList{"first (unsent)", "second (unsent)"}));
    EXPECT_EQ(composer->toPlainText(), "");

    service().clearFaults();
    // One click sends one message, the oldest. With two waiting, the first click stores "first"
    // and leaves "second" unsent with Resend still visible; the second click stores the other.
    retry->click();
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending() && stored().size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return shown() == QStringList{"first", "second (unsent)"}; }));
    EXPECT_TRUE(retry->isVisible());
    retry->click();
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending() && stored().size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return shown() == QStringList{"first", "second"}; }));
    EXPECT_EQ(stored()[0].text, "first");
    EXPECT_EQ(stored()[1].text, "second");
    EXPECT_FALSE(retry->isVisible());
    EXPECT_EQ(composer->toPlainText(), QString());
}

TEST_F(FriendChatDialogTest, TheSendButtonFollowsTheTextLimit)
{
    makeDialog();
    openAndWait(b.id());
    // The limit counts code points, not QString units: 4000 characters outside the BMP take 8000
    // units and still pass, while 4001 plain letters are one too many.
    const struct {
        const char* name;
        QString text;
        bool enabled;
    } cases[] = {
        {"empty", QString(), false},
        {"blanks", QStringLiteral(" \t\n"), false},
        {"one character", QStringLiteral("x"), true},
        {"4000 code points outside the BMP", QString::fromUcs4(U"\U0001F600").repeated(4000), true},
        {"4001 characters", QString(4001, QLatin1Char('x')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        composer->setPlainText(c.text);
        EXPECT_EQ(send->isEnabled(), c.enabled);
    }
}

TEST_F(FriendChatDialogTest, TextWidthFollowsTheViewport)
{
    // The text width has a floor and flattens out at the top: viewports of 80 to 152 all give 20,
    // and going from 600 to 1000 adds just 24.
    const struct {
        int viewport;
        qreal textWidth;
    } cases[] = {{80, 20}, {100, 20}, {152, 20}, {600, 428}, {1000, 452}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewport);
        EXPECT_DOUBLE_EQ(friendMessageTextWidth(c.viewport), c.textWidth);
    }

    // A narrow list lays its rows out 100 wide.
    addMessages(b.id(), a.id(), 1, QStringLiteral("a longer message that wraps "));
    makeDialog();
    openAndWait(b.id());
    ASSERT_EQ(history->count(), 1);
    history->viewport()->resize(80, 300);
    // The same option serves both size hints, so the viewport's width is the one thing that
    // differs between them. At 80 the row is still 100 wide.
    QStyleOptionViewItem option;
    option.initFrom(history);
    const QModelIndex index = history->model()->index(0, 0);
    const QSize narrow = history->itemDelegate()->sizeHint(option, index);
    EXPECT_EQ(narrow.width(), 100);
    history->viewport()->resize(600, 300);
    const QSize wide = history->itemDelegate()->sizeHint(option, index);
    EXPECT_EQ(wide.width(), 600);
    // The text wraps at 20 when narrow and at 428 when wide, so the same message needs more lines
    // and a taller row.
    EXPECT_GT(narrow.height(), wide.height());
}

TEST_F(FriendChatDialogTest, AOneCharacterMessageMakesABubble48Wide)
{
    addFriendMessage(service().server(), b.id(), a.id(), QStringLiteral("i"));
    makeDialog();
    // Bubbles of the friend in a colour nothing else uses.
    QPalette palette = dialog->palette();
    // Pure magenta can be told apart from the black text and the list's background by exact
    // comparison.
    const QColor bubble(255, 0, 255);
    palette.setColor(QPalette::AlternateBase, bubble);
    palette.setColor(QPalette::Text, QColor(0, 0, 0));
    dialog->setPalette(palette);
    dialog->show();
    openAndWait(b.id());
    ASSERT_EQ(history->count(), 1);
    ASSERT_EQ(history->item(0)->data(FriendMessageTextRole).toString(), "i");
    const QImage image = history->viewport()->grab().toImage();
    int longest = 0;
    for (int y = 0; y < image.height(); ++y) {
        // A run breaks at any other colour, so text or a rounded corner shortens it: two magenta
        // pixels, a black one and one more magenta give runs of 2 and 1. The longest run in the
        // image is the bubble's full width, in image pixels.
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            run = image.pixelColor(x, y) == bubble ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    EXPECT_EQ(longest, 48);
}

TEST_F(FriendChatDialogTest, AReaderAboveTheBottomKeepsThePlace)
{
    addMessages(b.id(), a.id(), 30, QStringLiteral("old "));
    makeDialog();
    dialog->show();
    openAndWait(b.id());
    ASSERT_EQ(history->count(), 30);
    QScrollBar* scroll = history->verticalScrollBar();
    // The last case scrolls 100 above the bottom, so the list must overflow by more than that.
    ASSERT_GT(scroll->maximum(), 100);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    // The boundary lies between 4 and 5 pixels: up to 4 above the bottom still counts as being
    // there and follows new messages, while from 5 on the view stays put.
    const struct {
        const char* name;
        int belowMaximum;
        bool follows;
    } cases[] = {{"at the bottom", 0, true}, {"4 px above", 4, true}, {"5 px above", 5, false}, {"far above", 100, false}};
    int rows = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Measured from the current maximum, which grows with each message added by the rounds
        // before.
        scroll->setValue(scroll->maximum() - c.belowMaximum);
        const int position = scroll->value();
        addMessages(b.id(), a.id(), 1, QStringLiteral("new "));
        fetchNewer(++rows);
        if (c.follows)
            EXPECT_EQ(scroll->value(), scroll->maximum());
        else
            EXPECT_EQ(scroll->value(), position);
    }
}

TEST_F(FriendChatDialogTest, ReadMarksGoOutOnlyWhileTheChatIsShownAndActive)
{
    addMessages(b.id(), a.id(), 2, QStringLiteral("unread "));
    // The page inside a host window that is not on screen yet.
    QWidget host;
    host.resize(700, 700);
    // The host is local to the test, so it destroys the dialog at the end of the body, before
    // TearDown, while A's contacts controller is still alive.
    makeDialog(&host);
    openAndWait(b.id());
    // Opening the chat does not make it visible while its host is hidden, which is the state the
    // missing read mark is checked in.
    ASSERT_FALSE(dialog->isVisible());
    settle(150);
    const QString readPath = messagesPath(b.id()) + QStringLiteral("read/");
    EXPECT_EQ(countTo(readPath, "POST"), 0);

    activate();
    ASSERT_TRUE(waitFor([&] { return a.contacts->readThroughId() == stored().back().id; }));
    // Two messages were unread but one request suffices, since a mark covers everything up to the
    // newest id.
    EXPECT_EQ(countTo(readPath, "POST"), 1);
}

// After one's own reply the newest message is one's own: the mark goes through it once, and the
// chat does not keep asking.
TEST_F(FriendChatDialogTest, AReplyOfOnesOwnIsMarkedReadOnce)
{
    addMessages(b.id(), a.id(), 1, QStringLiteral("question "));
    makeDialog();
    activate();
    openAndWait(b.id());
    const QString readPath = messagesPath(b.id()) + QStringLiteral("read/");
    ASSERT_TRUE(waitFor([&] { return a.contacts->readThroughId() == stored().back().id; }));

    composer->setPlainText(QStringLiteral("answer"));
    QTest::keyClick(composer, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending() && history->count() == 2; }));
    ASSERT_TRUE(waitFor([&] { return a.contacts->readThroughId() == stored().back().id; }));
    const int marks = countTo(readPath, "POST");
    // Far longer than the fixture's 40 ms refresh and conversation intervals, so a chat that kept
    // repeating its mark would raise the count.
    settle(600);
    EXPECT_EQ(countTo(readPath, "POST"), marks);
    // One mark for the question and one for the answer make two; the bound leaves room for one
    // more.
    EXPECT_LE(marks, 3);
}

TEST_F(FriendChatDialogTest, SigningOutHidesTheChatAndForgetsTheDrafts)
{
    makeDialog();
    openAndWait(b.id());
    composer->setPlainText(QStringLiteral("unsent"));
    ASSERT_TRUE(dialog->isVisible());

    // Read before signing out, because id() asks the client for its current account.
    const qint64 self = a.id();
    const std::shared_ptr<CloudClient> client = a.client;
    const CloudResponse out = startCloudTask([client] { return client->logout(); }).result();
    ASSERT_TRUE(out.isSuccess()) << out.error.toStdString();
    ASSERT_TRUE(waitFor([&] { return !dialog->isVisible(); }));
    EXPECT_EQ(dialog->peerUserId(), 0);
    EXPECT_EQ(composer->toPlainText(), QString());
    EXPECT_EQ(history->count(), 0);

    // The same account signs in again.
    CloudClientTestAccess::signIn(*a.client, service().issueTokens(self), service().account(self));
    // The signal is emitted by hand after the tokens are put in place, and the contacts must have
    // loaded again before B can be opened as a friend.
    Q_EMIT a.client->sessionChanged();
    ASSERT_TRUE(waitFor([&] { return a.contacts->isLoaded(); }));
    openAndWait(b.id());
    // Account and friend are the same as before, so an empty composer shows that the draft was
    // dropped at sign-out, not just filed under someone else.
    EXPECT_EQ(composer->toPlainText(), QString());
}

} // namespace
} // namespace orvane::test

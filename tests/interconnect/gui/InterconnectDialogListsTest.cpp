// The interconnect window's endpoint and connection lists, the peer line, focusing on a peer
// and the chat over the selected connection.

#include "InterconnectDialogFixture.h"

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QTest>

namespace orvane::test {
namespace {

// Drives the real window of one instance, and at times its peer's, by setting rows, clicking
// buttons and typing text, then compares what the widgets show with the state of the two
// controllers. Both instances belong to one account and carry the same label, so one helper names
// the peer from either side. Connections, endpoints and events are often planted straight in the
// test service; the controller learns of planted connections through refresh(), so a test waits
// for the list to reach its expected size before reading rows. List items hold the endpoint or
// connection id under Qt::UserRole, which ties a row to its object whatever its text.
QString peerLabel() { return QStringLiteral("Orvane · test-host"); }

TEST_F(InterconnectDialogTest, TheOwnEndpointIsNeverListedAndTheFilterKeepsOneClient)
{
    startDialogs();
    const QString phone = addPhone(editor.c());
    editor.c().refresh();
    // The account now has three endpoints, A, B and the phone; two rows mean that A left itself
    // out.
    ASSERT_TRUE(waitFor([&] { return a.endpoints()->count() == 2; }));
    EXPECT_EQ(a.rows(a.endpoints()), (QStringList{"● " + peerLabel(), "● tavimo"}))
        << "the phone has no label and is listed by its client";
    EXPECT_EQ(a.endpoints()->item(0)->data(Qt::UserRole).toString(), viewer.c().endpointId());
    EXPECT_EQ(a.endpoints()->item(0)->foreground().color(), QColor("#36c878"));

    QComboBox* filter = namedChild<QComboBox>(a.d(), "InterconnectDeviceFilter");
    // Index 2 keeps the phone's client, index 1 the desktop one, and index 0 lists both again.
    filter->setCurrentIndex(2);
    EXPECT_EQ(a.rows(a.endpoints()), QStringList{"● tavimo"});
    EXPECT_EQ(a.endpoints()->item(0)->data(Qt::UserRole).toString(), phone);
    filter->setCurrentIndex(1);
    EXPECT_EQ(a.rows(a.endpoints()), QStringList{"● " + peerLabel()});
    filter->setCurrentIndex(0);
    // Checked with the filter back at 0, where no filter could be what hides the own endpoint.
    for (int row = 0; row < a.endpoints()->count(); ++row)
        EXPECT_NE(a.endpoints()->item(row)->data(Qt::UserRole).toString(), editor.c().endpointId());
}

TEST_F(InterconnectDialogTest, ConnectingAsksThenInvitesWithTheEndpointsCapabilities)
{
    startDialogs();
    // The spy sits on the invited side, so a count of one proves that the invitation went through
    // the service and not merely that A sent it.
    QSignalSpy invitations(viewer.controller.get(), &InterconnectController::invitationReceived);
    a.endpoints()->setCurrentRow(0);
    ASSERT_TRUE(a.button("InterconnectConnect")->isEnabled());

    // The answer has to be queued before the click: the question is asked and answered inside
    // click(), and the prompt is checked right after it.
    a.prompter.answers.push_back(PromptButton::No);
    a.button("InterconnectConnect")->click();
    ASSERT_EQ(a.prompter.shown(),
              QStringList{"设备互连: 连接所选设备，同步当前作品并启用消息、文件传送？对方确认后生效。"});
    // An invitation would need time to travel, so a zero read at once would prove nothing.
    settle();
    EXPECT_EQ(invitations.count(), 0) << "declined";

    a.prompter.answers.push_back(PromptButton::Yes);
    a.button("InterconnectConnect")->click();
    ASSERT_TRUE(waitFor([&] { return invitations.count() == 1; }));
    const QJsonArray scopes = invitations.at(0).at(0).toJsonObject().value("scopes").toArray();
    EXPECT_TRUE(scopes.contains("message") && scopes.contains("file") && scopes.contains("sync"));
    EXPECT_FALSE(scopes.contains("control")) << "control only for a phone";
}

TEST_F(InterconnectDialogTest, ConnectionRowsNameThePeerAndHideEndedConnections)
{
    startDialogs();
    const QString own = editor.c().endpointId();
    const QString peer = viewer.c().endpointId();
    // Another account's device: not among this account's endpoints.
    const QString stranger = addInteropEndpoint(service().server(), addUser().id, QJsonObject{{"client", "orvane"}});
    // Four connections are planted and two rows are expected: the active one and the pending one
    // stay, while the ended and the refused one drop out.
    const QJsonObject unlisted = addActiveConnection(own, stranger, {"message"});
    const QJsonObject pending = addInteropConnection(service().server(), peer, own, {"message"}, "pending");
    const QJsonObject closed = addActiveConnection(own, peer, {"file"});
    const QJsonObject rejected = addInteropConnection(service().server(), own, peer, {"file"}, "pending");
    // One ended by its inviter, one refused by the invited side.
    const qint64 account = editor.client->accountId();
    // The ending goes through the service's own route, and the status is asserted so that a failed
    // call cannot pass for a row that was not hidden.
    ASSERT_EQ(callServerRoute(service().server(), account, "DELETE",
                              "/api/v1/interop/connections/" + closed.value("id").toString() + "/")
                  .status,
              200);
    // The refusal names the invited endpoint as the one deciding. The same account id serves here
    // as above because both endpoints belong to it.
    ASSERT_EQ(callServerRoute(service().server(), account, "POST",
                              "/api/v1/interop/invitations/" + rejected.value("id").toString() + "/decision/",
                              QJsonObject{{"endpoint_id", peer}, {"accept", false}})
                  .status,
              200);
    // The rows are compared by position below, so the order in which the service lists the
    // connections is fixed first.
    listInteropConnectionsInOrder(service().server(), {unlisted.value("id").toString(), pending.value("id").toString(),
                                                       closed.value("id").toString(), rejected.value("id").toString()});
    editor.c().refresh();
    ASSERT_TRUE(waitFor([&] { return a.connections()->count() == 2; }));
    // The stranger is not among the known endpoints, so its row falls back to the first eight
    // characters of its id; the known peer gets its label.
    EXPECT_EQ(a.rows(a.connections()), (QStringList{stranger.left(8) + " · active", peerLabel() + " · pending"}));
    EXPECT_EQ(a.connections()->item(0)->data(Qt::UserRole).toString(), unlisted.value("id").toString());
}

// The service lists every connection of the account; one between two other endpoints of it (an
// earlier run's, say) is shown greyed, and a click on it selects nothing.
TEST_F(InterconnectDialogTest, AnotherEndpointsConnectionIsListedGreyedAndTakesNoClick)
{
    startDialogs();
    const QString own = editor.c().endpointId();
    const QString earlierRun =
        addInteropEndpoint(service().server(), editor.client->accountId(), QJsonObject{{"client", "orvane"}}, false);
    const QJsonObject others = addActiveConnection(viewer.c().endpointId(), earlierRun, {"message"});
    const QJsonObject mine = addActiveConnection(viewer.c().endpointId(), own, {"message"});
    editor.c().refresh();
    ASSERT_TRUE(waitFor([&] { return a.connections()->count() == 2; }));
    // The clicks below are aimed at row positions, which need a window that is shown and laid out.
    a.d().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a.d()));

    QListWidget* list = a.connections();
    // No listing order is set in this test, so rows are found by connection id and not by index.
    const auto rowOf = [&](const QJsonObject& connection) {
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toString() == connection.value("id").toString())
                return list->item(row);
        // The cast gives both return statements of the lambda the same type; a bare nullptr would
        // not match the deduced pointer.
        return static_cast<QListWidgetItem*>(nullptr);
    };
    QListWidgetItem* foreign = rowOf(others);
    QListWidgetItem* ownRow = rowOf(mine);
    ASSERT_TRUE(foreign && ownRow);
    EXPECT_FALSE(foreign->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(ownRow->flags() & Qt::ItemIsEnabled);

    const QString selectedBefore = editor.c().selectedConnectionId();
    // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to
    // the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(foreign).center());
    EXPECT_EQ(editor.c().selectedConnectionId(), selectedBefore);
    // An unchanged selection alone would also pass if the foreign connection had been selected
    // from the start.
    EXPECT_NE(editor.c().selectedConnectionId(), others.value("id").toString());
    // The same kind of click on the own row does select, which shows that the click before it was
    // ignored and did not simply miss.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(ownRow).center());
    EXPECT_EQ(editor.c().selectedConnectionId(), mine.value("id").toString());
}

TEST_F(InterconnectDialogTest, AFocusedPeerSelectsItsFirstConnectionAndDisconnectEndsEveryOne)
{
    startDialogs();
    const QString own = editor.c().endpointId();
    const QString peer = viewer.c().endpointId();
    // One invitation in each direction, so that disconnecting must cover connections the peer
    // started as well as A's own.
    const QJsonObject first = addInteropConnection(service().server(), own, peer, {"message"}, "pending");
    const QJsonObject second = addInteropConnection(service().server(), peer, own, {"message"}, "pending");
    // Fixes which of the two counts as the first that focusing selects.
    listInteropConnectionsInOrder(service().server(), {first.value("id").toString(), second.value("id").toString()});
    editor.c().refresh();
    ASSERT_TRUE(waitFor([&] { return editor.c().connections().size() == 2; }));

    a.d().focusedEndpointId = peer;
    // The focus is a plain field; setting it changes nothing in the window until the view is
    // refreshed.
    a.d().refreshView();
    EXPECT_EQ(editor.c().selectedConnectionId(), first.value("id").toString());
    EXPECT_EQ(a.peerLine(), peerLabel() + " · 等待对方接受");
    EXPECT_TRUE(a.d().tabs()->isEnabled());
    ASSERT_TRUE(a.button("InterconnectPeerDisconnect")->isEnabled());

    a.button("InterconnectPeerDisconnect")->click();
    ASSERT_TRUE(waitFor([&] {
        // One click must send exactly one DELETE for each connection, not just for the selected
        // one.
        return countExact("/api/v1/interop/connections/" + first.value("id").toString() + "/", "DELETE") == 1
            && countExact("/api/v1/interop/connections/" + second.value("id").toString() + "/", "DELETE") == 1;
    }));
    ASSERT_TRUE(waitFor([&] { return a.connections()->count() == 0; })) << "both ended";
    // The focus outlives the connections, so the line still names the peer.
    EXPECT_EQ(a.peerLine(), peerLabel() + " · 尚未连接");
}

TEST_F(InterconnectDialogTest, PickingAConnectionClearsTheFocusAndAForeignFocusDisablesTheTabs)
{
    startDialogs();
    connectForFiles();
    ASSERT_TRUE(waitFor([&] { return a.connections()->count() == 1; }));
    a.d().focusedEndpointId = addPhone(editor.c());
    a.d().refreshView();
    EXPECT_FALSE(a.d().tabs()->isEnabled()) << "the selected connection joins another endpoint";
    EXPECT_EQ(a.files()->count(), 0);
    EXPECT_EQ(a.peerLine(), " · 尚未连接") << "a phone without a label has an empty name";

    // Setting a row that is already current emits no change, so the current row is cleared first
    // to make the next line count as a pick.
    a.connections()->setCurrentRow(-1);
    a.connections()->setCurrentRow(0);
    EXPECT_TRUE(a.d().focusedEndpointId.isEmpty());
    EXPECT_TRUE(a.d().tabs()->isEnabled());
    // Without a focus the name is empty as well, so the line reads as it did for the unlabelled
    // phone.
    EXPECT_EQ(a.peerLine(), " · 尚未连接");
}

TEST_F(InterconnectDialogTest, ThePeerLineKeepsEachSidesRoleWhileTheServiceIsDown)
{
    startDialogs();
    connectionId = connectSync();
    a.d().focusedEndpointId = viewer.c().endpointId();
    b.d().focusedEndpointId = editor.c().endpointId();
    const QString editing = peerLabel() + " · 我负责编辑，对方实时接收";
    const QString following = peerLabel() + " · 对方负责编辑，我实时接收";
    const auto expectRoles = [&] {
        // Refreshing first makes the window work out its text from the present state; otherwise
        // the second round could pass on text left from before the outage.
        a.d().refreshView();
        b.d().refreshView();
        EXPECT_EQ(a.peerLine().toStdString(), editing.toStdString());
        EXPECT_EQ(b.peerLine().toStdString(), following.toStdString());
    };
    expectRoles();

    service().stop();
    // The guard also runs when an assertion leaves the test early, so the service is not left
    // stopped for whatever runs next.
    const auto serveAgain = qScopeGuard([] { service().restart(); });
    // Both sides must have noticed the loss before the roles are checked again, or the check would
    // still see a live channel.
    ASSERT_TRUE(waitFor([&] { return !editor.c().isConnected() && !viewer.c().isConnected(); }));
    {
        SCOPED_TRACE("channel down");
        expectRoles();
    }
}

TEST_F(InterconnectDialogTest, ChatPassesFourThousandUnitsRefusesMoreAndKeepsFiveHundredLines)
{
    startDialogs();
    connectForFiles();
    auto* input = namedChild<QPlainTextEdit>(a.d(), "InterconnectMessageInput");
    auto* view = namedChild<QPlainTextEdit>(b.d(), "InterconnectMessages");

    // U+1F600 is two UTF-16 units: 1999 of them and two letters make exactly 4000.
    QString longest;
    for (int i = 0; i < 1999; ++i)
        longest += QString::fromUtf8("\xF0\x9F\x98\x80");
    longest += "ab";
    ASSERT_EQ(longest.size(), 4000);
    // This is 4001 UTF-16 units but only 2002 characters, so the refusal shows that the limit
    // counts units.
    input->setPlainText(longest + "c");
    a.button("InterconnectSendMessage")->click();
    EXPECT_EQ(a.status(), "消息最多 4000 字符。");
    EXPECT_EQ(input->toPlainText(), longest + "c") << "the input keeps its text";

    input->setPlainText(longest);
    a.button("InterconnectSendMessage")->click();
    // The input empties on sending, without waiting for the message to come back.
    EXPECT_TRUE(input->toPlainText().isEmpty());
    ASSERT_TRUE(waitFor([&] { return !view->toPlainText().isEmpty(); }));
    EXPECT_EQ(view->toPlainText(), "对方: " + longest);
    ASSERT_TRUE(waitFor([&] {
        return namedChild<QPlainTextEdit>(a.d(), "InterconnectMessages")->toPlainText() == "我: " + longest;
    })) << "own messages come back from the service";

    // These events are pushed straight to B under A's endpoint id, so B shows them as the peer's.
    // With the long message already in the view they make 501 lines.
    for (int line = 1; line <= 500; ++line)
        service().pushEvent(viewer.c().endpointId(),
                            QJsonObject{{"type", "message.created"},
                                        {"connection_id", connectionId},
                                        {"payload", QJsonObject{{"endpoint_id", editor.c().endpointId()},
                                                                {"text", QString::number(line)}}}});
    // Waiting for the last number means the earlier ones have been handled before the lines are
    // counted.
    ASSERT_TRUE(waitFor([&] { return view->toPlainText().endsWith("对方: 500"); }));
    const QStringList lines = view->toPlainText().split('\n');
    EXPECT_EQ(lines.size(), 500);
    EXPECT_EQ(lines.first(), "对方: 1") << "the 501st line pushed out the first";
}

} // namespace
} // namespace orvane::test

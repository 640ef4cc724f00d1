// The friend conversation between two signed-in friends: delivery through the event channel, read
// marks both ways, idempotent retries, the text limits, rejected pages and newer-page chaining.

#include "ContactsFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::test {
namespace {

// Two kinds of test share this fixture. Some go through the test service's own store and read it
// back with stored(); the others queue hand-made replies from message() and page(), which lets
// them give the client pages in a chosen order, with chosen marks, or with a malformed record.
class FriendConversationTest : public ContactsTest {
protected:
    QString messagesPath(qint64 peer) const { return kContacts + QStringLiteral("messages/%1/").arg(peer); }

    // Opens the conversation with the other side and waits for its first page.
    static void open(Side& side, const Side& peer)
    {
        // Ready alone is not enough: the wait also asks that no page is loading, so a refresh made
        // straight after open() does not meet the first read. A failed ASSERT here leaves open()
        // but not the test that called it, since gtest only returns from the current function.
        side.contacts->openFriendConversation(peer.id());
        ASSERT_TRUE(waitFor([&] { return side.contacts->conversationReady() && !side.contacts->conversationLoading(); }));
    }

    static QStringList texts(const ContactsController& contacts)
    {
        QStringList result;
        for (const QJsonValue& message : contacts.conversationMessages())
            result << message.toObject().value("text").toString();
        return result;
    }

    // Reads the service's store directly and not through a client, so a test can tell what was
    // kept from what a controller shows.
    static std::vector<StoredFriendMessage> stored() { return storedFriendMessages(service().server()); }

    static QJsonObject message(quint64 id, qint64 sender, qint64 recipient, const QString& text = "m")
    {
        // The message id travels as a decimal string while the user ids are JSON numbers. The
        // "number" case further down depends on this difference.
        return QJsonObject{{"id", QString::number(id)}, {"sender_id", sender}, {"recipient_id", recipient}, {"text", text}};
    }
    // The peer is fixed to B, so these pages fit A's conversation with B and not the other way
    // round. Without `extra` the page says that nothing was read and nothing more is to come.
    QJsonObject page(const QJsonArray& results, const QJsonObject& extra = {}) const
    {
        QJsonObject reply{{"protocol", "contacts-mail1"}, {"peer", QJsonObject{{"id", b.id()}}}, {"results", results},
                          {"read_through_id", "0"}, {"peer_read_through_id", "0"}, {"older_cursor", ""},
                          {"more", false}, {"next_cursor", ""}};
        // QJsonObject::insert replaces the value of a key that is already there, so an entry of
        // `extra` wins over the default above.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            reply.insert(it.key(), it.value());
        return reply;
    }
};

TEST_F(FriendConversationTest, AMessageReachesTheFriendAndComesBackRead)
{
    open(a, b);
    open(b, a);
    // The blanks around the text are part of the message: they must reach the store and both sides
    // untrimmed.
    a.contacts->sendFriendMessage("  hi  ");
    ASSERT_TRUE(waitFor([&] { return texts(*b.contacts) == QStringList{"  hi  "}; }));
    ASSERT_EQ(stored().size(), 1U);
    EXPECT_EQ(stored()[0].text, "  hi  ");
    // B may show the message before A has handled the answer to its own send, so A's copy and the
    // end of sending are waited for separately.
    ASSERT_TRUE(waitFor([&] { return texts(*a.contacts) == QStringList{"  hi  "} && !a.contacts->isSending(); }));
    EXPECT_FALSE(a.contacts->conversationMessages().at(0).toObject().value("read").toBool());
    // A pending message is what a repeated send would take its id from. Once the send succeeded it
    // must be gone.
    EXPECT_FALSE(a.contacts->pendingMessage(b.id()).has_value());

    // B reads it; A learns it from the read event and its next page.
    ASSERT_TRUE(waitFor([&] { return !b.contacts->nextCursor().isEmpty(); }));
    b.contacts->markFriendConversationRead();
    ASSERT_TRUE(waitFor([&] { return b.contacts->readThroughId() == stored()[0].id; }));
    EXPECT_TRUE(b.contacts->conversationMessages().at(0).toObject().value("read").toBool());
    // For a message A sent, the flag follows how far B has read, which A holds as
    // peerReadThroughId(); B's flag above came from B's own mark.
    ASSERT_TRUE(waitFor([&] { return a.contacts->conversationMessages().at(0).toObject().value("read").toBool(); }));
    EXPECT_EQ(a.contacts->peerReadThroughId(), stored()[0].id);
}

TEST_F(FriendConversationTest, ReadFlagsFollowTheMarkOfEachDirection)
{
    // The mark that counts depends on the sender, and a mark includes its own id. A's 14, 15 and
    // 16 are held against the peer's mark 15: read, read, unread. B's 17 and 18 are held against
    // A's own mark 17: read, unread.
    answerWith("GET", messagesPath(b.id()), 200,
               page({message(14, a.id(), b.id()), message(15, a.id(), b.id()), message(16, a.id(), b.id()),
                     message(17, b.id(), a.id()), message(18, b.id(), a.id())},
                    {{"peer_read_through_id", "15"}, {"read_through_id", "17"}, {"next_cursor", "18"}}));
    open(a, b);
    QList<bool> read;
    for (const QJsonValue& value : a.contacts->conversationMessages())
        read << value.toObject().value("read").toBool();
    EXPECT_EQ(read, (QList<bool>{true, true, false, true, false}));

    // A smaller mark from the service never lowers the held one.
    answerWith("GET", messagesPath(b.id()), 200, page({}, {{"read_through_id", "3"}, {"next_cursor", "18"}}));
    // The argument false asks for newer messages, true for older ones. This reply has no messages
    // and the mark 3, so the held 17 and the five messages must both stay.
    a.contacts->refreshFriendConversation(false);
    ASSERT_TRUE(waitFor([&] { return !a.contacts->conversationLoading(); }));
    EXPECT_EQ(a.contacts->readThroughId(), 17U);
    EXPECT_EQ(a.contacts->conversationMessages().size(), 5);
}

// A read of the conversation that got no answer (the service away or busy) is tried again by
// itself, and its failure gives way once the service answers, with nobody asking again.
TEST_F(FriendConversationTest, AReadThatGotNoAnswerIsTriedAgainByItself)
{
    open(a, b);
    // Lets requests that follow from opening run out first; otherwise one of them could take the
    // fault meant for the refresh below.
    settle(200);
    QSignalSpy status(a.contacts.get(), &ContactsController::conversationStatusChanged);
    service().addFault(CloudFault::on("GET", messagesPath(b.id())).answer(503, "{}"));
    a.contacts->refreshFriendConversation(false);
    // A failure arrives as a status with text, and its end as a status with an empty text. The
    // test waits for the first before it looks for the second.
    ASSERT_TRUE(waitFor([&] { return !status.isEmpty() && !status.last().at(0).toString().isEmpty(); }));
    // The longer limit leaves room for the client's own delay before it asks again.
    EXPECT_TRUE(waitFor([&] { return status.last().at(0).toString().isEmpty(); }, 10000))
        << status.last().at(0).toString().toStdString();
}

TEST_F(FriendConversationTest, AFailedSendIsRetriedWithTheSameClientMessageId)
{
    // From the sender's side both failures look alike, but in the second the service already holds
    // the message. Only the repeated client message id can then keep the retry from being stored
    // twice.
    const struct {
        const char* name;
        CloudFault fault;
    } failures[] = {
        {"503 before the service stored it", CloudFault::on("POST", messagesPath(b.id())).answer(503, R"({"detail":"忙"})")},
        {"connection lost after it was stored", CloudFault::on("POST", messagesPath(b.id())).dropped(0)},
    };
    open(a, b);
    int round = 0;
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const QString text = QStringLiteral("retry %1").arg(++round);
        service().addFault(failure.fault);
        // Leaves this round's two sends as the only ones counted below.
        service().clearRequests();
        QSignalSpy status(a.contacts.get(), &ContactsController::conversationStatusChanged);
        a.contacts->sendFriendMessage(text);
        ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending(); }));
        ASSERT_TRUE(a.contacts->pendingMessage(b.id()).has_value());
        // The id has to be read between the two sends, because the successful retry clears the
        // pending message.
        const QString first = a.contacts->pendingMessage(b.id())->clientMessageId;
        EXPECT_TRUE(isCanonicalUuid(first));

        a.contacts->sendFriendMessage(text);
        ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending() && !a.contacts->pendingMessage(b.id()); }));
        const auto sends = requestsTo(messagesPath(b.id()), "POST");
        ASSERT_EQ(sends.size(), 2U);
        for (const CloudServiceRequest& send : sends)
            EXPECT_EQ(requestJson(send).value("client_message_id").toString(), first);
        const auto held = stored();
        // Counted by text and not by the size of the store: in the second round "retry 1" is still
        // held beside "retry 2".
        EXPECT_EQ(std::count_if(held.begin(), held.end(), [&](const StoredFriendMessage& m) { return m.text == text; }), 1);
        EXPECT_EQ(status.last().at(0).toString(), "消息已发送，好友离线时将在上线后收到。");
    }

    // After a failure, another text takes a new id.
    service().addFault(CloudFault::on("POST", messagesPath(b.id())).answer(503, R"({"detail":"忙"})"));
    a.contacts->sendFriendMessage("one");
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending(); }));
    // Kept as a copy, since the next failed send puts its own message in the pending place.
    const QString one = a.contacts->pendingMessage(b.id())->clientMessageId;
    // The second send must fail too, or its pending message would be cleared and there would be no
    // id to compare.
    service().addFault(CloudFault::on("POST", messagesPath(b.id())).answer(503, R"({"detail":"忙"})"));
    a.contacts->sendFriendMessage("two");
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending(); }));
    EXPECT_NE(a.contacts->pendingMessage(b.id())->clientMessageId, one);
}

TEST_F(FriendConversationTest, TextsAreCountedInCodePoints)
{
    open(a, b);
    QSignalSpy status(a.contacts.get(), &ContactsController::conversationStatusChanged);
    // One code point outside the basic plane, which QString holds as two UTF-16 units. That makes
    // the two ways of counting give different results.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // One code point too many, nothing but blanks, and a text with a NUL character. All three are
    // refused with the same status.
    for (const QString& refused : {emoji.repeated(4001), QStringLiteral("   "), QStringLiteral("a") + QChar(u'\0')}) {
        a.contacts->sendFriendMessage(refused);
        // There is no wait here: the refusal is reported before sendFriendMessage returns, and
        // sending never starts. takeLast below removes the entry, so it can't answer for the next
        // text.
        ASSERT_FALSE(status.isEmpty());
        EXPECT_EQ(status.takeLast().at(0).toString(), "消息须为 1 至 4000 个字符。");
        EXPECT_FALSE(a.contacts->isSending());
    }
    const QString longest = emoji.repeated(4000);
    // 4000 code points are 8000 units, so a limit counted in units would refuse this text.
    ASSERT_EQ(longest.size(), 8000);
    a.contacts->sendFriendMessage(longest);
    ASSERT_TRUE(waitFor([&] { return !a.contacts->isSending(); }));
    ASSERT_EQ(stored().size(), 1U);
    EXPECT_EQ(stored()[0].text, longest);
    EXPECT_EQ(texts(*a.contacts), QStringList{longest});
}

TEST_F(FriendConversationTest, OneInvalidMessageRejectsTheWholePage)
{
    for (int i = 0; i < 3; ++i)
        addFriendMessage(service().server(), b.id(), a.id(), "held");
    open(a, b);
    // The state that each rejected page must leave as it was, compared as a whole array and not by
    // its size.
    const QJsonArray held = a.contacts->conversationMessages();
    ASSERT_EQ(held.size(), 3);
    const qint64 stranger = addUser().id;
    // Valid except that the id is the JSON number 7 in place of the string "7".
    QJsonObject numeric = message(7, b.id(), a.id());
    numeric.insert("id", 7);
    // Each record departs from a valid one in a single point. "007" and "+7" would both parse to
    // 7, so it is the written form of the id that has to be checked, not just its value.
    const struct {
        const char* name;
        QJsonObject bad;
    } cases[] = {
        {"third user", message(20, stranger, a.id())},
        {"leading zero", [&] {
             QJsonObject m = message(7, b.id(), a.id());
             m.insert("id", "007");
             return m;
         }()},
        {"plus sign", [&] {
             QJsonObject m = message(7, b.id(), a.id());
             m.insert("id", "+7");
             return m;
         }()},
        {"zero", message(0, b.id(), a.id())},
        {"number", numeric},
        {"no text", [&] {
             QJsonObject m = message(21, b.id(), a.id());
             m.remove("text");
             return m;
         }()},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        QSignalSpy status(a.contacts.get(), &ContactsController::conversationStatusChanged);
        // The valid message stands before the bad one. A client that took messages in while still
        // reading the page would already show "new" when it met the fault.
        answerWith("GET", messagesPath(b.id()), 200, page({message(30, b.id(), a.id(), "new"), item.bad}));
        a.contacts->refreshFriendConversation(false);
        ASSERT_TRUE(waitFor([&] { return !status.isEmpty() && !a.contacts->conversationLoading(); }));
        EXPECT_EQ(status.last().at(0).toString(), "聊天记录暂时无法读取。");
        EXPECT_EQ(a.contacts->conversationMessages(), held);
    }

    // A received copy replaces the held one and the order stays ascending.
    const QString firstId = held.at(0).toObject().value("id").toString();
    answerWith("GET", messagesPath(b.id()), 200,
               page({message(900, b.id(), a.id(), "later"),
                     message(firstId.toULongLong(), b.id(), a.id(), "edited")}));
    a.contacts->refreshFriendConversation(false);
    ASSERT_TRUE(waitFor([&] { return a.contacts->conversationMessages().size() == 4; }));
    EXPECT_EQ(texts(*a.contacts), (QStringList{"edited", "held", "held", "later"}));
}

TEST_F(FriendConversationTest, NewerPagesChainOnlyWhileTheCursorMoves)
{
    answerWith("GET", messagesPath(b.id()), 200,
               page({message(10, b.id(), a.id())}, {{"more", true}, {"older_cursor", "10"}, {"next_cursor", "10"}}));
    // Requests are counted from the opening on, so asked[0] below is the first page and asked[1]
    // the first refresh.
    service().clearRequests();
    open(a, b);
    // Gives a follow-up request that should not be made the time to show itself before the count.
    settle(200);
    // The first page with "more" only allows older pages.
    EXPECT_EQ(countTo(messagesPath(b.id()), "GET"), 1);
    EXPECT_TRUE(a.contacts->hasOlderMessages());

    // Three replies are queued for one refresh. The cursor moves from 10 to 11, then to 12, and
    // then stays at 12. The last reply still says "more", so it is the unmoved cursor that ends
    // the chain, where otherwise the client would ask forever.
    answerWith("GET", messagesPath(b.id()), 200,
               page({message(11, b.id(), a.id())}, {{"more", true}, {"next_cursor", "11"}}));
    answerWith("GET", messagesPath(b.id()), 200,
               page({message(12, b.id(), a.id())}, {{"more", true}, {"next_cursor", "12"}}));
    answerWith("GET", messagesPath(b.id()), 200, page({}, {{"more", true}, {"next_cursor", "12"}}));
    a.contacts->refreshFriendConversation(false);
    ASSERT_TRUE(waitFor([&] { return countTo(messagesPath(b.id()), "GET") == 4; }));
    // The count of four was reached already; this pause is there to catch a fifth request.
    settle(300);
    const auto asked = requestsTo(messagesPath(b.id()), "GET");
    ASSERT_EQ(asked.size(), 4U);
    EXPECT_EQ(asked[1].query, "limit=50&after_id=10");
    EXPECT_EQ(asked[2].query, "limit=50&after_id=11");
    EXPECT_EQ(asked[3].query, "limit=50&after_id=12");
    EXPECT_EQ(a.contacts->conversationMessages().size(), 3);

    // Older pages go back from 10, the older_cursor of the first page. The newer pages came with
    // an empty older_cursor, and that must not wipe the held one.
    a.contacts->refreshFriendConversation(true);
    ASSERT_TRUE(waitFor([&] { return countTo(messagesPath(b.id()), "GET") == 5; }));
    EXPECT_EQ(requestsTo(messagesPath(b.id()), "GET")[4].query, "limit=50&before_id=10");
}

TEST_F(FriendConversationTest, AFriendDroppedByARefreshClosesTheConversation)
{
    open(a, b);
    // B removes A.
    ASSERT_EQ(callServerRoute(service().server(), b.id(), "DELETE", QStringLiteral("%1friends/%2/").arg(kContacts).arg(a.id()))
                  .status,
              204);
    QSignalSpy changed(a.contacts.get(), &ContactsController::conversationChanged);
    // A learns of the removal from its refreshed friends. A peer id of 0 means that no
    // conversation is open, and the messages and the ready state go with it.
    a.contacts->refresh();
    ASSERT_TRUE(waitFor([&] { return a.contacts->conversationPeerId() == 0; }));
    EXPECT_TRUE(a.contacts->conversationMessages().isEmpty());
    EXPECT_FALSE(a.contacts->conversationReady());
}

} // namespace
} // namespace orvane::test

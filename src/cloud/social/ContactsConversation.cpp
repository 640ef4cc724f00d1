// The one friend conversation of the contacts controller: pages merged by message id, read marks
// both ways, sends with an idempotent client message id.

#include "cloud/social/ContactsController.h"

#include "cloud/CloudText.h"

#include <QSet>

#include <algorithm>
#include <iterator>
#include <map>

namespace orvane {

namespace {

QString conversationPath(qint64 peer)
{
    return QStringLiteral("contacts/messages/") + QString::number(peer) + QLatin1Char('/');
}

// Why a message did not go out, in the user's words: a failed connection is named as such, not
// by the network layer's text.
QString sendFailureReason(const CloudResponse& response)
{
    if (response.status == 0)
        return QStringLiteral("无法连接服务器。");
    if (!response.error.isEmpty())
        return response.error;
    return QStringLiteral("服务没有确认收到这条消息。");
}

// A missing or malformed mark becomes 0, which the std::max calls of the callers ignore, so such a
// reply cannot move a mark back.
quint64 markOf(const QJsonObject& reply, const char* key)
{
    return parseMessageId(reply.value(QLatin1String(key)).toString()).value_or(0);
}

qint64 integer(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toInteger();
}

} // namespace

// Closing first makes replies for the previous peer stale and starts from an empty page list, even
// when the same peer is opened again. The change is announced before the read, so the view can
// show the friend while the messages load.
void ContactsController::openFriendConversation(qint64 peerUserId)
{
    closeConversation();
    conversationPeerId_ = peerUserId;
    conversationFriend_ = friendRecord(peerUserId);
    Q_EMIT conversationChanged();
    refreshFriendConversation(false);
}

void ContactsController::refreshFriendConversation(bool older)
{
    if (!loaded_ || conversationPeerId_ <= 0)
        return;
    // One read at a time. A request for new messages is remembered and made after the current one;
    // a request for older ones is dropped and has to be asked for again.
    if (conversationLoading_) {
        if (!older)
            conversationAgain_ = true;
        return;
    }
    if (older && (!hasOlderMessages_ || olderCursor_.isEmpty()))
        return;
    // There are three kinds of read. The first one sends just the limit, one for older messages
    // adds "before_id", and one for new messages continues after the last cursor with "after_id".
    QString query = contactsQueryPair(QStringLiteral("limit"), QString::number(kConversationPageLimit));
    if (older)
        query += QLatin1Char('&') + contactsQueryPair(QStringLiteral("before_id"), olderCursor_);
    else if (!nextCursor_.isEmpty())
        query += QLatin1Char('&') + contactsQueryPair(QStringLiteral("after_id"), nextCursor_);
    const qint64 peer = conversationPeerId_;
    const quint64 generation = conversationGeneration_;
    // As long as the service has given no next cursor, a read still counts as the first one,
    // however many came before.
    const bool initial = nextCursor_.isEmpty();
    conversationLoading_ = true;
    Q_EMIT conversationChanged();
    request("GET", conversationPath(peer) + QLatin1Char('?') + query, {},
            [this, peer, generation, older, initial](const CloudResponse& response) {
                applyConversation(peer, generation, older, initial, response);
            });
}

void ContactsController::applyConversation(qint64 peer, quint64 generation, bool older, bool initial,
                                           const CloudResponse& response)
{
    // Closing or switching the chat raises the generation, and reopening the same peer does too.
    // The loading flag is left alone here, as it may belong to the read of the conversation now
    // open.
    if (generation != conversationGeneration_ || peer != conversationPeerId_)
        return;
    conversationLoading_ = false;
    const QJsonObject& reply = response.data;
    // mergeMessages() comes last because it changes the stored messages: it must run after the
    // protocol and the peer are known to match. When it refuses the page, the reply is handled as
    // a failure.
    const bool accepted = response.isSuccess()
        && reply.value(QLatin1String("protocol")).toString() == QLatin1String("contacts-mail1")
        && integer(reply.value(QLatin1String("peer")).toObject(), "id") == peer
        && mergeMessages(reply.value(QLatin1String("results")).toArray());
    if (accepted) {
        conversationReady_ = true;
        // Marks only move forward, so a reply that was overtaken by a newer one cannot turn read
        // messages back into unread.
        readThroughId_ = std::max(readThroughId_, markOf(reply, "read_through_id"));
        peerReadThroughId_ = std::max(peerReadThroughId_, markOf(reply, "peer_read_through_id"));
        updateReadFlags();
        const bool more = reply.value(QLatin1String("more")).toBool(false);
        // On a first or older page "more" tells of older messages. On a read after the cursor it
        // tells of newer ones, so it must not touch the state for scrolling back.
        if (initial || older) {
            olderCursor_ = reply.value(QLatin1String("older_cursor")).toString();
            hasOlderMessages_ = more && !olderCursor_.isEmpty();
        }
        if (!older) {
            const QString next = reply.value(QLatin1String("next_cursor")).toString();
            // More new messages are waiting, so another read follows. It is asked for only when
            // the cursor moved: one that stays at "45" would repeat the same read without end.
            if (more && !initial && next != nextCursor_)
                conversationAgain_ = true;
            // An empty cursor keeps the old one; clearing it would make the next read count as a
            // first one.
            if (!next.isEmpty())
                nextCursor_ = next;
        }
        Q_EMIT conversationStatusChanged(QString());
    } else if (response.status == 401 || response.status == 403) {
        // The chat may no longer be readable by this account, so it is closed and the contacts are
        // read again to learn why. closeConversation() has announced the change already, hence the
        // return.
        closeConversation();
        refresh();
        return;
    } else if (response.status == 404) {
        conversationReady_ = false;
        Q_EMIT conversationStatusChanged(QStringLiteral("好友私信等待服务接入。"));
    } else {
        Q_EMIT conversationStatusChanged(response.error.isEmpty() ? QStringLiteral("聊天记录暂时无法读取。")
                                                                  : response.error);
        if (isRetryableStatus(response.status))
            retryTimer_.start();
    }
    Q_EMIT conversationChanged();
    // Starts the short timer instead of reading at once, so signals that arrive in the meantime
    // share the same read.
    if (conversationAgain_) {
        conversationAgain_ = false;
        conversationTimer_.start();
    }
}

// Joins a page to the messages held, one per id and in ascending order. The map sorts by number,
// because as text "10" would come before "9". Returns false, with nothing changed, when a message
// of the page is refused.
bool ContactsController::mergeMessages(const QJsonArray& page)
{
    const qint64 self = accountId();
    std::map<quint64, QJsonObject> byId;
    for (const QJsonValue& value : std::as_const(conversationMessages_)) {
        const QJsonObject message = value.toObject();
        byId[parseMessageId(message.value(QLatin1String("id")).toString()).value_or(0)] = message;
    }
    // The page is collected here first and enters the map after all of it has been checked.
    std::vector<std::pair<quint64, QJsonObject>> received;
    received.reserve(static_cast<std::size_t>(page.size()));
    for (const QJsonValue& value : page) {
        const QJsonObject message = value.toObject();
        const QJsonValue id = message.value(QLatin1String("id"));
        // A number in place of the string is refused too.
        const quint64 number = id.isString() ? parseMessageId(id.toString()).value_or(0) : 0;
        const qint64 sender = integer(message, "sender_id");
        const qint64 recipient = integer(message, "recipient_id");
        const bool between = (sender == self && recipient == conversationPeerId_)
            || (sender == conversationPeerId_ && recipient == self);
        // One message that does not belong here rejects the whole page.
        if (number == 0 || !message.value(QLatin1String("text")).isString() || !between)
            return false;
        received.emplace_back(number, message);
    }
    // A message received again replaces the copy held, which loses the "read" flag set on that
    // copy. Callers therefore run updateReadFlags() after a merge.
    for (auto& [id, message] : received)
        byId[id] = std::move(message);
    QJsonArray merged;
    for (const auto& entry : byId)
        merged.push_back(entry.second);
    conversationMessages_ = merged;
    return true;
}

// Sets "read" on each message from the two marks: own messages are measured by how far the peer
// has read, the peer's by how far this account has. With the peer's mark at 40, own message 38 is
// read and 41 is not. It has to run after the marks or the messages change.
void ContactsController::updateReadFlags()
{
    const qint64 self = accountId();
    QJsonArray updated;
    for (const QJsonValue& value : std::as_const(conversationMessages_)) {
        QJsonObject message = value.toObject();
        const quint64 id = parseMessageId(message.value(QLatin1String("id")).toString()).value_or(0);
        const bool own = integer(message, "sender_id") == self;
        message.insert(QStringLiteral("read"), (own ? peerReadThroughId_ : readThroughId_) >= id);
        updated.push_back(message);
    }
    conversationMessages_ = updated;
}

bool ContactsController::sendFriendMessage(const QString& text)
{
    if (!loaded_ || !conversationReady_ || isSending() || conversationPeerId_ <= 0)
        return false;
    // The limit counts code points, so an emoji stored as two UTF-16 units counts once. Trimming
    // serves the test for blank text; the message itself goes out as typed.
    if (text.trimmed().isEmpty() || text.contains(QChar(u'\0')) || text.toUcs4().size() > kMaxMessageCodePoints) {
        Q_EMIT conversationStatusChanged(QStringLiteral("消息须为 1 至 4000 个字符。"));
        return false;
    }
    const qint64 peer = conversationPeerId_;
    // Creates the peer's list if there is none, which is why it comes after the checks: a refused
    // text leaves no empty list behind.
    QList<PendingFriendMessage>& pending = pendingMessages_[peer];
    // An unconfirmed message with the same text is sent again under its first id, so a retry after
    // a lost reply can be matched to the first attempt. Once confirmed, the entry is gone, and the
    // same text typed anew gets a new id.
    auto same = std::find_if(pending.begin(), pending.end(),
                             [&text](const PendingFriendMessage& message) { return message.text == text; });
    if (same == pending.end()) {
        pending.push_back(PendingFriendMessage{newCanonicalUuid(), text, {}});
        same = std::prev(pending.end());
    }
    // Copied before the signal, because a slot may change pendingMessages_ and leave `pending` and
    // `same` dangling.
    const QString clientMessageId = same->clientMessageId;
    sendingMessageId_ = clientMessageId;
    Q_EMIT conversationChanged();
    const quint64 generation = conversationGeneration_;
    request("POST", conversationPath(peer),
            QJsonObject{{QStringLiteral("client_message_id"), clientMessageId}, {QStringLiteral("text"), text}},
            [this, peer, generation, clientMessageId, text](const CloudResponse& response) {
                applySentMessage(peer, generation, clientMessageId, text, response);
            });
    return true;
}

// The pointer leads into the stored list and holds until pendingMessages_ or that list is changed,
// so use it at once and do not keep it.
PendingFriendMessage* ContactsController::findPending(qint64 peer, const QString& clientMessageId)
{
    const auto list = pendingMessages_.find(peer);
    if (list == pendingMessages_.end())
        return nullptr;
    for (PendingFriendMessage& message : *list) {
        if (message.clientMessageId == clientMessageId)
            return &message;
    }
    return nullptr;
}

void ContactsController::forgetPending(qint64 peer, const QString& clientMessageId)
{
    const auto list = pendingMessages_.find(peer);
    if (list == pendingMessages_.end())
        return;
    list->removeIf([&](const PendingFriendMessage& message) { return message.clientMessageId == clientMessageId; });
    // Removing the emptied list keeps the hash to peers that still have something unconfirmed.
    if (list->isEmpty())
        pendingMessages_.erase(list);
}

void ContactsController::applySentMessage(qint64 peer, quint64 generation, const QString& clientMessageId,
                                          const QString& text, const CloudResponse& response)
{
    const QJsonObject& reply = response.data;
    // A success status alone does not confirm a message. The reply must carry a valid id and
    // repeat the client id, text, sender and recipient; otherwise the message stays pending and
    // can be sent again.
    const bool confirmed = response.isSuccess() && parseMessageId(reply.value(QLatin1String("id")).toString())
        && reply.value(QLatin1String("client_message_id")).toString() == clientMessageId
        && reply.value(QLatin1String("text")).toString() == text && integer(reply, "sender_id") == accountId()
        && integer(reply, "recipient_id") == peer;
    // Settled even when the user went to another chat meanwhile: the message waits there until
    // the service confirms it.
    const QString failure = confirmed ? QString() : sendFailureReason(response);
    if (confirmed)
        forgetPending(peer, clientMessageId);
    else if (PendingFriendMessage* pending = findPending(peer, clientMessageId))
        pending->failure = failure;
    // What follows belongs to the open chat. Another conversation has its own sendingMessageId_,
    // which this reply must not clear.
    if (generation != conversationGeneration_ || peer != conversationPeerId_)
        return;
    sendingMessageId_.clear();
    if (confirmed) {
        // Shows the sent message from the reply without waiting for a read. nextCursor_ does not
        // move, so the read started below still brings in messages the peer sent just before this
        // one.
        mergeMessages(QJsonArray{reply});
        updateReadFlags();
        Q_EMIT conversationStatusChanged(QStringLiteral("消息已发送，好友离线时将在上线后收到。"));
        Q_EMIT friendMessageSent(peer, text);
        refresh();
        conversationTimer_.start();
        Q_EMIT conversationChanged();
        return;
    }
    Q_EMIT conversationStatusChanged(
        QStringLiteral("消息未发送，可点“重新发送”再试。原因：%1").arg(translateCloudText(failure)));
    if (response.status == 401 || response.status == 403) {
        // The reason is announced before closing, while the conversation is still open. The
        // pending message is not removed here; the contacts refresh drops it if the peer is no
        // longer a friend.
        closeConversation();
        refresh();
        return;
    }
    Q_EMIT conversationChanged();
}

QList<PendingFriendMessage> ContactsController::unconfirmedMessages() const
{
    // Compares client message ids rather than texts, so an earlier message with the same words
    // does not hide one that is still unconfirmed.
    QSet<QString> stored;
    for (const QJsonValue& value : conversationMessages_)
        stored.insert(value.toObject().value(QLatin1String("client_message_id")).toString());
    QList<PendingFriendMessage> unconfirmed;
    for (const PendingFriendMessage& message : pendingMessages_.value(conversationPeerId_)) {
        if (!stored.contains(message.clientMessageId))
            unconfirmed.push_back(message);
    }
    return unconfirmed;
}

void ContactsController::markFriendConversationRead()
{
    if (!conversationReady_ || markingRead_ || conversationMessages_.isEmpty())
        return;
    // Everything up to the newest cursor is marked. With the mark at 40 and the cursor at "45", 45
    // is sent. A cursor that is empty or not a canonical number gives 0, and the next test then
    // ends the call.
    const quint64 through = parseMessageId(nextCursor_).value_or(0);
    if (readThroughId_ >= through)
        return;
    markingRead_ = true;
    const qint64 peer = conversationPeerId_;
    const quint64 generation = conversationGeneration_;
    request("POST", conversationPath(peer) + QStringLiteral("read/"),
            QJsonObject{{QStringLiteral("through_id"), QString::number(through)}},
            [this, peer, generation](const CloudResponse& response) { applyReadMark(peer, generation, response); });
}

void ContactsController::applyReadMark(qint64 peer, quint64 generation, const CloudResponse& response)
{
    if (generation != conversationGeneration_ || peer != conversationPeerId_)
        return;
    markingRead_ = false;
    if (response.isSuccess()) {
        // The mark comes from the reply, not from what was asked for. After a failure it stays
        // where it was, so the next call sends the request again.
        readThroughId_ = std::max(readThroughId_, markOf(response.data, "read_through_id"));
        updateReadFlags();
        Q_EMIT conversationChanged();
        refresh();
        return;
    }
    Q_EMIT conversationStatusChanged(response.error.isEmpty() ? QStringLiteral("已读状态暂时无法更新。")
                                                              : response.error);
}

// Returns the conversation to its initial state. Raising the generation makes replies on their way
// stale, and as they will no longer clear the loading, sending and marking flags, these are
// cleared here. pendingMessages_ is kept on purpose, so unsent messages are there when the chat is
// opened again. A retry timer still running does no harm: with no peer set, its read returns at
// once.
void ContactsController::closeConversation()
{
    ++conversationGeneration_;
    conversationPeerId_ = 0;
    conversationFriend_ = QJsonObject();
    conversationMessages_ = QJsonArray();
    olderCursor_.clear();
    nextCursor_.clear();
    readThroughId_ = 0;
    peerReadThroughId_ = 0;
    conversationReady_ = false;
    conversationLoading_ = false;
    sendingMessageId_.clear();
    markingRead_ = false;
    conversationAgain_ = false;
    hasOlderMessages_ = false;
    conversationTimer_.stop();
    Q_EMIT conversationChanged();
}

} // namespace orvane

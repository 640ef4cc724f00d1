// The contacts service: the list of friends, administrators and friend requests with their
// registered endpoints, member search, subordinate member pages, requests and decisions, friend
// removal, and the direct messages of each pair of friends with read marks. Changes go out as
// "contacts.*" events on the interop channel of every endpoint of the users concerned.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QDateTime>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

// Upper bounds for the "limit" parameter of members and messagePage; a larger value is lowered to
// them rather than refused.
constexpr int kMemberPageLimit = 100;
constexpr int kMessagePageLimit = 50;
// Counted in Unicode code points, not in QString units: an emoji outside the basic plane takes two
// units but counts once.
constexpr int kMaxMessageCodePoints = 4000;

// Puts the smaller id first, so (7, 3) and (3, 7) both give {3, 7}. Friendships, requests and
// conversations are compared in this form and therefore have no direction. Read marks do have one
// and must not use it.
std::pair<qint64, qint64> pairOf(qint64 a, qint64 b) { return {std::min(a, b), std::max(a, b)}; }

// Message ids go out as text, which keeps a full 64-bit value out of a JSON number. User ids are
// sent as numbers.
QString idText(quint64 id) { return QString::number(id); }

// The message id of a cursor; 0 when absent or not a decimal number.
quint64 cursorOf(const QUrlQuery& query, const QString& key)
{
    return query.queryItemValue(key).toULongLong();
}

// A person as the contacts answers carry them, with the user's registered endpoints.
QJsonObject person(const CloudServiceState& state, qint64 userId)
{
    // An id without a user still gives an object with its ids and endpoints, only without names.
    const auto user = state.users.find(userId);
    QJsonObject object{{QStringLiteral("id"), userId}, {QStringLiteral("member_id"), QString::number(userId)}};
    if (user != state.users.end()) {
        object.insert(QStringLiteral("username"), user->second.username);
        if (!user->second.displayName.isEmpty())
            object.insert(QStringLiteral("display_name"), user->second.displayName);
    }
    // "online" appears only where a state is recorded; a missing field is not the same as false.
    const auto online = state.contacts.online.find(userId);
    if (online != state.contacts.online.end())
        object.insert(QStringLiteral("online"), online->second);
    QJsonArray endpoints;
    for (const CloudInteropEndpoint& endpoint : state.interop.endpoints) {
        if (endpoint.userId == userId)
            endpoints.push_back(endpoint.json());
    }
    object.insert(QStringLiteral("endpoints"), endpoints);
    return object;
}

// An event to every endpoint of the user.
void emitToUser(CloudServiceState& state, qint64 userId, const QString& type, const QJsonObject& payload = {})
{
    // The ids are copied before anything is sent, so emitEvent never runs while this function is
    // iterating over the endpoint list.
    std::vector<QString> ids;
    for (const CloudInteropEndpoint& endpoint : state.interop.endpoints) {
        if (endpoint.userId == userId)
            ids.push_back(endpoint.id);
    }
    for (const QString& id : ids)
        state.interop.emitEvent(id, type, payload);
}

// Tells both sides with an empty payload. The event does not say what changed, so call this after
// the store has been updated: a client that fetches the list in response must find the new state.
void contactsChanged(CloudServiceState& state, qint64 a, qint64 b)
{
    emitToUser(state, a, QStringLiteral("contacts.changed"));
    emitToUser(state, b, QStringLiteral("contacts.changed"));
}

// Marks are kept per direction, reader first: how far A has read B says nothing about how far B
// has read A. A pair without a mark gives 0, which makes all messages with a higher id unread.
quint64 readMark(const CloudServiceState& state, qint64 reader, qint64 peer)
{
    const auto found = state.contacts.readThrough.find({reader, peer});
    return found == state.contacts.readThrough.end() ? 0 : found->second;
}

QJsonObject requestJsonOf(const CloudServiceState& state, const CloudFriendRequest& request)
{
    return QJsonObject{{QStringLiteral("id"), request.id},
                       {QStringLiteral("from"), person(state, request.from)},
                       {QStringLiteral("to"), person(state, request.to)}};
}

Reply contactList(CloudServiceState& state, const CloudRouteCall& call)
{
    const qint64 me = call.userId;
    QJsonArray friends;
    // Friends are found by testing each user against the friendship set, so they follow the order
    // of `state.users`, and an id without a user does not appear.
    for (const auto& [id, user] : state.users) {
        if (id != me && state.contacts.areFriends(me, id))
            friends.push_back(person(state, id));
    }
    QJsonArray administrators;
    // `managers` maps a member to one manager, so this list has one entry or none.
    if (const auto manager = state.contacts.managers.find(me); manager != state.contacts.managers.end())
        administrators.push_back(person(state, manager->second));
    QJsonArray incoming;
    QJsonArray outgoing;
    // A request appears in one of the two lists only, depending on which side the caller is on.
    // Requests between other users are skipped.
    for (const CloudFriendRequest& request : state.contacts.requests) {
        if (request.to == me)
            incoming.push_back(requestJsonOf(state, request));
        else if (request.from == me)
            outgoing.push_back(requestJsonOf(state, request));
    }
    QJsonArray own;
    for (const CloudInteropEndpoint& endpoint : state.interop.endpoints) {
        if (endpoint.userId == me)
            own.push_back(endpoint.json());
    }
    int unread = 0;
    // Counts messages sent to the caller above the mark for their sender. With a mark of 4 for
    // peer 7, messages 3, 5 and 6 from that peer add 2.
    for (const CloudFriendMessage& message : state.contacts.messages)
        unread += message.recipient == me && message.id > readMark(state, me, message.sender) ? 1 : 0;
    // The caller's endpoints are already listed under "own_endpoints", so they are taken out of
    // "me".
    QJsonObject self = person(state, me);
    self.remove(QStringLiteral("endpoints"));
    return Reply::json(200, QJsonObject{{QStringLiteral("protocol"), QStringLiteral("contacts1")},
                                        {QStringLiteral("friends"), friends},
                                        {QStringLiteral("administrators"), administrators},
                                        {QStringLiteral("incoming_requests"), incoming},
                                        {QStringLiteral("outgoing_requests"), outgoing},
                                        {QStringLiteral("own_endpoints"), own},
                                        {QStringLiteral("me"), self},
                                        {QStringLiteral("unread_message_count"), unread}});
}

// By member id, user name or complete e-mail.
Reply search(CloudServiceState& state, const CloudRouteCall& call)
{
    // Full decoding turns "%40" back into "@"; without it an encoded e-mail address would not
    // match the stored one.
    const QString q = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    // Trimming serves only this check. The comparison below uses the text as sent, so surrounding
    // spaces prevent a match.
    if (q.trimmed().isEmpty())
        return Reply::error(400, QStringLiteral("请输入查找内容。"), QStringLiteral("invalid_query"));
    QJsonArray results;
    for (const auto& [id, user] : state.users) {
        if (id == call.userId)
            continue;
        // Whole values only, case included; part of a name finds nothing. Several users can match,
        // for instance when "12" is one user's id and another's user name. No match is an empty
        // list with 200, not an error.
        if (QString::number(id) == q || user.username == q || (!user.email.isEmpty() && user.email == q)) {
            QJsonObject found = person(state, id);
            found.insert(QStringLiteral("is_friend"), state.contacts.areFriends(call.userId, id));
            results.push_back(found);
        }
    }
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), results}});
}

// The caller's subordinate members by ascending id, after "after_id".
Reply members(CloudServiceState& state, const CloudRouteCall& call)
{
    // The map leads from member to manager, so the subordinates of one manager are gathered by a
    // full scan.
    std::vector<qint64> ids;
    for (const auto& [member, manager] : state.contacts.managers) {
        if (manager == call.userId)
            ids.push_back(member);
    }
    // Having subordinates is enough, whatever the caller's role. Without any, a plain member or
    // unknown user gets 403, while other roles get an empty page.
    if (ids.empty()) {
        const CloudServiceUser* user = state.user(call.userId);
        if (!user || user->role == QLatin1String("member"))
            return Reply::error(403, QStringLiteral("没有下属会员。"), QStringLiteral("not_manager"));
    }
    // The binary search and the cursor below both depend on ascending ids.
    std::sort(ids.begin(), ids.end());
    const QUrlQuery query(call.request.query);
    // A missing or unreadable limit parses as 0 and is raised to 1, so such a request gets a
    // single row; 500 is lowered to 100.
    const int limit = std::clamp(query.queryItemValue(QStringLiteral("limit")).toInt(), 1, kMemberPageLimit);
    const qint64 after = query.queryItemValue(QStringLiteral("after_id")).toLongLong();
    QJsonArray results;
    // Starts at the first id above the cursor: for 3, 5, 9 and a cursor of 5 that is 9. The cursor
    // id need not exist any more, so a removed member does not break paging.
    auto it = std::upper_bound(ids.begin(), ids.end(), after);
    for (; it != ids.end() && results.size() < limit; ++it) {
        QJsonObject row = person(state, *it);
        const CloudServiceUser* user = state.user(*it);
        // A subordinate without a user entry is still listed, with the role "member".
        row.insert(QStringLiteral("role"), user ? user->role : QStringLiteral("member"));
        QJsonObject manager = person(state, call.userId);
        manager.remove(QStringLiteral("endpoints"));
        row.insert(QStringLiteral("manager"), manager);
        results.push_back(row);
    }
    const bool more = it != ids.end();
    // The cursor is the last id sent: 3, 5, 9 with a limit of 2 gives 3 and 5, "more" true and the
    // cursor 5. An empty page returns the caller's own cursor, so the position is not lost.
    const QString next = results.isEmpty()
        ? query.queryItemValue(QStringLiteral("after_id"))
        : QString::number(results.last().toObject().value(QLatin1String("id")).toInteger());
    // "count" covers all subordinates, not just those on this page.
    return Reply::json(200, QJsonObject{{QStringLiteral("protocol"), QStringLiteral("contacts-members1")},
                                        {QStringLiteral("results"), results},
                                        {QStringLiteral("more"), more},
                                        {QStringLiteral("next_cursor"), next},
                                        {QStringLiteral("count"), static_cast<qint64>(ids.size())}});
}

Reply sendRequest(CloudServiceState& state, const CloudRouteCall& call)
{
    // A missing or non-numeric "user_id" reads as 0 and goes through the same lookup as any other
    // id.
    const qint64 to = requestJson(call.request).value(QLatin1String("user_id")).toInteger();
    if (to == call.userId || !state.user(to))
        return Reply::error(404, QStringLiteral("未找到该会员。"), QStringLiteral("not_found"));
    if (state.contacts.areFriends(call.userId, to))
        return Reply::error(409, QStringLiteral("你们已经是好友。"), QStringLiteral("already_friends"));
    // A waiting request blocks a new one in either direction. If the other user has already asked,
    // the caller has to decide that request instead of sending a second.
    const bool pending = std::any_of(state.contacts.requests.begin(), state.contacts.requests.end(),
                                     [&](const CloudFriendRequest& request) {
                                         return pairOf(request.from, request.to) == pairOf(call.userId, to);
                                     });
    if (pending)
        return Reply::error(409, QStringLiteral("好友申请已存在。"), QStringLiteral("request_exists"));
    const CloudFriendRequest request{QUuid::createUuid().toString(QUuid::WithoutBraces), call.userId, to};
    state.contacts.requests.push_back(request);
    // Sent after the request is stored, and to the sender as well, so the caller's other endpoints
    // hear of it.
    contactsChanged(state, call.userId, to);
    return Reply::json(201, requestJsonOf(state, request));
}

Reply decideRequest(CloudServiceState& state, const CloudRouteCall& call)
{
    auto& requests = state.contacts.requests;
    const auto found = std::find_if(requests.begin(), requests.end(), [&](const CloudFriendRequest& request) {
        return request.id == call.params.value(0);
    });
    if (found == requests.end())
        return Reply::error(404, QStringLiteral("未找到好友申请。"), QStringLiteral("not_found"));
    // Only the recipient may decide. The sender gets 403 here and so cannot accept on the other's
    // behalf.
    if (found->to != call.userId)
        return Reply::error(403, QStringLiteral("无权处理此申请。"), QStringLiteral("not_recipient"));
    // Copied because erase() invalidates `found`, while both user ids are still needed afterwards.
    const CloudFriendRequest request = *found;
    requests.erase(found);
    // The request is gone either way; only a JSON true creates the friendship. A missing "accept"
    // or one of another type counts as declined, and both sides are notified in each case.
    if (requestJson(call.request).value(QLatin1String("accept")).toBool())
        state.contacts.makeFriends(request.from, request.to);
    contactsChanged(state, request.from, request.to);
    return Reply::json(200, QJsonObject{{QStringLiteral("ok"), true}});
}

Reply removeFriend(CloudServiceState& state, const CloudRouteCall& call)
{
    const qint64 other = call.params.value(0).toLongLong();
    // The friendship is one entry for both users, so a single erase ends it for each of them. The
    // result is the number of entries removed, and 0 means they were not friends. Messages and
    // read marks stay stored, but refuseConversation blocks access until the two are friends
    // again.
    if (!state.contacts.friendships.erase(pairOf(call.userId, other)))
        return Reply::error(404, QStringLiteral("不是好友。"), QStringLiteral("not_friends"));
    contactsChanged(state, call.userId, other);
    return Reply::noContent();
}

// The peer of a conversation route, or the refusal.
std::optional<Reply> refuseConversation(const CloudServiceState& state, const CloudRouteCall& call, qint64 peer)
{
    // A path parameter that is not a number has become 0 by now and is refused here too. Existence
    // is checked before friendship, so an unknown user gives 404 and a known stranger 403.
    if (peer <= 0 || peer == call.userId || state.users.find(peer) == state.users.end())
        return Reply::error(404, QStringLiteral("未找到该会员。"), QStringLiteral("not_found"));
    if (!state.contacts.areFriends(call.userId, peer))
        return Reply::error(403, QStringLiteral("只能与好友私信。"), QStringLiteral("not_friends"));
    // An empty result means the handler may go on.
    return std::nullopt;
}

Reply messagePage(CloudServiceState& state, const CloudRouteCall& call)
{
    const qint64 peer = call.params.value(0).toLongLong();
    if (const std::optional<Reply> refused = refuseConversation(state, call, peer))
        return *refused;
    const QUrlQuery query(call.request.query);
    // As in members, a missing limit becomes 1, not the maximum.
    const int limit = std::clamp(query.queryItemValue(QStringLiteral("limit")).toInt(), 1, kMessagePageLimit);
    // If both cursors are given, "after_id" decides and "before_id" has no effect.
    const quint64 before = cursorOf(query, QStringLiteral("before_id"));
    const quint64 after = cursorOf(query, QStringLiteral("after_id"));
    // Collects pointers to the stored messages, so nothing may be added to the store while the
    // page is built. The log is ascending by id because addMessage appends with growing ids, and
    // the paging below relies on that.
    std::vector<const CloudFriendMessage*> log;
    for (const CloudFriendMessage& message : state.contacts.messages) {
        if (pairOf(message.sender, message.recipient) == pairOf(call.userId, peer))
            log.push_back(&message);
    }
    std::vector<const CloudFriendMessage*> page;
    bool more = false;
    if (after > 0) {
        // Newer messages, oldest first; "more" when still newer ones wait.
        for (const CloudFriendMessage* message : log) {
            if (message->id <= after)
                continue;
            // The limit is tested before adding, so "more" becomes true only when a further
            // message really exists. With ids 1 to 5, "after_id" 2 and a limit of 2, the page is 3
            // and 4, and message 5 sets "more".
            if (static_cast<int>(page.size()) == limit) {
                more = true;
                break;
            }
            page.push_back(message);
        }
    } else {
        // The newest page, or the one before "before_id"; "more" when older ones exist.
        std::vector<const CloudFriendMessage*> older;
        for (const CloudFriendMessage* message : log) {
            if (before == 0 || message->id < before)
                older.push_back(message);
        }
        // Takes the tail of the list: 120 messages with a limit of 50 start at index 70. The
        // comparison comes first because subtracting 50 from a smaller unsigned size would wrap
        // around.
        const std::size_t start = older.size() > static_cast<std::size_t>(limit) ? older.size() - static_cast<std::size_t>(limit) : 0;
        page.assign(older.begin() + static_cast<std::ptrdiff_t>(start), older.end());
        more = start > 0;
    }
    QJsonArray results;
    for (const CloudFriendMessage* message : page)
        results.push_back(message->json());
    // The id of the oldest message on the page, given only when older ones remain. If the page
    // holds 71 to 120, the cursor is 71, and "before_id" 71 then gives 21 to 70 with no overlap.
    const QString olderCursor = after == 0 && more && !page.empty() ? idText(page.front()->id) : QString();
    // Where a later "after_id" request goes on: the newest id on the page, or the caller's own
    // cursor when nothing new has arrived. An empty conversation gives empty text.
    QString next = page.empty() ? (after > 0 ? idText(after) : QString()) : idText(page.back()->id);
    // A page of history ends below messages the client already has. Going on from its last id
    // would deliver those again, so no forward cursor is given.
    if (after == 0 && before > 0)
        next.clear();
    QJsonObject peerObject = person(state, peer);
    peerObject.remove(QStringLiteral("endpoints"));
    return Reply::json(200, QJsonObject{{QStringLiteral("protocol"), QStringLiteral("contacts-mail1")},
                                        {QStringLiteral("peer"), peerObject},
                                        {QStringLiteral("results"), results},
                                        {QStringLiteral("read_through_id"), idText(readMark(state, call.userId, peer))},
                                        {QStringLiteral("peer_read_through_id"), idText(readMark(state, peer, call.userId))},
                                        {QStringLiteral("older_cursor"), olderCursor},
                                        {QStringLiteral("more"), more},
                                        {QStringLiteral("next_cursor"), next}});
}

// Idempotent by "client_message_id": the same id from the same sender gives the stored message.
Reply sendMessage(CloudServiceState& state, const CloudRouteCall& call)
{
    const qint64 peer = call.params.value(0).toLongLong();
    if (const std::optional<Reply> refused = refuseConversation(state, call, peer))
        return *refused;
    const QJsonObject body = requestJson(call.request);
    const QString text = body.value(QLatin1String("text")).toString();
    const QString clientId = body.value(QLatin1String("client_message_id")).toString();
    // Trimming is only for the blank test; the text is stored as sent. The client id is required,
    // since the search for a repeat below depends on it.
    if (text.trimmed().isEmpty() || text.toUcs4().size() > kMaxMessageCodePoints || clientId.isEmpty())
        return Reply::error(400, QStringLiteral("消息无效。"), QStringLiteral("invalid_message"));
    // The search covers all of the sender's messages, not only those to this peer, so a client id
    // must be unique per sender. A repeat answers 200 instead of 201, stores nothing and sends no
    // events.
    for (const CloudFriendMessage& message : state.contacts.messages) {
        if (message.sender == call.userId && message.clientMessageId == clientId)
            return Reply::json(200, message.json());
    }
    const CloudFriendMessage& message = state.contacts.addMessage(call.userId, peer, text, clientId);
    // Each side is told the id of the other: the peer's event names the caller, and the caller's
    // own endpoints get the peer. The text is not included.
    emitToUser(state, peer, QStringLiteral("contacts.message.created"), QJsonObject{{"peer_user_id", call.userId}});
    emitToUser(state, call.userId, QStringLiteral("contacts.message.created"), QJsonObject{{"peer_user_id", peer}});
    return Reply::json(201, message.json());
}

Reply markRead(CloudServiceState& state, const CloudRouteCall& call)
{
    const qint64 peer = call.params.value(0).toLongLong();
    if (const std::optional<Reply> refused = refuseConversation(state, call, peer))
        return *refused;
    // Ids are exchanged as text, so "through_id" must be a JSON string. A number or a missing
    // field reads as 0 and leaves the mark where it is.
    const quint64 through = requestJson(call.request).value(QLatin1String("through_id")).toString().toULongLong();
    // Up to the newest message of the conversation, whoever sent it: the client marks through the
    // newest message it holds, its own reply included, and asks again while the mark stays below.
    quint64 last = 0;
    for (const CloudFriendMessage& message : state.contacts.messages) {
        if (pairOf(message.sender, message.recipient) == pairOf(call.userId, peer))
            last = std::max(last, message.id);
    }
    // Creates the mark at 0 on first use. The key is reader first, as readMark expects.
    quint64& mark = state.contacts.readThrough[{call.userId, peer}];
    // The mark only moves forward and never beyond the newest message. With a mark of 4 and a
    // newest id of 9, a request for 20 gives 9, and one for 2 leaves 4. Without the upper bound,
    // messages yet to come would already count as read.
    mark = std::max(mark, std::min(through, last));
    // Sent to the peer alone, and also when the mark did not move. The caller learns the resulting
    // mark from the answer.
    emitToUser(state, peer, QStringLiteral("contacts.messages.read"), QJsonObject{{"peer_user_id", call.userId}});
    return Reply::json(200, QJsonObject{{QStringLiteral("read_through_id"), idText(mark)}});
}

} // namespace

// The one form of a message used by both the page and the send answer. The ids of sender and
// recipient are numbers, the message id is text, and an empty client id is left out.
QJsonObject CloudFriendMessage::json() const
{
    QJsonObject object{{QStringLiteral("id"), idText(id)},
                       {QStringLiteral("sender_id"), sender},
                       {QStringLiteral("recipient_id"), recipient},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("created_at"), createdAt}};
    if (!clientMessageId.isEmpty())
        object.insert(QStringLiteral("client_message_id"), clientMessageId);
    return object;
}

// Both functions go through pairOf, so the order of the arguments does not matter. Code that
// touches `friendships` directly, as removeFriend does, must use pairOf as well.
bool CloudContactsStore::areFriends(qint64 a, qint64 b) const { return friendships.count(pairOf(a, b)) > 0; }

void CloudContactsStore::makeFriends(qint64 a, qint64 b) { friendships.insert(pairOf(a, b)); }

// Stores without checking: friendship, text and repeated client ids are the caller's task, as in
// sendMessage, and so are the events. The returned reference is to the stored entry, so use it
// before adding another message.
const CloudFriendMessage& CloudContactsStore::addMessage(qint64 sender, qint64 recipient, const QString& text,
                                                         const QString& clientMessageId)
{
    // One counter serves all conversations, so ids within one conversation may have gaps but
    // always rise. Cursors and read marks depend on this order.
    messages.push_back(CloudFriendMessage{++lastMessageId, sender, recipient, text, clientMessageId,
                                          QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)});
    return messages.back();
}

// The "{id}" or "{peer}" of a path reaches the handler as `params.value(0)`, so a pattern with a
// further parameter in front would shift what the handlers read. Reading and sending messages
// share one path and differ only by method.
void addContactsRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    const QString root = QStringLiteral("/api/v1/interop/contacts/");
    routes.push_back({"GET", root, SignedIn, contactList, false});
    routes.push_back({"GET", root + QStringLiteral("search/"), SignedIn, search, false});
    routes.push_back({"GET", root + QStringLiteral("members/"), SignedIn, members, false});
    routes.push_back({"POST", root + QStringLiteral("requests/"), SignedIn, sendRequest, false});
    routes.push_back({"POST", root + QStringLiteral("requests/{id}/decision/"), SignedIn, decideRequest, false});
    routes.push_back({"DELETE", root + QStringLiteral("friends/{id}/"), SignedIn, removeFriend, false});
    routes.push_back({"GET", root + QStringLiteral("messages/{peer}/"), SignedIn, messagePage, false});
    routes.push_back({"POST", root + QStringLiteral("messages/{peer}/"), SignedIn, sendMessage, false});
    routes.push_back({"POST", root + QStringLiteral("messages/{peer}/read/"), SignedIn, markRead, false});
}

} // namespace orvane::test

// The contacts list, member search, subordinate member pages and changes of the contact list.

#include "cloud/social/ContactsController.h"

#include "cloud/CloudClient.h"
#include "interconnect/InterconnectController.h"

#include <QUrl>
#include <QUuid>

namespace orvane {

namespace {

// Each element gets "user" = its `side` ("from" or "to") when it has one.
QJsonArray withUser(const QJsonArray& requests, QLatin1String side)
{
    // An element that is not an object becomes an empty one, so the result keeps the length and
    // order of `requests`.
    QJsonArray result;
    for (const QJsonValue& value : requests) {
        QJsonObject request = value.toObject();
        if (request.contains(side))
            request.insert(QStringLiteral("user"), request.value(side));
        result.push_back(request);
    }
    return result;
}

// Flattens the devices of all `people` into one list. Nothing is deduplicated here: a person who
// is in two of the lists passed in turn adds the same devices twice.
void appendEndpoints(QJsonArray& into, const QJsonArray& people)
{
    for (const QJsonValue& person : people) {
        for (const QJsonValue& endpoint : person.toObject().value(QLatin1String("endpoints")).toArray())
            into.push_back(endpoint);
    }
}

} // namespace

QString contactsQueryPair(const QString& key, const QString& value)
{
    // Encoding both parts keeps a typed '&' or '=' from splitting the query: "a&b" becomes
    // "a%26b". The encoded bytes are plain ASCII, so reading them as Latin-1 loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value));
}

std::optional<quint64> parseMessageId(const QString& text)
{
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, 10);
    // Printing the number back and comparing is what enforces the canonical form: "007" parses as
    // 7 but prints as "7", so it is refused. A value above 64 bits already fails in the
    // conversion.
    if (!ok || value == 0 || QString::number(value) != text)
        return std::nullopt;
    return value;
}

ContactsController::ContactsController(std::shared_ptr<CloudClient> client, InterconnectController* interconnect,
                                       QObject* parent)
    : ContactsController(std::move(client), interconnect, ContactsIntervals{}, parent)
{
}

// `client` is copied into client_ and moved into requests_ afterwards; members are initialised in
// the order they are declared, so client_ has to stay declared before requests_. The machine gets
// a function rather than a number because reset() raises generation_ during the controller's life.
ContactsController::ContactsController(std::shared_ptr<CloudClient> client, InterconnectController* interconnect,
                                       ContactsIntervals intervals, QObject* parent)
    : QObject(parent), client_(client), interconnect_(interconnect),
      requests_(this, std::move(client), kMaxRequestsInFlight, [this] { return generation_; })
{
    pollTimer_.setInterval(intervals.pollMs);
    pollTimer_.start();
    // Starting a single-shot timer again restarts its wait, so a burst of change signals ends in
    // one refresh, by default 750 ms after the last of them. The conversation timer works alike
    // with 250 ms.
    contactsRefreshTimer_.setSingleShot(true);
    contactsRefreshTimer_.setInterval(intervals.refreshMs);
    conversationTimer_.setSingleShot(true);
    conversationTimer_.setInterval(intervals.conversationMs);
    retryTimer_.setSingleShot(true);
    retryTimer_.setInterval(intervals.retryMs);
    // One timer serves both kinds of failure, so both reads are repeated whichever failed. Each
    // returns early when it has nothing to do.
    connect(&retryTimer_, &QTimer::timeout, this, [this] {
        refresh();
        refreshFriendConversation(false);
    });

    connect(&pollTimer_, &QTimer::timeout, this, &ContactsController::refresh);
    connect(&contactsRefreshTimer_, &QTimer::timeout, this, &ContactsController::refresh);
    // The list changed, or the service is back after an outage: the open conversation is read
    // again too, so that a failure to read it does not outlive its cause.
    if (interconnect_)
        connect(interconnect_, &InterconnectController::contactListChanged, this, [this] {
            contactsRefreshTimer_.start();
            if (conversationPeerId_ > 0)
                conversationTimer_.start();
        });
    connect(&conversationTimer_, &QTimer::timeout, this, [this] { refreshFriendConversation(false); });
    if (interconnect_)
        connect(interconnect_, &InterconnectController::contactMessagesChanged, this, [this](qint64 peerUserId) {
            // Messages of other peers need no read here, as only the open conversation holds any.
            if (peerUserId == conversationPeerId_)
                conversationTimer_.start();
        });
    connect(&pollTimer_, &QTimer::timeout, this, [this] { refreshFriendConversation(false); });
    if (client_) {
        // Resetting first makes replies still on their way stale before the new request goes out.
        // After a sign-out the refresh ends at its account check and the lists stay empty.
        const auto resetThenRefresh = [this] {
            reset();
            refresh();
        };
        connect(client_.get(), &CloudClient::sessionChanged, this, resetThenRefresh);
        connect(client_.get(), &CloudClient::onlinePermissionsChanged, this, resetThenRefresh);
    }
    // The first refresh waits for the event loop, so the creator can connect to the signals before
    // any of them is emitted.
    QTimer::singleShot(0, this, &ContactsController::refresh);
}

ContactsController::~ContactsController()
{
    // The last holder of the client may be this object: its farewell signals must not reach a
    // half-destroyed controller.
    if (client_)
        client_->disconnect(this);
}

qint64 ContactsController::accountId() const { return client_ ? client_->accountId() : 0; }

void ContactsController::request(const QByteArray& method, const QString& path, const QJsonObject& body,
                                 InteropCompletion done)
{
    requests_.request(method, path, body, std::move(done));
}

void ContactsController::refresh()
{
    if (accountId() <= 0)
        return;
    // One read of the contacts runs at a time. However many calls come meanwhile, they leave one
    // mark, and applyContacts() then starts the refresh timer once.
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    // Set before the request because a refused one completes before request() returns; set
    // afterwards, the flag would stay true and block later refreshes.
    refreshing_ = true;
    request("GET", QStringLiteral("contacts/"), {}, [this](const CloudResponse& response) { applyContacts(response); });
}

// Raising the generation makes a page still on its way stale. applyMembers() then ignores it and
// does not clear membersLoading_, so that is done here; otherwise no further page could be loaded.
// The status text is left to the caller.
void ContactsController::clearMembers()
{
    ++membersGeneration_;
    members_ = QJsonArray();
    membersCursor_.clear();
    hasMoreMembers_ = false;
    membersPageLoaded_ = false;
    membersLoading_ = false;
    memberCount_ = 0;
}

void ContactsController::applyContacts(const CloudResponse& response)
{
    refreshing_ = false;
    // A successful reply that names another protocol is not taken over; it is handled like a
    // failure below and the last good snapshot stays.
    if (response.isSuccess()
        && response.data.value(QLatin1String("protocol")).toString() == QLatin1String("contacts1")) {
        loaded_ = true;
        snapshot_ = response.data;
        snapshot_.insert(QStringLiteral("incoming_requests"),
                         withUser(snapshot_.value(QLatin1String("incoming_requests")).toArray(), QLatin1String("from")));
        snapshot_.insert(QStringLiteral("outgoing_requests"),
                         withUser(snapshot_.value(QLatin1String("outgoing_requests")).toArray(), QLatin1String("to")));
        // The service answers again: the failure of an earlier refresh is withdrawn.
        if (refreshFailureShown_)
            showStatus(QString());
    } else if (response.status == 401 || response.status == 403 || response.status == 404) {
        // These statuses mean the account has no contacts to read, so everything shown is dropped.
        // Other failures keep the last snapshot, since they say nothing about the contacts
        // themselves.
        loaded_ = false;
        snapshot_ = QJsonObject();
        searchResults_ = QJsonArray();
        clearMembers();
        Q_EMIT membersChanged();
        Q_EMIT searchFinished();
    } else {
        showStatus(response.error.isEmpty() ? QStringLiteral("联系人暂时无法刷新。") : response.error);
        // Set after showStatus(), which clears the flag for each text it sends.
        refreshFailureShown_ = true;
        if (isRetryableStatus(response.status))
            retryTimer_.start();
    }
    pushContactEndpoints();
    // The open conversation lasts as long as its peer is in the friends list. A passing failure
    // leaves loaded_ and the snapshot alone, so it does not close the chat.
    if (conversationPeerId_ > 0 && (!loaded_ || friendRecord(conversationPeerId_).isEmpty()))
        closeConversation();
    // Unconfirmed messages to someone who is no longer a friend are dropped too. erase() returns
    // the next position, so the iterator is advanced by hand only when the entry stays.
    for (auto it = pendingMessages_.begin(); it != pendingMessages_.end();) {
        if (!loaded_ || friendRecord(it.key()).isEmpty())
            it = pendingMessages_.erase(it);
        else
            ++it;
    }
    Q_EMIT changed();
    // Goes through the timer rather than straight to refresh(), so that continuous requests cannot
    // turn into back-to-back reads.
    if (refreshAgain_) {
        refreshAgain_ = false;
        contactsRefreshTimer_.start();
    }
}

void ContactsController::showStatus(const QString& text)
{
    // A new text replaces the refresh failure on screen. Without clearing this, the next good
    // refresh would blank a message that has nothing to do with it.
    refreshFailureShown_ = false;
    Q_EMIT statusChanged(text);
}

void ContactsController::pushContactEndpoints()
{
    if (!interconnect_)
        return;
    QJsonArray endpoints;
    // When the contacts are not loaded an empty list is still handed over, which withdraws the
    // devices given before.
    if (loaded_) {
        appendEndpoints(endpoints, snapshot_.value(QLatin1String("administrators")).toArray());
        appendEndpoints(endpoints, snapshot_.value(QLatin1String("friends")).toArray());
        appendEndpoints(endpoints, members_);
    }
    // Replaces, merges and announces only when the list differs.
    interconnect_->setContactEndpoints(endpoints);
}

void ContactsController::search(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (!loaded_) {
        showStatus(QStringLiteral("请先登录并刷新联系人。"));
        return;
    }
    if (trimmed.isEmpty() || trimmed.size() > kMaxSearchLength) {
        showStatus(QStringLiteral("请输入会员 ID、账号或完整邮箱（最多 254 字符）。"));
        return;
    }
    // The newest search wins: if a second one starts before the first is answered, the first reply
    // carries an older stamp and is ignored. reset() raises the number as well.
    const quint64 stamp = ++searchGeneration_;
    request("GET", QStringLiteral("contacts/search/?") + contactsQueryPair(QStringLiteral("q"), trimmed), {},
            [this, stamp](const CloudResponse& response) { applySearchResults(stamp, response); });
}

void ContactsController::applySearchResults(quint64 stamp, const CloudResponse& response)
{
    if (stamp != searchGeneration_)
        return;
    const bool success = response.isSuccess();
    searchResults_ = success ? response.data.value(QLatin1String("results")).toArray() : QJsonArray();
    Q_EMIT searchFinished();
    if (success)
        showStatus(searchResults_.isEmpty() ? QStringLiteral("未找到可添加的会员，请核对会员 ID、账号或完整邮箱。")
                                            : QStringLiteral("已找到会员，请选择后发送好友申请。"));
    else
        showStatus(response.error.isEmpty() ? QStringLiteral("查找失败，请稍后重试。") : response.error);
}

void ContactsController::loadMembers(bool restart)
{
    // While a page is loading a further call is ignored, a restart included.
    if (!loaded_ || accountId() <= 0 || membersLoading_)
        return;
    // A restart rewinds the paging but leaves members_ as it is, so the old rows stay visible
    // until the first new page replaces them.
    if (restart) {
        ++membersGeneration_;
        membersCursor_.clear();
        hasMoreMembers_ = false;
        membersPageLoaded_ = false;
    } else if (membersPageLoaded_ && !hasMoreMembers_) {
        return;
    }
    // The state the request was built from is kept with it: the cursor to detect a service that
    // does not advance, the stamp to detect a restart, and whether this is a first page, which
    // replaces the list instead of extending it.
    const QString cursor = membersCursor_;
    const quint64 stamp = membersGeneration_;
    const bool replace = !membersPageLoaded_;
    membersLoading_ = true;
    membersStatusText_ = QStringLiteral("正在加载会员……");
    Q_EMIT membersChanged();
    QString query = contactsQueryPair(QStringLiteral("limit"), QString::number(kMemberPageLimit));
    if (!cursor.isEmpty())
        query += QLatin1Char('&') + contactsQueryPair(QStringLiteral("after_id"), cursor);
    request("GET", QStringLiteral("contacts/members/?") + query, {},
            [this, cursor, stamp, replace](const CloudResponse& response) {
                applyMembers(cursor, stamp, replace, response);
            });
}

void ContactsController::applyMembers(const QString& sentCursor, quint64 stamp, bool replace,
                                      const CloudResponse& response)
{
    // Returns without touching membersLoading_: whoever raised the generation has dealt with the
    // flag, and it may by now belong to a newer request.
    if (stamp != membersGeneration_)
        return;
    membersLoading_ = false;
    const bool valid = response.isSuccess()
        && response.data.value(QLatin1String("protocol")).toString() == QLatin1String("contacts-members1")
        && response.data.value(QLatin1String("results")).isArray();
    if (valid) {
        const QJsonArray results = response.data.value(QLatin1String("results")).toArray();
        const QString next = response.data.value(QLatin1String("next_cursor")).toString();
        const bool more = response.data.value(QLatin1String("more")).toBool(false);
        // A page is taken whole or not at all. When more is announced it must hold rows and a new
        // cursor, or paging would go round in circles: a request sent with "200" and answered with
        // next "200" is refused. A refused page leaves the cursor alone, so the next call asks for
        // the same page.
        bool acceptable = results.size() <= kMemberPageLimit;
        if (more)
            acceptable = acceptable && !results.isEmpty() && !next.isEmpty() && next != sentCursor;
        for (const QJsonValue& value : results)
            acceptable = acceptable && value.isObject() && value.toObject().value(QLatin1String("id")).toInteger() > 0;
        if (acceptable) {
            if (replace)
                members_ = QJsonArray();
            // Maps each member id to its position so that a repeated member is updated in place.
            // With 5 and 7 held and a page of 7 and 9, the list becomes 5, the new 7, 9. The size
            // taken before the append is the position of the new row.
            QHash<qint64, qsizetype> index;
            for (qsizetype i = 0; i < members_.size(); ++i)
                index.insert(members_.at(i).toObject().value(QLatin1String("id")).toInteger(), i);
            for (const QJsonValue& value : results) {
                const qint64 id = value.toObject().value(QLatin1String("id")).toInteger();
                const auto found = index.constFind(id);
                if (found != index.constEnd()) {
                    members_.replace(*found, value);
                } else {
                    index.insert(id, members_.size());
                    members_.push_back(value);
                }
            }
            membersPageLoaded_ = true;
            hasMoreMembers_ = more;
            membersCursor_ = next;
            // Without a numeric "count" the number of rows held stands in, so the text below never
            // lacks a total.
            memberCount_ = response.data.value(QLatin1String("count")).toInteger(members_.size());
            membersStatusText_ = members_.isEmpty()
                ? QStringLiteral("暂无可查看的会员。")
                : QStringLiteral("已显示 %1 / %2 位会员").arg(members_.size()).arg(memberCount_);
        } else {
            membersStatusText_ = QStringLiteral("会员列表数据异常，请刷新重试。");
        }
    } else {
        // When access is refused the rows are removed. After other failures they stay, and only
        // the status text changes.
        if (response.status == 401 || response.status == 403) {
            members_ = QJsonArray();
            membersCursor_.clear();
            hasMoreMembers_ = false;
            memberCount_ = 0;
        }
        if (response.status == 403)
            membersStatusText_ = QStringLiteral("当前账号没有查看下属会员的权限。");
        else if (response.status == 404)
            membersStatusText_ = QStringLiteral("会员列表等待服务接入。");
        else
            membersStatusText_ =
                response.error.isEmpty() ? QStringLiteral("会员列表暂时无法加载，请重试。") : response.error;
    }
    // members_ may have changed, and its devices are part of the list the interconnect controller
    // holds.
    pushContactEndpoints();
    Q_EMIT membersChanged();
}

// Finds a person among the rows or as the manager named inside a row. Rows are searched in order,
// so a manager named in an earlier row is returned before that person's own later row. An empty
// object means not found.
QJsonObject ContactsController::memberRecord(qint64 userId) const
{
    for (const QJsonValue& value : members_) {
        const QJsonObject member = value.toObject();
        if (member.value(QLatin1String("id")).toInteger() == userId)
            return member;
        const QJsonObject manager = member.value(QLatin1String("manager")).toObject();
        if (manager.value(QLatin1String("id")).toInteger() == userId)
            return manager;
    }
    return {};
}

// An empty result is how the other methods recognise that someone is not a friend. It is also the
// result before the first load, as the snapshot is then empty.
QJsonObject ContactsController::friendRecord(qint64 userId) const
{
    for (const QJsonValue& value : snapshot_.value(QLatin1String("friends")).toArray()) {
        const QJsonObject person = value.toObject();
        if (person.value(QLatin1String("id")).toInteger() == userId)
            return person;
    }
    return {};
}

void ContactsController::mutate(const QByteArray& method, const QString& path, const QJsonObject& body)
{
    if (!loaded_ || mutationsInFlight_ >= 1)
        return;
    // Counted before the request, because a refused one runs applyMutationResult() at once, which
    // takes the count down again.
    ++mutationsInFlight_;
    Q_EMIT changed();
    request(method, path, body, [this](const CloudResponse& response) { applyMutationResult(response); });
}

void ContactsController::applyMutationResult(const CloudResponse& response)
{
    --mutationsInFlight_;
    Q_EMIT changed();
    if (response.isSuccess()) {
        showStatus(QStringLiteral("好友信息已更新。"));
        // The reply is not merged into the snapshot; the change becomes visible through this new
        // read of the contacts.
        refresh();
        if (interconnect_)
            interconnect_->refresh();
        return;
    }
    // The client's own error comes first, then the "detail" of the reply, then a general text, so
    // the user is always told something.
    QString text = response.error;
    if (text.isEmpty())
        text = response.data.value(QLatin1String("detail")).toString();
    showStatus(text.isEmpty() ? QStringLiteral("好友操作失败。") : text);
}

void ContactsController::decideFriendRequest(const QString& requestId, bool accept)
{
    // The id goes into the path without encoding, so anything but a canonical UUID is dropped
    // before it can alter the path.
    if (!isCanonicalUuid(requestId))
        return;
    mutate("POST", QStringLiteral("contacts/requests/") + requestId + QStringLiteral("/decision/"),
           QJsonObject{{QStringLiteral("accept"), accept}});
}

// Raises the generations first, so replies to earlier requests are dropped. Those replies can then
// no longer clear the flags and counters for work in progress, which is why each is put back here.
// loaded_ is false by the time pushContactEndpoints() runs, so it hands over an empty list. The
// signals at the end let the views drop what they still show.
void ContactsController::reset()
{
    ++generation_;
    ++searchGeneration_;
    refreshing_ = false;
    refreshAgain_ = false;
    loaded_ = false;
    mutationsInFlight_ = 0;
    clearMembers();
    membersStatusText_.clear();
    Q_EMIT membersChanged();
    pendingMessages_.clear();
    closeConversation();
    snapshot_ = QJsonObject();
    searchResults_ = QJsonArray();
    pushContactEndpoints();
    contactsRefreshTimer_.stop();
    retryTimer_.stop();
    Q_EMIT changed();
    Q_EMIT searchFinished();
}

std::optional<PendingFriendMessage> ContactsController::pendingMessage(qint64 peerUserId) const
{
    const auto found = pendingMessages_.constFind(peerUserId);
    // last() needs a non-empty list, so an empty one counts as no message.
    if (found == pendingMessages_.constEnd() || found->isEmpty())
        return std::nullopt;
    return found->last();
}

} // namespace orvane

// The dock's actions: friend requests, conversations, connecting to a device, the badge count
// and the friend-request notice.

#include "cloud/social/CloudContactsDock.h"

#include "cloud/CloudText.h"
#include "cloud/social/ContactsController.h"
#include "interconnect/InterconnectController.h"
#include "model/IsolatedText.h"
#include "model/Prompter.h"

#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

namespace orvane {

namespace {

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

QJsonObject currentObject(const QListWidget* list)
{
    const QListWidgetItem* item = list->currentItem();
    return item ? item->data(Qt::UserRole).toJsonObject() : QJsonObject();
}

// Active, or pending and not expired; an unreadable expiry counts as not expired.
bool isOpenConnection(const QJsonObject& connection)
{
    const QString status = text(connection, "status");
    if (status == QLatin1String("active"))
        return true;
    if (status != QLatin1String("pending"))
        return false;
    const QDateTime expires = QDateTime::fromString(text(connection, "expires_at"), Qt::ISODateWithMs);
    return !expires.isValid() || expires > QDateTime::currentDateTimeUtc();
}

} // namespace

void CloudContactsDock::connectActions()
{
    connect(refreshButton_, &QToolButton::clicked, this, [this] {
        contacts_->refresh();
        interconnect_->refresh();
        if (tabs_->currentIndex() == 3)
            contacts_->loadMembers(true);
    });
    connect(copyIdButton_, &QToolButton::clicked, this, [this] {
        const QString memberId = text(contacts_->snapshot().value(QLatin1String("me")).toObject(), "member_id");
        if (!memberId.isEmpty())
            QGuiApplication::clipboard()->setText(memberId);
    });
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == 3 && !contacts_->membersPageLoaded())
            contacts_->loadMembers(false);
        updateSelection();
    });
    connect(membersRefreshButton_, &QPushButton::clicked, this, [this] { contacts_->loadMembers(true); });
    connect(membersMoreButton_, &QPushButton::clicked, this, [this] { contacts_->loadMembers(false); });
    const auto search = [this] { contacts_->search(searchInput_->text()); };
    connect(searchButton_, &QPushButton::clicked, this, search);
    connect(searchInput_, &QLineEdit::returnPressed, this, search);
    connect(sendRequestButton_, &QPushButton::clicked, this, &CloudContactsDock::sendFriendRequest);
    connect(acceptButton_, &QPushButton::clicked, this, [this] { answerFriendRequest(true); });
    connect(rejectButton_, &QPushButton::clicked, this, [this] { answerFriendRequest(false); });
    connect(loginButton_, &QPushButton::clicked, this, &CloudContactsDock::loginRequested);
    for (QTreeWidget* tree : {contactsTree_, membersTree_})
        connect(tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
            if (item->data(0, Qt::UserRole).toJsonObject().isEmpty())
                return;
            updateSelection();
            Q_EMIT personClicked(selectedPerson_);
        });
    connect(contactsTree_, &QTreeWidget::itemDoubleClicked, this, [this] { messageSelected(); });
    connect(contactsTree_, &QTreeWidget::customContextMenuRequested, this, &CloudContactsDock::showContextMenu);
    connect(contacts_, &ContactsController::statusChanged, this, [this](const QString& status) {
        // A withdrawn failure leaves the line to what the interconnect says now.
        setStatus(status.isEmpty() ? interconnect_->statusText() : status);
        if (notice_)
            noticeStatus_->setText(translateCloudText(status));
    });
    connect(interconnect_, &InterconnectController::statusChanged, this, &CloudContactsDock::setStatus);
    connect(interconnect_, &InterconnectController::invitationReceived, this,
            [this](const QJsonObject& connection) { markUnseen(text(connection, "id")); });
    connect(interconnect_, &InterconnectController::fileOffered, this,
            [this](const QString& connectionId) { markUnseen(connectionId); });
    // An invitation answered here (in the request prompt) is no longer news; nothing else can
    // have come on a connection before it was answered.
    connect(interconnect_, &InterconnectController::invitationDecisionFinished, this,
            [this](const QString& connectionId, bool, bool success) {
                if (success && unseenConnectionIds_.remove(connectionId))
                    updateBadge();
            });
    connect(interconnect_, &InterconnectController::messageReceived, this,
            [this](const QString& connectionId, const QJsonObject& message) {
                // Our own messages echoed back are not news.
                if (text(message, "endpoint_id") != interconnect_->endpointId())
                    markUnseen(connectionId);
            });
}

void CloudContactsDock::setStatus(const QString& status) { statusLabel_->setText(translateCloudText(status)); }

void CloudContactsDock::markUnseen(const QString& connectionId)
{
    if (connectionId.isEmpty())
        return;
    unseenConnectionIds_.insert(connectionId);
    updateBadge();
}

bool CloudContactsDock::mayChangeContacts() const
{
    return contacts_->isLoaded() && contacts_->mutationsInFlight() < 1;
}

void CloudContactsDock::updateButtons()
{
    const QJsonObject result = currentObject(searchResults_);
    const qint64 resultId = result.value(QLatin1String("id")).toInteger();
    bool alreadyFriend = result.value(QLatin1String("is_friend")).toBool(false);
    for (const QJsonValue& value : contacts_->snapshot().value(QLatin1String("friends")).toArray())
        alreadyFriend = alreadyFriend || value.toObject().value(QLatin1String("id")).toInteger() == resultId;
    sendRequestButton_->setEnabled(mayChangeContacts() && resultId >= 1 && resultId != accountId() && !alreadyFriend);
    const bool answerable = mayChangeContacts() && currentObject(requestList_).value(QLatin1String("incoming")).toBool();
    acceptButton_->setEnabled(answerable);
    rejectButton_->setEnabled(answerable);
}

void CloudContactsDock::sendFriendRequest()
{
    const qint64 id = currentObject(searchResults_).value(QLatin1String("id")).toInteger();
    if (id <= 0 || id == accountId())
        return;
    contacts_->mutate("POST", QStringLiteral("contacts/requests/"), QJsonObject{{QStringLiteral("user_id"), id}});
}

void CloudContactsDock::answerFriendRequest(bool accept)
{
    const QString id = text(currentObject(requestList_), "id");
    if (!id.isEmpty())
        contacts_->decideFriendRequest(id, accept);
}

void CloudContactsDock::removeFriend()
{
    const qint64 id = selectedPerson_.value(QLatin1String("id")).toInteger();
    if (id < 1 || !prompter_)
        return;
    const bool yes = prompter_().confirm(this, translateCloudTextUtf8("移除好友"),
                                         translateCloudTextUtf8("移除好友将停止双方互通，是否继续？"));
    if (!yes || id == accountId())
        return;
    contacts_->mutate("DELETE", QStringLiteral("contacts/friends/%1/").arg(id), QJsonObject());
}

void CloudContactsDock::showContextMenu(const QPoint& position)
{
    QTreeWidgetItem* item = contactsTree_->itemAt(position);
    if (!item)
        return;
    contactsTree_->setCurrentItem(item);
    updateSelection();
    if (!selectedPerson_.value(QLatin1String("friend")).toBool(false))
        return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("ContactsContextMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* remove = menu->addAction(translateCloudTextUtf8("移除好友"));
    remove->setEnabled(mayChangeContacts());
    connect(remove, &QAction::triggered, this, &CloudContactsDock::removeFriend);
    menu->popup(contactsTree_->viewport()->mapToGlobal(position));
}

void CloudContactsDock::messageSelected()
{
    updateSelection();
    if (contacts_->isLoaded() && selectedPerson_.value(QLatin1String("friend")).toBool(false)) {
        Q_EMIT friendConversationRequested(selectedPerson_.value(QLatin1String("id")).toInteger());
        return;
    }
    connectSelected(1, QStringLiteral("remote"));
}

void CloudContactsDock::connectSelected(int tabIndex, const QString& editingMode)
{
    updateSelection();
    const QString endpointId = text(selectedEndpoint_, "id");
    if (endpointId.isEmpty() || !interconnect_->isConnected()
        || !selectedEndpoint_.value(QLatin1String("connectable")).toBool(false))
        return;
    const QString own = interconnect_->endpointId();
    for (const QJsonValue& value : interconnect_->connections()) {
        const QJsonObject connection = value.toObject();
        const QString source = text(connection, "source_endpoint_id");
        const QString target = text(connection, "target_endpoint_id");
        const bool pairs = (source == own && target == endpointId) || (source == endpointId && target == own);
        if (!pairs || !isOpenConnection(connection))
            continue;
        if (tabIndex == 0 && !editingMode.isEmpty()
            && connection.value(QLatin1String("scopes")).toArray().contains(QStringLiteral("sync"))) {
            const QString editor = editingMode == QLatin1String("assist") ? endpointId : own;
            if (text(connection, "editor_endpoint_id") != editor) {
                setStatus(QStringLiteral("同步方向已确定，请先断开连接再选择协助方向。"));
                return;
            }
        }
        const QString connectionId = text(connection, "id");
        interconnect_->selectConnection(connectionId);
        unseenConnectionIds_.remove(connectionId);
        updateBadge();
        Q_EMIT openConversation(endpointId, tabIndex);
        return;
    }

    const QJsonObject capabilities = selectedEndpoint_.value(QLatin1String("capabilities")).toObject();
    QStringList scopes;
    for (const char* scope : {"message", "file", "sync"})
        if (capabilities.value(QLatin1String(scope)).toBool(false))
            scopes << QLatin1String(scope);
    if (text(selectedEndpoint_, "client") == QLatin1String("tavimo")
        && capabilities.value(QLatin1String("control")).toBool(false))
        scopes << QStringLiteral("control");
    if (scopes.isEmpty()) {
        setStatus(QStringLiteral("对方的软件尚不支持互通。"));
        return;
    }
    interconnect_->invite(endpointId, scopes, editingMode.isEmpty() ? QStringLiteral("remote") : editingMode);
    Q_EMIT openConversation(endpointId, tabIndex);
}

void CloudContactsDock::connectEndpoint(const QString& endpointId, int tabIndex, const QString& editingMode)
{
    if (endpointId.isEmpty())
        return;
    for (QTreeWidget* tree : {contactsTree_, membersTree_}) {
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            const QJsonObject person = (*it)->data(0, Qt::UserRole).toJsonObject();
            if (text(person.value(QLatin1String("endpoint")).toObject(), "id") != endpointId)
                continue;
            tabs_->setCurrentIndex(tree == membersTree_ ? 3 : 0);
            tree->setCurrentItem(*it);
            connectSelected(tabIndex, editingMode);
            return;
        }
    }
    setStatus(QStringLiteral("设备列表已变化，请刷新后重新选择。"));
}

void CloudContactsDock::updateBadge()
{
    const QJsonObject& snapshot = contacts_->snapshot();
    const qint64 count = unseenConnectionIds_.size()
        + snapshot.value(QLatin1String("unread_message_count")).toInteger()
        + snapshot.value(QLatin1String("incoming_requests")).toArray().size();
    Q_EMIT notificationCountChanged(count);
}

void CloudContactsDock::buildNotice()
{
    notice_ = new QDialog(anchor_.data());
    notice_->setObjectName(QStringLiteral("FriendRequestNotice"));
    notice_->setWindowTitle(translateCloudTextUtf8("好友申请"));
    notice_->setModal(false);
    notice_->resize(400, 290);
    auto* layout = new QVBoxLayout(notice_);
    auto* intro = new QLabel(translateCloudTextUtf8("收到好友申请，请确认是否添加。"), notice_);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    noticeList_ = new QListWidget(notice_);
    noticeList_->setObjectName(QStringLiteral("PendingFriendRequestList"));
    layout->addWidget(noticeList_, 1);
    noticeStatus_ = new QLabel(notice_);
    noticeStatus_->setObjectName(QStringLiteral("FriendRequestNoticeStatus"));
    noticeStatus_->setTextFormat(Qt::PlainText);
    noticeStatus_->setWordWrap(true);
    layout->addWidget(noticeStatus_);
    auto* buttons = new QHBoxLayout;
    noticeAccept_ = new QPushButton(translateCloudTextUtf8("同意"), notice_);
    noticeAccept_->setObjectName(QStringLiteral("FriendRequestAccept"));
    noticeReject_ = new QPushButton(translateCloudTextUtf8("拒绝"), notice_);
    noticeReject_->setObjectName(QStringLiteral("FriendRequestReject"));
    auto* later = new QPushButton(translateCloudTextUtf8("稍后处理"), notice_);
    later->setObjectName(QStringLiteral("FriendRequestLater"));
    buttons->addWidget(noticeAccept_);
    buttons->addWidget(noticeReject_);
    buttons->addWidget(later);
    layout->addLayout(buttons);
    connect(noticeAccept_, &QPushButton::clicked, this, [this] { answerFromNotice(true); });
    connect(noticeReject_, &QPushButton::clicked, this, [this] { answerFromNotice(false); });
    connect(later, &QPushButton::clicked, notice_.data(), &QDialog::close);
    connect(noticeList_, &QListWidget::currentRowChanged, this, &CloudContactsDock::updateNoticeButtons);
}

void CloudContactsDock::refillNotice()
{
    const QListWidgetItem* current = noticeList_->currentItem();
    const QString remembered = current ? current->data(Qt::UserRole).toString() : QString();
    const QSignalBlocker blocker(noticeList_);
    noticeList_->clear();
    for (const QJsonValue& value : contacts_->snapshot().value(QLatin1String("incoming_requests")).toArray()) {
        const QJsonObject request = value.toObject();
        const QString id = text(request, "id");
        if (id.isEmpty())
            continue;
        const QJsonObject user = request.value(QLatin1String("user")).toObject();
        auto* item = new QListWidgetItem(isolatedText(contactDisplayName(user)) + QStringLiteral(" · ") + text(user, "member_id"),
                                         noticeList_);
        item->setData(Qt::UserRole, id);
        if (id == remembered)
            noticeList_->setCurrentItem(item);
    }
    if (!noticeList_->currentItem() && noticeList_->count() > 0)
        noticeList_->setCurrentRow(0);
}

void CloudContactsDock::updateNoticeButtons()
{
    if (!notice_)
        return;
    const bool answerable = contacts_->mutationsInFlight() < 1 && noticeList_->currentItem();
    noticeAccept_->setEnabled(answerable);
    noticeReject_->setEnabled(answerable);
}

void CloudContactsDock::showFriendRequestNotice()
{
    const qint64 account = accountId();
    if (account != noticeAccountId_) {
        noticeAccountId_ = account;
        notifiedRequestIds_.clear();
        if (notice_)
            notice_->close();
    }
    const QJsonArray incoming = contacts_->snapshot().value(QLatin1String("incoming_requests")).toArray();
    if (!contacts_->isLoaded() || incoming.isEmpty()) {
        if (notice_)
            notice_->close();
        return;
    }
    bool fresh = false;
    for (const QJsonValue& value : incoming) {
        const QString id = text(value.toObject(), "id");
        fresh = fresh || (!id.isEmpty() && !notifiedRequestIds_.contains(id));
    }
    if (!notice_) {
        if (!fresh)
            return;
        buildNotice();
    }
    refillNotice();
    updateNoticeButtons();
    QWidget* window = anchor_ ? anchor_->window() : nullptr;
    // A hidden main window marks nothing: the notice comes once the window is back.
    if (!fresh || !window || !window->isVisible())
        return;
    for (const QJsonValue& value : incoming)
        notifiedRequestIds_.insert(text(value.toObject(), "id"));
    noticeStatus_->clear();
    notice_->show();
    if (window->isActiveWindow())
        notice_->raise();
}

void CloudContactsDock::answerFromNotice(bool accept)
{
    if (!notice_ || contacts_->mutationsInFlight() >= 1 || !noticeList_->currentItem())
        return;
    contacts_->decideFriendRequest(noticeList_->currentItem()->data(Qt::UserRole).toString(), accept);
}

} // namespace orvane

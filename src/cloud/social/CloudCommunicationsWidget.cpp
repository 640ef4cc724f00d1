/*
 * Builds the page where contacts and devices are looked up, chatted with and connected: a sidebar
 * stack beside a content stack holding an empty page, a profile, the friend chat and the
 * interconnect dialog. profile_ is the person on show; render() derives the device list, the
 * connection with the chosen device, the button states and the texts from it and from the two
 * controllers, whose change signals lead back to render(). showPerson and openFriendChat set
 * profile_ first and render afterwards. rendering_ stops nested renders, and signal blockers on
 * the device combo keep a rebuild from being taken for the user's choice.
 */
#include "cloud/social/CloudCommunicationsWidget.h"

#include "cloud/CloudText.h"
#include "cloud/social/CloudContactsDock.h"
#include "cloud/social/CloudFriendChatDialog.h"
#include "cloud/social/ContactPresence.h"
#include "cloud/social/ContactsController.h"
#include "cloud/social/SocialIcons.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "interconnect/InterconnectController.h"
#include "model/ToolTipText.h"

#include <QColor>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane {

namespace {

// Each device entry carries its id, by which it is found again after a rebuild, and the whole
// endpoint object, from which the flags and capabilities are read.
constexpr int kEndpointIdRole = Qt::UserRole;
constexpr int kEndpointRole = Qt::UserRole + 1;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

qint64 idOf(const QJsonObject& object)
{
    // A missing id reads as 0, which openFriendChat and openSection treat as nobody.
    return object.value(QLatin1String("id")).toInteger();
}

bool flag(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toBool(false);
}

// Listed as "离线".
bool isOffline(const QJsonObject& endpoint)
{
    // An endpoint that is connectable but not online is not offline. An empty object is, which is
    // harmless where this is paired with its id, since that is empty too.
    return !flag(endpoint, "online") && !flag(endpoint, "connectable");
}

QLabel* makeLabel(QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(parent);
    // The labels show names and texts that come from the service, so markup in them must appear
    // literally.
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QLatin1String(objectName));
    label->setWordWrap(true);
    return label;
}

// The first letter of a name, both halves of one outside the basic plane, in upper case.
QString initialOf(const QString& name)
{
    if (name.isEmpty())
        return QString();
    // Cutting a surrogate pair in half would leave an unprintable character, so such a first
    // letter takes two code units.
    const qsizetype length = name.front().isHighSurrogate() ? 2 : 1;
    return name.left(length).toUpper();
}

// "pending" and not expired; an unreadable expiry counts as not expired.
bool isWaiting(const QJsonObject& connection)
{
    if (text(connection, "status") != QLatin1String("pending"))
        return false;
    const QDateTime expires = QDateTime::fromString(text(connection, "expires_at"), Qt::ISODateWithMs);
    return !expires.isValid() || expires > QDateTime::currentDateTimeUtc();
}

} // namespace

CloudCommunicationsWidget::CloudCommunicationsWidget(ContactsController* contacts, InterconnectController* interconnect,
                                                     CloudContactsDock* dock,
                                                     CloudInterconnectDialog* interconnectDialog, QWidget* parent)
    : QWidget(parent),
      contacts_(contacts),
      interconnect_(interconnect),
      contactsDock_(dock),
      interconnectDialog_(interconnectDialog)
{
    // Taken before the first render, which would otherwise see a changed account and reset the
    // profile.
    accountId_ = contacts_->accountId();
    buildLayout();

    connect(dock, &CloudContactsDock::personClicked, this, [this](const QJsonObject& person) { showPerson(person); });
    connect(dock, &CloudContactsDock::friendConversationRequested, this, &CloudCommunicationsWidget::openFriendChat);
    connect(messageButton_, &QPushButton::clicked, this, &CloudCommunicationsWidget::sendMessageAction);
    connect(assistButton_, &QPushButton::clicked, this, [this] { requestConnection(0, QStringLiteral("assist")); });
    connect(remoteButton_, &QPushButton::clicked, this, [this] { requestConnection(0, QStringLiteral("remote")); });
    connect(shareButton_, &QPushButton::clicked, this, [this] { requestConnection(2, QStringLiteral("remote")); });
    connect(chatView_, &CloudFriendChatDialog::profileRequested, this, [this] {
        // A copy, because showPerson assigns profile_ and its render may replace it again; the
        // argument must not be a reference to that same member.
        const QJsonObject shown = profile_;
        showPerson(shown);
    });
    // Connecting names no direction: an open connection is taken up whichever way it syncs.
    connect(chatView_, &CloudFriendChatDialog::connectRequested, this, [this] { requestConnection(0, QString()); });
    connect(chatView_, &CloudFriendChatDialog::shareRequested, this,
            [this] { requestConnection(2, QStringLiteral("remote")); });
    // Reached by the user's own pick, since code that changes the combo blocks its signals.
    // Picking an offline device is remembered by its id, so that render() does not move on to a
    // connectable one.
    connect(deviceCombo_, &QComboBox::currentIndexChanged, this, [this] {
        if (rendering_)
            return;
        const QJsonObject chosen = deviceCombo_->currentData(kEndpointRole).toJsonObject();
        offlineChoiceId_ = isOffline(chosen) ? text(chosen, "id") : QString();
        render();
    });
    // These four signals need no details: render() reads the controllers afresh each time.
    connect(contacts_, &ContactsController::changed, this, &CloudCommunicationsWidget::render);
    connect(contacts_, &ContactsController::membersChanged, this, &CloudCommunicationsWidget::render);
    connect(interconnect_, &InterconnectController::changed, this, &CloudCommunicationsWidget::render);
    connect(interconnect_, &InterconnectController::statusChanged, this, &CloudCommunicationsWidget::render);
    // Transfer progress touches only the bar and its label, so it does not rebuild the device list
    // at each step.
    connect(interconnectDialog, &CloudInterconnectDialog::fileTransferChanged, this,
            &CloudCommunicationsWidget::updateFileTransfer);
    render();
}

CloudCommunicationsWidget::~CloudCommunicationsWidget()
{
    // The hosted dock and dialog go with this page's children; no controller signal may render a
    // page that is half gone meanwhile.
    disconnect(contacts_, nullptr, this, nullptr);
    disconnect(interconnect_, nullptr, this, nullptr);
}

void CloudCommunicationsWidget::buildLayout()
{
    setObjectName(QStringLiteral("CloudCommunications"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("CloudCommunicationsSplitter"));
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter);

    sidebarStack_ = new QStackedWidget(splitter);
    sidebarStack_->setObjectName(QStringLiteral("CloudContactSidebar"));
    sidebarStack_->setMinimumWidth(320);
    sidebarStack_->setMaximumWidth(400);
    sidebarStack_->addWidget(contactsDock_);
    // The dialog is split up: its left panel goes into the sidebar here, while the dialog itself
    // becomes a page of the content stack further down.
    sidebarStack_->addWidget(interconnectDialog_->leftPanel());
    sidebarStack_->setCurrentWidget(contactsDock_);
    // A plain child of this page from now on, edge to edge.
    interconnectDialog_->setParent(this);
    interconnectDialog_->setMinimumSize(0, 0);
    if (QLayout* dialogLayout = interconnectDialog_->layout())
        dialogLayout->setContentsMargins(0, 0, 0, 0);
    // Its close button would only blank this page; the rail and the dock lead away from it.
    if (auto* closeRow = interconnectDialog_->findChild<QDialogButtonBox*>())
        closeRow->hide();

    conversationStack_ = new QStackedWidget(splitter);
    conversationStack_->setObjectName(QStringLiteral("CloudConversationContent"));
    conversationStack_->setMinimumWidth(360);
    splitter->addWidget(sidebarStack_);
    splitter->addWidget(conversationStack_);
    // Extra width goes to the content; the sidebar stays within its 320 to 400 pixels.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({320, 800});

    emptyPage_ = new QWidget(conversationStack_);
    auto* emptyLayout = new QVBoxLayout(emptyPage_);
    emptyLayout->addStretch(1);
    QLabel* emptyTitle = makeLabel(emptyPage_, "CloudContactEmpty");
    emptyTitle->setText(tr8("选择好友或设备"));
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyTitle);
    QLabel* emptyHint = makeLabel(emptyPage_, "CloudMuted");
    emptyHint->setText(tr8("查看资料、聊天、连接或分享文件"));
    emptyHint->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyHint);
    emptyLayout->addStretch(1);

    profilePage_ = new QWidget(conversationStack_);
    profilePage_->setObjectName(QStringLiteral("CloudFriendProfile"));
    auto* profileLayout = new QVBoxLayout(profilePage_);
    profileLayout->setContentsMargins(36, 42, 36, 30);
    auto* content = new QWidget(profilePage_);
    content->setMaximumWidth(610);
    profileLayout->addWidget(content);
    profileLayout->addStretch(1);
    // Must exist before the first addFieldRow call, which appends to it.
    contentLayout_ = new QVBoxLayout(content);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(18);

    auto* header = new QHBoxLayout;
    avatarLabel_ = makeLabel(content, "CloudFriendAvatar");
    avatarLabel_->setFixedSize(70, 70);
    avatarLabel_->setAlignment(Qt::AlignCenter);
    header->addWidget(avatarLabel_);
    auto* names = new QVBoxLayout;
    nameLabel_ = makeLabel(content, "CloudFriendName");
    memberIdLabel_ = makeLabel(content, "CloudFriendMemberId");
    memberIdLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(nameLabel_);
    names->addWidget(memberIdLabel_);
    header->addLayout(names, 1);
    presenceLabel_ = makeLabel(content, "CloudFriendPresence");
    header->addWidget(presenceLabel_);
    contentLayout_->addLayout(header);

    accountLabel_ = makeLabel(content, "CloudFriendAccount");
    addFieldRow("账号", accountLabel_);
    relationLabel_ = makeLabel(content, "CloudFriendRelation");
    addFieldRow("关系", relationLabel_);
    deviceCombo_ = new QComboBox(content);
    deviceCombo_->setObjectName(QStringLiteral("CloudFriendDevices"));
    deviceCombo_->setMaximumWidth(330);
    deviceCombo_->setAccessibleName(tr8("选择设备"));
    addFieldRow("选择设备", deviceCombo_);

    auto* state = new QWidget(content);
    auto* stateLayout = new QHBoxLayout(state);
    stateLayout->setContentsMargins(0, 0, 0, 0);
    connectionIcon_ = makeLabel(state, "CloudFriendConnectionIcon");
    connectionIcon_->setFixedSize(28, 28);
    connectionIcon_->setPixmap(socialIcon(QStringLiteral("connected"), QColor(QStringLiteral("#35d58c"))).pixmap(28, 28));
    connectionIcon_->setToolTip(plainToolTip(tr8("已连接")));
    connectionIcon_->setAccessibleName(tr8("已连接"));
    // Shown by render() only while the connection with the chosen device is usable.
    connectionIcon_->hide();
    stateLayout->addWidget(connectionIcon_);
    connectionStateLabel_ = makeLabel(state, "CloudFriendConnectionState");
    connectionStateLabel_->setWordWrap(false);
    stateLayout->addWidget(connectionStateLabel_);
    syncLockButton_ = new QPushButton(state);
    syncLockButton_->setObjectName(QStringLiteral("CloudFriendSyncLock"));
    syncLockButton_->hide();
    connect(syncLockButton_, &QPushButton::clicked, this, &CloudCommunicationsWidget::toggleSyncLock);
    stateLayout->addWidget(syncLockButton_);
    addFieldRow("连接状态", state);

    // Must exist before addActionButton is called; the leading stretch pushes the buttons to the
    // right.
    actionRow_ = new QHBoxLayout;
    actionRow_->addStretch(1);
    contentLayout_->addLayout(actionRow_);
    messageButton_ = addActionButton("发消息", "CloudFriendMessage", "chat");
    messageButton_->setProperty("primary", true);
    assistButton_ = addActionButton("请求协助", "CloudFriendAssist", "receive");
    assistButton_->setToolTip(plainToolTip(tr8("对方负责设计和动画，我的设备实时接收。")));
    remoteButton_ = addActionButton("控制远程", "CloudFriendConnect", "devices");
    remoteButton_->setToolTip(plainToolTip(tr8("我负责设计和动画，对方设备实时接收。")));
    shareButton_ = addActionButton("分享", "CloudFriendShare", "shared");

    hintLabel_ = makeLabel(content, "CloudFriendHint");
    contentLayout_->addWidget(hintLabel_);
    fileTransferLabel_ = makeLabel(content, "CloudFriendFileTransferText");
    fileTransferLabel_->hide();
    contentLayout_->addWidget(fileTransferLabel_);
    fileTransferBar_ = new QProgressBar(content);
    fileTransferBar_->setObjectName(QStringLiteral("CloudFriendFileProgress"));
    fileTransferBar_->setAccessibleName(tr8("文件传输进度"));
    fileTransferBar_->setMinimumHeight(18);
    fileTransferBar_->hide();
    contentLayout_->addWidget(fileTransferBar_);

    // Needed before the first render, which looks for the chat's buttons without testing this
    // pointer.
    chatView_ = new CloudFriendChatDialog(contacts_, conversationStack_);

    conversationStack_->addWidget(emptyPage_);
    conversationStack_->addWidget(profilePage_);
    conversationStack_->addWidget(chatView_);
    conversationStack_->addWidget(interconnectDialog_);
    conversationStack_->setCurrentWidget(emptyPage_);
}

void CloudCommunicationsWidget::addFieldRow(const char* caption, QWidget* value)
{
    // The row takes the value's present parent as its own, and the layout then moves the value
    // into the row. The value must therefore have been created with the profile's content widget
    // as parent.
    auto* row = new QWidget(value->parentWidget());
    row->setObjectName(QStringLiteral("CloudFriendField"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 14, 0, 14);
    QLabel* captionLabel = makeLabel(row, "CloudMuted");
    captionLabel->setText(tr8(caption));
    layout->addWidget(captionLabel, 1);
    layout->addWidget(value, 0);
    contentLayout_->addWidget(row);
}

QPushButton* CloudCommunicationsWidget::addActionButton(const char* caption, const char* objectName,
                                                        const char* iconName)
{
    auto* button = new QPushButton(tr8(caption), profilePage_);
    button->setObjectName(QLatin1String(objectName));
    button->setIcon(socialIcon(QLatin1String(iconName), QColor(QStringLiteral("#aab4c0"))));
    button->setMinimumHeight(38);
    // Buttons appear in the order of the calls.
    actionRow_->addWidget(button);
    return button;
}

void CloudCommunicationsWidget::showContactsSidebar()
{
    if (contactsDock_)
        sidebarStack_->setCurrentWidget(contactsDock_);
}

void CloudCommunicationsWidget::showProfileOrEmpty()
{
    conversationStack_->setCurrentWidget(profile_.isEmpty() ? emptyPage_ : profilePage_);
}

void CloudCommunicationsWidget::showPerson(const QJsonObject& person)
{
    {
        // The blocker covers the clear and the render, so the change handler cannot overwrite the
        // offline choice set here. Its scope ends before the pages are switched.
        const QSignalBlocker blocker(deviceCombo_);
        profile_ = person;
        // The device row the person was picked by counts as the user's choice.
        const QJsonObject endpoint = person.value(QLatin1String("endpoint")).toObject();
        offlineChoiceId_ = isOffline(endpoint) ? text(endpoint, "id") : QString();
        // An empty combo has no device to remember, so render() falls back to the endpoint in the
        // person's record instead of keeping one of the previous person.
        deviceCombo_->clear();
        render();
    }
    showContactsSidebar();
    showProfileOrEmpty();
    Q_EMIT sectionRequested(QStringLiteral("contacts"));
}

void CloudCommunicationsWidget::openFriendChat(qint64 userId)
{
    // Without loaded contacts there is no friend record to open, so the request is dropped and the
    // page stays as it is.
    if (userId <= 0 || !contacts_->isLoaded())
        return;
    showContactsSidebar();
    conversationStack_->setCurrentWidget(chatView_);
    chatView_->openFriend(userId);
    // The controller tells whether the conversation was really opened. If its peer is someone
    // else, the empty page is shown and no section is announced.
    if (contacts_->conversationPeerId() != userId) {
        conversationStack_->setCurrentWidget(emptyPage_);
        return;
    }
    // The profile follows the chat partner, because the chat's connect and share buttons act on
    // the profile's device. For the same person it is kept, and the chosen device with it.
    if (idOf(profile_) != userId)
        takeConversationFriend();
    render();
    Q_EMIT sectionRequested(QStringLiteral("chat"));
}

void CloudCommunicationsWidget::openSection(const QString& scope)
{
    showContactsSidebar();
    // Any scope other than "chat" means the profile page, or the empty page when nobody is chosen.
    // Unlike the other ways in, this method announces no section itself.
    if (scope != QLatin1String("chat")) {
        showProfileOrEmpty();
        return;
    }
    const qint64 peer = contacts_->conversationPeerId();
    // The conversation may have changed while another profile was on show; the profile must match
    // before the chat page appears.
    if (peer >= 1 && peer != idOf(profile_)) {
        takeConversationFriend();
        render();
    }
    // The cast gives both branches a common type, as the chat view and the empty page are pointers
    // to different classes.
    conversationStack_->setCurrentWidget(peer >= 1 ? static_cast<QWidget*>(chatView_) : emptyPage_);
}

void CloudCommunicationsWidget::openConversation(const QString& endpointId, int tabIndex)
{
    showContactsSidebar();
    if (!interconnectDialog_)
        return;
    CloudInterconnectDialog* dialog = interconnectDialog_;
    // Set before refreshView(), so that the refresh can take it into account.
    dialog->focusedEndpointId = endpointId;
    if (tabIndex > 0) {
        QComboBox* filter = dialog->deviceFilter();
        // findData gives -1 when nothing matches, which max turns into the first entry.
        filter->setCurrentIndex(std::max(0, filter->findData(QString())));
        dialog->show();
        // Only a free-standing window needs raising; as a page of the content stack the dialog
        // skips this.
        if (dialog->isWindow()) {
            dialog->raise();
            dialog->activateWindow();
        }
        interconnect_->refresh();
    }
    // tabIndex counts from 1 for the dialog's tabs, while 0 means the profile page: 1 selects tab
    // 0, 3 selects tab 2, and both 0 and values above 3 are held within the range.
    dialog->tabs()->setCurrentIndex(std::clamp(tabIndex - 1, 0, 2));
    dialog->refreshView();
    if (tabIndex != 0) {
        conversationStack_->setCurrentWidget(dialog);
    } else {
        {
            // Without the blocker the selection would run the change handler and render by itself;
            // the one render below is enough. An id that is not listed leaves the selection alone.
            const QSignalBlocker blocker(deviceCombo_);
            const int listed = deviceCombo_->findData(endpointId, kEndpointIdRole);
            if (listed >= 0)
                deviceCombo_->setCurrentIndex(listed);
        }
        render();
        showProfileOrEmpty();
    }
    Q_EMIT sectionRequested(QStringLiteral("contacts"));
}

void CloudCommunicationsWidget::takeConversationFriend()
{
    profile_ = contacts_->conversationFriend();
    // The record from the controller is marked here because render() and sendMessageAction() tell
    // friends by this flag.
    profile_.insert(QStringLiteral("friend"), true);
    const QSignalBlocker blocker(deviceCombo_);
    // Drops the previous person's device, which render() would otherwise try to keep. The combo is
    // empty afterwards, so the caller has to render.
    deviceCombo_->clear();
}

void CloudCommunicationsWidget::refresh()
{
    contacts_->refresh();
    interconnect_->refresh();
    // The member list is loaded again only while the dock shows the tab with index 3, since only
    // then is it in view.
    if (contactsDock_ && contactsDock_->tabs()->currentIndex() == 3)
        contacts_->loadMembers(true);
    render();
}

void CloudCommunicationsWidget::sendMessageAction()
{
    // A friend can be written to without any connection; anyone else is reached through the chosen
    // device, which requestConnection checks.
    if (flag(profile_, "friend"))
        openFriendChat(idOf(profile_));
    else
        requestConnection(1, QStringLiteral("remote"));
}

void CloudCommunicationsWidget::requestConnection(int tabIndex, const QString& editingMode)
{
    // The placeholder entry of an empty list carries no endpoint, so its "connectable" reads as
    // false and the request ends here quietly, as it does while the service is not connected.
    const QJsonObject endpoint = deviceCombo_->currentData(kEndpointRole).toJsonObject();
    if (!interconnect_->isConnected() || !flag(endpoint, "connectable") || !contactsDock_)
        return;
    contactsDock_->connectEndpoint(text(endpoint, "id"), tabIndex, editingMode);
}

void CloudCommunicationsWidget::toggleSyncLock()
{
    if (activeConnectionId_.isEmpty())
        return;
    // The shown connection is made the controller's selected one before the pause is flipped, so
    // the button concerns the connection it is displayed beside.
    interconnect_->selectConnection(activeConnectionId_);
    interconnect_->setSyncPaused(!interconnect_->isSyncPaused());
}

void CloudCommunicationsWidget::resetProfile()
{
    // Has to be worked out before the account and the profile are overwritten below. It is true
    // when a person was on show or the account changed.
    const bool dropped = !profile_.isEmpty() || contacts_->accountId() != accountId_;
    accountId_ = contacts_->accountId();
    profile_ = QJsonObject();
    offlineChoiceId_.clear();
    deviceCombo_->clear();
    for (QLabel* label : {avatarLabel_, nameLabel_, memberIdLabel_, accountLabel_, relationLabel_, presenceLabel_,
                          connectionStateLabel_, hintLabel_})
        label->clear();
    // Nothing to drop leaves the interconnect page or the chat where they are.
    if (dropped)
        conversationStack_->setCurrentWidget(emptyPage_);
}

void CloudCommunicationsWidget::refreshPerson()
{
    const qint64 id = idOf(profile_);
    const bool own = flag(profile_, "own");
    const QJsonObject& snapshot = contacts_->snapshot();
    // A copy, so it outlives the replacement of profile_. Records from the contact lists need not
    // name the device row the person was picked by, so it is carried over; render() uses it when
    // the combo remembers nothing.
    const QJsonValue endpoint = profile_.value(QLatin1String("endpoint"));
    const auto keepEndpoint = [&endpoint](QJsonObject& person) {
        if (!endpoint.isUndefined())
            person.insert(QStringLiteral("endpoint"), endpoint);
    };
    bool matched = false;
    if (!own) {
        // The friends come first, so a person found in both lists counts as a friend. One's own
        // profile is never looked up here and keeps its "own" flag.
        for (const char* list : {"friends", "administrators"}) {
            for (const QJsonValue& value : snapshot.value(QLatin1String(list)).toArray()) {
                QJsonObject person = value.toObject();
                if (idOf(person) != id)
                    continue;
                person.insert(QStringLiteral("friend"), qstrcmp(list, "friends") == 0);
                keepEndpoint(person);
                profile_ = person;
                matched = true;
                break;
            }
            if (matched)
                break;
        }
    }
    // Tried only for a person picked as a member and not found above. Someone who has since become
    // a friend has already been taken from the friends list, and so lost the "member" mark.
    if (!matched && flag(profile_, "member")) {
        QJsonObject member = contacts_->memberRecord(id);
        if (!member.isEmpty()) {
            member.insert(QStringLiteral("member"), true);
            member.insert(QStringLiteral("friend"), false);
            keepEndpoint(member);
            profile_ = member;
            matched = true;
        }
    }
    if (own) {
        // Before the contacts are loaded the interconnect controller supplies the own devices.
        // This is why render() spares one's own profile when it resets the others.
        profile_.insert(QStringLiteral("endpoints"), contacts_->isLoaded()
                                                         ? snapshot.value(QLatin1String("own_endpoints")).toArray()
                                                         : interconnect_->endpoints());
        const QJsonObject me = snapshot.value(QLatin1String("me")).toObject();
        // Inserting an undefined value removes the key, so without a "me" record both fields are
        // dropped and show as empty.
        profile_.insert(QStringLiteral("member_id"), me.value(QLatin1String("member_id")));
        profile_.insert(QStringLiteral("username"), me.value(QLatin1String("username")));
    } else if (!matched) {
        // No longer among the contacts.
        profile_ = QJsonObject();
        // Applies to whichever page is open, the chat included; render() then goes on with an
        // empty profile.
        conversationStack_->setCurrentWidget(emptyPage_);
    }
}

bool CloudCommunicationsWidget::serviceReachable() const
{
    // Without an own endpoint id there is no connection to judge by, so the service counts as
    // reachable.
    return interconnect_->endpointId().isEmpty() || interconnect_->isConnected();
}

void CloudCommunicationsWidget::render()
{
    // A signal raised by the work below may call back in; the outer run finishes with current
    // data, so the nested call has nothing to do.
    if (rendering_)
        return;
    rendering_ = true;
    // Lives until the end of the method, because the combo is cleared, refilled and selected in
    // several places below.
    const QSignalBlocker blocker(deviceCombo_);
    if (chatView_)
        chatView_->setServiceReachable(serviceReachable());

    const qint64 account = contacts_->accountId();
    // A signed-out or changed account drops the person at once. Contacts that are not loaded drop
    // everyone but one's own profile, whose devices can come from the interconnect controller.
    if (account != accountId_ || account <= 0 || (!contacts_->isLoaded() && !flag(profile_, "own")))
        resetProfile();
    if (!profile_.isEmpty())
        refreshPerson();

    // The device list keeps the chosen device by its id.
    QString remembered = deviceCombo_->currentData(kEndpointIdRole).toString();
    if (remembered.isEmpty())
        remembered = text(profile_.value(QLatin1String("endpoint")).toObject(), "id");
    deviceCombo_->clear();
    const QString ownEndpointId = interconnect_->endpointId();
    // Without a remembered device the first connectable one is chosen: the actions go to it.
    int rememberedIndex = -1;
    int connectableIndex = -1;
    for (const QJsonValue& value : profile_.value(QLatin1String("endpoints")).toArray()) {
        const QJsonObject endpoint = value.toObject();
        const QString id = text(endpoint, "id");
        // This program's own device is left out: it cannot be the other end of a connection with
        // itself.
        if (!ownEndpointId.isEmpty() && id == ownEndpointId)
            continue;
        deviceCombo_->addItem(text(endpoint, "label") + QStringLiteral(" · ") + endpointStatusText(endpoint));
        const int index = deviceCombo_->count() - 1;
        deviceCombo_->setItemData(index, id, kEndpointIdRole);
        deviceCombo_->setItemData(index, endpoint, kEndpointRole);
        if (id == remembered)
            rememberedIndex = index;
        // The first connectable device is kept, in the order the service lists them.
        if (connectableIndex < 0 && flag(endpoint, "connectable"))
            connectableIndex = index;
    }
    if (rememberedIndex >= 0) {
        // A device that went offline since it was chosen (its program ended, say) leaves the
        // actions nothing to reach while another one can answer them.
        const QJsonObject endpoint = deviceCombo_->itemData(rememberedIndex, kEndpointRole).toJsonObject();
        // Say A is remembered and offline while B is connectable: A stays if the user chose it
        // offline, otherwise B takes over. Once A has been seen not offline, that choice is
        // forgotten, so its next loss moves on to B. With nothing connectable A stays.
        if (!isOffline(endpoint))
            offlineChoiceId_.clear();
        else if (remembered != offlineChoiceId_ && connectableIndex >= 0)
            rememberedIndex = -1;
    }
    // With neither index the combo keeps the first entry, which it selected by itself when that
    // was added.
    if (rememberedIndex >= 0 || connectableIndex >= 0)
        deviceCombo_->setCurrentIndex(rememberedIndex >= 0 ? rememberedIndex : connectableIndex);
    // The placeholder carries no data, so the chosen device and its id read as empty below and
    // whatever needs a device is disabled.
    if (deviceCombo_->count() == 0)
        deviceCombo_->addItem(tr8("暂无在线设备"));

    const bool own = flag(profile_, "own");
    const QJsonObject chosen = deviceCombo_->currentData(kEndpointRole).toJsonObject();
    const QString chosenId = text(chosen, "id");
    // One's own profile is that of a device: the header tells the chosen device's presence, not the
    // account's, which this program keeps online.
    ContactPresence presence;
    if (own) {
        presence.known = true;
        presence.online = !chosen.isEmpty() && !isOffline(chosen);
    } else {
        presence = contactPresence(profile_, serviceReachable());
    }
    if (contactsDock_ && !profile_.isEmpty())
        contactsDock_->followChosenDevice(idOf(profile_), chosenId);
    // Both are needed: this program's own connection to the service and the device's readiness.
    const bool connectable = interconnect_->isConnected() && flag(chosen, "connectable");
    const QJsonObject capabilities = chosen.value(QLatin1String("capabilities")).toObject();
    // A device that names no capabilities has none of the three.
    const bool canMessage = flag(capabilities, "message");
    const bool canFile = flag(capabilities, "file");
    const bool canSync = flag(capabilities, "sync");
    const bool isFriend = contacts_->isLoaded() && flag(profile_, "friend");

    // The connection with the chosen device: the last concerning one decides the wait, the first
    // usable active one wins.
    activeConnectionId_.clear();
    bool waiting = false;
    bool waitingForMe = false; // the invitation that waits is this side's to answer
    bool usable = false;
    if (!chosenId.isEmpty()) {
        for (const QJsonValue& value : interconnect_->connections()) {
            const QJsonObject connection = value.toObject();
            const QString source = text(connection, "source_endpoint_id");
            const QString target = text(connection, "target_endpoint_id");
            // One end must be this device and the other the chosen one. As the own device is never
            // listed, the two ids differ and one connection cannot satisfy both tests with a
            // single end.
            if ((ownEndpointId != source && ownEndpointId != target) || (chosenId != source && chosenId != target))
                continue;
            // Overwritten by each connection that concerns the pair. An active one followed by a
            // pending one leaves the wait on; a pending one followed by a usable active one clears
            // it and ends the search.
            waiting = isWaiting(connection);
            waitingForMe = waiting && target == ownEndpointId;
            if (text(connection, "status") == QLatin1String("active")) {
                // Kept even when the connection is not usable, so a file transfer on it still
                // finds its progress bar.
                activeConnectionId_ = text(connection, "id");
                usable = connectable && flag(connection, "usable");
                if (usable)
                    break;
            }
        }
    }

    // Friends can always be written to, as their messages do not need a device; others need one
    // that is connectable and takes messages.
    messageButton_->setEnabled(isFriend || (connectable && canMessage));
    // An open invitation blocks both ways of syncing, so no second one is sent meanwhile. Sharing
    // below is not held back by it.
    assistButton_->setEnabled(connectable && canSync && !waiting);
    remoteButton_->setEnabled(connectable && canSync && !waiting);
    shareButton_->setEnabled(connectable && canFile);
    // The chat's buttons act on the device chosen in this page, so they are switched here and not
    // by the chat; a button that is not found is passed over.
    if (auto* chatConnect = chatView_->findChild<QToolButton*>(QStringLiteral("FriendChatConnect")))
        chatConnect->setEnabled(connectable);
    if (auto* chatShare = chatView_->findChild<QToolButton*>(QStringLiteral("FriendChatShare")))
        chatShare->setEnabled(connectable && canFile);
    deviceCombo_->setEnabled(!profile_.isEmpty() && !chosenId.isEmpty());

    const QString chosenLabel = text(chosen, "label");
    // One's own profile is headed by the chosen device's label, and by the account's name only
    // while that label is empty.
    const QString name = own && !chosenLabel.isEmpty() ? chosenLabel : contactDisplayName(profile_);
    nameLabel_->setText(name);
    avatarLabel_->setText(initialOf(name));
    memberIdLabel_->setText(tr8("会员 ID：") + text(profile_, "member_id"));
    accountLabel_->setText(text(profile_, "username"));
    // refreshPerson keeps only one's own profile, friends, administrators and members, so a filled
    // profile that fails the first three tests is an administrator.
    relationLabel_->setText(own ? tr8("我的设备")
                                : isFriend               ? tr8("我的好友")
                                : flag(profile_, "member") ? tr8("我的会员")
                                                           : tr8("管理员"));
    const QString presenceLine = presenceText(presence);
    presenceLabel_->setText(presenceLine);
    presenceLabel_->setProperty("online", presence.online);
    // A style sheet rule that depends on a property is not applied again when the property
    // changes; removing and restoring the style forces it.
    presenceLabel_->style()->unpolish(presenceLabel_);
    presenceLabel_->style()->polish(presenceLabel_);

    const bool paused = interconnect_->isSyncPaused();
    connectionIcon_->setVisible(usable);
    syncLockButton_->setVisible(usable);
    // The pause comes first, so a project that is also too large still shows the closed lock. Over
    // capacity the lock stays open but grey: sync is not paused, yet nothing passes.
    if (paused) {
        syncLockButton_->setText(tr8("同步已暂停"));
        syncLockButton_->setIcon(socialIcon(QStringLiteral("locked"), QColor(QStringLiteral("#9ba7b5"))));
        syncLockButton_->setToolTip(plainToolTip(tr8("打开锁：同步最新作品到对方软件。")));
    } else if (interconnect_->isOverCapacity() || interconnect_->isPeerOverCapacity()) {
        // Nothing reaches the other side until the project fits again or is sent whole.
        syncLockButton_->setText(tr8("同步停止 · 工程过大"));
        syncLockButton_->setIcon(socialIcon(QStringLiteral("unlocked"), QColor(QStringLiteral("#9ba7b5"))));
        syncLockButton_->setToolTip(plainToolTip(tr8("关闭锁：暂停作品同步。")));
    } else {
        syncLockButton_->setText(tr8("同步已开启"));
        syncLockButton_->setIcon(socialIcon(QStringLiteral("unlocked"), QColor(QStringLiteral("#35d58c"))));
        syncLockButton_->setToolTip(plainToolTip(tr8("关闭锁：暂停作品同步。")));
    }

    QString state;
    // The order is a ranking, and the first case that holds is shown. A usable connection outranks
    // a waiting invitation, which outranks the service's own status text; presence is consulted
    // only once no device can be connected to.
    if (usable)
        state = tr8("已连接") + QStringLiteral(" · ")
            + (paused ? tr8("同步暂停") : interconnect_->lanSync().transportStatusText());
    else if (waiting)
        state = waitingForMe ? tr8("等待你答复邀请") : tr8("等待对方确认");
    else if (!interconnect_->isConnected() && !interconnect_->statusText().isEmpty())
        state = translateCloudText(interconnect_->statusText());
    else if (connectable)
        state = tr8("尚未连接");
    else if (presence.hidden || !presence.known)
        state = presenceLine;
    else
        state = tr8("暂无可连接的设备");
    connectionStateLabel_->setText(state);
    hintLabel_->setText(isFriend ? tr8("可发送离线文字消息。设备在线并同意连接后，可同步作品或传送文件。")
                                 : tr8("选择在线设备，经对方同意后连接、聊天或传送文件。"));

    // Has to follow the search above, which decides the active connection that the progress is
    // matched against.
    updateFileTransfer();
    // The single exit after the flag was set; an earlier return would leave it on and stop every
    // later render.
    rendering_ = false;
}

void CloudCommunicationsWidget::updateFileTransfer()
{
    // A transfer is shown only for the connection with the chosen device. The test for an empty id
    // matters, because two empty ids would be equal and match a transfer without a connection.
    const bool shown = interconnectDialog_ && !activeConnectionId_.isEmpty()
        && activeConnectionId_ == interconnectDialog_->transfer.connectionId;
    // A default state replaces whatever was shown before, so switching to another device does not
    // leave the old transfer's progress behind.
    showTransferProgress(fileTransferBar_, fileTransferLabel_,
                         shown ? TransferProgressState(interconnectDialog_->transfer) : TransferProgressState());
}

} // namespace orvane

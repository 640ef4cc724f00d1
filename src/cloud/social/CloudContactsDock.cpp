/*
 * Shows the account's contacts in four tabs: a contacts tree, a member search, the friend requests
 * and the members grouped by moderator. A change signal from either controller clears the contacts
 * tree and the requests and fills them again from the current data, then does the same for the
 * members. Expansion, scroll position and selection are saved before and put back afterwards, and
 * dropped when the account changes. Tree rows carry their person as JSON, from which the selected
 * person and device are derived for the buttons. Signal blockers and a rebuild flag keep the
 * selection code from reading half-filled trees.
 */
#include "cloud/social/CloudContactsDock.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/social/ContactsController.h"
#include "interconnect/InterconnectController.h"
#include "model/IsolatedText.h"
#include "model/ToolTipText.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <map>

namespace orvane {

namespace {

// Holds the JSON behind a row: a person in the trees and the search results, a request in the
// request list.
constexpr int kPersonRole = Qt::UserRole;
// A stable name for a row, under which its expanded state outlives a rebuild. Device rows and
// placeholders have none and are not remembered.
constexpr int kKeyRole = Qt::UserRole + 1;

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

qint64 idOf(const QJsonObject& object)
{
    // A missing or non-numeric id becomes 0, which is why callers treat only ids above 0 as a
    // remembered person.
    return object.value(QLatin1String("id")).toInteger();
}

QJsonObject personOf(const QTreeWidgetItem* item)
{
    // No item, or a row without data such as a placeholder, gives an empty object, so callers can
    // read fields without checking first.
    return item ? item->data(0, kPersonRole).toJsonObject() : QJsonObject();
}

QLabel* plainLabel(QWidget* parent, bool wrap)
{
    auto* label = new QLabel(parent);
    // Names and server messages are shown literally; QLabel would otherwise guess the format and
    // interpret markup in them.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

QTreeWidget* makeTree(QWidget* parent, const char* objectName)
{
    auto* tree = new QTreeWidget(parent);
    tree->setObjectName(QLatin1String(objectName));
    tree->setColumnCount(3);
    // The hidden columns carry the member ID and the status text that appendPersonItem() writes,
    // beside the visible caption in column 0.
    tree->setColumnHidden(1, true);
    tree->setColumnHidden(2, true);
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree->setHeaderHidden(true);
    tree->setIconSize(QSize(38, 38));
    tree->setIndentation(12);
    return tree;
}

QVBoxLayout* tabPage(QTabWidget* tabs, const char* title)
{
    auto* page = new QWidget(tabs);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 4, 0, 0);
    // The order of the calls fixes the tab numbers, and other code uses them as literals: 2 for
    // the friend requests, 3 for the members. A tab inserted in between shifts them.
    tabs->addTab(page, translateCloudTextUtf8(title));
    return layout;
}

// The expanded state of every keyed item; `topLevelOnly` for the members tree.
void storeExpansion(QTreeWidget* tree, QHash<QString, bool>& expansion, bool topLevelOnly)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if (topLevelOnly && (*it)->parent())
            continue;
        const QString key = (*it)->data(0, kKeyRole).toString();
        // Entries are overwritten but not removed, so a friend hidden by the filter for a while
        // gets the old state back on returning.
        if (!key.isEmpty())
            expansion.insert(key, (*it)->isExpanded());
    }
}

void restoreExpansion(QTreeWidget* tree, const QHash<QString, bool>& expansion)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        // A row without a key looks up the empty string, which storeExpansion() does not store, so
        // it keeps the state it was built with.
        const auto stored = expansion.constFind((*it)->data(0, kKeyRole).toString());
        if (stored != expansion.constEnd())
            (*it)->setExpanded(*stored);
    }
}

// Every match becomes current in tree order, so the last one stays.
template <typename Match>
bool makeMatchesCurrent(QTreeWidget* tree, Match match)
{
    bool found = false;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if (match(personOf(*it))) {
            tree->setCurrentItem(*it);
            found = true;
        }
    }
    return found;
}

void restoreScroll(QTreeWidget* tree, int position)
{
    // The scroll bar's range follows from the layout. Without laying out first, the position would
    // be cut to the range of the tree before it was filled.
    tree->doItemsLayout();
    tree->verticalScrollBar()->setValue(position);
}

void addPlaceholder(QTreeWidgetItem* group, const char* placeholder)
{
    auto* item = new QTreeWidgetItem(group);
    item->setText(0, translateCloudTextUtf8(placeholder));
    // Enabled but not selectable: the hint reads normally and cannot be picked as a person.
    item->setFlags(Qt::ItemIsEnabled);
}

bool anyEndpointOnline(const QJsonObject& person)
{
    // A device without an "online" flag counts as offline.
    for (const QJsonValue& endpoint : person.value(QLatin1String("endpoints")).toArray())
        if (endpoint.toObject().value(QLatin1String("online")).toBool(false))
            return true;
    return false;
}

} // namespace

CloudContactsDock::CloudContactsDock(ContactsController* contacts, InterconnectController* interconnect,
                                     QWidget* parent)
    : QWidget(parent), contacts_(contacts), interconnect_(interconnect), anchor_(parent)
{
    // Has to come first, since the connections below use the widgets it creates.
    buildWidgets();
    connect(contacts_, &ContactsController::changed, this, &CloudContactsDock::rebuildContactsTree);
    connect(interconnect_, &InterconnectController::changed, this, &CloudContactsDock::rebuildContactsTree);
    connect(contacts_, &ContactsController::searchFinished, this, &CloudContactsDock::showSearchResults);
    connect(contacts_, &ContactsController::membersChanged, this, &CloudContactsDock::rebuildMembersTree);
    connect(filterEdit_, &QLineEdit::textChanged, this, &CloudContactsDock::rebuildContactsTree);
    for (QTreeWidget* tree : {contactsTree_, membersTree_})
        connect(tree, &QTreeWidget::currentItemChanged, this, [this] {
            // Clearing and filling a tree changes its current item many times. The rebuild updates
            // the selection itself once the rows are complete.
            if (!rebuilding_)
                updateSelection();
        });
    connect(searchResults_, &QListWidget::currentRowChanged, this, &CloudContactsDock::updateSelection);
    connect(requestList_, &QListWidget::currentRowChanged, this, &CloudContactsDock::updateSelection);
    connectActions();
    // The controllers may already hold data, and no change signal would announce it.
    rebuildContactsTree();
}

CloudContactsDock::~CloudContactsDock()
{
    // The notice belongs to the anchor, which may outlive the dock.
    delete notice_.data();
}

void CloudContactsDock::buildWidgets()
{
    setObjectName(QStringLiteral("CloudContactsDock"));
    setAttribute(Qt::WA_StyledBackground);
    // The hosting page's style applies.
    setStyleSheet(QString());
    setMinimumWidth(320);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    identityLabel_ = plainLabel(this, false);
    identityLabel_->setObjectName(QStringLiteral("ContactsIdentity"));
    header->addWidget(identityLabel_, 1);
    refreshButton_ = new QToolButton(this);
    refreshButton_->setText(translateCloudTextUtf8("刷新"));
    header->addWidget(refreshButton_);
    layout->addLayout(header);

    auto* idRow = new QHBoxLayout;
    idLabel_ = plainLabel(this, false);
    idLabel_->setObjectName(QStringLiteral("ContactsMemberId"));
    idLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idRow->addWidget(idLabel_, 1);
    copyIdButton_ = new QToolButton(this);
    copyIdButton_->setText(translateCloudTextUtf8("复制 ID"));
    idRow->addWidget(copyIdButton_);
    layout->addLayout(idRow);

    filterEdit_ = new QLineEdit(this);
    filterEdit_->setObjectName(QStringLiteral("ContactsFilter"));
    filterEdit_->setPlaceholderText(translateCloudTextUtf8("搜索好友 / 会员 ID"));
    filterEdit_->setMaxLength(80);
    layout->addWidget(filterEdit_);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("ContactsTabs"));
    QTabBar* bar = tabs_->tabBar();
    bar->setObjectName(QStringLiteral("ContactsTabBar"));
    // Long captions keep their full text: tabs are neither stretched nor elided, and the bar
    // scrolls when they do not fit.
    bar->setStyleSheet(QStringLiteral("QTabBar::tab { padding:6px 4px; font-size:12px; }"));
    bar->setExpanding(false);
    bar->setElideMode(Qt::ElideNone);
    bar->setUsesScrollButtons(true);

    QVBoxLayout* contactsPage = tabPage(tabs_, "联系人");
    contactsTree_ = makeTree(tabs_, "ContactsTree");
    // Person rows are 60 high and device rows 46, so the tree must measure each row.
    contactsTree_->setUniformRowHeights(false);
    contactsTree_->setContextMenuPolicy(Qt::CustomContextMenu);
    contactsPage->addWidget(contactsTree_);

    QVBoxLayout* addPage = tabPage(tabs_, "添加好友");
    searchInput_ = new QLineEdit(tabs_);
    searchInput_->setObjectName(QStringLiteral("ContactsSearchInput"));
    searchInput_->setPlaceholderText(translateCloudTextUtf8("会员 ID、账号或完整邮箱"));
    // Takes the controller's own limit, so the field cannot hold more than the search is defined
    // for.
    searchInput_->setMaxLength(ContactsController::kMaxSearchLength);
    addPage->addWidget(searchInput_);
    searchButton_ = new QPushButton(translateCloudTextUtf8("查找会员"), tabs_);
    searchButton_->setObjectName(QStringLiteral("ContactsSearchButton"));
    addPage->addWidget(searchButton_);
    searchResults_ = new QListWidget(tabs_);
    searchResults_->setObjectName(QStringLiteral("ContactsSearchResults"));
    addPage->addWidget(searchResults_, 1);
    sendRequestButton_ = new QPushButton(translateCloudTextUtf8("发送好友申请"), tabs_);
    sendRequestButton_->setObjectName(QStringLiteral("ContactsSendRequest"));
    addPage->addWidget(sendRequestButton_);

    // The third tab; rebuildContactsTree() rewrites its caption with the number of incoming
    // requests.
    QVBoxLayout* requestPage = tabPage(tabs_, "好友申请");
    requestList_ = new QListWidget(tabs_);
    requestList_->setObjectName(QStringLiteral("ContactsFriendRequests"));
    requestPage->addWidget(requestList_, 1);
    auto* answers = new QHBoxLayout;
    acceptButton_ = new QPushButton(translateCloudTextUtf8("同意"), tabs_);
    acceptButton_->setObjectName(QStringLiteral("ContactsRequestAccept"));
    rejectButton_ = new QPushButton(translateCloudTextUtf8("拒绝"), tabs_);
    rejectButton_->setObjectName(QStringLiteral("ContactsRequestReject"));
    answers->addWidget(acceptButton_);
    answers->addWidget(rejectButton_);
    requestPage->addLayout(answers);

    QVBoxLayout* membersPage = tabPage(tabs_, "我的会员");
    membersTree_ = makeTree(tabs_, "ContactsMembersTree");
    membersPage->addWidget(membersTree_);
    membersStatus_ = plainLabel(tabs_, true);
    membersStatus_->setObjectName(QStringLiteral("ContactsMembersStatus"));
    membersPage->addWidget(membersStatus_);
    auto* membersButtons = new QHBoxLayout;
    membersRefreshButton_ = new QPushButton(translateCloudTextUtf8("刷新"), tabs_);
    membersRefreshButton_->setObjectName(QStringLiteral("ContactsMembersRefresh"));
    membersMoreButton_ = new QPushButton(translateCloudTextUtf8("加载更多"), tabs_);
    membersMoreButton_->setObjectName(QStringLiteral("ContactsMembersMore"));
    membersButtons->addWidget(membersRefreshButton_);
    membersButtons->addWidget(membersMoreButton_);
    membersPage->addLayout(membersButtons);
    layout->addWidget(tabs_, 1);

    loginButton_ = new QPushButton(translateCloudTextUtf8("登录账号"), this);
    loginButton_->setObjectName(QStringLiteral("ContactsLogin"));
    layout->addWidget(loginButton_);
    statusLabel_ = plainLabel(this, true);
    statusLabel_->setObjectName(QStringLiteral("ContactsStatus"));
    layout->addWidget(statusLabel_);
}

qint64 CloudContactsDock::accountId() const
{
    const std::shared_ptr<CloudClient>& client = interconnect_->client();
    // Without a client the result is 0, and the dock treats every id below 1 as signed out.
    return client ? client->accountId() : 0;
}

QString CloudContactsDock::ownEndpointId() const { return interconnect_->endpointId(); }

// Adds one person with a child row for each device. The person is taken by value because marks are
// added to it before it is stored on the row. Without a parent the row goes to the top level of
// the given tree, which is how members without a moderator group are shown.
QTreeWidgetItem* CloudContactsDock::appendPersonItem(QTreeWidgetItem* parent, QJsonObject person, bool own,
                                                     QTreeWidget* tree)
{
    if (!tree)
        tree = contactsTree_;
    // An endpoint id without a connection means the online flags can no longer be relied on.
    // Device rows then repeat the person's status and get an offline icon, whatever their own flag
    // says.
    const bool unreachable = !interconnect_->endpointId().isEmpty() && !interconnect_->isConnected();
    const ContactPresence presence = contactPresence(person, !unreachable);
    const QString status = presenceText(presence);
    const QString name = contactDisplayName(person);
    const QString memberId = text(person, "member_id");
    const qint64 unread = person.value(QLatin1String("unread_message_count")).toInteger();
    // A name with three unread messages gives "name (3)" on the first line and "status · ID ..."
    // on the second; zero unread leaves out the brackets and an empty member ID its part.
    QString caption = isolatedText(name);
    if (unread >= 1)
        caption += QStringLiteral(" (%1)").arg(unread);
    caption += QLatin1Char('\n') + status;
    if (!memberId.isEmpty())
        caption += QStringLiteral(" · ID ") + memberId;

    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setText(0, caption);
    item->setText(1, memberId);
    item->setText(2, status);
    item->setSizeHint(0, QSize(180, 60));

    const QJsonArray endpoints = person.value(QLatin1String("endpoints")).toArray();
    person.insert(QStringLiteral("own"), own);
    QString keyEndpoint;
    // The row of an own device is the device itself, so the endpoint is stored beside the person
    // and updateSelection() finds it without a child row.
    if (own && endpoints.size() == 1) {
        const QJsonObject only = endpoints.first().toObject();
        person.insert(QStringLiteral("endpoint"), only);
        keyEndpoint = text(only, "id");
    }
    item->setData(0, kPersonRole, person);
    // Own devices all share the account's id, so the endpoint id tells them apart: "person:5:a"
    // and "person:5:b". A friend with id 12 gets "person:12:".
    item->setData(0, kKeyRole, QStringLiteral("person:%1:%2").arg(idOf(person)).arg(keyEndpoint));
    item->setToolTip(0, plainToolTip(endpoints.isEmpty() ? translateCloudTextUtf8("暂无可连接的设备") : name));
    item->setIcon(0, contactAvatarIcon(name, presence.online, false));
    // New rows start open; restoreExpansion() later closes those the user had closed.
    item->setExpanded(true);

    // The row already stands for the device, so a child for it would only repeat it.
    if (own)
        return item;
    const QString ownId = ownEndpointId();
    for (const QJsonValue& value : endpoints) {
        const QJsonObject endpoint = value.toObject();
        // This program's own endpoint is no target for a connection and gets no row.
        if (!ownId.isEmpty() && text(endpoint, "id") == ownId)
            continue;
        const QString endpointStatus = unreachable ? presenceText(presence) : endpointStatusText(endpoint);
        auto* child = new QTreeWidgetItem(item);
        child->setText(0, isolatedText(text(endpoint, "label")) + QLatin1Char('\n') + endpointStatus);
        child->setText(2, endpointStatus);
        child->setSizeHint(0, QSize(180, 46));
        QJsonObject device = person;
        // A device row carries the whole person plus its endpoint, so choosing it yields both
        // without a look at the parent row.
        device.insert(QStringLiteral("endpoint"), endpoint);
        child->setData(0, kPersonRole, device);
        child->setIcon(0, contactAvatarIcon(QStringLiteral("O"),
                                            !unreachable && endpoint.value(QLatin1String("online")).toBool(false),
                                            text(endpoint, "client") == QLatin1String("tavimo")));
    }
    return item;
}

void CloudContactsDock::rebuildContactsTree()
{
    // A change reported while the tree is being filled must not clear it from within.
    if (rebuilding_)
        return;
    rebuilding_ = true;
    // Only the ids are kept, because the rows are built anew and the selection has to come from
    // their fresh data.
    const qint64 rememberedPerson = idOf(selectedPerson_);
    const QString rememberedEndpoint = text(selectedEndpoint_, "id");
    const QJsonObject snapshot = contacts_->snapshot();
    const bool loaded = contacts_->isLoaded();
    const QString filter = filterEdit_->text().trimmed();
    const qint64 account = accountId();
    const QString ownId = ownEndpointId();

    int scroll = 0;
    if (account == treeAccountId_) {
        scroll = contactsTree_->verticalScrollBar()->value();
        storeExpansion(contactsTree_, treeExpansion_, false);
    } else {
        // Group keys such as "group:friends" are the same for every account, so the old states
        // would otherwise carry over to the next one.
        treeExpansion_.clear();
        treeAccountId_ = account;
    }

    {
        const QSignalBlocker treeBlocker(contactsTree_);
        // The request list calls updateSelection() without looking at the rebuild flag, so it
        // needs a blocker of its own.
        const QSignalBlocker requestBlocker(requestList_);
        contactsTree_->clear();

        QTreeWidgetItem* administrators = makeGroupItem(contactsTree_, QStringLiteral("group:administrators"),
                                                        translateCloudTextUtf8("管理员"));
        for (const QJsonValue& value : snapshot.value(QLatin1String("administrators")).toArray())
            appendPersonItem(administrators, value.toObject(), false, contactsTree_);
        // The hint tells an empty list apart from one that has not been fetched yet.
        if (administrators->childCount() == 0)
            addPlaceholder(administrators, loaded ? "暂无可联系的管理员" : "尚未获取管理员列表");

        QJsonArray ownSource;
        // The own devices are available before the contacts are: until then they come from the
        // interconnect controller, and connecting them does not depend on the friend service.
        if (loaded) {
            ownSource = snapshot.value(QLatin1String("own_endpoints")).toArray();
        } else {
            for (const QJsonValue& value : interconnect_->endpoints()) {
                const QJsonObject endpoint = value.toObject();
                const QJsonValue user = endpoint.value(QLatin1String("user_id"));
                // An endpoint without a user id counts as the account's own. For account 5, a
                // missing id and 5 are kept, while 8 is left out.
                if ((user.isUndefined() ? account : user.toInteger()) == account)
                    ownSource.push_back(endpoint);
            }
        }
        QList<QJsonObject> mobile;
        QList<QJsonObject> desktop;
        for (const QJsonValue& value : ownSource) {
            const QJsonObject endpoint = value.toObject();
            if (!ownId.isEmpty() && text(endpoint, "id") == ownId)
                continue;
            (text(endpoint, "client") == QLatin1String("tavimo") ? mobile : desktop).push_back(endpoint);
        }
        // Wraps a bare endpoint as a person with exactly one device, the shape for which
        // appendPersonItem() makes the row stand for the device. The device label serves as the
        // name.
        const auto ownDevice = [account](const QJsonObject& endpoint) {
            return QJsonObject{{QStringLiteral("id"), account},
                               {QStringLiteral("display_name"), endpoint.value(QLatin1String("label"))},
                               {QStringLiteral("endpoints"), QJsonArray{endpoint}}};
        };
        QTreeWidgetItem* phones =
            makeGroupItem(contactsTree_, QStringLiteral("group:own-mobile"), translateCloudTextUtf8("我的 Tavimo"));
        for (const QJsonObject& endpoint : mobile)
            appendPersonItem(phones, ownDevice(endpoint), true, contactsTree_);
        // The phone group stays visible with a hint when it is empty, whereas the group of other
        // computers appears only when there is one.
        if (mobile.isEmpty())
            addPlaceholder(phones, "手机登录同一账号后显示");
        if (!desktop.isEmpty()) {
            QTreeWidgetItem* computers = makeGroupItem(contactsTree_, QStringLiteral("group:own-desktop"),
                                                       translateCloudTextUtf8("我的其它电脑"));
            for (const QJsonObject& endpoint : desktop)
                appendPersonItem(computers, ownDevice(endpoint), true, contactsTree_);
        }

        QTreeWidgetItem* friends =
            makeGroupItem(contactsTree_, QStringLiteral("group:friends"), translateCloudTextUtf8("我的好友"));
        for (const QJsonValue& value : snapshot.value(QLatin1String("friends")).toArray()) {
            QJsonObject person = value.toObject();
            // The filter below narrows this group only; administrators and own devices stay
            // listed. Typing "ann" finds "Ann", but "ab12" does not find the member ID "AB12".
            person.insert(QStringLiteral("friend"), true);
            // Names match without case; member IDs are codes and match exactly.
            if (!filter.isEmpty() && !contactDisplayName(person).contains(filter, Qt::CaseInsensitive)
                && !text(person, "username").contains(filter, Qt::CaseInsensitive)
                && !text(person, "member_id").contains(filter, Qt::CaseSensitive))
                continue;
            appendPersonItem(friends, person, false, contactsTree_);
        }
        if (friends->childCount() == 0)
            addPlaceholder(friends, filter.isEmpty() ? "添加好友后在这里连接" : "没有匹配的好友");

        // Comes after all groups are filled, since rows added later would miss their stored state.
        restoreExpansion(contactsTree_, treeExpansion_);
        // A device that went (a newer run on its computer replaced it) leaves its person chosen.
        const bool deviceKept = !rememberedEndpoint.isEmpty()
            && makeMatchesCurrent(contactsTree_, [&](const QJsonObject& person) {
                   return text(person.value(QLatin1String("endpoint")).toObject(), "id") == rememberedEndpoint;
               });
        // An id of 0 means that nothing was chosen, and then nothing becomes current.
        if (!deviceKept && rememberedPerson > 0)
            makeMatchesCurrent(contactsTree_, [&](const QJsonObject& person) {
                return !person.isEmpty() && idOf(person) == rememberedPerson;
            });
        // Last of all, because making a row current can scroll the tree to it.
        restoreScroll(contactsTree_, scroll);

        // Read before the list is cleared, which deletes the item; the request's id finds its new
        // row.
        const QListWidgetItem* currentRequest = requestList_->currentItem();
        const QString rememberedRequest =
            currentRequest ? text(currentRequest->data(kPersonRole).toJsonObject(), "id") : QString();
        requestList_->clear();
        // Only requests that wait for this user's answer are counted in the tab caption; outgoing
        // ones are listed after them without adding to it.
        const qsizetype incomingCount = snapshot.value(QLatin1String("incoming_requests")).toArray().size();
        for (const bool incoming : {true, false}) {
            const char* const key = incoming ? "incoming_requests" : "outgoing_requests";
            for (const QJsonValue& value : snapshot.value(QLatin1String(key)).toArray()) {
                QJsonObject request = value.toObject();
                // The row has to remember its direction, since both kinds end up in the same list.
                request.insert(QStringLiteral("incoming"), incoming);
                auto* item = new QListWidgetItem(
                    isolatedText(contactDisplayName(request.value(QLatin1String("user")).toObject())) + QStringLiteral(" · ")
                        + translateCloudTextUtf8(incoming ? "请求添加好友" : "等待对方确认"),
                    requestList_);
                item->setData(kPersonRole, request);
                if (!rememberedRequest.isEmpty() && text(request, "id") == rememberedRequest)
                    requestList_->setCurrentItem(item);
            }
        }
        QString requestCaption = translateCloudTextUtf8("好友申请");
        if (incomingCount != 0)
            requestCaption += QStringLiteral(" (%1)").arg(incomingCount);
        tabs_->setTabText(2, requestCaption);

        const QJsonObject me = snapshot.value(QLatin1String("me")).toObject();
        const QString memberId = text(me, "member_id");
        idLabel_->setText(memberId.isEmpty() ? translateCloudTextUtf8("会员 ID 尚未获取")
                                             : translateCloudTextUtf8("我的 ID：") + memberId);
        const QString myName = contactDisplayName(me);
        identityLabel_->setText(myName.isEmpty() ? translateCloudTextUtf8("联系人") : myName);

        loginButton_->setVisible(account < 1);
        // The first tab stays usable without loaded contacts because it also shows the own
        // devices.
        for (int tab = 1; tab <= 3; ++tab)
            tabs_->setTabEnabled(tab, loaded);
        // Also used for comparison below: once the contacts are loaded only this text is removed,
        // so any other message in the status line survives the rebuild.
        const QString waiting = translateCloudTextUtf8("好友功能等待服务接入；本人设备仍可互连。");
        if (account < 1) {
            statusLabel_->setText(translateCloudTextUtf8("登录后连接自己的设备和好友。"));
            unseenConnectionIds_.clear();
        } else if (!loaded) {
            statusLabel_->setText(waiting);
        } else if (statusLabel_->text() == waiting) {
            statusLabel_->clear();
        }

        // Lowered now that the lists are complete. The blockers still hold until the end of the
        // block, so the selection is updated by the explicit call and not by signals.
        rebuilding_ = false;
        // The members' friend marks come from the friends list, so a change in the contacts has to
        // reach that tree as well.
        rebuildMembersTree();
        updateSelection();
        showFriendRequestNotice();
        updateBadge();
    }
}

void CloudContactsDock::rebuildMembersTree()
{
    const qint64 account = accountId();
    qint64 rememberedPerson = 0;
    int scroll = 0;
    // Selection, scroll position and expansion carry over only within one account.
    if (account == membersAccountId_) {
        rememberedPerson = idOf(personOf(membersTree_->currentItem()));
        scroll = membersTree_->verticalScrollBar()->value();
        // Only the moderators and the members without a group are remembered; a member below a
        // moderator opens again on each rebuild.
        storeExpansion(membersTree_, membersExpansion_, true);
    } else {
        membersExpansion_.clear();
        membersAccountId_ = account;
    }

    const QSignalBlocker blocker(membersTree_);
    membersTree_->clear();
    const QJsonArray members = contacts_->members();
    const QJsonArray friends = contacts_->snapshot().value(QLatin1String("friends")).toArray();
    const auto isFriend = [&friends](qint64 id) {
        for (const QJsonValue& value : friends)
            if (idOf(value.toObject()) == id)
                return true;
        return false;
    };
    const auto isModerator = [](const QJsonObject& person) {
        return text(person, "role") == QLatin1String("moderator");
    };

    // Moderators come from two places: their own entry among the members and the "manager" object
    // inside the members they look after. The ordered map keeps the groups sorted by id, whatever
    // order the pages arrive in.
    std::map<qint64, QJsonObject> moderators;
    for (const QJsonValue& value : members) {
        const QJsonObject member = value.toObject();
        // The own entry replaces whatever is there, while a manager object only fills a gap. If a
        // member names moderator 9 first and 9's own entry follows, the own entry wins; in the
        // other order it is kept.
        if (isModerator(member))
            moderators[idOf(member)] = member;
        const QJsonObject manager = member.value(QLatin1String("manager")).toObject();
        if (isModerator(manager) && moderators.find(idOf(manager)) == moderators.end())
            moderators[idOf(manager)] = manager;
    }
    QHash<qint64, QTreeWidgetItem*> groups;
    for (const auto& [id, found] : moderators) {
        QJsonObject moderator = found;
        moderator.insert(QStringLiteral("member"), true);
        moderator.insert(QStringLiteral("friend"), isFriend(id));
        QTreeWidgetItem* group =
            makeGroupItem(membersTree_, QStringLiteral("moderator:%1").arg(id), contactDisplayName(moderator));
        // A moderator is a group and a person at once, so the heading can be selected and carries
        // the person's data.
        group->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        group->setData(0, kPersonRole, moderator);
        // A boolean is taken as it is and null means offline. When the field is absent the devices
        // decide.
        const QJsonValue online = moderator.value(QLatin1String("online"));
        group->setIcon(0, contactAvatarIcon(contactDisplayName(moderator),
                                            online.isBool() ? online.toBool() : !online.isNull() && anyEndpointOnline(moderator),
                                            false));
        group->setToolTip(0, plainToolTip(translateCloudTextUtf8("版主") + QStringLiteral(" · ID ")
                                          + text(moderator, "member_id")));
        groups.insert(id, group);
    }
    for (const QJsonValue& value : members) {
        QJsonObject member = value.toObject();
        // Already shown as a group heading.
        if (isModerator(member))
            continue;
        member.insert(QStringLiteral("member"), true);
        member.insert(QStringLiteral("friend"), isFriend(idOf(member)));
        // A missing manager id or one without a group gives a null parent, and the member then
        // goes to the top level.
        QTreeWidgetItem* group = groups.value(member.value(QLatin1String("manager_id")).toInteger());
        // The tree has to be passed: with a null group the default would put the member into the
        // contacts tree.
        appendPersonItem(group, member, false, membersTree_);
    }

    restoreExpansion(membersTree_, membersExpansion_);
    if (rememberedPerson > 0)
        makeMatchesCurrent(membersTree_, [&](const QJsonObject& person) {
            return !person.isEmpty() && idOf(person) == rememberedPerson;
        });
    restoreScroll(membersTree_, scroll);

    const QString status = contacts_->membersStatusText();
    membersStatus_->setText(status.isEmpty() ? translateCloudTextUtf8("选择此页查看会员分组。")
                                             : translateCloudText(status));
    membersRefreshButton_->setEnabled(contacts_->isLoaded() && !contacts_->membersLoading());
    membersMoreButton_->setVisible(contacts_->hasMoreMembers());
    membersMoreButton_->setEnabled(!contacts_->membersLoading());
    // updateSelection() reads the tree of the open tab, so a change here matters to the buttons
    // only while this tab is open.
    if (tabs_->currentIndex() == 3)
        updateSelection();
}

void CloudContactsDock::showSearchResults()
{
    // An earlier pick is not restored: each set of results starts without a current row.
    searchResults_->clear();
    for (const QJsonValue& value : contacts_->searchResults()) {
        const QJsonObject result = value.toObject();
        const QString name = contactDisplayName(result);
        auto* item = new QListWidgetItem(isolatedText(name) + QStringLiteral(" · ") + text(result, "member_id")
                                             + QStringLiteral(" · ") + isolatedText(text(result, "username")),
                                         searchResults_);
        item->setData(kPersonRole, result);
        // Drawn as offline, since the presence of a found member is not looked at here.
        item->setIcon(contactAvatarIcon(name, false, false));
    }
    updateSelection();
}

// Moves the selection from one device of a person to another. It does nothing when the user has
// since chosen someone else, when the row is not a device row or when that device is already
// chosen.
void CloudContactsDock::followChosenDevice(qint64 personId, const QString& endpointId)
{
    // Read from the row and not from the derived selection, which may hold a device although the
    // user chose just the person.
    const QJsonObject selectedDevice = selectedPerson_.value(QLatin1String("endpoint")).toObject();
    if (endpointId.isEmpty() || selectedDevice.isEmpty() || idOf(selectedPerson_) != personId
        || text(selectedDevice, "id") == endpointId)
        return;
    QTreeWidget* tree = tabs_->currentIndex() == 3 ? membersTree_ : contactsTree_;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const QJsonObject person = personOf(*it);
        if (idOf(person) == personId && text(person.value(QLatin1String("endpoint")).toObject(), "id") == endpointId) {
            // Blocked so that the selection is updated once, by the call below. If no row matches,
            // the current choice stays.
            const QSignalBlocker blocker(tree);
            tree->setCurrentItem(*it);
            updateSelection();
            return;
        }
    }
}

void CloudContactsDock::updateSelection()
{
    // The open tab decides which tree counts; tabs without a tree fall back to the contacts.
    QTreeWidget* tree = tabs_->currentIndex() == 3 ? membersTree_ : contactsTree_;
    selectedPerson_ = personOf(tree->currentItem());
    selectedEndpoint_ = selectedPerson_.value(QLatin1String("endpoint")).toObject();
    // A person row names no device. With exactly one besides this endpoint the choice is clear and
    // is made here: of this endpoint and a phone, the phone is taken. With two others it stays
    // empty until a device row is chosen.
    if (selectedEndpoint_.isEmpty()) {
        const QString ownId = ownEndpointId();
        QJsonArray others;
        for (const QJsonValue& value : selectedPerson_.value(QLatin1String("endpoints")).toArray())
            if (ownId.isEmpty() || text(value.toObject(), "id") != ownId)
                others.push_back(value);
        if (others.size() == 1)
            selectedEndpoint_ = others.first().toObject();
    }
    updateButtons();
}

} // namespace orvane

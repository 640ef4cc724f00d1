// Pages on offer, the list query of each page and the board tabs of the asset pages.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudAccount.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "model/ToolTipText.h"

#include <QComboBox>
#include <QIcon>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSet>
#include <QStackedWidget>
#include <QTabBar>
#include <QTableWidget>
#include <QUrl>

namespace orvane {

namespace {

// The condition under which showPage lists an entry. Grants is the special case: it depends on the
// page being asked for as well as on the account.
enum class Offered { Communications, Always, SignedIn, CanUpload, CanManageUsers, Grants };

// The key is more than a label: it is stored as item data, becomes currentPage_, and for most
// asset pages is sent to the service as the scope value. Renaming one therefore changes requests
// too.
struct PageEntry {
    const char* key;
    const char* title;
    Offered offered;
};

// In the order of the navigation.
constexpr PageEntry kPages[] = {
    {"chat", "聊天", Offered::Communications},
    {"contacts", "好友", Offered::Communications},
    {"overview", "工作概览", Offered::Always},
    {"public", "公共资源", Offered::Always},
    {"growth", "会员成长", Offered::SignedIn},
    {"ledger", "积分账本", Offered::SignedIn},
    {"shop", "积分商城", Offered::SignedIn},
    {"orders", "我的订单", Offered::SignedIn},
    {"notifications", "消息通知", Offered::SignedIn},
    {"all", "全部可见资源", Offered::SignedIn},
    {"mine", "我的内容", Offered::CanUpload},
    {"shared", "分享给我的", Offered::CanUpload},
    {"team", "下属内容", Offered::CanManageUsers},
    {"users", "用户管理", Offered::CanManageUsers},
    {"invitations", "邀请码", Offered::CanManageUsers},
    {"groups", "分享组", Offered::CanUpload},
    {"trash", "回收站", Offered::CanUpload},
    {"audit", "操作记录", Offered::SignedIn},
    {"grants", "此内容的分享授权", Offered::Grants},
};

// The pages a video picker lists at all.
bool isVideoPickPage(const QString& key)
{
    // At least one page that is always offered has to stay in this set, here "public"; otherwise a
    // signed-out picker would have an empty page list.
    return key == QLatin1String("all") || key == QLatin1String("public") || key == QLatin1String("mine")
           || key == QLatin1String("shared") || key == QLatin1String("team");
}

struct BoardPermission {
    const char* key;
    const char* word;
};

// The order here is the order of the words in a tab's tooltip.
constexpr BoardPermission kBoardPermissions[] = {
    {"view", "查看"}, {"edit", "编辑"}, {"upload", "上传"}, {"download", "下载"}, {"delete_own", "删除本人资源"},
};

QString boardToolTip(const QJsonObject& board)
{
    // Granted permissions are joined first and the notes appended. A board with view and download
    // that the user moderates reads "查看 / 下载 · 负责版块" before translation, followed by the closed
    // note if it is not active.
    const QJsonObject permissions = jsonFieldObject(board, QStringLiteral("permissions"));
    QStringList words;
    for (const BoardPermission& permission : kBoardPermissions) {
        if (jsonFieldBool(permissions, QString::fromLatin1(permission.key)))
            words.push_back(translateCloudTextUtf8(permission.word));
    }
    QString tip = words.join(QStringLiteral(" / "));
    if (jsonFieldBool(board, QStringLiteral("can_moderate")))
        tip += translateCloudTextUtf8(" · 负责版块");
    if (!jsonFieldBool(board, QStringLiteral("is_active")))
        tip += translateCloudTextUtf8(" · 已关闭");
    return tip;
}

// The list request of one page, on a worker: it reaches nothing but the shared client and the
// copies it was given.
CloudResponse loadList(CloudClient& client, QString path, bool assetPage, const QString& boardId)
{
    // A signed-out client skips this step, so public lists still load. When the account request
    // fails, its response is returned and no list is asked for.
    if (client.isLoggedIn()) {
        // The account's capabilities may have changed since the pages were built.
        CloudResponse account = client.fetchCurrentUser();
        if (!account.isSuccess())
            return account;
    }
    QJsonObject boards;
    if (assetPage) {
        const CloudResponse listed =
            client.request("GET", QStringLiteral("/api/v1/resource-categories/?permission=view"), QJsonObject());
        // A failed board request does not fail the list. The boards stay empty, and
        // applyCategories then offers only the tab for all resources.
        if (listed.isSuccess())
            boards = listed.data;
        // Only a board the service lists is sent, so a stale choice never filters anything.
        if (isCloudUuid(boardId)) {
            for (const QJsonValue& board : boards.value(QLatin1String("results")).toArray()) {
                if (board.toObject().value(QLatin1String("id")).toString() == boardId) {
                    // Joined with "&" because refreshList has already given the path a query.
                    path += QStringLiteral("&category=") + boardId;
                    break;
                }
            }
        }
    }
    CloudResponse reply = client.request("GET", path, QJsonObject());
    // The boards travel inside the list reply, so the dialog receives both in one response and
    // applyCategories can read them before the rows are drawn.
    if (assetPage)
        reply.data.insert(QStringLiteral("boards"), boards);
    return reply;
}

} // namespace

void CloudWorkspaceDialog::showPage(const QString& key)
{
    // An empty key means staying on the current page while the lists are rebuilt for the account
    // as it is now. This method only switches and repaints; loading is left to refreshList, which
    // callers run separately.
    const QString wanted = key.isEmpty() ? currentPage_ : key;
    const CloudAccount account = client_->account();
    const bool signedIn = client_->isLoggedIn();
    const bool picking = static_cast<bool>(videoPickedCallback_);

    {
        // Clearing and refilling the combo box changes its current index several times; without
        // the blocker each change would be signalled as if another page had been chosen.
        const QSignalBlocker blocker(scopeCombo_);
        scopeCombo_->clear();
        bool communityReset = false;
        for (const PageEntry& page : kPages) {
            const QString pageKey = QString::fromLatin1(page.key);
            // Several keys are community sections, and the flag limits the reset to the first one
            // met. It happens on each rebuild while signed out, so the page keeps nothing of the
            // former account.
            if (!signedIn && !communityReset && isCommunitySection(pageKey)) {
                communityWidget_->reset();
                communityReset = true;
            }
            bool offered = false;
            switch (page.offered) {
            case Offered::Communications:
                offered = communicationsWidget_ && signedIn;
                break;
            case Offered::Always:
                offered = true;
                break;
            case Offered::SignedIn:
                offered = signedIn;
                break;
            case Offered::CanUpload:
                offered = account.canUpload;
                break;
            case Offered::CanManageUsers:
                offered = account.canManageUsers;
                break;
            case Offered::Grants:
                // Listed only while it is the wanted page, so the entry disappears at the next
                // rebuild for another page.
                offered = wanted == QLatin1String("grants") && account.canUpload;
                break;
            }
            if (offered && (!picking || isVideoPickPage(pageKey)))
                scopeCombo_->addItem(translateCloudTextUtf8(page.title), pageKey);
        }
        const int index = scopeCombo_->findData(wanted);
        // A page no longer on offer falls back to the first entry. Signed out that is "overview",
        // in a video picker "public", and signed in with a communications page "chat". The page
        // actually chosen is then read back into currentPage_.
        scopeCombo_->setCurrentIndex(index < 0 ? 0 : index);
        currentPage_ = scopeCombo_->currentData().toString();
    }

    {
        const QSignalBlocker blocker(navigationList_);
        navigationList_->clear();
        const auto& paintIcon = cloudWorkspaceHooks().paintNamedIcon;
        const QColor iconColour = palette().color(QPalette::WindowText);
        // Copied from the combo box in order, so a row in the rail and an index in the combo box
        // mean the same page; setCurrentRow below depends on it.
        for (int i = 0; i < scopeCombo_->count(); ++i) {
            const QString pageKey = scopeCombo_->itemData(i).toString();
            const QString title = scopeCombo_->itemText(i);
            // Passing the list to the constructor appends the item at once.
            auto* item = new QListWidgetItem(navigationList_);
            if (paintIcon)
                item->setIcon(paintIcon(pageKey, iconColour));
            item->setData(Qt::UserRole, pageKey);
            // The item has no display text, so the title is given to assistive tools here and to
            // the pointer as a tooltip.
            item->setData(Qt::AccessibleTextRole, title);
            item->setToolTip(plainToolTip(title));
            item->setSizeHint(QSize(48, 38));
            if (pageKey == QLatin1String("chat"))
                item->setData(Qt::UserRole + 1, unreadChatCount_);
        }
        navigationList_->setCurrentRow(scopeCombo_->currentIndex());
    }

    pageTitle_->setText(scopeCombo_->currentText());
    // The stack has fixed places: 0 for the overview, 1 for the table and gallery, 2 for the
    // community page. The communications page is selected by pointer because it may not exist.
    if (isCommunicationsPage(currentPage_) && communicationsWidget_)
        pageStack_->setCurrentWidget(communicationsWidget_);
    else if (currentPage_ == QLatin1String("overview"))
        pageStack_->setCurrentIndex(0);
    else if (isCommunitySection(currentPage_))
        pageStack_->setCurrentIndex(2);
    else
        pageStack_->setCurrentIndex(1);
    // A page shows only its own status: what the former page said goes with it.
    if (statusPage_ != currentPage_)
        setStatus(QString());
    updateActions();
}

QString CloudWorkspaceDialog::listPath() const
{
    // The "users" page reads the team address, whereas the "team" page falls through to the last
    // line and lists assets with scope=team.
    if (currentPage_ == QLatin1String("users"))
        return QStringLiteral("/api/v1/team/");
    if (currentPage_ == QLatin1String("invitations"))
        return QStringLiteral("/api/v1/invitations/");
    if (currentPage_ == QLatin1String("groups"))
        return QStringLiteral("/api/v1/groups/");
    if (currentPage_ == QLatin1String("audit"))
        return QStringLiteral("/api/v1/audit/");
    // Needs grantsAssetId_, which showGrants sets before it switches to this page.
    if (currentPage_ == QLatin1String("grants"))
        return QStringLiteral("/api/v1/assets/%1/grants/").arg(grantsAssetId_);
    if (currentPage_ == QLatin1String("trash"))
        return QStringLiteral("/api/v1/assets/?trash=1");
    // The remaining asset pages send their own key as the scope.
    return QStringLiteral("/api/v1/assets/?scope=%1").arg(currentPage_);
}

void CloudWorkspaceDialog::refreshList(const QString& notice)
{
    // While another request is running the call is dropped together with its notice.
    if (busy_)
        return;
    // Communications, overview and community pages load themselves and return before the list
    // state below is touched.
    if (isCommunicationsPage(currentPage_)) {
        if (communicationsWidget_) {
            communicationsWidget_->openSection(currentPage_);
            communicationsWidget_->refresh();
        }
        return;
    }
    if (currentPage_ == QLatin1String("overview")) {
        refreshOverview();
        return;
    }
    if (isCommunitySection(currentPage_)) {
        communityWidget_->showSection(currentPage_);
        return;
    }
    // The old records and rows go before the request starts, so that no action can apply to a row
    // of the list being replaced.
    items_ = QJsonArray();
    listedPath_.clear();
    contentTable_->setRowCount(0);
    updateActions();

    const bool assetPage = isAssetListPage(currentPage_);
    QString path = listPath();
    // Paths with a query continue it and the others begin one: "/api/v1/team/" becomes
    // "/api/v1/team/?page=1&q=", while "?scope=mine" becomes "?scope=mine&page=1&q=".
    path += path.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    // Encoding keeps a search such as "a&b" in one parameter, as "a%26b". Both values go in with
    // one arg call because the encoded text contains percent signs and digits, which a second call
    // could take for markers.
    path += QStringLiteral("page=%1&q=%2")
                .arg(QString::number(pageNumber_), QString::fromLatin1(QUrl::toPercentEncoding(searchEdit_->text())));
    if (assetPage) {
        path += QStringLiteral("&sort=") + sortCombo_->currentData().toString();
        if (videoPickedCallback_)
            path += QStringLiteral("&kind=video");
    }
    // The worker gets copies of the path and the board, so typing or changing tabs meanwhile does
    // not alter the running request. The path has no category yet; loadList adds it if the board
    // is listed.
    runRequest(
        [client = client_, path, assetPage, board = categoryId_] { return loadList(*client, path, assetPage, board); },
        [this, path, notice](const CloudResponse& response) {
            // Must precede renderList, which chooses its columns by currentPage_ and puts the
            // combo box text into the status line.
            showPage(QString());
            renderList(response.data);
            // The notice is put in front of the status renderList has just written, so it has to
            // come after that call.
            if (!notice.isEmpty())
                setStatus(notice + QStringLiteral(" · ") + statusLabel_->text());
            // The board tab now names the board the list was asked for, or none.
            if (isAssetListPage(currentPage_))
                listedPath_ = categoryId_.isEmpty() ? path : path + QStringLiteral("&category=") + categoryId_;
            watchProcessing();
            if (currentPage_ == QLatin1String("users"))
                refreshPresence();
        });
}

void CloudWorkspaceDialog::applyCategories(const QJsonObject& listData)
{
    // Removing and adding tabs moves the current tab, and those moves must not be signalled as a
    // choice of board.
    const QSignalBlocker blocker(categoryBar_);
    while (categoryBar_->count() > 0)
        categoryBar_->removeTab(0);
    // Tab 0 carries an empty id, which stands for no board filter.
    categoryBar_->setTabData(categoryBar_->addTab(translateCloudTextUtf8("全部资源")), QString());

    const QJsonArray boards = jsonFieldObject(listData, QStringLiteral("boards")).value(QLatin1String("results")).toArray();
    QSet<QString> seen;
    for (const QJsonValue& value : boards) {
        const QJsonObject board = value.toObject();
        const QString id = jsonFieldText(board, QStringLiteral("id"));
        const QString name = jsonFieldText(board, QStringLiteral("name")).trimmed();
        // Entries without a valid id or with a blank name get no tab, and of several with the same
        // id only the first does.
        if (!isCloudUuid(id) || name.isEmpty() || seen.contains(id))
            continue;
        seen.insert(id);
        const int tab = categoryBar_->addTab(name);
        categoryBar_->setTabData(tab, id);
        categoryBar_->setTabToolTip(tab, plainToolTip(boardToolTip(board)));
    }

    // The search starts after tab 0. If the board chosen before is no longer listed, tab 0 stays
    // selected and categoryId_ is emptied below, so the next request asks for all resources.
    int selected = 0;
    for (int tab = 1; tab < categoryBar_->count(); ++tab) {
        if (categoryBar_->tabData(tab).toString() == categoryId_) {
            selected = tab;
            break;
        }
    }
    categoryBar_->setCurrentIndex(selected);
    categoryId_ = categoryBar_->tabData(selected).toString();
    // Depends on the list as received: if every entry was skipped above, the tooltip still says
    // that the service provides the boards.
    categoryBar_->setToolTip(translateCloudTextUtf8(boards.isEmpty() ? "版块暂不可用。" : "版块及权限由云服务提供。"));
}

void CloudWorkspaceDialog::showGrants()
{
    // The selection must be read before refreshList empties items_. With nothing selected the id
    // is not valid and the page stays as it is.
    const QString id = jsonFieldText(selectedItem(), QStringLiteral("id"));
    if (!isCloudUuid(id))
        return;
    // Set before the switch because listPath builds the grants address from it.
    grantsAssetId_ = id;
    showPage(QStringLiteral("grants"));
    // The former number belonged to the list being left; the grants start at their first page.
    pageNumber_ = 1;
    refreshList();
}

} // namespace orvane

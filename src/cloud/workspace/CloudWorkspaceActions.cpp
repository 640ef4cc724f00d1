// Which actions are on offer, the one dispatcher that runs them, the session and own-profile
// actions, pinning and retrying, the action menu and item activation.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudAccount.h"
#include "cloud/CloudAccountDialog.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudDashboardWidget.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "cloud/workspace/PublicLinkButton.h"
#include "cloud/workspace/PublicViewLink.h"
#include "cloud/workspace/WorkspaceForm.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/IsolatedText.h"
#include "model/Prompter.h"
#include "model/ToolTipText.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTableWidget>

namespace orvane {

namespace {

// Compared with QString::size() after trimming, which counts UTF-16 units: 80 passes, 81 is
// refused, and a character outside the basic plane counts as two.
constexpr int kDisplayNameLimit = 80;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// The keys of the action menu in their order; empty entries are group boundaries.
constexpr const char* kMenuKeys[] = {"open",      "preview",       "download",        "package", "",
                                     "details",   "history",       "version",         "",        "edit",
                                     "share",     "publicLink",    "grants",          "pin",     "restore", "retry",
                                     "memberProfile", "assign",    "boards",          "boardAllocation",
                                     "approve",   "reject",        "memberState",     "",        "delete",
                                     "memberDelete"};

// The buttons updateActions() hides while they are disabled. Each key needs a button in
// actionButtons_, because that loop uses the pointer without a null check.
constexpr const char* kBarKeys[] = {"open", "preview", "download", "restore", "memberProfile", "approve", "invite",
                                    "group"};

// What stays on offer while a video is being picked. updateActions() hides and disables the
// buttons of other keys, so a new action is absent from picking until it is added here.
constexpr const char* kPickKeys[] = {"open", "preview", "details", "refresh", "session", "previous", "next"};

// Exact, case-sensitive comparison.
bool oneOf(const QString& key, std::initializer_list<const char*> keys)
{
    for (const char* candidate : keys) {
        if (key == QLatin1String(candidate))
            return true;
    }
    return false;
}

// A page of works rather than of people, codes, groups or records.
bool showsWorks(const QString& page)
{
    // Decided by exclusion: a page name not listed here counts as works, so a new page of people
    // or records has to be added. Communications pages are not covered, and the callers test for
    // them separately.
    return !oneOf(page, {"users", "invitations", "groups", "audit", "grants"});
}

// The text after the last dot of the file name, lower-cased; empty without a dot.
QString fileSuffix(const QString& name)
{
    // "show.VDX" gives "vdx", the lower case that updateActions() compares against.
    const QString file = safeDownloadFileName(name, QString());
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : file.mid(dot + 1).toLower();
}

} // namespace

// Disables the button during a request whatever the caller passes, so callers need not test busy_.
// A key without a button is ignored. `enabled` does not depend on `shown`: a hidden button may be
// enabled, which fillActionMenu() has to allow for.
void CloudWorkspaceDialog::setActionState(const QString& key, bool shown, bool enabled)
{
    QPushButton* button = actionButtons_.value(key);
    if (!button)
        return;
    button->setVisible(shown);
    button->setEnabled(enabled && !busy_);
}

// Recomputes the buttons and labels from the page, the account, the selection and busy_. Three
// passes build on each other: first the state of each action, then the bar hides what cannot be
// used, and last the picking mode removes what does not belong to it. Code that changes one of
// these inputs has to call this again.
void CloudWorkspaceDialog::updateActions()
{
    // An empty map means there are no buttons yet. Once it has entries, those fetched by name
    // below, such as "session", "pin", "edit" and "delete", must exist, since they are used
    // without a null check.
    if (actionButtons_.isEmpty())
        return;
    const CloudAccount account = client_->account();
    const bool signedIn = client_->isLoggedIn();

    if (signedIn) {
        const QString name = account.displayName.isEmpty() ? account.username : account.displayName;
        // The name in its own direction: a right-to-left one never turns the role to its other side.
        accountLabel_->setText(isolatedText(name) + QStringLiteral(" · ")
                               + cloudRoleLabel(account.forumRole, localizeCloudLabel(account.roleLabel)));
    } else {
        accountLabel_->setText(tr8("访客 · 只能浏览公共资源"));
    }
    actionButtons_.value(QStringLiteral("session"))->setText(signedIn ? tr8("退出账号") : tr8("登录账号"));
    // A baseline for buttons that get no state of their own below, such as "refresh" and
    // "session": they depend on busy_ alone.
    for (QPushButton* button : std::as_const(actionButtons_))
        button->setEnabled(!busy_);

    const QString& page = currentPage_;
    const bool communications = isCommunicationsPage(page);
    const bool community = isCommunitySection(page);
    const bool content = !communications && showsWorks(page);
    const bool notTrash = page != QLatin1String("trash");
    const bool users = page == QLatin1String("users");
    const bool groups = page == QLatin1String("groups");
    const bool invitations = page == QLatin1String("invitations");
    const bool grantsPage = page == QLatin1String("grants");
    // A set callback means that the dialog was opened to choose a video for its caller.
    const bool picking = static_cast<bool>(videoPickedCallback_);

    const QJsonObject item = selectedItem();
    const bool selected = !item.isEmpty();
    const QJsonObject permissions = jsonFieldObject(item, u"permissions");
    const QJsonObject version = jsonFieldObject(item, u"current_version");
    // may() reads the permissions inside the record and flag() reads the record itself. With
    // nothing selected both look into an empty object, so the states below test `selected` too.
    const auto may = [&](const char* key) { return jsonFieldBool(permissions, QString::fromLatin1(key)); };
    const auto flag = [&](const char* key) { return jsonFieldBool(item, QString::fromLatin1(key)); };
    const QString status = jsonFieldText(version, u"status");
    const QString kind = jsonFieldText(version, u"kind");
    const bool ready = status == QLatin1String("ready");

    // A preview needs a version that has finished processing, with status "ready"; works in the
    // trash have none on offer.
    setActionState(QStringLiteral("preview"), content,
                   selected && jsonFieldBool(version, u"has_preview") && ready && notTrash);
    // One permission governs three actions: the original file, the package and the version
    // history. The package additionally needs to exist in a ready version.
    const bool download = selected && may("download");
    setActionState(QStringLiteral("download"), content, download);
    setActionState(QStringLiteral("package"), content, download && jsonFieldBool(version, u"has_package") && ready);
    setActionState(QStringLiteral("history"), content, download);
    setActionState(QStringLiteral("upload"), !communications && account.canUpload && notTrash, account.canUpload);

    // Opening needs somewhere to deliver the file, either the pick callback or the project
    // callback, besides the download permission. The branches below then narrow it by kind.
    bool openable = selected && (picking || openProjectCallback_) && notTrash && may("download");
    if (picking) {
        // Picking takes videos, and the folder they are saved to must be an absolute path.
        openable = openable && kind == QLatin1String("video") && QDir::isAbsolutePath(videoFolder_);
    } else {
        const QString suffix = fileSuffix(jsonFieldText(version, u"original_name"));
        // Of the project suffixes, "vd" and "vdx" can be opened; a "zkt" project leaves this
        // disabled, though it can still be downloaded.
        openable = openable && kind == QLatin1String("project")
                   && (suffix == QLatin1String("vd") || suffix == QLatin1String("vdx"));
    }
    setActionState(QStringLiteral("open"), content, openable);
    setActionState(QStringLiteral("version"), content, selected && notTrash && may("upload_version"));
    // The same button serves two pages with different sources of permission: a work carries "edit"
    // among its permissions, a group has "can_edit" on the record itself.
    setActionState(QStringLiteral("edit"), content || groups,
                   selected && ((content && notTrash && may("edit")) || (groups && flag("can_edit"))));
    // Sharing and the list of grants both follow the edit permission and have none of their own.
    const bool share = selected && notTrash && may("edit");
    setActionState(QStringLiteral("share"), content, share);
    setActionState(QStringLiteral("grants"), content, share);

    QPushButton* pin = actionButtons_.value(QStringLiteral("pin"));
    // The caption names what a click will do, the reverse of the present state, as pinSelected()
    // sends the opposite of "is_pinned".
    pin->setText(flag("is_pinned") ? tr8("取消置顶") : tr8("置顶作品"));
    setActionState(QStringLiteral("pin"), content && account.canAssignRoles,
                   selected && notTrash && account.canAssignRoles);
    actionButtons_.value(QStringLiteral("edit"))->setText(groups ? tr8("编辑分享组") : tr8("修改作品"));
    // One button, three meanings: it disables an invitation code, revokes a share or moves a work
    // to the trash, depending on the page.
    actionButtons_.value(QStringLiteral("delete"))
        ->setText(invitations ? tr8("停用邀请码") : grantsPage ? tr8("撤销此分享") : tr8("移入回收站"));
    // Works need their delete permission and must not already be in the trash; for codes and
    // grants a selection is enough at this point.
    setActionState(QStringLiteral("delete"), content || invitations || grantsPage,
                   selected && ((content && notTrash && may("delete")) || invitations || grantsPage));
    // The counterpart of deleting: the same permission, but in the trash.
    setActionState(QStringLiteral("restore"), content, selected && !notTrash && may("delete"));
    setActionState(QStringLiteral("retry"), content,
                   selected && notTrash && may("edit") && status == QLatin1String("failed"));
    // Approving also requires a verified e-mail address; rejecting does not.
    setActionState(QStringLiteral("approve"), users, selected && may("review") && flag("email_verified"));
    setActionState(QStringLiteral("reject"), users, selected && may("review"));
    setActionState(QStringLiteral("assign"), users && account.canAssignRoles,
                   selected && may("assign") && account.canAssignRoles);
    // The two creation actions depend on the account's rights and not on a selection.
    setActionState(QStringLiteral("invite"), invitations, account.canManageUsers);
    setActionState(QStringLiteral("group"), groups, account.canUpload);
    setActionState(QStringLiteral("memberProfile"), users, selected && may("edit_profile"));
    actionButtons_.value(QStringLiteral("memberState"))->setText(flag("is_active") ? tr8("停用账号") : tr8("启用账号"));
    setActionState(QStringLiteral("memberState"), users, selected && may("set_active"));
    setActionState(QStringLiteral("memberDelete"), users, selected && may("delete"));
    setActionState(QStringLiteral("details"), true, selected);
    setActionState(QStringLiteral("boards"), users, selected && may("allocate_boards"));
    setActionState(QStringLiteral("boardAllocation"), users, selected && may("set_board_allocation_permission"));
    setActionState(QStringLiteral("profileCard"), true, signedIn);
    setActionState(QStringLiteral("profile"), true, signedIn);
    // Paging is left out on the communications, overview and community pages.
    const bool pager = !communications && page != QLatin1String("overview") && !community;
    setActionState(QStringLiteral("previous"), pager, pageNumber_ > 1);
    setActionState(QStringLiteral("next"), pager, hasNextPage_);

    sortCombo_->setVisible(content);
    categoryBar_->setVisible(content);
    hintLabel_->setText(picking    ? tr8("选择视频后点击“用于视频采集” · 需要原文件下载权限")
                        : content ? tr8("双击预览或打开工程 · 右键显示可用操作")
                                  : tr8("双击查看详情 · 右键显示可用操作"));

    // The bar shows an action only while it can be used, except the two creation actions on
    // their own pages.
    for (const char* key : kBarKeys) {
        // Reads the states set above, so it has to run after them. isHidden() reports an explicit
        // hide; isVisible() would also be false while the dialog itself is not on screen.
        QPushButton* button = actionButtons_.value(QLatin1String(key));
        if (button->isHidden())
            continue;
        // qstrcmp() returns 0 for equal strings. "invite" and "group" stay visible but greyed on
        // their own pages.
        const bool creation = (invitations && qstrcmp(key, "invite") == 0) || (groups && qstrcmp(key, "group") == 0);
        if (!button->isEnabled() && !creation)
            button->hide();
    }

    if (picking) {
        // Disabled as well as hidden, because fillActionMenu() and activateItem() look at the
        // enabled state.
        for (auto it = actionButtons_.cbegin(); it != actionButtons_.cend(); ++it) {
            bool kept = false;
            for (const char* key : kPickKeys)
                kept = kept || it.key() == QLatin1String(key);
            if (!kept) {
                it.value()->hide();
                it.value()->setEnabled(false);
            }
        }
        // The bar loop has hidden this button if nothing suitable is selected; while picking it
        // stays in sight, greyed until a usable video is chosen.
        actionButtons_.value(QStringLiteral("open"))->show();
        moreActionsButton_->hide();
    }

    if (!selected) {
        selectionSummary_->setText(content ? tr8("选择作品后可预览、打开或下载") : tr8("选择条目后可查看或管理"));
    } else {
        const QString name = jsonFieldText(item, u"title", jsonFieldText(item, u"username", jsonFieldText(item, u"name")));
        selectionSummary_->setText(tr8("已选择：%1").arg(isolatedText(name)));
    }
    moreActionsButton_->setEnabled(!busy_ && selected);
    applyResourceView();
}

// Runs the action of a button or menu key. It does nothing during a request or for an unknown key,
// and it does not repeat the checks of updateActions(), so a handler that needs a precondition
// tests it itself.
void CloudWorkspaceDialog::handleAction(const QString& key)
{
    if (busy_)
        return;
    using Handler = void (*)(CloudWorkspaceDialog&);
    struct Entry {
        const char* key;
        Handler run;
    };
    // The lambdas capture nothing, which lets them convert to plain function pointers. The table
    // can therefore be static and shared between dialogs, and the dialog arrives as an argument.
    static const Entry kDispatch[] = {
        {"refresh",
         [](CloudWorkspaceDialog& d) {
             // An explicit refresh also drops the cached thumbnails and returns to page 1; paging
             // keeps the cache.
             d.thumbnailCache_.clear();
             d.pageNumber_ = 1;
             d.refreshList();
         }},
        {"previous",
         [](CloudWorkspaceDialog& d) {
             // Stays at 1 when already on the first page.
             d.pageNumber_ = std::max(1, d.pageNumber_ - 1);
             d.refreshList();
         }},
        {"next",
         [](CloudWorkspaceDialog& d) {
             ++d.pageNumber_;
             d.refreshList();
         }},
        {"session", [](CloudWorkspaceDialog& d) { d.sessionAction(); }},
        {"profileCard", [](CloudWorkspaceDialog& d) { d.showProfileCard(); }},
        {"boards", [](CloudWorkspaceDialog& d) { d.assignBoards(); }},
        {"boardAllocation", [](CloudWorkspaceDialog& d) { d.setBoardAllocationPermission(); }},
        {"profile", [](CloudWorkspaceDialog& d) { d.editProfile(); }},
        {"upload", [](CloudWorkspaceDialog& d) { d.upload(false); }},
        {"version", [](CloudWorkspaceDialog& d) { d.upload(true); }},
        {"preview", [](CloudWorkspaceDialog& d) { d.preview(); }},
        {"open", [](CloudWorkspaceDialog& d) { d.openCloudProject(); }},
        {"memberProfile", [](CloudWorkspaceDialog& d) { d.editMember(); }},
        {"memberState", [](CloudWorkspaceDialog& d) { d.setMemberActive(); }},
        {"memberDelete", [](CloudWorkspaceDialog& d) { d.deleteMember(); }},
        {"pin", [](CloudWorkspaceDialog& d) { d.pinSelected(); }},
        {"download",
         [](CloudWorkspaceDialog& d) {
             // "download" and "package" use the same record and version; the last argument is what
             // tells them apart.
             const QJsonObject item = d.selectedItem();
             d.downloadVersion(jsonFieldText(item, u"id"), jsonFieldObject(item, u"current_version"), false);
         }},
        {"package",
         [](CloudWorkspaceDialog& d) {
             const QJsonObject item = d.selectedItem();
             d.downloadVersion(jsonFieldText(item, u"id"), jsonFieldObject(item, u"current_version"), true);
         }},
        {"history", [](CloudWorkspaceDialog& d) { d.versionHistory(); }},
        {"edit",
         [](CloudWorkspaceDialog& d) {
             // The edit button is shared, so the page decides whether a group or a work is edited.
             if (d.currentPage_ == QLatin1String("groups"))
                 d.editGroup(false);
             else
                 d.editContent();
         }},
        {"delete", [](CloudWorkspaceDialog& d) { d.deleteOrRestore(false); }},
        {"restore", [](CloudWorkspaceDialog& d) { d.deleteOrRestore(true); }},
        {"share", [](CloudWorkspaceDialog& d) { d.shareContent(); }},
        {"grants", [](CloudWorkspaceDialog& d) { d.showGrants(); }},
        {"approve", [](CloudWorkspaceDialog& d) { d.review(true); }},
        {"reject", [](CloudWorkspaceDialog& d) { d.review(false); }},
        {"assign", [](CloudWorkspaceDialog& d) { d.assignUser(); }},
        {"invite", [](CloudWorkspaceDialog& d) { d.createInvitation(); }},
        {"group", [](CloudWorkspaceDialog& d) { d.editGroup(true); }},
        {"details", [](CloudWorkspaceDialog& d) { d.showDetails(); }},
        {"retry", [](CloudWorkspaceDialog& d) { d.retrySelected(); }},
        {"publicLink", [](CloudWorkspaceDialog& d) { d.copySelectedPublicLink(); }},
    };
    for (const Entry& entry : kDispatch) {
        if (key == QLatin1String(entry.key)) {
            entry.run(*this);
            return;
        }
    }
}

// Signs out when signed in, otherwise opens the account dialog; any result of it other than
// SignedIn leaves the page as it was.
void CloudWorkspaceDialog::sessionAction()
{
    if (client_->isLoggedIn()) {
        // One click away from the pages in use: asked first, as leaving a session should be.
        if (!prompter().confirm(this, tr8("退出账号"), tr8("确定退出当前账号吗？")))
            return;
        // The client drops its session whatever the service answers, so both ends clean up.
        const ResponseCallback reset = [this](const CloudResponse&) { resetAfterSignOut(); };
        runRequest([client = client_] { return client->logout(); }, reset, reset, true);
        return;
    }
    CloudAccountDialog dialog(*client_, prompter(), this);
    if (prompter().runDialog(dialog) != CloudAccountDialog::SignedIn)
        return;
    showPage(QStringLiteral("overview"));
    pageNumber_ = 1;
    refreshList();
}

// Drops what belonged to the account, namely the grants target, the presences, the overview and
// the lists, before the public page is loaded for a visitor.
void CloudWorkspaceDialog::resetAfterSignOut()
{
    grantsAssetId_.clear();
    presenceByUser_.clear();
    overviewData_ = QJsonObject();
    overviewSelection_ = QJsonObject();
    clearLists();
    dashboard_->showMessage(tr8("已退出账号"), tr8("登录后查看个人工作概览。"));
    showPage(QStringLiteral("public"));
    pageNumber_ = 1;
    refreshList();
}

void CloudWorkspaceDialog::editProfile()
{
    const QString title = tr8("个人资料");
    const std::optional<QStringList> values = askFormValues(
        this, title, {tr8("显示昵称")}, {client_->account().displayName}, false, prompter());
    if (!values)
        return;
    // An empty name is accepted; the account label then falls back to the user name, as
    // updateActions() does for an empty display name.
    const QString name = values->value(0).trimmed();
    if (name.size() > kDisplayNameLimit) {
        prompter().warning(this, title, tr8("昵称最多 80 个字符。"));
        return;
    }
    // The form may be answered while another request runs (it can be opened from the overview
    // at any time); the runner would drop the new request without a word.
    if (busy_) {
        setStatus(tr8("请求处理中，请稍候。"));
        return;
    }
    runRequest(
        [client = client_, name] {
            // After a successful save the current user is fetched again, and that reply decides
            // the outcome. A failed save is returned unchanged and skips the fetch.
            const CloudResponse saved =
                client->request("PATCH", QStringLiteral("/api/v1/auth/me/"), QJsonObject{{"display_name", name}});
            return saved.isSuccess() ? client->fetchCurrentUser() : saved;
        },
        [this](const CloudResponse&) {
            updateActions();
            refreshList();
        });
}

void CloudWorkspaceDialog::pinSelected()
{
    const QJsonObject item = selectedItem();
    const QString id = jsonFieldText(item, u"id");
    // Repeats the conditions of the pin button, because this can be reached through handleAction()
    // without them.
    if (!isCloudUuid(id) || !client_->account().canAssignRoles || currentPage_ == QLatin1String("trash"))
        return;
    // Sends the wanted state and not a toggle, so repeating the same request asks for the same
    // result.
    const bool pinned = !jsonFieldBool(item, u"is_pinned");
    runRequest(
        [client = client_, id, pinned] {
            return client->request("POST", QStringLiteral("/api/v1/assets/") + id + QStringLiteral("/pin/"),
                                   QJsonObject{{"pinned", pinned}});
        },
        [this](const CloudResponse&) { refreshList(); });
}

void CloudWorkspaceDialog::retrySelected()
{
    const QString id = jsonFieldText(selectedItem(), u"id");
    // Checks the id, which becomes part of the request path; whether the work failed and may be
    // edited is tested in updateActions().
    if (!isCloudUuid(id))
        return;
    runRequest(
        [client = client_, id] {
            return client->request("POST", QStringLiteral("/api/v1/assets/%1/retry/").arg(id), QJsonObject());
        },
        [this](const CloudResponse&) { refreshList(); });
}

// Empty during a request, on pages that do not show works and in the trash; otherwise
// publicViewLink() decides from the record. fillActionMenu() uses the empty result to leave the
// entry out.
QString CloudWorkspaceDialog::selectedPublicLink() const
{
    const QString& page = currentPage_;
    const bool content = !isCommunicationsPage(page) && showsWorks(page);
    if (busy_ || !content || page == QLatin1String("trash"))
        return {};
    return publicViewLink(selectedItem(), client_->baseUrl());
}

void CloudWorkspaceDialog::copySelectedPublicLink()
{
    // Without a selection nothing happens; a selected work without a link gets an explanation in
    // the status line.
    if (selectedItem().isEmpty())
        return;
    const QString link = selectedPublicLink();
    setStatus(link.isEmpty() ? publicLinkUnavailableText() : copyPublicLink(link));
}

// Builds the menu from the state of the buttons, so updateActions() must have run for the current
// selection. Returns whether an action was added; the caller does not open an empty menu.
bool CloudWorkspaceDialog::fillActionMenu(QMenu& menu)
{
    bool groupHasEntries = false;
    bool any = false;
    for (const char* key : kMenuKeys) {
        // A separator is added after a group that has entries, so empty groups leave no double
        // lines. With "details" as the sole usable action, the first group adds nothing, the
        // second adds "details" and a separator, and that separator is removed at the end.
        if (*key == '\0') {
            if (groupHasEntries)
                menu.addSeparator();
            groupHasEntries = false;
            continue;
        }
        // The menu lists what can be done: the public link only for a work anyone may view.
        if (QLatin1String(key) == QLatin1String("publicLink")) {
            if (selectedPublicLink().isEmpty())
                continue;
            menu.addAction(publicLinkCaption())->setData(QString::fromLatin1(key));
            groupHasEntries = true;
            any = true;
            continue;
        }
        // Enabled alone is not enough: the member actions are enabled by permission keys that
        // asset records share ("delete"), so they are left out wherever they are not shown.
        QPushButton* button = actionButtons_.value(QLatin1String(key));
        if (!button || !button->isEnabled() || button->isHidden())
            continue;
        // The caption is taken from the button, so texts that vary with the page, such as those of
        // "edit" and "delete", match here. The key travels as the action's data for
        // showActionMenu().
        QAction* action = menu.addAction(button->text());
        action->setData(QString::fromLatin1(key));
        groupHasEntries = true;
        any = true;
    }
    // A boundary after the last group would leave a trailing separator.
    const QList<QAction*> actions = menu.actions();
    if (!actions.isEmpty() && actions.last()->isSeparator())
        menu.removeAction(actions.last());
    return any;
}

// The menu runs its own event loop, so a request may have started by the time an entry is chosen;
// handleAction() tests busy_ again for that. Dismissing the menu gives a null action.
void CloudWorkspaceDialog::showActionMenu(const QPoint& globalPosition)
{
    if (busy_ || selectedItem().isEmpty())
        return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("cloudActionMenu"));
    if (!fillActionMenu(menu))
        return;
    if (QAction* chosen = menu.exec(globalPosition))
        handleAction(chosen->data().toString());
}

// Takes the first that is possible: open, preview, then details. The enabled state set by
// updateActions() decides, so while picking, a usable video is opened and not previewed.
void CloudWorkspaceDialog::activateItem()
{
    if (busy_ || selectedItem().isEmpty())
        return;
    if (actionButtons_.value(QStringLiteral("open"))->isEnabled())
        openCloudProject();
    else if (actionButtons_.value(QStringLiteral("preview"))->isEnabled())
        preview();
    else
        showDetails();
}

} // namespace orvane

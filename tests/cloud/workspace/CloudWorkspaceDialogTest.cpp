// The workspace window offscreen against the local test cloud service: its buttons and
// settings, the pages on offer, the list queries and the board tabs.

#include "cloud/workspace/WorkspaceJson.h"
#include "contract/Listing.h"
#include "support/NamedChild.h"
#include "support/TypeAndEnter.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "WorkspaceFixture.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

namespace orvane::test {
namespace {

using Workspace = WorkspaceTest;

// Both ids have to be well-formed UUIDs: the client drops a board whose id is not one, as the
// board tabs test shows with "board-7".
const QString kBoardA = QStringLiteral("7d0f3a52-2a1c-4b8e-9c57-1f0b6f1d2c3a");
const QString kBoardB = QStringLiteral("0e9b6c1d-4f2a-4c3b-8d7e-6a5b4c3d2e1f");

TEST_F(Workspace, IsBuiltWithItsButtonsBarAndStoredChoices)
{
    // The checks after the second open() below go through access() and not through this reference,
    // so they read the dialog opened last.
    CloudWorkspaceDialog& dialog = open();
    QStringList keys;
    for (const QPushButton* button : dialog.findChildren<QPushButton*>()) {
        // "Cloud_" is six characters, so mid(6) leaves the bare key. The match is case-sensitive,
        // which keeps "cloudMoreActions" out of this list although it is a button of the action
        // bar.
        if (button->objectName().startsWith(QLatin1String("Cloud_")))
            keys.push_back(button->objectName().mid(6));
    }
    // findChildren returns the buttons in object tree order, which is of no interest here. With
    // both lists sorted, only a missing, extra or doubled button fails the comparison.
    keys.sort();
    QStringList expected{"profileCard", "profile", "session", "refresh", "upload", "open", "preview", "download",
                         "package", "history", "version", "edit", "share", "grants", "pin", "delete", "restore",
                         "retry", "approve", "reject", "assign", "boards", "boardAllocation", "memberProfile",
                         "memberState", "memberDelete", "invite", "group", "details", "previous", "next"};
    expected.sort();
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(namedChild<QPushButton>(dialog, "Cloud_upload")->property("primary"), QVariant(true));

    QStringList bar;
    auto* layout = qobject_cast<QHBoxLayout*>(namedChild<QWidget>(dialog, "CloudActionBar")->layout());
    ASSERT_NE(layout, nullptr);
    // Unlike the key list above, this one stays unsorted, so it fixes the order of the buttons in
    // the bar. Layout items that hold no widget, such as spacers, give a null widget(), and the
    // cast then skips them.
    for (int i = 0; i < layout->count(); ++i) {
        if (auto* button = qobject_cast<QPushButton*>(layout->itemAt(i)->widget()))
            bar.push_back(button->objectName());
    }
    EXPECT_EQ(bar, (QStringList{"Cloud_open", "Cloud_preview", "Cloud_download", "Cloud_restore",
                                "Cloud_memberProfile", "Cloud_approve", "Cloud_invite", "Cloud_group",
                                "cloudMoreActions"}));

    EXPECT_EQ(access().theme()->currentData().toString(), "dark");
    EXPECT_EQ(access().view()->currentData().toString(), "small");
    auto* timer = namedChild<QTimer>(dialog, "CloudWorkspacePresenceTimer");
    ASSERT_NE(timer, nullptr);
    // The interval is in milliseconds, so this is half a minute. The test only reads the timer's
    // setting and never waits for it to fire.
    EXPECT_EQ(timer->interval(), 30000);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(dialog.windowTitle(), "Orvane 云工作台");
    EXPECT_EQ(dialog.currentPage(), "overview");

    // A stored key that is not among the entries chooses the first entry, not the default.
    QSettings().setValue("cloud/workspaceTheme", "nope");
    // Both keys are written before the next open() because the choices are read from the settings
    // when a dialog is built.
    QSettings().setValue("cloud/resourceView", "nope");
    open();
    EXPECT_EQ(access().theme()->currentData().toString(), "company");
    EXPECT_EQ(access().view()->currentData().toString(), "large");
}

TEST_F(Workspace, APickerListsVideosOnly)
{
    // The argument true opens the workspace as a picker. Signed out it has only the public page,
    // so it starts there.
    CloudWorkspaceDialog& signedOut = open(true);
    EXPECT_EQ(signedOut.windowTitle(), "选择云端视频");
    EXPECT_EQ(signedOut.currentPage(), "public");
    EXPECT_EQ(access().pages(), QStringList{"public"});
    EXPECT_EQ(namedChild<QPushButton>(signedOut, "Cloud_open")->text(), "用于视频采集");
    // Comparing with a one-element list also proves that opening sends a single list request. The
    // scope follows the page, and kind=video is what the picker adds to the usual query.
    EXPECT_EQ(requestsUnder("/api/v1/assets/"), QStringList{"/api/v1/assets/?scope=public&page=1&q=&sort=updated&kind=video"});

    signInWith(manager());
    // This forgets what the signed-out picker and the sign-in sent, so the exact comparison below
    // covers the second picker alone.
    service().clearRequests();
    CloudWorkspaceDialog& signedIn = open(true);
    EXPECT_EQ(signedIn.currentPage(), "all");
    EXPECT_EQ(access().pages(), (QStringList{"public", "all", "mine", "shared", "team"}));
    EXPECT_EQ(requestsUnder("/api/v1/assets/"), QStringList{"/api/v1/assets/?scope=all&page=1&q=&sort=updated&kind=video"});
}

TEST_F(Workspace, OffersThePagesTheAccountMayUse)
{
    open();
    EXPECT_EQ(access().pages(), (QStringList{"overview", "public"}));
    // A page the account is not offered is refused without a message to the caller: the dialog
    // stays where it was.
    dialog_->showPage("mine");
    EXPECT_EQ(dialog_->currentPage(), "overview");
    EXPECT_EQ(access().rail()->count(), 2);
    EXPECT_EQ(access().rail()->item(1)->toolTip(), "公共资源");
    EXPECT_TRUE(access().rail()->item(1)->icon().isNull()); // no painter installed

    signInWith(uploader());
    QStringList painted;
    // The hook is installed after the sign-in, so it records only the names asked for by
    // showPage("mine"). Comparing them with the page list below shows that the icon name is the
    // page key, and that the rail is painted once, in order.
    cloudWorkspaceHooks().paintNamedIcon = [&](const QString& name, const QColor&) {
        painted.push_back(name);
        QPixmap pixmap(4, 4);
        pixmap.fill(Qt::red);
        return QIcon(pixmap);
    };
    dialog_->showPage("mine");
    const QStringList pages = access().pages();
    for (const char* key : {"mine", "shared", "groups", "trash", "audit", "all", "growth"})
        EXPECT_TRUE(pages.contains(key)) << key;
    // These pages need more than an uploader's rights, or are not offered as pages at all; "team",
    // for one, is offered to the manager in the picker test.
    for (const char* key : {"team", "users", "invitations", "grants", "chat", "contacts"})
        EXPECT_FALSE(pages.contains(key)) << key;
    EXPECT_EQ(dialog_->currentPage(), "mine");
    EXPECT_EQ(painted, pages);
    EXPECT_FALSE(access().rail()->item(0)->icon().isNull());
    EXPECT_EQ(access().rail()->currentRow(), pages.indexOf("mine"));
    EXPECT_EQ(namedChild<QLabel>(*dialog_, "CloudPageTitle")->text(), "我的内容");

    // A community section shows the stand-in page until the community page is handed in.
    dialog_->showPage("growth");
    // A QStackedWidget is the parent of its pages, so the stack is reached through the dashboard,
    // one of those pages.
    auto* stack = qobject_cast<QStackedWidget*>(namedChild<QWidget>(*dialog_, "cloudDashboard")->parentWidget());
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->currentIndex(), 2);
    EXPECT_NE(stack->currentWidget()->findChild<QLabel*>("CloudMuted"), nullptr);
    EXPECT_EQ(stack->currentWidget()->findChild<QLabel*>("CloudMuted")->text(), "此功能尚未完成迁移。");
}

// The rail is rebuilt while its own click is being handled: by mouse and by keys, the page
// switches and loads once.
TEST_F(Workspace, ChoosingARailEntrySwitchesAndLoadsThePage)
{
    // Signing in before open() lets the dialog start with the uploader's pages, "mine" among them.
    signInWith(uploader());
    open();
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    QListWidget* rail = access().rail();
    // The row is looked up anew for each click, since the rail's entries are rebuilt in between.
    // visualItemRect answers in viewport coordinates, so the click goes to the viewport and not to
    // the list widget. A failed ASSERT_GE leaves only this lambda, not the test.
    const auto click = [&](const char* key) {
        const int row = static_cast<int>(access().pages().indexOf(key));
        ASSERT_GE(row, 0) << key;
        const QRect area = rail->visualItemRect(rail->item(row));
        QTest::mouseClick(rail->viewport(), Qt::LeftButton, {}, area.center());
        settle();
    };
    service().clearRequests();
    click("mine");
    EXPECT_EQ(dialog_->currentPage(), "mine");
    EXPECT_EQ(rail->currentRow(), access().pages().indexOf("mine"));
    click("public");
    EXPECT_EQ(dialog_->currentPage(), "public");
    // The exact list is what proves "once": a rebuild that selected the row again and loaded the
    // page a second time would add an entry.
    EXPECT_EQ(requestsUnder("/api/v1/assets/"),
              (QStringList{"/api/v1/assets/?scope=mine&page=1&q=&sort=updated",
                           "/api/v1/assets/?scope=public&page=1&q=&sort=updated"}));
    rail->setFocus();
    // "overview" sits directly above "public", so one step up reaches it.
    QTest::keyClick(rail, Qt::Key_Up);
    settle();
    EXPECT_EQ(dialog_->currentPage(), "overview");
}

TEST_F(Workspace, ListQueriesCarryPageSearchSortAndBoard)
{
    signInWith(manager());
    addBoard(service().server(), kBoardA, "A", true);
    open();
    service().clearRequests();

    // Each visit leaves its own request behind: the trash asks with trash=1 in place of a scope,
    // and the users page asks the team address, without a sort.
    choosePage("trash");
    choosePage("users");
    choosePage("mine");
    access().search()->setText("灯 A");
    access().sort()->setCurrentIndex(access().sort()->findData("newest"));
    settle();
    // The page number is set after the search and sort changes have settled, so that the refresh
    // is what carries page 2 together with both.
    access().setPageNumber(2);
    dialog_->refreshList();
    settle();
    access().search()->setText("a b&c");
    access().setPageNumber(1);
    dialog_->refreshList();
    settle();
    EXPECT_EQ(requestsUnder("/api/v1/assets/").first(), "/api/v1/assets/?trash=1&page=1&q=&sort=updated");
    EXPECT_EQ(requestsUnder("/api/v1/team/"), QStringList{"/api/v1/team/?page=1&q="});
    // The search text is percent-encoded as UTF-8: 灯 becomes %E7%81%AF and the space %20. The
    // check uses contains() because the changes above may send list requests of their own.
    EXPECT_TRUE(requestsUnder("/api/v1/assets/?scope=mine").contains("/api/v1/assets/?scope=mine&page=2&q=%E7%81%AF%20A&sort=newest"))
        << requestsUnder("/api/v1/assets/").join(' ').toStdString();
    // The ampersand has to travel as %26. Sent bare it would end the q parameter, and the service
    // would search for "a b" only.
    EXPECT_EQ(requestsUnder("/api/v1/assets/").last(), "/api/v1/assets/?scope=mine&page=1&q=a%20b%26c&sort=newest");
    // Every list request of an asset page asks for the boards the account may view.
    EXPECT_TRUE(requestsUnder("/api/v1/resource-categories/").contains("/api/v1/resource-categories/?permission=view"));

    // A board the service lists filters the list; one it no longer lists is never sent.
    service().clearRequests();
    // Tab 0 stands for all boards, so index 1 is the one board added above.
    access().boards()->setCurrentIndex(1);
    settle();
    EXPECT_EQ(access().categoryId(), kBoardA);
    EXPECT_EQ(requestsUnder("/api/v1/assets/").last(),
              "/api/v1/assets/?scope=mine&page=1&q=a%20b%26c&sort=newest&category=" + kBoardA);
    // The board vanishes while its tab is still chosen. The refresh has to notice this, drop the
    // category from the query and fall back to the tab for all boards, the only one left.
    removeBoard(service().server(), kBoardA);
    dialog_->refreshList();
    settle();
    EXPECT_EQ(requestsUnder("/api/v1/assets/").last(), "/api/v1/assets/?scope=mine&page=1&q=a%20b%26c&sort=newest");
    EXPECT_EQ(access().categoryId(), "");
    EXPECT_EQ(access().boards()->count(), 1);
}

// Whatever is typed into the search travels in the query and is searched as typed, also texts
// that would be tricks in a path.
TEST_F(Workspace, SearchTextsReachTheServiceAsTyped)
{
    QJsonArray assets;
    for (const char* title : {"x..y", "等待...", "a/b 灯", "样例 1", "other"})
        assets.push_back(QJsonObject{{"title", title}});
    storeAssets("public", assets);
    open();
    choosePage("public");
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));

    struct Case {
        QString typed;
        QStringList listed;
    };
    // The dots match as plain text: ".." finds "x..y" and also "等待...", whose three dots contain
    // two. "%2e%2e" must find nothing; decoded once too often it would turn into ".." and list
    // both.
    const Case cases[] = {
        {"x..y", {"x..y"}},
        {"...", {"等待..."}},
        {"..", {"x..y", "等待..."}},
        {"../..", {}},
        {"%2e%2e", {}},
        {"a\\..\\b", {}},
        {"a/b", {"a/b 灯"}},
        {"样例", {"样例 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        service().clearRequests();
        typeAndPressEnter(*access().search(), c.typed);
        settle();
        const QStringList sent = requestsUnder("/api/v1/assets/");
        ASSERT_EQ(sent.size(), 1) << access().status()->text().toStdString();
        // section('?', 1) keeps what follows the first question mark, and FullyDecoded undoes the
        // percent-encoding, so the comparison is with the very text typed.
        EXPECT_EQ(QUrlQuery(sent[0].section('?', 1)).queryItemValue("q", QUrl::FullyDecoded), c.typed);
        QStringList listed;
        for (const QJsonValue& item : dialog_->items())
            listed.push_back(item.toObject().value("title").toString());
        EXPECT_EQ(listed, c.listed);
        EXPECT_NE(access().status()->text(), "无效的云端接口路径。");
    }
    EXPECT_TRUE(prompter_.messages.empty());
}

// The service's asset lists answer as the workspace's queries expect.
TEST_F(Workspace, TheServiceListsFilterSortAndPage)
{
    CloudServerBridge& server = service().server();
    addBoard(server, kBoardA, "A", true);
    addBoard(server, kBoardB, "B", true);
    // Starting a day back keeps the creation times in the past, even with the offsets of a few
    // seconds added below.
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
    // Stores one public work with a single version. The kind is set on that version, and the kind
    // filter below goes by it; created is an offset in seconds from start, which fixes the order
    // of the lists.
    const auto asset = [&](const QString& title, const char* kind, const QString& board, int created) {
        SeedWork work;
        work.title = title;
        work.boardId = board;
        work.createdAt = start.addSecs(created);
        SeedVersion version;
        version.kind = QString::fromLatin1(kind);
        work.versions = {version};
        storeWork("public", work);
    };
    asset("灯 A1", "video", kBoardA, 2);
    asset("灯 B", "video", kBoardB, 3);
    asset("other", "project", kBoardA, 1);
    asset("灯 A2", "project", kBoardA, 4);
    // Older works, off the boards, fill the first page (of the service's size) and start a second.
    QStringList first{"灯 A2", "灯 B", "灯 A1", "other"};
    QStringList second;
    const int total = static_cast<int>(server::kPageSize) + 2;
    // The four works above have offsets 4 to 1 and the fillers 0, -1, -2 and so on, so the
    // newest-first order is the order of insertion. With a page size of 10, for example, six
    // fillers would complete the first page and two would start the second.
    for (int i = 0; first.size() + second.size() < total; ++i) {
        const QString title = QStringLiteral("filler %1").arg(i, 2, 10, QLatin1Char('0'));
        asset(title, "image", {}, -i);
        (first.size() < server::kPageSize ? first : second).push_back(title);
    }
    const QString count = '#' + QString::number(total);
    // Packs a reply into one string of titles, count, whether a next page exists, and status, so
    // that one comparison checks them all. Two hits on a single page read "灯 A2|灯 A1#2#end#200".
    const auto titles = [&](const QString& query) {
        const CloudResponse reply = client_->request("GET", "/api/v1/assets/?scope=public&" + query);
        QStringList found;
        for (const QJsonValue& record : reply.data.value("results").toArray())
            found.push_back(record.toObject().value("title").toString());
        return found.join('|') + '#' + jsonFieldText(reply.data, u"count") + '#'
               + (jsonFieldText(reply.data, u"next").isEmpty() ? "end" : "more") + '#' + QString::number(reply.status);
    };
    EXPECT_EQ(titles("page=1&q=&sort=updated"), first.join('|') + count + "#more#200");
    EXPECT_EQ(titles("page=2&q=&sort=updated"), second.join('|') + count + "#end#200");
    // A page past the last one is answered with 404 and carries neither titles nor a count, which
    // leaves both places in the string empty.
    EXPECT_EQ(titles("page=3&q=&sort=updated"), "##end#404");
    // The lower-case "a" still finds "A1" and "A2", so the search ignores case; "灯 B" lacks the
    // letter and drops out.
    EXPECT_EQ(titles("page=1&q=%E7%81%AF%20a&sort=newest"), "灯 A2|灯 A1#2#end#200");
    EXPECT_EQ(titles("page=1&q=&sort=oldest&kind=video"), "灯 A1|灯 B#2#end#200");
    // "other" sorts before the titles that begin with 灯, and the count is that of the filtered
    // list, not of all works.
    EXPECT_EQ(titles("page=1&q=&sort=title&category=" + kBoardA), "other|灯 A1|灯 A2#3#end#200");
    // Signed out, only the public list answers.
    EXPECT_EQ(client_->request("GET", "/api/v1/assets/?scope=mine&page=1").status, 401);
}

TEST_F(Workspace, BoardsBecomeTabsAndAFailingBoardRequestStillLists)
{
    signInWith(uploader());
    // Each field tests one reading rule: the name is trimmed to "B", and "edit" given as text does
    // not count as granted, so the tooltip below names only view and download, then the moderator
    // role and the closed state.
    const QJsonObject boardB{{"id", kBoardB},
                             {"name", " B "},
                             {"permissions", QJsonObject{{"view", true}, {"download", true}, {"edit", "true"}}},
                             {"can_moderate", true},
                             {"is_active", false}};
    // Records the service never sends (an id that is no UUID, a blank name, a flag as text, an id
    // twice): the client keeps what it can read.
    service().addFault(CloudFault::on("GET", "/api/v1/resource-categories/")
                           .withJsonFields({{"results", QJsonArray{QJsonObject{{"id", "board-7"}, {"name", "not a uuid"}},
                                                                   QJsonObject{{"id", kBoardA}, {"name", "  "}}, boardB,
                                                                   QJsonObject{{"id", kBoardB}, {"name", "again"}}}}})
                           .times(-1));
    storeAssets("mine", QJsonArray{QJsonObject{{"id", kBoardA}, {"title", "x"}}});
    open();
    choosePage("mine");
    QTabBar* tabs = access().boards();
    // Of the four records only one becomes a tab, next to the one for all boards. The malformed id
    // and the blank name are dropped, and for the repeated id the first record wins, so the tab
    // reads "B" and not "again".
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "全部资源");
    EXPECT_EQ(tabs->tabText(1), "B");
    EXPECT_EQ(tabs->tabToolTip(1), "查看 / 下载 · 负责版块 · 已关闭");
    EXPECT_EQ(tabs->toolTip(), "版块及权限由云服务提供。");

    // The earlier fault is cleared first so that it cannot answer in place of the 500.
    service().clearFaults();
    service().addFault(CloudFault::on("GET", "/api/v1/resource-categories/").answer(500, "{}"));
    dialog_->refreshList();
    settle();
    EXPECT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->tabText(0), "全部资源");
    EXPECT_EQ(tabs->toolTip(), "版块暂不可用。");
    // The boards are only an aid to filtering: when their request fails, the assets are still
    // listed, and the failure shows in the tab bar's tooltip instead of a message box.
    EXPECT_EQ(dialog_->items().size(), 1);
    EXPECT_TRUE(prompter_.messages.empty());
}

} // namespace
} // namespace orvane::test

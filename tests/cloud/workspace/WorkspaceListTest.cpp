// One page of each list rendered into the table and the gallery, and the selection.

#include "WorkspaceFixture.h"
#include "support/VisualOrder.h"
#include "support/cloud/ServerSeedsTeam.h"

#include <QHeaderView>
#include <QTextDocument>

namespace orvane::test {
namespace {

// Checks what the workspace dialog shows for one page of each list: cell texts, visible columns,
// gallery cards, status line and selected record. The fixture signs in and opens the dialog before
// each test. Many checks then hand a made-up reply straight to renderList(), while the grants and
// stored-title checks seed the test service and let the dialog load the page itself. The page has
// to be chosen before rendering, because columns and status text follow the current page and the
// reply does not name it.
class WorkspaceList : public WorkspaceTest {
protected:
    void SetUp() override
    {
        WorkspaceTest::SetUp();
        // The account id is kept because tests seed works and share groups that belong to this
        // viewer. Signing in comes before open(), so the dialog starts with the account in place.
        viewer_ = signInWith(manager());
        open();
    }

    qint64 viewer_ = 0;

    // Renders `data` on `page` as a list reply would.
    void render(const char* page, const QJsonObject& data)
    {
        dialog_->showPage(QString::fromLatin1(page));
        // A failed ASSERT leaves only render(); the calling test goes on with its own checks.
        ASSERT_EQ(dialog_->currentPage(), page);
        dialog_->renderList(data);
    }

    QString cell(int row, int column) const
    {
        const QTableWidgetItem* item = access().table()->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    CloudWorkspaceTestAccess access() const { return CloudWorkspaceTestAccess(*dialog_); }

    QList<int> visibleColumns() const
    {
        QList<int> columns;
        for (int column = 0; column < 7; ++column) {
            // Columns are reported counting from 1, so hiding indexes 5 and 6 gives 1 to 5.
            if (!access().table()->isColumnHidden(column))
                columns.push_back(column + 1);
        }
        return columns;
    }
};

TEST_F(WorkspaceList, CountsPagesAndTheNextPage)
{
    // A reply with neither results nor count is an empty page without a next one.
    render("mine", {});
    EXPECT_EQ(access().table()->rowCount(), 0);
    EXPECT_EQ(access().status()->text(), "第 1 页 · 共 0 项 · 我的内容");
    EXPECT_FALSE(dialog_->hasNextPage());

    QJsonArray twenty;
    for (int i = 0; i < 20; ++i)
        twenty.append(QJsonObject{{"id", QString::number(i)}, {"title", "t"}});
    struct Case {
        QJsonValue count;
        QJsonValue next;
        int shownCount;
        bool hasNext;
    };
    // A count is taken only as a whole number: "57" and 2.5 fall back to the 20 rows received. A
    // next that is null, empty or absent means the last page, while other values, even the number
    // 0, announce another page.
    for (const Case& c : {Case{57, QJsonValue::Null, 57, false}, Case{57, "", 57, false}, Case{57, "?page=2", 57, true},
                          Case{"57", QJsonValue::Undefined, 20, false}, Case{2.5, 0, 20, true}}) {
        QJsonObject data{{"results", twenty}, {"count", c.count}};
        // Undefined stands for an absent key, so the field is left out of the reply altogether.
        if (!c.next.isUndefined())
            data.insert("next", c.next);
        render("mine", data);
        EXPECT_EQ(dialog_->itemCount(), c.shownCount);
        EXPECT_EQ(dialog_->hasNextPage(), c.hasNext) << c.next.toString().toStdString();
        EXPECT_EQ(access().status()->text(), QStringLiteral("第 1 页 · 共 %1 项 · 我的内容").arg(c.shownCount));
    }
}

TEST_F(WorkspaceList, AssetRowsAndCards)
{
    // The display name is null here, so the owner column has to fall back to the username,
    // "alice". The title carries markup to show that it is treated as text.
    const QJsonObject withVersion{
        {"id", "a1"},
        {"title", "<b>x</b>"},
        {"description", "d"},
        {"owner", QJsonObject{{"username", "alice"}, {"display_name", QJsonValue::Null}}},
        {"public_preview", true},
        {"permissions", QJsonObject{{"download", true}}},
        {"current_version", QJsonObject{{"id", "v1"}, {"number", 3}, {"kind", "video"}, {"status", "ready"},
                                        {"byte_size", 1536}}}};
    // Permissions count only as a JSON true: "true" and 1 grant nothing, and the row reads as
    // preview only.
    const QJsonObject bare{{"id", "a2"},
                           {"title", "plain"},
                           {"owner", QJsonObject{{"username", "bob"}, {"display_name", "Bob"}}},
                           {"permissions", QJsonObject{{"download", "true"}, {"edit", 1}, {"delete", false}}}};
    // 2.5 is no whole byte count, so the size column reads 0 B, with nothing before the slash
    // because the version has no number.
    const QJsonObject all{{"id", "a3"},
                          {"permissions", QJsonObject{{"download", true}, {"edit", true}, {"delete", true}}},
                          {"current_version", QJsonObject{{"byte_size", 2.5}}}};
    render("mine", QJsonObject{{"results", QJsonArray{withVersion, bare, all}}});
    ASSERT_EQ(access().table()->rowCount(), 3);
    EXPECT_EQ(visibleColumns(), (QList<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(access().table()->horizontalHeaderItem(0)->text(), "名称");
    const QStringList first{"<b>x</b>", "视频", "alice", "可播放", "是", "3 / 1.5 KB", "下载 "};
    const QStringList second{"plain", "", "Bob", "", "否", " / 0 B", "仅预览"};
    // Three permissions give four words: sharing shows although the record names no such
    // permission. The words carry their own trailing space, which is why the first row ends in
    // one.
    const QStringList third{"", "", "", "", "否", " / 0 B", "下载 编辑 分享 删除"};
    for (int column = 0; column < 7; ++column) {
        EXPECT_EQ(cell(0, column), first[column]) << column;
        EXPECT_EQ(cell(1, column), second[column]) << column;
        EXPECT_EQ(cell(2, column), third[column]) << column;
    }

    QListWidget* gallery = access().gallery();
    ASSERT_EQ(gallery->count(), 3);
    EXPECT_EQ(gallery->item(0)->text(), "<b>x</b>");
    // The card carries the whole record, not just its id, so a selection can be answered from it.
    EXPECT_EQ(gallery->item(0)->data(Qt::UserRole).toJsonObject(), withVersion);
    QTextDocument shown;
    // Tooltips are rendered as rich text. Reading this one back as a document shows that the
    // title's tags were escaped and appear as typed.
    shown.setHtml(gallery->item(0)->toolTip());
    EXPECT_EQ(shown.toPlainText(), "<b>x</b>\nd");
    EXPECT_EQ(gallery->item(1)->toolTip(), "plain\n");

    // Nothing is selected after a render; a selected row is the record.
    EXPECT_TRUE(dialog_->selectedItem().isEmpty());
    // Table and gallery share one selection in both directions: choosing row 1 moves the gallery,
    // and choosing card 2 changes the selected record.
    access().table()->selectRow(1);
    EXPECT_EQ(dialog_->selectedItem(), bare);
    EXPECT_EQ(gallery->currentRow(), 1);
    gallery->setCurrentRow(2);
    EXPECT_EQ(dialog_->selectedItem(), all);
}

TEST_F(WorkspaceList, TeamListsShowTheirOwnColumns)
{
    // The two accounts differ in what they leave out. A null manager reads as unspecified while an
    // empty one stays blank, and a missing display name leaves "alice / " with its separator.
    render("users", QJsonObject{{"results", QJsonArray{
        QJsonObject{{"id", 4}, {"username", "alice"}, {"manager_username", QJsonValue::Null},
                    {"email_verified", true}, {"approval", "pending"}, {"role_label", "Team leader"}},
        QJsonObject{{"id", 5}, {"username", "bob"}, {"display_name", "Bob"}, {"manager_username", ""},
                    {"forum_role", "member"}}}}});
    EXPECT_EQ(visibleColumns(), (QList<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(cell(0, 0), "alice / ");
    EXPECT_EQ(cell(0, 1), "会员");
    EXPECT_EQ(cell(0, 3), "未指定");
    EXPECT_EQ(cell(0, 4), "是");
    EXPECT_EQ(cell(0, 5), "待审核");
    EXPECT_EQ(cell(1, 0), "bob / Bob");
    EXPECT_EQ(cell(1, 1), "会员"); // a known role key has its own word
    EXPECT_EQ(cell(1, 3), "");
    // Accounts make no gallery cards, unlike works.
    EXPECT_EQ(access().gallery()->count(), 0);

    render("invitations", QJsonObject{{"results", QJsonArray{QJsonObject{
        {"prefix", "AB12"}, {"active", true}, {"uses", 2}, {"max_uses", 10}, {"expires_at", "2030-01-01"}}}}});
    EXPECT_EQ(visibleColumns(), (QList<int>{1, 2, 3, 4, 5}));
    // The sixth column is hidden on this page, yet its cell exists and is blank.
    EXPECT_EQ(QStringList({cell(0, 0), cell(0, 1), cell(0, 2), cell(0, 3), cell(0, 4), cell(0, 5)}),
              (QStringList{"AB12", "可使用", "2", "10", "2030-01-01", ""}));

    render("groups", QJsonObject{{"results", QJsonArray{QJsonObject{
        {"name", "g"}, {"can_edit", false}, {"members", QJsonArray{"a", 3, "b"}}}}}});
    EXPECT_EQ(visibleColumns(), (QList<int>{1, 2, 3}));
    EXPECT_EQ(cell(0, 1), "我加入的");
    // The number 3 is no name: it becomes an empty text but keeps its place between the commas.
    EXPECT_EQ(cell(0, 2), "a, , b");

    render("audit", QJsonObject{{"results", QJsonArray{QJsonObject{
        {"action", "delete"}, {"actor", "alice"}, {"target", "t"}, {"created_at", "now"}}}}});
    EXPECT_EQ(visibleColumns(), (QList<int>{1, 2, 3, 4}));
    EXPECT_EQ(cell(0, 3), "now");

    dialog_->showPage("overview");
    const QString asset = QStringLiteral("7d0f3a52-2a1c-4b8e-9c57-1f0b6f1d2c3a");
    CloudServerBridge& server = service().server();
    addSharedWork(server, viewer_, asset, "shared");
    CloudServiceUser carol;
    carol.username = "carol";
    // Each grant names either a group or a user, with 0 for the other. The group's grant is made
    // with true and shows 是 in the third column, the user's shows 否.
    const QString crewGrant =
        QString::number(addGrant(server, asset, 0, addShareGroup(server, viewer_, "crew"), true));
    const QString carolGrant = QString::number(addGrant(server, asset, service().addUser(carol), 0));
    storeAssets("mine", QJsonArray{QJsonObject{{"id", asset}, {"title", "shared"}}});
    choosePage("mine");
    // showGrants() works on the selected row, so the asset has to be selected first.
    access().table()->selectRow(0);
    dialog_->showGrants();
    settle();
    EXPECT_EQ(dialog_->currentPage(), "grants");
    EXPECT_TRUE(requestsUnder("/api/v1/assets/" + asset + "/grants/").contains(
        "/api/v1/assets/" + asset + "/grants/?page=1&q="));
    EXPECT_EQ(visibleColumns(), (QList<int>{1, 2, 3, 4}));
    EXPECT_EQ(QStringList({cell(0, 0), cell(0, 1), cell(0, 2), cell(0, 3)}), (QStringList{"crew", "分享组", "是", crewGrant}));
    EXPECT_EQ(QStringList({cell(1, 0), cell(1, 1), cell(1, 2), cell(1, 3)}), (QStringList{"carol", "用户", "否", carolGrant}));
    // A row without an asset id opens no grants page.
    access().table()->selectRow(0);
    dialog_->showGrants();
    EXPECT_EQ(dialog_->currentPage(), "grants");
    // Still one request: the second call started from a grant row and asked the service for
    // nothing.
    EXPECT_EQ(requestsUnder("/api/v1/assets/" + asset + "/grants/").size(), 1);
}

// Stored texts in the lists: a right-to-left one laid out right to left (its "!" at its left),
// and a direction mark left open in one (an override, stored before such marks were refused) ending
// with it instead of turning the words after it around ("gnp.exe" never reads "exe.png").
TEST_F(WorkspaceList, StoredTextsKeepTheirOwnDirectionAndTheirMarksToThemselves)
{
    const QString title = QStringLiteral("שלום עולם!");
    const QString owner = QStringLiteral("דנה!");
    // The owner's name is changed through the service, so the list receives it as stored data, as
    // it does the title.
    ASSERT_TRUE(client_->request("PATCH", "/api/v1/auth/me/", QJsonObject{{"display_name", owner}}).isSuccess());
    SeedWork work;
    work.title = title;
    storeWork("mine", work);
    choosePage("mine");
    ASSERT_EQ(access().table()->rowCount(), 1);
    EXPECT_TRUE(laidOutBefore(cell(0, 0), "!", "ש")) << cell(0, 0).toStdString();
    EXPECT_TRUE(laidOutBefore(cell(0, 2), "!", "ד")) << cell(0, 2).toStdString();
    EXPECT_TRUE(laidOutBefore(access().gallery()->item(0)->text(), "!", "ש"));
    access().table()->selectRow(0);
    const QString summary = access().summary()->text();
    EXPECT_TRUE(laidOutBefore(summary, "!", "ש")) << summary.toStdString();
    EXPECT_TRUE(laidOutBefore(summary, "已", "ש")) << "the program's words stay before the title";

    const QString open = QStringLiteral("mallory\u202E");
    // Username and display name share one cell, so a mark left open in the first could reach the
    // second.
    render("users", QJsonObject{{"results", QJsonArray{QJsonObject{
        {"id", 4}, {"username", open}, {"display_name", "gnp.exe"}}}}});
    EXPECT_TRUE(laidOutBefore(cell(0, 0), "g", "x")) << "the name after the override reads as it is";
    EXPECT_TRUE(laidOutBefore(cell(0, 0), "/", "g"));
    // Joined member names carry the same risk from one name to the next.
    render("groups", QJsonObject{{"results", QJsonArray{QJsonObject{
        {"name", "g"}, {"can_edit", false}, {"members", QJsonArray{open, "gnp.exe"}}}}}});
    EXPECT_TRUE(laidOutBefore(cell(0, 2), "g", "x")) << cell(0, 2).toStdString();

    // Texts without such letters or marks stay as they were, byte for byte.
    render("users", QJsonObject{{"results", QJsonArray{QJsonObject{{"id", 5}, {"username", "bob"}, {"display_name", "Bob"}}}}});
    // The exact comparison also fails if invisible direction marks were added to plain names.
    EXPECT_EQ(cell(0, 0), "bob / Bob");
}

TEST_F(WorkspaceList, TheSelectionFollowsThePage)
{
    render("mine", QJsonObject{{"results", QJsonArray{QJsonObject{{"id", "a"}}}}});
    access().table()->setCurrentCell(0, 0);
    EXPECT_FALSE(dialog_->selectedItem().isEmpty());
    // The row chosen on "mine" must not stay the selected record on a page that did not list it.
    dialog_->showPage("growth");
    EXPECT_TRUE(dialog_->selectedItem().isEmpty());
    dialog_->showPage("overview");
    EXPECT_TRUE(dialog_->selectedItem().isEmpty());
}

} // namespace
} // namespace orvane::test

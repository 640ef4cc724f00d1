// Which actions the workspace offers for a page, a record and an account; the dispatcher with
// its session, profile, pin and retry actions; the action menu and item activation.

#include "support/NamedChild.h"
#include "support/VisualOrder.h"
#include "WorkspaceFixture.h"
#include "support/cloud/ServerSeedsTeam.h"

#include "contract/assets/Derivations.h"
#include "model/InterfaceLanguage.h"
#include "store/Store.h"
#include "support/cloud/ServerSeedsContent.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>

#include <optional>

namespace orvane::test {
namespace {

// Both ids have the form of a UUID, which the asset actions depend on: the pin test lists a work
// with the id "42" and expects no request.
const QString kAsset = QStringLiteral("5b8e2d1c-3a4f-4e6b-9c7d-8e9f0a1b2c3d");
const QString kVersion = QStringLiteral("6c9f3e2d-4b5a-4f7c-8d8e-9fa0b1c2d3e4");

// An asset with a current version; `version` and `permissions` go in as they are.
QJsonObject asset(const QJsonObject& permissions, const QJsonObject& version = {}, const QJsonObject& extra = {})
{
    // `extra` is the base and the four fixed keys are written over it. An "id" given in `extra`
    // would be lost, which is why the pin test inserts its own id after this call.
    QJsonObject record = extra;
    record.insert("id", kAsset);
    record.insert("title", "灯光秀");
    record.insert("permissions", permissions);
    record.insert("current_version", version);
    return record;
}

// A version that satisfies every condition for opening, previewing and fetching the package. Both
// "kind" and the suffix of `originalName` matter for opening, so the cases vary one of them at a
// time.
QJsonObject projectVersion(const QString& originalName = "show.vdx")
{
    return QJsonObject{{"id", kVersion}, {"kind", "project"}, {"original_name", originalName}, {"status", "ready"},
                       {"has_preview", true}, {"has_package", true}};
}

// Writes real JSON booleans. Permissions given as the text "true" or the number 1 have to be built
// by hand, as one availability case does.
QJsonObject allowed(std::initializer_list<const char*> keys)
{
    QJsonObject permissions;
    for (const char* key : keys)
        permissions.insert(QLatin1String(key), true);
    return permissions;
}

// The action keys of the dialog.
const QStringList kKeys{"profileCard", "profile", "session", "refresh", "upload", "open", "preview", "download",
                        "package", "history", "version", "edit", "share", "grants", "pin", "delete", "restore",
                        "retry", "approve", "reject", "assign", "boards", "boardAllocation", "memberProfile",
                        "memberState", "memberDelete", "invite", "group", "details", "previous", "next"};

// Brings a dialog to a known page, record and account. The usual order is store(), restart(),
// showSelected(): the answers must be in place before the page loads, and the grants page needs
// the viewer that restart() signs in.
class WorkspaceActions : public WorkspaceTest {
protected:
    // Set by restart(), 0 when it signs nobody in. Tests that call signInWith() themselves leave
    // it unchanged.
    qint64 viewer_ = 0;

    // Stores `record` as the only entry of `page`'s list (twice with a next page).
    void store(const QString& page, const QJsonObject& record, bool nextPage = false)
    {
        // An empty record leaves the list empty, which is how the cases without a selection are
        // made.
        QJsonArray records;
        if (!record.isEmpty())
            records.append(record);
        // The same record twice with a page size of 1 puts the second copy on page two, and that
        // is what enables "next".
        if (nextPage)
            records.append(record);
        // The lists answer these records, whoever signs in.
        if (page == "users")
            answerListWith(service(), "/api/v1/team/", records);
        else if (page == "invitations" || page == "groups")
            answerListWith(service(), "/api/v1/" + page + "/", records);
        else if (page == "grants")
            answerListWith(service(), "/api/v1/assets/" + kAsset + "/grants/", records);
        else
            listWorksAs(service(), page, records, nextPage ? 1 : 20);
    }

    // Shows `page` with its first record selected; the grants page is reached from "mine".
    void showSelected(const QString& page, bool select)
    {
        // There is no direct way in: the path goes through a work on "mine" that grants "edit",
        // and its "grants" action opens the page. This replaces the "mine" list but leaves the
        // grants list that store() set under its own path.
        if (page == "grants") {
            // The server answers the grants of a work its viewer may edit.
            addSharedWork(service().server(), viewer_, kAsset, "灯光秀");
            store("mine", asset(allowed({"edit"})));
            choosePage("mine");
            access().table()->selectRow(0);
            dialog_->handleAction("grants");
            settle();
        } else if (dialog_->currentPage() != page) {
            // Skipped when the dialog already stands on the page, so the page is not chosen a
            // second time.
            choosePage(page);
        }
        // ASSERT returns from this helper alone; the calling test goes on and reports its own
        // checks as well.
        ASSERT_EQ(dialog_->currentPage(), page);
        if (select)
            access().table()->selectRow(0);
    }

    // Finds a button by action key through its object name. "more" is no action and has its own
    // accessor. An unknown key gives null, so the table test asserts the pointer before using it.
    QPushButton* button(const QString& key)
    {
        if (key == "more")
            return access().more();
        return dialog_->findChild<QPushButton*>("Cloud_" + key);
    }

    // A fresh client and dialog: signed in with `account` unless it is empty.
    void restart(const std::optional<QJsonObject>& account, const Options& options = {})
    {
        // The order matters: the dialog that uses the old client goes first, then background work
        // is waited for, and then the client is replaced. Otherwise a late task could run into the
        // next case.
        dialog_.reset();
        QThreadPool::globalInstance()->waitForDone();
        client_ = std::shared_ptr<CloudClient>(makeClient());
        // An absent account means signed out; an account that is an empty JSON object still signs
        // in, without permissions.
        viewer_ = account ? signInWith(*account) : 0;
        open(options);
    }

    // Gives "path body" for the requests of one method, in the order the service received them, so
    // a test can compare the whole list and thereby also rule out extra requests.
    QStringList sent(const QByteArray& method) const
    {
        QStringList found;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.method == method)
                found.push_back(request.path + ' ' + QString::fromUtf8(request.body));
        }
        return found;
    }

    // Signed in as a user whose display name is `name`.
    void signInNamed(const QString& name)
    {
        // The name is changed on the server after the sign-in, so the client still holds the old
        // account until it fetches the current user again.
        const qint64 id = signInWith({});
        service().withState([&](CloudServiceState& state) { state.user(id)->displayName = name; });
        ASSERT_TRUE(client_->fetchCurrentUser().isSuccess());
    }

    // A form script that types `text` into the first line and accepts.
    static std::function<int(QDialog&)> typeIntoForm(const QString& text)
    {
        // `text` is captured by value because the script runs after this function has returned. A
        // dialog without the field is rejected instead of dereferencing null, so the test fails on
        // its expectations and does not crash.
        return [text](QDialog& dialog) {
            auto* field = dialog.findChild<QLineEdit*>("cloudFormField_0");
            if (!field)
                return int(QDialog::Rejected);
            field->setText(text);
            return int(QDialog::Accepted);
        };
    }
};

// On means shown and enabled, Grey shown and disabled. Off asks just for disabled and leaves
// visibility open, Hidden just for not shown. Use Grey where the user should still see the button.
enum class Is { On, Off, Grey, Hidden };

// A null caption is not compared, so a row can check the state alone.
struct Expect {
    const char* key;
    Is state;
    const char* caption = nullptr;
};

// One row of the availability table. The defaults describe an uploader with no record, no request
// running and a single page. Designated initialisers must follow the order of these fields, so a
// new field needs its place chosen with the rows in mind.
struct Availability {
    const char* name;
    const char* page;
    QJsonObject record = {}; // the page's only record, selected unless empty
    // Set to std::nullopt for a signed-out visitor; leaving it out signs in an uploader.
    std::optional<QJsonObject> account = QJsonObject{{"can_upload", true}};
    WorkspaceOptions options = {};
    // A request is held once the page is loaded and the record selected, not before.
    bool busy = false;
    bool nextPage = false;
    std::vector<Expect> expected = {};
    const char* summary = nullptr;
};

// Each row gets its own client and dialog, so no selection, page or account carries over from the
// row before.
TEST_F(WorkspaceActions, AvailabilityFollowsPageRecordAccountPickModeAndBusyState)
{
    // The account rights alone. What may be done with a record still comes from its own
    // "permissions", so the "pinned" row has "pin" enabled while "edit" stays grey.
    const QJsonObject everyone{{"can_upload", true}, {"can_manage_users", true}, {"can_assign_roles", true}};
    // Has neither preview nor package, so in pick mode "open" depends on the folder option: grey
    // without one, enabled with one.
    const QJsonObject video{{"id", kVersion}, {"kind", "video"}, {"status", "ready"}};
    // Neighbouring rows often differ in one point. "SHOW.VDX" opens but "show.vdx.bak" does not,
    // and a version without "kind" does not open despite the right suffix. A row lists just the
    // keys it is about; the other buttons are not checked.
    const std::vector<Availability> cases{
        {.name = "trash",
         .page = "trash",
         .record = asset(allowed({"download", "edit", "delete"}), projectVersion()),
         .account = everyone,
         .expected = {{"preview", Is::Off},   {"open", Is::Off},    {"version", Is::Off}, {"edit", Is::Grey},
                      {"share", Is::Grey},    {"grants", Is::Grey}, {"pin", Is::Grey},    {"retry", Is::Grey},
                      {"delete", Is::Grey},   {"upload", Is::Hidden}, {"restore", Is::On}, {"download", Is::On},
                      {"history", Is::On},    {"package", Is::On},  {"more", Is::On}},
         .summary = "已选择：灯光秀"},
        {.name = "only JSON true grants",
         .page = "mine",
         .record = asset(QJsonObject{{"download", "true"}, {"edit", 1}, {"delete", 1}}, projectVersion()),
         .expected = {{"download", Is::Off}, {"open", Is::Off}, {"edit", Is::Grey}, {"share", Is::Grey},
                      {"delete", Is::Grey}, {"details", Is::On}, {"upload", Is::On}}},
        {.name = "project in capitals",
         .page = "mine",
         .record = asset(allowed({"download", "upload_version"}), projectVersion("folder/SHOW.VDX")),
         .expected = {{"open", Is::On, "打开工程"}, {"preview", Is::On}, {"version", Is::On}}},
        {.name = "a further suffix",
         .page = "mine",
         .record = asset(allowed({"download"}), projectVersion("show.vdx.bak")),
         .expected = {{"open", Is::Off}}},
        {.name = "no kind",
         .page = "mine",
         .record = asset(allowed({"download"}), QJsonObject{{"original_name", "show.vdx"}, {"status", "ready"}}),
         .expected = {{"open", Is::Off}}},
        {.name = "no open callback",
         .page = "mine",
         .record = asset(allowed({"download"}), projectVersion()),
         .options = {.openProject = false},
         .expected = {{"open", Is::Off}, {"download", Is::On}}},
        {.name = "pick mode without a folder",
         .page = "all",
         .record = asset(allowed({"download", "edit", "delete"}), video),
         .options = {.picking = true},
         .expected = {{"open", Is::Grey, "用于视频采集"}, {"details", Is::On}, {"refresh", Is::On},
                      {"session", Is::On}, {"previous", Is::Grey}, {"next", Is::Grey}, {"download", Is::Hidden},
                      {"edit", Is::Hidden}, {"delete", Is::Hidden}, {"upload", Is::Hidden}, {"profile", Is::Hidden},
                      {"more", Is::Hidden}}},
        {.name = "pick mode with a folder",
         .page = "all",
         .record = asset(allowed({"download"}), video),
         .options = {.picking = true, .videoFolder = QDir::tempPath()},
         .expected = {{"open", Is::On}, {"download", Is::Off}}},
        {.name = "pinned",
         .page = "mine",
         .record = asset({}, {}, QJsonObject{{"is_pinned", true}}),
         .account = everyone,
         .expected = {{"pin", Is::On, "取消置顶"}, {"edit", Is::Grey, "修改作品"}, {"delete", Is::Grey, "移入回收站"}}},
        {.name = "not pinned, no right to pin",
         .page = "mine",
         .record = asset({}),
         .expected = {{"pin", Is::Hidden, "置顶作品"}}},
        {.name = "invitations",
         .page = "invitations",
         .record = QJsonObject{{"id", 3}, {"prefix", "AB12"}},
         .account = everyone,
         .expected = {{"delete", Is::On, "停用邀请码"}, {"invite", Is::On}, {"download", Is::Hidden},
                      {"previous", Is::Grey}},
         .summary = "已选择："},
        {.name = "grants",
         .page = "grants",
         .record = QJsonObject{{"id", 8}, {"username", "bob"}},
         .expected = {{"delete", Is::On, "撤销此分享"}, {"edit", Is::Hidden}},
         .summary = "已选择：bob"},
        {.name = "groups",
         .page = "groups",
         .record = QJsonObject{{"id", 2}, {"name", "灯组"}, {"can_edit", true}},
         .expected = {{"edit", Is::On, "编辑分享组"}, {"group", Is::On}, {"delete", Is::Hidden}},
         .summary = "已选择：灯组"},
        {.name = "an active member",
         .page = "users",
         .record = QJsonObject{{"id", 4}, {"username", "alice"}, {"is_active", true},
                               {"permissions", allowed({"set_active", "review", "edit_profile"})}},
         .account = everyone,
         .expected = {{"memberState", Is::On, "停用账号"}, {"approve", Is::Hidden}, {"reject", Is::On},
                      {"memberProfile", Is::On}, {"assign", Is::Grey}, {"upload", Is::On}},
         .summary = "已选择：alice"},
        {.name = "members, nothing selected",
         .page = "users",
         .account = everyone,
         .expected = {{"memberState", Is::Grey, "启用账号"}, {"memberProfile", Is::Hidden}, {"approve", Is::Hidden},
                      {"reject", Is::Grey}, {"details", Is::Grey}, {"more", Is::Off}},
         .summary = "选择条目后可查看或管理"},
        {.name = "last page",
         .page = "mine",
         .record = asset({}),
         .expected = {{"next", Is::Grey, "下一页"}, {"previous", Is::Grey, "上一页"}}},
        {.name = "a next page",
         .page = "mine",
         .record = asset({}),
         .nextPage = true,
         .expected = {{"next", Is::On}}},
        {.name = "busy on invitations",
         .page = "invitations",
         .record = QJsonObject{{"id", 3}},
         .account = everyone,
         .busy = true,
         .expected = {{"invite", Is::Grey}, {"delete", Is::Grey}, {"session", Is::Grey}, {"refresh", Is::Grey},
                      {"more", Is::Off}, {"group", Is::Hidden}, {"memberProfile", Is::Hidden}}},
        {.name = "busy on groups",
         .page = "groups",
         .busy = true,
         .expected = {{"group", Is::Grey}, {"invite", Is::Hidden}}},
        {.name = "busy on mine",
         .page = "mine",
         .record = asset(allowed({"download"}), projectVersion()),
         .busy = true,
         .expected = {{"open", Is::Hidden}, {"download", Is::Hidden}, {"details", Is::Grey}, {"upload", Is::Grey}}},
        {.name = "signed out",
         .page = "public",
         .account = std::nullopt,
         .expected = {{"profile", Is::Grey}, {"profileCard", Is::Grey}, {"session", Is::On, "登录账号"},
                      {"upload", Is::Hidden}, {"pin", Is::Hidden}},
         .summary = "选择作品后可预览、打开或下载"},
    };

    for (const Availability& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers are set before the dialog opens, since loading the page reads them.
        store(c.page, c.record, c.nextPage);
        restart(c.account, c.options);
        // Selecting a row needs a record; with an empty list the row tests the state without a
        // selection.
        showSelected(c.page, !c.record.isEmpty());
        // Held last because a running request blocks actions, so the page could not be reached
        // afterwards.
        if (c.busy)
            holdRequest();
        for (const Expect& expect : c.expected) {
            QPushButton* control = button(QString::fromLatin1(expect.key));
            // Stops the test at a misspelt key, where a null pointer would crash on the next line.
            ASSERT_NE(control, nullptr) << expect.key;
            // isHidden() asks about the button itself. isVisible() would also be false whenever
            // the window around it is not on screen, and would make every button look hidden.
            const bool shown = !control->isHidden();
            switch (expect.state) {
            case Is::On:
                EXPECT_TRUE(shown && control->isEnabled()) << expect.key << " shown " << shown;
                break;
            case Is::Off:
                EXPECT_FALSE(control->isEnabled()) << expect.key;
                break;
            case Is::Grey:
                EXPECT_TRUE(shown && !control->isEnabled()) << expect.key << " shown " << shown;
                break;
            case Is::Hidden:
                EXPECT_FALSE(shown) << expect.key;
                break;
            }
            if (expect.caption) {
                EXPECT_EQ(control->text(), QString::fromUtf8(expect.caption)) << expect.key;
            }
        }
        if (c.summary) {
            EXPECT_EQ(access().summary()->text(), QString::fromUtf8(c.summary));
        }
        // Released within the same row, before the next restart() waits for background work to
        // end.
        if (c.busy)
            releaseRequest();
    }
}

TEST_F(WorkspaceActions, TheAccountLineNamesTheUserAndTheRole)
{
    // Opened before any sign-in, so the first line is the visitor's.
    open();
    EXPECT_EQ(access().account()->text(), "访客 · 只能浏览公共资源");
    EXPECT_EQ(access().hint()->text(), "双击预览或打开工程 · 右键显示可用操作");

    // The server user is created plain, and the JSON of the case goes straight to the client with
    // that user's id. This way the client sees exactly these fields, including labels and roles
    // the server would not send. updateActions() then rewrites the line.
    const auto signInAs = [&](const QJsonObject& account) {
        const qint64 id = signInWith({});
        QJsonObject json = account;
        json.insert("id", id);
        CloudClientTestAccess::signIn(*client_, service().issueTokens(id), json);
        dialog_->updateActions();
        return access().account()->text();
    };
    // An empty display name falls back to the user name. The moderator role shows its own
    // translated word, and the "Team leader" label sent along does not replace it.
    EXPECT_EQ(signInAs({{"username", "bob"}, {"display_name", ""}, {"forum_role", "moderator"},
                        {"role_label", "Team leader"}}),
              "bob · 版主");
    EXPECT_EQ(button("session")->text(), "退出账号");
    // A role the service sent no label for shows as its key: the service labels every role it uses.
    EXPECT_EQ(signInAs({{"username", "alice"}, {"display_name", ""}, {"forum_role", "manager"}}), "alice · manager");
    // With a display name present, the user name no longer appears.
    EXPECT_EQ(signInAs({{"username", "bob"}, {"display_name", "灯光师"}, {"forum_role", "lighting"}}),
              "灯光师 · lighting");
    // The hint follows the page: the audit page offers details on a double click where the works
    // pages offer preview and open.
    dialog_->showPage("audit");
    EXPECT_EQ(access().hint()->text(), "双击查看详情 · 右键显示可用操作");
}

// A name of right-to-left letters keeps its place before the role in the account line, in both
// interface languages: the line stays in the program's direction, the name in its own.
TEST_F(WorkspaceActions, ARightToLeftNameKeepsItsPlaceBeforeTheRole)
{
    open();
    // User name and role stay fixed so that the display name is the one thing that varies.
    const auto signInAs = [&](const QString& name) {
        const qint64 id = signInWith({});
        const QJsonObject json{{"id", id}, {"username", "u"}, {"display_name", name}, {"forum_role", "moderator"}};
        CloudClientTestAccess::signIn(*client_, service().issueTokens(id), json);
        dialog_->updateActions();
        return access().account()->text();
    };
    // The chosen glyphs are digits and punctuation. They have no strong direction of their own, so
    // the bidirectional layout could move them to the far side of the role while the letters still
    // looked right.
    struct Case {
        const char* name;
        const char* inName; // a glyph of the name, which comes before the role's
    };
    const Case cases[] = {{"سارة 42", "4"}, {"דנה!", "!"}, {"42 سارة", "4"}, {"שרה (מנהלת)", ")"}};
    for (const bool english : {false, true}) {
        setEnglishUi(english);
        // One glyph of the role is enough to compare positions: M from "Moderator", 版 from "版主".
        const QString role = english ? QStringLiteral("M") : QStringLiteral("版");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const QString line = signInAs(QString::fromUtf8(c.name));
            // The direction of a text follows its first strong character, so a line that simply
            // began with a Hebrew or Arabic name would turn right-to-left as a whole.
            EXPECT_FALSE(line.isRightToLeft()) << line.toStdString();
            EXPECT_TRUE(laidOutBeforeInLabel(line, QString::fromUtf8(c.inName), role)) << line.toStdString();
        }
        // A name without such letters is shown byte for byte.
        EXPECT_EQ(signInAs(QStringLiteral("alice")), english ? "alice · Moderator" : "alice · 版主");
    }
    // The language outlives this test, and the others compare Chinese texts.
    setEnglishUi(false);
}

TEST_F(WorkspaceActions, NothingRunsWhileARequestIsHeld)
{
    // Account and record grant as much as possible, so the held request is what stops the actions
    // and not a missing right.
    signInWith(QJsonObject{{"can_upload", true}, {"can_manage_users", true}, {"can_assign_roles", true}});
    store("mine", asset(allowed({"download", "edit", "delete", "upload_version"}), projectVersion()));
    open();
    choosePage("mine");
    access().table()->selectRow(0);
    // Ready in case a form does open: it would be accepted and show up in the dialog list or as a
    // request, and so fail the checks below.
    prompter_.dialogScripts.push_back(typeIntoForm("x"));
    // Cleared before the request is held, so that the held one is the single entry left at the
    // end.
    service().clearRequests();
    holdRequest();
    // Runs the known keys and an unknown one, then the two entry points that bypass the keys:
    // activating an item and the menu.
    for (const QString& key : kKeys + QStringList{"unknown"})
        dialog_->handleAction(key);
    dialog_->activateItem();
    dialog_->showActionMenu(QPoint(10, 10));
    // The status text still belongs to the held request; the refused actions must not replace it.
    EXPECT_EQ(access().status()->text(), "正在连接云服务…");
    // Checked while the request is still held. Messages and requests are checked after the
    // release, so an action that was merely postponed would be noticed too.
    EXPECT_TRUE(prompter_.dialogs.isEmpty());
    releaseRequest();
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_EQ(sent("POST") + sent("PATCH"), QStringList());
    EXPECT_EQ(requestsUnder("/api/v1/"), QStringList{"/api/v1/held/"});
}

TEST_F(WorkspaceActions, PinningSendsTheOppositeStateWhereItMay)
{
    // `mayPin` becomes the account's "can_assign_roles"; `extra` is laid over the listed record
    // and may replace its id.
    struct Case {
        const char* name;
        const char* page;
        QJsonObject extra;
        bool mayPin;
        const char* body; // nullptr: nothing is sent
    };
    // Just JSON true counts as pinned: with the text "true" the client takes the work as not
    // pinned and sends true. The last three rows each lack one condition: a page other than the
    // trash, the right, a UUID.
    const Case cases[] = {
        {"pinned", "mine", {{"is_pinned", true}}, true, R"({"pinned":false})"},
        {"never pinned", "mine", {}, true, R"({"pinned":true})"},
        {"pinned as text", "mine", {{"is_pinned", "true"}}, true, R"({"pinned":true})"},
        {"trash", "trash", {}, true, nullptr},
        {"no right", "mine", {}, false, nullptr},
        {"no UUID", "mine", {{"id", "42"}}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject account{{"can_upload", true}, {"can_assign_roles", c.mayPin}};
        QJsonObject record = asset({});
        // Inserted after asset() has set its fixed keys, so the "42" of the last row really
        // replaces the id.
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
            record.insert(it.key(), it.value());
        // Comes before the seeding because the work is owned by the viewer signed in here.
        restart(account);
        // The work in the server's store answers the pin and the reload after it, which lists it
        // as the server does; on the server an administrator pins.
        SeedWork work;
        work.id = kAsset;
        work.ownerId = viewer_;
        // Compared as JSON values, so the text "true" gives false and the server starts from the
        // same state the client assumes.
        work.pinned = record.value("is_pinned") == QJsonValue(true);
        work.inTrash = QLatin1String(c.page) == QLatin1String("trash");
        putWork(service().server(), work);
        if (c.mayPin)
            service().withState([&](CloudServiceState& state) { state.user(viewer_)->role = "administrator"; });
        listWorksAs(service(), c.page, QJsonArray{record}, 20, 1);
        // The record is selected in every row, so a missing request is not due to a missing
        // selection.
        showSelected(c.page, true);
        service().clearRequests();
        dialog_->handleAction("pin");
        settle();
        // Nothing was sent, so there is no reload or new caption to check.
        if (!c.body) {
            EXPECT_EQ(sent("POST"), QStringList());
            continue;
        }
        EXPECT_EQ(sent("POST"), QStringList{"/api/v1/assets/" + kAsset + "/pin/ " + c.body});
        // The list is reloaded and shows the new state.
        EXPECT_EQ(requestsUnder("/api/v1/assets/?scope=mine").size(), 1);
        access().table()->selectRow(0);
        // The caption names the next step, not the state: after sending true the work is pinned
        // and the button offers "取消置顶". The row is selected again because the reload replaced the
        // list.
        EXPECT_EQ(button("pin")->text(), QString::fromUtf8(QByteArray(c.body).contains("true") ? "取消置顶" : "置顶作品"));
    }
}

TEST_F(WorkspaceActions, RetryAsksForANewPreview)
{
    // The service's work, whose version's preview failed.
    SeedWork work;
    work.id = kAsset;
    // Signs in and makes that user the owner in one step, so the service accepts the retry for
    // this work.
    work.ownerId = signInWith(uploader());
    SeedVersion failed;
    failed.id = kVersion;
    failed.status = QStringLiteral("failed");
    work.versions = {failed};
    putWork(service().server(), work);
    // What the page lists is given separately from the stored work. Both must name the same ids
    // and the failed status, or the button and the server would disagree.
    store("mine", asset(allowed({"edit"}), QJsonObject{{"id", kVersion}, {"status", "failed"}}));
    open();
    choosePage("mine");
    access().table()->selectRow(0);
    // Shows that "edit" together with a failed version enables the button, before the key is run
    // directly.
    EXPECT_TRUE(button("retry")->isEnabled());
    service().clearRequests();
    dialog_->handleAction("retry");
    settle();
    // Retry carries no data, but the body is still an empty JSON object.
    EXPECT_EQ(sent("POST"), QStringList{"/api/v1/assets/" + kAsset + "/retry/ {}"});
    EXPECT_EQ(requestsUnder("/api/v1/assets/?scope=mine").size(), 1);
    // The service queued the preview's work again.
    server::Store::Lease lease = service().server().store().connection();
    // Reads the state from the server's own store, which proves that the request had its effect
    // and not merely that it was sent.
    const std::optional<server::DerivationState> state = server::derivationState(*lease, "version", kVersion.toStdString());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "queued");
}

TEST_F(WorkspaceActions, TheOwnDisplayNameIsTrimmedAndLimited)
{
    signInNamed("旧名");
    open();
    const QString eighty(80, QLatin1Char('a'));
    QString shown;
    // Notes what the field holds before typing, then passes the dialog on to the common script.
    // `shown` is captured by reference and has to outlive the run.
    prompter_.dialogScripts.push_back([&](QDialog& dialog) {
        shown = dialog.findChild<QLineEdit*>("cloudFormField_0")->text();
        return typeIntoForm("  " + eighty + "  ")(dialog);
    });
    service().clearRequests();
    dialog_->handleAction("profile");
    settle();
    // The form starts from the present name, so accepting it unchanged would not blank it.
    EXPECT_EQ(shown, "旧名");
    // 84 characters are typed, two spaces on either side of 80 letters. They are accepted and 80
    // are sent, so trimming comes before the length check.
    EXPECT_EQ(sent("PATCH"), QStringList{R"(/api/v1/auth/me/ {"display_name":")" + eighty + R"("})"});
    // The client's account and the line in the dialog both take the new name without a new
    // sign-in.
    EXPECT_EQ(client_->account().displayName, eighty);
    EXPECT_TRUE(access().account()->text().startsWith(eighty + " · "));

    // One more is refused before anything is sent; the form is not shown again.
    prompter_.dialogScripts.push_back(typeIntoForm(eighty + "a"));
    service().clearRequests();
    dialog_->handleAction("profile");
    settle();
    EXPECT_EQ(prompter_.shown(), QStringList{"个人资料: 昵称最多 80 个字符。"});
    // Two entries, one for each form so far: the refusal did not open the form again.
    EXPECT_EQ(prompter_.dialogs, (QStringList{"CloudFormDialog", "CloudFormDialog"}));
    EXPECT_TRUE(service().requests().isEmpty());

    // Cancelled: nothing.
    dialog_->handleAction("profile");
    settle();
    EXPECT_TRUE(service().requests().isEmpty());
}

// The overview can open the name form while a request runs; the name typed then is not dropped
// without a word.
TEST_F(WorkspaceActions, ANameSavedWhileARequestRunsIsRefusedWithANotice)
{
    signInNamed("旧名");
    open();
    service().clearRequests();
    holdRequest();
    prompter_.dialogScripts.push_back(typeIntoForm("新名"));
    // Called directly, because handleAction() does nothing while a request is held and the form
    // would not open.
    dialog_->editProfile();
    // The form does open and takes the name; the refusal comes afterwards, when it should be
    // saved.
    EXPECT_EQ(prompter_.dialogs, QStringList{"CloudFormDialog"});
    EXPECT_EQ(access().status()->text(), "请求处理中，请稍候。");
    releaseRequest();
    // Checked after the release: the refused name is not kept back and sent later.
    EXPECT_EQ(sent("PATCH"), QStringList());
    EXPECT_EQ(client_->account().displayName, "旧名");
}

TEST_F(WorkspaceActions, SigningOutEndsOnThePublicPageEvenWhenTheServiceIsGone)
{
    signInWith(uploader());
    // One public work, so that the item count at the end proves the public list was loaded.
    listWorksAs(service(), "public", QJsonArray{asset({})});
    open();
    choosePage("mine");
    // Away from 1, so that the reset of the page number can be seen.
    access().setPageNumber(3);
    // The logout request gets no answer. The client must still drop its session, or a user could
    // not sign out while offline.
    service().addFault(CloudFault::on("POST", "/api/v1/auth/logout/").dropped());
    service().clearRequests();
    prompter_.answers.push_back(PromptButton::Yes);
    dialog_->handleAction("session");
    // The first wait covers the logout, the second the list that is loaded because of it.
    settle();
    settle();
    EXPECT_FALSE(client_->isLoggedIn());
    EXPECT_EQ(dialog_->currentPage(), "public");
    EXPECT_EQ(dialog_->pageNumber(), 1);
    // A single list request, for the public page from page one; nothing is asked again for "mine".
    EXPECT_EQ(requestsUnder("/api/v1/assets/"), QStringList{"/api/v1/assets/?scope=public&page=1&q=&sort=updated"});
    EXPECT_EQ(dialog_->items().size(), 1);
    // Collects all labels of the dashboard, so a number or name left from the old account would
    // fail the comparison.
    QStringList dashboard;
    for (const QLabel* label : access().dashboard()->widget()->findChildren<QLabel*>())
        dashboard.push_back(label->text());
    EXPECT_EQ(dashboard, (QStringList{"已退出账号", "登录后查看个人工作概览。"}));
    EXPECT_EQ(prompter_.shown(), QStringList{"退出账号: 确定退出当前账号吗？"});
    EXPECT_EQ(access().account()->text(), "访客 · 只能浏览公共资源");
}

// "退出账号" sits where the main window has its chat button: a click asks first, and a "no" leaves
// the session, the page and the service untouched.
TEST_F(WorkspaceActions, SigningOutAsksFirst)
{
    signInWith(uploader());
    open();
    choosePage("mine");
    service().clearRequests();
    // Messages are emptied on each pass, so each language is compared with its own single
    // question.
    for (const bool english : {false, true}) {
        setEnglishUi(english);
        prompter_.messages.clear();
        prompter_.answers.push_back(PromptButton::No);
        button("session")->click();
        settle();
        // Switched back before the comparison: the prompter has recorded the text as it was shown,
        // and a failure leaves the language as the other tests expect it.
        setEnglishUi(false);
        EXPECT_EQ(prompter_.shown(), QStringList{english ? "Sign out: Sign out of this account?"
                                                         : "退出账号: 确定退出当前账号吗？"});
    }
    EXPECT_TRUE(client_->isLoggedIn());
    EXPECT_EQ(dialog_->currentPage(), "mine");
    // Covers both refusals, since the requests were cleared before the loop.
    EXPECT_TRUE(requestsUnder("/api/v1/auth/logout/").isEmpty());

    prompter_.answers.push_back(PromptButton::Yes);
    // Clicks the real button and does not call handleAction(), so the connection between the two
    // is tested as well.
    button("session")->click();
    settle();
    EXPECT_FALSE(client_->isLoggedIn());
    EXPECT_EQ(requestsUnder("/api/v1/auth/logout/").size(), 1);
    EXPECT_EQ(dialog_->currentPage(), "public");
}

TEST_F(WorkspaceActions, SigningInRunsTheAccountDialog)
{
    open();
    choosePage("public");
    // A cancelled dialog must leave the page where it was.
    prompter_.dialogScripts.push_back([](QDialog&) { return int(QDialog::Rejected); });
    dialog_->handleAction("session");
    settle();
    EXPECT_EQ(prompter_.dialogs, QStringList{"LightAccountDialog"});
    EXPECT_EQ(dialog_->currentPage(), "public");

    // Moves off page one first, so that the return to 1 after the sign-in can be seen.
    access().setPageNumber(2);
    // Signs in from within the script, as the dialog would have done by the time it is accepted.
    // An accepted result leads to the overview page.
    prompter_.dialogScripts.push_back([&](QDialog&) {
        signInWith(uploader());
        return int(QDialog::Accepted);
    });
    dialog_->handleAction("session");
    settle();
    EXPECT_EQ(dialog_->currentPage(), "overview");
    EXPECT_EQ(dialog_->pageNumber(), 1);
    EXPECT_TRUE(client_->isLoggedIn());
}

TEST_F(WorkspaceActions, TheMenuListsEnabledActionsInGroups)
{
    // Has the right to pin but not to manage users, and the record grants the rest, so all four
    // groups of the menu are filled.
    signInWith(QJsonObject{{"can_upload", true}, {"can_assign_roles", true}});
    store("mine", asset(allowed({"download", "edit", "delete", "upload_version"}), projectVersion()));
    open();
    choosePage("mine");
    EXPECT_EQ(access().menuEntries(), QStringList()); // nothing selected
    access().table()->selectRow(0);
    // "|" stands for a separator. The order is part of the check: opening, information, changes
    // and, set apart at the end, deletion.
    EXPECT_EQ(access().menuEntries(),
              (QStringList{"打开工程", "预览 / 播放", "下载原件", "下载控制器包", "|", "查看详情", "历史版本", "更新版本",
                           "|", "修改作品", "分享设置", "分享授权", "置顶作品", "|", "移入回收站"}));

    // Without permissions: the details and pinning, an empty group between them leaves no
    // second separator.
    store("mine", asset({}));
    // Replacing the stored answer does not change the page; it has to be loaded and its row
    // selected again.
    dialog_->refreshList();
    settle();
    access().table()->selectRow(0);
    EXPECT_EQ(access().menuEntries(), (QStringList{"查看详情", "|", "置顶作品"}));

    // Member actions enabled by a permission key that assets share stay off an asset's menu.
    store("mine", asset(allowed({"delete", "review", "set_active"}), QJsonObject{{"status", "ready"}}));
    dialog_->refreshList();
    settle();
    access().table()->selectRow(0);
    // "delete", "review" and "set_active" are all granted, yet just the asset's own deletion
    // appears.
    EXPECT_EQ(access().menuEntries(), (QStringList{"查看详情", "|", "置顶作品", "|", "移入回收站"}));

    // While busy nothing is enabled: no menu at all.
    holdRequest();
    EXPECT_EQ(access().menuEntries(), QStringList());
    releaseRequest();

    // The real menu: the chosen entry runs its action once the menu has closed.
    QString listed;
    // Queued before the menu opens, because showActionMenu() blocks in the menu's own event loop
    // and the timer has to fire inside it.
    QTimer::singleShot(0, [&] {
        // Without an open popup there is nothing to drive; `listed` then stays empty and the check
        // below fails.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Separators have no text, so the entries run together without a mark between the groups.
        for (QAction* action : menu->actions())
            listed += action->text();
        // The first entry is "查看详情"; Return chooses it as a user at the keyboard would.
        menu->setActiveAction(menu->actions().value(0));
        QTest::keyClick(menu, Qt::Key_Return);
    });
    access().table()->selectRow(0);
    dialog_->showActionMenu(QPoint(20, 20));
    EXPECT_EQ(listed, "查看详情置顶作品移入回收站");
    // Looks at the last dialog. value() gives an empty text when no dialog ran, where indexing
    // would stop the program.
    EXPECT_EQ(prompter_.dialogs.value(prompter_.dialogs.size() - 1), "CloudAssetDetails");
}

TEST_F(WorkspaceActions, ActivationOpensElsePreviewsElseShowsDetails)
{
    // The cases fall through in order: a project that can be opened, a video that has just a
    // preview, and a version still processing whose asset grants no download.
    signInWith(uploader());
    const QJsonObject clip{{"id", kVersion}, {"kind", "video"}, {"status", "ready"}, {"has_preview", true}};
    // Opening this version warns that it is incomplete; the preview asks for its file; the rest
    // shows the asset details.
    const std::pair<QJsonObject, const char*> cases[] = {
        {asset(allowed({"download"}), projectVersion()), "打开云端工程"},
        {asset(allowed({"download"}), clip), "/files/preview/"},
        {asset({}, QJsonObject{{"kind", "video"}, {"status", "processing"}, {"has_preview", true}}), "CloudAssetDetails"},
    };
    open();
    // The mouse events need the table laid out on screen, hence the list view and the exposed
    // window; a hidden table would give no usable cell position.
    access().view()->setCurrentIndex(access().view()->findData("list"));
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    for (const auto& [record, caption] : cases) {
        store("mine", record);
        // From the second case on the page is already "mine", so the new record has to be fetched
        // by a refresh.
        if (dialog_->currentPage() == "mine")
            dialog_->refreshList();
        else
            choosePage("mine");
        settle();
        QTableWidget* table = access().table();
        // The rectangle is in viewport coordinates, so the clicks go to the viewport and not to
        // the table, whose headers would shift them.
        const QRect cell = table->visualItemRect(table->item(0, 0));
        // Selects the row first. Messages and requests are cleared after it, so what follows comes
        // from the double click alone.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        prompter_.messages.clear();
        service().clearRequests();
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        settle();
        const QString expected = QString::fromUtf8(caption);
        // The form of the expected text tells what it is: the title of a warning, a request path
        // when it starts with a slash, or else the class of a dialog.
        if (expected == "打开云端工程") {
            ASSERT_EQ(prompter_.messages.size(), 1u);
            EXPECT_EQ(prompter_.messages[0].title, expected);
        } else if (expected.startsWith('/')) {
            // The whole list is compared, so a second request for the same asset would fail too.
            EXPECT_EQ(requestsUnder("/api/v1/assets/" + kAsset), QStringList{"/api/v1/assets/" + kAsset + expected});
        } else {
            EXPECT_EQ(prompter_.dialogs.value(prompter_.dialogs.size() - 1), expected);
        }
    }
    // Nothing selected: nothing happens.
    access().table()->setCurrentCell(-1, -1);
    access().status()->clear();
    dialog_->activateItem();
    EXPECT_EQ(access().status()->text(), "");
}

TEST_F(WorkspaceActions, RefreshForgetsTheCoversAndReloadsPageOne)
{
    signInWith(uploader());
    store("mine", asset({}));
    open();
    choosePage("mine");
    // A cover planted by hand: no work on the page has this key, so just emptying the whole cache
    // removes it.
    access().thumbnailCache().insert("a/b", QImage(4, 4, QImage::Format_ARGB32));
    // Away from page one, so the `page=1` in the request below shows that refresh starts over.
    access().setPageNumber(3);
    service().clearRequests();
    dialog_->handleAction("refresh");
    settle();
    EXPECT_TRUE(access().thumbnailCache().isEmpty());
    EXPECT_EQ(requestsUnder("/api/v1/assets/"), QStringList{"/api/v1/assets/?scope=mine&page=1&q=&sort=updated"});

    // The pager moves one page either way.
    dialog_->handleAction("next");
    settle();
    EXPECT_EQ(dialog_->pageNumber(), 2);
    dialog_->handleAction("previous");
    settle();
    EXPECT_EQ(dialog_->pageNumber(), 1);
}

} // namespace
} // namespace orvane::test

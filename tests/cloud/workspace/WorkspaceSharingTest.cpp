// Invitations, share groups, sharing an asset, and the details action with the member details
// dialog, against the test service.

#include "TeamFixture.h"

#include "cloud/workspace/CloudMemberDetailsDialog.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "support/cloud/ServerSeedsContent.h"

#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QTest>
#include <QTimer>

namespace orvane::test {
namespace {

// A time the service sent, shown as the local "yyyy-MM-dd HH:mm:ss".
QString localTime(const QString& serviceTime)
{
    // Text without a zone counts as local and a trailing "Z" as UTC, so the expected text follows
    // the time zone of the machine that runs the test. Text that is no date gives an invalid
    // QDateTime and with it an empty string, which a caller has to rule out itself.
    return QDateTime::fromString(serviceTime, Qt::ISODateWithMs).toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
}

// The listed record, the work stored on the server and the expected request paths all use this one
// id; they have to agree for the dialog to find the grants of the row it was opened on.
const QString kAsset = QStringLiteral("5b8e2d1c-3a4f-4e6b-9c7d-8e9f0a1b2c3d");

// The cases register their answers with whenDialog before run, one for each dialog they expect and
// in the order the dialogs open. A dialog without an answer counts as cancelled.
class WorkspaceSharing : public TeamTest {
protected:
    // "title=value" of each row of the named section.
    static QStringList sectionRows(QDialog& dialog, const char* name)
    {
        QStringList rows;
        auto* box = dialog.findChild<QGroupBox*>(QString::fromLatin1(name));
        auto* form = box ? qobject_cast<QFormLayout*>(box->layout()) : nullptr;
        // A missing box becomes a row of its own, so that it cannot pass for a box without rows;
        // the member cases expect exactly this for a device section that was not built.
        if (!form)
            return {QStringLiteral("no section")};
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* title = form->itemAt(row, QFormLayout::LabelRole);
            // Each row must hold a widget in its field column, as that item is used unchecked. A
            // title that is missing only leaves the text before "=" empty.
            auto* value = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget());
            const auto* titleLabel = title ? qobject_cast<QLabel*>(title->widget()) : nullptr;
            rows.push_back((titleLabel ? titleLabel->text() : QString()) + '=' + (value ? value->text() : QString()));
            EXPECT_EQ(value ? value->textFormat() : Qt::RichText, Qt::PlainText);
        }
        return rows;
    }

    // Signs the same viewer in again with other online permissions.
    void changeViewerPermissions(const QJsonObject& permissions)
    {
        // The id and name stay the viewer's, so the client sees the same account with new
        // permissions and not a change of user.
        QJsonObject account = administrator();
        account.insert("id", viewerId_);
        account.insert("username", "viewer");
        account.insert("online_permissions", permissions);
        CloudClientTestAccess::signIn(*client_, service().issueTokens(viewerId_), account);
        // Lets queued reactions to the new permissions run before the caller looks at the widgets.
        QCoreApplication::processEvents();
    }

    static QJsonObject asset(const QJsonObject& extra)
    {
        // Keys in extra replace the defaults of the same name, since insert overwrites.
        QJsonObject record{{"id", kAsset}, {"title", "灯光秀"}, {"permissions", QJsonObject{{"edit", true}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            record.insert(it.key(), it.value());
        return record;
    }
};

// The permissions under which the registration record is shown; the geo test takes "geo" away and
// gives it back.
const QJsonObject kGeo{{"scope", "team"}, {"members", true}, {"geo", true}};

TEST_F(WorkspaceSharing, AnInvitationCodeIsShownOnceThenItsPageReloadsFromPageOne)
{
    openOn("groups");
    // Any page but the first will do: it makes the page number 1 expected below a result of the
    // action and not the state it started from.
    access().setPageNumber(3);
    QString code;
    bool readOnly = false;
    QString title;
    // Accepts the first dialog untouched, so its start values 7 and 100 are also what the request
    // must carry.
    whenDialog([&](QDialog& dialog) {
        EXPECT_EQ(child<QSpinBox>(dialog, "CloudInvitationDays")->value(), 7);
        EXPECT_EQ(child<QSpinBox>(dialog, "CloudInvitationUses")->value(), 100);
        return int(QDialog::Accepted);
    });
    whenDialog([&](QDialog& dialog) {
        title = dialog.windowTitle();
        // Without the field the code stays empty and readOnly false, and the checks after the run
        // fail instead of a null pointer being used here.
        if (auto* field = child<QLineEdit>(dialog, "cloudFormField_0")) {
            code = field->text();
            readOnly = field->isReadOnly();
        }
        return int(QDialog::Accepted);
    });
    run("invite");
    // QJsonObject keeps its keys sorted, so the expected body has them in alphabetical order
    // whatever order the dialog inserts them in.
    EXPECT_EQ(changes(), QStringList{R"(POST /api/v1/invitations/ {"days":7,"max_uses":100})"});
    EXPECT_EQ(prompter_.dialogs, (QStringList{"CloudInvitationDialog", "CloudFormDialog"}));
    EXPECT_EQ(title, "邀请码仅显示这一次，请复制保存");
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(code.size(), 16);
    EXPECT_EQ(dialog_->currentPage(), "invitations");
    EXPECT_EQ(dialog_->pageNumber(), 1);
    EXPECT_EQ(requestsUnder("/api/v1/invitations/?"), QStringList{"/api/v1/invitations/?page=1&q="});
    ASSERT_EQ(dialog_->items().size(), 1);
    // The list holds just the first four of the 16 characters, which is why the full code has to
    // be shown at creation.
    EXPECT_EQ(dialog_->items().at(0).toObject().value("prefix").toString(), code.left(4));

    // A reply without a usable code is no success: no code dialog, and the list still comes back
    // so that the new code can be disabled there.
    for (const char* answer : {"{}", R"({"code": ""})", R"({"code": null})"}) {
        SCOPED_TRACE(answer);
        // The status 201 says the invitation was made; only the body lacks the code, being without
        // the key, with an empty string or with null.
        service().addFault(CloudFault::on("POST", "/api/v1/invitations/").answer(201, answer));
        service().clearRequests();
        prompter_.dialogs.clear();
        prompter_.messages.clear();
        access().setPageNumber(2);
        // Just the days change, so the body must pair the new 30 with the untouched 100. No answer
        // is registered for a code dialog, as none may open.
        whenDialog([](QDialog& dialog) {
            dialog.findChild<QSpinBox*>("CloudInvitationDays")->setValue(30);
            return int(QDialog::Accepted);
        });
        run("invite");
        EXPECT_EQ(changes(), QStringList{R"(POST /api/v1/invitations/ {"days":30,"max_uses":100})"});
        EXPECT_EQ(prompter_.dialogs, QStringList{"CloudInvitationDialog"});
        EXPECT_EQ(prompter_.shown(),
                  QStringList{"创建下属注册邀请码: 服务未返回邀请码，请停用新建的邀请码后重试。"});
        // The reload goes to page 1 although the page was set to 2, the same as after a success.
        EXPECT_EQ(requestsUnder("/api/v1/invitations/?"), QStringList{"/api/v1/invitations/?page=1&q="});
        EXPECT_EQ(dialog_->pageNumber(), 1);
    }

    // Cancelled: nothing.
    service().clearRequests();
    // With no answer registered the dialog is cancelled, and neither a change nor a reload of the
    // list may follow.
    run("invite");
    EXPECT_TRUE(service().requests().isEmpty());
}

TEST_F(WorkspaceSharing, GroupNamesAndMembersAreCheckedBeforeAnythingIsSent)
{
    // Exactly the limit: 200 names pass, and the case that appends "x" makes 201 and is refused.
    QStringList twoHundred;
    for (int i = 0; i < 200; ++i)
        twoHundred.push_back(QStringLiteral("u%1").arg(i));
    const QString eighty(80, QLatin1Char('n'));
    struct Case {
        const char* name;
        QString groupName;
        QString members;
        const char* warning; // nullptr: sent
        QStringList sentMembers;
    };
    // Names are split at "," and "，", trimmed, and blanks dropped: "a，b ,,c, " gives a, b and c.
    // The group name is trimmed before it is measured, so 80 letters between spaces pass, 81 do
    // not, and spaces alone count as empty.
    const Case cases[] = {
        {"commas of both widths", "灯组", "a，b ,,c, ", nullptr, {"a", "b", "c"}},
        {"no members", " 灯组 ", "", nullptr, {}},
        {"200 names", "灯组", twoHundred.join(','), nullptr, twoHundred},
        {"201 names", "灯组", twoHundred.join(',') + ",x", "分享组最多 200 名成员。", {}},
        {"80 characters", "  " + eighty + "  ", "a", nullptr, {"a"}},
        {"81 characters", eighty + "n", "a", "组名称须为 1–80 个字符。", {}},
        {"only spaces", "   ", "a", "组名称须为 1–80 个字符。", {}},
    };
    // The server finds every name among the accounts.
    for (const QString& name : twoHundred + QStringList{"a", "b", "c"})
        addAccount(name);
    // Only the first case starts here. A group that is sent leaves the dialog on "groups", so the
    // later cases run from that page.
    openOn("users");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The logs are emptied for each case, because the checks compare whole lists and would
        // otherwise see what the case before left.
        service().clearRequests();
        prompter_.messages.clear();
        prompter_.dialogs.clear();
        access().setPageNumber(2);
        QStringList startValues;
        whenDialog([&](QDialog& dialog) {
            auto* name = child<QLineEdit>(dialog, "cloudFormField_0");
            auto* members = child<QLineEdit>(dialog, "cloudFormField_1");
            if (!name || !members)
                return int(QDialog::Rejected);
            // Read before the fields are overwritten. If a field is missing, the list stays empty
            // and the comparison after the run fails.
            startValues = {dialog.windowTitle(), name->text(), members->text()};
            name->setText(c.groupName);
            members->setText(c.members);
            return int(QDialog::Accepted);
        });
        run("group");
        EXPECT_EQ(startValues, (QStringList{"分享组", "", ""}));
        EXPECT_EQ(prompter_.dialogs, QStringList{"CloudFormDialog"});
        // A refused form sends nothing at all, the list request included, so the checks on the
        // page and its reload do not apply.
        if (c.warning) {
            EXPECT_EQ(prompter_.shown(), QStringList{"分享组: " + QString::fromUtf8(c.warning)});
            EXPECT_TRUE(service().requests().isEmpty());
            continue;
        }
        // Built from the trimmed name. A group without members still sends the key, as
        // "members":[].
        const QJsonObject body{{"name", c.groupName.trimmed()}, {"members", QJsonArray::fromStringList(c.sentMembers)}};
        EXPECT_EQ(changes(), QStringList{"POST /api/v1/groups/ " + compact(body)});
        EXPECT_EQ(dialog_->currentPage(), "groups");
        EXPECT_EQ(dialog_->pageNumber(), 1);
        EXPECT_EQ(requestsUnder("/api/v1/groups/?"), QStringList{"/api/v1/groups/?page=1&q="});
        EXPECT_TRUE(prompter_.messages.empty());
    }
}

TEST_F(WorkspaceSharing, EditingAGroupStartsFromItsRecordAndPatchesItsNumber)
{
    for (const char* name : {"a", "b", "c"})
        addAccount(QString::fromLatin1(name));
    // The group as the server keeps it, listed with its id as text and a member that is no name.
    qint64 group = 0;
    // The last argument prepares the server once the viewer's id is known. The list answer is set
    // there too, since it has to carry the number the new group was given.
    openOn("groups", administrator(), {}, [&](qint64 viewer) {
        group = addShareGroup(service().server(), viewer, "灯组");
        answerListWith(service(), "/api/v1/groups/",
                       QJsonArray{QJsonObject{{"id", QStringLiteral(" %1").arg(group)},
                                              {"name", "灯组"},
                                              {"members", QJsonArray{"a", 5, "b"}},
                                              {"can_edit", true}}});
    });
    QStringList startValues;
    whenDialog([&](QDialog& dialog) {
        startValues = {dialog.findChild<QLineEdit*>("cloudFormField_0")->text(),
                       dialog.findChild<QLineEdit*>("cloudFormField_1")->text()};
        // Replaces the whole line, so the blank entry that stood for the member 5 is gone from the
        // request.
        dialog.findChild<QLineEdit*>("cloudFormField_1")->setText("a,b,c");
        return int(QDialog::Accepted);
    });
    run("edit");
    // The member 5 is no text and reads as an empty string, so joining a, "" and b gives "a,,b".
    EXPECT_EQ(startValues, (QStringList{"灯组", "a,,b"}));
    // The id was listed as text with a leading space, for example " 12"; it must be read as the
    // number 12 and appear in the path without the space.
    EXPECT_EQ(changes(), QStringList{QStringLiteral(R"(PATCH /api/v1/groups/%1/ {"members":["a","b","c"],"name":"灯组"})")
                                         .arg(group)});
    EXPECT_TRUE(prompter_.messages.empty());

    // A group without a usable id is not edited.
    answerListWith(service(), "/api/v1/groups/", QJsonArray{QJsonObject{{"id", "x"}, {"name", "g"}, {"can_edit", true}}});
    openOn("groups");
    // The id "x" is no number, so no form opens: the one dialog counted below is that of the first
    // edit.
    run("edit");
    EXPECT_EQ(prompter_.dialogs.size(), 1);
    EXPECT_TRUE(service().requests().isEmpty());
}

TEST_F(WorkspaceSharing, SharingSendsWhatTheMethodAsksFor)
{
    // The groups the server keeps: one of the viewer's, one it only belongs to; the list adds one
    // whose id is no number.
    const qint64 other = addAccount("owner");
    // Kept because the grants are stored by account id, while the dialog and the requests speak of
    // names.
    const qint64 bob = addAccount("bob");
    addAccount("carol");
    qint64 ownGroup = 0;
    qint64 joined = 0;
    // The ids 1 and 2 only mark which server group is meant and are exchanged for the real ids in
    // the loop. "只读组" has no can_edit, which counts as not editable.
    const QJsonArray groups{QJsonObject{{"id", 1}, {"name", "编辑组"}, {"can_edit", true}},
                            QJsonObject{{"id", 2}, {"name", "只读组"}},
                            QJsonObject{{"id", "x"}, {"name", "坏组"}, {"can_edit", true}}};
    const QString patch = "PATCH /api/v1/assets/" + kAsset + "/ ";
    const QString grant = "POST /api/v1/assets/" + kAsset + "/grants/ ";
    // A row gives the state on the server, then what is entered in the dialog, then what must come
    // of it. method is the index in the combo box: 0 closes public viewing, 1 opens it, 2 is a
    // user and 3 a group.
    struct Case {
        const char* name;
        bool isPublic;      // as the server holds the work
        bool publicDownload;
        int bobGrant;       // -1: none; else bob's grant, allowing downloads when 1
        QJsonArray groups;
        int method;
        QString user;
        QString group;
        bool download;
        QStringList sent;    // empty: nothing
        const char* warning; // nullptr: none
        const char* status;  // what leads the status line afterwards; nullptr: not checked
    };
    // What is set already is not sent again. With bob granted without downloads, "bob,
    // carol，Carol,, " sends carol alone: bob has what is asked for, Carol differs from carol only
    // in case, and blanks are dropped. "BOB" still finds bob's grant, but asking for downloads
    // changes it, so it is sent. Closing public viewing sends public_download as false even with
    // the box ticked.
    const std::vector<Case> cases{
        {"public viewing off, the box ticked", true, true, -1, groups, 0, {}, {}, true,
         {patch + R"({"public_download":false,"public_preview":false})"}, nullptr, "公开浏览已关闭。 · 第 1 页"},
        {"public viewing, the box unticked", false, false, -1, groups, 1, {}, {}, false,
         {patch + R"({"public_download":false,"public_preview":true})"}, nullptr, "公开浏览已开启。 · 第 1 页"},
        {"public viewing and download", false, false, -1, groups, 1, {}, {}, true,
         {patch + R"({"public_download":true,"public_preview":true})"}, nullptr,
         "公开浏览已开启，允许已认证会员下载原件。 · "},
        {"public viewing as it is", true, true, -1, groups, 1, {}, {}, true, {}, nullptr, "分享设置没有变化。"},
        {"a user, trimmed", false, false, -1, groups, 2, "  bob ", {}, true,
         {grant + R"({"allow_download":true,"username":"bob"})"}, nullptr, "已分享给用户：bob（允许下载） · 第 1 页"},
        {"several users, one of them granted as asked", false, false, 0, groups, 2, "bob, carol，Carol,, ", {}, false,
         {grant + R"({"allow_download":false,"username":"carol"})"}, nullptr, "已分享给用户：carol · "},
        {"a granted user, now with downloads", false, false, 0, groups, 2, "BOB", {}, true,
         {grant + R"({"allow_download":true,"username":"BOB"})"}, nullptr, nullptr},
        {"a granted user as it is", false, false, 1, groups, 2, "bob", {}, true, {}, nullptr, "分享设置没有变化。"},
        {"a blank user", false, false, -1, groups, 2, "  ", {}, true, {}, "请填写指定用户账号。", nullptr},
        {"a group", false, false, -1, groups, 3, {}, "编辑组", false,
         {grant + R"({"allow_download":false,"group_id":%1})"}, nullptr, "已分享给分享组：编辑组 · "},
        {"a group without a usable id", false, false, -1, groups, 3, {}, "坏组", false, {}, "请先创建可编辑的分享组。",
         nullptr},
        {"no group that may be edited", false, false, -1, QJsonArray{groups.at(1)}, 3, {}, {}, false, {},
         "请先创建可编辑的分享组。", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list says nothing of the sharing: the dialog reads it from the server.
        listWorksAs(service(), "mine", QJsonArray{asset({})});
        // Reopened for each case, so that sharing set up or sent by one case does not show in the
        // next.
        openOn("mine", administrator(), {}, [&](qint64 viewer) {
            addSharedWork(service().server(), viewer, kAsset, "灯光秀");
            setWorkSharing(service().server(), kAsset, c.isPublic, c.publicDownload);
            // -1 leaves bob without a grant; 0 and 1 both make one and differ in the download
            // right. The 0 after bob's id stands for no group.
            if (c.bobGrant >= 0)
                addGrant(service().server(), kAsset, bob, 0, c.bobGrant == 1);
            ownGroup = addShareGroup(service().server(), viewer, "编辑组");
            joined = addShareGroup(service().server(), other, "只读组", {viewer});
            // The listed ids are the server's.
            QJsonArray listed = c.groups;
            // Only numeric ids are exchanged: 1 becomes the viewer's own group and any other
            // number the joined one. The text "x" has to stay, as its case depends on an unusable
            // id.
            for (qsizetype i = 0; i < listed.size(); ++i) {
                QJsonObject group = listed.at(i).toObject();
                if (group.value("id").isDouble())
                    group.insert("id", group.value("id").toInteger() == 1 ? ownGroup : joined);
                // at() returned a copy, so the changed group has to be put back.
                listed.replace(i, group);
            }
            answerListWith(service(), "/api/v1/groups/", listed);
        });
        prompter_.messages.clear();
        QStringList offered;
        int startMethod = -1;
        bool startDownload = false;
        whenDialog([&](QDialog& dialog) {
            auto* method = child<QComboBox>(dialog, "CloudShareMethod");
            auto* group = child<QComboBox>(dialog, "CloudShareGroup");
            auto* download = child<QCheckBox>(dialog, "CloudShareDownload");
            auto* user = child<QLineEdit>(dialog, "CloudShareUser");
            // Rejected leaves startMethod at -1, which equals none of the expected methods, so a
            // missing widget fails the case.
            if (!method || !group || !download || !user)
                return int(QDialog::Rejected);
            // The start state is read before anything is set, as it is compared with what the
            // server holds.
            startMethod = method->currentIndex();
            startDownload = download->isChecked();
            offered = comboTexts(group);
            method->setCurrentIndex(c.method);
            user->setText(c.user);
            // Without a group name the box keeps what the dialog chose; in the last case it has no
            // entries at all.
            if (!c.group.isEmpty())
                group->setCurrentText(c.group);
            download->setChecked(c.download);
            return int(QDialog::Accepted);
        });
        run("share");
        // The groups and the grants are each read once for an opening of the dialog, and one page
        // is enough here.
        EXPECT_EQ(requestsUnder("/api/v1/groups/"), QStringList{"/api/v1/groups/?page=1"});
        EXPECT_EQ(requestsUnder("/api/v1/assets/" + kAsset + "/grants/?"),
                  QStringList{"/api/v1/assets/" + kAsset + "/grants/?page=1"});
        // Public viewing takes precedence over a user's grant. The table has no work granted to a
        // group, so the start method 3 is left to the next test.
        EXPECT_EQ(startMethod, c.isPublic ? 1 : c.bobGrant >= 0 ? 2 : 0);
        EXPECT_EQ(startDownload, c.isPublic ? c.publicDownload : c.bobGrant == 1);
        // "坏组" is expected among the choices: the box goes by can_edit alone, and the unusable id
        // matters only on OK, where it ends in the warning.
        QStringList editable;
        for (const QJsonValue& group : c.groups) {
            if (group.toObject().value("can_edit").toBool())
                editable.push_back(group.toObject().value("name").toString());
        }
        EXPECT_EQ(offered, editable);
        // The group's number is known only after the server was set up, so it is filled in here.
        // Requests without "%1" pass through unchanged.
        QStringList sent;
        for (const QString& request : c.sent)
            sent.push_back(QString(request).replace("%1", QString::number(ownGroup)));
        EXPECT_EQ(changes(), sent);
        // A warning comes with no request: in the table, each row that has one expects nothing to
        // be sent.
        EXPECT_EQ(prompter_.shown(),
                  c.warning ? QStringList{"内容分享: " + QString::fromUtf8(c.warning)} : QStringList());
        // The list is loaded again only after a change. With nothing sent, the status line keeps
        // "分享设置没有变化。" or the warning stands alone.
        EXPECT_EQ(requestsUnder("/api/v1/assets/?scope=mine").size(), c.sent.isEmpty() ? 0 : 1);
        if (c.status) {
            // Only the start is compared, because the reloaded list puts its own line, such as "第
            // 1 页", after the result.
            EXPECT_TRUE(access().status()->text().startsWith(QString::fromUtf8(c.status)))
                << access().status()->text().toStdString();
        }
    }

    // Names the service does not know: the grants before it stand, and the message says which
    // were made and which name was refused.
    prompter_.messages.clear();
    // Runs in the window the last case left open, on a work with no grants and public viewing off.
    // The download box therefore starts unticked, and both requests carry false.
    whenDialog([](QDialog& dialog) {
        dialog.findChild<QComboBox*>("CloudShareMethod")->setCurrentIndex(2);
        dialog.findChild<QLineEdit*>("CloudShareUser")->setText("carol, nobody, bob");
        return int(QDialog::Accepted);
    });
    access().table()->selectRow(0);
    run("share");
    // The names are sent one by one in the order typed, and the first refusal ends it: bob is not
    // asked for.
    EXPECT_EQ(changes(), (QStringList{grant + R"({"allow_download":false,"username":"carol"})",
                                      grant + R"({"allow_download":false,"username":"nobody"})"}));
    // The same text must reach the message box and the status line, with the grants that stand
    // first and the refused name after them.
    const QString refused = "已分享给用户：carol · nobody：找不到该用户。";
    EXPECT_EQ(prompter_.shown(), QStringList{"Orvane 云服务: " + refused});
    EXPECT_EQ(access().status()->text(), refused);
}

// Reopened, the dialog shows what is set: every grant on its line, the method, names, group and
// download box of the way the work is shared, and OK on it changes nothing; naming an account or
// picking a group is choosing that way.
TEST_F(WorkspaceSharing, TheDialogOpensOnWhatIsSet)
{
    // bob and carol are granted different rights below, which is what makes the state of the
    // single download box worth checking.
    const qint64 bob = addAccount("bob");
    const qint64 carol = addAccount("carol");
    qint64 lights = 0;
    qint64 stage = 0;
    struct Case {
        const char* name;
        bool isPublic;
        bool publicDownload;
        bool users;  // bob (downloads) and carol (none)
        bool groups; // 舞台组 (downloads)
        int method;
        QString user;
        QString group;
        bool download;
        QString current;
    };
    // Public viewing decides the method, yet the names and the group are filled in from the grants
    // all the same. With bob allowed to download and carol not, the box is unticked. Without a
    // group grant the box shows "灯光组", the group that is added first.
    const std::vector<Case> cases{
        {"nothing shared", false, false, false, false, 0, "", "灯光组", false, "公开浏览已关闭。"},
        {"public with downloads and grants", true, true, true, true, 1, "bob, carol", "舞台组", true,
         "公开浏览已开启，允许已认证会员下载原件。\n已分享给用户：bob（允许下载）、carol\n已分享给分享组：舞台组（允许下载）"},
        {"users", false, false, true, false, 2, "bob, carol", "灯光组", false,
         "公开浏览已关闭。\n已分享给用户：bob（允许下载）、carol"},
        {"a group", false, false, false, true, 3, "", "舞台组", true, "公开浏览已关闭。\n已分享给分享组：舞台组（允许下载）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openOn("mine", administrator(), {}, [&](qint64 viewer) {
            addSharedWork(service().server(), viewer, kAsset, "灯光秀");
            setWorkSharing(service().server(), kAsset, c.isPublic, c.publicDownload);
            lights = addShareGroup(service().server(), viewer, "灯光组");
            stage = addShareGroup(service().server(), viewer, "舞台组");
            if (c.users) {
                // A grant goes to an account or to a group; the 0 fills the place of the one that
                // is not meant.
                addGrant(service().server(), kAsset, bob, 0, true);
                addGrant(service().server(), kAsset, carol, 0, false);
            }
            if (c.groups)
                addGrant(service().server(), kAsset, 0, stage, true);
        });
        QStringList shown;
        whenDialog([&](QDialog& dialog) {
            auto* method = child<QComboBox>(dialog, "CloudShareMethod");
            auto* group = child<QComboBox>(dialog, "CloudShareGroup");
            auto* download = child<QCheckBox>(dialog, "CloudShareDownload");
            auto* user = child<QLineEdit>(dialog, "CloudShareUser");
            auto* current = child<QLabel>(dialog, "CloudShareCurrent");
            if (!method || !group || !download || !user || !current)
                return int(QDialog::Rejected);
            EXPECT_EQ(current->textFormat(), Qt::PlainText);
            // One list for all five values, so that a failure prints the whole state of the
            // dialog. If a widget is missing it stays empty and differs from the expected list.
            shown = {QString::number(method->currentIndex()), user->text(), group->currentText(),
                     download->isChecked() ? "download" : "view", current->text()};
            return int(QDialog::Accepted);
        });
        run("share");
        EXPECT_EQ(shown, (QStringList{QString::number(c.method), c.user, c.group, c.download ? "download" : "view",
                                      c.current}));
        // OK on what it opened with changes nothing, also where the box speaks for grants that
        // differ (bob may download, carol not).
        EXPECT_TRUE(changes().isEmpty()) << changes().join('\n').toStdString();
        // OK on an unchanged dialog is answered in the status line and not with a message box.
        EXPECT_EQ(access().status()->text(), "分享设置没有变化。");
    }

    // Typing a name chooses "指定用户", picking a group "指定分享组": what the user filled in is sent.
    for (const bool byGroup : {false, true}) {
        SCOPED_TRACE(byGroup ? "a group picked" : "a name typed");
        openOn("mine", administrator(), {}, [&](qint64 viewer) {
            addSharedWork(service().server(), viewer, kAsset, "灯光秀");
            // Nothing is shared, so the method starts at 0, and a 2 or 3 read later can only come
            // from the key presses.
            setWorkSharing(service().server(), kAsset, false, false);
            lights = addShareGroup(service().server(), viewer, "灯光组");
            stage = addShareGroup(service().server(), viewer, "舞台组");
        });
        int method = -1;
        whenDialog([&](QDialog& dialog) {
            if (byGroup) {
                auto* group = child<QComboBox>(dialog, "CloudShareGroup");
                // One step down from the first entry "灯光组" reaches "舞台组", whose id the request
                // must carry. A key press makes Qt emit activated, which setting the index from
                // code does not.
                QTest::keyClick(group, Qt::Key_Down);
            } else {
                // Typed and not set, because QLineEdit emits textEdited for key presses but not
                // for setText.
                QTest::keyClicks(child<QLineEdit>(dialog, "CloudShareUser"), "bob");
            }
            // Read before OK and never set by the test: the dialog must have changed the method by
            // itself.
            method = child<QComboBox>(dialog, "CloudShareMethod")->currentIndex();
            return int(QDialog::Accepted);
        });
        run("share");
        EXPECT_EQ(method, byGroup ? 3 : 2);
        EXPECT_EQ(changes(), QStringList{"POST /api/v1/assets/" + kAsset + "/grants/ "
                                         + (byGroup ? QStringLiteral(R"({"allow_download":false,"group_id":%1})").arg(stage)
                                                    : QStringLiteral(R"({"allow_download":false,"username":"bob"})"))});
    }
}

TEST_F(WorkspaceSharing, MemberDetailsShowTheListRecord)
{
    // The city is null and the versions and the model are left out; each of them must be shown as
    // "未记录". The device names no client_reported, so its own platform is what counts.
    const QJsonObject registration{
        {"created_at", "2024-05-06T07:08:09Z"},
        {"ip_address", "192.0.2.4"},
        {"language", "zh-CN"},
        {"user_agent", "<b>UA</b>/1"},
        {"location", QJsonObject{{"country", "中国"}, {"country_code", "CN"}, {"region", "浙江"}, {"city", QJsonValue()}}},
        {"device", QJsonObject{{"platform", "Windows"}, {"type", "desktop"}, {"browser", "Edge"}}}};
    // An empty account list means that section is not compared; the other two are compared in each
    // case.
    struct Case {
        const char* name;
        QJsonObject record;
        QStringList account;
        QStringList registration;
        QStringList device; // {"no section"} when there is none
    };
    // A null manager reads "未指定", an empty one "未记录". The flags need a real true: the text "true"
    // and a missing is_active both read "否". What the client reported goes before the device's own
    // values, so macOS is shown and not Windows, and the number 14 appears as text. A missing
    // registration and an empty one give different notes, both without a device section.
    const std::vector<Case> cases{
        {"registration without a reported client",
         {{"username", "alice"}, {"display_name", ""}, {"email", "a@example.org"}, {"forum_role", "moderator"},
          {"manager_username", QJsonValue()}, {"email_verified", true}, {"approval", "approved"},
          {"registration", registration}},
         {"账号=alice", "昵称=未记录", "身份=版主", "邮箱=a@example.org", "负责人=未指定", "邮箱验证=是",
          "审核状态=已通过", "启用状态=否"},
         {"注册时间=" + localTime("2024-05-06T07:08:09Z"), "注册IP=192.0.2.4", "国家=中国", "国家代码=CN", "地区=浙江", "城市=未记录",
          "语言=zh-CN"},
         {"系统平台=Windows", "系统版本=未记录", "设备型号=未记录", "设备类型=desktop", "浏览器=Edge",
          "客户端=未记录", "软件版本=未记录", "User-Agent=<b>UA</b>/1"}},
        {"a reported client",
         {{"username", "bob"}, {"manager_username", ""}, {"is_active", true}, {"email_verified", "true"},
          {"registration",
           QJsonObject{{"device", QJsonObject{{"platform", "Windows"},
                                              {"client_reported", QJsonObject{{"platform", "macOS"},
                                                                              {"system_version", 14},
                                                                              {"model", "Mac15,3"},
                                                                              {"client_name", "Orvane"},
                                                                              {"app_version", "2.1"}}}}}}}},
         {"账号=bob", "昵称=未记录", "身份=未记录", "邮箱=未记录", "负责人=未记录", "邮箱验证=否", "审核状态=未记录",
          "启用状态=是"},
         {"注册时间=未记录", "注册IP=未记录", "国家=未记录", "国家代码=未记录", "地区=未记录", "城市=未记录",
          "语言=未记录"},
         {"系统平台=macOS", "系统版本=14", "设备型号=Mac15,3", "设备类型=未记录", "浏览器=未记录", "客户端=Orvane",
          "软件版本=2.1", "User-Agent=未记录"}},
        {"no registration", {{"username", "carol"}}, {}, {"查看权限=注册来源和设备记录仅管理员可查看。"}, {"no section"}},
        {"an empty registration", {{"username", "dan"}, {"registration", QJsonObject()}}, {},
         {"记录状态=该账号没有注册来源记录。"}, {"no section"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        showMember(member(42, c.record), administrator(), kGeo);
        // The checks on the sections sit inside the dialog's answer, so without this flag a dialog
        // that never opened would pass.
        bool ran = false;
        whenDialog([&](QDialog& dialog) {
            EXPECT_EQ(dialog.windowTitle(), "会员详情 · " + c.record.value("username").toString());
            if (!c.account.isEmpty()) {
                EXPECT_EQ(sectionRows(dialog, "CloudMemberAccount"), c.account);
            }
            EXPECT_EQ(sectionRows(dialog, "CloudMemberRegistration"), c.registration);
            EXPECT_EQ(sectionRows(dialog, "CloudMemberDevice"), c.device);
            EXPECT_FALSE(dialog.findChild<QGroupBox*>("CloudMemberRegistration")->isHidden());
            // Nothing cached for the member: no presence box.
            EXPECT_TRUE(dialog.findChild<QGroupBox*>("CloudMemberPresence")->isHidden());
            ran = true;
            return int(QDialog::Rejected);
        });
        run("details");
        EXPECT_TRUE(ran);
        EXPECT_EQ(prompter_.dialogs.last(), "CloudMemberDetails");
        // The details come from the record the list already holds; opening them costs no request.
        EXPECT_TRUE(service().requests().isEmpty());
    }
}

TEST_F(WorkspaceSharing, RegistrationSectionsFollowTheViewersGeoPermission)
{
    showMember(member(42, {{"registration", QJsonObject{{"ip_address", "192.0.2.4"}}}}), administrator(), kGeo);
    QList<bool> hidden;
    // The permissions change while the dialog is open, so the boxes have to follow the client and
    // not just the state at opening.
    whenDialog([&](QDialog& dialog) {
        auto* registration = dialog.findChild<QGroupBox*>("CloudMemberRegistration");
        auto* device = dialog.findChild<QGroupBox*>("CloudMemberDevice");
        if (!registration || !device)
            return int(QDialog::Rejected);
        // isHidden tells whether the box itself was hidden, whatever its parents do, so it
        // reflects the dialog's decision about this box.
        hidden << registration->isHidden() << device->isHidden();
        changeViewerPermissions(QJsonObject{{"scope", "team"}, {"members", true}});
        hidden << registration->isHidden() << device->isHidden();
        changeViewerPermissions(kGeo);
        hidden << registration->isHidden() << device->isHidden();
        return int(QDialog::Rejected);
    });
    run("details");
    // Three pairs of registration and device: both shown at first, both hidden without "geo", both
    // back once it is granted again.
    EXPECT_EQ(hidden, (QList<bool>{false, false, true, true, false, false}));

    // A viewer without "geo" sees neither: the list came without the record, and the boxes hide.
    showMember(member(42, {{"registration", QJsonObject{{"ip_address", "192.0.2.4"}}}}), administrator(),
               QJsonObject{{"scope", "team"}, {"members", true}});
    // The record given to showMember has a registration, but the list must not pass it on to this
    // viewer.
    EXPECT_FALSE(dialog_->items().at(0).toObject().contains("registration"));
    whenDialog([&](QDialog& dialog) {
        EXPECT_TRUE(dialog.findChild<QGroupBox*>("CloudMemberRegistration")->isHidden());
        // Without a record the device box is not built at all, whereas the registration box exists
        // and is hidden.
        EXPECT_EQ(dialog.findChild<QGroupBox*>("CloudMemberDevice"), nullptr);
        return int(QDialog::Rejected);
    });
    run("details");
}

TEST_F(WorkspaceSharing, MemberPresenceIsReadFromTheCacheOnEachTick)
{
    signIn(*client_, kGeo, administrator());
    // The dialog's lookup function refers to these two, so they are declared before the dialog and
    // outlive it.
    QJsonObject cached;
    QList<qint64> asked;
    // The id is given as text, and the lookup must still be asked for the number 42.
    CloudMemberDetailsDialog dialog(member("42"), client_,
                                    [&](qint64 id) {
                                        asked.push_back(id);
                                        return cached;
                                    },
                                    nullptr);
    auto* box = dialog.findChild<QGroupBox*>("CloudMemberPresence");
    auto* timer = dialog.findChild<QTimer*>("CloudMemberDetailsPresenceTimer");
    ASSERT_TRUE(box && timer);
    // The cache had nothing at the first look. The dialog is never shown here, so isHidden is
    // used: a visibility check would be false in either case.
    EXPECT_TRUE(box->isHidden());
    EXPECT_EQ(timer->interval(), 30000);
    EXPECT_TRUE(timer->isActive());
    // The cache is asked once on construction, without waiting 30 seconds for the first tick.
    EXPECT_EQ(asked, QList<qint64>{42});

    // The next tick finds the workspace's new entry.
    cached = QJsonObject{{"online", true}};
    // Setting the interval of a running timer restarts it, so the next tick comes after 5 ms and
    // not after 30 s.
    timer->setInterval(5);
    ASSERT_TRUE(waitFor([&] { return !box->isHidden(); }));
    // The cache still says online, so another tick could show the box again before the check that
    // it was emptied.
    timer->stop();

    // A change of the viewer's permissions empties it until the next tick.
    Q_EMIT client_->onlinePermissionsChanged();
    QCoreApplication::processEvents();
    EXPECT_TRUE(box->isHidden());
}

TEST_F(WorkspaceSharing, OtherRowsListTheirColumnsOrOpenTheAssetDetails)
{
    // The prefix contains a tag, to show that the details give it as plain text; 2 and 10 are the
    // uses so far and the limit.
    openOn("invitations", administrator(), {},
           [](qint64 viewer) { addInvitation(service().server(), viewer, "AB<b>", 2, 10); });
    // The service's time as a local date and time, as every date of the interface.
    const QString expires = localTime(dialog_->items().at(0).toObject().value("expires_at").toString());
    // Text that cannot be read as a date would give an empty string here, and the comparisons
    // below would then say little.
    ASSERT_FALSE(expires.isEmpty());
    // "yyyy-MM-dd HH:mm:ss" has 19 characters: ten for the date, a space and eight for the time.
    EXPECT_EQ(expires.size(), 19) << expires.toStdString();
    EXPECT_EQ(access().table()->item(0, 4)->text(), expires);
    run("details");
    // One line for each column of the row, so the message and the table must agree on the
    // converted time.
    EXPECT_EQ(prompter_.shown(),
              QStringList{"云端内容详情: 邀请码前缀：AB<b>\n状态：可使用\n已使用：2\n人数上限：10\n到期时间：" + expires});
    EXPECT_EQ(prompter_.messages.front().icon, PromptIcon::Information);

    // An asset with a current version: the asset details.
    listWorksAs(service(), "mine", QJsonArray{asset({{"current_version", QJsonObject{{"kind", "video"}}}})});
    openOn("mine");
    // The invitation's message and earlier dialogs are dropped, since the checks below take the
    // whole lists.
    prompter_.messages.clear();
    prompter_.dialogs.clear();
    run("details");
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_EQ(prompter_.dialogs, QStringList{"CloudAssetDetails"});

    // Nothing selected: nothing.
    access().table()->setCurrentCell(-1, -1);
    // Emptied so that any text found after the run would have to come from the action itself.
    access().status()->clear();
    run("details");
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_EQ(access().status()->text(), "");
}

} // namespace
} // namespace orvane::test

// Member administration against the test service: profile and quota, enabling, deletion, roles
// and managers, registration review, member boards and the board-allocation right.

#include "TeamFixture.h"
#include "support/VisualOrder.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QRegularExpression>

namespace orvane::test {
namespace {

// The third id is in capitals on purpose. The board test looks up its check box and expects its
// PUT under exactly this spelling, so an id folded to lower case on the way would fail there.
const QString kPublicBoard = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const QString kPrivateBoard = QStringLiteral("1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e");
const QString kClosedBoard = QStringLiteral("2C3D4E5F-6A7B-4C8D-8E9F-1A2B3C4D5E6F");

class WorkspaceTeam : public TeamTest {};

// Each case lists one member, opens the profile dialog through its action, reads the name and
// quota fields, edits them and compares the one PATCH that may follow. A field appears in the body
// only when its value differs from what the dialog started with.
TEST_F(WorkspaceTeam, ProfileStartsAtTheQuotaCeilingAndSendsOnlyWhatChanged)
{
    // Belongs to the case that changes the quota alone. If the dialog shortened or altered this
    // name while loading it, display_name would turn up in the body next to quota_mib.
    const QString longName(100, QLatin1Char('n'));
    using Edit = std::function<void(QLineEdit*, QSpinBox*)>;
    // The lambda is wrapped in Edit by hand so that it can sit in the table beside an empty {},
    // which stands for "touch nothing" and is tested before the call.
    const auto setQuota = [](int value) { return Edit([value](QLineEdit*, QSpinBox* box) { box->setValue(value); }); };
    const auto setName = [](const char* text) { return Edit([text](QLineEdit* name, QSpinBox*) { name->setText(text); }); };
    struct Case {
        const char* name;
        QJsonObject record;
        bool mayAssign;
        int shown;
        bool editable;
        Edit edit;
        const char* body; // nullptr: nothing is sent
    };
    // Bytes are rounded up to whole MiB with a floor of 1: 1048577 bytes is one byte over 1 MiB
    // and shows 2, 1048576 shows 1, and 0 or no quota also shows 1. 2147483648 MiB is one more
    // than an int holds, so the box stops at 2147483647 and is locked. Names are compared after
    // trimming: " Al " equals "Al" and sends nothing, while "   " becomes an empty name, which is
    // a change.
    const Case cases[] = {
        {"no quota, untouched", {{"display_name", "Al"}}, true, 1, true, {}, nullptr},
        {"a byte over one MiB", {{"quota_bytes", 1048577}}, true, 2, true, setQuota(5), R"({"quota_mib":5})"},
        {"exactly one MiB", {{"quota_bytes", 1048576}, {"display_name", "Al"}}, true, 1, true, setName("Bo"),
         R"({"display_name":"Bo"})"},
        {"more MiB than the box holds", {{"quota_bytes", 2147483648.0 * 1048576.0}}, true, 2147483647, false,
         [](QLineEdit* name, QSpinBox* box) {
             name->setText("Bo");
             // setValue works on a disabled box too. The value does change here, yet the expected
             // body holds just the name, so a locked quota must be left out whatever the box
             // contains.
             box->setValue(7);
         },
         R"({"display_name":"Bo"})"},
        {"a long name, only the quota changed", {{"display_name", longName}, {"quota_bytes", 1048576}}, true, 1, true,
         setQuota(3), R"({"quota_mib":3})"},
        {"no name, only the quota changed", {{"quota_bytes", 0}}, true, 1, true, setQuota(2), R"({"quota_mib":2})"},
        {"no right to assign, name cleared", {{"display_name", "Al"}, {"quota_bytes", 1048576}}, false, 1, false,
         setName("   "), R"({"display_name":""})"},
        {"the same name with spaces", {{"display_name", "Al"}}, true, 1, true, setName(" Al "), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject account = administrator();
        // Without this right the quota box is disabled, but the name can still be changed.
        account.insert("can_assign_roles", c.mayAssign);
        const qint64 id = showMember(member(42, c.record), account);
        // No case expects 0, so a dialog that failed to open or lacked one of its fields shows up
        // as a wrong start value.
        int shown = 0;
        bool editable = true;
        // The script has to be in place before run(), because the dialog is opened and answered
        // inside that call. The captured locals are read again once it has returned.
        whenDialog([&](QDialog& dialog) {
            auto* name = child<QLineEdit>(dialog, "CloudMemberDisplayName");
            auto* quota = child<QSpinBox>(dialog, "CloudMemberQuota");
            if (!name || !quota)
                return int(QDialog::Rejected);
            // Both start values are taken before the edit; afterwards they would show what the
            // test typed.
            shown = quota->value();
            editable = quota->isEnabled();
            if (c.edit)
                c.edit(name, quota);
            return int(QDialog::Accepted);
        });
        run("memberProfile");
        EXPECT_EQ(prompter_.dialogs.last(), "CloudMemberProfileDialog");
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(editable, c.editable);
        // With nothing changed there must be no request of any kind, so the list is not reloaded
        // either.
        if (!c.body) {
            EXPECT_EQ(changes(), QStringList());
            EXPECT_TRUE(service().requests().isEmpty());
            continue;
        }
        EXPECT_EQ(changes(), QStringList{"PATCH " + teamPath(id, "profile") + ' ' + QString::fromUtf8(c.body)});
        // A saved change is followed by exactly one reload of the first page with an empty search.
        EXPECT_EQ(requestsUnder("/api/v1/team/?"), QStringList{"/api/v1/team/?page=1&q="});
        EXPECT_TRUE(prompter_.messages.empty());
    }

    // Cancelled: nothing.
    whenDialog([](QDialog& dialog) {
        // The last case above sent nothing, so the empty log checked below speaks for this
        // cancelled dialog. Keep a case without a body at the end of the table.
        dialog.findChild<QSpinBox*>("CloudMemberQuota")->setValue(9);
        return int(QDialog::Rejected);
    });
    run("memberProfile");
    EXPECT_TRUE(service().requests().isEmpty());
}

// The action asks first, then posts the reverse of the state in the record. Both the wording and
// the "active" value depend on is_active, so each case checks the two together, and then the state
// the server has stored.
TEST_F(WorkspaceTeam, StateQuestionNamesTheAccountLiterallyAndSendsTheOppositeState)
{
    struct Case {
        const char* name;
        QJsonObject record;
        PromptButton answer;
        const char* title;
        const char* text;
        const char* sent; // nullptr: nothing
    };
    // Only a JSON true counts as active. The text "true" is treated like an absent key: the
    // question offers to enable the account and the request carries true.
    const Case cases[] = {
        {"no state counts as disabled", {}, PromptButton::Yes, "启用账号", "确定启用账号 <b>u</b>%2？",
         R"(POST /api/v1/team/%1/state/ {"active":true})"},
        {"active", {{"is_active", true}}, PromptButton::Yes, "停用账号", "确定停用账号 <b>u</b>%2？",
         R"(POST /api/v1/team/%1/state/ {"active":false})"},
        {"active as text", {{"is_active", "true"}}, PromptButton::Yes, "启用账号", "确定启用账号 <b>u</b>%2？",
         R"(POST /api/v1/team/%1/state/ {"active":true})"},
        {"answered No", {{"is_active", true}}, PromptButton::No, "停用账号", "确定停用账号 <b>u</b>%2？", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject record = c.record;
        // This name tests two things at once. The tags must stay visible as characters, and "%2"
        // must survive: with chained QString::arg calls, a later one would take it for a
        // placeholder and replace it.
        record.insert("username", "<b>u</b>%2");
        const qint64 id = showMember(member(42, record));
        // Questions from the previous case would otherwise be counted by the size check and found
        // first by front().
        prompter_.messages.clear();
        prompter_.answers.push_back(c.answer);
        run("memberState");
        ASSERT_EQ(prompter_.messages.size(), 1u);
        const MessageRequest& question = prompter_.messages.front();
        EXPECT_EQ(question.title, QString::fromUtf8(c.title));
        EXPECT_EQ(question.text, QString::fromUtf8(c.text));
        EXPECT_EQ(question.icon, PromptIcon::Question);
        EXPECT_EQ(question.buttons, PromptButton::Yes | PromptButton::No);
        // No is the default, so a hasty Enter leaves the account as it is.
        EXPECT_EQ(question.defaultButton, PromptButton::No);
        // arg(id) fills the "%1" in the expected line with the id the server gave the member; the
        // 42 in the record need not be that number.
        EXPECT_EQ(changes(), c.sent ? QStringList{QString::fromUtf8(c.sent).arg(id)} : QStringList());
        if (c.sent) {
            // The expected column value is derived from the request text: a body with true must
            // leave "1" in the server's table, one with false "0".
            EXPECT_EQ(memberColumn(service().server(), id, "is_active").toString(),
                      QByteArray(c.sent).contains("true") ? "1" : "0");
        }
    }
}

// The id goes into the path as its number; anything else is no id, and a false permission key
// stops the action, both without a word.
TEST_F(WorkspaceTeam, OnlyAPositiveIdWithItsPermissionReachesAPath)
{
    struct Case {
        QJsonValue id;
        bool permitted;
        const char* path; // nullptr: no question, nothing sent
    };
    // "%1": the member's id in the text.
    const Case cases[] = {
        {" %1", true, "/api/v1/team/%1/state/"}, {"0%1", true, "/api/v1/team/%1/state/"},
        {42, true, "/api/v1/team/%1/state/"},    {"0", true, nullptr},
        {"x", true, nullptr},                    {-3, true, nullptr},
        {4.5, true, nullptr},                    {QJsonValue(), true, nullptr},
        {"9223372036854775808", true, nullptr},  {42, false, nullptr},
    };
    // Text ids are parsed, so " 42" and "042" both end up as plain 42 in the path. "0" and -3 are
    // not positive, 4.5 is not whole, "x" and null are no numbers, and 9223372036854775808 is
    // 2^63, one above the largest qint64.
    for (const Case& c : cases) {
        // The ids have different JSON types, and a JSON document needs an array or object at the
        // top. The array also keeps the quotes visible in the trace, so "0" and 0 can be told
        // apart.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.id}).toJson(QJsonDocument::Compact).toStdString());
        QJsonObject record = member(c.id);
        // The permission is the text "true" here, not the boolean, and must count as refused. The
        // id is a good one, so the permission alone stops the action.
        if (!c.permitted)
            record.insert("permissions", QJsonObject{{"set_active", "true"}});
        const qint64 id = showMember(record);
        prompter_.messages.clear();
        prompter_.answers.push_back(PromptButton::Yes);
        run("memberState");
        if (!c.path) {
            EXPECT_TRUE(prompter_.messages.empty());
            EXPECT_TRUE(service().requests().isEmpty());
            // No question used up the Yes queued above; dropping it keeps it from answering a
            // later case.
            prompter_.answers.clear();
            continue;
        }
        // The inner arg puts the id into the path, the outer one puts that path into the line. For
        // id 7 this gives "POST /api/v1/team/7/state/" and the body.
        EXPECT_EQ(changes(), QStringList{QStringLiteral("POST %1 {\"active\":true}").arg(QString::fromUtf8(c.path).arg(id))});
        EXPECT_EQ(prompter_.messages.size(), 1u); // the question; no failure
    }
}

// Two deletions run in turn. The first tries the confirmation field with near misses, ticks the
// resources box and gets a reply saying that clean-up goes on; the second takes the plain route
// and must end without that notice.
TEST_F(WorkspaceTeam, DeletionNeedsTheExactNameAndReportsPendingCleanUp)
{
    qint64 id = showMember(member(42));
    // The server cleans up at once; a service still at it says so.
    service().addFault(CloudFault::on("POST", teamPath(id, "delete")).withJsonFields({{"cleanup_pending", true}}));
    // Collecting the refused texts, instead of a bare check in the loop, makes a failure show
    // which spelling was let through.
    QStringList refused;
    whenDialog([&](QDialog& dialog) {
        auto* confirmation = child<QLineEdit>(dialog, "CloudMemberDeleteConfirmation");
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        if (!confirmation || !buttons)
            return int(QDialog::Rejected);
        QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
        EXPECT_EQ(ok->text(), "永久删除");
        EXPECT_FALSE(ok->isEnabled());
        // A trailing space, another case, a leading space and a shortened name: each must keep the
        // button disabled, so the input is compared as typed, without trimming or case folding.
        for (const char* typed : {"alice ", "Alice", " alice", "alic"}) {
            confirmation->setText(QString::fromUtf8(typed));
            if (!ok->isEnabled())
                refused.push_back(QString::fromUtf8(typed));
        }
        confirmation->setText("alice");
        EXPECT_TRUE(ok->isEnabled());
        // Ticked in this run and left alone in the second, whose body says false. The box
        // therefore starts unticked, and resources are deleted only on request.
        child<QCheckBox>(dialog, "CloudMemberDeleteResources")->setChecked(true);
        return int(QDialog::Accepted);
    });
    run("memberDelete");
    EXPECT_EQ(prompter_.dialogs.last(), "CloudMemberDeleteDialog");
    EXPECT_EQ(refused, (QStringList{"alice ", "Alice", " alice", "alic"}));
    EXPECT_EQ(changes(), QStringList{"POST " + teamPath(id, "delete") + R"( {"confirmation":"alice","delete_resources":true})"});
    // An invalid value means that the server has no such row any more, so the member is really
    // gone and not merely hidden from the list.
    EXPECT_FALSE(memberColumn(service().server(), id, "id").isValid());
    // The list was reloaded, and the notice outlasts the reload's own status.
    EXPECT_EQ(requestsUnder("/api/v1/team/?"), QStringList{"/api/v1/team/?page=1&q="});
    EXPECT_TRUE(dialog_->items().isEmpty());
    // The reload writes a page status of its own. The notice has to be set after it, or it would
    // be overwritten before anyone could read it.
    EXPECT_EQ(access().status()->text(), "会员已删除，资源清理待服务器完成。");

    // With "cleanup_pending" false: the list's own status, no notice.
    id = showMember(member(42, {{"username", "bob"}}));
    whenDialog([](QDialog& dialog) {
        dialog.findChild<QLineEdit*>("CloudMemberDeleteConfirmation")->setText("bob");
        return int(QDialog::Accepted);
    });
    run("memberDelete");
    EXPECT_EQ(changes(), QStringList{"POST " + teamPath(id, "delete") + R"( {"confirmation":"bob","delete_resources":false})"});
    // The ordinary page status shows that the clean-up notice is tied to the reply and not to
    // deletion as such.
    EXPECT_TRUE(access().status()->text().startsWith("第 1 页"));
    EXPECT_TRUE(prompter_.messages.empty());
}

struct RoleCase {
    const char* name;
    QJsonObject record;
    QJsonArray managers;
    // Decides which roles are offered: an administrator sees three, a super administrator all
    // five.
    const char* viewerRole;
    QStringList roles;           // the role box's items
    const char* role;            // current at start
    QStringList managerItems;    // the manager box's items
    const char* manager;         // current at start
    bool active;                 // the box at start
    std::function<void(QComboBox* role, QComboBox* manager, QCheckBox* active)> edit;
    const char* body;            // nullptr: nothing sent
};

// For each row, leaders are created on the server, the table's ids are translated into theirs, and
// the dialog is compared field by field before the edit. The PATCH must then hold just the fields
// that were changed.
TEST_F(WorkspaceTeam, RoleDialogPreselectsTheMemberAndSendsOnlyChanges)
{
    // Three of these four must not be offered as managers: 42 is the member itself, and "0" and
    // "x" are no valid ids. "12" is a text id and stays, so the box shows "未指定" and "lead · 版主".
    const QJsonArray managers{QJsonObject{{"id", 42}, {"username", "alice"}, {"role_label", "版主"}},
                              QJsonObject{{"id", "0"}, {"username", "zero"}},
                              QJsonObject{{"id", "x"}, {"username", "ex"}},
                              QJsonObject{{"id", "12"}, {"username", "lead"}, {"role_label", "版主"}}};
    QJsonArray withBoss = managers;
    withBoss.append(QJsonObject{{"id", 9}, {"username", "boss"}, {"role_label", "管理员"}});
    // The roles an administrator may give. A member who already holds a higher one gets it
    // appended as a fifth entry; without it the box would start on another role, and an untouched
    // dialog would send a change.
    const QStringList limited{"版主", "会员", "访客"};
    const auto choose = [](const char* text) {
        return [text](QComboBox* role, QComboBox*, QCheckBox*) { role->setCurrentText(QString::fromUtf8(text)); };
    };
    // In the first two rows manager 9 is not in the reply, so the box adds an entry showing the
    // bare id and selects it. That keeps the assignment: accepting untouched sends nothing, and
    // changing the role sends the role alone.
    const std::vector<RoleCase> cases{
        {"an administrator with an unlisted manager, untouched",
         {{"forum_role", "administrator"}, {"manager_id", 9}},
         managers, "administrator", limited + QStringList{"管理员"}, "管理员",
         {"未指定", "lead · 版主", "9"}, "9", false, {}, nullptr},
        {"the same, made a member",
         {{"forum_role", "administrator"}, {"manager_id", 9}},
         managers, "administrator", limited + QStringList{"管理员"}, "管理员",
         {"未指定", "lead · 版主", "9"}, "9", false, choose("会员"), R"({"role":"member"})"},
        {"a listed manager chosen",
         {{"forum_role", "member"}, {"manager_id", QJsonValue()}, {"is_active", true}},
         withBoss, "administrator", limited, "会员",
         {"未指定", "lead · 版主", "boss · 管理员"}, "未指定", true,
         [](QComboBox*, QComboBox* manager, QCheckBox*) { manager->setCurrentText("boss · 管理员"); },
         R"({"manager_id":9})"},
        {"the manager removed",
         {{"forum_role", "member"}, {"manager_id", "12"}},
         managers, "administrator", limited, "会员",
         {"未指定", "lead · 版主"}, "lead · 版主", false,
         [](QComboBox*, QComboBox* manager, QCheckBox*) { manager->setCurrentIndex(0); },
         R"({"manager_id":null})"},
        {"enabled",
         {{"forum_role", "guest"}},
         managers, "administrator", limited, "访客",
         {"未指定", "lead · 版主"}, "未指定", false,
         [](QComboBox*, QComboBox*, QCheckBox* active) { active->setChecked(true); }, R"({"active":true})"},
        {"a super administrator sees every role; no forum role uses the role",
         {{"role", "moderator"}, {"is_active", true}},
         managers, "super_administrator", {"超级管理员", "管理员", "版主", "会员", "访客"}, "版主",
         {"未指定", "lead · 版主"}, "未指定", true,
         [](QComboBox* role, QComboBox*, QCheckBox* active) {
             role->setCurrentText("管理员");
             // Two fields change in one dialog and go out in one PATCH. "active" comes before
             // "role" because QJsonObject keeps its keys sorted, not because of the order of the
             // edits.
             active->setChecked(false);
         },
         R"({"active":false,"role":"administrator"})"},
    };
    for (const RoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject account = administrator();
        account.insert("forum_role", c.viewerRole);
        QJsonObject record = c.record;
        record.insert("display_name", "D");
        // "lead" (12) and "boss" (9) lead teams on the server, the member in the one its record
        // names; the records carry their ids there.
        qint64 lead = 0;
        qint64 boss = 0;
        // Keeps the JSON type as well as translating the id: the number 9 becomes a number, the
        // text "12" a text, so both forms still reach the dialog. Anything else, such as null, "0"
        // or "x", passes through unchanged. It reads lead and boss by reference and gives useful
        // ids only after both accounts exist.
        const auto leaderId = [&](const QJsonValue& id) -> QJsonValue {
            if (id == QJsonValue(9))
                return boss;
            if (id == QJsonValue("12"))
                return QString::number(lead);
            return id;
        };
        // The callback receives the member's server id and the record about to be listed. It sets
        // up the leaders, corrects the record and returns the managers for the reply; the order
        // inside matters, since the ids are needed for the other two steps.
        const qint64 id = showMember(member(42, record), account, {}, [&](qint64 memberId, QJsonObject& listed) {
            CloudServerBridge& server = service().server();
            TeamMemberSeed leader;
            leader.username = "lead";
            leader.role = "moderator";
            leader.active = true;
            lead = addTeamMember(service(), leader);
            // The seed is reused, so boss is active as well; only the name and role are replaced.
            leader.username = "boss";
            leader.role = "administrator";
            boss = addTeamMember(service(), leader);
            if (listed.contains("manager_id")) {
                listed.insert("manager_id", leaderId(listed.value("manager_id")));
                // A null manager_id converts to 0 and is skipped, so "no manager" leaves the
                // server's row without one.
                if (listed.value("manager_id").toVariant().toLongLong() > 0)
                    setTeamManager(server, memberId, listed.value("manager_id").toVariant().toLongLong());
            }
            QJsonArray leaders;
            for (const QJsonValue& value : c.managers) {
                QJsonObject entry = value.toObject();
                // The member's own entry must carry the real id. With 42 left in place the dialog
                // could not recognise it as the member and would offer alice as her own manager.
                entry.insert("id", entry.value("id") == QJsonValue(42) ? QJsonValue(memberId) : leaderId(entry.value("id")));
                leaders.append(entry);
            }
            return leaders;
        });
        QStringList managerItems = c.managerItems;
        // The anchors limit the replacement to the entry that is the bare id. If boss has id 5,
        // "9" becomes "5" and every label with a name stays as it is.
        managerItems.replaceInStrings(QRegularExpression("^9$"), QString::number(boss));
        const QString managerName = QString::fromUtf8(c.manager) == "9" ? QString::number(boss) : QString::fromUtf8(c.manager);
        // Set on the script's last step. Rows that send nothing would otherwise pass even if the
        // dialog had not opened or a field could not be found.
        bool filled = false;
        whenDialog([&](QDialog& dialog) {
            auto* role = child<QComboBox>(dialog, "CloudMemberRole");
            auto* manager = child<QComboBox>(dialog, "CloudMemberManager");
            auto* active = child<QCheckBox>(dialog, "CloudMemberActive");
            if (!role || !manager || !active)
                return int(QDialog::Rejected);
            EXPECT_EQ(comboTexts(role), c.roles);
            EXPECT_EQ(role->currentText(), QString::fromUtf8(c.role));
            EXPECT_EQ(comboTexts(manager), managerItems);
            EXPECT_EQ(manager->currentText(), managerName);
            EXPECT_EQ(active->isChecked(), c.active);
            if (c.edit)
                c.edit(role, manager, active);
            filled = true;
            return int(QDialog::Accepted);
        });
        run("assign");
        ASSERT_TRUE(filled);
        // The managers are fetched once each time the dialog opens, also when nothing is changed
        // afterwards.
        EXPECT_EQ(requestsUnder("/api/v1/team/?managers"), QStringList{"/api/v1/team/?managers=1&page=1"});
        // Only the row that picks boss contains this text. With boss at id 5 its body becomes
        // {"manager_id":5}; the others keep theirs, and a null body turns into an empty string
        // that the next line ignores.
        const QString body = QString::fromUtf8(c.body).replace(R"("manager_id":9)", QStringLiteral(R"("manager_id":%1)").arg(boss));
        EXPECT_EQ(changes(), c.body ? QStringList{"PATCH " + teamPath(id, "review") + ' ' + body} : QStringList());
        EXPECT_TRUE(prompter_.messages.empty());
    }
}

TEST_F(WorkspaceTeam, RoleDialogShowsTheAccountNameAsItIs)
{
    showMember(member(42, {{"username", "<b>u</b>"}, {"display_name", "<i>d</i>"}}));
    QString label;
    // Starts with the value that must not come back: under AutoText a label may render these tags
    // as markup, and a label that was not found would leave it here and fail.
    Qt::TextFormat format = Qt::AutoText;
    whenDialog([&](QDialog& dialog) {
        if (auto* account = child<QLabel>(dialog, "CloudMemberRoleAccount")) {
            label = account->text();
            format = account->textFormat();
        }
        return int(QDialog::Rejected);
    });
    run("assign");
    // The comparison is exact, so for names in Latin letters the label may not contain invisible
    // direction marks either.
    EXPECT_EQ(label, "<b>u</b> / <i>d</i>");
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(changes(), QStringList());
}

// Names of right-to-left letters in the labels and questions that join them with the program's
// words: the line keeps the program's direction, the name its own, and each stays on its side.
TEST_F(WorkspaceTeam, RightToLeftNamesKeepTheirPlaceInEveryLineThatJoinsThem)
{
    // The digits give the test a glyph to look for inside the name. They are drawn left of the
    // Arabic letters, and the "!" of the second name is a neutral character that takes its side
    // from its surroundings.
    const QString user = QStringLiteral("سارة42");
    const QString shown = QStringLiteral("דנה!");
    showMember(member(42, {{"username", user}, {"display_name", shown}}));
    struct Line {
        const char* what;
        QString text;
        QString first; // a glyph drawn left of `second`
        QString second;
    };
    std::vector<Line> lines;
    whenDialog([&](QDialog& dialog) {
        // Read from left to right, the account name comes first, then the slash. Without
        // isolation, the slash between two right-to-left names would join their run, and the whole
        // line would be drawn in reverse, with "4" to the right of "/".
        if (auto* account = child<QLabel>(dialog, "CloudMemberRoleAccount"))
            lines.push_back({"the role dialog's account", account->text(), "4", "/"});
        return int(QDialog::Rejected);
    });
    run("assign");
    whenDialog([&](QDialog& dialog) {
        // The label is found by the name it contains. Exactly one may match, because the count of
        // four lines below includes it once.
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            if (label->text().contains(user))
                lines.push_back({"the deletion's confirmation", label->text(), "：", "4"});
        return int(QDialog::Rejected);
    });
    run("memberDelete");
    prompter_.messages.clear();
    prompter_.answers.push_back(PromptButton::No);
    run("memberState");
    ASSERT_EQ(prompter_.messages.size(), 1u);
    lines.push_back({"the state question", prompter_.messages.front().text, "号", "4"});
    // The same question is measured at both ends of the name: the word before it must stay on its
    // left and the question mark on its right.
    lines.push_back({"the state question, end", prompter_.messages.front().text, "4", "？"});
    ASSERT_EQ(lines.size(), 4u);
    for (const Line& line : lines) {
        SCOPED_TRACE(line.what);
        // Qt takes a text's direction from its first strong character. The role dialog's line
        // opens with the Arabic name, so something ahead of the name must set the direction or the
        // whole line would flip.
        EXPECT_FALSE(line.text.isRightToLeft()) << line.text.toStdString();
        EXPECT_TRUE(laidOutBeforeInLabel(line.text, line.first, line.second)) << line.text.toStdString();
    }
    EXPECT_EQ(changes(), QStringList());
}

// Three reviews use up three prepared inputs: an empty note, a note with outer spaces and a
// cancelled prompt. The first two are sent as they are; the third sends nothing.
TEST_F(WorkspaceTeam, ReviewSendsTheNoteAsTyped)
{
    // A registration waiting for review; the server reviews only those.
    const qint64 id = showMember(member(42, {{"approval", "pending"}}));
    prompter_.texts = {QString(), QStringLiteral("  zu spät "), std::nullopt};
    run("approve");
    EXPECT_EQ(memberColumn(service().server(), id, "approval").toString(), "approved");
    // The approval above has settled the registration, so it is put back to pending for the
    // rejection to have something to act on.
    setMemberText(service().server(), id, "approval", "pending");
    runOnFirst("reject");
    runOnFirst("reject");
    // Three prompts but two requests: the cancelled one was shown and then dropped.
    EXPECT_EQ(prompter_.inputs, (QStringList{"审核通过", "拒绝申请", "拒绝申请"}));
    const QString path = "POST " + teamPath(id, "review");
    EXPECT_EQ(changes(), (QStringList{path + R"( {"decision":"approve","note":""})",
                                      path + R"( {"decision":"reject","note":"  zu spät "})"}));
    EXPECT_EQ(memberColumn(service().server(), id, "approval").toString(), "rejected");
    EXPECT_TRUE(prompter_.messages.empty());
}

// The dialog is fed a mixed list and must show the valid boards, lock the public one and save the
// ticked private ones. The PUT carries the full new selection and not the difference from the old
// one.
TEST_F(WorkspaceTeam, BoardsSendOnlyTickedPrivateBoards)
{
    // One board for each rule: public boards are shown ticked and locked, private ones can be
    // edited, an id that is no UUID is left out, and a board without is_active is listed as closed
    // but can still be ticked.
    const QJsonArray boards{
        QJsonObject{{"id", kPublicBoard},
                    {"name", "公开板"},
                    {"is_active", true},
                    {"public_view", true},
                    {"permissions", QJsonObject{{"view", true}, {"download", true}}}},
        QJsonObject{{"id", kPrivateBoard},
                    {"name", "灯组"},
                    {"is_active", true},
                    {"permissions", QJsonObject{{"view", true}, {"edit", true}}}},
        QJsonObject{{"id", "not-a-uuid"}, {"name", "坏"}, {"permissions", QJsonObject{{"view", true}}}},
        QJsonObject{{"id", kClosedBoard}, {"name", "旧板"}},
    };
    // The server keeps the three boards with a UUID; its answer is the one above, with a board it
    // would never list.
    const qint64 id = showMember(member(42, {{"joined_via_invitation", true}}));
    // The server needs these rows as well, since the PUT is handled by it and names a board by id.
    // The last false makes the third board inactive.
    addBoard(service().server(), kPublicBoard, "公开板", true);
    addBoard(service().server(), kPrivateBoard, "灯组", false);
    addBoard(service().server(), kClosedBoard, "旧板", false, false);
    service().addFault(CloudFault::on("GET", teamPath(id, "boards"))
                           .answer(200, QJsonDocument(QJsonObject{{"joined_via_invitation", true}, {"boards", boards}})
                                            .toJson(QJsonDocument::Compact))
                           .times(-1));
    whenDialog([&](QDialog& dialog) {
        auto* table = child<QTableWidget>(dialog, "CloudMemberBoardsTable");
        if (!table)
            return int(QDialog::Rejected);
        EXPECT_EQ(table->rowCount(), 3);
        QStringList names;
        for (int row = 0; row < table->rowCount(); ++row)
            names.push_back(table->item(row, 0)->text());
        EXPECT_EQ(names, (QStringList{"公开板", "灯组", "旧板（已关闭）"}));
        // Row 1 is the private board. A right its record grants reads "是"; one its record does not
        // mention reads "否".
        EXPECT_EQ(table->item(1, 2)->text(), "是");
        EXPECT_EQ(table->item(1, 3)->text(), "否");
        EXPECT_EQ(dialog.findChild<QCheckBox*>("BoardView_not-a-uuid"), nullptr);
        QCheckBox* open = child<QCheckBox>(dialog, "BoardView_0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
        EXPECT_FALSE(open->isEnabled());
        EXPECT_EQ(open->text(), "公共");
        EXPECT_TRUE(open->isChecked());
        QCheckBox* closed = child<QCheckBox>(dialog, "BoardView_2C3D4E5F-6A7B-4C8D-8E9F-1A2B3C4D5E6F");
        EXPECT_TRUE(closed->isEnabled());
        EXPECT_FALSE(closed->isChecked());
        closed->setChecked(true);
        // After this edit the public board is ticked, the private one is not and the closed one
        // is. The body names the closed board alone: the private one is withdrawn by being left
        // out, and the public one is not part of the selection.
        child<QCheckBox>(dialog, "BoardView_1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e")->setChecked(false);
        bool explained = false;
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            explained = explained || label->text() == "邀请码加入会员。勾选调整私人版块查看权限；公共版块保持原设置。";
        EXPECT_TRUE(explained);
        return int(QDialog::Accepted);
    });
    run("boards");
    EXPECT_EQ(prompter_.dialogs.last(), "CloudMemberBoardsDialog");
    EXPECT_EQ(changes(), QStringList{"PUT " + teamPath(id, "boards") + " {\"category_ids\":[\"" + kClosedBoard + "\"]}"});

    // Every private box unticked: an empty list.
    whenDialog([](QDialog& dialog) {
        // This also unticks the locked public box, which setChecked can do. It makes no difference
        // to the body, as that board is not sent in either state.
        for (QCheckBox* box : dialog.findChildren<QCheckBox*>())
            box->setChecked(false);
        return int(QDialog::Accepted);
    });
    // Removes the first PUT from the log, so the check below sees the second one alone.
    service().clearRequests();
    runOnFirst("boards");
    EXPECT_EQ(changes(), QStringList{"PUT " + teamPath(id, "boards") + R"( {"category_ids":[]})"});
    EXPECT_TRUE(prompter_.messages.empty());
}

// A list that is absent or of the wrong type must be reported as an error and not read as "no
// boards". An empty dialog accepted by the user would otherwise save an empty selection over the
// member's boards.
TEST_F(WorkspaceTeam, ABoardReplyWithoutItsListOpensNothingAndSavesNothing)
{
    const qint64 id = showMember(member(42, {{"joined_via_invitation", true}}));
    for (const char* answer : {"{}", R"({"boards": {}})", R"({"boards": null, "joined_via_invitation": true})"}) {
        SCOPED_TRACE(answer);
        service().addFault(CloudFault::on("GET", teamPath(id, "boards")).answer(200, answer));
        prompter_.messages.clear();
        prompter_.dialogs.clear();
        // Accepts whatever opens, so a dialog shown by mistake would go on to save and be caught
        // by changes() as well.
        whenDialog([](QDialog&) { return int(QDialog::Accepted); });
        run("boards");
        EXPECT_EQ(prompter_.shown(), QStringList{"Orvane 云服务: 服务返回的数据格式无效。"});
        EXPECT_EQ(access().status()->text(), "服务返回的数据格式无效。");
        EXPECT_TRUE(prompter_.dialogs.isEmpty());
        EXPECT_EQ(changes(), QStringList());
        // The script was not used, as no dialog opened; it must not wait for a later round.
        prompter_.dialogScripts.clear();
    }
}

// One question, three answers: Yes grants the right, No withdraws it, Cancel sends nothing. No is
// an action of its own here, unlike in the state question.
TEST_F(WorkspaceTeam, AllocationRightFollowsYesNoAndCancel)
{
    // Only a super-administrator gives an administrator the right.
    QJsonObject account = administrator();
    account.insert("forum_role", "super_administrator");
    // The member is made an administrator on the server before the list is shown, since the right
    // is meant for that role. No managers are needed, hence the empty array.
    const qint64 id = showMember(member(42), account, {}, [](qint64 memberId, QJsonObject&) {
        setMemberText(service().server(), memberId, "role", "administrator");
        return QJsonArray();
    });
    prompter_.answers = {PromptButton::Yes, PromptButton::No, PromptButton::Cancel};
    run("boardAllocation");
    runOnFirst("boardAllocation");
    runOnFirst("boardAllocation");
    ASSERT_EQ(prompter_.messages.size(), 3u);
    const MessageRequest& question = prompter_.messages.front();
    EXPECT_EQ(question.title, "无邀请码会员版块分配权限");
    EXPECT_EQ(question.text, "是否允许该管理员为未通过邀请码加入的会员分配版块？\n选择“否”撤销该权限。");
    EXPECT_EQ(question.buttons, PromptButton::Yes | PromptButton::No | PromptButton::Cancel);
    // Cancel is the default because No would already change something: it takes the right away.
    EXPECT_EQ(question.defaultButton, PromptButton::Cancel);
    const QString path = "PUT " + teamPath(id, "board-allocation-permission");
    EXPECT_EQ(changes(), (QStringList{path + R"( {"allowed":true})", path + R"( {"allowed":false})"}));
    // Still "0" after the third round, so Cancel left the result of No in place.
    EXPECT_EQ(memberColumn(service().server(), id, "may_allocate_boards").toString(), "0");
}

TEST(CloudMemberText, GroupMembersSplitAtEitherCommaAndTrim)
{
    // The full-width and the ASCII comma both split. Empty pieces, such as the one between ",,"
    // and the blank after the last comma, are dropped.
    EXPECT_EQ(splitGroupMembers(QStringLiteral("a，b ,,c, ")), (QStringList{"a", "b", "c"}));
    // Duplicates are kept; a caller that needs distinct names has to remove them itself.
    EXPECT_EQ(splitGroupMembers(QStringLiteral("a, a ,，")), (QStringList{"a", "a"}));
    EXPECT_EQ(splitGroupMembers(QString()), QStringList());
    EXPECT_EQ(quotaInMebibytes(QJsonValue(-5)), 1.0);
    // A quota sent as text does not count as a number and falls back to the floor of 1, while the
    // number 1048577 shows as 2 in the profile dialog. Negative values end at the same floor.
    EXPECT_EQ(quotaInMebibytes(QJsonValue("1048577")), 1.0);
}

} // namespace
} // namespace orvane::test

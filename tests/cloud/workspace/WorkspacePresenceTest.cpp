// Presence: the texts and icons of one record, the presence view, the workspace's presence
// refresh on the overview and members pages, and the profile card.

#include "WorkspaceFixture.h"
#include "support/cloud/ServerSeedsTeam.h"

#include "cloud/workspace/CloudPresenceView.h"
#include "cloud/workspace/CloudProfileCardDialog.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/InterfaceLanguage.h"
#include "model/ToolTipText.h"
#include "support/NamedChild.h"
#include "support/cloud/ServerSeedsAssets.h"
#include "support/cloud/ServerSeedsStatus.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QTest>
#include <QToolButton>

#include <atomic>

namespace orvane {

// Covers presence from the smallest part up: the texts and icons for one record, the view that
// shows a record, the workspace's refresh on the members and overview pages, and the profile card.
// A record carries the permissions that decide how much of it is shown; the workspace keeps
// records by user id and empties them on a permission change or a failed refresh. Tests that need
// to act during a request have the service hold it, act, release it, and wait for the running flag
// to fall. This class gives them the card's refresh and its flag.
class CloudProfileCardTestAccess {
public:
    static void refresh(CloudProfileCardDialog& card) { card.refresh(); }
    static bool running(const CloudProfileCardDialog& card) { return card.refreshRunning_; }
};

namespace test {
namespace {

// Everything visible to everyone in a team.
const QJsonObject kTeam{{"scope", "team"}, {"members", true}, {"pc", true}, {"mobile", true}, {"geo", true}};
// Only who in the team is online.
const QJsonObject kTeamMembers{{"scope", "team"}, {"members", true}};

// Without a state the key is left out, which reads as "unknown". That differs from having no entry
// for the program at all, which reads as an empty state.
QJsonObject software(const char* client, const char* state = nullptr)
{
    QJsonObject entry{{"client", client}};
    if (state)
        entry.insert("state", state);
    return entry;
}

// The presence is taken by value, so adding the permissions leaves the caller's object alone. They
// travel inside the record because the texts and the view read them there.
QJsonObject record(QJsonObject presence, const QJsonObject& permissions = kTeam)
{
    presence.insert("permissions", permissions);
    return presence;
}

TEST(PresenceTexts, RolesAndStatusLines)
{
    // The fixed table first, then the service's label when it sent one, else the key as it came.
    struct Role {
        const char* key;
        const char* label;
        const char* chinese;
        const char* english;
    };
    // "moderator" shows its own word although the label says "X". "supervisor" is not in the
    // table, so its label "Moderator" is shown as sent, in Chinese too.
    for (const Role& c : {Role{"moderator", "X", "版主", "Moderator"}, Role{"x", "Y", "Y", "Y"},
                          Role{"manager", "", "manager", "manager"}, Role{"supervisor", "Moderator", "Moderator", "Moderator"},
                          Role{"team_leader", "", "team_leader", "team_leader"}, Role{"x", "", "x", "x"},
                          Role{"member", "", "会员", "Member"},
                          Role{"", "", "", ""}}) {
        for (const bool english : {false, true}) {
            setEnglishUi(english);
            EXPECT_EQ(cloudRoleLabel(c.key, c.label), QString::fromUtf8(english ? c.english : c.chinese))
                << c.key << " " << c.label;
        }
        // The language outlives this test, and the tests after it expect Chinese texts.
        setEnglishUi(false);
    }

    // "orvane-qt" is shown as the PC and "tavimo" as the phone; the second entry has no state and
    // so reads as 未知.
    const QJsonArray both{software("orvane-qt", "open"), software("tavimo")};
    // With two entries for one program the first counts: "closed" before "open" gives 手机 关闭. An
    // unlisted state such as "sleeping" reads as 未知. Without an "online" field the line begins
    // with the programs, and with only "members" allowed it ends after the online word.
    const std::pair<QJsonObject, const char*> cases[] = {
        {record({{"online", true}, {"software", both}}), "在线 · PC 开启 · 手机 未知"},
        {record({{"online", false}, {"software", QJsonArray{software("orvane-qt", "unreported")}}}), "离线 · PC 未上报"},
        {record({{"software", QJsonArray{software("tavimo", "closed"), software("tavimo", "open")}}}), "手机 关闭"},
        {record({{"software", QJsonArray{software("orvane-qt", "sleeping")}}}), "PC 未知"},
        // The record's own permissions decide what shows.
        {record({{"online", true}, {"software", both}}, QJsonObject{{"scope", "team"}, {"members", true}}), "在线"},
        {record({{"online", true}}, QJsonObject{{"scope", "nowhere"}, {"members", true}}), ""},
        {QJsonObject{}, ""},
    };
    for (const auto& [presence, text] : cases)
        EXPECT_EQ(presenceStatusText(presence), QString::fromUtf8(text)) << text;

    // An entry without a state is unknown, no entry is an empty state, and the label for no entry
    // is a dash.
    EXPECT_EQ(presenceSoftwareState(QJsonObject{{"software", QJsonArray{software("tavimo")}}}, "tavimo"), "unknown");
    EXPECT_EQ(presenceSoftwareState(QJsonObject{}, "tavimo"), "");
    EXPECT_EQ(presenceSoftwareLabel(QJsonObject{}, "orvane-qt"), "—");
}

TEST(PresenceIcons, TheColourFollowsTheState)
{
    // At a pixel ratio of 2 the 24 × 24 icon has 48 × 48 pixels, so logical (12, 3) is read at
    // pixel (24, 6).
    const auto colourOf = [](const QString& state) {
        const QImage image = presenceDeviceIcon(false, state).pixmap(QSize(24, 24), 2.0).toImage();
        // The screen's top edge runs through (12, 3) in logical units.
        return image.pixelColor(24, 6);
    };
    EXPECT_EQ(colourOf("open").rgb(), QColor("#36c878").rgb());
    EXPECT_EQ(colourOf("unknown").rgb(), QColor("#d7ab55").rgb());
    // No state at all has a grey of its own, distinct from the colour of "unknown".
    EXPECT_EQ(colourOf("").rgb(), QColor("#8b98a9").rgb());
    const QIcon phone = presenceDeviceIcon(true, "open");
    // A button without a handler is disabled but still indicates a state, so the disabled icon
    // must keep its colour instead of Qt's usual greying. Pixel (24, 10) is logical (12, 5).
    EXPECT_EQ(phone.pixmap(QSize(24, 24), 2.0, QIcon::Disabled).toImage().pixelColor(24, 10).rgb(),
              QColor("#36c878").rgb());
}

// Tests the view alone, without a service or a dialog. Its rows and buttons are found by object
// name, so renaming one in the view breaks these lookups.
class PresenceView : public ::testing::Test {
protected:
    QLabel* row(const char* name) const { return view.findChild<QLabel*>(name); }
    QToolButton* button(const char* name) const { return view.findChild<QToolButton*>(name); }
    // isVisibleTo() also counts the parents in between, so a row inside a hidden view reads as not
    // shown.
    bool shown(const QWidget* widget) const { return widget->isVisibleTo(&window); }

    // The window is declared before its child view. Members are destroyed in reverse order, so the
    // view goes first and leaves its parent; the other way round the window would delete a member
    // it does not own.
    QWidget window;
    CloudPresenceView view{&window};
};

TEST_F(PresenceView, ProgramsShowTheirStateAndStayIndicatorsWithoutAHandler)
{
    window.show();
    // Before the first record there is nothing to show, so the view starts hidden.
    EXPECT_FALSE(shown(&view));
    view.setPresence(record({{"online", true}, {"software", QJsonArray{software("orvane-qt", "closed")}}}));
    EXPECT_TRUE(shown(&view));
    EXPECT_EQ(row("PresenceOnline")->text(), "在线");
    EXPECT_EQ(row("PresencePc")->text(), "关闭");
    // The pointer is used across the later setPresence() calls, so the view has to update this
    // button rather than build a new one.
    QToolButton* pc = button("PresencePcConnect");
    EXPECT_TRUE(shown(pc));
    EXPECT_FALSE(pc->isEnabled());
    EXPECT_EQ(pc->property("softwareState").toString(), "closed");
    // The permissions allow phones, but the record has no phone program: being allowed is not
    // enough to show a row.
    EXPECT_FALSE(shown(row("PresenceMobile")));
    EXPECT_FALSE(shown(button("PresenceMobileConnect")));

    view.setPresence(record({{"software", QJsonArray{software("orvane-qt", "open")}}}));
    EXPECT_EQ(row("PresencePc")->text(), "开启");
    EXPECT_FALSE(pc->isEnabled()); // no handler bound
    // This record says nothing about being online, so the row filled by the previous record has to
    // go.
    EXPECT_FALSE(shown(row("PresenceOnline")));

    int connects = 0;
    view.onPcConnect = [&] { ++connects; };
    // The same record is set again once the handler is bound, so that the button is worked out
    // with a handler present.
    view.setPresence(record({{"software", QJsonArray{software("orvane-qt", "open")}}}));
    EXPECT_TRUE(pc->isEnabled());
    pc->click();
    EXPECT_EQ(connects, 1);

    // Without a list of programs the PC row and its button disappear, though the permissions still
    // allow them.
    view.setPresence(record({{"online", false}}));
    EXPECT_EQ(row("PresenceOnline")->text(), "离线");
    EXPECT_FALSE(shown(row("PresencePc")));
    EXPECT_FALSE(shown(pc));

    view.setPresence(QJsonObject{});
    EXPECT_FALSE(shown(&view));
}

TEST_F(PresenceView, PlacesLeaveOutDashesAndTheIpNamesItsSource)
{
    window.show();
    // The country is only a dash and is skipped, which leaves "R / <i>c</i>" with no leading
    // separator. City and source carry markup: the label shows it as plain text, and the tooltip
    // has to escape it, because Qt treats tooltip text that looks like HTML as rich text.
    view.setPresence(record({{"online", true},
                             {"geo", QJsonObject{{"country", "—"}, {"region", "R"}, {"city", "<i>c</i>"},
                                                 {"ip_address", "1.2.3.4"}, {"source_label", "<b>s</b>"}}}}));
    EXPECT_EQ(row("PresenceLocation")->text(), "R / <i>c</i>");
    EXPECT_EQ(row("PresenceLocation")->textFormat(), Qt::PlainText);
    EXPECT_EQ(row("PresenceIp")->text(), "1.2.3.4");
    EXPECT_EQ(row("PresenceIp")->toolTip(), plainToolTip("<b>s</b>"));
    EXPECT_TRUE(row("PresenceIp")->toolTip().contains("&lt;b&gt;"));

    // A dash and an empty region leave no place at all, so the row hides. The tooltip must be
    // cleared as well, or it would still name the previous record's source.
    view.setPresence(record({{"online", true}, {"geo", QJsonObject{{"country", "—"}, {"region", ""}}}}));
    EXPECT_FALSE(shown(row("PresenceLocation")));
    EXPECT_FALSE(shown(row("PresenceIp")));
    EXPECT_TRUE(row("PresenceIp")->toolTip().isEmpty());
}

// --- The workspace's presence refresh --------------------------------------------------------

class WorkspacePresence : public WorkspaceTest {
protected:
    // Signs in a viewer who leads a team with these online permissions; its role decides which
    // accounts' presence the server tells it: a moderator's team, an administrator's everyone.
    qint64 signInLeader(const QJsonObject& permissions = kTeam, const QString& role = QStringLiteral("moderator"))
    {
        CloudServiceUser user;
        user.username = QStringLiteral("leader");
        user.role = role;
        user.onlinePermissions = permissions;
        user.extra = manager();
        // addMember() takes leader_ as the new account's manager, so the leader is signed in
        // before members are added.
        leader_ = service().addUser(user);
        CloudClientTestAccess::signIn(*client_, service().issueTokens(leader_), service().account(leader_));
        return leader_;
    }

    // A member of the leader's team whose program on a computer reported `state` ("open" or
    // "closed"; nothing when empty); its id.
    qint64 addMember(const QString& state = {})
    {
        TeamMemberSeed member;
        // The counter keeps the usernames distinct within a test.
        member.username = QStringLiteral("member%1").arg(++members_);
        member.managerId = leader_;
        const qint64 id = addTeamMember(service(), member);
        // An empty state sends no report at all, which is not the same as a program that reported
        // "closed".
        if (!state.isEmpty())
            reportPresence(service().server(), id, state);
        return id;
    }

    // The members page lists these ids, in one page: whoever they are on the server, the client
    // asks for their presence.
    static void storeMembers(const QList<qint64>& ids)
    {
        QJsonArray rows;
        for (qint64 id : ids)
            rows.push_back(QJsonObject{{"id", id}, {"username", QStringLiteral("m%1").arg(id)}});
        answerListWith(service(), "/api/v1/team/", rows);
    }

    // The members page on screen, with its presence answered.
    void showMembers()
    {
        open();
        // The dialog has to be visible before the page is chosen: a hidden one asks for no
        // presence, and there would be no answer to wait for.
        dialog_->show();
        choosePage("users");
        waitForPresence();
    }

    void waitForPresence()
    {
        ASSERT_TRUE(waitFor([&] { return !access().presenceRequestRunning(); }));
        // One more pass over the events lets work queued by the answer finish before the test
        // reads the table.
        QCoreApplication::processEvents();
    }

    // Presence is the last of the seven columns. Tests use the item unchecked, so the row has to
    // exist.
    QTableWidgetItem* cell(int row) { return access().table()->item(row, 6); }

    qint64 leader_ = 0;
    int members_ = 0;
};

TEST_F(WorkspacePresence, AskForTheFirstHundredOtherMembersOnly)
{
    // Four accounts come first so that the viewer gets id 5, inside the first hundred, where
    // leaving out the viewer can be seen.
    for (int i = 0; i < 4; ++i)
        addUser();
    ASSERT_EQ(signInWith(manager()), 5);
    QList<qint64> ids;
    for (qint64 id = 1; id <= 150; ++id)
        ids.push_back(id);
    storeMembers(ids);
    showMembers();
    QStringList expected;
    // The viewer's id does not use up a place: 1 to 101 without 5 makes exactly 100 ids.
    for (qint64 id = 1; id <= 101; ++id) {
        if (id != 5)
            expected.push_back(QString::number(id));
    }
    EXPECT_EQ(requestsUnder("/api/v1/team/presence/"),
              QStringList{"/api/v1/team/presence/?ids=" + expected.join(',')});
    // Row 149 holds id 150, which was beyond the limit and never asked for, so its cell stays
    // blank.
    EXPECT_EQ(cell(149)->text(), "");
}

TEST_F(WorkspacePresence, OnlyTheViewerListedAsksNothing)
{
    const qint64 viewer = signIn(*client_, kTeam, manager());
    storeMembers({viewer});
    showMembers();
    // Once the viewer's own id is left out no id remains, and no request with an empty list is
    // sent.
    EXPECT_TRUE(requestsUnder("/api/v1/team/presence/").isEmpty());
    EXPECT_EQ(cell(0)->text(), "");
    EXPECT_TRUE(access().presenceByUser().isEmpty());
}

TEST_F(WorkspacePresence, MembersShowTheirStateAndPlaceInBothReplyShapes)
{
    // An administrator sees everyone's programs and addresses, by the server's own permissions.
    const qint64 viewer = signInLeader({}, QStringLiteral("administrator"));
    const qint64 ann = addMember();
    reportPresence(service().server(), ann, "open", "orvane-qt", "1.2.3.4");
    // Bob reports nothing, so the server has him offline.
    const qint64 bob = addMember();
    storeMembers({viewer, ann, bob});
    // The server's records, with what it never tells (the place of an address, a program of
    // unknown state, a member without programs) and in either shape of entries.
    std::atomic<bool> flat = false;
    // The callback reads "flat" by reference on each answer, so this one installation serves both
    // rounds of the loop below.
    reshapeTeamPresence(service(), [&](qint64 user, QJsonObject record) {
        if (user == ann) {
            QJsonObject geo = record.value("geo").toObject();
            geo.insert("city", "C");
            record.insert("geo", geo);
            QJsonArray programs = record.value("software").toArray();
            // Iterating yields references into the array, so assigning replaces the entry in
            // place. toArray() returned a separate array, which is why it is put back into the
            // record afterwards.
            for (QJsonValueRef program : programs) {
                if (program.toObject().value("client").toString() == "tavimo")
                    program = software("tavimo");
            }
            record.insert("software", programs);
        } else if (user == bob) {
            // Bob keeps a place but has no address and no programs, which leaves the online word
            // alone in his cell.
            record.remove("software");
            record.insert("geo", QJsonObject{{"city", "<i>c</i>"}});
        }
        // One shape nests the record under "presence" beside the id; the other puts the id into
        // the record itself.
        if (!flat)
            return QJsonObject{{"user_id", user}, {"presence", record}};
        record.insert("user_id", user);
        return record;
    });
    for (const bool shape : {false, true}) {
        flat = shape;
        showMembers();
        // The viewer's own row stays blank, since the viewer is not asked about.
        EXPECT_EQ(cell(0)->text(), "") << shape;
        EXPECT_EQ(cell(1)->text(), "在线 · PC 开启 · 手机 未知") << shape;
        // The tooltip is the address, then country, region and city. Missing parts keep their
        // separators here, unlike in the presence view, which skips them.
        EXPECT_EQ(cell(1)->toolTip(), "1.2.3.4 ·  /  / C") << shape;
        EXPECT_EQ(cell(2)->text(), "离线") << shape;
        EXPECT_EQ(cell(2)->toolTip(), plainToolTip(" ·  /  / <i>c</i>")) << shape;
        // Bob's city contains markup and has to arrive escaped.
        EXPECT_TRUE(cell(2)->toolTip().contains("&lt;i&gt;c&lt;/i&gt;")) << shape;
        EXPECT_FALSE(access().table()->isColumnHidden(6));
        // Two of the three listed accounts are kept; the viewer is not among them.
        EXPECT_EQ(access().presenceByUser().keys().size(), 2);
    }
}

TEST_F(WorkspacePresence, RepliesAreKeptPerUserAsTheViewerMaySeeThem)
{
    const QJsonObject self{{"scope", "self"}, {"members", true}};
    const qint64 viewer = signIn(*client_, self, manager());
    open();
    const QJsonObject online = record({{"online", true}}, self);
    // The answer is handed over directly, with a neighbour on each side of the viewer. Under the
    // scope "self" the viewer's entry is the only one kept, even though the service sent all
    // three.
    dialog_->applyPresence(QJsonObject{{"results", QJsonArray{QJsonObject{{"user_id", viewer + 1}, {"presence", online}},
                                                              QJsonObject{{"user_id", viewer}, {"presence", online}},
                                                              QJsonObject{{"user_id", viewer + 2}, {"presence", online}}}}});
    EXPECT_EQ(access().presenceByUser().keys(), QList<qint64>{viewer});
    EXPECT_EQ(access().presenceByUser().value(viewer).value("online"), true);

    // Another scope keeps every entry with a positive id, the later of two for one id.
    signIn(*client_, kTeam, manager());
    // Ids 0 and -3 and the entry without an id are dropped. Id 7 comes twice, first nested as
    // online and then flat as offline, so this also checks that the two shapes overwrite each
    // other.
    dialog_->applyPresence(QJsonObject{
        {"results", QJsonArray{QJsonObject{{"user_id", 0}, {"presence", record({{"online", true}})}},
                               QJsonObject{{"user_id", -3}, {"presence", record({{"online", true}})}},
                               QJsonObject{{"presence", record({{"online", true}})}},
                               QJsonObject{{"user_id", 7}, {"presence", record({{"online", true}})}},
                               record({{"user_id", 7}, {"online", false}}),
                               record({{"user_id", 8}, {"online", true}}, QJsonObject{{"scope", "self"}})}}});
    // The two are 7 and 8. The entry for 8 is kept but empty, because its record was made for
    // "self" while the account now has "team".
    EXPECT_EQ(access().presenceByUser().size(), 2);
    EXPECT_EQ(access().presenceByUser().value(7).value("online"), false);
    EXPECT_TRUE(access().presenceByUser().value(8).isEmpty()); // another scope shows nothing
}

TEST_F(WorkspacePresence, TheColumnNeedsMembersComputersOrPhones)
{
    const std::pair<QJsonObject, bool> cases[] = {
        {QJsonObject{{"scope", "team"}, {"geo", true}}, false},
        {QJsonObject{{"scope", "team"}, {"pc", true}}, true},
        {QJsonObject{{"scope", "team"}, {"mobile", true}}, true},
        {QJsonObject{{"scope", "team"}, {"members", true}}, true},
    };
    // The place alone does not earn the column, as it is only the cell's tooltip. Listing just the
    // viewer keeps presence requests out of the way: the column depends on the permissions, not on
    // having received an answer.
    for (const auto& [permissions, shown] : cases) {
        const qint64 viewer = signIn(*client_, permissions, manager());
        storeMembers({viewer});
        showMembers();
        EXPECT_EQ(access().table()->isColumnHidden(6), !shown)
            << QJsonDocument(permissions).toJson(QJsonDocument::Compact).toStdString();
    }
}

TEST_F(WorkspacePresence, AnAnswerForAnotherPageIsDroppedAndTheOverviewFollows)
{
    const qint64 viewer = signInLeader();
    // The leader reports too. That changes nothing on the members page, which leaves the viewer
    // out, but counts in the overview's totals.
    reportPresence(service().server(), viewer, "open");
    const qint64 ann = addMember("open");
    // Two more of the team online, one of them on a phone.
    addMember("open");
    reportPresence(service().server(), addMember(), "open", "tavimo");
    storeMembers({viewer, ann});
    showMembers();
    ASSERT_EQ(access().presenceByUser().keys(), QList<qint64>{ann});

    // Ann goes offline before the held request is made, so its answer would say so. If it were
    // applied after the page change, the check below would find her offline.
    reportPresence(service().server(), ann, "closed");
    service().addFault(CloudFault::on("GET", "/api/v1/team/presence/").heldAs("presence"));
    dialog_->refreshPresence();
    ASSERT_TRUE(service().waitForHeld("presence"));
    choosePage("overview"); // its own presence refresh is ignored while one runs
    service().release("presence");
    waitForPresence();
    // Still online: the late answer was dropped and the record from before it stayed.
    EXPECT_EQ(access().presenceByUser().value(ann).value("online"), true);
    // Leaving the page did not queue a second refresh either; the overview has asked nothing so
    // far.
    EXPECT_TRUE(requestsUnder("/api/v1/dashboard/presence/").isEmpty());

    dialog_->refreshPresence();
    waitForPresence();
    EXPECT_EQ(requestsUnder("/api/v1/dashboard/presence/").size(), 1);
    // Ann has closed her program, so the three online are the leader, the second member and the
    // one on a phone. The same three make up PC 2 and phone 1, and Ann is the one offline.
    EXPECT_EQ(access().overviewData().value("presence").toObject().value("member_online"), 3);
    auto* dashboard = access().dashboard();
    EXPECT_EQ(dashboard->findChild<QLabel*>("cloudOnlineCount")->text(), "本人及下属在线");
    EXPECT_EQ(dashboard->findChild<QLabel*>("cloudPresenceCounts")->text(),
              "会员在线 3 · 离线 1 · PC 开启 2 · 手机开启 1 · PC 运行会话 0 · 手机运行会话 0");

    // A permission change empties what was shown at once.
    Q_EMIT client_->onlinePermissionsChanged();
    // No refresh is awaited here: the card has to hide and the data to go without a new answer
    // from the service.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dashboard->findChild<QWidget*>("CloudOnlineCard")->isHidden());
    EXPECT_TRUE(access().overviewData().value("presence").toObject().isEmpty());
}

TEST_F(WorkspacePresence, APermissionChangeEmptiesTheCacheAndAFailureShowsNothing)
{
    // With only "members" allowed, a cell reads just 在线, without the programs.
    const qint64 viewer = signInLeader(kTeamMembers);
    const qint64 ann = addMember("open");
    storeMembers({viewer, ann});
    showMembers();
    ASSERT_EQ(cell(1)->text(), "在线");
    Q_EMIT client_->onlinePermissionsChanged();
    QCoreApplication::processEvents();
    // Both the cache and the cells already drawn from it have to be emptied, or the table would go
    // on showing what the viewer may no longer see.
    EXPECT_TRUE(access().presenceByUser().isEmpty());
    EXPECT_EQ(cell(1)->text(), "");

    dialog_->refreshPresence();
    waitForPresence();
    // The column is filled again first, so that the failure below has something to clear.
    ASSERT_EQ(cell(1)->text(), "在线");
    const QString status = access().status()->text();
    service().addFault(CloudFault::on("GET", "/api/v1/team/presence/").answer(500, R"({"detail":"坏了"})"));
    dialog_->refreshPresence();
    waitForPresence();
    // A failed refresh blanks the state instead of leaving the last known one standing as current.
    EXPECT_EQ(cell(1)->text(), "");
    EXPECT_TRUE(access().presenceByUser().isEmpty());
    // The failure stays quiet: neither the status line nor a message box tells of it.
    EXPECT_EQ(access().status()->text(), status);
    EXPECT_TRUE(prompter_.messages.empty());
}

TEST_F(WorkspacePresence, NothingIsAskedWhileHiddenOrBusy)
{
    const qint64 viewer = signInLeader();
    storeMembers({viewer, addMember("open")});
    open();
    choosePage("users"); // not shown: no presence
    EXPECT_TRUE(requestsUnder("/api/v1/team/presence/").isEmpty());
    dialog_->show();
    // Another request is now running, and a presence refresh gives way to it: it does not start,
    // and the flag stays down.
    holdRequest();
    dialog_->refreshPresence();
    EXPECT_FALSE(access().presenceRequestRunning());
    releaseRequest();
    dialog_->refreshPresence();
    waitForPresence();
    // One request in the whole test, so neither the hidden page nor the refused refresh was made
    // up for later.
    EXPECT_EQ(requestsUnder("/api/v1/team/presence/").size(), 1);
}

// --- The profile card --------------------------------------------------------------------------

QByteArray png(const QImage& image)
{
    // The buffer writes straight into this array, so the array is declared first and outlives it.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Sets up the account and the card's answers. Overrides gather in cardFields_ and are sent on top
// of the server's card, so a test can show values that the server itself would not produce.
class ProfileCard : public WorkspaceTest {
protected:
    // Signs in "bob", a moderator without a display name whose program is open, with these
    // further fields of his account and his card, which the service says over the server's own
    // (values the server never sends: a level it has not, no count, an avatar hosted elsewhere).
    qint64 signInBob(const QJsonObject& extra = {})
    {
        CloudServiceUser user;
        user.username = QStringLiteral("bob");
        user.role = QStringLiteral("moderator");
        user.onlinePermissions = kTeam;
        user.extra = extra;
        user.id = service().addUser(user);
        reportPresence(service().server(), user.id, "open");
        CloudClientTestAccess::signIn(*client_, service().issueTokens(user.id), service().account(user.id));
        // Without extra fields no override is installed, and the card shows the server's own
        // answer.
        cardFields_ = extra;
        if (!cardFields_.isEmpty())
            cardSays(cardFields_);
        return user.id;
    }

    void setExtra(qint64 id, const char* key, const QJsonValue& value)
    {
        service().withState([&](CloudServiceState& state) { state.user(id)->extra.insert(key, value); });
        // Fields add up: changing the level keeps an avatar set earlier, because the whole
        // collection is installed again on each change.
        cardFields_.insert(key, value);
        cardSays(cardFields_);
    }

    // Every card answer from now on carries `fields` over the server's.
    static void cardSays(const QJsonObject& fields)
    {
        // The earlier override has to go before the new one is added. This removes the other
        // faults as well, so a test that holds the card's request adds that fault after its fields
        // are set.
        service().clearFaults();
        service().addFault(CloudFault::on("GET", "/api/v1/auth/profile-card/").withJsonFields(fields).times(-1));
    }

    static void host(const QString& path, const QByteArray& bytes)
    {
        hostFile(service(), path, bytes);
    }

    void waitForRefresh(CloudProfileCardDialog& card)
    {
        // Events run first so that a refresh still in the queue can begin. Otherwise the flag
        // might not be up yet, and the wait would end before the refresh had started.
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitFor([&] { return !CloudProfileCardTestAccess::running(card); }));
        QCoreApplication::processEvents();
    }

    void refresh(CloudProfileCardDialog& card)
    {
        CloudProfileCardTestAccess::refresh(card);
        waitForRefresh(card);
    }

    static QString text(const QDialog& card, const char* name) { return namedChild<QLabel>(card, name)->text(); }
    // The cache key identifies a pixmap's content, so an unchanged key means that the picture was
    // left in place. A label without a picture gives 0.
    static qint64 avatarKey(const QDialog& card) { return namedChild<QLabel>(card, "ProfileCardAvatar")->pixmap().cacheKey(); }

    QJsonObject cardFields_;
};

TEST_F(ProfileCard, ShowsTheAccountAtOnceAndTheCardAfterItsRefresh)
{
    const qint64 bob =
        signInBob({{"level", 12}, {"published_count", 0}, {"role_label", "X"}, {"subordinate_count", QJsonValue::Null}});
    CloudProfileCardDialog card(client_, nullptr);
    EXPECT_EQ(card.objectName(), "CloudProfileCardDialog");
    EXPECT_EQ(text(card, "ProfileCardName"), "bob");
    EXPECT_EQ(text(card, "ProfileCardAvatar"), "B");
    EXPECT_EQ(text(card, "ProfileCardLevel"), "—");
    EXPECT_EQ(text(card, "ProfileCardStatus"), "正在读取资料…");

    card.show();
    waitForRefresh(card);
    EXPECT_EQ(requestsUnder("/api/v1/auth/profile-card/").size(), 1);
    EXPECT_EQ(text(card, "ProfileCardName"), "bob");
    // The label "X" from the service loses to the fixed word for the role "moderator".
    EXPECT_EQ(text(card, "ProfileCardRole"), "版主");
    EXPECT_EQ(text(card, "ProfileCardLevel"), "LV 12");
    // Zero is a real count and is shown as such; the null count below is unknown and becomes a
    // dash.
    EXPECT_EQ(text(card, "ProfileCardPublished"), "0");
    EXPECT_EQ(text(card, "ProfileCardSubordinates"), "—");
    EXPECT_TRUE(namedChild<QLabel>(card, "ProfileCardStatus")->isHidden());
    EXPECT_EQ(namedChild<QLabel>(card, "PresenceOnline")->text(), "在线");

    // A level has to be a whole number from 0 up. 1.5, -1 and the string "3" all give "LV —",
    // while 0 gives "LV 0".
    const std::pair<QJsonValue, const char*> levels[] = {{1.5, "LV —"}, {-1, "LV —"}, {"3", "LV —"}, {0, "LV 0"}};
    for (const auto& [level, shown] : levels) {
        setExtra(bob, "level", level);
        refresh(card);
        EXPECT_EQ(text(card, "ProfileCardLevel"), QString::fromUtf8(shown));
    }

    // Service names are plain text.
    service().withState([&](CloudServiceState& state) {
        state.user(bob)->displayName = "<b>n</b>";
        // "x" has no fixed word, so the card falls back to the service's label, which the next
        // step fills with markup.
        state.user(bob)->role = "x";
    });
    setExtra(bob, "role_label", "<i>r</i>");
    refresh(card);
    EXPECT_EQ(text(card, "ProfileCardRole"), "<i>r</i>");
    EXPECT_EQ(text(card, "ProfileCardName"), "<b>n</b>");
    EXPECT_EQ(namedChild<QLabel>(card, "ProfileCardName")->textFormat(), Qt::PlainText);
    EXPECT_EQ(namedChild<QLabel>(card, "ProfileCardRole")->textFormat(), Qt::PlainText);
}

TEST_F(ProfileCard, AnAvatarIsFetchedOnceAndOnlyWhenItIsSmallEnough)
{
    // The padded copy hosted below begins with this complete picture, so the number of bytes is
    // what gets it refused, not its content.
    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(Qt::red);
    host("/media/a.png", png(small));
    // A small picture padded past 8 MiB, and a picture of 4001 × 4001 pixels.
    host("/media/big.png", png(small) + QByteArray(9 * 1024 * 1024, '\0'));
    // One bit per pixel makes about 2 MB even uncompressed, well under the byte limit, so the
    // dimensions alone are the reason for refusing it.
    QImage huge(4001, 4001, QImage::Format_Mono);
    huge.fill(0);
    host("/media/huge.png", png(huge));

    const qint64 bob = signInBob({{"avatar_url", "/media/a.png"}});
    CloudProfileCardDialog card(client_, nullptr);
    card.show();
    waitForRefresh(card);
    refresh(card);
    refresh(card);
    // Three refreshes and one download: an avatar already shown is not fetched again while its
    // address stays the same.
    EXPECT_EQ(requestsUnder("/media/a.png").size(), 1);
    const qint64 shown = avatarKey(card);
    EXPECT_NE(shown, 0);
    // The 8 × 8 picture is scaled up to the label's 64 × 64.
    EXPECT_EQ(namedChild<QLabel>(card, "ProfileCardAvatar")->pixmap().size(), QSize(64, 64));

    for (const char* refused : {"/media/big.png", "/media/huge.png"}) {
        setExtra(bob, "avatar_url", refused);
        refresh(card);
        refresh(card);
        // A refused picture is not remembered as fetched, so both refreshes ask for it, and the
        // avatar shown before stays.
        EXPECT_EQ(requestsUnder(refused).size(), 2) << refused;
        EXPECT_EQ(avatarKey(card), shown) << refused;
    }
}

TEST_F(ProfileCard, ItCannotBeLeftWhileItsRefreshRuns)
{
    signInBob();
    service().addFault(CloudFault::on("GET", "/api/v1/auth/profile-card/").heldAs("card"));
    CloudProfileCardDialog card(client_, nullptr);
    card.show();
    ASSERT_TRUE(waitFor([] { return service().heldCount("card") > 0; }));
    // Four ways out are tried while the answer is held: Escape, the close button, the edit button
    // and closing the window. None may take the card away while its refresh is running.
    QTest::keyClick(&card, Qt::Key_Escape);
    namedChild<QPushButton>(card, "ProfileCardClose")->click();
    namedChild<QPushButton>(card, "ProfileCardEdit")->click();
    card.close();
    EXPECT_TRUE(card.isVisible());

    service().release("card");
    waitForRefresh(card);
    // The same key works once the refresh has ended, so the card was only holding on for its
    // duration.
    QTest::keyClick(&card, Qt::Key_Escape);
    EXPECT_FALSE(card.isVisible());
    EXPECT_EQ(card.result(), QDialog::Rejected);
}

TEST_F(ProfileCard, EditingFromTheCardOpensTheNameForm)
{
    signInBob();
    open();
    // The script takes the place of the dialog's own event loop, so it shows the card itself. It
    // waits for the refresh first, because the buttons do nothing while one runs.
    prompter_.dialogScripts.push_back([&](QDialog& dialog) {
        dialog.show();
        waitForRefresh(static_cast<CloudProfileCardDialog&>(dialog));
        namedChild<QPushButton>(dialog, "ProfileCardEdit")->click();
        // The result set by the button goes back to the workspace, which opens the name form after
        // an edit and nothing after a close.
        return dialog.result();
    });
    dialog_->handleAction("profileCard");
    // No script is queued for the form, so it counts as cancelled; the test only needs to see that
    // it was opened.
    EXPECT_EQ(prompter_.dialogs, (QStringList{"CloudProfileCardDialog", "CloudFormDialog"}));

    // Closed: no form.
    prompter_.dialogs.clear();
    prompter_.dialogScripts.push_back([&](QDialog& dialog) {
        dialog.show();
        waitForRefresh(static_cast<CloudProfileCardDialog&>(dialog));
        namedChild<QPushButton>(dialog, "ProfileCardClose")->click();
        return dialog.result();
    });
    dialog_->handleAction("profileCard");
    EXPECT_EQ(prompter_.dialogs, QStringList{"CloudProfileCardDialog"});
}

TEST_F(ProfileCard, ASignOutDuringARefreshClearsTheCard)
{
    signInBob();
    CloudProfileCardDialog card(client_, nullptr);
    card.show();
    waitForRefresh(card);
    // The view has no meta-object of its own: found by what it is, not by its class name.
    const CloudPresenceView* presence = nullptr;
    for (const QWidget* child : card.findChildren<QWidget*>()) {
        if (!presence)
            presence = dynamic_cast<const CloudPresenceView*>(child);
    }
    ASSERT_NE(presence, nullptr);
    // The presence has to be on screen before the sign-out, or finding it hidden afterwards would
    // prove nothing.
    ASSERT_FALSE(presence->isHidden());

    service().addFault(CloudFault::on("GET", "/api/v1/auth/profile-card/").heldAs("card"));
    // Started without waiting, since the answer is held and the wait could not end before the
    // release.
    CloudProfileCardTestAccess::refresh(card);
    ASSERT_TRUE(service().waitForHeld("card"));
    client_->logout();
    EXPECT_TRUE(waitFor([&] { return presence->isHidden(); })); // before the refresh ends
    // The refresh is still running at this point, so the view was hidden by the sign-out itself
    // and not by the answer.
    EXPECT_TRUE(CloudProfileCardTestAccess::running(card));
    service().release("card");
    waitForRefresh(card);
    // An answer that arrives after the account has changed is not shown. The card empties its
    // fields and keeps the status line visible to say why.
    EXPECT_EQ(text(card, "ProfileCardStatus"), "账号已改变，请重新打开资料卡。");
    EXPECT_FALSE(namedChild<QLabel>(card, "ProfileCardStatus")->isHidden());
    EXPECT_EQ(text(card, "ProfileCardName"), "");
    EXPECT_EQ(text(card, "ProfileCardAvatar"), "");
    EXPECT_EQ(text(card, "ProfileCardLevel"), "—");

    // A further refresh without a login replaces that notice with the request to sign in.
    refresh(card);
    EXPECT_EQ(text(card, "ProfileCardStatus"), "暂时无法刷新：请先登录。");
}

} // namespace
} // namespace test
} // namespace orvane

// What happens every week to a team's server and laptops, while Ann edits a project Bo watches:
// the server is killed and started again, or frozen for a while; Bo's computer loses its network
// and gets it back; the cable between the two computers is pulled; Bo signs out. Each time the
// collaboration comes back by itself, every edit reaches Bo once and in order, and what each
// program says along the way is true.

#include "e2e/PrivateNetworkFixture.h"
#include "support/WaitFor.h"

#include <QElapsedTimer>

#include <iostream>

namespace orvane::test {
namespace {

// Texts that end a collaboration: none of them may be said while it goes on.
const QStringList kEndings{QStringLiteral("你已断开连接。"),
                           QStringLiteral("对方已断开连接。"),
                           QStringLiteral("对方已离线，连接已结束。"),
                           QStringLiteral("本机长时间未响应，连接已结束。"),
                           QStringLiteral("对方已断开连接，已换回你自己的作品。"),
                           QStringLiteral("对方已离线，连接已结束，已换回你自己的作品。"),
                           QStringLiteral("本机长时间未响应，连接已结束，已换回你自己的作品。")};

// What the programs say while the service is away or their requests fail: none of it may stay on
// a label once the service is back.
const QStringList kOutageTexts{QStringLiteral("服务器拒绝了连接。"),
                               QStringLiteral("服务器关闭了连接。"),
                               QStringLiteral("服务请求超时。"),
                               QStringLiteral("无法连接服务器，请检查网络。"),
                               QStringLiteral("暂时无法连接互连服务，正在重试…"),
                               QStringLiteral("互连已暂停，正在重新连接…"),
                               QStringLiteral("互连服务已断开，局域网直连继续同步，正在重新连接…"),
                               QStringLiteral("互连连接超时，正在重新连接…")};

// Lets the test's clock run while the programs go on by themselves.
void wait(int ms)
{
    waitFor([] { return false; }, ms);
}

// Waits until `elapsed` has run `ms`, whatever the steps before took.
void waitUntil(const QElapsedTimer& elapsed, qint64 ms)
{
    if (elapsed.elapsed() < ms)
        wait(static_cast<int>(ms - elapsed.elapsed()));
}

// A line Ann draws, ms after a cut.
struct LineAt {
    int line = 0;
    qint64 atMs = 0;
};

// Texts that end a sign-in or a grant: none of them may be said while both stay signed in.
const QStringList kSignInEndings{QStringLiteral("登录或互连权限已失效。"),
                                 QStringLiteral("登录或互连权限已失效，请重新登录。"),
                                 QStringLiteral("请先登录。")};

// How long an access token holds on the server of the tests that renew sign-ins across an
// outage: the program renews it many times over before and during each.
const QStringList kShortTokens{QStringLiteral("--access-token-lifetime-ms"), QStringLiteral("4000")};

class CollaborationRecovery : public PrivateNetworkEndToEnd {
protected:
    // Both are still signed in as they were at the start, neither said the sign-in or the grant
    // ended, and Ann lists Bo online.
    void expectBothStillSignedIn()
    {
        for (ProgramProcess* program : {ann_.get(), bo_.get()}) {
            const QJsonObject shows = program->ask(step("state"));
            EXPECT_EQ(shows.value("user_id").toInteger(), program == ann_.get() ? annId_ : boId_)
                << program->name().toStdString() << ": " << compact(shows).toStdString();
            for (const QJsonValue& text : shows.value("said").toArray())
                EXPECT_FALSE(kSignInEndings.contains(text.toString()))
                    << program->name().toStdString() << " said " << text.toString().toStdString();
        }
        EXPECT_TRUE(done(ann_->ask(step("await", {{"presence", "在线"}}))));
    }
    // Neither program said that the collaboration ended.
    void expectNoEnding()
    {
        for (ProgramProcess* program : {ann_.get(), bo_.get()}) {
            const QJsonArray said = program->ask(step("state")).value("said").toArray();
            for (const QJsonValue& text : said)
                EXPECT_FALSE(kEndings.contains(text.toString()))
                    << program->name().toStdString() << " said " << text.toString().toStdString();
        }
    }
    // Once the service is back (`back` started then), every label of both programs that told of the
    // outage says something else within 2 s; the bound allows 2 s more for a busy two-core machine,
    // where a label that waits for the next poll or back-off (20 and 30 s before) fails it.
    void expectOutageTextsGone(const QElapsedTimer& back)
    {
        const auto outageShown = [&](ProgramProcess& program, QString* where) {
            const QJsonObject shows = program.ask(step("state"));
            for (const char* label : {"status", "interconnect_status", "contacts_status", "connection_state"}) {
                if (kOutageTexts.contains(shows.value(QLatin1String(label)).toString())) {
                    *where = program.name() + QLatin1Char(' ') + QLatin1String(label) + QStringLiteral(": ")
                        + shows.value(QLatin1String(label)).toString();
                    return true;
                }
            }
            return false;
        };
        QString where;
        ASSERT_TRUE(waitFor([&] { return !outageShown(*ann_, &where) && !outageShown(*bo_, &where); }, 30'000))
            << where.toStdString();
        std::cerr << "the outage's texts were gone " << back.elapsed() << " ms after the server came back\n";
        EXPECT_LT(back.elapsed(), 2000 + 2000) << "the last one was " << where.toStdString();
    }

    // Once the server is back (`back` started then): what told of the outage gives way, the line
    // `last` Ann drew during it reaches Bo, both are back in their roles, and the next line Ann
    // draws reaches Bo too.
    void expectBackAfterOutage(const QElapsedTimer& back, int last)
    {
        ASSERT_NO_FATAL_FAILURE(expectOutageTextsGone(back));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", last}}))));
        std::cerr << "line " << last << " reached Bo " << back.elapsed() << " ms after the server came back\n";
        ASSERT_NO_FATAL_FAILURE(expectBothBack());
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", last + 1}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", last + 1}}))));
    }

    // Both are connected to the service again and show their roles, the collaboration going on.
    void expectBothBack()
    {
        ASSERT_TRUE(done(ann_->ask(step("await", {{"connected", true}, {"chip", "同步 · 我编辑"}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"connected", true}, {"chip", "同步 · 对方编辑"}, {"peer_mode", true}}))));
    }

    // The last status `program` said, from its `from`th on, that starts with one of `starts`;
    // empty when none did.
    QString lastSaid(ProgramProcess& program, const QStringList& starts, qsizetype from = 0)
    {
        const QJsonArray said = program.ask(step("state")).value("said").toArray();
        for (qsizetype i = said.size() - 1; i >= from; --i) {
            const QString text = said.at(i).toString();
            for (const QString& start : starts)
                if (text.startsWith(start))
                    return text;
        }
        return {};
    }
    qsizetype saidCount(ProgramProcess& program) { return program.ask(step("state")).value("said").toArray().size(); }

    // Bo's computer loses every cable for `cutMs` (90 s) while Ann edits. Her first edit comes at
    // once, while her program still takes the LAN for up, the others (line, ms after the cut)
    // later; her edits meanwhile go to the relay, Ann is told Bo is away, and Bo, back well within
    // the collaboration's lease, is taken back and catches up.
    void cutBoOff(const std::vector<LineAt>& later, qint64 cutMs = 90'000)
    {
        ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
        startTeamServer(serveArguments_);
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(shareAnnsProjectOverLan());

        const qsizetype boSaidBefore = saidCount(*bo_);
        ASSERT_TRUE(setCablesOf(kBo, false));
        QElapsedTimer cut;
        cut.start();
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
        // Whatever carried the project before, it cannot reach Bo now.
        ASSERT_TRUE(done(ann_->ask(step("await", {{"transport", "cloud"}}))));
        // Without any network, Bo's program does not call itself connected.
        const QJsonObject alone = bo_->ask(step("await", {{"connected", false}}));
        ASSERT_TRUE(done(alone));
        std::cerr << "Bo knew itself cut off " << cut.elapsed() << " ms after the cut\n";
        // Ann falling silent on the LAN makes Bo ask the server at once: left to the event
        // channel's own probe of a silent line, it would take 20 s and more.
        EXPECT_LT(cut.elapsed(), 15'000);
        EXPECT_FALSE(alone.value("connection_state").toString().startsWith(QStringLiteral("已连接")))
            << compact(alone).toStdString();
        // Nor does it claim to know whether Ann is online.
        EXPECT_EQ(alone.value("presence").toString(), QStringLiteral("状态未获取")) << compact(alone).toStdString();
        // Nor that the relay takes over, which it cannot reach either.
        EXPECT_TRUE(lastSaid(*bo_, {QStringLiteral("局域网无响应，正在改用 Cloud 中转。")}, boSaidBefore).isEmpty())
            << compact(alone).toStdString();
        ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", "同步 · 对方离线"}}))));
        QJsonArray lines{1, 2};
        for (const LineAt& edit : later) {
            waitUntil(cut, edit.atMs);
            ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", edit.line}}))));
            lines.append(edit.line);
        }
        waitUntil(cut, cutMs);
        ASSERT_TRUE(setCablesOf(kBo, true));
        QElapsedTimer back;
        back.start();
        const int last = lines.last().toInt();
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", last}}))));
        std::cerr << "Bo had line " << last << ' ' << back.elapsed() << " ms after the cables came back\n";
        ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", "同步 · 我编辑"}, {"said", "对方已重新上线，同步继续。"}}))));
        // Still together after what would have been the end of a lease counted from before the cut.
        waitUntil(back, 40'000);
        ASSERT_NO_FATAL_FAILURE(expectBothBack());
        const int next = last + 1;
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", next}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", next}}))));
        lines.append(next);
        expectNoEnding();
        expectBothStillSignedIn();
        expectSameProject(lines);
    }

    // The cable between the two computers is pulled out at `end` (its own network device goes
    // down; the other end stays up and hears nothing). With nothing being edited, the keep-alive
    // finds it gone, and both stop showing the LAN; with an edit made as it is pulled, the edit
    // goes through the relay after a short wait for the LAN's answer. Put back, the LAN returns.
    // The goal for both is 3 s from the cut. The edit is held to it, also with every core busy:
    // what it waits for is the publication's debounce and the LAN's answer (1.25 s together),
    // the rest is two round trips to the server. The idle cut's bound allows 2 s more for a busy
    // two-core machine, while a keep-alive that takes longer than that to give up a silent peer
    // (the earlier one took 8 s and more) fails it.
    void pullDirectCable(const QString& end)
    {
        constexpr qint64 kGoalMs = 3000;
        constexpr qint64 kBoundMs = kGoalMs + 2000;
        const QString device = end == kAnn ? QStringLiteral("to-bo") : QStringLiteral("to-ann");
        ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
        startTeamServer();
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(shareAnnsProjectOverLan());
        // The channel's first snapshot has reached Bo: nothing is on its way.
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 1}, {"received_via", "lan"}}))));
        ASSERT_TRUE(done(ann_->ask(step("await", {{"status", "设计和动画已同步。"}}))));

        ASSERT_TRUE(network_->setDeviceUp(end, device, false)) << network_->errorString().toStdString();
        QElapsedTimer idle;
        idle.start();
        for (ProgramProcess* program : {ann_.get(), bo_.get()}) {
            ASSERT_TRUE(done(program->ask(step("await", {{"transport", "cloud"}, {"connection_state", kRelayState}}))));
            std::cerr << "an idle cut showed as the relay on " << program->name().toStdString() << "'s screen after "
                      << idle.elapsed() << " ms\n";
        }
        EXPECT_LT(idle.elapsed(), kBoundMs);
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 2}, {"received_via", "cloud"}}))));

        ASSERT_TRUE(network_->setDeviceUp(end, device, true)) << network_->errorString().toStdString();
        QElapsedTimer mended;
        mended.start();
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));
        std::cerr << "the LAN channel was back " << mended.elapsed() << " ms after the cable\n";
        EXPECT_LT(mended.elapsed(), 20'000);
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 3}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 3}, {"received_via", "lan"}}))));

        // Pulled again just as Ann draws.
        ASSERT_TRUE(network_->setDeviceUp(end, device, false)) << network_->errorString().toStdString();
        QElapsedTimer edit;
        edit.start();
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 4}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 4}, {"received_via", "cloud"}}))));
        std::cerr << "the first edit after the cut reached Bo through the relay in " << edit.elapsed() << " ms\n";
        EXPECT_LT(edit.elapsed(), kGoalMs);
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            ASSERT_TRUE(done(program->ask(step("await", {{"transport", "cloud"}, {"connection_state", kRelayState}}))));
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 5}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 5}}))));
        expectNoEnding();
        expectBothStillSignedIn();
        expectSameProject({1, 2, 3, 4, 5});
    }

    // The server killed while the LAN channel carries the project, started again `downMs` later.
    // Ann draws line 3 at once and line 4 near the end of the outage; Bo gets both without anyone
    // doing anything, then line 5 over whatever route is up.
    // Ann's project shared over the LAN channel, line 2 drawn and received, then the server killed
    // (`outage` counts from then); line 3, drawn at once, reaches Bo over the channel.
    void killServerAsTheLanCarries(TeamServer*& server, QElapsedTimer& outage)
    {
        ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
        server = &startTeamServer(serveArguments_);
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(shareAnnsProjectOverLan());
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 2}, {"received_via", "lan"}}))));

        server->kill();
        outage.start();
        // The LAN channel carries on while the service is away, for as long as its route lasts.
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 3}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 3}, {"received_via", "lan"}}))));
        std::cerr << "line 3 reached Bo " << outage.elapsed() << " ms into the outage\n";
        // Both say so: their chips stay on, and neither calls the sync paused.
        const QString carried = QStringLiteral("互连服务已断开，局域网直连继续同步，正在重新连接…");
        ASSERT_TRUE(done(ann_->ask(step("await", {{"said", carried}, {"chip", "同步 · 我编辑"}, {"chip_enabled", true}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"said", carried}, {"chip", "同步 · 对方编辑"}, {"chip_enabled", true}}))));
    }

    void killServerFor(int downMs)
    {
        TeamServer* server = nullptr;
        QElapsedTimer outage;
        ASSERT_NO_FATAL_FAILURE(killServerAsTheLanCarries(server, outage));
        waitUntil(outage, downMs - 5000);
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 4}}))));
        waitUntil(outage, downMs);
        // Each said why in its own words, not in the system's.
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            EXPECT_TRUE(program->ask(step("state")).value("said").toArray().contains(QStringLiteral("服务器拒绝了连接。")))
                << program->name().toStdString();
        ASSERT_TRUE(server->startTls(authority_)) << server->errorString().toStdString();
        QElapsedTimer back;
        back.start();
        ASSERT_NO_FATAL_FAILURE(expectBackAfterOutage(back, 4));
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            EXPECT_TRUE(done(program->ask(step("await", {{"connection_state", QStringLiteral("已连接 · ")}}))));
        expectNoEnding();
        expectBothStillSignedIn();
        expectSameProject({1, 2, 3, 4, 5});
    }

    // The server stops where it stands for `frozenMs` while the LAN channel carries the project:
    // its sockets stay open and answer nothing. Ann draws at once and 5 s before the end; Bo gets
    // both, then one more.
    void freezeServerFor(qint64 frozenMs)
    {
        ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
        TeamServer& server = startTeamServer(serveArguments_);
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(shareAnnsProjectOverLan());

        server.suspend();
        QElapsedTimer outage;
        outage.start();
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 2}}))));
        waitUntil(outage, frozenMs - 5000);
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 3}}))));
        waitUntil(outage, frozenMs);
        server.resume();
        QElapsedTimer back;
        back.start();
        ASSERT_NO_FATAL_FAILURE(expectBackAfterOutage(back, 3));
        expectNoEnding();
        expectBothStillSignedIn();
        expectSameProject({1, 2, 3, 4});
    }

    // The server's options for every start: none but the fixture's own by default.
    QStringList serveArguments_;
};

TEST_F(CollaborationRecovery, AServerKilledAndStartedAgainTenSecondsLaterLosesNoEdit)
{
    killServerFor(10'000);
}

TEST_F(CollaborationRecovery, AServerKilledAndStartedAgainAMinuteLaterLosesNoEdit)
{
    killServerFor(60'000);
}

// The server is killed while the LAN channel carries the project, and what Ann draws meanwhile
// reaches Bo over it. Once the server is back, what both say is true: Ann's last word on her
// edits is that they reached Bo, not that they wait for him, and each further version Bo is
// shown is named as another one.
TEST_F(CollaborationRecovery, AfterAMinuteWithoutTheServerEachSaysWhatIsTrue)
{
    const QString synced = QStringLiteral("设计和动画已同步。");
    const QStringList editsSaid{synced, QStringLiteral("修改已存到 Cloud")};
    const QStringList shownSaid{QStringLiteral("已同步到软件："), QStringLiteral("对方已暂停作品同步")};
    TeamServer* server = nullptr;
    QElapsedTimer outage;
    ASSERT_NO_FATAL_FAILURE(killServerAsTheLanCarries(server, outage));
    waitUntil(outage, 60'000);
    const qsizetype annSaidBefore = saidCount(*ann_);
    ASSERT_TRUE(server->startTls(authority_)) << server->errorString().toStdString();
    QElapsedTimer back;
    back.start();
    // Bo has every edit already; Ann hands the project back to the relay and comes to say so.
    ASSERT_TRUE(waitFor([&] { return lastSaid(*ann_, editsSaid, annSaidBefore) == synced; }, 90'000))
        << "Ann said last: " << lastSaid(*ann_, editsSaid, annSaidBefore).toStdString();
    std::cerr << "Ann said her edits reached Bo " << back.elapsed() << " ms after the server came back\n";
    ASSERT_NO_FATAL_FAILURE(expectBothBack());
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));

    // Each later version is named as another one, also when the LAN channel brings it.
    QString shown = lastSaid(*bo_, shownSaid);
    for (const int line : {4, 5}) {
        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", line}}))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", line}, {"received_via", "lan"}}))));
        const QString now = lastSaid(*bo_, shownSaid);
        EXPECT_TRUE(now.startsWith(QStringLiteral("已同步到软件：版本 "))) << now.toStdString();
        EXPECT_NE(now, shown) << "line " << line << " came as " << now.toStdString();
        shown = now;
    }
    expectNoEnding();
    expectSameProject({1, 2, 3, 4, 5});
}

// The server stops where it stands for a minute (a frozen machine): its sockets stay open and
// answer nothing.
TEST_F(CollaborationRecovery, AServerFrozenForAMinuteLosesNoEdit)
{
    freezeServerFor(60'000);
}

// Ann's project is right at the size a shared state may have (2 MiB as the program writes it,
// more as other JSON writers spell its numbers) when the server freezes and the direct channel
// lapses: once the server goes on, the relay takes the project back and the channel is taken up
// again. Then it grows past the limit: live sync stops, and both chips say so instead of showing
// it running; Bo is told why, Ann is offered to send the whole work. Shrunk again, sync goes on.
TEST_F(CollaborationRecovery, AProjectAtTheLiveSyncLimitComesBackAfterAFreezeAndOneAboveItStopsTheSyncVisibly)
{
    constexpr qint64 kLimit = 2097152;
    const QString stopped = QStringLiteral("同步停止 · 工程过大");
    ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
    TeamServer& server = startTeamServer();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(shareAnnsProjectOverLan());
    const QJsonObject below = ann_->ask(step("fill", {{"line", 2}, {"bytes", kLimit - 2048}}));
    ASSERT_TRUE(done(below)) << compact(below).toStdString();
    ASSERT_LE(below.value("bytes").toInteger(), kLimit);
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 2}, {"received_via", "lan"}}))));

    server.suspend();
    // Long enough for the channel's route to lapse with nobody to renew it.
    wait(45'000);
    server.resume();
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 3}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 3}}))));
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));
    std::cerr << "the direct channel was back " << back.elapsed() << " ms after the server went on\n";
    ASSERT_NO_FATAL_FAILURE(expectBothBack());
    EXPECT_FALSE(ann_->ask(step("state")).value("said").toArray().contains(QStringLiteral("工程过大。")));

    // Past the limit: nothing more reaches Bo, and neither chip shows sync running.
    const qsizetype boSaidBefore = saidCount(*bo_);
    const QJsonObject above = ann_->ask(step("fill", {{"line", 4}, {"bytes", kLimit + 1}}));
    ASSERT_TRUE(done(above)) << compact(above).toStdString();
    ASSERT_GT(above.value("bytes").toInteger(), kLimit);
    const QString tooLarge = QStringLiteral("工程超过实时同步容量，请传送完整作品。实时同步尚未完成。");
    ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", stopped}, {"send_whole_offered", true}, {"said", tooLarge}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", stopped}}))));
    const QStringList why{QStringLiteral("对方工程超过实时同步容量，实时同步已停止在版本 ")};
    ASSERT_TRUE(waitFor([&] { return !lastSaid(*bo_, why, boSaidBefore).isEmpty(); }, 20'000));
    EXPECT_EQ(bo_->ask(step("state")).value("lines").toArray(), QJsonArray({1, 2, 3}));
    // The stop stays on Ann's status line: the requests that go on succeeding do not talk over it.
    wait(3000);
    EXPECT_EQ(ann_->ask(step("state")).value("status").toString(), tooLarge);
    snapshot(folder_, {ann_.get(), bo_.get()}, QStringLiteral("over-the-limit"));

    // Back under it: sync goes on by itself.
    ASSERT_TRUE(done(ann_->ask(step("erase", {{"line", 4}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", "同步 · 我编辑"}, {"send_whole_offered", false}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", "同步 · 对方编辑"}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 5}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 5}}))));
    expectNoEnding();
    expectSameProject({1, 2, 3, 5});
}

TEST_F(CollaborationRecovery, APeerCutOffForNinetySecondsIsTakenBackAndCatchesUp)
{
    cutBoOff({{3, 80'000}});
}

// The one edit Ann makes goes to the LAN that no longer answers, then to the relay; when Bo is
// back, it reaches him by itself, with no later edit to carry it.
TEST_F(CollaborationRecovery, AnEditMadeAsThePeerIsCutOffReachesItWhenItIsBack)
{
    cutBoOff({});
}

// Sign-ins renewed every few seconds: a program whose access token lapsed while it was cut off,
// or while the server was frozen or gone, renews it and goes on; the collaboration never ends
// over it, and no edit is lost.
TEST_F(CollaborationRecovery, APeerCutOffAcrossTheEndOfItsSignInsTokenRenewsItAndCatchesUp)
{
    serveArguments_ = kShortTokens;
    cutBoOff({{3, 12'000}}, 20'000);
}

TEST_F(CollaborationRecovery, AServerFrozenAcrossTheEndOfTheSignInsTokensLosesNoEdit)
{
    serveArguments_ = kShortTokens;
    freezeServerFor(20'000);
}

TEST_F(CollaborationRecovery, AServerKilledAcrossTheEndOfTheSignInsTokensLosesNoEdit)
{
    serveArguments_ = kShortTokens;
    killServerFor(10'000);
}

TEST_F(CollaborationRecovery, ACutDirectLinkHandsTheNextEditToTheRelayAtOnce)
{
    pullDirectCable(kAnn);
}

// The same cable pulled out at Bo's end: Ann's end of it stays up and just hears nothing.
TEST_F(CollaborationRecovery, ADirectLinkCutAtTheViewersEndHandsTheNextEditToTheRelayAtOnce)
{
    pullDirectCable(kBo);
}

// Bo signs out: Ann is told at once that the collaboration ended, and nothing claims it goes on.
TEST_F(CollaborationRecovery, APeerThatSignsOutEndsTheCollaborationAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(buildNetwork(false));
    startTeamServer();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(shareAnnsProject());
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 2}}))));

    ASSERT_TRUE(done(bo_->ask(step("signOut"))));
    QElapsedTimer gone;
    gone.start();
    const QJsonObject told = ann_->ask(step("await", {{"chip", ""}}));
    ASSERT_TRUE(done(told));
    EXPECT_TRUE(told.value("said").toArray().contains(QStringLiteral("对方已断开连接。"))) << compact(told).toStdString();
    std::cerr << "Ann was told " << gone.elapsed() << " ms after Bo signed out\n";
    EXPECT_LT(gone.elapsed(), 10'000);
    EXPECT_FALSE(told.value("connection_state").toString().startsWith(QStringLiteral("已连接")))
        << compact(told).toStdString();
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
}

// Bo closes his program: it tells the service on its way out, and Ann sees it gone at once, not
// when its presence lapses.
TEST_F(CollaborationRecovery, APeerThatQuitsIsShownGoneAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(buildNetwork(false));
    startTeamServer();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(shareAnnsProject());

    ASSERT_TRUE(bo_->quit()) << bo_->errorString().toStdString();
    QElapsedTimer gone;
    gone.start();
    const QJsonObject told = ann_->ask(step("await", {{"chip", ""}, {"presence", "离线"}}));
    ASSERT_TRUE(done(told));
    std::cerr << "Ann saw Bo gone " << gone.elapsed() << " ms after his program ended\n";
    EXPECT_LT(gone.elapsed(), 10'000);
    EXPECT_TRUE(told.value("said").toArray().contains(QStringLiteral("对方已断开连接。"))) << compact(told).toStdString();
    EXPECT_TRUE(ann_->quit()) << ann_->errorString().toStdString();
}

} // namespace
} // namespace orvane::test

// The LAN channel between two programs on their own computers carries their live project, gives way
// to the server's relay when the cable between them is pulled and comes back when it is put back;
// two instances of the server on one database carry the project on when one of them is killed.

#include "e2e/PrivateNetworkFixture.h"
#include "support/WaitFor.h"

#include <QDir>

#include <array>

namespace orvane::test {
namespace {

TEST_F(PrivateNetworkEndToEnd, TheLanChannelCarriesTheProjectGivesWayToTheRelayWhenCutAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
    TeamServer& server = startTeamServer();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(shareAnnsProject());

    // Ann's program dials Bo's over their LAN (after the address on Bo's cable to the server,
    // which Ann cannot reach) and pins the certificate Bo's program advertised; both then say so.
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));
    snapshot(folder_, {ann_.get(), bo_.get()}, "lan");
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
    const QJsonObject overLan = bo_->ask(step("await", {{"last_line", 2}, {"received_via", "lan"}}));
    ASSERT_TRUE(done(overLan));
    // The relay did not carry it: its revision is the one Bo accepted.
    const qint64 acceptedRevision = overLan.value("revision").toInteger();
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 3}}))));
    const QJsonObject stillLan = bo_->ask(step("await", {{"last_line", 3}, {"received_via", "lan"}}));
    ASSERT_TRUE(done(stillLan));
    EXPECT_EQ(stillLan.value("revision").toInteger(), acceptedRevision) << compact(stillLan).toStdString();

    // The cable between them is pulled; both still reach the server. Ann's next edit finds no
    // answer on the LAN and goes to the relay, which brings it and the next one to Bo.
    ASSERT_TRUE(network_->setDeviceUp(kAnn, "to-bo", false)) << network_->errorString().toStdString();
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 4}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 4}, {"received_via", "cloud"}}))));
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "cloud"}, {"connection_state", kRelayState}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", "同步 · 我编辑"}, {"status", "设计和动画已同步。"}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 5}}))));
    const QJsonObject relayed = bo_->ask(step("await", {{"last_line", 5}, {"received_via", "cloud"}}));
    ASSERT_TRUE(done(relayed));
    EXPECT_GT(relayed.value("revision").toInteger(), acceptedRevision) << compact(relayed).toStdString();
    EXPECT_EQ(relayed.value("chip").toString(), "同步 · 对方编辑");
    snapshot(folder_, {ann_.get(), bo_.get()}, "relay");

    // The cable is put back: the LAN channel returns by itself (Ann's program tries an address
    // that failed again within a minute) and carries the next edit.
    ASSERT_TRUE(network_->setDeviceUp(kAnn, "to-bo", true)) << network_->errorString().toStdString();
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 6}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 6}, {"received_via", "lan"}}))));
    snapshot(folder_, {ann_.get(), bo_.get()}, "lan-again");

    // Nothing was lost.
    expectSameProject({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(server.failedRequests(), QStringList()) << server.log().toStdString();
}

// The team runs two instances of the server on one PostgreSQL database, behind a balancer that
// hands each new connection to the next instance. The programs have no cable between them, so
// the relay carries every edit, often written on one instance and told by the other. One
// instance is killed in the middle, then started again and the other one killed: each program's
// event channel ends at least once, the programs find the live instance through the balancer,
// and the collaboration goes on.
TEST_F(PrivateNetworkEndToEnd, TwoInstancesOnOneDatabaseCarryTheProjectOnWhenOneIsKilled)
{
    ASSERT_NO_FATAL_FAILURE(buildNetwork(false));
    database_ = std::make_unique<server::test::TestDatabase>();
    const QStringList store{QStringLiteral("--database"), QString::fromStdString(database_->address()),
                            QStringLiteral("--files"), folder_.filePath(QStringLiteral("files"))};
    // The namespace is the test's own, so its ports are free.
    const QString front = kServerAddress + QStringLiteral(":8443");
    const QStringList serve{QStringLiteral("--tls-cert"), authority_.serverCertificate, QStringLiteral("--tls-key"),
                            authority_.serverKey, QStringLiteral("--public-url"), QStringLiteral("https://") + front};
    QStringList instances;
    for (const quint16 port : std::array<quint16, 2>{8441, 8442}) {
        TeamServer& instance = addServer(QStringLiteral("instance-%1").arg(port), store);
        if (servers_.size() == 1) {
            ASSERT_NO_FATAL_FAILURE(createUsers(instance));
        }
        instance.setListenAddress(QStringLiteral("127.0.0.1"), port);
        ASSERT_TRUE(instance.start(serve)) << instance.errorString().toStdString();
        instances << QStringLiteral("127.0.0.1:%1").arg(port);
    }
    QStringList command = network_->launcher(kServerRole);
    command << QStringLiteral(ORVANE_E2E_BALANCER) << front << instances;
    balancer_.setStandardErrorFile(folder_.filePath(QStringLiteral("balancer.log")));
    balancer_.start(command.takeFirst(), command);
    ASSERT_TRUE(balancer_.waitForReadyRead(kTestHangGuardMs)) << balancer_.errorString().toStdString();
    ASSERT_EQ(balancer_.readLine().trimmed(), QStringLiteral("listening %1").arg(front).toUtf8());
    address_ = QStringLiteral("https://") + front;
    ASSERT_NO_FATAL_FAILURE(shareAnnsProject());
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 2}, {"received_via", "cloud"}}))));
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "cloud"}, {"connection_state", kRelayState}}))));

    // Each instance in turn dies without a word while Ann draws on.
    TeamServer& first = *servers_.front();
    TeamServer& second = *servers_.back();
    first.kill();
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 3}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 3}}))));
    ASSERT_TRUE(first.start(serve)) << first.errorString().toStdString();
    second.kill();
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 4}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 4}, {"chip", "同步 · 对方编辑"}}))));
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"connected", true},
                                                     {"said", "互连已暂停，正在重新连接…"},
                                                     {"connection_state", kRelayState}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 5}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 5}}))));

    expectSameProject({1, 2, 3, 4, 5});
    for (const auto& instance : servers_)
        EXPECT_EQ(instance->failedRequests(), QStringList()) << instance->log().toStdString();
}

} // namespace
} // namespace orvane::test

// Two people on a team's own orvane-server, each program on a computer of its own: the server and
// the two programs run in network namespaces of the test's own, joined by virtual cables with
// private addresses. Each program reaches the server over its own cable, and the two programs
// reach each other over a third one, the local network their LAN channel uses. The channel
// carries their live project; when the cable between them is pulled the server's relay takes
// over, and when it is put back the LAN channel returns. Nothing the editor drew is lost.
//
// The programs keep their production LAN policy: they listen on any IPv4 address and advertise
// the private addresses of their namespace's interfaces. Their control line to the test (a Unix
// socket on a path), the X display's socket and the data folders are files, which processes in
// other network namespaces reach as any other process does.

#include "e2e/PrivateNetwork.h"
#include "e2e/ProgramProcess.h"
#include "e2e/ProgramSteps.h"
#include "support/PrivateSettings.h"
#include "support/TestPostgres.h"
#include "support/WaitFor.h"
#include "support/cloud/TeamServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <iostream>
#include <memory>

namespace orvane::test {
namespace {

const QString kPassword = QStringLiteral("team-secret-1");

// The addresses of the test's network. The server listens on an address of its own, which each
// program reaches over its cable to the server; no namespace forwards for another, so the
// programs reach each other only over the cable between them.
const QString kServerAddress = QStringLiteral("10.201.0.1");
const QString kServer = QStringLiteral("server");
const QString kAnn = QStringLiteral("ann");
const QString kBo = QStringLiteral("bo");

// Shown on each side's friend profile while the project travels that way.
const QString kLanState = QStringLiteral("已连接 · 局域网直连");
const QString kRelayState = QStringLiteral("已连接 · Cloud 中转");

class PrivateNetworkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        keepWhenAsked(folder_);
        // Making the first namespace tells whether this machine lets the test make any: it needs
        // the ip program and the right to make namespaces (root, as in CI).
        network_ = std::make_unique<PrivateNetwork>();
        if (!network_->addNamespace(kServer))
            GTEST_SKIP() << "network namespaces cannot be made here (that takes the ip program and root): "
                         << network_->errorString().toStdString();
        authority_ = makeTestAuthority(folder_.path(), QStringLiteral("team"), {QStringLiteral("IP:") + kServerAddress});
        ASSERT_TRUE(authority_.error.isEmpty()) << authority_.error.toStdString();
    }
    void TearDown() override
    {
        if (HasFailure()) {
            printLogs({ann_.get(), bo_.get()});
            for (const auto& server : servers_)
                std::cerr << "--- the server wrote:\n" << server->log().right(6000).toStdString() << '\n';
        }
        // Everything that runs inside the namespaces ends before they go.
        ann_.reset();
        bo_.reset();
        if (balancer_.state() != QProcess::NotRunning) {
            balancer_.kill();
            balancer_.waitForFinished();
        }
        servers_.clear();
        network_.reset();
    }

    // server ── ann, server ── bo: each program's cable to the server; with `lan`, ann ── bo: the
    // local network between the programs.
    void buildNetwork(bool lan)
    {
        for (const QString& role : {kAnn, kBo})
            ASSERT_TRUE(network_->addNamespace(role)) << network_->errorString().toStdString();
        using End = PrivateNetwork::End;
        ASSERT_TRUE(network_->ip(kServer, {"address", "add", kServerAddress + "/32", "dev", "lo"}))
            << network_->errorString().toStdString();
        ASSERT_TRUE(network_->link(End{kServer, "to-ann", "10.201.1.1/24"}, End{kAnn, "to-server", "10.201.1.2/24"}))
            << network_->errorString().toStdString();
        ASSERT_TRUE(network_->link(End{kServer, "to-bo", "10.201.2.1/24"}, End{kBo, "to-server", "10.201.2.2/24"}))
            << network_->errorString().toStdString();
        if (lan) {
            ASSERT_TRUE(network_->link(End{kAnn, "to-bo", "10.201.3.1/24"}, End{kBo, "to-ann", "10.201.3.2/24"}))
                << network_->errorString().toStdString();
        }
        ASSERT_TRUE(network_->ip(kAnn, {"route", "add", kServerAddress + "/32", "via", "10.201.1.1"}))
            << network_->errorString().toStdString();
        ASSERT_TRUE(network_->ip(kBo, {"route", "add", kServerAddress + "/32", "via", "10.201.2.1"}))
            << network_->errorString().toStdString();
    }

    // A server of its own, with the users, as `name` in the folder; started by the caller.
    TeamServer& addServer(const QString& name, const QStringList& storeArguments = {})
    {
        EXPECT_TRUE(QDir().mkpath(folder_.filePath(name)));
        servers_.push_back(std::make_unique<TeamServer>(folder_.filePath(name)));
        TeamServer& server = *servers_.back();
        server.setStoreArguments(storeArguments);
        server.setLauncher(network_->launcher(kServer));
        return server;
    }
    void createUsers(TeamServer& server)
    {
        for (const QString& name : {kAnn, kBo})
            ASSERT_TRUE(server.createUser(name, kPassword)) << server.errorString().toStdString();
    }

    void startPrograms()
    {
        ann_ = std::make_unique<ProgramProcess>(kAnn, folder_.filePath(kAnn));
        bo_ = std::make_unique<ProgramProcess>(kBo, folder_.filePath(kBo));
        for (ProgramProcess* program : {ann_.get(), bo_.get()}) {
            program->setLauncher(network_->launcher(program->name()));
            program->useProductionLan();
            ASSERT_TRUE(program->start()) << program->errorString().toStdString();
        }
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            ASSERT_TRUE(program->connect()) << program->errorString().toStdString();
    }
    QJsonObject signIn(ProgramProcess& program)
    {
        return program.ask(step("signIn", {{"address", address_},
                                           {"authority", authority_.authorityCertificate},
                                           {"name", program.name()},
                                           {"password", kPassword}}));
    }

    // Both programs started and signed in, Ann and Bo friends, and Ann's project (line 1) shared
    // with Bo, who accepted it; each looks at the other's profile.
    void shareAnnsProject()
    {
        ASSERT_NO_FATAL_FAILURE(startPrograms());
        const QJsonObject annIn = signIn(*ann_);
        ASSERT_TRUE(done(annIn));
        const QJsonObject boIn = signIn(*bo_);
        ASSERT_TRUE(done(boIn));
        annId_ = annIn.value("user_id").toInteger();
        boId_ = boIn.value("user_id").toInteger();
        ASSERT_TRUE(done(ann_->ask(step("befriend", {{"name", kBo}}))));
        ASSERT_TRUE(done(bo_->ask(step("acceptFriend", {{"user", annId_}}))));
        ASSERT_TRUE(done(ann_->ask(step("await", {{"friend", boId_}}))));

        ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 1}}))));
        ASSERT_TRUE(done(ann_->ask(step("invite", {{"endpoint", boIn.value("endpoint_id")}}))));
        ASSERT_TRUE(done(bo_->ask(step("accept"))));
        ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", "同步 · 对方编辑"}, {"peer_mode", true}, {"last_line", 1}}))));
        ASSERT_TRUE(done(ann_->ask(step("profile", {{"user", boId_}}))));
        ASSERT_TRUE(done(bo_->ask(step("profile", {{"user", annId_}}))));
    }

    // Both hold the same project, every line with all its lamps, and end by themselves.
    void expectSameProject(const QJsonArray& lines)
    {
        const QJsonObject annHas = ann_->ask(step("state"));
        const QJsonObject boHas = bo_->ask(step("state"));
        EXPECT_EQ(annHas.value("lines").toArray(), lines);
        EXPECT_EQ(boHas.value("lines").toArray(), annHas.value("lines").toArray());
        EXPECT_EQ(boHas.value("lamps").toArray(), annHas.value("lamps").toArray());
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
    }

    PrivateSettings settings_;
    QTemporaryDir folder_;
    std::unique_ptr<PrivateNetwork> network_;
    TestAuthority authority_;
    std::unique_ptr<server::test::TestDatabase> database_; // outlives the servers on it
    std::vector<std::unique_ptr<TeamServer>> servers_;
    QProcess balancer_;
    QString address_; // the server's address, as the programs are given it
    std::unique_ptr<ProgramProcess> ann_;
    std::unique_ptr<ProgramProcess> bo_;
    qint64 annId_ = 0;
    qint64 boId_ = 0;
};

TEST_F(PrivateNetworkEndToEnd, TheLanChannelCarriesTheProjectGivesWayToTheRelayWhenCutAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(buildNetwork(true));
    TeamServer& server = addServer(QStringLiteral("data"));
    ASSERT_NO_FATAL_FAILURE(createUsers(server));
    server.setListenAddress(kServerAddress);
    ASSERT_TRUE(server.startTls(authority_)) << server.errorString().toStdString();
    address_ = server.baseAddress();
    ASSERT_TRUE(address_.startsWith(QStringLiteral("https://") + kServerAddress + QLatin1Char(':'))) << address_.toStdString();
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
    QStringList command = network_->launcher(kServer);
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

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
#include "support/cloud/TeamServer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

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
        if (qEnvironmentVariableIsSet("ORVANE_E2E_KEEP")) {
            folder_.setAutoRemove(false);
            std::cerr << "kept in " << folder_.path().toStdString() << '\n';
        }
        // Making the first namespace tells whether this machine lets the test make any: it needs
        // the ip program and the right to make namespaces (root, as in CI).
        network_ = std::make_unique<PrivateNetwork>();
        if (!network_->addNamespace(kServer))
            GTEST_SKIP() << "network namespaces cannot be made here: " << network_->errorString().toStdString();
        buildNetwork();
        if (HasFatalFailure())
            return;

        authority_ = makeTestAuthority(folder_.path(), QStringLiteral("team"), {QStringLiteral("IP:") + kServerAddress});
        ASSERT_TRUE(authority_.error.isEmpty()) << authority_.error.toStdString();
        server_ = std::make_unique<TeamServer>(folder_.filePath(QStringLiteral("data")));
        for (const QString& name : {kAnn, kBo})
            ASSERT_TRUE(server_->createUser(name, kPassword)) << server_->errorString().toStdString();
        server_->setListenHost(kServerAddress);
        server_->setLauncher(network_->launcher(kServer));
        ASSERT_TRUE(server_->startTls(authority_)) << server_->errorString().toStdString();
        ASSERT_TRUE(server_->baseAddress().startsWith(QStringLiteral("https://") + kServerAddress + QLatin1Char(':')))
            << server_->baseAddress().toStdString();
    }
    void TearDown() override
    {
        if (HasFailure()) {
            for (const auto* program : {ann_.get(), bo_.get()})
                if (program)
                    std::cerr << "--- " << program->name().toStdString() << " wrote:\n"
                              << program->log().right(8000).toStdString() << '\n';
            if (server_)
                std::cerr << "--- the server wrote:\n" << server_->log().right(6000).toStdString() << '\n';
        }
        // Everything that runs inside the namespaces ends before they go.
        ann_.reset();
        bo_.reset();
        server_.reset();
        network_.reset();
    }

    // server ── ann, server ── bo: each program's cable to the server; ann ── bo: their LAN.
    void buildNetwork()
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
        ASSERT_TRUE(network_->link(End{kAnn, "to-bo", "10.201.3.1/24"}, End{kBo, "to-ann", "10.201.3.2/24"}))
            << network_->errorString().toStdString();
        ASSERT_TRUE(network_->ip(kAnn, {"route", "add", kServerAddress + "/32", "via", "10.201.1.1"}))
            << network_->errorString().toStdString();
        ASSERT_TRUE(network_->ip(kBo, {"route", "add", kServerAddress + "/32", "via", "10.201.2.1"}))
            << network_->errorString().toStdString();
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
        return program.ask(step("signIn", {{"address", server_->baseAddress()},
                                           {"authority", authority_.authorityCertificate},
                                           {"name", program.name()},
                                           {"password", kPassword}}));
    }

    PrivateSettings settings_;
    QTemporaryDir folder_;
    std::unique_ptr<PrivateNetwork> network_;
    TestAuthority authority_;
    std::unique_ptr<TeamServer> server_;
    std::unique_ptr<ProgramProcess> ann_;
    std::unique_ptr<ProgramProcess> bo_;
};

TEST_F(PrivateNetworkEndToEnd, TheLanChannelCarriesTheProjectGivesWayToTheRelayWhenCutAndComesBack)
{
    startPrograms();
    const QJsonObject annIn = signIn(*ann_);
    ASSERT_TRUE(done(annIn));
    const QJsonObject boIn = signIn(*bo_);
    ASSERT_TRUE(done(boIn));
    const qint64 annId = annIn.value("user_id").toInteger();
    const qint64 boId = boIn.value("user_id").toInteger();
    ASSERT_TRUE(done(ann_->ask(step("befriend", {{"name", kBo}}))));
    ASSERT_TRUE(done(bo_->ask(step("acceptFriend", {{"user", annId}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"friend", boId}}))));

    // Ann shares her project; Bo accepts. Each looks at the other's profile, which tells how
    // their project travels.
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 1}}))));
    ASSERT_TRUE(done(ann_->ask(step("invite", {{"endpoint", boIn.value("endpoint_id")}}))));
    ASSERT_TRUE(done(bo_->ask(step("accept"))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", "同步 · 对方编辑"}, {"peer_mode", true}, {"last_line", 1}}))));
    ASSERT_TRUE(done(ann_->ask(step("profile", {{"user", boId}}))));
    ASSERT_TRUE(done(bo_->ask(step("profile", {{"user", annId}}))));

    // Ann's program dials Bo's over their LAN (after the address on Bo's cable to the server,
    // which Ann cannot reach) and pins the certificate Bo's program advertised; both then say so.
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));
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

    // The cable is put back: the LAN channel returns by itself and carries the next edit.
    ASSERT_TRUE(network_->setDeviceUp(kAnn, "to-bo", true)) << network_->errorString().toStdString();
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 6}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 6}, {"received_via", "lan"}}))));

    // Nothing was lost: both hold the same project, every line with all its lamps.
    const QJsonObject annHas = ann_->ask(step("state"));
    const QJsonObject boHas = bo_->ask(step("state"));
    EXPECT_EQ(annHas.value("lines").toArray(), (QJsonArray{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(boHas.value("lines").toArray(), annHas.value("lines").toArray());
    EXPECT_EQ(boHas.value("lamps").toArray(), annHas.value("lamps").toArray());

    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
    EXPECT_EQ(server_->failedRequests(), QStringList()) << server_->log().toStdString();
}

} // namespace
} // namespace orvane::test

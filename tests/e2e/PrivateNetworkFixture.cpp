/*
 * Gives a test a small private network with a server and two programs in it, and takes it down
 * again. SetUp makes the server's namespace and the TLS authority; a test then calls buildNetwork,
 * starts a server and starts the programs, in that order, because each stage uses what the one
 * before left in the members. The server's start sets address_, which signIn hands to the
 * programs, and the sign-in answers fill the ids that the sharing steps name people by. TearDown
 * runs the other way, programs before servers and servers before the network.
 */
#include "e2e/PrivateNetworkFixture.h"

#include <QDir>

#include <iostream>

namespace orvane::test {

void PrivateNetworkEndToEnd::SetUp()
{
    ASSERT_TRUE(folder_.isValid());
    // Comes before the steps that can fail or skip, so the folder is kept after those outcomes
    // too.
    keepWhenAsked(folder_);
    // Making the first namespace tells whether this machine lets the test make any: it needs
    // the ip program and the right to make namespaces (root, as in CI).
    network_ = std::make_unique<PrivateNetwork>();
    // A skip here leaves SetUp and the test body does not run, but TearDown still does, with ann_
    // and bo_ null.
    if (!network_->addNamespace(kServerRole))
        GTEST_SKIP() << "network namespaces cannot be made here (that takes the ip program and root): "
                     << network_->errorString().toStdString();
    authority_ = makeTestAuthority(folder_.path(), QStringLiteral("team"), {QStringLiteral("IP:") + kServerAddress});
    ASSERT_TRUE(authority_.error.isEmpty()) << authority_.error.toStdString();
}

void PrivateNetworkEndToEnd::TearDown()
{
    // Must come before the resets: the state is asked of the live programs. One that never
    // connected answers at once with "not connected", so a test that failed early still gets its
    // report.
    if (HasFailure()) {
        // What each window showed at the end, said statuses included.
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            if (program)
                std::cerr << "--- " << program->name().toStdString() << " shows "
                          << compact(program->ask(step("state"))).toStdString() << '\n';
        printLogs({ann_.get(), bo_.get()});
        for (const auto& server : servers_)
            std::cerr << "--- the server wrote:\n" << server->log().right(6000).toStdString() << '\n';
    }
    // Everything that runs inside the namespaces ends before they go.
    ann_.reset();
    bo_.reset();
    // The balancer is a plain member, so without this it would run on until the fixture is
    // destroyed, after its network is gone.
    if (balancer_.state() != QProcess::NotRunning) {
        balancer_.kill();
        balancer_.waitForFinished();
    }
    servers_.clear();
    network_.reset();
}

void PrivateNetworkEndToEnd::buildNetwork(bool lan)
{
    // The server's namespace exists since SetUp, so two are left to make. An ASSERT returns from
    // this function alone; a caller that must stop as well wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    for (const QString& role : {kAnn, kBo})
        ASSERT_TRUE(network_->addNamespace(role)) << network_->errorString().toStdString();
    using End = PrivateNetwork::End;
    // On loopback the address belongs to neither cable, so both programs use the same one and it
    // stays when a cable goes down.
    ASSERT_TRUE(network_->ip(kServerRole, {"address", "add", kServerAddress + "/32", "dev", "lo"}))
        << network_->errorString().toStdString();
    // Every cable has a /24 of its own, which keeps the routes apart. A device is named after what
    // its far end leads to, and setCablesOf builds its names by that pattern.
    ASSERT_TRUE(network_->link(End{kServerRole, "to-ann", "10.201.1.1/24"}, End{kAnn, "to-server", "10.201.1.2/24"}))
        << network_->errorString().toStdString();
    ASSERT_TRUE(network_->link(End{kServerRole, "to-bo", "10.201.2.1/24"}, End{kBo, "to-server", "10.201.2.2/24"}))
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

::testing::AssertionResult PrivateNetworkEndToEnd::setCablesOf(const QString& role, bool up)
{
    // For "ann" the devices are to-server and to-bo; for another role, to-server and to-ann. The
    // second is named whether or not buildNetwork laid that cable, so this counts on a network
    // built with `lan`.
    const QString other = role == kAnn ? kBo : kAnn;
    for (const QString& device : {QStringLiteral("to-server"), QStringLiteral("to-") + other}) {
        if (!network_->setDeviceUp(role, device, up))
            return ::testing::AssertionFailure() << network_->errorString().toStdString();
    }
    // A cable put back in comes without the route that went with it.
    if (up) {
        const QString via = role == kAnn ? QStringLiteral("10.201.1.1") : QStringLiteral("10.201.2.1");
        // "replace" also succeeds when the route is still there, where "add" would fail, so
        // putting in a cable that was never out does no harm.
        if (!network_->ip(role, {"route", "replace", kServerAddress + "/32", "via", via}))
            return ::testing::AssertionFailure() << network_->errorString().toStdString();
    }
    return ::testing::AssertionSuccess();
}

TeamServer& PrivateNetworkEndToEnd::addServer(const QString& name, const QStringList& storeArguments)
{
    // EXPECT and not ASSERT, here and in startTeamServer: ASSERT needs a function that returns
    // void.
    EXPECT_TRUE(QDir().mkpath(folder_.filePath(name)));
    servers_.push_back(std::make_unique<TeamServer>(folder_.filePath(name)));
    // The vector holds pointers, so this reference stays good when later servers make it grow; it
    // ends with servers_.clear().
    TeamServer& server = *servers_.back();
    server.setStoreArguments(storeArguments);
    server.setLauncher(network_->launcher(kServerRole));
    return server;
}

void PrivateNetworkEndToEnd::createUsers(TeamServer& server)
{
    // One string serves as user name, namespace role and program name: signIn sends program.name()
    // as the user, and startPrograms looks up the launcher by it.
    for (const QString& name : {kAnn, kBo})
        ASSERT_TRUE(server.createUser(name, kTeamPassword)) << server.errorString().toStdString();
}

TeamServer& PrivateNetworkEndToEnd::startTeamServer(const QStringList& serveArguments)
{
    TeamServer& server = addServer(QStringLiteral("data"));
    createUsers(server);
    server.setServeArguments(serveArguments);
    server.setListenAddress(kServerAddress, kServerPort);
    EXPECT_TRUE(server.startTls(authority_)) << server.errorString().toStdString();
    // Read back from the started server, so the programs get the address it really reports; the
    // check below covers scheme and host up to the colon.
    address_ = server.baseAddress();
    EXPECT_TRUE(address_.startsWith(QStringLiteral("https://") + kServerAddress + QLatin1Char(':')))
        << address_.toStdString();
    return server;
}

void PrivateNetworkEndToEnd::startPrograms()
{
    ann_ = std::make_unique<ProgramProcess>(kAnn, folder_.filePath(kAnn));
    bo_ = std::make_unique<ProgramProcess>(kBo, folder_.filePath(kBo));
    // Both are started before either is waited for, so their start-up times overlap.
    for (ProgramProcess* program : {ann_.get(), bo_.get()}) {
        program->setLauncher(network_->launcher(program->name()));
        program->useProductionLan();
        ASSERT_TRUE(program->start()) << program->errorString().toStdString();
    }
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(program->connect()) << program->errorString().toStdString();
}

QJsonObject PrivateNetworkEndToEnd::signIn(ProgramProcess& program)
{
    // Needs address_ set beforehand. The answer is returned unchecked, for the caller to test with
    // done() and read the ids from.
    return program.ask(step("signIn", {{"address", address_},
                                       {"authority", authority_.authorityCertificate},
                                       {"name", program.name()},
                                       {"password", kTeamPassword}}));
}

void PrivateNetworkEndToEnd::shareAnnsProject()
{
    ASSERT_NO_FATAL_FAILURE(startPrograms());
    const QJsonObject annIn = signIn(*ann_);
    ASSERT_TRUE(done(annIn));
    const QJsonObject boIn = signIn(*bo_);
    ASSERT_TRUE(done(boIn));
    annId_ = annIn.value("user_id").toInteger();
    boId_ = boIn.value("user_id").toInteger();
    annEndpoint_ = annIn.value("endpoint_id").toString();
    boEndpoint_ = boIn.value("endpoint_id").toString();
    // The request goes by name; Bo then accepts by Ann's user id, and Ann waits until she sees the
    // friendship before she invites him.
    ASSERT_TRUE(done(ann_->ask(step("befriend", {{"name", kBo}}))));
    ASSERT_TRUE(done(bo_->ask(step("acceptFriend", {{"user", annId_}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"friend", boId_}}))));

    // The line is drawn before the invitation, so Bo's wait for last_line 1 shows that the content
    // arrived and not just the acceptance.
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 1}}))));
    ASSERT_TRUE(done(ann_->ask(step("invite", {{"endpoint", boEndpoint_}}))));
    ASSERT_TRUE(done(bo_->ask(step("accept"))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", "同步 · 对方编辑"}, {"peer_mode", true}, {"last_line", 1}}))));
    // The connection state is shown on the friend's profile, so shareAnnsProjectOverLan relies on
    // these being open.
    ASSERT_TRUE(done(ann_->ask(step("profile", {{"user", boId_}}))));
    ASSERT_TRUE(done(bo_->ask(step("profile", {{"user", annId_}}))));
}

void PrivateNetworkEndToEnd::shareAnnsProjectOverLan()
{
    ASSERT_NO_FATAL_FAILURE(shareAnnsProject());
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"transport", "lan"}, {"connection_state", kLanState}}))));
}

void PrivateNetworkEndToEnd::expectSameProject(const QJsonArray& lines)
{
    // The states are read once, without waiting, so the caller first awaits the last change on
    // both sides. Lines are compared with the expected ones, lamps just between the two programs.
    const QJsonObject annHas = ann_->ask(step("state"));
    const QJsonObject boHas = bo_->ask(step("state"));
    EXPECT_EQ(annHas.value("lines").toArray(), lines);
    EXPECT_EQ(boHas.value("lines").toArray(), annHas.value("lines").toArray());
    EXPECT_EQ(boHas.value("lamps").toArray(), annHas.value("lamps").toArray());
    // Nothing can be asked of the programs after this, so it belongs at the end of a test.
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
}

} // namespace orvane::test

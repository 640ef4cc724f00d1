#pragma once

// Two people on a team's own orvane-server, each program on a computer of its own: the server and
// the two programs run in network namespaces of the test's own, joined by virtual cables with
// private addresses. Each program reaches the server over its own cable, and the two programs
// reach each other over a third one, the local network their LAN channel uses.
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
#include "support/cloud/TeamServer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace orvane::test {

inline const QString kTeamPassword = QStringLiteral("team-secret-1");

// The addresses of the test's network. The server listens on an address of its own, which each
// program reaches over its cable to the server; no namespace forwards for another, so the
// programs reach each other only over the cable between them.
inline const QString kServerAddress = QStringLiteral("10.201.0.1");
// The namespace is the test's own, so its ports are free; a server started again keeps its
// address, as a team's does.
inline constexpr quint16 kServerPort = 8443;
inline const QString kServerRole = QStringLiteral("server");
inline const QString kAnn = QStringLiteral("ann");
inline const QString kBo = QStringLiteral("bo");

// Shown on each side's friend profile while the project travels that way.
inline const QString kLanState = QStringLiteral("已连接 · 局域网直连");
inline const QString kRelayState = QStringLiteral("已连接 · Cloud 中转");

class PrivateNetworkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // server ── ann, server ── bo: each program's cable to the server; with `lan`, ann ── bo: the
    // local network between the programs.
    void buildNetwork(bool lan);
    // Every cable of a program pulled out, or put back in.
    ::testing::AssertionResult setCablesOf(const QString& role, bool up);

    // A server of its own, with the users, as `name` in the folder; started by the caller.
    TeamServer& addServer(const QString& name, const QStringList& storeArguments = {});
    void createUsers(TeamServer& server);
    // One server over TLS on the server's address and fixed port, with both users: the programs'
    // address is set. `serveArguments` go to each of its starts.
    TeamServer& startTeamServer(const QStringList& serveArguments = {});

    void startPrograms();
    QJsonObject signIn(ProgramProcess& program);

    // Both programs started and signed in, Ann and Bo friends, and Ann's project (line 1) shared
    // with Bo, who accepted it; each looks at the other's profile.
    void shareAnnsProject();
    // shareAnnsProject over the LAN channel, which both show.
    void shareAnnsProjectOverLan();

    // Both hold the same project, every line with all its lamps, and end by themselves.
    void expectSameProject(const QJsonArray& lines);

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
    QString annEndpoint_;
    QString boEndpoint_;
    qint64 annId_ = 0;
    qint64 boId_ = 0;
};

} // namespace orvane::test

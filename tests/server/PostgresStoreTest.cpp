#include "store/PostgresDatabase.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

TEST(PostgresStore, TheServiceAnswersBusyWhileItsDatabaseIsAwayAndComesBackWithIt)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    // A cluster of its own: this test stops it.
    PostgresCluster cluster;
    TempFolder folder;
    TestServer server(Store::openPostgres(cluster.address(), folder.path() / "data", folder.path() / "files"));
    server.addUser({"alice", "correct horse"});
    TestHttpClient client(server.baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(client.get("/api/v1/auth/me/", token).status, 200);

    cluster.pause();
    // Not 401: a client that read one would sign its user out.
    for (const HttpAnswer& away : {client.get("/api/v1/auth/me/", token), client.get("/api/v1/assets/", token)}) {
        EXPECT_EQ(away.status, 503) << away.body;
        const json::object body = away.object();
        EXPECT_EQ(body.size(), 2u) << away.body;
        EXPECT_EQ(body.at("code").as_string(), "busy");
        EXPECT_FALSE(body.at("detail").as_string().empty());
    }
    HttpAnswer refused;
    EXPECT_TRUE(signIn(client, "alice", "correct horse", &refused).empty());
    EXPECT_EQ(refused.status, 503);

    cluster.resume();
    EXPECT_TRUE(waitUntil([&] { return client.get("/api/v1/auth/me/", token).status == 200; }));
    // Writes go on too: a new sign-in keeps its tokens.
    const std::string again = signIn(client, "alice", "correct horse");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(client.get("/api/v1/auth/me/", again).status, 200);
}

// The program as an orchestrator probes it: liveness holds while the database is away (an
// orchestrator would otherwise restart every instance during a database outage); readiness does
// not, and comes back with the database.
TEST(PostgresStore, TheLivenessProbeAnswersWhileTheDatabaseIsAwayAndReadinessDoesNot)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    PostgresCluster cluster;
    TempFolder folder;
    ServerProcess server(folder.path() / "data",
                         {"--database", cluster.address(), "--files", (folder.path() / "files").string()});
    TestHttpClient client(server.baseAddress());
    ASSERT_EQ(client.get("/healthz").status, 200);
    ASSERT_EQ(client.get("/readyz").status, 200);

    cluster.pause();
    for (int probe = 0; probe < 3; ++probe) {
        const HttpAnswer live = client.get("/healthz");
        EXPECT_EQ(live.status, 200) << live.body;
        EXPECT_EQ(live.object().at("status").as_string(), "ok") << live.body;
        EXPECT_EQ(client.get("/readyz").status, 503);
    }
    // A probe that sends a token (a program's own check) is not asked to prove it either.
    EXPECT_EQ(client.get("/healthz", "not-a-token").status, 200);

    cluster.resume();
    EXPECT_TRUE(waitUntil([&] { return client.get("/readyz").status == 200; }));
    EXPECT_EQ(client.get("/healthz").status, 200);
}

TEST(PostgresStore, TheStoreOptionsAreCheckedBeforeAnythingStarts)
{
    TempFolder folder;
    const std::string data = (folder.path() / "data").string();
    const std::vector<std::vector<std::string>> refused{
        {"serve", "--data", data, "--files", (folder.path() / "files").string()},
        {"serve", "--data", data, "--database", "/var/lib/somewhere"},
        {"admin", "--data", data, "--database", "mysql://x/y", "list-users"},
    };
    for (const std::vector<std::string>& arguments : refused)
        EXPECT_EQ(runServerCommand(arguments).first, 2) << arguments[3];
    // An address that names no reachable database fails at once, saying so, without its password.
    const auto [code, output] = runServerCommand(
        {"admin", "--data", data, "--database", "postgresql://orvane:hunter2secret@/nowhere?host=" + folder.path().string(),
         "list-users"});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output.find("hunter2secret"), std::string::npos);
}

} // namespace
} // namespace orvane::server::test

#include "store/PostgresDatabase.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

// A database host that stops where it stands (every process of the server stopped): the instance
// stays ready, says the database is slow, and answers at once what needs no database; every
// request that needs it ends within its deadline, reads and writes alike, on whichever thread it
// runs; and all of it is served again once the database is back.
TEST(PostgresStore, AFrozenDatabaseLeavesTheInstanceReadyAndEveryRequestEndsWithinItsDeadline)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    using Clock = std::chrono::steady_clock;
    PostgresCluster cluster; // of its own: this test stops it
    TempFolder folder;
    const std::vector<std::string> store{"--database", cluster.address(), "--files", (folder.path() / "files").string()};
    std::vector<std::string> admin{"admin", "--data", (folder.path() / "admin").string(), "--password-cost", "10"};
    admin.insert(admin.end(), store.begin(), store.end());
    admin.insert(admin.end(), {"create-user", "alice"});
    ASSERT_EQ(runServerCommand(admin, "correct horse\n").first, 0);
    const auto deadline = std::chrono::milliseconds(1500);
    std::vector<std::string> serve = store;
    serve.insert(serve.end(), {"--statement-timeout-ms", std::to_string(deadline.count())});
    ServerProcess server(folder.path() / "data", serve);
    TestHttpClient client(server.baseAddress());
    HttpAnswer session;
    const std::string token = signIn(client, "alice", "correct horse", &session);
    ASSERT_FALSE(token.empty()) << session.body;
    const std::string refreshToken = std::string(session.object().at("refresh_token").as_string());
    // Every kind of request once, so that each finds a connection kept for it.
    ASSERT_EQ(client.get("/api/v1/assets/?scope=mine&page=1&q=", token).status, 200);
    ASSERT_EQ(client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", "not one"}}).status, 401);

    struct Ask {
        const char* what;
        HttpCall call;
        int status;
        const char* code;
    };
    const auto call = [](const char* method, const char* target, const std::string& body = {},
                         const std::string& bearer = {}) {
        HttpCall made;
        made.method = method;
        made.target = target;
        made.body = body;
        made.token = bearer;
        return made;
    };
    const std::vector<Ask> asks{
        {"readiness, saying the database is slow", call("GET", "/readyz"), 200, ""},
        {"liveness", call("GET", "/healthz"), 200, ""},
        {"the own account (on the loop)", call("GET", "/api/v1/auth/me/", {}, token), 503, "busy"},
        {"the works list (on a worker)", call("GET", "/api/v1/assets/?scope=mine&page=1&q=", {}, token), 503, "busy"},
        {"a write (the write lock)", call("POST", "/api/v1/auth/refresh/", R"({"refresh_token":"not one"})"), 503, "busy"},
        {"a sign-in", call("POST", "/api/v1/auth/login/", R"({"identifier":"alice","password":"correct horse"})"), 503,
         "busy"},
    };
    // What needs no database answers at once; what needs it, within its deadline, a second more for
    // a database that does not answer, and as long again for a request that tries twice.
    const auto within = [&](const Ask& ask) {
        return ask.status == 200 ? Clock::duration(std::chrono::seconds(2))
                                 : Clock::duration(2 * (deadline + std::chrono::seconds(1)) + std::chrono::seconds(2));
    };

    cluster.freeze();
    struct Thaw {
        PostgresCluster& cluster;
        ~Thaw() { cluster.thaw(); }
    } thaw{cluster};
    // The watch's last look is past its deadline by now.
    std::this_thread::sleep_for(deadline + std::chrono::seconds(1));
    std::vector<std::future<std::pair<HttpAnswer, Clock::duration>>> answers;
    for (const Ask& ask : asks) {
        answers.push_back(std::async(std::launch::async, [&server, call = ask.call] {
            TestHttpClient own(server.baseAddress());
            const auto asked = Clock::now();
            HttpAnswer answer = own.send(call);
            return std::make_pair(std::move(answer), Clock::now() - asked);
        }));
    }
    const auto askedAll = Clock::now();
    std::vector<bool> inTime;
    for (std::size_t i = 0; i < asks.size(); ++i)
        inTime.push_back(answers[i].wait_until(askedAll + within(asks[i])) == std::future_status::ready);
    cluster.thaw();
    for (std::size_t i = 0; i < asks.size(); ++i) {
        const auto [answer, took] = answers[i].get();
        const double seconds = std::chrono::duration<double>(took).count();
        EXPECT_TRUE(inTime[i]) << asks[i].what << " took " << seconds << " s";
        EXPECT_EQ(answer.status, asks[i].status) << asks[i].what << " after " << seconds << " s: " << answer.body;
        EXPECT_EQ(answer.code(), asks[i].code) << asks[i].what;
        if (asks[i].call.target == "/readyz") {
            EXPECT_EQ(answer.object().if_contains("database") ? answer.object().at("database") : json::value(), "slow")
                << answer.body;
        }
    }

    // Back: ready without a word of slowness, and every kind of request served again.
    EXPECT_TRUE(waitUntil([&] {
        const HttpAnswer ready = client.get("/readyz");
        return ready.status == 200 && !ready.object().contains("database");
    }));
    EXPECT_TRUE(waitUntil([&] { return client.get("/api/v1/auth/me/", token).status == 200; }));
    EXPECT_EQ(client.get("/api/v1/assets/?scope=mine&page=1&q=", token).status, 200);
    EXPECT_EQ(client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", refreshToken}}).status, 200);
    const std::string log = server.errorOutput();
    EXPECT_NE(log.find("the database has not answered"), std::string::npos) << log;
    EXPECT_NE(log.find("the database answers again"), std::string::npos) << log;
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

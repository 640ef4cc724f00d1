#include "support/InteropSupport.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include "store/LoopFiber.h"
#include "store/PostgresLoop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace orvane::server::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoopConnections =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'orvane-server loop'";
constexpr const char* kLoopBackends =
    "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'orvane-server loop'";

// Many callers at once on a few loops, each loop with fewer database connections than callers:
// every answer is its own caller's, whichever request of the loop stepped aside meanwhile.
TEST(LoopReads, EveryCallerGetsItsOwnAnswerOnEveryLoop)
{
    FrontLimits limits = TestServer::testLimits();
    limits.ioThreads = 3;
    limits.loopDatabaseConnections = 2;
    TestServer server(limits);
    constexpr int kCallers = 12;
    constexpr int kRounds = 40;
    std::vector<std::string> tokens;
    {
        TestHttpClient client(server.baseAddress());
        for (int i = 0; i < kCallers; ++i) {
            server.addUser({"caller" + std::to_string(i), "secret words " + std::to_string(i)});
            tokens.push_back(signIn(client, "caller" + std::to_string(i), "secret words " + std::to_string(i)));
            ASSERT_FALSE(tokens.back().empty());
        }
    }
    std::vector<int> right(kCallers, 0);
    std::vector<std::string> wrong(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            const auto at = static_cast<std::size_t>(i);
            TestHttpClient own(server.baseAddress());
            for (int round = 0; round < kRounds; ++round) {
                const HttpAnswer answer = own.get("/api/v1/auth/me/", tokens[at]);
                const json::object body = answer.object();
                if (answer.status == 200 && body.contains("username")
                    && body.at("username").as_string() == "caller" + std::to_string(i))
                    ++right[at];
                else if (wrong[at].empty())
                    wrong[at] = std::to_string(answer.status) + " " + answer.body;
                // A token that is not one is refused on its loop as well.
                if (own.get("/api/v1/auth/me/", tokens[at] + "x").status != 401 && wrong[at].empty())
                    wrong[at] = "a wrong token was taken";
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    for (int i = 0; i < kCallers; ++i) {
        const auto at = static_cast<std::size_t>(i);
        EXPECT_EQ(right[at], kRounds) << "caller " << i << ": " << wrong[at];
    }
    if (postgresRun()) {
        // Each loop kept to its own few connections.
        Store::Lease lease = server.store().connection();
        EXPECT_LE(lease->queryOne(kLoopConnections)->integer(0), 3 * 2);
    }
}

// Thaws the cluster however the test ends, so that nothing waits on it for ever.
struct Thaw {
    PostgresCluster& cluster;
    ~Thaw() { cluster.thaw(); }
};

// A database host that hangs (every process of the server stopped): reads fail with the busy
// answer once their deadline passed, meanwhile every loop goes on answering liveness, and the
// event channels answer their pings and stay open; once it is back, every reader is answered.
// With one connection a loop, a read waits for the loop's one connection, and gives up at its own
// deadline; with more, the reads of a loop go out together in its pipeline.
void stoppedDatabaseCase(std::size_t loopConnections)
{
    PostgresCluster cluster; // of its own: this test stops it
    TempFolder folder;
    FrontLimits limits = TestServer::testLimits();
    limits.ioThreads = 2;
    limits.loopDatabaseConnections = loopConnections;
    limits.statementDeadline = std::chrono::milliseconds(6000);
    TestServer server(Store::openPostgres(cluster.address(), folder.path() / "data", folder.path() / "files"), limits);
    server.addUser({"alice", "correct horse"});
    std::string token;
    std::string endpoint;
    {
        TestHttpClient client(server.baseAddress());
        token = signIn(client, "alice", "correct horse");
        ASSERT_FALSE(token.empty());
        endpoint = registerEndpoint(client, token);
        ASSERT_FALSE(endpoint.empty());
    }
    // Connections are dealt to the loops in turn: so many in a row reach each loop once. Each loop
    // gets two readers: the second waits for the connection the first holds.
    const std::size_t loops = 2;
    const std::size_t readerCount = 2 * loops;
    std::vector<std::unique_ptr<TestHttpClient>> readers;
    for (std::size_t i = 0; i < readerCount; ++i) {
        readers.push_back(std::make_unique<TestHttpClient>(server.baseAddress()));
        ASSERT_EQ(readers.back()->get("/api/v1/auth/me/", token).status, 200);
    }
    std::vector<std::string> tickets;
    {
        TestHttpClient client(server.baseAddress());
        for (std::size_t i = 0; i < loops; ++i) {
            tickets.push_back(channelTicket(client, token, endpoint));
            ASSERT_FALSE(tickets.back().empty());
        }
    }
    std::vector<std::unique_ptr<TestChannel>> channels;
    for (const std::string& ticket : tickets)
        channels.push_back(std::make_unique<TestChannel>(server.baseAddress(), channelTarget(ticket)));
    for (const auto& channel : channels)
        ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));

    cluster.freeze();
    Thaw thaw{cluster};
    const auto frozen = Clock::now();
    std::vector<HttpAnswer> reads(readerCount);
    std::vector<Clock::duration> waited(readerCount);
    std::atomic<std::size_t> readsDone{0};
    std::vector<std::thread> readThreads;
    for (std::size_t i = 0; i < readerCount; ++i) {
        readThreads.emplace_back([&, i] {
            reads[i] = readers[i]->get("/api/v1/auth/me/", token);
            waited[i] = Clock::now() - frozen;
            ++readsDone;
        });
    }
    // Each loop holds a read that waits on the database; liveness answers on each all the same.
    std::atomic<std::size_t> healthy{0};
    std::thread probes([&] {
        for (std::size_t i = 0; i < loops; ++i) {
            TestHttpClient probe(server.baseAddress());
            if (probe.get("/healthz").status == 200)
                ++healthy;
        }
    });
    EXPECT_TRUE(waitUntil([&] { return healthy.load() == loops; })) << "a loop waited on the stopped database";
    EXPECT_EQ(readsDone.load(), 0u) << "the reads ended before the loops were asked";
    // The channels answer their pings: at the latest once what they read of the log gave up.
    for (std::size_t i = 0; i < loops; ++i) {
        const std::size_t before = channels[i]->frameCount();
        channels[i]->send(R"({"type":"ping"})");
        EXPECT_TRUE(channels[i]->waitFor([](const json::object& frame) { return frame.at("type") == "pong"; },
                                         kHangGuard, before))
            << "channel " << i;
    }

    const bool ended = waitUntil([&] { return readsDone.load() == readerCount; });
    EXPECT_TRUE(ended) << "a read waited past its deadline";
    cluster.thaw();
    probes.join();
    for (std::thread& thread : readThreads)
        thread.join();
    for (std::size_t i = 0; ended && i < readerCount; ++i) {
        EXPECT_EQ(reads[i].status, 503) << reads[i].body;
        EXPECT_EQ(reads[i].code(), "busy");
        EXPECT_EQ(reads[i].header("retry-after"), "1");
        EXPECT_GE(waited[i], limits.statementDeadline);
    }
    // The read that waited for its loop's connection gave up at its own deadline, not after the
    // read holding the connection (which the stopped database keeps a second longer).
    for (std::size_t i = 0; ended && loopConnections == 1 && i < loops; ++i)
        EXPECT_LT(std::min(waited[i], waited[i + loops]), limits.statementDeadline + std::chrono::seconds(1))
            << "loop " << i;

    for (std::size_t i = 0; i < readerCount; ++i)
        EXPECT_TRUE(waitUntil([&] { return readers[i]->get("/api/v1/auth/me/", token).status == 200; })) << "reader " << i;
    for (std::size_t i = 0; i < loops; ++i)
        EXPECT_FALSE(channels[i]->isClosed()) << "channel " << i;
}

TEST(LoopReads, AStoppedDatabaseFailsReadsAtTheirDeadlineWhileEveryLoopAnswers)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    stoppedDatabaseCase(1);
}

TEST(LoopReads, AStoppedDatabaseFailsTheReadsInALoopsPipelineAtTheirDeadline)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    stoppedDatabaseCase(3);
}

// The short reads of many fibers of a loop go out together on its one pipeline: each fiber gets
// its own answer; one that fails fails alone, and those sent after it with it, which the database
// did not run (the preparing of a statement among them), are asked again; a statement that writes
// is refused.
TEST(LoopReads, ShortReadsOfManyFibersShareTheLoopsPipelineAndAFailureIsTheirOwn)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    TestDatabase database;
    boost::asio::io_context loop;
    PostgresLoopConnections connections(loop, database.address(), std::chrono::milliseconds(5000), 3);
    constexpr std::int64_t kFibers = 40;
    const auto divisor = [](std::int64_t fiber) { return fiber % 7 == 3 ? 0 : fiber + 1; };
    std::vector<std::string> outcomes(kFibers);
    std::string refusedWrite;
    std::size_t ended = 0;
    boost::asio::post(loop, [&] {
        for (std::int64_t fiber = 0; fiber < kFibers; ++fiber) {
            LoopFiber::start(
                [&, fiber] {
                    const auto at = static_cast<std::size_t>(fiber);
                    try {
                        // The second statement is first prepared after a read that fails.
                        const char* sql = fiber < kFibers / 2 ? "SELECT ? * 1000 / ?, ?" : "SELECT ? * 1000 / ?, ? AS b";
                        const std::vector<SqlRow> rows =
                            connections.quickRead(sql, {fiber, divisor(fiber), "fiber " + std::to_string(fiber)});
                        outcomes[at] = std::to_string(rows.at(0).integer(0)) + " " + rows.at(0).text(1);
                    } catch (const StoreError& error) {
                        outcomes[at] = std::string("failed: ") + error.what();
                    }
                    if (fiber == 0) {
                        try {
                            connections.quickRead("UPDATE pg_class SET relname = ? WHERE false", {"x"});
                        } catch (const std::logic_error& error) {
                            refusedWrite = error.what();
                        }
                    }
                },
                [&] { ++ended; });
        }
    });
    loop.run_for(kHangGuard);
    ASSERT_EQ(ended, static_cast<std::size_t>(kFibers));
    for (std::int64_t fiber = 0; fiber < kFibers; ++fiber) {
        const std::string& outcome = outcomes[static_cast<std::size_t>(fiber)];
        if (divisor(fiber) == 0)
            EXPECT_NE(outcome.find("division by zero"), std::string::npos) << "fiber " << fiber << ": " << outcome;
        else
            EXPECT_EQ(outcome, std::to_string(fiber * 1000 / divisor(fiber)) + " fiber " + std::to_string(fiber));
    }
    EXPECT_FALSE(refusedWrite.empty());
    // All of it on the one pipeline: no connection of a fiber of its own was opened.
    std::unique_ptr<SqlConnection> look = openPostgres(database.address());
    EXPECT_EQ(look->queryOne(kLoopConnections)->integer(0), 1);
}

// A server of one loop with one database connection and a short deadline, alice signed in.
struct OneConnectionLoop {
    static FrontLimits oneConnection()
    {
        FrontLimits limits = TestServer::testLimits();
        limits.ioThreads = 1;
        limits.loopDatabaseConnections = 1;
        limits.statementDeadline = std::chrono::milliseconds(1500);
        return limits;
    }
    OneConnectionLoop() : server(limits), client(server.baseAddress())
    {
        server.addUser({"alice", "correct horse"});
        token = signIn(client, "alice", "correct horse");
    }

    FrontLimits limits = oneConnection();
    TestServer server;
    TestHttpClient client;
    std::string token;
};

// A statement that the database itself holds (a lock another session keeps) ends at the
// deadline with the busy answer, and the loop's connection serves the next read.
TEST(LoopReads, AReadHeldInTheDatabaseFailsAtItsDeadlineAndTheConnectionGoesOn)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    OneConnectionLoop loop;
    auto& [limits, server, client, token] = loop;
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(client.get("/api/v1/auth/me/", token).status, 200);
    Store::Lease look = server.store().connection();
    const std::vector<SqlRow> before = look->query(kLoopBackends);
    ASSERT_EQ(before.size(), 1u);

    std::unique_ptr<SqlConnection> holder = openTestConnection(server.dataFolder() / "data");
    holder->script("BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
    const auto asked = Clock::now();
    const HttpAnswer held = client.get("/api/v1/auth/me/", token);
    const auto waited = Clock::now() - asked;
    holder->script("ROLLBACK");
    EXPECT_EQ(held.status, 503) << held.body;
    EXPECT_EQ(held.code(), "busy");
    EXPECT_GE(waited, limits.statementDeadline);

    const HttpAnswer after = client.get("/api/v1/auth/me/", token);
    EXPECT_EQ(after.status, 200) << after.body;
    // The database's own cancel answers, and the connection is kept. On a machine so loaded that
    // the server's second more ran out first, the server drops the connection it can no longer
    // trust and opens another: then only that one stays, once the dropped one's backend is gone.
    if (waited < limits.statementDeadline + std::chrono::seconds(1)) {
        const std::vector<SqlRow> now = look->query(kLoopBackends);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].integer(0), before[0].integer(0)) << "the loop's connection was not kept";
    } else {
        EXPECT_TRUE(waitUntil([&] { return look->query(kLoopBackends).size() == 1; }))
            << "the loop holds more than its one connection";
    }
}

// With one connection a loop, a read that carries its caller's token is answered at once: the
// caller is read before the request's read scope holds the loop's one connection.
TEST(LoopReads, OneConnectionALoopAnswersTheReadsOfSignedInCallers)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    OneConnectionLoop loop;
    auto& [limits, server, client, token] = loop;
    ASSERT_FALSE(token.empty());
    const auto asked = Clock::now();
    const HttpAnswer missing = client.get("/view/987654/", token);
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_LT(Clock::now() - asked, limits.statementDeadline);
    EXPECT_EQ(client.get("/view/987654/", token + "x").status, 401);
}

// The database ends the loops' sessions (an administrator, a restart of a pooler): the next read
// of each loop opens a new one and answers, instead of failing once per lost connection.
TEST(LoopReads, AnEndedDatabaseSessionIsOpenedAgainForTheNextRead)
{
    if (!postgresRun())
        GTEST_SKIP() << "runs in the PostgreSQL pass of this suite";
    FrontLimits limits = TestServer::testLimits();
    limits.ioThreads = 2;
    TestServer server(limits);
    server.addUser({"alice", "correct horse"});
    std::vector<std::unique_ptr<TestHttpClient>> readers;
    std::string token;
    for (std::size_t i = 0; i < 2; ++i) {
        readers.push_back(std::make_unique<TestHttpClient>(server.baseAddress()));
        if (token.empty())
            token = signIn(*readers.back(), "alice", "correct horse");
        ASSERT_FALSE(token.empty());
    }
    for (const auto& reader : readers)
        ASSERT_EQ(reader->get("/api/v1/auth/me/", token).status, 200);

    {
        Store::Lease lease = server.store().connection();
        EXPECT_GE(lease->queryOne(kLoopConnections)->integer(0), 1);
        lease->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND application_name = 'orvane-server loop'");
        ASSERT_TRUE(waitUntil([&] { return lease->queryOne(kLoopConnections)->integer(0) == 0; }));
    }
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const HttpAnswer answer = readers[i]->get("/api/v1/auth/me/", token);
            EXPECT_EQ(answer.status, 200) << "reader " << i << ": " << answer.body;
        }
    }
}

} // namespace
} // namespace orvane::server::test

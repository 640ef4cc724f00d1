// Several instances of the service on one PostgreSQL database serve the same users: whatever one
// of them counted, claimed or renewed holds on the other, with requests alternating between them.
// (One process alone opens an embedded store, so these run in the postgresql. variant only.)

#include "contract/Secrets.h"
#include "contract/accounts/Accounts.h"
#include "contract/interop/InteropSweeper.h"
#include "support/InteropFixture.h"
#include "support/TestChannel.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace orvane::server::test {
namespace {

using namespace std::chrono_literals;

// An idempotent route of the test that counts its runs; while held, its first run waits to be let go.
struct HeldRoute {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool fails = false; // a held run fails once let go
    int runs = 0;
    int waiting = 0;

    void add(Router& router)
    {
        Route route{"POST", "/api/v1/test/held/", Access::SignedIn, [this](Services&, Request&) {
                        std::unique_lock lock(mutex);
                        const int run = ++runs;
                        // One run at a time waits; a second one answers at once.
                        if (held && waiting == 0) {
                            ++waiting;
                            changed.notify_all();
                            changed.wait(lock, [&] { return !held; });
                            --waiting;
                            if (fails)
                                throw std::runtime_error("the held run fails");
                        }
                        return Reply::json(201, json::object{{"run", run}});
                    }};
        route.idempotent = true;
        router.add(std::move(route));
    }
    void hold(bool on)
    {
        std::lock_guard lock(mutex);
        held = on;
        changed.notify_all();
    }
};

HttpAnswer postKeyed(TestHttpClient& client, const std::string& token, const std::string& key)
{
    return client.send(HttpCall{"POST", "/api/v1/test/held/", "{}", "application/json", token, {{"Idempotency-Key", key}}});
}

// Short for a test, yet longer than a few requests take on a machine whose every core is busy:
// the set-up and each renewal must fit in it.
constexpr auto kShortLease = 5s;

ServiceConfig shortLeases()
{
    ServiceConfig config = TestServer::testConfig();
    config.interop.presenceLapse = kShortLease;
    config.interop.connectionLease = kShortLease;
    config.interop.sweepPeriod = 50ms;
    return config;
}

// Instance A is the fixture's server and client; B is another service on the same database.
class SeveralInstances : public InteropFixture {
protected:
    SeveralInstances() : SeveralInstances(std::make_shared<HeldRoute>()) {}
    explicit SeveralInstances(std::shared_ptr<HeldRoute> route)
        : InteropFixture(shortLeases(), TestServer::testLimits(), [route](Router& router) { route->add(router); }),
          held(std::move(route))
    {
    }

    void SetUp() override
    {
        if (!postgresRun())
            GTEST_SKIP() << kNeedsSharedDatabase;
        other = std::make_unique<TestServer>(openInstanceStore(server->store().dataFolder(), own.path() / "data"), config,
                                             [route = held](Router& router) { route->add(router); });
        otherClient = std::make_unique<TestHttpClient>(other->baseAddress());
    }

    void TearDown() override
    {
        if (held)
            held->hold(false);
    }

    std::shared_ptr<HeldRoute> held;
    TempFolder own;
    std::unique_ptr<TestServer> other;
    std::unique_ptr<TestHttpClient> otherClient;
};

TEST_F(SeveralInstances, ARefreshTokenReusedOnTheOtherInstanceRevokesItsWholeFamily)
{
    account("ann");
    HttpAnswer signedIn;
    ASSERT_FALSE(signIn(*client, "ann", "password ann", &signedIn).empty());
    const std::string first(signedIn.object().at("refresh_token").as_string());
    const HttpAnswer rotated = client->post("/api/v1/auth/refresh/", json::object{{"refresh_token", first}});
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string second(rotated.object().at("refresh_token").as_string());
    const std::string access(rotated.object().at("access_token").as_string());
    ASSERT_EQ(otherClient->get("/api/v1/auth/me/", access).status, 200);

    const HttpAnswer reused = otherClient->post("/api/v1/auth/refresh/", json::object{{"refresh_token", first}});
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(reused.code(), "token_reused");
    // The newer token and its access token are gone with the family, on either instance.
    EXPECT_EQ(client->post("/api/v1/auth/refresh/", json::object{{"refresh_token", second}}).status, 401);
    EXPECT_EQ(otherClient->post("/api/v1/auth/refresh/", json::object{{"refresh_token", second}}).status, 401);
    EXPECT_EQ(client->get("/api/v1/auth/me/", access).status, 401);
    EXPECT_EQ(otherClient->get("/api/v1/auth/me/", access).status, 401);
}

TEST_F(SeveralInstances, AnIdempotencyKeyHasOneEffectWhicheverInstanceSeesItsRepeat)
{
    const std::string token = tokenOf("ann");
    // Answered on A, repeated on B: B answers what A answered.
    const HttpAnswer answered = postKeyed(*client, token, "key-answered");
    ASSERT_EQ(answered.status, 201) << answered.body;
    const HttpAnswer replayed = postKeyed(*otherClient, token, "key-answered");
    EXPECT_EQ(replayed.status, 201);
    EXPECT_EQ(replayed.body, answered.body);
    EXPECT_EQ(replayed.header("idempotent-replayed"), "true");

    // Still running on A when repeated on B (a client gave up waiting and tried elsewhere): B runs
    // nothing and says so, and once A answered, B answers the same.
    held->hold(true);
    HttpAnswer slow;
    std::thread first([&] {
        TestHttpClient beside(server->baseAddress());
        slow = postKeyed(beside, token, "key-running");
    });
    {
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, kHangGuard, [&] { return held->waiting == 1; }));
    }
    const HttpAnswer meanwhile = postKeyed(*otherClient, token, "key-running");
    EXPECT_EQ(meanwhile.status, 409) << meanwhile.body;
    EXPECT_EQ(meanwhile.code(), "idempotency_in_progress");
    held->hold(false);
    first.join();
    ASSERT_EQ(slow.status, 201) << slow.body;
    const HttpAnswer after = postKeyed(*otherClient, token, "key-running");
    EXPECT_EQ(after.body, slow.body);
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->runs, 2) << "each key ran once";
}

TEST_F(SeveralInstances, ARunThatFailsAfterItsKeyWasTakenOverLeavesTheOtherRunsClaim)
{
    const std::string token = tokenOf("ann");
    held->hold(true);
    held->fails = true;
    HttpAnswer failed;
    std::thread first([&] {
        TestHttpClient beside(server->baseAddress());
        failed = postKeyed(beside, token, "key-taken-over");
    });
    {
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, kHangGuard, [&] { return held->waiting == 1; }));
    }
    // A's session was thought gone (the database restarted under it) and B took the claim over: it
    // now carries B's mark, B's run going on.
    ASSERT_EQ(server->store().connection()->exec("UPDATE idempotent_replies SET content_type = ? WHERE idem_key = ?",
                                                 {other->services().store.processMark(), std::string("key-taken-over")}),
              1);
    held->hold(false);
    first.join();
    EXPECT_GE(failed.status, 500) << failed.body;
    // B's claim stands: a repeat waits for B's run instead of running the request a third time.
    const HttpAnswer repeat = postKeyed(*otherClient, token, "key-taken-over");
    EXPECT_EQ(repeat.status, 409) << repeat.body;
    EXPECT_EQ(repeat.code(), "idempotency_in_progress");
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->runs, 1);
}

TEST_F(SeveralInstances, SignInFailuresCountedOnEitherInstanceThrottleOnBoth)
{
    account("ann");
    // The failures come from an address where ann has not signed in: those count for the account.
    server->store().connection()->exec("DELETE FROM sign_in_addresses");
    const json::object wrong{{"identifier", "ann"}, {"password", "not the password"}};
    // Six failures, three on each: neither instance alone saw more than the free five.
    for (int attempt = 0; attempt < 6; ++attempt) {
        TestHttpClient& on = attempt % 2 == 0 ? *client : *otherClient;
        const HttpAnswer failed = on.post("/api/v1/auth/login/", wrong);
        ASSERT_EQ(failed.status, 400) << attempt << ": " << failed.body;
    }
    // One count for both, whatever the machine's pace.
    std::int64_t blockedUntil = 0;
    {
        Store::Lease lease = server->store().connection();
        const std::optional<SqlRow> count =
            lease->queryOne("SELECT failures, blocked_until FROM sign_in_failures WHERE throttle_key LIKE 'account:%'");
        ASSERT_TRUE(count);
        EXPECT_EQ(count->integer(0), 6);
        blockedUntil = count->integer(1);
        EXPECT_GT(blockedUntil, 0);
    }
    // A try answered before the block ends was refused (a stalled machine may answer it later).
    HttpAnswer blocked;
    const bool signedIn = !signIn(*client, "ann", "password ann", &blocked).empty();
    if (nowMs() < blockedUntil) {
        EXPECT_FALSE(signedIn);
        EXPECT_EQ(blocked.status, 429) << blocked.body;
        ASSERT_TRUE(blocked.header("retry-after"));
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(*blocked.header("retry-after"))) + 100ms);
    }
    // A success on B makes the address one A lets ann sign in from despite the account's count.
    EXPECT_FALSE(signIn(*otherClient, "ann", "password ann").empty());
    EXPECT_EQ(client->post("/api/v1/auth/login/", wrong).status, 400);
    EXPECT_FALSE(signIn(*client, "ann", "password ann").empty());
}

TEST_F(SeveralInstances, LeasesRenewedOnOneInstanceHoldAndLapseWhenTheOtherSweeps)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string id = connect(alice, bob, {"message"});
    // Only B sweeps; both programs renew on A, for longer than a lease.
    const InteropSweeper sweeper(other->services());
    const auto renew = [&](const TestProgram& side) {
        EXPECT_EQ(client->post("/api/v1/interop/endpoints/" + side.endpoint + "/heartbeat/", json::object{}, side.token).status,
                  200);
        return client->post(connectionPath(id, "renew/"), json::object{{"endpoint_id", side.endpoint}}, side.token);
    };
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 2 * kShortLease) {
        for (const TestProgram* side : {&alice, &bob})
            ASSERT_EQ(renew(*side).status, 200) << "B ended what A kept renewed";
        std::this_thread::sleep_for(150ms);
    }
    // Bob's program is gone; Alice renews on A until B's sweep closes the connection.
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - started < kHangGuard) {
        closed = renew(alice).code() == "connection_not_active";
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(closed);
    for (const TestProgram* side : {&alice, &bob}) {
        const std::vector<json::object> changed = events(*side, "connection.changed");
        ASSERT_EQ(changed.size(), 2u);
        const json::object& ended = changed[1].at("payload").at("connection").as_object();
        EXPECT_EQ(ended.at("closed_reason"), "lease_lapsed");
        EXPECT_EQ(ended.at("lapsed_endpoint_ids"), json::array{json::value(bob.endpoint)});
    }
    // Bob's presence lapsed with his heartbeats: Alice heard it once, and both instances say so.
    ASSERT_TRUE(waitUntil([&] {
        for (const json::object& event : events(alice, "endpoint.changed"))
            if (event.at("payload").at("endpoint").at("id") == json::value(bob.endpoint)
                && event.at("payload").at("endpoint").at("online") == json::value(false))
                return true;
        return false;
    }));
    for (TestHttpClient* on : {client.get(), otherClient.get()}) {
        const json::value listed = on->get("/api/v1/interop/endpoints/", bob.token).json();
        SCOPED_TRACE(json::serialize(listed));
        ASSERT_TRUE(listed.is_object() && listed.as_object().contains("results"));
        EXPECT_EQ(listed.at("results").at(0).at("online"), json::value(false));
    }
}

// The events a channel received: message texts by seq, in order.
std::map<std::int64_t, std::string> messagesOn(const TestChannel& channel, std::int64_t* lastSeq = nullptr)
{
    std::map<std::int64_t, std::string> found;
    for (const json::value& frame : channel.frames()) {
        if (!frame.is_object() || !frame.as_object().contains("seq"))
            continue;
        const std::int64_t seq = std::stoll(std::string(frame.at("seq").as_string()));
        if (lastSeq)
            *lastSeq = std::max(*lastSeq, seq);
        if (frame.at("type") == "message.created")
            found[seq] = std::string(frame.at("payload").at("command_id").as_string());
    }
    return found;
}

// Real processes: instance A is killed with -9 while a program's event channel is open on it and
// its peer sends messages through both instances. Nothing A acknowledged is lost; the peer carries
// on on B, and the channel, opened again on B from the last event it saw, misses nothing and
// hears nothing twice.
TEST(SeveralInstanceProcesses, AChannelMovedOffAKilledInstanceCatchesUpOnTheOtherAndMissesNothing)
{
    if (!postgresRun())
        GTEST_SKIP() << kNeedsSharedDatabase;
    TempFolder folder;
    const std::filesystem::path data = folder.path() / "a";
    std::map<std::string, std::int64_t> ids;
    {
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        for (const char* name : {"cat", "dan"})
            ids[name] = createAccount(*lease, NewAccount{name, std::string(name) + "@example.test",
                                                         hashPassword(std::string("password ") + name, 10), "member",
                                                         false, "approved", ""});
    }
    auto a = std::make_unique<ServerProcess>(data);
    ServerProcess b(folder.path() / "b", {}, data);
    TestHttpClient onA(a->baseAddress());
    TestHttpClient onB(b.baseAddress());
    const std::string cat = signIn(onA, "cat", "password cat");
    const std::string dan = signIn(onB, "dan", "password dan");
    ASSERT_TRUE(befriend(onA, cat, dan, ids["dan"]));
    const std::string catEndpoint = registerEndpoint(onB, cat);
    const std::string danEndpoint = registerEndpoint(onA, dan);
    const std::string connection = invite(onA, cat, catEndpoint, danEndpoint, {"message"});
    ASSERT_FALSE(connection.empty());
    ASSERT_EQ(decide(onB, dan, connection, danEndpoint, true).status, 200);

    auto onChannel = std::make_unique<TestChannel>(a->baseAddress(), channelTarget(channelTicket(onA, dan, danEndpoint)));
    ASSERT_TRUE(onChannel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));

    const auto post = [&](TestHttpClient& via, const std::string& command, const std::string& text) {
        return via.post(connectionPath(connection, "messages/"),
                        json::object{{"endpoint_id", catEndpoint}, {"command_id", command}, {"text", text}}, cat);
    };
    std::mutex mutex;
    std::vector<std::string> acknowledged;
    // Sent through B alone, they reach the channel on A all the same.
    for (int n = 0; n < 5; ++n) {
        const std::string command = newUuid();
        ASSERT_EQ(post(onB, command, "经 B " + std::to_string(n)).status, 201);
        acknowledged.push_back(command);
    }

    // Cat's program sends through either instance until A is gone, then through B alone, each
    // message again until it is acknowledged.
    std::atomic<bool> aGone{false};
    std::atomic<bool> stop{false};
    const auto sendOnAndOn = [&] {
        TestHttpClient viaA(a->baseAddress());
        TestHttpClient viaB(b.baseAddress());
        for (int n = 0; !stop; ++n) {
            const std::string command = newUuid();
            for (int attempt = 0;; ++attempt) {
                const bool useA = !aGone && (n + attempt) % 2 == 0;
                try {
                    const HttpAnswer sent = post(useA ? viaA : viaB, command, "消息 " + std::to_string(n));
                    if (sent.status == 201) {
                        std::lock_guard lock(mutex);
                        acknowledged.push_back(command);
                        break;
                    }
                    ADD_FAILURE() << "a message answered " << sent.status << " " << sent.body;
                    return;
                } catch (const std::exception&) {
                    // A went away mid-request: the same message again, through B.
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const auto acknowledgedNow = [&] {
        std::lock_guard lock(mutex);
        return acknowledged;
    };
    const auto allShown = [&](const std::map<std::int64_t, std::string>& shown) {
        std::set<std::string> commands;
        for (const auto& [seq, command] : shown)
            commands.insert(command);
        for (const std::string& command : acknowledgedNow())
            if (!commands.count(command))
                return false;
        return true;
    };
    EXPECT_TRUE(waitUntil([&] { return allShown(messagesOn(*onChannel)); })) << "B's messages never reached A's channel";
    std::thread sender(sendOnAndOn);
    const std::shared_ptr<void> joined(nullptr, [&](void*) {
        stop = true;
        if (sender.joinable())
            sender.join();
    });
    ASSERT_TRUE(waitUntil([&] { return acknowledgedNow().size() >= 15; }));

    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random)));
    aGone = true;
    a->signal(SIGKILL);
    EXPECT_EQ(a->waitForExit(), 128 + SIGKILL);
    EXPECT_TRUE(onChannel->waitClosed());
    std::int64_t lastSeen = 0;
    const std::map<std::int64_t, std::string> beforeKill = messagesOn(*onChannel, &lastSeen);
    const std::size_t atKill = acknowledgedNow().size();

    // Dan's program opens its channel again, on B, from the last event it saw.
    TestChannel moved(b.baseAddress(), channelTarget(channelTicket(onB, dan, danEndpoint), std::to_string(lastSeen)));
    ASSERT_TRUE(waitUntil([&] { return acknowledgedNow().size() >= atKill + 10; })) << "Cat's program stopped with A";
    stop = true;
    sender.join();
    std::map<std::int64_t, std::string> all = beforeKill;
    ASSERT_TRUE(waitUntil([&] {
        all = beforeKill;
        for (const auto& [seq, command] : messagesOn(moved))
            all.emplace(seq, command);
        return allShown(all);
    })) << "acknowledged messages never reached Dan's program";
    std::int64_t firstAfter = 0;
    for (const json::value& frame : moved.frames()) {
        if (frame.is_object() && frame.as_object().contains("seq")) {
            firstAfter = std::stoll(std::string(frame.at("seq").as_string()));
            break;
        }
    }
    EXPECT_EQ(firstAfter, lastSeen + 1) << "the channel on B skipped or repeated events";
    // Each message once, whichever instance took it and however often it was sent.
    std::set<std::string> once;
    for (const auto& [seq, command] : all)
        EXPECT_TRUE(once.insert(command).second) << "message " << command << " told twice";
    for (const auto& [seq, command] : messagesOn(moved))
        EXPECT_GT(seq, lastSeen);
}

} // namespace
} // namespace orvane::server::test

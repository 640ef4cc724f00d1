// The interop event channel: greeting, backlog and live events, pings, single-use tickets, the
// bounded log, ended sign-ins, presence from what a device does, and catching up across a
// restart of the server.

#include "contract/Events.h"
#include "contract/Services.h"
#include "contract/interop/InteropSweeper.h"
#include "store/Store.h"
#include "support/InteropFixture.h"
#include "support/TestChannel.h"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orvane::server::test {
namespace {

// A test route that logs events for an endpoint ("?count=N" at once, one by default), as any
// route of the service does.
void addEventRoute(Router& router)
{
    router.add({"POST", "/test/interop/events/{id}/", Access::Anyone, [](Services& services, Request& request) {
                    Store::Lease lease = services.store.connection();
                    SqlTransaction transaction(*lease);
                    const int count = std::stoi(request.queryValue("count").value_or("1"));
                    for (int i = 0; i < count; ++i)
                        appendEvent(*lease, request, request.params.at(0), "contacts.changed", json::object{});
                    transaction.commit();
                    return Reply::noContent();
                }});
}

std::int64_t seqOf(const json::object& event)
{
    return std::stoll(std::string(event.at("seq").as_string()));
}

class InteropChannel : public InteropFixture {
protected:
    explicit InteropChannel(ServiceConfig configIn = TestServer::testConfig(), FrontLimits limits = TestServer::testLimits())
        : InteropFixture(std::move(configIn), limits, addEventRoute)
    {
    }

    void logEvents(const TestProgram& program, int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(client->post("/test/interop/events/" + program.endpoint + "/", json::object{}).status, 204);
    }

    std::unique_ptr<TestChannel> open(const TestProgram& program, const std::string& afterSeq = "0")
    {
        return std::make_unique<TestChannel>(server->baseAddress(),
                                             channelTarget(channelTicket(*client, program.token, program.endpoint), afterSeq));
    }
};

TEST_F(InteropChannel, AChannelGreetsThenSendsWhatWasMissedThenWhatComes)
{
    const TestProgram alice = program("alice");
    logEvents(alice, 3);
    const std::unique_ptr<TestChannel> channel = open(alice, "1");
    ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame.contains("seq") && seqOf(frame) == 3; }));
    const std::vector<json::value> first = channel->frames();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], (json::object{{"type", "hello"}, {"protocol", "interconnect1"}, {"endpoint_id", alice.endpoint}}));
    EXPECT_EQ(first[1].at("seq"), "2");
    EXPECT_EQ(first[2].at("seq"), "3");
    EXPECT_EQ(first[2].at("type"), "contacts.changed");

    logEvents(alice, 1);
    ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame.contains("seq") && seqOf(frame) == 4; }));
    channel->send(R"({"type":"ping"})");
    ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame == json::object{{"type", "pong"}}; }));
    EXPECT_EQ(channel->frameCount(), 5u);
    EXPECT_FALSE(channel->isClosed());
}

TEST_F(InteropChannel, ATicketOpensOneChannelOnce)
{
    const TestProgram alice = program("alice");
    const std::string ticket = channelTicket(*client, alice.token, alice.endpoint);
    TestChannel first(server->baseAddress(), channelTarget(ticket));
    ASSERT_TRUE(first.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    TestChannel again(server->baseAddress(), channelTarget(ticket));
    EXPECT_EQ(again.waitClosed(), 4401);
    TestChannel madeUp(server->baseAddress(), channelTarget("made-up"));
    EXPECT_EQ(madeUp.waitClosed(), 4401);
    EXPECT_FALSE(first.isClosed());
}

class InteropChannelShortTicket : public InteropChannel {
protected:
    static ServiceConfig quick()
    {
        ServiceConfig config = TestServer::testConfig();
        config.interop.channelTicket = std::chrono::milliseconds(200);
        return config;
    }
    InteropChannelShortTicket() : InteropChannel(quick()) {}
};

TEST_F(InteropChannelShortTicket, AnOldTicketOpensNothing)
{
    const TestProgram alice = program("alice");
    const std::string ticket = channelTicket(*client, alice.token, alice.endpoint);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TestChannel late(server->baseAddress(), channelTarget(ticket));
    EXPECT_EQ(late.waitClosed(), 4401);
}

// Whatever is logged while a channel opens reaches it exactly once, in order, even when nothing
// follows: the channel listens before it reads the log.
TEST_F(InteropChannel, NothingLoggedWhileAChannelOpensIsLostOrRepeated)
{
    const TestProgram alice = program("alice");
    std::int64_t logged = 0;
    for (int round = 0; round < 10; ++round) {
        const std::int64_t after = logged;
        std::atomic<int> burst{0};
        std::thread writer([&] {
            TestHttpClient own(server->baseAddress());
            for (int i = 0; i < 30; ++i) {
                if (own.post("/test/interop/events/" + alice.endpoint + "/", json::object{}).status == 204)
                    ++burst;
            }
        });
        waitUntil([&] { return burst >= 3; });
        const std::unique_ptr<TestChannel> channel = open(alice, std::to_string(after));
        writer.join();
        logged += burst;
        ASSERT_TRUE(channel->waitFor([&](const json::object& frame) { return frame.contains("seq") && seqOf(frame) >= logged; }))
            << "round " << round;
        std::int64_t expected = after + 1;
        for (const json::value& frame : channel->frames()) {
            if (!frame.as_object().contains("seq"))
                continue;
            EXPECT_EQ(seqOf(frame.as_object()), expected) << "round " << round;
            expected = seqOf(frame.as_object()) + 1;
        }
        EXPECT_EQ(expected, logged + 1) << "round " << round;
    }
}

class InteropChannelBounded : public InteropChannel {
protected:
    static ServiceConfig bounded()
    {
        ServiceConfig config = TestServer::testConfig();
        config.interop.keptEvents = 5;
        config.interop.channelBacklog = 3;
        return config;
    }
    InteropChannelBounded() : InteropChannel(bounded()) {}
};

TEST_F(InteropChannelBounded, AChannelFarBehindIsToldToCatchUpAndAnOldCursorToStartAfresh)
{
    const TestProgram alice = program("alice");
    logEvents(alice, 4);
    // Four events wait: more than a channel sends at once, so it catches up page by page.
    const std::unique_ptr<TestChannel> behind = open(alice, "0");
    EXPECT_EQ(behind->waitClosed(), 4410);
    ASSERT_GE(behind->frameCount(), 1u);
    EXPECT_EQ(behind->frames()[0].at("type"), "hello");
    const std::unique_ptr<TestChannel> close = open(alice, "1");
    ASSERT_TRUE(close->waitFor([](const json::object& frame) { return frame.contains("seq") && seqOf(frame) == 4; }));

    // A live burst larger than what is sent at once ends the channel the same way; single events
    // as they come do not.
    logEvents(alice, 3);
    ASSERT_TRUE(close->waitFor([](const json::object& frame) { return frame.contains("seq") && seqOf(frame) == 7; }));
    ASSERT_EQ(client->post("/test/interop/events/" + alice.endpoint + "/?count=4", json::object{}).status, 204);
    EXPECT_EQ(close->waitClosed(), 4410);

    // The log keeps five events: an older cursor must start afresh from the newest.
    InteropSweeper(server->services()).sweep();
    const std::string events = "/api/v1/interop/endpoints/" + alice.endpoint + "/events/?limit=100&after_seq=";
    const HttpAnswer lost = client->get(events + "5", alice.token);
    EXPECT_EQ(lost.status, 410);
    EXPECT_EQ(lost.code(), "resync_required");
    EXPECT_EQ(lost.object().at("fresh_cursor"), "11");
    EXPECT_EQ(client->get(events + "6", alice.token).object().at("results").as_array().size(), 5u);
    EXPECT_EQ(open(alice, "5")->waitClosed(), 4410);
    const std::unique_ptr<TestChannel> fresh = open(alice, "11");
    ASSERT_TRUE(fresh->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    logEvents(alice, 1);
    EXPECT_TRUE(fresh->waitForEvent("contacts.changed"));
}

TEST_F(InteropChannel, AnEndedSignInOrADisabledAccountClosesTheChannel)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    const InteropSweeper sweeper(server->services());
    const std::unique_ptr<TestChannel> aliceChannel = open(alice);
    const std::unique_ptr<TestChannel> bobChannel = open(bob);
    ASSERT_TRUE(aliceChannel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    ASSERT_TRUE(bobChannel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));

    ASSERT_EQ(client->post("/api/v1/auth/logout/", json::object{}, alice.token).status, 200);
    EXPECT_EQ(aliceChannel->waitClosed(), 4401);
    {
        Store::Lease lease = server->store().connection();
        lease->exec("UPDATE users SET is_active = 0 WHERE id = ?", {bob.userId});
    }
    EXPECT_EQ(bobChannel->waitClosed(), 4403);
}

// --- Presence from what a device does ---------------------------------------------------------

class InteropPresence : public InteropChannel {
protected:
    static constexpr std::chrono::milliseconds kSilence{4000};
    // Longer than the pause between the pings a channel answers, plus a renewal period.
    static constexpr std::chrono::milliseconds kLapse{5000};
    static ServiceConfig quick()
    {
        ServiceConfig config = TestServer::testConfig();
        config.interop.presenceLapse = kLapse;
        config.interop.sweepPeriod = std::chrono::milliseconds(50);
        return config;
    }
    static FrontLimits silence()
    {
        FrontLimits limits = TestServer::testLimits();
        limits.channelSilence = kSilence;
        return limits;
    }
    explicit InteropPresence(ServiceConfig configIn = quick(), FrontLimits limits = silence())
        : InteropChannel(std::move(configIn), limits)
    {
    }

    bool listedOnline(const TestProgram& program)
    {
        const json::object listed = client->get("/api/v1/interop/endpoints/", program.token).object();
        for (const json::value& record : listed.at("results").as_array()) {
            if (record.at("id") == json::value(program.endpoint))
                return record.at("online").as_bool();
        }
        return false;
    }

    // The peer's channel heard that `program` went offline.
    static bool heardOffline(TestChannel& peer, const TestProgram& program)
    {
        return peer
            .waitFor([&](const json::object& frame) {
                const json::value* type = frame.if_contains("type");
                return type && *type == "endpoint.changed"
                    && frame.at("payload").at("endpoint").at("id") == json::value(program.endpoint)
                    && frame.at("payload").at("endpoint").at("online") == false;
            })
            .has_value();
    }
};

// A program that froze answers no ping: it goes offline when its presence lapses after its last
// sign of life, as a killed one does, not a silence limit later.
class InteropPresenceFrozen : public InteropPresence {
protected:
    static constexpr std::chrono::milliseconds kFrozenLapse{10'000};
    static ServiceConfig frozenLapse()
    {
        ServiceConfig config = quick();
        config.interop.presenceLapse = kFrozenLapse;
        return config;
    }
    static FrontLimits halfLapseSilence()
    {
        FrontLimits limits = TestServer::testLimits();
        limits.channelSilence = std::chrono::milliseconds(4900);
        return limits;
    }
    InteropPresenceFrozen() : InteropPresence(frozenLapse(), halfLapseSilence()) {}
};

TEST_F(InteropPresenceFrozen, AFrozenProgramGoesOfflineAsAKilledOneWouldAndItsPeerHears)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string id = connect(alice, bob, {"message"});
    const std::unique_ptr<TestChannel> peer = open(bob);
    ASSERT_TRUE(peer->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));

    // Alice's program stops: its socket stays open, nothing is read or answered any more.
    boost::asio::io_context ioc;
    const auto opened = std::chrono::steady_clock::now();
    auto frozen = silentChannel(ioc, server->baseAddress(), channelTarget(channelTicket(*client, alice.token, alice.endpoint)));
    ASSERT_TRUE(waitUntil([&] {
        for (const std::shared_ptr<ChannelHold>& hold : heldChannels(server->services()))
            if (hold->endpointId == alice.endpoint)
                return true;
        return false;
    }));
    {
        // Her last heartbeat was a lapse ago: only her channel speaks for her.
        Store::Lease lease = server->store().connection();
        lease->exec("UPDATE interop_endpoints SET last_seen_at = ? WHERE id = ?",
                    {nowMs() - kFrozenLapse.count() - 1000, alice.endpoint});
    }
    const InteropSweeper sweeper(server->services());
    EXPECT_TRUE(heardOffline(*peer, alice));
    const auto offline = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(offline, kFrozenLapse);
    // Not the lapse counted from when the silence limit cut it off.
    EXPECT_LT(offline, kFrozenLapse + std::chrono::milliseconds(2000));
    EXPECT_FALSE(listedOnline(alice));
    EXPECT_TRUE(connectionEnded(frozen));
    // The connection itself lasts until its lease runs out.
    const HttpAnswer state = client->get(connectionPath(id, "state/"), bob.token);
    EXPECT_EQ(state.code(), "scope_missing") << state.body;
}

// The lapse counts from a channel's last sign of life (its opening, a frame, an answer to a ping),
// not from the moment a silent one was cut off.
TEST_F(InteropPresence, AChannelsLastSignOfLifeIsItsLastAnswer)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    const InteropSweeper sweeper(server->services());
    const auto channelSeen = [&](const TestProgram& who) {
        Store::Lease lease = server->store().connection();
        return lease->queryOne("SELECT channel_seen_at FROM interop_endpoints WHERE id = ?", {who.endpoint})->integer(0);
    };

    // Bob's program says nothing itself but answers the pings: each answer is heard.
    const std::int64_t bobOpened = nowMs();
    const std::unique_ptr<TestChannel> live = open(bob);
    ASSERT_TRUE(live->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    EXPECT_TRUE(waitUntil([&] {
        for (const std::shared_ptr<ChannelHold>& hold : heldChannels(server->services())) {
            if (hold->endpointId == bob.endpoint && hold->heardAt.load() >= bobOpened + kSilence.count() / 2)
                return true;
        }
        return false;
    }));
    EXPECT_FALSE(live->isClosed());

    // Alice's program froze as it opened its channel: it was last heard of then, a silence before
    // it was cut off.
    boost::asio::io_context ioc;
    auto frozen = silentChannel(ioc, server->baseAddress(), channelTarget(channelTicket(*client, alice.token, alice.endpoint)));
    ASSERT_TRUE(connectionEnded(frozen));
    const std::int64_t cutOff = nowMs();
    EXPECT_TRUE(waitUntil([&] { return channelSeen(alice) <= cutOff - kSilence.count() / 2; }))
        << "last seen " << cutOff - channelSeen(alice) << " ms before the cut-off";
}

// A program that reconnected leaves its old channel behind, silent until it is cut off: the end
// of the old one does not make the endpoint look as silent as the old one was.
TEST_F(InteropPresence, AChannelLeftBehindByAReconnectLeavesThePresenceToTheNewOne)
{
    const TestProgram alice = program("alice");
    // No sweep: only what the channels themselves write counts.
    boost::asio::io_context ioc;
    auto old = silentChannel(ioc, server->baseAddress(), channelTarget(channelTicket(*client, alice.token, alice.endpoint)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::int64_t reconnected = nowMs();
    const std::unique_ptr<TestChannel> current = open(alice);
    ASSERT_TRUE(current->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    const std::size_t open = server->http().openConnections();
    ASSERT_TRUE(connectionEnded(old));
    // The front lets go of the old connection once the channel's close is done.
    ASSERT_TRUE(waitUntil([&] { return server->http().openConnections() == open - 1; }));
    Store::Lease lease = server->store().connection();
    EXPECT_GE(lease->queryOne("SELECT channel_seen_at FROM interop_endpoints WHERE id = ?", {alice.endpoint})->integer(0),
              reconnected);
}

// A friend's device shown online in contacts is the device state the interconnect lists: it goes
// offline in both at once when its program stops, and comes back in both with a heartbeat.
TEST_F(InteropPresence, AFriendsDeviceGoesOfflineInContactsAsInTheEndpointList)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const InteropSweeper sweeper(server->services());
    // Bob's device as Alice's contacts show it.
    const auto inContacts = [&]() -> std::optional<bool> {
        const json::object contacts = client->get("/api/v1/interop/contacts/", alice.token).object();
        for (const json::value& person : contacts.at("friends").as_array()) {
            for (const json::value& device : person.at("endpoints").as_array()) {
                if (device.at("id") == json::value(bob.endpoint))
                    return device.at("online").as_bool();
            }
        }
        return std::nullopt;
    };
    // Read in this order, the same rule shows the device online in contacts whenever the list
    // does, and offline in contacts right after the list does.
    const auto agreeOnce = [&] {
        const std::optional<bool> before = inContacts();
        const bool listed = listedOnline(bob);
        const std::optional<bool> after = inContacts();
        EXPECT_TRUE(before.has_value() && after.has_value());
        if (listed) {
            EXPECT_EQ(before, true) << "listed online, shown offline in contacts";
        } else {
            EXPECT_EQ(after, false) << "listed offline, shown online in contacts";
        }
        return listed;
    };

    {
        // Past the lapse of its registration, the channel alone keeps it online in both.
        const std::unique_ptr<TestChannel> channel = open(bob);
        ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
        std::this_thread::sleep_for(kLapse + std::chrono::milliseconds(500));
        EXPECT_TRUE(waitUntil([&] { return inContacts() == true; }));
    }
    // The program stopped: no channel, no heartbeat.
    EXPECT_TRUE(waitUntil([&] { return !agreeOnce(); }));
    EXPECT_EQ(inContacts(), false);

    ASSERT_EQ(client->post("/api/v1/interop/endpoints/" + bob.endpoint + "/heartbeat/", json::object{}, bob.token).status, 200);
    EXPECT_TRUE(agreeOnce());
    EXPECT_EQ(inContacts(), true);
}

// A program that is killed loses its socket at once; it goes offline the same way.
TEST_F(InteropPresence, AKilledProgramGoesOfflineAndItsPeerHears)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    connect(alice, bob, {"message"});
    const InteropSweeper sweeper(server->services());
    const std::unique_ptr<TestChannel> peer = open(bob);
    ASSERT_TRUE(peer->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));

    // Alice's program runs in a process of its own: this test program holding one channel.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string target = channelTarget(channelTicket(*client, alice.token, alice.endpoint));
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::setenv("ORVANE_TEST_CHANNEL_BASE", server->baseAddress().c_str(), 1);
        ::setenv("ORVANE_TEST_CHANNEL_TARGET", target.c_str(), 1);
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_also_run_disabled_tests",
                "--gtest_filter=InteropChannelHolder.DISABLED_HoldsAChannelUntilKilled", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char c = 0;
    while (output.find("channel open\n") == std::string::npos && ::read(out[0], &c, 1) == 1)
        output.push_back(c);
    ASSERT_NE(output.find("channel open\n"), std::string::npos) << output;
    // It stays online for as long as it runs, past the lapse of its registration.
    std::this_thread::sleep_for(kLapse + std::chrono::milliseconds(500));
    EXPECT_TRUE(listedOnline(alice));

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    EXPECT_TRUE(heardOffline(*peer, alice));
    EXPECT_FALSE(listedOnline(alice));
}

// Run only by the test above, in a process of its own.
TEST(InteropChannelHolder, DISABLED_HoldsAChannelUntilKilled)
{
    const char* base = std::getenv("ORVANE_TEST_CHANNEL_BASE");
    const char* target = std::getenv("ORVANE_TEST_CHANNEL_TARGET");
    ASSERT_TRUE(base && target);
    TestChannel channel(base, target);
    ASSERT_TRUE(channel.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    std::printf("channel open\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(10));
}

// --- Catching up across a restart of the server -----------------------------------------------

TEST(InteropRestart, AChannelReconnectingAfterAKilledServerGetsEveryEventItMissed)
{
    TempFolder folder;
    const std::string data = (folder.path() / "data").string();
    for (const char* name : {"alice", "bob"})
        ASSERT_EQ(runServerCommand({"admin", "--data", data, "create-user", name, "--password-cost", "10"},
                                   std::string("password ") + name + "\n")
                      .first,
                  0);
    std::string aliceToken;
    std::string bobToken;
    std::string aliceEndpoint;
    std::string bobEndpoint;
    std::string connection;
    std::int64_t lastSeen = 0;
    {
        ServerProcess server(data);
        TestHttpClient client(server.baseAddress());
        aliceToken = signIn(client, "alice", "password alice");
        bobToken = signIn(client, "bob", "password bob");
        aliceEndpoint = registerEndpoint(client, aliceToken);
        bobEndpoint = registerEndpoint(client, bobToken);
        // Two endpoints of one account may connect without being friends.
        const std::string bobLaptop = registerEndpoint(client, bobToken);
        connection = invite(client, bobToken, bobLaptop, bobEndpoint, {"message"});
        ASSERT_EQ(decide(client, bobToken, connection, bobEndpoint, true).status, 200);
        {
            TestChannel channel(server.baseAddress(), channelTarget(channelTicket(client, bobToken, bobEndpoint)));
            const std::optional<json::object> changed = channel.waitForEvent("connection.changed");
            ASSERT_TRUE(changed);
            lastSeen = seqOf(*changed);
        }
        // Bob's channel is down; the laptop keeps talking.
        for (int i = 0; i < 5; ++i) {
            const HttpAnswer sent = client.post(connectionPath(connection, "messages/"),
                                                json::object{{"endpoint_id", bobLaptop},
                                                             {"command_id", "0a0b0c0d-1e1f-4a2b-8c3d-4e5f6a7b8c" + std::to_string(10 + i)},
                                                             {"text", "message " + std::to_string(i)}},
                                                bobToken);
            ASSERT_EQ(sent.status, 201) << sent.body;
        }
        server.signal(SIGKILL);
        server.waitForExit();
    }
    ServerProcess restarted(data);
    TestHttpClient client(restarted.baseAddress());
    TestChannel channel(restarted.baseAddress(),
                        channelTarget(channelTicket(client, bobToken, bobEndpoint), std::to_string(lastSeen)));
    ASSERT_TRUE(channel.waitFor([](const json::object& frame) {
        return frame.contains("payload") && frame.at("payload").as_object().contains("text")
            && frame.at("payload").at("text") == "message 4";
    }));
    std::vector<std::string> texts;
    std::int64_t expected = lastSeen + 1;
    for (const json::value& frame : channel.frames()) {
        if (!frame.as_object().contains("seq"))
            continue;
        EXPECT_EQ(seqOf(frame.as_object()), expected);
        expected = seqOf(frame.as_object()) + 1;
        if (frame.at("type") == "message.created")
            texts.emplace_back(frame.at("payload").at("text").as_string());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"message 0", "message 1", "message 2", "message 3", "message 4"}));
}

} // namespace
} // namespace orvane::server::test

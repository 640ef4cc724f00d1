// Connections between endpoints: who may invite whom, decisions, closing, leases and expiry,
// messages, file offers with their acknowledgements, and lamp controls relayed through a phone.

#include "contract/interop/InteropSweeper.h"
#include "support/InteropFixture.h"
#include "support/TestChannel.h"

#include <map>
#include <set>

namespace orvane::server::test {
namespace {

// Exercises a running server through its HTTP routes and event channels, acting as several
// signed-in programs at once. The usual path is program() for a token and endpoint, befriend() to
// make two users reachable, then invite() with decide(), or connect(), for the id under which
// later calls act. A caller's result is read from the answer, its peer's from events() or a
// TestChannel; events() keeps what it returned before, so the tests count totals. The expiry tests
// shorten the configured times and run an InteropSweeper beside the server, so there the order of
// connecting, sweeping and sleeping matters.
class InteropConnections : public InteropFixture {};

// Runs one table of invitations through the same route and compares status and code. Alice has two
// programs on one account, so her laptop needs no friendship, and the stranger differs from the
// friend just by the absent befriend().
TEST_F(InteropConnections, InvitationsReachOwnFriendsAndManagedEndpointsOnly)
{
    // The lead's id goes into the mate's account as its third argument. These two are never
    // befriended here, so that link alone has to carry the invitations that pass in both
    // directions below.
    const std::int64_t lead = account("lead", "moderator");
    account("mate", "member", lead);
    const TestProgram alice = program("alice");
    const TestProgram aliceLaptop = program("alice");
    const TestProgram friendly = program("friendly");
    const TestProgram stranger = program("stranger");
    const TestProgram leader = program("lead");
    const TestProgram mate = program("mate");
    befriend(alice, friendly);
    struct Case {
        const char* what;
        // The table refers to the programs instead of copying them, so they must be declared
        // before it and outlive it. The target is a string of its own because one case names an
        // endpoint that no program has.
        const TestProgram& from;
        std::string target;
        int status;
        const char* code;
    };
    // The three refused targets share one answer, 404 with not_found. A caller therefore cannot
    // tell an endpoint that exists but is out of reach from an id that was never registered.
    const Case cases[] = {
        {"own other endpoint", alice, aliceLaptop.endpoint, 201, ""},
        {"a friend's endpoint", alice, friendly.endpoint, 201, ""},
        {"a subordinate's endpoint", leader, mate.endpoint, 201, ""},
        {"the manager's endpoint", mate, leader.endpoint, 201, ""},
        {"a stranger's endpoint", alice, stranger.endpoint, 404, "not_found"},
        {"itself", alice, alice.endpoint, 404, "not_found"},
        {"an unknown endpoint", alice, "6a1d0f4e-2b3c-4d5e-8f90-a1b2c3d4e5f6", 404, "not_found"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = client->post("/api/v1/interop/invitations/",
                                               json::object{{"source_endpoint_id", c.from.endpoint},
                                                            {"target_endpoint_id", c.target},
                                                            {"editing_mode", "assist"},
                                                            {"scopes", json::array{"message"}}},
                                               c.from.token);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        // A refusal carries a code and no connection record, so the field checks further down
        // apply to the accepted cases alone.
        if (c.status != 201) {
            EXPECT_EQ(answer.code(), c.code) << c.what;
            continue;
        }
        const json::object record = answer.object();
        EXPECT_EQ(record.at("status"), "pending") << c.what;
        // A pending invitation already has the shape of a connection record, but it does not
        // become usable until the invited side accepts.
        EXPECT_EQ(record.at("usable"), false) << c.what;
        // Epochs start at 1, not 0. The publish and editor calls of the route test further down
        // send that same number.
        EXPECT_EQ(record.at("epoch"), 1) << c.what;
        // "assist": the invited side edits.
        EXPECT_EQ(record.at("editor_endpoint_id"), json::value(c.target)) << c.what;
        // The trailing Z marks the expiry as UTC, so programs in different time zones read the
        // same moment from it.
        EXPECT_TRUE(std::string(record.at("expires_at").as_string()).ends_with("Z")) << c.what;
    }
    // Someone else's endpoint cannot be the source.
    const HttpAnswer borrowed = client->post("/api/v1/interop/invitations/",
                                             json::object{{"source_endpoint_id", friendly.endpoint},
                                                          {"target_endpoint_id", alice.endpoint},
                                                          {"editing_mode", "remote"},
                                                          {"scopes", json::array{"message"}}},
                                             alice.token);
    // Alice and friendly may reach each other, so the pair is not what is refused. The token
    // belongs to Alice while the source endpoint does not, and that answers 403 instead of the 404
    // of an unreachable target.
    EXPECT_EQ(borrowed.status, 403);
    EXPECT_EQ(borrowed.code(), "not_party");
}

// Whom one may invite is whom one's contacts show: every device the contacts and the members tree
// list as connectable takes an invitation, administrators of one rank and listed administrators
// included, and nobody else's does.
TEST_F(InteropConnections, EveryDeviceContactsShowAsConnectableMayBeInvited)
{
    const std::int64_t lead = account("lead", "moderator");
    account("mate", "member", lead);
    account("root", "administrator");
    account("chief", "administrator");
    std::map<std::string, TestProgram> programs;
    for (const char* name : {"lead", "mate", "root", "chief", "friendly", "stranger"})
        programs[name] = program(name);
    // The one friendship in this test. It gives mate a friend beside its manager, while stranger
    // is left with no tie to anyone.
    befriend(programs.at("mate"), programs.at("friendly"));

    // The devices a viewer's contacts (friends, administrators, members) show as connectable.
    const auto shownConnectable = [&](const TestProgram& viewer) {
        // A set, because one person may turn up in more than one of the three lists and the device
        // should then be tried once.
        std::set<std::string> shown;
        const auto collect = [&](const json::value& people) {
            for (const json::value& person : people.as_array()) {
                for (const json::value& device : person.at("endpoints").as_array()) {
                    // A device may be listed without being connectable. Such a device is left out,
                    // since the rule under test makes no promise about it.
                    if (device.at("connectable").as_bool())
                        shown.insert(std::string(device.at("id").as_string()));
                }
            }
        };
        const json::object contacts = client->get("/api/v1/interop/contacts/", viewer.token).object();
        collect(contacts.at("friends"));
        collect(contacts.at("administrators"));
        // Reads a single page of at most 100 entries, which is ample for the six accounts here.
        // With more members than that, the rest would go unchecked.
        const HttpAnswer members = client->get("/api/v1/interop/contacts/members/?limit=100", viewer.token);
        // A viewer who gets another status for the members list still has friends and
        // administrators checked. Without this test the missing results would break the whole
        // comparison.
        if (members.status == 200)
            collect(members.object().at("results"));
        return shown;
    };
    const auto invites = [&](const TestProgram& from, const TestProgram& to) {
        // An empty id from invite() stands for an invitation that was not made, so this turns the
        // outcome into a yes or no.
        return !invite(*client, from.token, from.endpoint, to.endpoint, {"message"}).empty();
    };

    for (const auto& [name, viewer] : programs) {
        for (const std::string& device : shownConnectable(viewer)) {
            const auto target = std::find_if(programs.begin(), programs.end(),
                                             [&](const auto& entry) { return entry.second.endpoint == device; });
            // This has to be an ASSERT, because the next line dereferences the iterator. It also
            // catches a contact list that names a device outside the six programs.
            ASSERT_NE(target, programs.end()) << name << " is shown a device of nobody here";
            EXPECT_TRUE(invites(viewer, target->second)) << name << " may not invite " << target->first;
        }
    }
    // Keeps the loop above honest: if the contact lists came back empty, it would have nothing to
    // try and would pass. One administrator must see the other's device for the lists to count as
    // filled.
    EXPECT_TRUE(shownConnectable(programs.at("chief")).count(programs.at("root").endpoint));
    EXPECT_FALSE(shownConnectable(programs.at("mate")).count(programs.at("stranger").endpoint));
    // The refusing direction: what mate is not shown, mate cannot invite either, even by sending
    // the endpoint id directly.
    EXPECT_FALSE(invites(programs.at("mate"), programs.at("stranger")));
    EXPECT_FALSE(invites(programs.at("stranger"), programs.at("lead")));
}

// Both endpoints belong to Alice, so who may invite whom is settled and each refusal can come from
// the scopes or the mode alone.
TEST_F(InteropConnections, MalformedInvitationsAreRefused)
{
    const TestProgram alice = program("alice");
    const TestProgram laptop = program("alice");
    const struct {
        const char* what;
        // Held as a plain JSON value and not as an array, so that one case can send a bare string
        // where the route expects a list.
        json::value scopes;
        const char* mode;
    } cases[] = {
        {"no scopes", json::array{}, "remote"},
        {"unknown scope", json::array{"message", "teleport"}, "remote"},
        {"a scope twice", json::array{"file", "file"}, "remote"},
        {"scopes not a list", "message", "remote"},
        {"unknown mode", json::array{"message"}, "both"},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = client->post("/api/v1/interop/invitations/",
                                               json::object{{"source_endpoint_id", alice.endpoint},
                                                            {"target_endpoint_id", laptop.endpoint},
                                                            {"editing_mode", c.mode},
                                                            {"scopes", c.scopes}},
                                               alice.token);
        EXPECT_EQ(answer.status, 400) << c.what;
        // The five mistakes share one code, so a client learns that the invitation is malformed
        // but not which field caused it.
        EXPECT_EQ(answer.code(), "invalid_invitation") << c.what;
    }
}

// Follows one invitation from its creation to an active connection and counts the events at each
// stage, so that repeats and refused decisions show up as surplus events.
TEST_F(InteropConnections, TheInvitedSideHearsAndDecides)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string id = invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message", "file", "sync"});
    const std::vector<json::object> invited = events(bob, "invitation.created");
    ASSERT_EQ(invited.size(), 1u);
    EXPECT_EQ(invited[0].at("connection_id"), json::value(id));
    // Bob can tell who is asking from the event itself, without fetching the record first.
    EXPECT_EQ(invited[0].at("payload").at("source_endpoint_id"), json::value(alice.endpoint));
    // The same invitation again is the one that waits; nobody is asked twice.
    EXPECT_EQ(invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message", "file", "sync"}), id);
    EXPECT_EQ(events(bob, "invitation.created").size(), 1u);

    // Only the invited endpoint decides.
    EXPECT_EQ(decide(*client, alice.token, id, alice.endpoint, true).code(), "not_party");
    // The invitation asked for message, file and sync; the decision names message, sync and
    // control. File drops out because Bob left it out, and control because Alice never asked for
    // it, so a decision can narrow the scopes but not widen them.
    const HttpAnswer accepted = decide(*client, bob.token, id, bob.endpoint, true, {"message", "sync", "control"});
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    const json::object record = accepted.object();
    EXPECT_EQ(record.at("status"), "active");
    EXPECT_EQ(record.at("usable"), true);
    EXPECT_EQ(record.at("lease_ready"), true);
    // Granted: what the invitation asked and the decision named.
    EXPECT_EQ(record.at("scopes"), (json::array{"message", "sync"}));
    // A decision is final in either direction: having accepted, Bob cannot turn it into a
    // rejection. Ending the connection from here on takes a DELETE.
    const HttpAnswer again = decide(*client, bob.token, id, bob.endpoint, false);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.code(), "invitation_decided");
    for (const TestProgram* side : {&alice, &bob}) {
        const std::vector<json::object> changed = events(*side, "connection.changed");
        // Three decisions were sent, yet each side has one event. Alice's refused attempt and
        // Bob's late rejection told nobody anything.
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].at("payload").at("connection").at("status"), "active");
    }
    const json::array listed = client->get("/api/v1/interop/connections/", bob.token).object().at("results").as_array();
    ASSERT_EQ(listed.size(), 1u);
    // The connection keeps the id of the invitation it came from, so a client can go on using the
    // id it was given when inviting.
    EXPECT_EQ(listed[0].at("id"), json::value(id));
}

// Ends one invitation by each of the two ways and compares the records, since they look alike to a
// client but differ in status and in which fields are present.
TEST_F(InteropConnections, ARejectionAndAWithdrawalEndTheInvitationForBoth)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string rejected = invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message"});
    const json::object refusal = decide(*client, bob.token, rejected, bob.endpoint, false).object();
    EXPECT_EQ(refusal.at("status"), "rejected");
    // The reason belongs to closed records. A rejected one says all there is to say in its status,
    // and clients must not expect the field there.
    EXPECT_FALSE(refusal.contains("closed_reason"));
    // The same request as before now makes a new invitation. A repeat is answered with the earlier
    // id just while that invitation still waits, and the first one has been rejected.
    const std::string withdrawn = invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message"});
    // DELETE on the connection path also serves an invitation nobody has answered, so withdrawing
    // and closing are one call and end in the same status.
    const HttpAnswer closed = client->del(connectionPath(withdrawn), alice.token);
    ASSERT_EQ(closed.status, 200);
    EXPECT_EQ(closed.object().at("status"), "closed");
    EXPECT_EQ(closed.object().at("closed_reason"), "closed");
    EXPECT_FALSE(closed.object().contains("lapsed_endpoint_ids"));
    // A withdrawn invitation counts as decided. Bob's acceptance comes too late and must not
    // revive it.
    EXPECT_EQ(decide(*client, bob.token, withdrawn, bob.endpoint, true).code(), "invitation_decided");
    // One event for the rejection and one for the withdrawal, on both sides. The acceptance that
    // was refused adds none.
    for (const TestProgram* side : {&alice, &bob})
        EXPECT_EQ(events(*side, "connection.changed").size(), 2u);
}

// Two who stop being friends stop reaching each other: their live connections end as a party's
// close ends one and their invitations are withdrawn, both sides hear it on their channels, and
// connections with others, or between two who still reach each other, go on.
TEST_F(InteropConnections, UnfriendingEndsTheConnectionsAndInvitationsBetweenTheTwo)
{
    const std::int64_t lead = account("lead", "moderator");
    account("mate", "member", lead);
    const TestProgram alice = program("alice");
    const TestProgram aliceLaptop = program("alice");
    const TestProgram bob = program("bob");
    const TestProgram carol = program("carol");
    const TestProgram leader = program("lead");
    const TestProgram mate = program("mate");
    befriend(alice, bob);
    befriend(alice, carol);
    // Manager and member can already reach each other; this friendship is added so that it can be
    // removed at the end, leaving management as the sole tie.
    befriend(leader, mate);
    const std::string live = connect(alice, bob);
    // Runs opposite to the live connection and to Alice's other device. Ending it shows that
    // unfriending works by user, whichever side invited and whichever endpoint was named.
    const std::string invited = invite(*client, bob.token, bob.endpoint, aliceLaptop.endpoint, {"message"});
    ASSERT_FALSE(invited.empty());
    const std::string withCarol = connect(alice, carol);
    const std::string managed = connect(leader, mate);
    // Gets a ticket, opens the channel with it and waits for the hello frame. Without that wait
    // the friendship might end before the channel is listening. EXPECT is used because an ASSERT
    // cannot stand in a function that returns a value.
    const auto opened = [&](const TestProgram& who) {
        auto channel = std::make_unique<TestChannel>(server->baseAddress(),
                                                     channelTarget(channelTicket(*client, who.token, who.endpoint)));
        EXPECT_TRUE(channel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
        return channel;
    };
    const std::unique_ptr<TestChannel> aliceChannel = opened(alice);
    const std::unique_ptr<TestChannel> bobChannel = opened(bob);
    const std::unique_ptr<TestChannel> laptopChannel = opened(aliceLaptop);
    // The befriending above may already have caused such events, so the later check looks at the
    // growth and not at the total.
    const std::size_t toldBefore = events(bob, "contacts.changed").size();

    // Friends are removed by user id, not by endpoint id, which is why both of Alice's programs
    // are affected by this one call.
    ASSERT_EQ(client->del("/api/v1/interop/contacts/friends/" + std::to_string(bob.userId) + "/", alice.token).status, 204);
    // Waits for the close of one connection on one channel. The type is compared first because
    // other frames need not carry a connection_id. A close with a different reason yields false,
    // just like a close that never came.
    const auto heardClosed = [&](TestChannel& channel, const std::string& id) {
        const std::optional<json::object> event = channel.waitFor(
            [&](const json::object& frame) {
                return frame.at("type") == "connection.changed" && frame.at("connection_id") == json::value(id)
                    && frame.at("payload").at("connection").at("status") == "closed";
            });
        return event && event->at("payload").at("connection").at("closed_reason") == "closed";
    };
    EXPECT_TRUE(heardClosed(*bobChannel, live));
    EXPECT_TRUE(heardClosed(*aliceChannel, live));
    EXPECT_TRUE(heardClosed(*bobChannel, invited));
    EXPECT_TRUE(heardClosed(*laptopChannel, invited));
    // Two things ended between the pair, but the contact list changed once, so Bob is told once.
    EXPECT_EQ(events(bob, "contacts.changed").size(), toldBefore + 1);

    // Looks a connection up by id, since these users have more than one and the position in the
    // list says nothing. An id that is not listed gives an empty object, and reading its status
    // then fails the test.
    const auto listed = [&](const TestProgram& who, const std::string& id) {
        const json::object answer = client->get("/api/v1/interop/connections/", who.token).object();
        for (const json::value& record : answer.at("results").as_array()) {
            if (record.at("id") == json::value(id))
                return record.as_object();
        }
        return json::object{};
    };
    // Ended connections stay in the list with their status and reason, so a program that missed
    // the events can still learn what happened.
    for (const std::string& id : {live, invited}) {
        const json::object record = listed(bob, id);
        EXPECT_EQ(record.at("status"), "closed") << id;
        EXPECT_EQ(record.at("usable"), false) << id;
        EXPECT_EQ(record.at("closed_reason"), "closed") << id;
    }
    const HttpAnswer message = client->post(
        connectionPath(live, "messages/"),
        json::object{{"endpoint_id", bob.endpoint}, {"command_id", "0f6b2c1d-3e4f-4a5b-9c6d-7e8f90a1b2c3"}, {"text", "hi"}},
        bob.token);
    // Bob is still a party to the old connection, so he gets the answer about its status and not
    // the 404 that outsiders get.
    EXPECT_EQ(message.code(), "connection_not_active");
    // Bob had invited Alice's laptop without trouble earlier; now that the friendship is over, a
    // fresh invitation fails as it does for strangers.
    EXPECT_TRUE(invite(*client, bob.token, bob.endpoint, alice.endpoint, {"message"}).empty());
    EXPECT_EQ(listed(alice, withCarol).at("status"), "active");

    // A manager still reaches the member without the friendship.
    ASSERT_EQ(client->del("/api/v1/interop/contacts/friends/" + std::to_string(mate.userId) + "/", leader.token).status, 204);
    EXPECT_EQ(listed(mate, managed).at("status"), "active");
}

// Cuts the presence time to 2 s, so that a test can let an endpoint go offline by waiting instead
// of by faking the clock.
class InteropShortPresence : public InteropFixture {
protected:
    // Static because its result is passed to the base constructor, which runs before this object
    // exists. A non-static method could not rely on any member at that point.
    static ServiceConfig quick()
    {
        ServiceConfig config = TestServer::testConfig();
        config.interop.presenceLapse = std::chrono::milliseconds(2000);
        return config;
    }
    InteropShortPresence() : InteropFixture(quick()) {}
};

TEST_F(InteropShortPresence, InvitingAnOfflineEndpointIsRefused)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    // Waits 300 ms beyond the 2000 ms lapse with no heartbeat from either program, so the margin
    // covers small delays in the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    const HttpAnswer answer = client->post("/api/v1/interop/invitations/",
                                           json::object{{"source_endpoint_id", alice.endpoint},
                                                        {"target_endpoint_id", bob.endpoint},
                                                        {"editing_mode", "remote"},
                                                        {"scopes", json::array{"message"}}},
                                           alice.token);
    // An offline friend answers 409 and not the 404 of a stranger: the target is known and
    // allowed, and trying again later can succeed.
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.code(), "endpoint_offline");
    // A heartbeat brings it back.
    ASSERT_EQ(client->post("/api/v1/interop/endpoints/" + bob.endpoint + "/heartbeat/", json::object{}, bob.token).status, 200);
    // Alice was silent just as long and sends no heartbeat, yet the invitation passes. It was the
    // target's presence that stood in the way, not the source's.
    EXPECT_FALSE(invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message"}).empty());
}

// Checks a repeated message first, then the length limit. The second half sends from Bob, so both
// directions of the connection are used.
TEST_F(InteropConnections, MessagesReachBothPartiesOnce)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string id = connect(alice, bob);
    const std::string command = "0f6b2c1d-3e4f-4a5b-9c6d-7e8f90a1b2c3";
    // The blanks around the text and the non-ASCII characters are deliberate: the events must
    // carry the text exactly as it was sent, untrimmed.
    const json::object body{{"endpoint_id", alice.endpoint}, {"command_id", command}, {"text", " 你好 "}};
    const HttpAnswer sent = client->post(connectionPath(id, "messages/"), body, alice.token);
    ASSERT_EQ(sent.status, 201) << sent.body;
    EXPECT_EQ(sent.object().at("command_id"), json::value(command));
    // A repeat of the same command is answered alike and told nobody again.
    EXPECT_EQ(client->post(connectionPath(id, "messages/"), body, alice.token).status, 201);
    // The sender gets the event as well as the receiver. The endpoint_id in the payload is what
    // lets a program recognise its own message.
    for (const TestProgram* side : {&alice, &bob}) {
        const std::vector<json::object> messages = events(*side, "message.created");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].at("connection_id"), json::value(id));
        EXPECT_EQ(messages[0].at("payload").at("endpoint_id"), json::value(alice.endpoint));
        EXPECT_EQ(messages[0].at("payload").at("text"), " 你好 ");
    }

    // 4000 UTF-16 units pass, one more does not; a character outside the BMP counts twice.
    const std::string longest(4000, 'a');
    // One character of four UTF-8 bytes and two UTF-16 units. After 3998 letters it makes 4000
    // units and passes; after 3999 it makes 4001 and fails. Counting bytes would refuse the first,
    // and counting characters would let the second through as exactly 4000.
    const std::string emoji = "\xF0\x9F\x98\x80";
    const struct {
        const char* what;
        std::string text;
        int status;
    } cases[] = {{"4000 units", longest, 201},
                 {"4001 units", longest + "a", 400},
                 {"3998 units and a pair", std::string(3998, 'a') + emoji, 201},
                 {"3999 units and a pair", std::string(3999, 'a') + emoji, 400},
                 {"blanks only", " \n\t ", 400},
                 {"empty", "", 400}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs its own command id, or the server would take it for a repeat of an
        // earlier one. Starting at 10 keeps the suffix at two digits, which completes the last
        // group of the UUID to twelve.
        const std::string commandId = "0f6b2c1d-3e4f-4a5b-9c6d-7e8f90a1b2" + std::to_string(10 + n++);
        const HttpAnswer answer = client->post(
            connectionPath(id, "messages/"),
            json::object{{"endpoint_id", bob.endpoint}, {"command_id", commandId}, {"text", c.text}}, bob.token);
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (c.status == 400) {
            EXPECT_EQ(answer.code(), "invalid_message") << c.what;
        }
    }
}

// First tries a command whose scope was not granted on a live connection, then commands on the
// same connection once it is closed. The two refusals must be told apart by status and code.
TEST_F(InteropConnections, ScopesAndStatusGateWhatTravels)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string messagesOnly = connect(alice, bob, {"message"});
    // The reference names a version that Alice really owns, so nothing but the missing file scope
    // can be the cause of the refusal.
    const HttpAnswer file = client->post(
        connectionPath(messagesOnly, "files/"),
        json::object{{"endpoint_id", alice.endpoint}, {"command_id", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
                     {"purpose", "open"}, {"reference", referenceTo(addVersion(alice.userId, "bytes"))}},
        alice.token);
    EXPECT_EQ(file.status, 403);
    EXPECT_EQ(file.code(), "scope_missing");
    // Bob closes and Alice then tries to send, so the close by one party has to bind the other.
    ASSERT_EQ(client->del(connectionPath(messagesOnly), bob.token).status, 200);
    const HttpAnswer afterClose = client->post(connectionPath(messagesOnly, "messages/"),
                                               json::object{{"endpoint_id", alice.endpoint},
                                                            {"command_id", "2a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
                                                            {"text", "hi"}},
                                               alice.token);
    EXPECT_EQ(afterClose.status, 409);
    EXPECT_EQ(afterClose.code(), "connection_not_active");
    // Renewing must not bring a closed connection back, even for a party that would otherwise be
    // entitled to renew.
    const HttpAnswer renew = client->post(connectionPath(messagesOnly, "renew/"),
                                          json::object{{"endpoint_id", alice.endpoint}}, alice.token);
    EXPECT_EQ(renew.code(), "connection_not_active");
}

// Takes one offer through its full round: Alice offers, Bob receives the stored facts, downloads
// the bytes and acknowledges, and the result returns to Alice under the same command id.
TEST_F(InteropConnections, AFileOfferCarriesThePinnedVersionAndItsAcknowledgementReturns)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string id = connect(alice, bob);
    // This version is uploaded for the connection, the media below for none. Both may be offered
    // here; a version uploaded for a different connection may not, as the next test shows.
    const auto project = addVersion(alice.userId, "project bytes", id);
    const auto media = addVersion(alice.userId, "media bytes");
    json::object reference = referenceTo(project);
    reference["dependencies"] = json::array{referenceTo(media, "material")};
    // What the sender claims about the file is replaced by what is stored.
    reference["sha256"] = std::string(64, '0');
    const std::string command = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    const HttpAnswer offered = client->post(
        connectionPath(id, "files/"),
        json::object{{"endpoint_id", alice.endpoint}, {"command_id", command}, {"purpose", "open"}, {"reference", reference}},
        alice.token);
    ASSERT_EQ(offered.status, 201) << offered.body;

    const std::vector<json::object> offers = events(bob, "file.offered");
    ASSERT_EQ(offers.size(), 1u);
    // Unlike a message, an offer is not echoed to its sender.
    EXPECT_TRUE(events(alice, "file.offered").empty());
    const json::object& payload = offers[0].at("payload").as_object();
    EXPECT_EQ(payload.at("command_id"), json::value(command));
    EXPECT_EQ(payload.at("purpose"), "open");
    // The receiver insists on milliseconds.
    const std::string expires(payload.at("expires_at").as_string());
    // The form YYYY-MM-DDTHH:MM:SS takes 19 characters, so the point sits at index 19. Three
    // digits and the Z follow, which makes 24. Leaving out the fraction when it happens to be zero
    // would break the receiver.
    EXPECT_EQ(expires.size(), 24u) << expires;
    EXPECT_EQ(expires[19], '.');
    const json::object& pinned = payload.at("reference").as_object();
    // The URL leads through the connection and is built from its id, the asset and the version, so
    // it keeps naming this version even if the asset gains newer ones.
    EXPECT_EQ(pinned.at("original_url"), json::value(referencePath(id, project.first, project.second)));
    EXPECT_EQ(pinned.at("sha256"), json::value(sha256Hex("project bytes")));
    // "project bytes" is 7 letters, a blank and 5 letters, 13 bytes in all. The sender gave no
    // size of its own to be trusted over this.
    EXPECT_EQ(pinned.at("byte_size"), 13);
    EXPECT_EQ(pinned.at("connection_id"), json::value(id));
    EXPECT_EQ(pinned.at("original_name"), "Orvane.vdx");
    const json::object& dependency = pinned.at("dependencies").at(0).as_object();
    // Dependencies are pinned the same way as the file itself, with their own path and stored hash
    // under the same connection.
    EXPECT_EQ(dependency.at("original_url"), json::value(referencePath(id, media.first, media.second)));
    EXPECT_EQ(dependency.at("sha256"), json::value(sha256Hex("media bytes")));

    // The peer downloads the pinned bytes through the connection.
    const HttpAnswer download = client->get(std::string(pinned.at("original_url").as_string()), bob.token);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "project bytes");

    // Only the receiver acknowledges, once per command it was offered.
    const std::string ack = connectionPath(id, "commands/" + command + "/ack/");
    // The sender gets the same 404 as an unknown command: from Alice's side there is nothing
    // offered to her that she could acknowledge.
    EXPECT_EQ(client->post(ack, json::object{{"endpoint_id", alice.endpoint}, {"status", "success"}}, alice.token).status, 404);
    EXPECT_EQ(client->post(connectionPath(id, "commands/4c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f/ack/"),
                           json::object{{"endpoint_id", bob.endpoint}, {"status", "success"}}, bob.token)
                  .status,
              404);
    const HttpAnswer acknowledged = client->post(
        ack, json::object{{"endpoint_id", bob.endpoint}, {"status", "success"}, {"detail", "文件已保存"}}, bob.token);
    ASSERT_EQ(acknowledged.status, 200) << acknowledged.body;
    const std::vector<json::object> results = events(alice, "command.result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("connection_id"), json::value(id));
    // Compares the whole payload, so a field added to the result event makes this fail. The detail
    // text has to come back unchanged.
    EXPECT_EQ(results[0].at("payload"),
              (json::object{{"command_id", command}, {"status", "success"}, {"detail", "文件已保存"}}));
}

// Each case offers something the connection must not carry, and is tried twice: as an offer by
// Alice and as a direct download by Bob.
TEST_F(InteropConnections, ReferencesPinOnlyVersionsThePartiesMayPass)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    const TestProgram carol = program("carol");
    befriend(alice, bob);
    befriend(alice, carol);
    const std::string id = connect(alice, bob);
    // A second live connection of Alice's, needed so that one version can be bound to a connection
    // other than the one used for the offers.
    const std::string other = connect(alice, carol);
    // Friendship and a live connection with Carol do not let Alice pass on Carol's version.
    // Alice's own version is refused too once it was uploaded for the other connection, so
    // ownership alone is not enough.
    const struct {
        const char* what;
        json::object reference;
    } cases[] = {
        {"someone else's version", referenceTo(addVersion(carol.userId, "carol's"))},
        {"uploaded for another connection", referenceTo(addVersion(alice.userId, "for carol", other))},
        {"unknown version", referenceTo({"7b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "8b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"})},
        {"no ids", json::object{{"component", "design"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const HttpAnswer answer = client->post(
            connectionPath(id, "files/"),
            json::object{{"endpoint_id", alice.endpoint},
                         {"command_id", "5c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e" + std::to_string(10 + n++)},
                         {"purpose", "open"},
                         {"reference", c.reference}},
            alice.token);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.code(), "invalid_file") << c.what;
        const std::string asset(textOf(c.reference, "asset_id"));
        const std::string version(textOf(c.reference, "version_id"));
        // The case without ids gives no path to ask for, so its download is skipped.
        if (!asset.empty()) {
            // Refusing the offer would be of little use if the peer could build the path himself,
            // so the download route has to apply the same rule on its own.
            EXPECT_EQ(client->get(referencePath(id, asset, version), bob.token).status, 404) << c.what;
        }
    }
    EXPECT_TRUE(events(bob, "file.offered").empty());
}

// Gives each test a desktop and a phone already connected with the control scope. The helpers fix
// the direction: announce() speaks as the phone, control() as the desktop.
class PhoneControl : public InteropConnections {
protected:
    // Both programs belong to one account, so they can connect without befriend(). The second
    // argument of program() is what sets the phone apart.
    void SetUp() override
    {
        desktop = program("alice");
        phone = program("alice", "tavimo");
        id = connect(desktop, phone, {"message", "control"});
    }
    HttpAnswer announce(const json::array& devices, int expiresIn = 60)
    {
        return client->post(connectionPath(id, "devices/"),
                            json::object{{"endpoint_id", phone.endpoint}, {"devices", devices}, {"expires_in", expiresIn}},
                            phone.token);
    }
    // Sends the same parameters with every action, so a test that expects a refusal varies just
    // the device or the action.
    HttpAnswer control(const std::string& device, const std::string& action, const std::string& command)
    {
        return client->post(connectionPath(id, "controls/"),
                            json::object{{"endpoint_id", desktop.endpoint},
                                         {"command_id", command},
                                         {"device_id", device},
                                         {"action", action},
                                         {"params", json::object{{"brightness_pct", 50}, {"speed_pct", 100}}}},
                            desktop.token);
    }

    static constexpr const char* kLamp = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
    // Differs from kLamp in the last character alone, so a lookup that compares less than the full
    // id would mix up the two.
    static constexpr const char* kUnready = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6b";
    TestProgram desktop;
    TestProgram phone;
    std::string id;
};

// Follows a control from the desktop to the phone and its result back, then tries controls that
// must be refused. It depends on the announcement coming first, since a device is unknown to the
// connection until then.
TEST_F(PhoneControl, AControlIsRelayedToThePhoneAndItsResultBack)
{
    const json::array devices{
        json::object{{"device_id", kLamp}, {"label", "Hall"}, {"model", "L1"}, {"lease_ready", true},
                     {"actions", json::array{"scene_play", "scene_params", "blackout"}}},
        json::object{{"device_id", kUnready}, {"label", "Door"}, {"model", "L1"}, {"lease_ready", false},
                     {"actions", json::array{"blackout"}}}};
    // Asks for 300, while the desktop is told 90 below: the phone proposes how long its
    // announcement holds and the server cuts it down.
    ASSERT_EQ(announce(devices, 300).status, 200);
    const std::vector<json::object> announced = events(desktop, "device.changed");
    ASSERT_EQ(announced.size(), 1u);
    // The list is passed on whole, including the door that is not ready, so the desktop can show
    // devices it cannot control yet.
    EXPECT_EQ(announced[0].at("payload").at("devices"), devices);
    EXPECT_EQ(announced[0].at("payload").at("expires_in"), 90);

    const std::string command = "6e5d4c3b-2a19-4f8e-9d7c-6b5a49382716";
    const HttpAnswer sent = control(kLamp, "scene_params", command);
    // 202 and not the 201 of messages and offers: the control has been taken for relaying, and its
    // outcome is still open.
    ASSERT_EQ(sent.status, 202) << sent.body;
    const std::vector<json::object> requested = events(phone, "control.requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].at("payload").at("device_id"), kLamp);
    EXPECT_EQ(requested[0].at("payload").at("action"), "scene_params");
    EXPECT_EQ(requested[0].at("payload").at("params").at("brightness_pct"), 50);
    // Nothing is answered for the phone: the result comes when it reports one.
    EXPECT_TRUE(events(desktop, "command.result").empty());
    ASSERT_EQ(client->post(connectionPath(id, "commands/" + command + "/ack/"),
                           json::object{{"endpoint_id", phone.endpoint}, {"status", "done"}, {"detail", "亮度已调整"}},
                           phone.token)
                  .status,
              200);
    const std::vector<json::object> results = events(desktop, "command.result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("payload").at("status"), "done");

    // The door does list blackout, so readiness is the one thing missing there, and an unannounced
    // device gets the same answer. The last two use the ready lamp, so the action alone is at
    // fault.
    const struct {
        const char* what;
        const char* device;
        const char* action;
        int status;
        const char* code;
    } refusals[] = {
        {"device without consent", kUnready, "blackout", 403, "control_not_consented"},
        {"device never announced", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6c", "blackout", 403, "control_not_consented"},
        {"action the device lacks", kLamp, "identify", 400, "invalid_control"},
        {"unknown action", kLamp, "explode", 400, "invalid_control"},
    };
    int n = 0;
    for (const auto& r : refusals) {
        const HttpAnswer answer = control(r.device, r.action, "7e5d4c3b-2a19-4f8e-9d7c-6b5a493827" + std::to_string(10 + n++));
        EXPECT_EQ(answer.status, r.status) << r.what;
        EXPECT_EQ(answer.code(), r.code) << r.what;
    }
}

// Checks both halves of the role rule on one connection: who may announce devices, and who can be
// the target of a control.
TEST_F(PhoneControl, OnlyAPhoneAnnouncesDevicesAndOnlyAPhoneIsControlled)
{
    const json::array devices{json::object{{"device_id", kLamp}, {"label", "Hall"}, {"model", "L1"},
                                           {"lease_ready", true}, {"actions", json::array{"blackout"}}}};
    // The desktop is a party, the scope is granted and the list is the one accepted from the phone
    // later, so its role is the sole reason for this refusal.
    const HttpAnswer fromDesktop = client->post(
        connectionPath(id, "devices/"), json::object{{"endpoint_id", desktop.endpoint}, {"devices", devices}}, desktop.token);
    EXPECT_EQ(fromDesktop.status, 403);
    EXPECT_EQ(fromDesktop.code(), "not_phone");
    // One fault in each list: an id that is not a UUID, a readiness given as text instead of a
    // boolean, and an action the server does not know.
    const json::array malformed[] = {
        {json::object{{"device_id", "Hall"}, {"lease_ready", true}, {"actions", json::array{}}}},
        {json::object{{"device_id", kLamp}, {"lease_ready", "yes"}, {"actions", json::array{}}}},
        {json::object{{"device_id", kLamp}, {"lease_ready", true}, {"actions", json::array{"dance"}}}},
    };
    for (const json::array& list : malformed)
        EXPECT_EQ(announce(list).code(), "invalid_devices") << json::serialize(list);
    // The lamp has to be announced and ready before the reverse control is sent. Otherwise that
    // refusal could be about the device instead of the direction.
    ASSERT_EQ(announce(devices).status, 200);
    // The phone controlling the desktop: there is nothing to relay to.
    const HttpAnswer reverse = client->post(connectionPath(id, "controls/"),
                                            json::object{{"endpoint_id", phone.endpoint},
                                                         {"command_id", "8e5d4c3b-2a19-4f8e-9d7c-6b5a49382716"},
                                                         {"device_id", kLamp},
                                                         {"action", "blackout"}},
                                            phone.token);
    EXPECT_EQ(reverse.status, 400);
    EXPECT_EQ(reverse.code(), "invalid_control");
}

// Who may do what on a connection: anonymous, an outsider, a third user who knows both parties,
// and the other party.
TEST_F(InteropConnections, ConnectionRoutesAnswerEachCallerAsItMay)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    const TestProgram carol = program("carol");
    const TestProgram outsider = program("outsider");
    befriend(alice, bob);
    befriend(alice, carol);
    befriend(bob, carol);
    // Stays undecided through the whole test, so that the decide route has a waiting invitation.
    // Each decision sent below is refused.
    const std::string pending = invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message"});
    const std::string id = connect(alice, bob, {"message", "file", "sync", "control"});
    // One UUID serves as command, device, asset, version and transport id. Apart from the message,
    // which takes it as a new command, the routes are expected to refuse it or find nothing under
    // it.
    const std::string command = "9f5d4c3b-2a19-4f8e-9d7c-6b5a49382716";
    struct Call {
        const char* what;
        std::string method;
        std::string path;
        // Builds the body for the program it names, so one row can serve all callers. It is empty
        // for routes that take no endpoint in the body, and the loop uses this to skip the
        // borrowed-endpoint check.
        std::function<json::object(const TestProgram&)> body;
        int otherParty; // the party that did not start it, naming its own endpoint
        // Needed by the decide row, where the roles are turned: Bob is the one who may decide, so
        // the party to be refused there is Alice.
        const TestProgram* other = nullptr; // Bob unless named
    };
    const auto own = [](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}}; };
    // The rows run from top to bottom on one connection, so their order counts. The message
    // precedes the ack, which still finds nothing offered to Bob, and close comes last because it
    // ends the connection the other rows need.
    const std::vector<Call> calls{
        {"list", "GET", "/api/v1/interop/connections/", nullptr, 200},
        {"decide", "POST", "/api/v1/interop/invitations/" + pending + "/decision/",
         [](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}, {"accept", true}}; }, 403, &alice},
        {"renew", "POST", connectionPath(id, "renew/"), own, 200},
        {"message", "POST", connectionPath(id, "messages/"),
         [&](const TestProgram& p) {
             return json::object{{"endpoint_id", p.endpoint}, {"command_id", command}, {"text", "hi"}};
         },
         201},
        {"ack", "POST", connectionPath(id, "commands/" + command + "/ack/"),
         [](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}, {"status", "success"}}; }, 404},
        {"state", "GET", connectionPath(id, "state/"), nullptr, 200},
        {"publish", "POST", connectionPath(id, "state/"),
         [](const TestProgram& p) {
             return json::object{{"endpoint_id", p.endpoint}, {"base_revision", 0}, {"epoch", 1},
                                 {"workspace_id", "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"},
                                 {"document", json::object{{"project", json::object{}}}}};
         },
         403},
        {"editor", "POST", connectionPath(id, "editor/"),
         [&](const TestProgram& p) {
             return json::object{{"endpoint_id", p.endpoint}, {"command_id", command}, {"base_revision", 0},
                                 {"epoch", 1}, {"new_editor_endpoint_id", alice.endpoint}};
         },
         403},
        {"file", "POST", connectionPath(id, "files/"),
         [&](const TestProgram& p) {
             return json::object{{"endpoint_id", p.endpoint}, {"command_id", command}, {"purpose", "open"},
                                 {"reference", json::object{}}};
         },
         400},
        {"control", "POST", connectionPath(id, "controls/"),
         [&](const TestProgram& p) {
             return json::object{{"endpoint_id", p.endpoint}, {"command_id", command}, {"device_id", command},
                                 {"action", "blackout"}};
         },
         400},
        {"devices", "POST", connectionPath(id, "devices/"),
         [](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}, {"devices", json::array{}}}; }, 403},
        {"pause", "POST", connectionPath(id, "pause/"),
         [](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}, {"paused", true}}; }, 200},
        {"reference", "GET", referencePath(id, command, command), nullptr, 404},
        {"transport", "GET", connectionPath(id, "transport/"), nullptr, 200},
        {"offer", "POST", connectionPath(id, "transport/offer/"),
         [&](const TestProgram& p) {
             return json::object{{"endpoint_id", p.endpoint}, {"command_id", command}, {"candidate_id", command},
                                 {"base_revision", 0}, {"epoch", 1}, {"workspace_id", command}};
         },
         403},
        {"verify", "POST", connectionPath(id, "transport/verify/"),
         [](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}, {"ticket", "made-up"}}; }, 403},
        {"route renewal", "POST", connectionPath(id, "transport/renew/"),
         [&](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}, {"transport_id", command}}; }, 410},
        {"fall back", "POST", connectionPath(id, "transport/fallback/"),
         [&](const TestProgram& p) { return json::object{{"endpoint_id", p.endpoint}, {"transport_id", command}}; }, 403},
        {"close", "DELETE", connectionPath(id), nullptr, 200},
    };
    for (const Call& call : calls) {
        // The caller supplies the token and the named program the endpoint in the body. Keeping
        // them apart makes it possible to send one party's token with the other's endpoint; a null
        // caller sends no token at all.
        const auto send = [&](const TestProgram* who, const TestProgram& named) {
            HttpCall request{call.method, call.path, call.body ? json::serialize(call.body(named)) : std::string("{}"),
                             "application/json", who ? who->token : std::string(), {}};
            // Other methods without a body builder, such as DELETE, keep the empty JSON object as
            // their body.
            if (call.method == "GET")
                request.body.clear();
            return client->send(request);
        };
        EXPECT_EQ(send(nullptr, bob).status, 401) << call.what;
        // Carol is a friend of both parties and still gets the same 404 as the outsider, so
        // knowing them does not reveal that the connection exists.
        for (const TestProgram* stranger : {&outsider, &carol}) {
            const HttpAnswer answer = send(stranger, *stranger);
            // The list route names no connection, so it answers anyone who is signed in. What has
            // to hold there is that the answer is empty for non-parties.
            if (call.path == "/api/v1/interop/connections/") {
                EXPECT_EQ(answer.object().at("results").as_array().size(), 0u) << call.what;
                continue;
            }
            EXPECT_EQ(answer.status, 404) << call.what << " by a non-party: " << answer.body;
        }
        if (call.body) {
            // A party naming the other party's endpoint.
            const HttpAnswer borrowed = send(&alice, bob);
            EXPECT_EQ(borrowed.status, 403) << call.what;
            EXPECT_EQ(borrowed.code(), "not_party") << call.what;
        }
        const TestProgram& other = call.other ? *call.other : bob;
        // Last in each row, because this call may succeed and change the connection. For close,
        // the refused callers must have had their turn while it was still open.
        EXPECT_EQ(send(&other, other).status, call.otherParty) << call.what << " by the other party";
    }
}

// Shortens the times so that expiry happens within a test: 1 s for an invitation, 1.5 s for a
// lease and a sweep every 50 ms. No sweeper is started here; each test decides when one runs.
class InteropExpiry : public InteropFixture {
protected:
    static ServiceConfig quick()
    {
        ServiceConfig config = TestServer::testConfig();
        config.interop.connectionLease = std::chrono::milliseconds(1500);
        config.interop.invitation = std::chrono::milliseconds(1000);
        config.interop.sweepPeriod = std::chrono::milliseconds(50);
        return config;
    }
    InteropExpiry() : InteropFixture(quick()) {}
};

// Lets the sweeper end an invitation that nobody touches, and checks that the record does not
// blame a lapsed lease.
TEST_F(InteropExpiry, AnUnansweredInvitationClosesForBoth)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const InteropSweeper sweeper(server->services());
    const std::string id = invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message"});
    ASSERT_TRUE(waitUntil([&] { return !events(alice, "connection.changed").empty(); }));
    const json::object ended = events(alice, "connection.changed")[0].at("payload").at("connection").as_object();
    EXPECT_EQ(ended.at("status"), "closed");
    // No lease ran out: nobody answered.
    EXPECT_EQ(ended.at("closed_reason"), "closed");
    EXPECT_FALSE(ended.contains("lapsed_endpoint_ids"));
    // Read without waiting, so Bob's event has to be there as soon as Alice's is.
    EXPECT_EQ(events(bob, "connection.changed").size(), 1u);
    const HttpAnswer late = decide(*client, bob.token, id, bob.endpoint, true);
    // The sweep has already closed the invitation, so the late decision meets a settled one and
    // gets 409. In the next test, where no sweep ran, the same decision gets 410.
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.code(), "invitation_decided");
}

TEST_F(InteropExpiry, ADecisionAfterTheInvitationRanOutEndsIt)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    // No sweep runs here: the decision itself finds the invitation over.
    const std::string id = invite(*client, alice.token, alice.endpoint, bob.endpoint, {"message"});
    // 100 ms past the invitation's 1000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const HttpAnswer late = decide(*client, bob.token, id, bob.endpoint, true);
    EXPECT_EQ(late.status, 410);
    EXPECT_EQ(late.code(), "invitation_expired");
    const json::object listed = client->get("/api/v1/interop/connections/", alice.token).object();
    EXPECT_EQ(listed.at("results").at(0).at("status"), "closed");
    // The late decision was refused, but it closed the invitation, and both sides are told of that
    // once.
    for (const TestProgram* side : {&alice, &bob})
        EXPECT_EQ(events(*side, "connection.changed").size(), 1u);
}

TEST_F(InteropExpiry, AConnectionEndsWhenOnePartyStopsRenewingAndBothHearWhose)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string id = connect(alice, bob, {"message"});
    const InteropSweeper sweeper(server->services());
    // Alice renews on and on; Bob's program is gone.
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    // Polls by renewing, so the loop that waits for the end is also what keeps Alice's lease
    // alive. The guard stops it if the connection never closes, and the ASSERT after it reports
    // that.
    while (!closed && std::chrono::steady_clock::now() - started < kHangGuard) {
        const HttpAnswer renewed =
            client->post(connectionPath(id, "renew/"), json::object{{"endpoint_id", alice.endpoint}}, alice.token);
        closed = renewed.code() == "connection_not_active";
        if (!closed) {
            EXPECT_EQ(renewed.status, 200);
            // 100 ms between renewals leaves Alice far inside her 1500 ms lease, even when a few
            // answers are slow.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(closed);
    // Not before Bob's lease of 1.5 s ran out, though Alice kept hers.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    for (const TestProgram* side : {&alice, &bob}) {
        const std::vector<json::object> changed = events(*side, "connection.changed");
        // The first event is the acceptance and the second the end, so the Alice's-side renewals
        // in between told nobody anything.
        ASSERT_EQ(changed.size(), 2u);
        const json::object& ended = changed[1].at("payload").at("connection").as_object();
        EXPECT_EQ(ended.at("status"), "closed");
        EXPECT_EQ(ended.at("closed_reason"), "lease_lapsed");
        EXPECT_EQ(ended.at("lapsed_endpoint_ids"), json::array{json::value(bob.endpoint)});
    }
    // The list says the same, and ending it again changes nothing.
    const json::array listed = client->get("/api/v1/interop/connections/", alice.token).object().at("results").as_array();
    EXPECT_EQ(listed.at(0).at("closed_reason"), "lease_lapsed");
    // Closing an ended connection still answers with its record and keeps the first reason.
    // Overwriting it with "closed" would lose whose lease ran out.
    EXPECT_EQ(client->del(connectionPath(id), alice.token).object().at("closed_reason"), "lease_lapsed");
    EXPECT_EQ(events(alice, "connection.changed").size(), 2u);
}

// The service itself was away (stopped, or frozen) for longer than a lease: nobody could renew
// meanwhile, so the time is not held against the parties. Back, the lease runs on from where it
// stood and lapses as any lease when nobody renews it.
TEST_F(InteropExpiry, TheServicesOwnAbsenceIsNotHeldAgainstTheLeases)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    connect(alice, bob, {"message"});
    // One sweep before the pause, so that the gap lies between two sweeps. The temporary sweeper
    // is gone at the end of the statement and cannot go on sweeping during the sleep.
    InteropSweeper(server->services()).sweep();
    // Nothing sweeps for twice the lease, as when the service is down.
    std::this_thread::sleep_for(2 * config.interop.connectionLease);
    const auto back = std::chrono::steady_clock::now();
    const InteropSweeper sweeper(server->services());
    // 300 ms leaves room for several sweeps at 50 ms each, but is well short of a lease, so an end
    // seen here would come from the pause being counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const json::array listed = client->get("/api/v1/interop/connections/", alice.token).object().at("results").as_array();
    EXPECT_EQ(listed.at(0).at("status"), "active");
    EXPECT_EQ(events(alice, "connection.changed").size(), 1u);

    // Still nobody renews: it ends a lease later, and says whose.
    ASSERT_TRUE(waitUntil([&] { return events(alice, "connection.changed").size() == 2u; }));
    // The lower bound is far beneath the full 1500 ms, because the lease goes on from where it
    // stood and part of it was used before the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(500));
    const json::object ended = events(alice, "connection.changed")[1].at("payload").at("connection").as_object();
    EXPECT_EQ(ended.at("closed_reason"), "lease_lapsed");
    // Neither party renewed or held a channel open, so both are named, unlike the case where Alice
    // kept renewing.
    EXPECT_EQ(ended.at("lapsed_endpoint_ids").as_array().size(), 2u);
}

// A party whose event channel answers could have answered for its connections: its lease runs
// from its channel's last sign of life, so one that was only cut off is still held when it is
// back. Once its channel is gone, the lease runs out as before.
class InteropChannelLease : public InteropFixture {
protected:
    // Must be longer than the silence a channel is allowed, 2000 ms below. Otherwise a lease could
    // run out between two signs of life on a healthy channel.
    static constexpr std::chrono::milliseconds kLease{4000};
    static ServiceConfig quick()
    {
        ServiceConfig config = TestServer::testConfig();
        config.interop.connectionLease = kLease;
        config.interop.presenceLapse = std::chrono::milliseconds(2000);
        config.interop.sweepPeriod = std::chrono::milliseconds(50);
        return config;
    }
    static FrontLimits pingedEverySecond()
    {
        FrontLimits limits = TestServer::testLimits();
        limits.channelSilence = std::chrono::milliseconds(2000);
        return limits;
    }
    InteropChannelLease() : InteropFixture(quick(), pingedEverySecond()) {}
};

// Opens a channel for each party and never renews, so whatever keeps the connection active has to
// come from the channels. Then one is dropped and the other kept.
TEST_F(InteropChannelLease, AnOpenChannelHoldsItsPartysLeaseAndItsEndLetsItRunOut)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    connect(alice, bob, {"message"});
    const InteropSweeper sweeper(server->services());
    // Held by pointer so that Bob's can be closed in the middle of the test while Alice's stays
    // open.
    auto aliceChannel = std::make_unique<TestChannel>(server->baseAddress(),
                                                      channelTarget(channelTicket(*client, alice.token, alice.endpoint)));
    auto bobChannel = std::make_unique<TestChannel>(server->baseAddress(),
                                                    channelTarget(channelTicket(*client, bob.token, bob.endpoint)));
    for (TestChannel* channel : {aliceChannel.get(), bobChannel.get()})
        ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));

    // Twice the lease without a renewal: the channels alone hold it.
    std::this_thread::sleep_for(2 * kLease);
    const auto status = [&] {
        return client->get("/api/v1/interop/connections/", alice.token).object().at("results").at(0).at("status");
    };
    EXPECT_EQ(status(), "active");

    // Bob's program is gone with its channel: his lease runs out, Alice's channel still holds hers.
    const auto gone = std::chrono::steady_clock::now();
    bobChannel.reset();
    ASSERT_TRUE(waitUntil([&] { return status() == "closed"; }));
    // The lease runs from the last sign of life, which may lie before the close by up to the
    // allowed silence: 4000 less 2000 ms leaves 2000, half the lease.
    EXPECT_GE(std::chrono::steady_clock::now() - gone, kLease / 2);
    const json::object ended = events(alice, "connection.changed").back().at("payload").at("connection").as_object();
    EXPECT_EQ(ended.at("closed_reason"), "lease_lapsed");
    EXPECT_EQ(ended.at("lapsed_endpoint_ids"), json::array{json::value(bob.endpoint)});
}

// A program that quits says so with its last heartbeat, and one that signs out goes with its
// sign-in: the peer hears at once that the device went and the connection ended, and the
// contacts no longer list it. Another sign-in of the same account keeps its program.
TEST_F(InteropConnections, AProgramThatQuitsOrSignsOutLeavesAtOnceAndItsPeerHears)
{
    const TestProgram alice = program("alice");
    const TestProgram bob = program("bob");
    befriend(alice, bob);
    const std::string quitting = connect(alice, bob, {"message", "sync"});
    const auto listedEndpoints = [&](const TestProgram& who) {
        std::vector<std::string> ids;
        const json::object listing = client->get("/api/v1/interop/endpoints/", who.token).object();
        for (const json::value& record : listing.at("results").as_array())
            ids.emplace_back(record.at("id").as_string());
        return ids;
    };
    // Gives the reason with which a connection ended for this peer, or an empty string if the peer
    // has heard of no end. Matching the id matters, because Alice has two connections in this
    // test.
    const auto endedFor = [&](const TestProgram& peer, const std::string& id) {
        for (const json::object& event : events(peer, "connection.changed")) {
            const json::object& connection = event.at("payload").at("connection").as_object();
            if (connection.at("id") == json::value(id) && connection.at("status") == "closed")
                return std::string(connection.at("closed_reason").as_string());
        }
        return std::string();
    };
    // Needs the endpoint and its offline state in the same event, since the peer may also have
    // received changes that show the endpoint online.
    const auto heardOffline = [&](const TestProgram& peer, const std::string& endpoint) {
        for (const json::object& event : events(peer, "endpoint.changed"))
            if (event.at("payload").at("endpoint").at("id") == json::value(endpoint)
                && event.at("payload").at("endpoint").at("online") == false)
                return true;
        return false;
    };

    // An ordinary heartbeat keeps an endpoint present; the state "closed" in this one turns it
    // into a goodbye.
    const HttpAnswer goodbye = client->post("/api/v1/interop/endpoints/" + bob.endpoint + "/heartbeat/",
                                            json::object{{"foreground", false}, {"state", "closed"}}, bob.token);
    EXPECT_EQ(goodbye.status, 200) << goodbye.body;
    EXPECT_EQ(endedFor(alice, quitting), "closed");
    EXPECT_TRUE(heardOffline(alice, bob.endpoint));
    EXPECT_TRUE(listedEndpoints(bob).empty());
    // An endpoint that said goodbye is gone and a plain heartbeat does not bring it back, unlike
    // one that had merely lapsed into offline. The program would have to register again.
    EXPECT_EQ(client->post("/api/v1/interop/endpoints/" + bob.endpoint + "/heartbeat/", json::object{}, bob.token).status,
              404);

    // Bob on two computers, each signed in on its own; one of them signs out.
    const TestProgram desk{bob.userId, signIn(*client, "bob", "password bob"), {}};
    const TestProgram laptop{bob.userId, signIn(*client, "bob", "password bob"), {}};
    TestProgram deskProgram = desk;
    deskProgram.endpoint = registerEndpoint(*client, desk.token);
    TestProgram laptopProgram = laptop;
    laptopProgram.endpoint = registerEndpoint(*client, laptop.token);
    const std::string signingOut = connect(alice, deskProgram, {"message"});
    // Signing out names no endpoint. The server has to find the one that was registered under this
    // token.
    ASSERT_EQ(client->post("/api/v1/auth/logout/", json::object{}, desk.token).status, 200);
    EXPECT_EQ(endedFor(alice, signingOut), "closed");
    EXPECT_TRUE(heardOffline(alice, deskProgram.endpoint));
    // Exactly the laptop is left: the desk's endpoint went with its sign-in, and the endpoint that
    // quit earlier has not come back.
    EXPECT_EQ(listedEndpoints(laptopProgram), std::vector<std::string>{laptopProgram.endpoint});
}

} // namespace
} // namespace orvane::server::test

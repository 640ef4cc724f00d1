// Endpoints of the interconnect: registration, the list, heartbeats, channel tickets and the
// catch-up of an endpoint's events.

#include "contract/Listing.h"
#include "contract/interop/InteropEndpoints.h"
#include "store/Store.h"
#include "support/InteropSupport.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::server::test {
namespace {

// Drives the interconnect's HTTP routes and checks the status codes and JSON they answer with.
// GoogleTest builds a new fixture for each test, so every test starts its own server and client. A
// test signs its accounts in first, passes the returned token with each request, and registers
// endpoints whose ids the later requests name. Two tests also take a lease on the server's store:
// one to make endpoints look long silent, the other to build records for viewers of its choice.
class InteropEndpoints : public ::testing::Test {
protected:
    // Adds the account already approved and signs it in at once; the returned string is the token
    // that requests carry. The account's id is written only when a pointer is given, and a manager
    // of 0 is the default for accounts that have none.
    std::string signedIn(const std::string& name, std::int64_t* id = nullptr, std::int64_t manager = 0,
                         const std::string& role = "member")
    {
        const std::int64_t user = server.addUser(TestUser(name, "password " + name, role, false, {}, "approved", manager));
        if (id)
            *id = user;
        return signIn(client, name, "password " + name);
    }

    // The client takes its address from the server, so the server has to stay declared first:
    // members are built in this order and destroyed in reverse.
    TestServer server;
    TestHttpClient client{server.baseAddress()};
};

TEST_F(InteropEndpoints, CapabilitiesNameTheProtocolsToAnyone)
{
    const json::object answer = client.get("/api/v1/interop/capabilities/").object();
    EXPECT_EQ(answer.at("protocol"), "interconnect1");
    EXPECT_EQ(answer.at("implemented"), true);
    // 2097152 is 2 * 1024 * 1024, that is 2 MiB.
    EXPECT_EQ(answer.at("max_snapshot_bytes"), 2097152);
    EXPECT_EQ(answer.at("resource_folders").at("protocol"), "interconnect-space1");
    EXPECT_EQ(answer.at("transport").at("protocol"), "lan-sync1");
    EXPECT_EQ(answer.at("authenticated"), false);
    // The same path with a token turns the flag to true, while the request above had no token and
    // was still answered.
    EXPECT_EQ(client.get("/api/v1/interop/capabilities/", signedIn("alice")).object().at("authenticated"), true);
}

TEST_F(InteropEndpoints, ARegisteredEndpointIsListedOnlineToItsOwnerOnly)
{
    std::int64_t aliceId = 0;
    const std::string alice = signedIn("alice", &aliceId);
    const std::string bob = signedIn("bob");
    const HttpAnswer registered = client.post("/api/v1/interop/endpoints/", endpointRegistration(), alice);
    // A fatal check, because everything after it reads fields out of the body; the body is printed
    // to show why a registration was refused.
    ASSERT_EQ(registered.status, 201) << registered.body;
    const json::object record = registered.object();
    const std::string id(record.at("id").as_string());
    EXPECT_TRUE(isCanonicalUuid(id));
    EXPECT_EQ(record.at("label"), "Orvane · test-host");
    EXPECT_EQ(record.at("client"), "orvane-qt");
    EXPECT_EQ(record.at("online"), true);
    EXPECT_EQ(record.at("connectable"), true);
    EXPECT_EQ(record.at("capabilities").at("sync"), true);
    EXPECT_EQ(record.at("user_id"), aliceId);
    // The same id is sent twice in different types: user_id as a number and member_id as its
    // decimal text, for instance 7 and "7".
    EXPECT_EQ(record.at("member_id"), json::value(std::to_string(aliceId)));
    // Bob's endpoint must exist before Alice reads her list; otherwise the count of one would hold
    // even if the list ignored the owner.
    registerEndpoint(client, bob);

    const json::array listed = client.get("/api/v1/interop/endpoints/", alice).object().at("results").as_array();
    ASSERT_EQ(listed.size(), 1u);
    // Compares the whole object, so the list has to give each field exactly as the registration
    // answered it.
    EXPECT_EQ(listed[0], record);
    EXPECT_EQ(client.get("/api/v1/interop/endpoints/").status, 401);
}

// The program names an endpoint by its client when the record has no label.
TEST_F(InteropEndpoints, AnEndpointRegisteredWithoutALabelIsListedWithoutOne)
{
    const std::string alice = signedIn("alice");
    for (const json::value& label : {json::value(nullptr), json::value("")}) {
        SCOPED_TRACE(json::serialize(label));
        json::object body = endpointRegistration("tavimo");
        // Null only marks the case where the key is left out altogether; it is never sent as a
        // null value. The other case sends an empty string, and both must give a record with no
        // label key.
        if (label.is_null())
            body.erase("label");
        else
            body["label"] = label;
        const HttpAnswer registered = client.post("/api/v1/interop/endpoints/", body, alice);
        ASSERT_EQ(registered.status, 201) << registered.body;
        EXPECT_FALSE(registered.object().contains("label"));
        EXPECT_EQ(registered.object().at("client"), "tavimo");
    }
    const json::object listing = client.get("/api/v1/interop/endpoints/", alice).object();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(listing.at("results").as_array().empty());
    for (const json::value& listed : listing.at("results").as_array())
        EXPECT_FALSE(listed.as_object().contains("label")) << json::serialize(listed);
}

TEST_F(InteropEndpoints, IncompleteRegistrationsAreRefused)
{
    const std::string alice = signedIn("alice");
    // Both helpers start from the default registration and change one key, so a refusal can be put
    // down to that key alone.
    const auto without = [](const char* key) {
        json::object body = endpointRegistration();
        body.erase(key);
        return body;
    };
    const auto with = [](const char* key, json::value value) {
        json::object body = endpointRegistration();
        body[key] = std::move(value);
        return body;
    };
    const std::vector<std::pair<const char*, json::object>> cases{
        {"no client", without("client")},
        {"client not a word", with("client", "Orvane Qt")},
        {"no capabilities", without("capabilities")},
        {"capabilities not an object", with("capabilities", json::array{"message"})},
        {"capabilities too big", with("capabilities", json::object{{"x", std::string(5000, 'x')}})},
        {"label not a text", with("label", 7)},
        {"device not an object", with("device", "linux")},
    };
    for (const auto& [what, body] : cases) {
        const HttpAnswer answer = client.post("/api/v1/interop/endpoints/", body, alice);
        EXPECT_EQ(answer.status, 400) << what;
        EXPECT_EQ(answer.code(), "invalid_endpoint") << what;
    }
    // A refusal must also leave nothing stored, which the status codes alone would not show.
    EXPECT_EQ(client.get("/api/v1/interop/endpoints/", alice).object().at("results").as_array().size(), 0u);
}

TEST_F(InteropEndpoints, TheSameRunRegisteringAgainReplacesItsEndpoint)
{
    const std::string alice = signedIn("alice");
    // The fixed UUID makes both registrations carry an identical body; the server still has to
    // give the second a new id and drop the first.
    const json::object body = endpointRegistration("orvane-qt", "3f1c2b7e-8d4a-4f4e-9a51-0c2d3e4f5a6b");
    const std::string first(client.post("/api/v1/interop/endpoints/", body, alice).object().at("id").as_string());
    const std::string second(client.post("/api/v1/interop/endpoints/", body, alice).object().at("id").as_string());
    EXPECT_NE(first, second);
    const json::array listed = client.get("/api/v1/interop/endpoints/", alice).object().at("results").as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("id"), json::value(second));
    // The program hears 404 and registers anew.
    EXPECT_EQ(client.post("/api/v1/interop/endpoints/" + first + "/heartbeat/", json::object{}, alice).status, 404);
}

// A run of the program that went without a word (killed, crashed) is replaced by the next run on
// the same computer once it is offline, so the contacts list each computer once; a run still
// online is kept, as is one on another computer.
TEST_F(InteropEndpoints, AnEarlierRunOnTheSameComputerIsReplacedOnceItIsOffline)
{
    const std::string alice = signedIn("alice");
    // Of the values set here, only the label varies between registrations.
    const auto registered = [&](const std::string& label) {
        json::object body = endpointRegistration("orvane-qt", {});
        body["label"] = label;
        return std::string(client.post("/api/v1/interop/endpoints/", body, alice).object().at("id").as_string());
    };
    const auto listed = [&] {
        std::vector<std::string> ids;
        const json::object listing = client.get("/api/v1/interop/endpoints/", alice).object();
        for (const json::value& record : listing.at("results").as_array())
            ids.emplace_back(record.at("id").as_string());
        return ids;
    };
    const std::string crashed = registered("Orvane · desk");
    const std::string elsewhere = registered("Orvane · laptop");
    {
        // Last heard of long ago.
        Store::Lease lease = server.store().connection();
        // Both endpoints are made offline, so that the laptop's surviving shows that being offline
        // is not enough to be replaced.
        for (const std::string& id : {crashed, elsewhere})
            lease->exec("UPDATE interop_endpoints SET last_seen_at = 1, channel_seen_at = 0, online = 0 WHERE id = ?", {id});
    }
    const std::string running = registered("Orvane · desk");
    const std::string beside = registered("Orvane · desk");
    // Four were registered and three remain: the first desk endpoint was offline when the second
    // desk one arrived and gave way to it, while that second one was still online when the third
    // came, so both stay.
    std::vector<std::string> expected{elsewhere, running, beside};
    std::vector<std::string> ids = listed();
    // Sorting both sides keeps the order of the list out of the comparison.
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}

TEST_F(InteropEndpoints, HeartbeatsAndTicketsAreForOwnEndpointsOnly)
{
    const std::string alice = signedIn("alice");
    const std::string bob = signedIn("bob");
    const std::string own = registerEndpoint(client, alice);
    const std::string other = registerEndpoint(client, bob);
    const json::object beat{{"foreground", true}, {"state", "open"}};
    EXPECT_EQ(client.post("/api/v1/interop/endpoints/" + own + "/heartbeat/", beat, alice).object().at("ok"), true);
    EXPECT_EQ(client.post("/api/v1/interop/endpoints/" + other + "/heartbeat/", beat, alice).status, 404);
    // An id that is no UUID gets the same 404 as another account's endpoint, so the answer does
    // not tell the two apart.
    EXPECT_EQ(client.post("/api/v1/interop/endpoints/not-an-id/heartbeat/", beat, alice).status, 404);

    const HttpAnswer ticket = client.post("/api/v1/interop/tickets/", json::object{{"endpoint_id", own}}, alice);
    ASSERT_EQ(ticket.status, 201);
    EXPECT_EQ(ticket.object().at("ws_path"), "/ws/v1/interop/");
    // Both bounds are inclusive, and a failure prints the length.
    const std::size_t length = ticket.object().at("ticket").as_string().size();
    EXPECT_TRUE(length >= 32 && length <= 512) << length;
    EXPECT_EQ(client.post("/api/v1/interop/tickets/", json::object{{"endpoint_id", other}}, alice).status, 404);
    EXPECT_EQ(client.get("/api/v1/interop/endpoints/" + other + "/events/?after_seq=0&limit=100", alice).status, 404);
}

TEST_F(InteropEndpoints, EventsArePagedAfterACursor)
{
    const std::string alice = signedIn("alice");
    const std::string first = registerEndpoint(client, alice);
    // Every later endpoint of the same account is announced to the first.
    for (int i = 0; i < 5; ++i)
        registerEndpoint(client, alice);
    const std::string events = "/api/v1/interop/endpoints/" + first + "/events/";
    std::vector<std::string> seen;
    std::string cursor = "0";
    // With a limit of 2 the pages hold 1 and 2, then 3 and 4, then 5, and the cursor moves from
    // "0" to "2", "4" and "5". The bound of ten pages ends the loop should the server keep
    // reporting more.
    for (int page = 0; page < 10; ++page) {
        const json::object answer = client.get(events + "?after_seq=" + cursor + "&limit=2", alice).object();
        for (const json::value& event : answer.at("results").as_array()) {
            EXPECT_EQ(event.at("type"), "endpoint.changed");
            seen.emplace_back(event.at("seq").as_string());
        }
        cursor = std::string(answer.at("next_seq").as_string());
        if (!answer.at("more").as_bool())
            break;
    }
    // Comparing the full sequence catches a skipped, repeated or reordered event at a page border.
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(cursor, "5");

    // A cursor the log never reached is answered with a fresh start.
    const HttpAnswer ahead = client.get(events + "?after_seq=9&limit=100", alice);
    EXPECT_EQ(ahead.status, 410);
    EXPECT_EQ(ahead.code(), "resync_required");
    EXPECT_EQ(ahead.object().at("fresh_cursor"), "5");
    // A cursor has to be plain decimal digits: "0" was accepted above, but a sign, a leading zero,
    // a letter or a fraction is a bad request rather than a resync.
    for (const char* bad : {"-1", "01", "x", "1.5"})
        EXPECT_EQ(client.get(events + "?after_seq=" + bad + "&limit=100", alice).status, 400) << bad;
}

TEST_F(InteropEndpoints, RecordsTellWhoMayInvite)
{
    std::int64_t lead = 0;
    std::int64_t mate = 0;
    std::int64_t stranger = 0;
    std::int64_t friendId = 0;
    // Signed in before mate because its id is needed as mate's manager; its token is not used.
    signedIn("lead", &lead, 0, "moderator");
    const std::string mateToken = signedIn("mate", &mate, lead);
    signedIn("stranger", &stranger);
    const std::string friendToken = signedIn("friend", &friendId);
    registerEndpoint(client, mateToken);
    ASSERT_TRUE(befriend(client, friendToken, mateToken, mate));
    Store::Lease lease = server.store().connection();
    const struct {
        const char* who;
        std::int64_t viewer;
        bool connectable;
    } cases[] = {{"owner", mate, true}, {"manager", lead, true}, {"friend", friendId, true}, {"stranger", stranger, false}};
    for (const auto& c : cases) {
        // Calls the record builder directly, since the list route gives an account only its own
        // endpoints. The owner is mate in each case and only the viewer changes: even the stranger
        // gets the record and sees it online, but with connectable false.
        const json::array records = interopEndpointRecords(*lease, server.services(), mate, c.viewer);
        ASSERT_EQ(records.size(), 1u) << c.who;
        EXPECT_EQ(records[0].at("online"), true) << c.who;
        EXPECT_EQ(records[0].at("connectable"), c.connectable) << c.who;
    }
}

} // namespace
} // namespace orvane::server::test

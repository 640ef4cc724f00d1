// The shared project of a connection: publication and fetch, the editor's hand-over, and the LAN
// broker (candidates, routes, single-use tickets, verification, renewal, expiry, fall back).

#include "contract/Listing.h"
#include "contract/interop/InteropEndpoints.h"
#include "contract/interop/InteropSweeper.h"
#include "support/InteropFixture.h"
#include "support/TestChannel.h"

namespace orvane::server::test {
namespace {

// Drives the interop endpoints as two connected programs, Alice who edits and Bob who views, and
// checks the answers, error codes and events that each side gets. State is addressed by a base
// revision and an epoch: an accepted publication raises the revision by one, and a hand-over
// raises the epoch. The fixtures build on each other: InteropSync makes the connection, InteropLan
// adds calls for the direct route, and InteropLanExpiry shortens that route's life. A LAN test
// goes through a fixed order: Bob advertises, Alice publishes, Alice offers, Bob verifies, and
// Alice's fall back returns the project to the relay.
constexpr const char* kWorkspace = "5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f";

// Each test starts with a fresh connection at revision 0 and epoch 1 with Alice as the editor, so
// the literal numbers in the tests count from there.
class InteropSync : public InteropFixture {
protected:
    // The configuration passes through so that a derived fixture can change the timings before the
    // server is built.
    explicit InteropSync(ServiceConfig configIn = TestServer::testConfig()) : InteropFixture(std::move(configIn)) {}

    void SetUp() override
    {
        // The derived LAN fixtures don't override this, so their tests begin with the same two
        // programs and the same connection.
        alice = program("alice");
        bob = program("bob");
        befriend(alice, bob);
        // "remote": the inviting side edits.
        id = connect(alice, bob, {"message", "file", "sync"}, "remote");
    }

    // Builds the full body of a publication, so a test can take a fitting one and spoil a single
    // member. The command_id is the same in each of them. Tests that publish twice therefore
    // expect the second call to be judged by its own base, epoch and document, not answered as a
    // repeat of the first.
    json::object publication(const TestProgram& from, std::int64_t base, std::int64_t epoch, json::value document,
                             json::array references = {})
    {
        return json::object{{"endpoint_id", from.endpoint},
                            {"command_id", "0e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                            {"base_revision", base},
                            {"epoch", epoch},
                            {"workspace_id", kWorkspace},
                            {"document", std::move(document)},
                            {"references", std::move(references)}};
    }
    // Sends the body as given under the sender's own token. The endpoint_id inside comes from
    // whoever built the body, so both must name the same program for an ordinary publication.
    HttpAnswer publish(const TestProgram& from, const json::object& body)
    {
        return client->post(connectionPath(id, "state/"), body, from.token);
    }
    // A small valid document. Only the name varies, which is enough to tell by comparison which
    // publication a fetch returned.
    static json::object project(const std::string& name)
    {
        return json::object{{"project", json::object{{"name", name}, {"lamps", json::array{1, 2, 3}}}}};
    }

    TestProgram alice;
    TestProgram bob;
    // The connection's id, set in SetUp; the helpers build their paths from it.
    std::string id;
};

TEST_F(InteropSync, TheEditorPublishesAndTheViewerFetches)
{
    // A connection without a publication still answers with a state. Its revision 0 is the base
    // that the first publication must name.
    const json::object empty = client->get(connectionPath(id, "state/"), bob.token).object();
    EXPECT_EQ(empty.at("revision"), 0);
    EXPECT_EQ(empty.at("editor_endpoint_id"), json::value(alice.endpoint));

    // The bytes are stored under Alice's account, and the connection is named as well. Bob later
    // reads them through the connection's own reference path with his own token.
    const auto media = addVersion(alice.userId, "sound bytes", id);
    const HttpAnswer published = publish(alice, publication(alice, 0, 1, project("one"), {referenceTo(media, "material")}));
    ASSERT_EQ(published.status, 200) << published.body;
    EXPECT_EQ(published.object().at("revision"), 1);
    EXPECT_EQ(published.object().at("epoch"), 1);
    // The publisher already holds the document, so the answer leaves it out and returns just the
    // new position.
    EXPECT_FALSE(published.object().contains("document"));
    // The events helper returns what has arrived so far without using it up, so the counts in
    // these tests are totals. Only the viewer is told of a publication.
    const std::vector<json::object> told = events(bob, "state.changed");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at("payload").at("revision"), 1);
    EXPECT_TRUE(events(alice, "state.changed").empty());

    const json::object state = client->get(connectionPath(id, "state/"), bob.token).object();
    EXPECT_EQ(state.at("revision"), 1);
    EXPECT_EQ(state.at("workspace_id"), kWorkspace);
    EXPECT_EQ(state.at("document"), project("one"));
    const json::object& reference = state.at("references").at(0).as_object();
    EXPECT_EQ(reference.at("original_url"), json::value(referencePath(id, media.first, media.second)));
    // The size is that of the stored content: "sound bytes" is 5 + 1 + 5 = 11 bytes.
    EXPECT_EQ(reference.at("byte_size"), 11);
    EXPECT_EQ(client->get(std::string(reference.at("original_url").as_string()), bob.token).body, "sound bytes");

    // Bob shows it and says so: Alice hears, and only then calls her edit synced.
    const auto acknowledge = [&](const TestProgram& who, std::int64_t revision) {
        return client->post(connectionPath(id, "state/ack/"),
                            json::object{{"endpoint_id", who.endpoint}, {"revision", revision}}, who.token);
    };
    EXPECT_EQ(acknowledge(bob, 1).status, 204);
    const std::vector<json::object> acknowledged = events(alice, "state.acknowledged");
    ASSERT_EQ(acknowledged.size(), 1u);
    EXPECT_EQ(acknowledged[0].at("payload").at("revision"), 1);
    EXPECT_EQ(acknowledged[0].at("connection_id"), json::value(id));
    // Nobody acknowledges a revision that was never published, nor the editor its own.
    EXPECT_EQ(acknowledge(bob, 2).code(), "invalid_revision");
    // Revision 0 is what an empty state reports, but it stands for no publication, so there is
    // nothing to acknowledge.
    EXPECT_EQ(acknowledge(bob, 0).code(), "invalid_revision");
    EXPECT_EQ(acknowledge(alice, 1).code(), "is_editor");
    // The total is still one, so the three refused acknowledgements told the editor nothing.
    EXPECT_EQ(events(alice, "state.acknowledged").size(), 1u);
}

TEST_F(InteropSync, PublicationsThatDoNotFitAreRefused)
{
    // This puts the connection at revision 1, epoch 1. A publication with base 1 and epoch 1 would
    // now fit, and the cases below depart from that.
    ASSERT_EQ(publish(alice, publication(alice, 0, 1, project("one"))).status, 200);
    json::object badWorkspace = publication(alice, 1, 1, project("two"));
    badWorkspace["workspace_id"] = "not-a-workspace";
    // The contents differ ("0" to "64"), and all belong to Alice, so the number of references is
    // what gets this publication refused.
    json::array tooMany;
    for (int i = 0; i < 65; ++i)
        tooMany.push_back(referenceTo(addVersion(alice.userId, std::to_string(i))));
    // Each case spoils one thing in a fitting publication, so the expected code points to one
    // rule. The sender is held by reference, which works because the fixture's programs outlive
    // the table. For the size case, the 2 MiB text alone reaches the limit and the 14 characters
    // of JSON around it go over.
    const struct {
        const char* what;
        const TestProgram& from;
        json::object body;
        int status;
        const char* code;
    } cases[] = {
        {"the viewer", bob, publication(bob, 1, 1, project("two")), 403, "not_editor"},
        {"another epoch", alice, publication(alice, 1, 2, project("two")), 409, "epoch_conflict"},
        {"an old base", alice, publication(alice, 0, 1, project("two")), 409, "revision_conflict"},
        {"over the size", alice, publication(alice, 1, 1, json::object{{"project", std::string(2 * 1024 * 1024, 'x')}}),
         413, "snapshot_too_large"},
        {"no document", alice, publication(alice, 1, 1, "text"), 400, "invalid_state"},
        {"a bad workspace", alice, badWorkspace, 400, "invalid_state"},
        {"a file nobody may pass", alice,
         publication(alice, 1, 1, project("two"), {referenceTo(addVersion(account("carol"), "carol's"))}), 400,
         "invalid_reference"},
        {"65 references", alice, publication(alice, 1, 1, project("two"), tooMany), 400, "invalid_state"},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = publish(c.from, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.code(), c.code) << c.what;
    }
    // None of the eight refusals moved the revision, which is also why base 1 still fits in the
    // publication that follows.
    EXPECT_EQ(client->get(connectionPath(id, "state/"), bob.token).object().at("revision"), 1);
    // The largest document that fits passes.
    const std::string padding(2 * 1024 * 1024 - std::string(R"({"project":""})").size(), 'x');
    EXPECT_EQ(publish(alice, publication(alice, 1, 1, json::object{{"project", padding}})).status, 200);
}

// The document is measured and kept as the editor wrote it: numbers that another writer spells
// longer ("5E-1" for 0.5) push it neither over the limit nor into another form on the viewer's side.
TEST_F(InteropSync, ADocumentIsMeasuredAndKeptAsTheEditorWroteIt)
{
    ASSERT_EQ(publish(alice, publication(alice, 0, 1, project("one"))).status, 200);
    // Returns a document of exactly the given number of bytes. The numbers take 3 + 399,999 * 4 =
    // 1,599,999 bytes and the frame 34, so for 2 MiB the padding is 497,119. A size below
    // 1,600,033 would wrap the unsigned subtraction and ask for an enormous string.
    const auto documentOf = [](std::size_t bytes) {
        std::string numbers;
        for (int i = 0; i < 400000; ++i)
            numbers += i == 0 ? "0.5" : ",0.5";
        const std::string frame = R"({"project":{"pad":"","values":[]}})";
        return R"({"project":{"pad":")" + std::string(bytes - frame.size() - numbers.size(), 'x') + R"(","values":[)"
            + numbers + "]}}";
    };
    // Writes the body as text, because passing the document through a JSON value would respell its
    // numbers before they left the client. The other members are serialized without a document,
    // and substr(1) drops their opening brace so that they can follow the document inside one
    // object.
    const auto publishText = [&](std::int64_t base, const std::string& document) {
        json::object rest = publication(alice, base, 1, json::object{});
        rest.erase("document");
        const std::string others = json::serialize(rest);
        HttpCall call;
        call.method = "POST";
        call.target = connectionPath(id, "state/");
        call.body = R"({"document":)" + document + "," + others.substr(1);
        call.token = alice.token;
        return client->send(call);
    };
    const std::string largest = documentOf(2 * 1024 * 1024);
    // Checks the premise of the test: written anew, each of the 400,000 numbers gains a character
    // and the document would pass the limit. Without that growth, the test could not tell
    // measuring the original text from measuring a rewritten one.
    ASSERT_GT(json::serialize(json::parse(largest)).size(), largest.size());
    const HttpAnswer stored = publishText(1, largest);
    ASSERT_EQ(stored.status, 200) << stored.body;
    const HttpAnswer fetched = client->get(connectionPath(id, "state/"), bob.token);
    ASSERT_EQ(fetched.status, 200);
    // Compares raw bytes, since comparing parsed values would hide a respelling. This also fixes
    // the document as the last member of the answer.
    EXPECT_TRUE(fetched.body.ends_with(R"(,"document":)" + largest + "}"));
    EXPECT_EQ(fetched.object().at("revision"), 2);
    // One byte more than the limit, on the current base 2, so the size is the only thing wrong.
    const HttpAnswer over = publishText(2, documentOf(2 * 1024 * 1024 + 1));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.code(), "snapshot_too_large");
}

// An editor whose project grew too large for a state stops live sync with a pause that says so;
// the viewer reads why in the connection's record, until the editor resumes.
TEST_F(InteropSync, APauseForAProjectTooLargeSaysWhy)
{
    // Takes the body by value because it adds the caller's endpoint to it; the table of refused
    // bodies below stays unchanged.
    const auto pause = [&](const TestProgram& who, json::object body) {
        body["endpoint_id"] = who.endpoint;
        return client->post(connectionPath(id, "pause/"), body, who.token);
    };
    const HttpAnswer stopped = pause(alice, {{"paused", true}, {"reason", "snapshot_too_large"}});
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.object().at("paused_endpoint_ids"), json::array{json::value(alice.endpoint)});
    const json::object listed =
        client->get("/api/v1/interop/connections/", bob.token).object().at("results").as_array().at(0).as_object();
    // Reasons are keyed by the endpoint that paused, so two paused parties can be told apart. The
    // extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(listed.at("pause_reasons"), (json::object{{alice.endpoint, "snapshot_too_large"}}));
    EXPECT_EQ(events(bob, "connection.changed").back().at("payload").at("connection").at("pause_reasons"),
              (json::object{{alice.endpoint, "snapshot_too_large"}}));
    // The user's own pause of the other party says no reason.
    ASSERT_EQ(pause(bob, {{"paused", true}}).status, 200);
    // Alice is already paused, and pausing again with the same reason is accepted. Bob's pause
    // adds no entry to the reasons, not even an empty one.
    const json::object both = pause(alice, {{"paused", true}, {"reason", "snapshot_too_large"}}).object();
    EXPECT_EQ(both.at("pause_reasons"), (json::object{{alice.endpoint, "snapshot_too_large"}}));

    // A reason must be one of the known texts and may only go with a pause. These bodies are
    // refused as a whole, so Alice stays paused with her earlier reason.
    const struct {
        const char* what;
        json::object body;
    } refused[] = {
        {"an unknown reason", {{"paused", true}, {"reason", "tired"}}},
        {"a reason that is no text", {{"paused", true}, {"reason", 1}}},
        {"a reason for a resume", {{"paused", false}, {"reason", "snapshot_too_large"}}},
    };
    for (const auto& c : refused) {
        const HttpAnswer answer = pause(alice, c.body);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.code(), "invalid_pause") << c.what;
    }
    // Resuming lifts only the caller's own pause, so Bob's remains. With no reason left, the
    // member is missing from the answer instead of being an empty object.
    const json::object resumed = pause(alice, {{"paused", false}}).object();
    EXPECT_EQ(resumed.at("paused_endpoint_ids"), json::array{json::value(bob.endpoint)});
    EXPECT_FALSE(resumed.contains("pause_reasons"));
}

TEST_F(InteropSync, EditingHandsOverToThePeer)
{
    ASSERT_EQ(publish(alice, publication(alice, 0, 1, project("one"))).status, 200);
    // The hand-over names the revision and epoch that the editor believes to be current, so one
    // based on an outdated state is refused just as a publication is.
    const auto handOver = [&](const TestProgram& from, const std::string& to, std::int64_t base, std::int64_t epoch) {
        return client->post(connectionPath(id, "editor/"),
                            json::object{{"endpoint_id", from.endpoint},
                                         {"command_id", "1e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                                         {"base_revision", base},
                                         {"epoch", epoch},
                                         {"new_editor_endpoint_id", to}},
                            from.token);
    };
    // In turn: only the editor can hand over, the new editor must be the other party, and the base
    // must be the current revision. None of these refusals changes the epoch, so the next call
    // still fits with epoch 1.
    EXPECT_EQ(handOver(bob, alice.endpoint, 1, 1).code(), "not_editor");
    EXPECT_EQ(handOver(alice, alice.endpoint, 1, 1).code(), "invalid_editor");
    EXPECT_EQ(handOver(alice, bob.endpoint, 0, 1).code(), "revision_conflict");
    const HttpAnswer handed = handOver(alice, bob.endpoint, 1, 1);
    ASSERT_EQ(handed.status, 200) << handed.body;
    EXPECT_EQ(handed.object().at("editor_endpoint_id"), json::value(bob.endpoint));
    EXPECT_EQ(handed.object().at("epoch"), 2);
    // Both sides need the new epoch, because a publication under the old one no longer fits. It
    // arrives in the hand-over's own event and in the updated connection record.
    for (const TestProgram* side : {&alice, &bob}) {
        const std::vector<json::object> changed = events(*side, "editor.changed");
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].at("payload"), (json::object{{"editor_endpoint_id", bob.endpoint}, {"epoch", 2}}));
        EXPECT_EQ(events(*side, "connection.changed").back().at("payload").at("connection").at("epoch"), 2);
    }
    // Alice uses the right base and the new epoch, so her lost role is the only reason for the
    // refusal.
    EXPECT_EQ(publish(alice, publication(alice, 1, 2, project("late"))).code(), "not_editor");
    // The hand-over changes the epoch but not the revision, so Bob builds on Alice's revision 1
    // and reaches 2.
    EXPECT_EQ(publish(bob, publication(bob, 1, 2, project("two"))).object().at("revision"), 2);
}

// A pause belongs to the party, whichever side edits: it outlasts a hand-over of the editing.
TEST_F(InteropSync, APauseStaysWithItsPartyAcrossAHandOver)
{
    const auto pause = [&](const TestProgram& who, bool paused) {
        return client->post(connectionPath(id, "pause/"), json::object{{"endpoint_id", who.endpoint}, {"paused", paused}},
                            who.token);
    };
    ASSERT_EQ(publish(alice, publication(alice, 0, 1, project("one"))).status, 200);
    // Bob pauses while he is still the viewer. The hand-over to him is accepted all the same, and
    // his endpoint must still be listed as paused afterwards.
    ASSERT_EQ(pause(bob, true).status, 200);
    const HttpAnswer handed = client->post(connectionPath(id, "editor/"),
                                           json::object{{"endpoint_id", alice.endpoint},
                                                        {"command_id", "1e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                                                        {"base_revision", 1},
                                                        {"epoch", 1},
                                                        {"new_editor_endpoint_id", bob.endpoint}},
                                           alice.token);
    ASSERT_EQ(handed.status, 200) << handed.body;
    EXPECT_EQ(handed.object().at("paused_endpoint_ids"), json::array{json::value(bob.endpoint)});
    const json::array listed = client->get("/api/v1/interop/connections/", alice.token).object().at("results").as_array();
    EXPECT_EQ(listed.at(0).at("paused_endpoint_ids"), json::array{json::value(bob.endpoint)});
    // The paused side, now the editor, resumes; the state kept the one revision.
    EXPECT_EQ(pause(bob, false).object().at("paused_endpoint_ids"), json::array{});
    EXPECT_EQ(client->get(connectionPath(id, "state/"), alice.token).object().at("revision"), 1);
}

// --- The LAN broker ---------------------------------------------------------------------------

json::object candidate(const std::string& address, int port, char fingerprint = 'a')
{
    // A SHA-256 value is 32 bytes, or 64 hex digits. One repeated character gives the right
    // length, so passing 'A' tests the letter case alone.
    return json::object{{"address", address}, {"port", port}, {"certificate_sha256", std::string(64, fingerprint)}};
}

// Adds one call for each step of the direct route. The helpers send epoch 1 throughout, so they
// fit only as long as the editing has not been handed over.
class InteropLan : public InteropSync {
protected:
    explicit InteropLan(ServiceConfig configIn = TestServer::testConfig()) : InteropSync(std::move(configIn)) {}

    // Candidates belong to the endpoint and not to a connection, so the path carries the
    // endpoint's id. The list sent is the complete one.
    HttpAnswer advertise(const TestProgram& who, const json::array& candidates)
    {
        return client->post("/api/v1/interop/endpoints/" + who.endpoint + "/lan/", json::object{{"candidates", candidates}},
                            who.token);
    }
    json::object negotiate(const TestProgram& who)
    {
        return client->get(connectionPath(id, "transport/"), who.token).object();
    }
    // The default base 1 suits a connection with a single publication. A candidate is named by the
    // id that negotiate returned, so the peer must have advertised before.
    HttpAnswer offer(const TestProgram& who, const std::string& candidateId, std::int64_t base = 1)
    {
        return client->post(connectionPath(id, "transport/offer/"),
                            json::object{{"endpoint_id", who.endpoint},
                                         {"command_id", "2e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                                         {"candidate_id", candidateId},
                                         {"base_revision", base},
                                         {"epoch", 1},
                                         {"workspace_id", kWorkspace}},
                            who.token);
    }
    HttpAnswer verify(const TestProgram& who, const std::string& ticket)
    {
        return client->post(connectionPath(id, "transport/verify/"),
                            json::object{{"endpoint_id", who.endpoint}, {"ticket", ticket}}, who.token);
    }
    HttpAnswer renew(const TestProgram& who, const std::string& transport)
    {
        return client->post(connectionPath(id, "transport/renew/"),
                            json::object{{"endpoint_id", who.endpoint}, {"transport_id", transport}, {"epoch", 1},
                                         {"workspace_id", kWorkspace}},
                            who.token);
    }
    // A fall back is a publication that also names the route it ends. The base is the revision the
    // relay held when the route began, because the relay's own revision stands still while the
    // project travels directly.
    HttpAnswer fallback(const TestProgram& who, const std::string& transport, std::int64_t base)
    {
        json::object body = publication(who, base, 1, project("from the LAN"));
        body["transport_id"] = transport;
        body["stream_seq"] = 7;
        return client->post(connectionPath(id, "transport/fallback/"), body, who.token);
    }
    // Bob listens, Alice edits and publishes; Alice's offer of Bob's first candidate.
    json::object offered()
    {
        // The checks here are EXPECT because GoogleTest's ASSERT macros return without a value and
        // don't compile in a function that returns one. The publication starts from base 0, so a
        // test can call this once, before it publishes anything itself.
        EXPECT_EQ(advertise(bob, {candidate("192.168.1.20", 40001)}).status, 204);
        EXPECT_EQ(publish(alice, publication(alice, 0, 1, project("one"))).status, 200);
        const std::string candidateId(negotiate(alice).at("candidates").at(0).at("id").as_string());
        const HttpAnswer answer = offer(alice, candidateId);
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.object();
    }
};

TEST_F(InteropLan, CandidatesAreCheckedAndListedToThePeer)
{
    const struct {
        const char* what;
        json::array candidates;
    } refused[] = {
        {"a public address", {candidate("8.8.8.8", 40001)}},
        {"a loopback address", {candidate("127.0.0.1", 40001)}},
        {"outside 172.16/12", {candidate("172.32.0.1", 40001)}},
        {"leading zeros", {candidate("192.168.001.20", 40001)}},
        {"a low port", {candidate("10.0.0.2", 1023)}},
        {"a port too high", {candidate("10.0.0.2", 65536)}},
        {"an upper-case fingerprint", {candidate("10.0.0.2", 40001, 'A')}},
        {"five candidates",
         {candidate("10.0.0.1", 40001), candidate("10.0.0.2", 40001), candidate("10.0.0.3", 40001),
          candidate("10.0.0.4", 40001), candidate("10.0.0.5", 40001)}},
    };
    for (const auto& r : refused) {
        const HttpAnswer answer = advertise(bob, r.candidates);
        EXPECT_EQ(answer.status, 400) << r.what;
        EXPECT_EQ(answer.code(), "invalid_candidates") << r.what;
    }
    // Bob uses his own token on Alice's endpoint. A program can set only its own candidates, and
    // this is refused for the caller, not for the empty list.
    EXPECT_EQ(client->post("/api/v1/interop/endpoints/" + alice.endpoint + "/lan/", json::object{{"candidates", json::array{}}},
                           bob.token)
                  .code(),
              "not_party");

    ASSERT_EQ(advertise(bob, {candidate("172.31.255.1", 40001), candidate("10.1.2.3", 50000, 'b')}).status, 204);
    // The editor may dial anew: it hears of the change, but not of the same list again.
    EXPECT_EQ(events(alice, "transport.changed").size(), 1u);
    ASSERT_EQ(advertise(bob, {candidate("172.31.255.1", 40001), candidate("10.1.2.3", 50000, 'b')}).status, 204);
    EXPECT_EQ(events(alice, "transport.changed").size(), 1u);

    const json::object answer = negotiate(alice);
    EXPECT_EQ(answer.at("protocol"), "lan-sync1");
    // Without an offer the route is an empty object; a route that has ended stays visible with its
    // last status.
    EXPECT_EQ(answer.at("route"), json::object{});
    const json::array& listed = answer.at("candidates").as_array();
    ASSERT_EQ(listed.size(), 2u);
    for (const json::value& entry : listed) {
        EXPECT_TRUE(isCanonicalUuid(entry.at("id").as_string()));
        EXPECT_EQ(entry.at("endpoint_id"), json::value(bob.endpoint));
        EXPECT_EQ(entry.at("path"), "/lan/v1/sync/");
        EXPECT_EQ(entry.at("protocol"), "wss");
    }
    EXPECT_EQ(listed[0].at("address"), "172.31.255.1");
    // The same candidate keeps its identity; the listener sees the editor's, not its own.
    EXPECT_EQ(negotiate(alice).at("candidates").at(0).at("id"), listed[0].at("id"));
    // Alice has advertised nothing, so Bob gets an empty list although his own two candidates are
    // stored.
    EXPECT_EQ(negotiate(bob).at("candidates").as_array().size(), 0u);
}

TEST_F(InteropLan, ARouteIsOfferedVerifiedOnceRenewedAndHandedBack)
{
    EXPECT_EQ(advertise(bob, {candidate("192.168.1.20", 40001)}).status, 204);
    const std::string candidateId(negotiate(alice).at("candidates").at(0).at("id").as_string());
    // Nothing published yet: there is no project to carry.
    EXPECT_EQ(offer(alice, candidateId, 0).code(), "revision_conflict");
    ASSERT_EQ(publish(alice, publication(alice, 0, 1, project("one"))).status, 200);
    // An offer needs the editor, a candidate the peer has listed, and the current revision. The
    // refused offers leave no route behind, or the valid one below would meet a
    // transport_conflict.
    EXPECT_EQ(offer(bob, candidateId).code(), "not_editor");
    EXPECT_EQ(offer(alice, "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b").status, 404);
    EXPECT_EQ(offer(alice, candidateId, 0).code(), "revision_conflict");

    const HttpAnswer offered = offer(alice, candidateId);
    ASSERT_EQ(offered.status, 201) << offered.body;
    const json::object route = offered.object();
    const std::string transport(route.at("transport_id").as_string());
    const std::string ticket(route.at("ticket").as_string());
    EXPECT_TRUE(isCanonicalUuid(transport));
    EXPECT_TRUE(!ticket.empty() && ticket.size() <= 200);
    EXPECT_EQ(route.at("status"), "active");
    EXPECT_EQ(route.at("base_revision"), 1);
    EXPECT_EQ(route.at("workspace_id"), kWorkspace);
    EXPECT_EQ(route.at("listener_endpoint_id"), json::value(bob.endpoint));
    // Offered, it has carried nothing yet.
    EXPECT_EQ(route.at("verified"), false);
    // The lifetime is kept short, so a route lasts only while it is renewed.
    const std::int64_t lifetime = route.at("expires_in").as_int64();
    EXPECT_TRUE(lifetime > 0 && lifetime <= 30) << lifetime;
    EXPECT_EQ(events(bob, "transport.offered").size(), 1u);

    // The ticket is the listener's, and good once.
    EXPECT_EQ(verify(alice, ticket).code(), "ticket_invalid");
    EXPECT_EQ(verify(bob, "made-up").code(), "ticket_invalid");
    // Alice's failed attempt with the same ticket did not spend it; only this success does, and
    // the repeat below is refused.
    const HttpAnswer verified = verify(bob, ticket);
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.object().at("transport_id"), json::value(transport));
    EXPECT_EQ(verified.object().at("listener_endpoint_id"), json::value(bob.endpoint));
    EXPECT_EQ(verified.object().at("epoch"), 1);
    EXPECT_EQ(verified.object().at("base_revision"), 1);
    // The project has no references here, and the listener still gets an array, so it needs no
    // special case for a missing member.
    EXPECT_TRUE(verified.object().at("references").is_array());
    EXPECT_EQ(verified.object().at("verified"), true);
    EXPECT_EQ(verify(bob, ticket).code(), "ticket_invalid");

    // The project travels directly now; the relay waits.
    for (const TestProgram* side : {&alice, &bob})
        EXPECT_EQ(client->get(connectionPath(id, "state/"), side->token).code(), "direct_resync_required");
    // Base and epoch are right, so the verified route alone blocks the relay. If the relay took
    // this, the project would have two diverging versions.
    EXPECT_EQ(publish(alice, publication(alice, 1, 1, project("two"))).code(), "direct_resync_required");
    EXPECT_EQ(offer(alice, candidateId).code(), "transport_conflict");
    // Renewal must name the current route. Either party may renew: here it is the listener, who
    // could not have offered the route.
    EXPECT_EQ(renew(bob, "4e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b").code(), "route_gone");
    EXPECT_EQ(renew(bob, transport).object().at("status"), "active");

    // Only the editor can bring the project back, and only by naming the route that holds it.
    // After both refusals the route is still active, so the next call succeeds.
    EXPECT_EQ(fallback(bob, transport, 1).code(), "not_editor");
    EXPECT_EQ(fallback(alice, "4e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b", 1).code(), "transport_conflict");
    const HttpAnswer back = fallback(alice, transport, 1);
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.object().at("mode"), "cloud");
    // The relay stayed at revision 1 while the route was in use, so the document handed back
    // becomes revision 2, however much was sent directly.
    EXPECT_EQ(back.object().at("state").at("revision"), 2);
    EXPECT_EQ(negotiate(bob).at("route").at("status"), "closed");
    EXPECT_EQ(renew(alice, transport).code(), "route_gone");
    const json::object state = client->get(connectionPath(id, "state/"), bob.token).object();
    EXPECT_EQ(state.at("revision"), 2);
    EXPECT_EQ(state.at("document"), project("from the LAN"));
    // One event for the first publication and one for the fall back; the publication refused in
    // between sent none.
    EXPECT_EQ(events(bob, "state.changed").size(), 2u);
}

class InteropLanExpiry : public InteropLan {
protected:
    // Static, because the result is needed for the base class's constructor, before this object
    // exists.
    static ServiceConfig quick()
    {
        ServiceConfig config = TestServer::testConfig();
        // The route must outlast the calls between an offer and its verification, yet expire
        // quickly enough for a test. With a sweep each 50 ms, about sixteen fit into its 800 ms.
        config.interop.lanRoute = std::chrono::milliseconds(800);
        config.interop.sweepPeriod = std::chrono::milliseconds(50);
        return config;
    }
    InteropLanExpiry() : InteropLan(quick()) {}
};

TEST_F(InteropLanExpiry, ARouteNobodyRenewsEndsOrWaitsForTheEditorsFallBack)
{
    // Stays in scope for both waits below. As a local it is destroyed before the fixture's server,
    // whose services it was given.
    const InteropSweeper sweeper(server->services());
    // Never verified: it just ends.
    const json::object first = offered();
    ASSERT_TRUE(waitUntil([&] { return negotiate(alice).at("route").at("status") == "closed"; }));
    EXPECT_GE(events(alice, "transport.changed").size(), 1u);
    // The unverified route never took the project over, so the relay goes on serving it without a
    // fall back.
    EXPECT_EQ(client->get(connectionPath(id, "state/"), bob.token).status, 200);
    EXPECT_EQ(verify(bob, std::string(first.at("ticket").as_string())).code(), "ticket_invalid");

    // Verified, then silent: it still holds the project until the editor hands it back.
    const std::string candidateId(negotiate(alice).at("candidates").at(0).at("id").as_string());
    // A closed route does not stand in the way of a new offer, and the candidate keeps its place
    // after the first one ends. Base 1 still fits because nothing was published in between.
    const json::object second = offer(alice, candidateId).object();
    const std::string transport(second.at("transport_id").as_string());
    ASSERT_EQ(verify(bob, std::string(second.at("ticket").as_string())).status, 200);
    // A verified route may have carried edits that the relay has not seen, so it ends in
    // resync_required and not in closed.
    ASSERT_TRUE(waitUntil([&] { return negotiate(bob).at("route").at("status") == "resync_required"; }));
    EXPECT_EQ(client->get(connectionPath(id, "state/"), bob.token).code(), "direct_resync_required");
    // A late renewal gets an answer but does not make the route active again. A closed route would
    // have answered route_gone.
    EXPECT_EQ(renew(alice, transport).object().at("status"), "resync_required");
    // The expired route's id is still accepted here, which is how the editor's work gets back to
    // the relay, as revision 2.
    ASSERT_EQ(fallback(alice, transport, 1).status, 200);
    EXPECT_EQ(client->get(connectionPath(id, "state/"), bob.token).object().at("revision"), 2);
}

} // namespace
} // namespace orvane::server::test

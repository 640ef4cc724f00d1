// The interconnect service as the program reads it: capabilities, endpoints, heartbeats, tickets,
// the event channel, its pings and its catch-up, connections from invitation to their end and how
// they ended, messages, the shared project state, either side's pause, and the LAN broker.
// Connections here are between two endpoints of one account, which both services allow; who else
// may be invited is the server's own test.

#include "contract_suite/ContractTarget.h"
#include "support/InteropSupport.h"
#include "support/TestChannel.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

namespace orvane::server::test {
namespace {

using namespace std::chrono_literals;

// Publications, the LAN offer and the LAN renewal all name this one workspace, and the answers are
// compared with it.
constexpr const char* kWorkspace = "5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f";

// The endpoint ids a record lists under `key`, in the order of their ids (none when absent).
std::vector<std::string> idsListed(const json::object& record, const char* key)
{
    std::vector<std::string> ids;
    if (const json::value* listed = record.if_contains(key)) {
        for (const json::value& id : listed->as_array())
            ids.emplace_back(id.as_string());
    }
    // Sorted because the cases check who is listed and not in which order a service lists them.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Puts expected ids into the order `idsListed` gives. The ids are new in each run, so a case
// cannot write them down in order by hand.
std::vector<std::string> sortedIds(std::vector<std::string> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Looks at the length and the characters: 36 of them, from 0-9, a-f and the dash. An id in upper
// case fails, and a value that is no string gives false before its text is read.
bool isLowerUuid(const json::value& value)
{
    if (!value.is_string() || value.as_string().size() != 36)
        return false;
    for (const char c : value.as_string()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return false;
    }
    return true;
}

// Holds one account's token, its two endpoints and the connection between them. The helpers read
// these members, so a case must fill them first, by `connectTwo` or by its own steps. A case that
// needs other times calls `useTarget` before that, since it replaces the service and everything
// registered with it.
class InteropContract : public ContractTest {
protected:
    // The first endpoint of an account invites its second, which accepts.
    void connectTwo(const json::array& scopes, const std::string& mode = "remote")
    {
        // Leaves the connection active. The laptop has then heard "invitation.created" and
        // "connection.changed", and the desk has heard its own "connection.changed"; later counts
        // start from there. A failed ASSERT here returns from this helper and marks the case
        // failed, but does not itself leave the calling case.
        token = signedInUser("alice");
        desk = registerEndpoint(*client, token);
        laptop = registerEndpoint(*client, token);
        ASSERT_FALSE(desk.empty());
        ASSERT_FALSE(laptop.empty());
        // The desk is the source and the laptop the target, which decides who edits: in "remote"
        // mode the desk does.
        id = invite(*client, token, desk, laptop, scopes, mode);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(decide(*client, token, id, laptop, true).status, 200);
    }
    // Every event of an endpoint so far.
    std::vector<json::object> events(const std::string& endpoint, const std::string& type)
    {
        // Reads from the start of the endpoint's events and picks out one type here, so events of
        // other types do not disturb a count. One page of up to 100 events is fetched, enough for
        // the few each case causes. The endpoint must belong to the account of `token`.
        std::vector<json::object> found;
        const HttpAnswer answer =
            client->get("/api/v1/interop/endpoints/" + endpoint + "/events/?after_seq=0&limit=100", token);
        // Kept in a variable so that the parsed body outlives the loop that walks a part of it.
        const json::object body = answer.object();
        for (const json::value& event : body.at("results").as_array()) {
            if (event.at("type").as_string() == type)
                found.push_back(event.as_object());
        }
        return found;
    }
    // The connection `connectionId` as the list gives it.
    json::object listed(const std::string& connectionId)
    {
        // Reads the whole list, in which ended connections stay, so a case can look up how one
        // ended.
        const json::object answer = client->get("/api/v1/interop/connections/", token).object();
        for (const json::value& record : answer.at("results").as_array()) {
            if (record.at("id") == json::value(connectionId))
                return record.as_object();
        }
        // An unlisted connection gives an empty object: `at` on it throws and fails the case,
        // while `idsListed` reads it as no ids.
        return {};
    }
    // `paused` is any JSON value and not a bool, so that a case can also send the wrong kinds.
    HttpAnswer pause(const std::string& endpoint, const json::value& paused)
    {
        return client->post(connectionPath(id, "pause/"), json::object{{"endpoint_id", endpoint}, {"paused", paused}},
                            token);
    }
    // The body of a publication to the state. To be accepted, `base` must be the revision the
    // service holds, `epoch` the current one, and `endpoint` the editor. The command id is the
    // same in each call, so bodies differ by endpoint, revision, epoch and project name.
    json::object publication(const std::string& endpoint, std::int64_t base, std::int64_t epoch, const std::string& name)
    {
        return json::object{{"endpoint_id", endpoint},
                            {"command_id", "0e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                            {"base_revision", base},
                            {"epoch", epoch},
                            {"workspace_id", kWorkspace},
                            {"document", json::object{{"project", json::object{{"name", name}}}}},
                            {"references", json::array{}}};
    }

    // The account that owns both endpoints; the token of a second account stays a local of its
    // case.
    std::string token;
    std::string desk;
    std::string laptop;
    // The connection under test, which `pause` and the paths in the cases are built from.
    std::string id;
};

TEST_P(InteropContract, CapabilitiesOfferTheInterconnect)
{
    // Asked without a token: a program can learn what the service offers before anyone signs in.
    const json::object answer = client->get("/api/v1/interop/capabilities/").object();
    EXPECT_EQ(answer.at("protocol"), "interconnect1");
    EXPECT_EQ(answer.at("implemented"), true);
    // 2 x 1024 x 1024, two mebibytes.
    EXPECT_EQ(answer.at("max_snapshot_bytes"), 2097152);
    EXPECT_EQ(answer.at("resource_folders").at("protocol"), "interconnect-space1");
}

TEST_P(InteropContract, EndpointsRegisterAndListTheirOwn)
{
    token = signedInUser("alice");
    // A second account, so that the list further down has something it must leave out.
    const std::string other = signedInUser("bob");
    const HttpAnswer registered = client->post("/api/v1/interop/endpoints/", endpointRegistration(), token);
    ASSERT_EQ(registered.status, 201) << registered.body;
    const json::object record = registered.object();
    EXPECT_TRUE(isLowerUuid(record.at("id")));
    EXPECT_EQ(record.at("client"), "orvane-qt");
    EXPECT_EQ(record.at("online"), true);
    EXPECT_EQ(record.at("connectable"), true);
    EXPECT_EQ(record.at("capabilities").at("message"), true);
    EXPECT_GE(record.at("user_id").to_number<std::int64_t>(), 1);
    // Registered before alice asks for her list: one result there shows that the service sorts by
    // account, not that nothing else exists.
    registerEndpoint(*client, other);
    const json::object listed = client->get("/api/v1/interop/endpoints/", token).object();
    ASSERT_EQ(listed.at("results").as_array().size(), 1u);
    EXPECT_EQ(listed.at("results").at(0).at("id"), record.at("id"));

    // Two bodies with one thing wrong in each: no "client" at all, and capabilities given as an
    // array where the record reads them by key.
    json::object noClient = endpointRegistration();
    noClient.erase("client");
    json::object listCapabilities = endpointRegistration();
    listCapabilities["capabilities"] = json::array{"message"};
    for (const json::object& body : {noClient, listCapabilities}) {
        const HttpAnswer refused = client->post("/api/v1/interop/endpoints/", body, token);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.code(), "invalid_endpoint");
    }
    // The body is the one accepted above, so the missing token alone explains the 401.
    EXPECT_EQ(client->post("/api/v1/interop/endpoints/", endpointRegistration()).status, 401);
}

TEST_P(InteropContract, HeartbeatsTicketsAndEventsAreForOwnEndpoints)
{
    token = signedInUser("alice");
    const std::string other = signedInUser("bob");
    const std::string own = registerEndpoint(*client, token);
    const std::string theirs = registerEndpoint(*client, other);
    const json::object beat{{"foreground", true}, {"state", "open"}};
    EXPECT_EQ(client->post("/api/v1/interop/endpoints/" + own + "/heartbeat/", beat, token).status, 200);
    // Another account's endpoint is answered with 404, as if it did not exist. Tickets and events
    // below do the same, whereas an invitation sent from a foreign endpoint is answered with 403.
    EXPECT_EQ(client->post("/api/v1/interop/endpoints/" + theirs + "/heartbeat/", beat, token).status, 404);
    // A ticket is made for one endpoint and is what opens the event channel at `ws_path`.
    const HttpAnswer ticket = client->post("/api/v1/interop/tickets/", json::object{{"endpoint_id", own}}, token);
    ASSERT_EQ(ticket.status, 201);
    EXPECT_EQ(ticket.object().at("ws_path"), "/ws/v1/interop/");
    EXPECT_FALSE(ticket.object().at("ticket").as_string().empty());
    EXPECT_EQ(client->post("/api/v1/interop/tickets/", json::object{{"endpoint_id", theirs}}, token).status, 404);
    EXPECT_EQ(client->get("/api/v1/interop/endpoints/" + theirs + "/events/?after_seq=0&limit=100", token).status, 404);
}

TEST_P(InteropContract, EventsArePagedAfterACursor)
{
    // The invited endpoint hears of the invitation, then of its acceptance.
    connectTwo({"message"});
    // Ends in the cursor's name so that each request appends its own cursor. With one event a
    // page, the two events need two pages.
    const std::string events = "/api/v1/interop/endpoints/" + laptop + "/events/?limit=1&after_seq=";
    const json::object page = client->get(events + "0", token).object();
    ASSERT_EQ(page.at("results").as_array().size(), 1u);
    // Sequence numbers are strings in the JSON, and each endpoint counts its own from 1.
    EXPECT_EQ(page.at("results").at(0).at("seq"), "1");
    EXPECT_EQ(page.at("results").at(0).at("type"), "invitation.created");
    EXPECT_EQ(page.at("more"), true);
    // The cursor for the next page is the number of the last event given: after "0" comes event 1
    // and `next_seq` "1", and asking after "1" brings event 2.
    EXPECT_EQ(page.at("next_seq"), "1");
    const json::object last = client->get(events + "1", token).object();
    EXPECT_EQ(last.at("results").at(0).at("seq"), "2");
    EXPECT_EQ(last.at("results").at(0).at("type"), "connection.changed");
    // The page is full here too, with its one event, yet `more` is false because nothing follows
    // it.
    EXPECT_EQ(last.at("more"), false);
    EXPECT_EQ(last.at("next_seq"), "2");
}

TEST_P(InteropContract, AChannelGreetsSendsWhatWasMissedAndAnswersPings)
{
    token = signedInUser("alice");
    desk = registerEndpoint(*client, token);
    laptop = registerEndpoint(*client, token);
    // Invited before the channel opens, so the invitation is an event the laptop missed and the
    // channel has to bring it afterwards.
    id = invite(*client, token, desk, laptop, {"message"});
    const std::string ticket = channelTicket(*client, token, laptop);
    TestChannel channel(target->baseAddress(), channelTarget(ticket));
    ASSERT_TRUE(channel.waitForEvent("invitation.created", id));
    // The wait above was for the invitation, yet the greeting is the first frame: it comes before
    // the catch-up. The frame is compared whole, so one more key in it would fail.
    EXPECT_EQ(channel.frames().at(0), (json::object{{"type", "hello"}, {"protocol", "interconnect1"}, {"endpoint_id", laptop}}));
    // What happens next comes as it happens.
    ASSERT_EQ(decide(*client, token, id, laptop, true).status, 200);
    const std::optional<json::object> changed = channel.waitForEvent("connection.changed", id);
    ASSERT_TRUE(changed);
    // Live events go on counting where the catch-up ended: the invitation was 1, the acceptance is
    // 2.
    EXPECT_EQ(changed->at("seq"), "2");
    channel.send(R"({"type":"ping"})");
    // The pong carries its type and nothing else.
    EXPECT_TRUE(channel.waitFor([](const json::object& frame) { return frame == json::object{{"type", "pong"}}; }));
    // A ticket opens one channel.
    TestChannel again(target->baseAddress(), channelTarget(ticket));
    // The second channel is opened with the spent ticket and closed with 4401, a code from the
    // range WebSocket leaves to applications.
    EXPECT_EQ(again.waitClosed(), 4401);
}

TEST_P(InteropContract, AnInvitationIsDecidedOnceByItsTarget)
{
    token = signedInUser("alice");
    desk = registerEndpoint(*client, token);
    laptop = registerEndpoint(*client, token);
    // Sent by hand and not through `invite`, because the case looks at the answer itself and asks
    // for the "assist" mode.
    const HttpAnswer invited = client->post("/api/v1/interop/invitations/",
                                            json::object{{"source_endpoint_id", desk},
                                                         {"target_endpoint_id", laptop},
                                                         {"editing_mode", "assist"},
                                                         {"scopes", json::array{"message", "sync"}}},
                                            token);
    ASSERT_EQ(invited.status, 201) << invited.body;
    const json::object record = invited.object();
    id = std::string(record.at("id").as_string());
    EXPECT_TRUE(isLowerUuid(record.at("id")));
    EXPECT_EQ(record.at("status"), "pending");
    // A pending connection cannot be used before its target accepts it.
    EXPECT_EQ(record.at("usable"), false);
    EXPECT_EQ(record.at("source_endpoint_id"), json::value(desk));
    EXPECT_EQ(record.at("target_endpoint_id"), json::value(laptop));
    // In "assist" mode the invited side edits; "remote" gives the editing to the inviting side.
    EXPECT_EQ(record.at("editor_endpoint_id"), json::value(laptop));
    // The epoch starts at 1 and rises when the editing is handed over.
    EXPECT_EQ(record.at("epoch"), 1);
    EXPECT_TRUE(record.at("expires_at").is_string());
    const std::vector<json::object> told = events(laptop, "invitation.created");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at("connection_id"), json::value(id));

    // Both endpoints belong to this account, so the refusal goes by endpoint and not by who is
    // signed in: the source cannot accept its own invitation.
    const HttpAnswer bySource = decide(*client, token, id, desk, true);
    EXPECT_EQ(bySource.status, 403);
    EXPECT_EQ(bySource.code(), "not_party");
    // The target may grant less than it was asked for: of "message" and "sync", "sync" is left.
    const HttpAnswer accepted = decide(*client, token, id, laptop, true, {"sync"});
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.object().at("status"), "active");
    EXPECT_EQ(accepted.object().at("usable"), true);
    EXPECT_EQ(accepted.object().at("scopes"), json::array{"sync"});
    // Even the right endpoint cannot decide twice, here by turning its acceptance into a refusal.
    const HttpAnswer again = decide(*client, token, id, laptop, false);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.code(), "invitation_decided");
    // One event on each side: neither the source's attempt nor the second decision told anyone
    // anything.
    for (const std::string& side : {desk, laptop})
        EXPECT_EQ(events(side, "connection.changed").size(), 1u);
    const json::object listed = client->get("/api/v1/interop/connections/", token).object();
    ASSERT_EQ(listed.at("results").as_array().size(), 1u);
    EXPECT_EQ(listed.at("results").at(0).at("status"), "active");
}

TEST_P(InteropContract, MalformedInvitationsAreRefused)
{
    token = signedInUser("alice");
    const std::string other = signedInUser("bob");
    desk = registerEndpoint(*client, token);
    laptop = registerEndpoint(*client, token);
    const std::string theirs = registerEndpoint(*client, other);
    // Sends an invitation to the laptop with one part exchanged at a time. `scopes` is a plain
    // JSON value and `mode` free text, so that both can be wrong.
    const auto send = [&](const std::string& source, const json::value& scopes, const char* mode) {
        return client->post("/api/v1/interop/invitations/",
                            json::object{{"source_endpoint_id", source},
                                         {"target_endpoint_id", laptop},
                                         {"editing_mode", mode},
                                         {"scopes", scopes}},
                            token);
    };
    // No scope at all, an unknown scope, and an unknown mode, each beside parts that are valid.
    EXPECT_EQ(send(desk, json::array{}, "remote").code(), "invalid_invitation");
    EXPECT_EQ(send(desk, json::array{"teleport"}, "remote").code(), "invalid_invitation");
    EXPECT_EQ(send(desk, json::array{"message"}, "both").code(), "invalid_invitation");
    // The invitation itself is well formed, but bob's endpoint is used with alice's token, so the
    // refusal is about the party and not the content.
    const HttpAnswer borrowed = send(theirs, json::array{"message"}, "remote");
    EXPECT_EQ(borrowed.status, 403);
    EXPECT_EQ(borrowed.code(), "not_party");
}

TEST_P(InteropContract, MessagesReachBothPartiesWhileTheConnectionLasts)
{
    connectTwo({"message"});
    // One command id serves all requests of this case; the first message is accepted, and those
    // that reuse it are there to be refused.
    const std::string command = "0f6b2c1d-3e4f-4a5b-9c6d-7e8f90a1b2c3";
    const HttpAnswer sent = client->post(connectionPath(id, "messages/"),
                                         json::object{{"endpoint_id", desk}, {"command_id", command}, {"text", "你好"}}, token);
    ASSERT_EQ(sent.status, 201) << sent.body;
    EXPECT_EQ(sent.object().at("command_id"), json::value(command));
    // The sender hears its own message too. `endpoint_id` in the payload names the desk on both
    // sides, which is how a receiver tells whose message it is.
    for (const std::string& side : {desk, laptop}) {
        const std::vector<json::object> messages = events(side, "message.created");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].at("connection_id"), json::value(id));
        EXPECT_EQ(messages[0].at("payload").at("endpoint_id"), json::value(desk));
        EXPECT_EQ(messages[0].at("payload").at("text"), "你好");
    }
    // 4001 plain ASCII letters, so the length is the same whether characters or bytes are counted.
    const HttpAnswer tooLong = client->post(
        connectionPath(id, "messages/"),
        json::object{{"endpoint_id", desk}, {"command_id", command}, {"text", std::string(4001, 'a')}}, token);
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.code(), "invalid_message");
    // The connection was granted "message" alone. The answer is about the scope although the
    // reference is empty too, so the missing scope is what a program gets to see.
    const HttpAnswer noScope = client->post(connectionPath(id, "files/"),
                                            json::object{{"endpoint_id", desk}, {"command_id", command},
                                                         {"purpose", "open"}, {"reference", json::object{}}},
                                            token);
    EXPECT_EQ(noScope.status, 403);
    EXPECT_EQ(noScope.code(), "scope_missing");
    const HttpAnswer control = client->post(connectionPath(id, "controls/"),
                                            json::object{{"endpoint_id", desk}, {"command_id", command},
                                                         {"device_id", command}, {"action", "blackout"}},
                                            token);
    EXPECT_EQ(control.code(), "scope_missing");

    // A renewal answers with the new end of the hold, as text.
    EXPECT_TRUE(client->post(connectionPath(id, "renew/"), json::object{{"endpoint_id", laptop}}, token)
                    .object()
                    .at("expires_at")
                    .is_string());
    // Pausing concerns the shared project, so it takes the "sync" scope that this connection
    // lacks.
    EXPECT_EQ(pause(laptop, true).code(), "scope_missing");
    // No endpoint is named here: the account's token is enough to end the connection.
    const HttpAnswer closed = client->del(connectionPath(id), token);
    ASSERT_EQ(closed.status, 200);
    EXPECT_EQ(closed.object().at("status"), "closed");
    EXPECT_EQ(closed.object().at("usable"), false);
    // Ended by a party, not by the service.
    EXPECT_EQ(closed.object().at("closed_reason"), "closed");
    // The key belongs to connections that ended by a lapsed lease; here it is absent, not an empty
    // list.
    EXPECT_FALSE(closed.object().contains("lapsed_endpoint_ids"));
    for (const std::string& side : {desk, laptop}) {
        const std::vector<json::object> changed = events(side, "connection.changed");
        // Must hold before `back` is called, which has no meaning on an empty list.
        ASSERT_FALSE(changed.empty());
        // The event carries the whole record, the same one the closing request got, so a program
        // need not fetch the list to learn how it ended.
        EXPECT_EQ(changed.back().at("payload").at("connection"), closed.object());
    }
    // The laptop's renewal was accepted a moment ago; once closed, a connection cannot be renewed
    // back to life.
    EXPECT_EQ(client->post(connectionPath(id, "renew/"), json::object{{"endpoint_id", laptop}}, token).code(),
              "connection_not_active");
    EXPECT_EQ(client->post(connectionPath(id, "messages/"),
                           json::object{{"endpoint_id", desk}, {"command_id", command}, {"text", "still there?"}}, token)
                  .code(),
              "connection_not_active");
}

TEST_P(InteropContract, ControlsGoOnlyToAPhone)
{
    // The scope is granted this time, so the refusal below cannot be "scope_missing" and must come
    // from the endpoints themselves.
    connectTwo({"control"});
    const HttpAnswer answer = client->post(connectionPath(id, "controls/"),
                                           json::object{{"endpoint_id", desk},
                                                        {"command_id", "6e5d4c3b-2a19-4f8e-9d7c-6b5a49382716"},
                                                        {"device_id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"},
                                                        {"action", "blackout"},
                                                        {"params", json::object{}}},
                                           token);
    EXPECT_EQ(answer.status, 400);
    // Both endpoints were registered by the same helper, neither of them as a phone.
    EXPECT_EQ(answer.code(), "invalid_control");
}

TEST_P(InteropContract, TheEditorPublishesTheViewerFetchesAndEditingIsHandedOver)
{
    connectTwo({"sync"});
    // A connection has a state before anyone publishes: revision 0, which is the base of the first
    // publication.
    EXPECT_EQ(client->get(connectionPath(id, "state/"), token).object().at("revision"), 0);
    // "remote": the inviting side edits.
    EXPECT_EQ(client->post(connectionPath(id, "state/"), publication(laptop, 0, 1, "one"), token).code(), "not_editor");
    // These refusals come before the first accepted publication and each differs from it in one
    // value: the laptop as sender, epoch 2 in place of 1, base 5 in place of 0. None of them may
    // raise the revision, or the publication below would no longer fit base 0.
    EXPECT_EQ(client->post(connectionPath(id, "state/"), publication(desk, 0, 2, "one"), token).code(), "epoch_conflict");
    EXPECT_EQ(client->post(connectionPath(id, "state/"), publication(desk, 5, 1, "one"), token).code(),
              "revision_conflict");
    const HttpAnswer published = client->post(connectionPath(id, "state/"), publication(desk, 0, 1, "one"), token);
    ASSERT_EQ(published.status, 200) << published.body;
    // The revision goes from 0 to 1 with the publication; the epoch stays, since the editor is the
    // same.
    EXPECT_EQ(published.object().at("revision"), 1);
    EXPECT_EQ(published.object().at("epoch"), 1);
    // The viewer is told once, so the three refused attempts sent no event.
    EXPECT_EQ(events(laptop, "state.changed").size(), 1u);
    const json::object state = client->get(connectionPath(id, "state/"), token).object();
    EXPECT_EQ(state.at("revision"), 1);
    EXPECT_EQ(state.at("editor_endpoint_id"), json::value(desk));
    EXPECT_EQ(state.at("workspace_id"), kWorkspace);
    EXPECT_EQ(state.at("document").at("project").at("name"), "one");

    // Revision 1 and epoch 1 are fixed here because they are what the service holds after the
    // publication above. The refused attempts leave both as they are, so the same numbers serve
    // all three calls.
    const auto handOver = [&](const std::string& from, const std::string& to) {
        return client->post(connectionPath(id, "editor/"),
                            json::object{{"endpoint_id", from},
                                         {"command_id", "1e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                                         {"base_revision", 1},
                                         {"epoch", 1},
                                         {"new_editor_endpoint_id", to}},
                            token);
    };
    // The viewer cannot take or give away the editing; the editor has to hand it over.
    EXPECT_EQ(handOver(laptop, desk).code(), "not_editor");
    // Handing over to oneself is refused, so an epoch is not spent on no change.
    EXPECT_EQ(handOver(desk, desk).code(), "invalid_editor");
    const HttpAnswer handed = handOver(desk, laptop);
    ASSERT_EQ(handed.status, 200) << handed.body;
    EXPECT_EQ(handed.object().at("editor_endpoint_id"), json::value(laptop));
    // A new editor means a new epoch, 1 to 2, while the revision stays at 1. Whatever the former
    // editor still sends under epoch 1 can thus be told apart.
    EXPECT_EQ(handed.object().at("epoch"), 2);
    EXPECT_EQ(events(desk, "editor.changed").size(), 1u);
    // The laptop now publishes on revision 1 under epoch 2 and gets revision 2; the same sender
    // was refused at the start.
    EXPECT_EQ(client->post(connectionPath(id, "state/"), publication(laptop, 1, 2, "two"), token).object().at("revision"), 2);
}

TEST_P(InteropContract, EitherPartyPausesBothHearAndNoVersionIsMade)
{
    connectTwo({"sync"});
    // One version is published first, so that the revision has a value other than 0 to stay at.
    ASSERT_EQ(client->post(connectionPath(id, "state/"), publication(desk, 0, 1, "one"), token).status, 200);
    EXPECT_TRUE(idsListed(listed(id), "paused_endpoint_ids").empty());
    // Each step starts from what the one before left, so their order matters. `listed` is who is
    // paused afterwards, and `told` whether both sides hear of it: repeating a pause changes
    // nothing and sends nothing.
    const struct {
        const char* what;
        std::string endpoint;
        bool paused;
        std::vector<std::string> listed;
        bool told;
    } steps[] = {
        {"the viewer pauses", laptop, true, {laptop}, true},
        {"the viewer pauses again", laptop, true, {laptop}, false},
        {"the editor pauses too", desk, true, sortedIds({desk, laptop}), true},
        {"the viewer resumes", laptop, false, {desk}, true},
        {"the editor resumes", desk, false, {}, true},
    };
    // Both heard of the acceptance so far.
    std::size_t heard = 1;
    // Through the steps `heard` goes from 1 to 2, 2, 3, 4 and 5.
    for (const auto& step : steps) {
        const HttpAnswer answer = pause(step.endpoint, step.paused);
        ASSERT_EQ(answer.status, 200) << step.what << ": " << answer.body;
        EXPECT_EQ(answer.object().at("id"), json::value(id)) << step.what;
        EXPECT_EQ(answer.object().at("status"), "active") << step.what;
        EXPECT_EQ(idsListed(answer.object(), "paused_endpoint_ids"), step.listed) << step.what;
        // The answer, the list and the event are compared with the same ids, so no way of reading
        // the connection lags behind the others.
        EXPECT_EQ(idsListed(listed(id), "paused_endpoint_ids"), step.listed) << step.what;
        heard += step.told ? 1 : 0;
        for (const std::string& side : {desk, laptop}) {
            const std::vector<json::object> changed = events(side, "connection.changed");
            // An exact count, so an event too many after the repeated pause fails as well as a
            // missing one. It also makes sure `back` has something to return.
            ASSERT_EQ(changed.size(), heard) << step.what;
            EXPECT_EQ(changed.back().at("connection_id"), json::value(id));
            EXPECT_EQ(idsListed(changed.back().at("payload").at("connection").as_object(), "paused_endpoint_ids"),
                      step.listed)
                << step.what;
        }
    }
    // A pause is no version: the viewer was told of the one publication only.
    EXPECT_EQ(client->get(connectionPath(id, "state/"), token).object().at("revision"), 1);
    // Five steps of pausing and resuming added no "state.changed" to the one from the publication.
    EXPECT_EQ(events(laptop, "state.changed").size(), 1u);
    // The desk published the version itself and is not told of it.
    EXPECT_TRUE(events(desk, "state.changed").empty());

    // Just true and false are accepted: 1 is not taken for true, nor null for false.
    for (const json::value& paused : {json::value("yes"), json::value(1), json::value(nullptr)}) {
        const HttpAnswer refused = pause(laptop, paused);
        EXPECT_EQ(refused.status, 400) << json::serialize(paused);
        EXPECT_EQ(refused.code(), "invalid_pause") << json::serialize(paused);
    }
    ASSERT_EQ(client->del(connectionPath(id), token).status, 200);
    // A well-formed pause on an ended connection, so the refusal is about the connection and not
    // the value.
    EXPECT_EQ(pause(laptop, true).code(), "connection_not_active");
}

TEST_P(InteropContract, ALapsedLeaseEndsTheConnectionAndSaysWhose)
{
    // First of all, because it starts another service and client; an account or endpoint made
    // earlier would be lost.
    useTarget(ContractOptions{.connectionLease = 1500ms});
    connectTwo({"message"});
    // The desk renews on; the laptop's program is gone.
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    // Renews every 100 ms, far inside the lease of 1500 ms, so the desk's own hold cannot run out.
    // The service ends the connection when the laptop's does. `kHangGuard` bounds the loop if that
    // never happens.
    while (!ended && std::chrono::steady_clock::now() - started < kHangGuard) {
        const HttpAnswer renewed = client->post(connectionPath(id, "renew/"), json::object{{"endpoint_id", desk}}, token);
        // Looked at before the status: the renewal that finds the connection ended is the expected
        // way out of the loop and must not count as a failure.
        ended = renewed.code() == "connection_not_active";
        if (!ended) {
            EXPECT_EQ(renewed.status, 200) << renewed.body;
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(ended);
    const json::object record = listed(id);
    EXPECT_EQ(record.at("status"), "closed");
    EXPECT_EQ(record.at("usable"), false);
    EXPECT_EQ(record.at("closed_reason"), "lease_lapsed");
    // The desk is not named although the connection ended for it too: each party has a hold of its
    // own, and one party's renewals do not extend the other's.
    EXPECT_EQ(idsListed(record, "lapsed_endpoint_ids"), std::vector<std::string>{laptop});
    for (const std::string& side : {desk, laptop}) {
        const std::vector<json::object> changed = events(side, "connection.changed");
        // The acceptance and the end. The desk's many renewals sent no event.
        ASSERT_EQ(changed.size(), 2u);
        // The whole record again, with the reason and the lapsed endpoint, so both sides can say
        // why it ended.
        EXPECT_EQ(changed.back().at("payload").at("connection"), record);
    }

    // Neither renews: both are named.
    const std::string both = invite(*client, token, desk, laptop, {"message"});
    ASSERT_EQ(decide(*client, token, both, laptop, true).status, 200);
    // Nobody renews here, so the case watches the list; asking for the list does not count as a
    // renewal.
    ASSERT_TRUE(waitUntil([&] { return listed(both).at("status") == "closed"; }));
    EXPECT_EQ(listed(both).at("closed_reason"), "lease_lapsed");
    // Both holds began with the acceptance and run out together, hence the sorted pair.
    EXPECT_EQ(idsListed(listed(both), "lapsed_endpoint_ids"), sortedIds({desk, laptop}));
}

TEST_P(InteropContract, AChannelThatAnswersPingsStaysAndOneThatAnswersNothingIsDropped)
{
    constexpr auto kSilence = 3000ms;
    // Longer than the pause between the pings plus a renewal: a channel that answers them keeps
    // its endpoint online.
    useTarget(ContractOptions{.presenceLapse = 3000ms, .channelSilence = kSilence});
    token = signedInUser("alice");
    desk = registerEndpoint(*client, token);
    laptop = registerEndpoint(*client, token);
    TestChannel live(target->baseAddress(), channelTarget(channelTicket(*client, token, desk)));
    // The desk's channel must have been greeted before the laptop's freezes, so that the news
    // about the laptop has somewhere to arrive.
    ASSERT_TRUE(live.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));

    // The laptop's program froze with its socket open: it reads and answers nothing.
    boost::asio::io_context ioc;
    auto frozen = silentChannel(ioc, target->baseAddress(), channelTarget(channelTicket(*client, token, laptop)));
    // The service has to end this one: the test does not close it.
    ASSERT_TRUE(connectionEnded(frozen));
    // Its endpoint goes offline, and the desk hears it.
    EXPECT_TRUE(live.waitFor([&](const json::object& frame) {
        const json::value* type = frame.if_contains("type");
        return type && *type == "endpoint.changed" && frame.at("payload").at("endpoint").at("id") == json::value(laptop)
            && frame.at("payload").at("endpoint").at("online") == false;
    }));
    // The desk's channel, which says nothing but answers the pings, outlives another silence.
    std::this_thread::sleep_for(kSilence);
    EXPECT_FALSE(live.isClosed());
    // Starts as false, so a desk missing from the list fails the same way as one that is offline.
    bool deskOnline = false;
    const json::object endpoints = client->get("/api/v1/interop/endpoints/", token).object();
    for (const json::value& record : endpoints.at("results").as_array()) {
        if (record.at("id") == json::value(desk))
            deskOnline = record.at("online").as_bool();
    }
    // No heartbeat was sent for the desk: its open channel alone has kept it online beyond the
    // 3000 ms of the lapse.
    EXPECT_TRUE(deskOnline);
}

TEST_P(InteropContract, TheLanBrokerGrantsARouteToTheListenerOnce)
{
    connectTwo({"sync"});
    // Gives the connection revision 1, which the offer, the ticket's answer and the fallback below
    // all build on.
    ASSERT_EQ(client->post(connectionPath(id, "state/"), publication(desk, 0, 1, "one"), token).status, 200);
    // An example of what a listener announces. Nothing in this case connects to the address, and
    // the fingerprint has the 64 hexadecimal digits of a SHA-256.
    const json::object candidate{{"address", "192.168.1.20"}, {"port", 40001}, {"certificate_sha256", std::string(64, 'a')}};
    // The laptop announces where it listens, before any offer; the answer has no body.
    ASSERT_EQ(client->post("/api/v1/interop/endpoints/" + laptop + "/lan/", json::object{{"candidates", json::array{candidate}}},
                           token)
                  .status,
              204);
    // Asked per connection: the announced candidate comes back with an id, its endpoint, and the
    // path and protocol to use.
    const json::object negotiated = client->get(connectionPath(id, "transport/"), token).object();
    EXPECT_EQ(negotiated.at("protocol"), "lan-sync1");
    const json::value& listed = negotiated.at("candidates").at(0);
    EXPECT_TRUE(isLowerUuid(listed.at("id")));
    EXPECT_EQ(listed.at("endpoint_id"), json::value(laptop));
    EXPECT_EQ(listed.at("path"), "/lan/v1/sync/");
    EXPECT_EQ(listed.at("protocol"), "wss");
    EXPECT_EQ(listed.at("address"), "192.168.1.20");

    // The desk picks the laptop's candidate by the id it was just given, and names the revision,
    // epoch and workspace it starts from, which match the published state.
    const HttpAnswer offered = client->post(connectionPath(id, "transport/offer/"),
                                            json::object{{"endpoint_id", desk},
                                                         {"command_id", "2e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"},
                                                         {"candidate_id", listed.at("id")},
                                                         {"base_revision", 1},
                                                         {"epoch", 1},
                                                         {"workspace_id", kWorkspace}},
                                            token);
    ASSERT_EQ(offered.status, 201) << offered.body;
    const std::string transport(offered.object().at("transport_id").as_string());
    const std::string ticket(offered.object().at("ticket").as_string());
    EXPECT_EQ(offered.object().at("status"), "active");
    EXPECT_EQ(offered.object().at("listener_endpoint_id"), json::value(laptop));
    EXPECT_GT(offered.object().at("expires_in").to_number<std::int64_t>(), 0);

    // Sends the very same ticket each time, so the two calls differ in nothing but their order.
    const auto verify = [&] {
        return client->post(connectionPath(id, "transport/verify/"), json::object{{"endpoint_id", laptop}, {"ticket", ticket}},
                            token);
    };
    const HttpAnswer verified = verify();
    ASSERT_EQ(verified.status, 200) << verified.body;
    // The listener gets back the route and what was agreed in the offer, so it knows which
    // revision to start from.
    EXPECT_EQ(verified.object().at("transport_id"), json::value(transport));
    EXPECT_EQ(verified.object().at("base_revision"), 1);
    EXPECT_EQ(verified.object().at("workspace_id"), kWorkspace);
    // The first check spent the ticket; presenting it again does not open the route a second time.
    EXPECT_EQ(verify().code(), "ticket_invalid");
    // With the route in use, the service's own copy may be behind what the two exchange directly,
    // so reading it is refused until they come back.
    EXPECT_EQ(client->get(connectionPath(id, "state/"), token).code(), "direct_resync_required");
    // The listener renews the route with the epoch and workspace it was granted for.
    EXPECT_EQ(client->post(connectionPath(id, "transport/renew/"),
                           json::object{{"endpoint_id", laptop}, {"transport_id", transport}, {"epoch", 1},
                                        {"workspace_id", kWorkspace}},
                           token)
                  .object()
                  .at("status"),
              "active");
    // An ordinary publication on revision 1 and epoch 1, with the route it comes from and a
    // position in that route's stream added.
    json::object back = publication(desk, 1, 1, "from the LAN");
    back["transport_id"] = transport;
    back["stream_seq"] = 3;
    const HttpAnswer fellBack = client->post(connectionPath(id, "transport/fallback/"), back, token);
    ASSERT_EQ(fellBack.status, 200) << fellBack.body;
    // Falling back does two things at once: the connection returns to the service, and the
    // document brought along becomes revision 2.
    EXPECT_EQ(fellBack.object().at("mode"), "cloud");
    EXPECT_EQ(fellBack.object().at("state").at("revision"), 2);
    // The request that was refused above is answered again, now with the document that came from
    // the LAN.
    EXPECT_EQ(client->get(connectionPath(id, "state/"), token).object().at("document").at("project").at("name"),
              "from the LAN");
}

// Registers each case above once per target; the target's name ends the test's name, so "stand_in"
// and "server" can be told apart or filtered.
ORVANE_CONTRACT_SUITE(InteropContract);

} // namespace
} // namespace orvane::server::test

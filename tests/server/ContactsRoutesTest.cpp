// Contacts through HTTP: friend requests, the contact list with presence and devices, member
// search and the members tree, direct messages with cursors and read marks, and the events every
// change leaves in the endpoints' logs.

#include "contract/Secrets.h"
#include "contract/social/Contacts.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::server::test {
namespace {

// "prefix" followed by the number (GCC 12 warns wrongly about literal + to_string at -O3).
std::string numbered(std::string prefix, std::int64_t number)
{
    // The prefix is the function's own copy, so it is extended in place. Ids and counters both go
    // through here, for example "friends/" and 7 give "friends/7".
    prefix += std::to_string(number);
    return prefix;
}

// Ends in a slash, so the tests append "requests/", "messages/", "friends/" and the like without
// one of their own. It is a plain pointer, so it has to be wrapped in std::string before a literal
// can be added to it.
constexpr const char* kContacts = "/api/v1/interop/contacts/";

// One entry of an endpoint's log, with type and payload copied out of the stored JSON body so that
// it outlives the query it came from.
struct LoggedEvent {
    std::string type;
    json::object payload;
};

// GoogleTest builds a new fixture for each test, so every test starts its own server and client,
// and accounts, friendships and logs from one test do not reach the next.
class ContactsRoutes : public ::testing::Test {
protected:
    struct Person {
        std::int64_t id = 0;
        std::string token;
    };

    // Puts the account into the store already approved, then signs in over HTTP so that the tests
    // use a token issued by the server. The password is derived from the name and has to be the
    // same in both calls. Accounts that are not approved are added with server.addUser instead,
    // without the sign-in.
    Person person(const std::string& name, const std::string& role = "member", std::int64_t manager = 0, bool admin = false)
    {
        Person result;
        result.id = server.addUser(TestUser(name, "password " + name, role, admin, {}, "approved", manager));
        result.token = signIn(client, name, "password " + name);
        return result;
    }

    // A device of the user, last seen `agoMs` before now.
    std::string endpoint(std::int64_t userId, std::int64_t agoMs = 0, const std::string& label = "Orvane · desk")
    {
        // The row is written straight into the table rather than through a route, which lets a
        // test choose any age for a device. The id is returned because it is also the key under
        // which events() finds the device's log.
        const std::string id = newUuid();
        // Used for both created_at and last_seen_at; an agoMs of 5'000 gives a device last seen
        // five seconds ago.
        const std::int64_t seen = nowMs() - agoMs;
        server.store().connection()->exec(
            "INSERT INTO interop_endpoints (id, user_id, client, label, capabilities, created_at, last_seen_at) "
            "VALUES (?, ?, 'orvane-qt', ?, ?, ?, ?)",
            {id, userId, label, std::string(R"({"message":true,"file":true,"sync":true})"), seen, seen});
        return id;
    }

    // Reads the whole log of one device in seq order and removes nothing, so counts grow over a
    // test. Tests therefore compare against an earlier size, look at back(), or create the device
    // late enough that its log starts empty.
    std::vector<LoggedEvent> events(const std::string& endpointId)
    {
        std::vector<LoggedEvent> found;
        for (const SqlRow& row : server.store().connection()->query(
                 "SELECT body FROM interop_events WHERE endpoint_id = ? ORDER BY seq", {endpointId})) {
            // Kept by value because the parsed document is a temporary; type and payload are both
            // read from this copy.
            const json::object event = json::parse(row.text(0)).as_object();
            found.push_back({std::string(event.at("type").as_string()), event.at("payload").as_object()});
        }
        return found;
    }

    // Leaves out the payloads, so a test can compare a whole log with a list of names or look at
    // the last entry alone.
    std::vector<std::string> eventTypes(const std::string& endpointId)
    {
        std::vector<std::string> types;
        for (const LoggedEvent& event : events(endpointId))
            types.push_back(event.type);
        return types;
    }

    // Fetches the list anew on each call, so a view taken before a change has to be fetched again
    // to show it. The status is checked with EXPECT because the ASSERT macros return without a
    // value and cannot be used in a function that returns one.
    json::object contacts(const Person& who)
    {
        const HttpAnswer answer = client.get(kContacts, who.token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.object();
    }

    // Returns the id of the new request, or an empty string when the server did not answer 201, so
    // that "id" is not looked up in an error body.
    std::string requestFriend(const Person& from, const Person& to)
    {
        const HttpAnswer answer = client.post(std::string(kContacts) + "requests/", json::object{{"user_id", to.id}}, from.token);
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.status == 201 ? std::string(answer.object().at("id").as_string()) : std::string();
    }

    // The first person asks and the second accepts, and both steps log an event on the devices
    // that exist by then. Tests that count message events therefore call this before endpoint(). A
    // failed ASSERT here ends only this helper, and the calling test goes on.
    void befriend(const Person& a, const Person& b)
    {
        const std::string id = requestFriend(a, b);
        ASSERT_EQ(client.post(std::string(kContacts) + "requests/" + id + "/decision/", json::object{{"accept", true}}, b.token).status, 200);
    }

    // The peer is the other person as seen by the caller: the same conversation is
    // conversation(bob.id) with Alice's token and conversation(alice.id) with Bob's. A query has
    // to bring its own question mark.
    std::string conversation(std::int64_t peer, const std::string& query = {})
    {
        return std::string(kContacts) + numbered("messages/", peer) + "/" + query;
    }

    // Without a client id each call gets a fresh one and so counts as a new message. Passing the
    // same id twice is how a test plays a retry.
    HttpAnswer send(const Person& from, const Person& to, const std::string& text, std::string clientId = {})
    {
        if (clientId.empty())
            clientId = newUuid();
        return client.post(conversation(to.id), json::object{{"client_message_id", clientId}, {"text", text}}, from.token);
    }

    // The result points into the array passed in, so that array has to live as long as the pointer
    // is used. A call on a temporary list works only within the same expression. Gives nullptr
    // when nobody in the array has the id.
    static const json::object* find(const json::array& people, std::int64_t id)
    {
        for (const json::value& value : people) {
            if (value.as_object().at("id").to_number<std::int64_t>() == id)
                return &value.as_object();
        }
        return nullptr;
    }

    // Declared before the client, whose initializer asks the server for its address. Members are
    // built in order of declaration and destroyed in reverse, so the client also goes first at the
    // end.
    TestServer server;
    TestHttpClient client{server.baseAddress()};
};

TEST_F(ContactsRoutes, AnAccountWithoutContactsGetsAnEmptyListNeverA404)
{
    const Person alice = person("alice");
    const json::object list = contacts(alice);
    EXPECT_EQ(list.at("protocol").as_string(), "contacts1");
    // at() throws for a missing key, so this also demands that every list is present; an empty
    // list may not simply be left out.
    for (const char* key : {"friends", "administrators", "incoming_requests", "outgoing_requests", "own_endpoints"})
        EXPECT_TRUE(list.at(key).as_array().empty()) << key;
    // The own id is text here, while the people in the lists carry theirs as a number.
    EXPECT_EQ(list.at("me").at("member_id").as_string(), std::to_string(alice.id));
    EXPECT_FALSE(list.at("me").as_object().contains("endpoints"));
    EXPECT_EQ(list.at("unread_message_count").as_int64(), 0);
    // The same address without a token: a missing sign-in is refused and does not look like an
    // empty list.
    EXPECT_EQ(client.get(kContacts).status, 401);
}

TEST_F(ContactsRoutes, AFriendRequestAndItsAcceptanceReachEveryDeviceOfBothSides)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    // The devices exist before the request is sent, so their logs hold the request as well as the
    // decision.
    const std::string aliceDesk = endpoint(alice.id);
    const std::string aliceLaptop = endpoint(alice.id, 0, "Orvane · laptop");
    const std::string bobDesk = endpoint(bob.id);

    const std::string requestId = requestFriend(alice, bob);
    // A UUID in text form has 36 characters. This also stops the test when requestFriend gave back
    // its empty string.
    ASSERT_EQ(requestId.size(), 36u);
    // Exactly one event for each device, including both of the sender's own, since a request made
    // on the desk has to show up on the laptop too.
    for (const std::string& device : {aliceDesk, aliceLaptop, bobDesk})
        EXPECT_EQ(eventTypes(device), std::vector<std::string>{"contacts.changed"}) << device;

    // Until accepted, each side shows the other only by name: no presence, no devices.
    const json::array incoming = contacts(bob).at("incoming_requests").as_array();
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].at("id").as_string(), requestId);
    const json::object from = incoming[0].at("from").as_object();
    EXPECT_EQ(from.at("id").as_int64(), alice.id);
    EXPECT_FALSE(from.contains("online"));
    EXPECT_FALSE(from.contains("endpoints"));
    EXPECT_EQ(contacts(alice).at("outgoing_requests").as_array().size(), 1u);
    EXPECT_TRUE(contacts(bob).at("friends").as_array().empty());

    ASSERT_EQ(client.post(std::string(kContacts) + "requests/" + requestId + "/decision/", json::object{{"accept", true}}, bob.token).status, 200);
    // Two entries now: one from the request and one from its acceptance.
    for (const std::string& device : {aliceDesk, aliceLaptop, bobDesk})
        EXPECT_EQ(eventTypes(device).size(), 2u) << device;
    const json::object bobsView = contacts(bob);
    EXPECT_TRUE(bobsView.at("incoming_requests").as_array().empty());
    const json::object* friendAlice = find(bobsView.at("friends").as_array(), alice.id);
    ASSERT_TRUE(friendAlice);
    // Compared as a JSON value because "online" can also be null, when presence is private;
    // as_bool() would throw on that instead of reporting a failed comparison.
    EXPECT_EQ(friendAlice->at("online"), json::value(true));
    ASSERT_EQ(friendAlice->at("endpoints").as_array().size(), 2u);
    // Either device will do here: both belong to Alice and were written with the same capabilities
    // and age.
    const json::object device = friendAlice->at("endpoints").as_array()[0].as_object();
    EXPECT_EQ(device.at("user_id").as_int64(), alice.id);
    EXPECT_EQ(device.at("connectable"), json::value(true));
    EXPECT_TRUE(device.at("capabilities").at("sync").as_bool());
    EXPECT_EQ(friendAlice->at("unread_message_count").as_int64(), 0);
    EXPECT_TRUE(find(contacts(alice).at("friends").as_array(), bob.id));
}

TEST_F(ContactsRoutes, FriendRequestsThatCannotBeSent)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    const Person carol = person("carol");
    // Added without signing in, since only its id is needed as the target of a request.
    const std::int64_t waiting = server.addUser(TestUser("waiting", "password waiting", "member", false, {}, "pending"));
    // Sets up the two states the conflicts need: Alice and Carol are friends already, and Alice's
    // request to Bob is still open.
    befriend(alice, carol);
    requestFriend(alice, bob);
    // Holds the sender by reference, so the Person objects have to outlive the table. The user id
    // is a JSON value so that one case can send text where a number belongs.
    struct Case {
        const char* what;
        const Person& from;
        json::value userId;
        int status;
        const char* code;
    };
    // The 404 cases answer alike, so the sender cannot tell a waiting account from one that does
    // not exist. The 409 cases hold in both directions: Bob cannot ask Alice while her request to
    // him is open, and Carol cannot ask Alice although it was Alice who once asked her.
    const Case cases[] = {
        {"oneself", alice, json::value(alice.id), 404, "not_found"},
        {"nobody", alice, json::value(99999), 404, "not_found"},
        {"an account waiting for approval", alice, json::value(waiting), 404, "not_found"},
        {"no user id", alice, json::value("bob"), 404, "not_found"},
        {"a second request", alice, json::value(bob.id), 409, "request_exists"},
        {"the other way round", bob, json::value(alice.id), 409, "request_exists"},
        {"a friend", carol, json::value(alice.id), 409, "already_friends"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = client.post(std::string(kContacts) + "requests/", json::object{{"user_id", c.userId}}, c.from.token);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.what;
    }
}

TEST_F(ContactsRoutes, OnlyTheRecipientDecidesAFriendRequest)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    const Person carol = person("carol");
    const std::string id = requestFriend(alice, bob);
    const std::string path = std::string(kContacts) + "requests/" + id + "/decision/";
    // The path is part of the case because two cases keep the right person and change only the id.
    struct Case {
        const char* what;
        std::string path;
        const Person& who;
        int status;
    };
    // The sender gets 403 because the request is known to them but is not theirs to decide; a
    // stranger gets the same 404 as for an id that does not exist. All of these run while the
    // request is still open, so none is refused merely because it was already decided.
    const Case cases[] = {
        {"a stranger", path, carol, 404},
        {"the sender", path, alice, 403},
        {"upper-case id", std::string(kContacts) + "requests/" + [&] {
             // Only the hex letters change, so the result is the same UUID spelled differently.
             // The expected 404 means that ids have to match letter for letter.
             std::string upper = id;
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             return upper;
         }() + "/decision/", bob, 404},
        {"unknown id", std::string(kContacts) + "requests/" + newUuid() + "/decision/", bob, 404},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.post(c.path, json::object{{"accept", true}}, c.who.token).status, c.status) << c.what;
    // A decision without "accept" is an error and is not taken as a refusal. The request stays
    // open, which is why the refusal that follows can still succeed.
    EXPECT_EQ(client.post(path, json::object{}, bob.token).status, 400);

    ASSERT_EQ(client.post(path, json::object{{"accept", false}}, bob.token).status, 200);
    EXPECT_TRUE(contacts(alice).at("outgoing_requests").as_array().empty());
    EXPECT_TRUE(contacts(bob).at("friends").as_array().empty());
    // Once decided, the request is gone even for its recipient, so a refusal cannot be turned into
    // an acceptance afterwards.
    EXPECT_EQ(client.post(path, json::object{{"accept", true}}, bob.token).status, 404);
    // A refusal does not block a later request.
    requestFriend(alice, bob);
}

TEST_F(ContactsRoutes, MessagesAreIdempotentByTheSendersIdAndToldToBothSides)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    // Created after befriend(), so both logs start empty and the exact counts below are counts of
    // message events alone.
    const std::string aliceDesk = endpoint(alice.id);
    const std::string bobDesk = endpoint(bob.id);

    const std::string clientId = newUuid();
    // The outer spaces and the characters beyond ASCII have to come back unchanged: the text is
    // stored as sent, not trimmed.
    const std::string text = "  你好，明天见 🙂 ";
    const HttpAnswer sent = send(alice, bob, text, clientId);
    ASSERT_EQ(sent.status, 201) << sent.body;
    const json::object message = sent.object();
    EXPECT_EQ(message.at("text").as_string(), text);
    EXPECT_EQ(message.at("client_message_id").as_string(), clientId);
    EXPECT_EQ(message.at("sender_id").as_int64(), alice.id);
    EXPECT_EQ(message.at("recipient_id").as_int64(), bob.id);
    const std::string id(message.at("id").as_string());
    // Message ids are decimal text without leading zeros. "0" stays free as the mark of someone
    // who has read nothing.
    EXPECT_TRUE(!id.empty() && id.front() != '0');

    // Each side is told the id of the other: the entry in Bob's log names Alice and the one in
    // Alice's log names Bob, so a device can go straight to the right conversation.
    const std::vector<LoggedEvent> toBob = events(bobDesk);
    ASSERT_EQ(toBob.size(), 1u);
    EXPECT_EQ(toBob[0].type, "contacts.message.created");
    EXPECT_EQ(toBob[0].payload.at("peer_user_id").as_int64(), alice.id);
    const std::vector<LoggedEvent> toAlice = events(aliceDesk);
    ASSERT_EQ(toAlice.size(), 1u);
    EXPECT_EQ(toAlice[0].payload.at("peer_user_id").as_int64(), bob.id);

    // The retry of a send whose answer was lost is the same message, told nobody twice.
    const HttpAnswer again = send(alice, bob, text, clientId);
    // 200 instead of 201 tells that nothing new was created, while the body still carries the id
    // of the first message.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.object().at("id").as_string(), id);
    EXPECT_EQ(events(bobDesk).size(), 1u);
    // The client id stands for one particular message, so using it again with other text is
    // refused rather than answered with the old message.
    EXPECT_EQ(send(alice, bob, "another text", clientId).code(), "client_message_id_reused");

    // Read from Bob's side: neither the retry nor the refused reuse has left a second message.
    const json::array page = client.get(conversation(alice.id), bob.token).object().at("results").as_array();
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].at("id").as_string(), id);
}

TEST_F(ContactsRoutes, MessagesThatAreRefused)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    struct Case {
        const char* what;
        json::object body;
    };
    // One code point, but four bytes in UTF-8 and two units in UTF-16. The 4000 of them make 16000
    // bytes, so the send below succeeds only if the limit counts code points.
    const std::string emoji = "🙂";
    std::string longest;
    for (int i = 0; i < 4000; ++i)
        longest += emoji;
    ASSERT_EQ(send(alice, bob, longest).status, 201) << "4000 code points fit";
    // Each body has one thing wrong, and the client ids are new, so reuse cannot be the cause of a
    // refusal. The blank text includes the ideographic space U+3000, so blank means more than
    // ASCII spaces. The text with a NUL gives its length of 3, as the string would otherwise end
    // after "a".
    const Case cases[] = {
        {"spaces only", json::object{{"client_message_id", newUuid()}, {"text", " \t\u3000 "}}},
        {"4001 code points", json::object{{"client_message_id", newUuid()}, {"text", longest + "a"}}},
        {"a NUL inside", json::object{{"client_message_id", newUuid()}, {"text", std::string("a\0b", 3)}}},
        {"no text", json::object{{"client_message_id", newUuid()}}},
        {"a number as text", json::object{{"client_message_id", newUuid()}, {"text", 5}}},
        {"no client id", json::object{{"text", "hi"}}},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = client.post(conversation(bob.id), c.body, alice.token);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.code(), "invalid_message") << c.what;
    }
}

// The client reads 403 as "this conversation is over" and 404 as "no such service".
TEST_F(ContactsRoutes, NobodyButTheTwoFriendsReachesAConversation)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    const Person carol = person("carol");
    befriend(alice, bob);
    // The conversation needs some content, or the later search for this word in the refusals would
    // prove nothing.
    ASSERT_EQ(send(alice, bob, "private").status, 201);
    // The peer is text so that the table can hold ids which are padded or are no number at all;
    // conversation() takes only a number.
    struct Case {
        const char* what;
        const Person& who;
        std::string peer;
    };
    const Case cases[] = {
        {"a stranger with one side", carol, std::to_string(alice.id)},
        {"a stranger with the other side", carol, std::to_string(bob.id)},
        {"oneself", alice, std::to_string(alice.id)},
        {"an unknown member", alice, "99999"},
        {"a padded id", alice, numbered("0", bob.id)},
        {"no number", alice, "bob"},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(kContacts) + "messages/" + c.peer + "/";
        // Reading, sending and marking as read are all tried for each case, so no route of a
        // conversation may answer differently from the others. The bodies are well formed, which
        // leaves the peer as the reason for the 403.
        for (const HttpAnswer& answer : {client.get(path, c.who.token),
                                         client.post(path, json::object{{"client_message_id", newUuid()}, {"text", "hi"}}, c.who.token),
                                         client.post(path + "read/", json::object{{"through_id", "1"}}, c.who.token)}) {
            EXPECT_EQ(answer.status, 403) << c.what << ": " << answer.body;
            EXPECT_EQ(answer.body.find("private"), std::string::npos) << c.what;
        }
    }
    // Without a token the answer is 401, so a client can tell a lost sign-in from a conversation
    // that is over.
    EXPECT_EQ(client.get(conversation(bob.id)).status, 401);
}

TEST_F(ContactsRoutes, PagesOfAConversationAndTheirCursors)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    // ids[i] belongs to the i-th message sent. Alice sends the even ones and Bob the odd ones, so
    // the pages below also show that both directions share one order.
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        const HttpAnswer sent = send(i % 2 ? bob : alice, i % 2 ? alice : bob, numbered("message ", i));
        ids.emplace_back(sent.object().at("id").as_string());
    }
    const auto idsOf = [](const json::object& page) {
        std::vector<std::string> found;
        for (const json::value& message : page.at("results").as_array())
            found.emplace_back(message.at("id").as_string());
        return found;
    };

    // Without a cursor the page holds the newest messages, but listed oldest first: with 12
    // messages and a limit of 5 these are ids[7] to ids[11]. The two cursors are the ids at the
    // ends of the page.
    const json::object newest = client.get(conversation(bob.id, "?limit=5"), alice.token).object();
    EXPECT_EQ(newest.at("protocol").as_string(), "contacts-mail1");
    EXPECT_EQ(newest.at("peer").at("id").as_int64(), bob.id);
    EXPECT_EQ(idsOf(newest), std::vector<std::string>(ids.begin() + 7, ids.end()));
    EXPECT_TRUE(newest.at("more").as_bool());
    EXPECT_EQ(newest.at("older_cursor").as_string(), ids[7]);
    EXPECT_EQ(newest.at("next_cursor").as_string(), ids[11]);

    // before_id leaves out the message it names, so passing older_cursor on repeats nothing:
    // before ids[7] come ids[2] to ids[6].
    const json::object older = client.get(conversation(bob.id, "?limit=5&before_id=" + ids[7]), alice.token).object();
    EXPECT_EQ(idsOf(older), std::vector<std::string>(ids.begin() + 2, ids.begin() + 7));
    EXPECT_EQ(older.at("older_cursor").as_string(), ids[2]);
    // Only ids[0] and ids[1] are left. At the beginning of the conversation older_cursor is empty
    // rather than the id of the first message.
    const json::object oldest = client.get(conversation(bob.id, "?limit=5&before_id=" + ids[2]), alice.token).object();
    EXPECT_EQ(idsOf(oldest), std::vector<std::string>(ids.begin(), ids.begin() + 2));
    EXPECT_FALSE(oldest.at("more").as_bool());
    EXPECT_EQ(oldest.at("older_cursor").as_string(), "");

    // after_id takes the messages directly after the cursor, not the newest ones: after ids[3]
    // come ids[4] to ids[8]. A client that was away can catch up page by page without a gap.
    const json::object newer = client.get(conversation(bob.id, "?limit=5&after_id=" + ids[3]), alice.token).object();
    EXPECT_EQ(idsOf(newer), std::vector<std::string>(ids.begin() + 4, ids.begin() + 9));
    EXPECT_TRUE(newer.at("more").as_bool());
    EXPECT_EQ(newer.at("next_cursor").as_string(), ids[8]);
    // An empty page gives back the cursor it was asked with, so a client that keeps asking does
    // not lose its place.
    const json::object caughtUp = client.get(conversation(bob.id, "?after_id=" + ids[11]), alice.token).object();
    EXPECT_TRUE(caughtUp.at("results").as_array().empty());
    EXPECT_FALSE(caughtUp.at("more").as_bool());
    EXPECT_EQ(caughtUp.at("next_cursor").as_string(), ids[11]);

    // Zero, padded and negative cursors, both directions at once and a limit that is no number are
    // errors; none of them falls back to the newest page.
    for (const char* bad : {"?after_id=0", "?after_id=007", "?before_id=-3", "?after_id=1&before_id=5", "?limit=x"})
        EXPECT_EQ(client.get(conversation(bob.id, bad), alice.token).status, 400) << bad;
}

TEST_F(ContactsRoutes, ReadMarksOnlyGrowAndCountWhatIsUnread)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    const Person carol = person("carol");
    befriend(alice, bob);
    befriend(carol, bob);
    const std::string aliceDesk = endpoint(alice.id);
    const std::string bobPhone = endpoint(bob.id);
    std::vector<std::string> fromAlice;
    for (int i = 0; i < 3; ++i)
        fromAlice.emplace_back(send(alice, bob, numbered("a", i)).object().at("id").as_string());
    send(carol, bob, "from carol");
    // Sent last between Alice and Bob, so its id is higher than those of Alice's three messages.
    // The test uses it further down to mark past all of them.
    const std::string own(send(bob, alice, "bob's own").object().at("id").as_string());

    // Four unread: three from Alice and one from Carol. Bob's own message does not count.
    json::object view = contacts(bob);
    EXPECT_EQ(view.at("unread_message_count").as_int64(), 4);
    EXPECT_EQ(find(view.at("friends").as_array(), alice.id)->at("unread_message_count").as_int64(), 3);
    EXPECT_EQ(find(view.at("friends").as_array(), carol.id)->at("unread_message_count").as_int64(), 1);

    // The messages sent above are already in this log, so the test counts from here on.
    const std::size_t aliceEventsBefore = events(aliceDesk).size();
    const auto markRead = [&](const std::string& through) {
        return client.post(conversation(alice.id) + "read/", json::object{{"through_id", through}}, bob.token);
    };
    // Marking through the second of three messages covers the first as well and leaves one unread.
    EXPECT_EQ(markRead(fromAlice[1]).object().at("read_through_id").as_string(), fromAlice[1]);
    EXPECT_EQ(find(contacts(bob).at("friends").as_array(), alice.id)->at("unread_message_count").as_int64(), 1);
    const std::vector<LoggedEvent> told = events(aliceDesk);
    // Alice's devices learn how far Bob has read, and Bob's own devices are told too, each with
    // the other person as the peer.
    ASSERT_EQ(told.size(), aliceEventsBefore + 1);
    EXPECT_EQ(told.back().type, "contacts.messages.read");
    EXPECT_EQ(told.back().payload.at("peer_user_id").as_int64(), bob.id);
    EXPECT_EQ(events(bobPhone).back().payload.at("peer_user_id").as_int64(), alice.id);

    // A mark never goes back.
    EXPECT_EQ(markRead(fromAlice[0]).object().at("read_through_id").as_string(), fromAlice[1]);
    EXPECT_EQ(events(aliceDesk).size(), aliceEventsBefore + 1) << "a mark that did not move tells nobody";
    // Bob may mark through his own message. That also covers Alice's third one, since the mark
    // works by id and not by who sent the message.
    EXPECT_EQ(markRead(own).object().at("read_through_id").as_string(), own);
    EXPECT_EQ(markRead("007").status, 400);

    // Seen from Alice's side the same mark is the peer's. Her own is still "0", as she never
    // marked Bob's message.
    const json::object page = client.get(conversation(bob.id), alice.token).object();
    EXPECT_EQ(page.at("peer_read_through_id").as_string(), own);
    EXPECT_EQ(page.at("read_through_id").as_string(), "0");
    // The one left is Carol's: a mark counts for a single conversation.
    EXPECT_EQ(contacts(bob).at("unread_message_count").as_int64(), 1);
}

// The client marks read through the newest message it holds, and marks again while the answer
// stays below it: after one's own reply that message is one's own, and the answer must reach it.
TEST_F(ContactsRoutes, AReadMarkReachesTheHeldCursorWhenTheNewestMessageIsOnesOwn)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    send(bob, alice, "question");
    const std::string reply(send(alice, bob, "answer").object().at("id").as_string());
    const json::object page = client.get(conversation(bob.id), alice.token).object();
    // The cursor Alice holds is her own reply, which is therefore what the client sends as
    // through_id.
    ASSERT_EQ(page.at("next_cursor").as_string(), reply);
    const HttpAnswer marked = client.post(conversation(bob.id) + "read/", json::object{{"through_id", reply}}, alice.token);
    EXPECT_EQ(marked.object().at("read_through_id").as_string(), reply);
    EXPECT_EQ(contacts(alice).at("unread_message_count").as_int64(), 0);
    // Never past the conversation's newest message, though.
    const std::string beyond = std::to_string(std::stoll(reply) + 5);
    EXPECT_EQ(client.post(conversation(bob.id) + "read/", json::object{{"through_id", beyond}}, alice.token)
                  .object().at("read_through_id").as_string(),
              reply);
    // This message still counts as unread only because the mark stopped at the reply. Were the
    // reply 2 and the mark left at 7, a new message 3 would already pass as read.
    send(bob, alice, "later");
    EXPECT_EQ(contacts(alice).at("unread_message_count").as_int64(), 1);
}

TEST_F(ContactsRoutes, RemovingAFriendEndsTheConversationAndItsUnreadCount)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    const std::string bobDesk = endpoint(bob.id);
    send(alice, bob, "before");
    ASSERT_EQ(contacts(bob).at("unread_message_count").as_int64(), 1);

    // The path names the friend to remove, so Alice's call carries Bob's id.
    const std::string path = std::string(kContacts) + numbered("friends/", bob.id) + "/";
    EXPECT_EQ(client.del(path, alice.token).status, 204);
    EXPECT_EQ(eventTypes(bobDesk).back(), "contacts.changed");
    // A second removal is an error with its own code, not another 204.
    EXPECT_EQ(client.del(path, alice.token).code(), "not_friends");
    // Alice ended the friendship, yet Bob loses access as well: it is shared by both and not kept
    // per side.
    EXPECT_EQ(client.get(conversation(alice.id), bob.token).status, 403);
    EXPECT_EQ(contacts(bob).at("unread_message_count").as_int64(), 0) << "a count nobody could clear";

    // Friends again, they find their history again.
    befriend(bob, alice);
    // Removal closes the conversation but deletes nothing, so the one message from before is there
    // again.
    EXPECT_EQ(client.get(conversation(alice.id), bob.token).object().at("results").as_array().size(), 1u);
}

TEST_F(ContactsRoutes, PresenceFollowsTheDevicesUnlessItIsPrivate)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    const Person carol = person("carol");
    const Person dave = person("dave");
    befriend(alice, bob);
    befriend(alice, carol);
    befriend(alice, dave);
    // Three ages for three outcomes: five seconds counts as online, ten minutes is offline but
    // still listed, and thirty days is no longer listed.
    endpoint(bob.id, 5'000);
    endpoint(carol.id, 10 * 60'000);
    // The LL matters: thirty days are 2,592,000,000 ms, more than a 32-bit int can hold, so the
    // product has to be computed in 64 bits.
    endpoint(dave.id, 30LL * 24 * 3600'000);
    const json::array friends = contacts(alice).at("friends").as_array();
    struct Case {
        const Person& who;
        bool online;
        std::size_t devices;
    };
    for (const Case& c : {Case{bob, true, 1}, Case{carol, false, 1}, Case{dave, false, 0}}) {
        const json::object* shown = find(friends, c.who.id);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->at("online"), json::value(c.online)) << c.who.id;
        EXPECT_EQ(shown->at("endpoints").as_array().size(), c.devices) << "a device of a month ago is not listed";
    }

    // Created only now, so the last event in its log comes from the change of settings and not
    // from the friend requests.
    const std::string aliceDesk = endpoint(alice.id);
    const HttpAnswer changed = client.patch(std::string(kContacts) + "settings/", json::object{{"presence_public", false}}, bob.token);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_FALSE(changed.object().at("presence_public").as_bool());
    EXPECT_EQ(eventTypes(aliceDesk).back(), "contacts.changed");
    const json::object view = contacts(alice);
    const json::object* hidden = find(view.at("friends").as_array(), bob.id);
    ASSERT_TRUE(hidden);
    // Null means that presence is not told, as opposed to false for offline. The device itself
    // stays in the list but shows as neither online nor connectable, although it was seen seconds
    // ago.
    EXPECT_TRUE(hidden->at("online").is_null());
    const json::object device = hidden->at("endpoints").as_array()[0].as_object();
    EXPECT_FALSE(device.at("online").as_bool());
    EXPECT_FALSE(device.at("connectable").as_bool());
    // The owner still sees its own devices as they are.
    EXPECT_TRUE(contacts(bob).at("own_endpoints").as_array()[0].at("online").as_bool());
    // Only a JSON boolean is accepted; text is refused rather than converted.
    EXPECT_EQ(client.patch(std::string(kContacts) + "settings/", json::object{{"presence_public", "no"}}, bob.token).status, 400);
}

TEST_F(ContactsRoutes, AdministratorsAreTheManagersUpTheChainAndThePlatformsAdministrators)
{
    // The cast covers each way on or off the list: root by role, moderator and lead through the
    // chain of managers above member, quiet by asking not to be listed, and an account that was
    // rejected.
    const Person root = person("root", "super_administrator", 0, true);
    const Person quiet = person("quiet", "administrator");
    const Person moderator = person("moderator", "moderator");
    const Person lead = person("lead", "member", moderator.id);
    const Person member = person("member", "member", lead.id);
    server.addUser(TestUser("gone", "password gone", "administrator", false, {}, "rejected"));
    ASSERT_EQ(client.patch(std::string(kContacts) + "settings/", json::object{{"listed_as_administrator", false}}, quiet.token).status, 200);

    // The order is part of the check: the direct manager comes first, then the manager's manager,
    // then the platform's administrators.
    std::vector<std::int64_t> ids;
    const json::object view = contacts(member);
    // Inside the loop this name hides the fixture's person() method, so no account can be created
    // here.
    for (const json::value& person : view.at("administrators").as_array())
        ids.push_back(person.at("id").as_int64());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{lead.id, moderator.id, root.id}));
    // Root does not list itself, quiet is not listed and the rejected account does not count, so
    // nothing remains.
    EXPECT_EQ(contacts(root).at("administrators").as_array().size(), 0u);
}

// The rule the invitations of devices go by: whoever one sees in one's contacts.
TEST_F(ContactsRoutes, WhoMayReachWhomFollowsTheContactLists)
{
    const Person root = person("root", "super_administrator", 0, true);
    const Person quiet = person("quiet", "administrator");
    const Person moderator = person("moderator", "moderator");
    const Person lead = person("lead", "member", moderator.id);
    const Person member = person("member", "member", lead.id);
    const Person stranger = person("stranger");
    const Person friendly = person("friendly");
    // Has a manager but is not approved, which separates being in the chain from being a contact.
    const std::int64_t waiting = server.addUser(TestUser("waiting", "x", "member", false, {}, "pending", lead.id));
    ASSERT_EQ(client.patch(std::string(kContacts) + "settings/", json::object{{"listed_as_administrator", false}}, quiet.token).status, 200);
    befriend(stranger, friendly);
    // Plain ids instead of Person, because the waiting account never signed in and has none.
    struct Case {
        std::int64_t a;
        std::int64_t b;
        bool may;
    };
    // Quiet can be reached although unlisted, so the setting changes what is shown and not who may
    // make contact. The moderator role alone opens nothing outside its own chain. A pending
    // account is out of reach even for its manager and for root, and everyone may reach
    // themselves.
    const Case cases[] = {
        {member.id, lead.id, true},         {member.id, moderator.id, true}, {member.id, root.id, true},
        {member.id, quiet.id, true},        {stranger.id, quiet.id, true},   {member.id, stranger.id, false},
        {moderator.id, stranger.id, false}, {stranger.id, friendly.id, true}, {member.id, member.id, true},
        {lead.id, waiting, false},          {root.id, waiting, false},       {quiet.id, root.id, true},
    };
    // The rule is called directly on a connection, without HTTP, and the lease is held for the
    // whole loop.
    Store::Lease lease = server.store().connection();
    for (const Case& c : cases) {
        // Each pair is asked both ways, since the rule has to give the same answer whoever begins.
        EXPECT_EQ(mayContact(*lease, c.a, c.b), c.may) << c.a << " " << c.b;
        EXPECT_EQ(mayContact(*lease, c.b, c.a), c.may) << c.b << " " << c.a;
    }
}

TEST_F(ContactsRoutes, TheMembersTreeShowsWhomOneManagesPageByPage)
{
    const Person root = person("root", "super_administrator", 0, true);
    const Person moderator = person("moderator", "moderator");
    const Person other = person("other", "moderator");
    std::vector<std::int64_t> team;
    for (int i = 0; i < 5; ++i)
        team.push_back(server.addUser(TestUser(numbered("m", i), "x", "member", false, {}, "approved", moderator.id)));
    // Managed by the first of the team and so only indirectly by the moderator. It is created
    // after the team, which puts it last in the order of ids.
    const std::int64_t nested = server.addUser(TestUser("nested", "x", "member", false, {}, "approved", team[0]));
    server.addUser(TestUser("outsider", "x", "member", false, {}, "approved", other.id));
    // The last account, which leaves ten below root: two moderators, the team of five, nested,
    // outsider and plain.
    const Person plain = person("plain");

    const auto page = [&](const Person& who, const std::string& query) {
        return client.get(std::string(kContacts) + "members/" + query, who.token);
    };
    const json::object first = page(moderator, "?limit=4").object();
    EXPECT_EQ(first.at("protocol").as_string(), "contacts-members1");
    // The count covers the whole tree and not the page: five in the team and one nested below
    // them, while the page holds four.
    EXPECT_EQ(first.at("count").as_int64(), 6);
    ASSERT_EQ(first.at("results").as_array().size(), 4u);
    EXPECT_TRUE(first.at("more").as_bool());
    const json::object row = first.at("results").as_array()[0].as_object();
    EXPECT_EQ(row.at("id").as_int64(), team[0]);
    EXPECT_EQ(row.at("role").as_string(), "member");
    EXPECT_EQ(row.at("manager_id").as_int64(), moderator.id);
    EXPECT_EQ(row.at("manager").at("role").as_string(), "moderator");
    // The cursor is taken from the answer and passed back as it is; the next page begins after the
    // fourth member of the team.
    const std::string cursor(first.at("next_cursor").as_string());
    const json::object second = page(moderator, "?limit=4&after_id=" + cursor).object();
    std::vector<std::int64_t> rest;
    for (const json::value& member : second.at("results").as_array())
        rest.push_back(member.at("id").as_int64());
    EXPECT_EQ(rest, (std::vector<std::int64_t>{team[4], nested}));
    EXPECT_FALSE(second.at("more").as_bool());
    // The manager given is the direct one, here the first of the team, and not the moderator who
    // is asking.
    EXPECT_EQ(second.at("results").as_array()[1].at("manager_id").as_int64(), team[0]);

    // An administrator sees everyone of a lower rank; a member with nobody below is refused.
    EXPECT_EQ(page(root, "").object().at("count").as_int64(), 10);
    EXPECT_EQ(page(plain, "").status, 403);
    EXPECT_EQ(page(plain, "").code(), "not_manager");
    // Someone who manages others gets an empty page past the end, not the refusal meant for those
    // with nobody below.
    const json::object none = page(other, "?after_id=99999").object();
    EXPECT_TRUE(none.at("results").as_array().empty());
    EXPECT_EQ(page(moderator, "?after_id=x").status, 400);
}

TEST_F(ContactsRoutes, SearchFindsExactMatchesOnly)
{
    const Person alice = person("alice");
    // Stored with a capital letter, so the lower-case and upper-case queries below show that case
    // is ignored.
    const Person bob = person("Bob");
    server.addUser(TestUser("waiting", "x", "member", false, {}, "pending"));
    befriend(alice, bob);
    // Gives Bob a presence that could be shown, so that its absence from the search results means
    // something.
    endpoint(bob.id);
    struct Case {
        std::string q;
        std::vector<std::int64_t> found;
    };
    // The id, the name and the whole address find Bob, with spaces around the query and letter
    // case ignored. Parts of a name or address, a padded id, the searcher's own name and a waiting
    // account find nobody, and all of these still answer 200.
    const Case cases[] = {
        {std::to_string(bob.id), {bob.id}},
        {"bob", {bob.id}},
        {"  BOB ", {bob.id}},
        {"bob@example.test", {bob.id}},
        {"bo", {}},
        {"example.test", {}},
        {numbered("0", bob.id), {}},
        {"alice", {}},
        {"waiting", {}},
    };
    for (const Case& c : cases) {
        // The queries contain spaces and an at sign, so they are encoded before they go into the
        // address.
        const HttpAnswer answer = client.get(std::string(kContacts) + "search/?q=" + percentEncode(c.q), alice.token);
        ASSERT_EQ(answer.status, 200) << c.q;
        std::vector<std::int64_t> found;
        // Kept in a variable because the loop runs over a part of it; a temporary object could be
        // gone before the first step.
        const json::object page = answer.object();
        for (const json::value& person : page.at("results").as_array()) {
            found.push_back(person.at("id").as_int64());
            EXPECT_TRUE(person.at("is_friend").as_bool());
            EXPECT_FALSE(person.as_object().contains("online")) << "search shows no presence";
            EXPECT_FALSE(person.as_object().contains("email"));
        }
        EXPECT_EQ(found, c.found) << c.q;
    }
    // A query that is blank once decoded is an error with its own code, unlike a search without
    // matches.
    EXPECT_EQ(client.get(std::string(kContacts) + "search/?q=%20", alice.token).code(), "invalid_query");
}

} // namespace
} // namespace orvane::server::test

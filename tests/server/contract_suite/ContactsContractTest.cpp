// Contacts as the client reads them: the contact list, member search, friend requests and their
// decisions, direct messages with cursors and read marks, friend removal and the members tab.

#include "contract_suite/ContractTarget.h"

#include "contract/Api.h"

#include <regex>

namespace orvane::server::test {
namespace {

// Ends in a slash, so paths are appended directly. Callers wrap it in std::string first, because
// two character pointers cannot be added.
constexpr const char* kContacts = "/api/v1/interop/contacts/";

// Holds the steps for people, requests and conversations. The helpers that send a request as
// somebody take that Person, because the token decides who is acting; ids in the path or body name
// the other side.
class ContactsContract : public ContractTest {
protected:
    struct Person {
        std::int64_t id = 0;
        std::string token;
    };

    // The role defaults to a plain member; only the members tab test asks for another. The sign-in
    // result is not checked here.
    Person person(const std::string& name, const std::string& role = "member")
    {
        Person result;
        result.id = target->addUser(name, "password " + name, role);
        result.token = signIn(*client, name, "password " + name);
        return result;
    }

    json::object contacts(const Person& who)
    {
        const HttpAnswer answer = client->get(kContacts, who.token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.object();
    }

    // Returns the answer unchecked, so tests can use it for requests that should be refused as
    // well.
    HttpAnswer requestFriend(const Person& from, const Person& to)
    {
        return client->post(std::string(kContacts) + "requests/", json::object{{"user_id", to.id}}, from.token);
    }

    // `who` need not be the recipient, which lets a test try the decision as the wrong person.
    HttpAnswer decide(const Person& who, const std::string& requestId, bool accept)
    {
        return client->post(std::string(kContacts) + "requests/" + requestId + "/decision/", json::object{{"accept", accept}},
                            who.token);
    }

    // Here `a` asks and `b` accepts; the order matters because the sender may not decide. A failed
    // ASSERT leaves only this helper, so the calling test carries on without the friendship.
    void befriend(const Person& a, const Person& b)
    {
        const HttpAnswer request = requestFriend(a, b);
        ASSERT_EQ(request.status, 201) << request.body;
        ASSERT_EQ(decide(b, std::string(request.object().at("id").as_string()), true).status, 200);
    }

    // `peer` is the other person, never the caller. `rest` follows the closing slash and may be a
    // query or a further step: peer 5 with "read/" ends in "messages/5/read/".
    std::string conversation(std::int64_t peer, const std::string& rest = {})
    {
        std::string path = std::string(kContacts) + "messages/";
        path += std::to_string(peer);
        return path + "/" + rest;
    }

    // Keeps the order of the list, so comparing the result also checks order and duplicates.
    static std::vector<std::int64_t> idsOf(const json::array& people)
    {
        std::vector<std::int64_t> ids;
        for (const json::value& value : people)
            ids.push_back(value.at("id").to_number<std::int64_t>());
        return ids;
    }
};

TEST_P(ContactsContract, AnAccountWithoutContactsHasAnEmptyList)
{
    const Person alice = person("alice");
    const json::object list = contacts(alice);
    EXPECT_EQ(list.at("protocol").as_string(), "contacts1");
    for (const char* key : {"friends", "incoming_requests", "outgoing_requests", "own_endpoints"})
        EXPECT_TRUE(list.at(key).as_array().empty()) << key;
    // Checked only for its type, as the target may have administrators of its own.
    EXPECT_TRUE(list.at("administrators").is_array());
    EXPECT_EQ(list.at("me").at("username").as_string(), "alice");
    EXPECT_EQ(list.at("unread_message_count").to_number<std::int64_t>(), 0);
}

TEST_P(ContactsContract, FriendsAreFoundExactlyAndMadeByARequestTheRecipientAccepts)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    for (const std::string& q : std::vector<std::string>{"bob", "bob@example.test", std::to_string(bob.id)}) {
        const HttpAnswer found = client->get(std::string(kContacts) + "search/?q=" + percentEncode(q), alice.token);
        ASSERT_EQ(found.status, 200) << q;
        const json::array results = found.object().at("results").as_array();
        EXPECT_EQ(idsOf(results), std::vector<std::int64_t>{bob.id}) << q;
        // The empty check comes first, so results[0] is not touched when nothing was found; the
        // EXPECT above does not stop the test.
        EXPECT_FALSE(results.empty() || results[0].at("is_friend").as_bool()) << q;
    }
    // The start of a name finds nobody, since a search needs the whole value.
    EXPECT_TRUE(client->get(std::string(kContacts) + "search/?q=bo", alice.token).object().at("results").as_array().empty());
    // %20 decodes to a single space, and a blank query is an error rather than an empty result.
    EXPECT_EQ(client->get(std::string(kContacts) + "search/?q=%20", alice.token).code(), "invalid_query");

    const HttpAnswer sent = requestFriend(alice, bob);
    ASSERT_EQ(sent.status, 201) << sent.body;
    const std::string requestId(sent.object().at("id").as_string());
    // regex_match covers the entire id: lowercase hex digits grouped 8-4-4-4-12.
    EXPECT_TRUE(std::regex_match(requestId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(requestFriend(alice, bob).code(), "request_exists");
    // Wraps the single recipient in an array so that idsOf can read it.
    EXPECT_EQ(idsOf(json::array{contacts(alice).at("outgoing_requests").as_array()[0].at("to")}), std::vector<std::int64_t>{bob.id});
    const json::array incoming = contacts(bob).at("incoming_requests").as_array();
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].at("id").as_string(), requestId);
    EXPECT_EQ(incoming[0].at("from").at("id").to_number<std::int64_t>(), alice.id);

    // The sender's try must leave the request pending, or bob's acceptance below would fail.
    const HttpAnswer bySender = decide(alice, requestId, true);
    EXPECT_EQ(bySender.status, 403);
    EXPECT_EQ(bySender.code(), "not_recipient");
    ASSERT_EQ(decide(bob, requestId, true).status, 200);
    EXPECT_EQ(idsOf(contacts(alice).at("friends").as_array()), std::vector<std::int64_t>{bob.id});
    EXPECT_EQ(idsOf(contacts(bob).at("friends").as_array()), std::vector<std::int64_t>{alice.id});
    EXPECT_TRUE(contacts(bob).at("incoming_requests").as_array().empty());
    // Asked in the other direction, since one accepted request makes both of them friends.
    EXPECT_EQ(requestFriend(bob, alice).code(), "already_friends");
}

TEST_P(ContactsContract, ARequestNeedsSomebodyElseToReceiveIt)
{
    const Person alice = person("alice");
    // Asking oneself gets the same 404 as asking an unknown id.
    EXPECT_EQ(requestFriend(alice, alice).status, 404);
    EXPECT_EQ(client->post(std::string(kContacts) + "requests/", json::object{{"user_id", 99999}}, alice.token).status, 404);
}

TEST_P(ContactsContract, FriendsExchangeMessagesWithCursorsAndReadMarks)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    // The spaces around the text must come back untouched, and the characters between them check
    // text beyond ASCII.
    const json::object body{{"client_message_id", "6f1c2a4e-8d3b-4c1a-9e2f-0a1b2c3d4e5f"}, {"text", " 你好 "}};
    const HttpAnswer sent = client->post(conversation(bob.id), body, alice.token);
    ASSERT_EQ(sent.status, 201) << sent.body;
    const json::object message = sent.object();
    EXPECT_EQ(message.at("text").as_string(), " 你好 ");
    EXPECT_EQ(message.at("client_message_id").as_string(), "6f1c2a4e-8d3b-4c1a-9e2f-0a1b2c3d4e5f");
    EXPECT_EQ(message.at("sender_id").to_number<std::int64_t>(), alice.id);
    EXPECT_EQ(message.at("recipient_id").to_number<std::int64_t>(), bob.id);
    const std::string id(message.at("id").as_string());
    // Ids are decimal strings with no leading zero. "0" is therefore never a message and can serve
    // below as the mark of somebody who has read nothing.
    EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]*"))) << id;
    const HttpAnswer resent = client->post(conversation(bob.id), body, alice.token);
    // Sending the same client_message_id again gives 200 instead of 201 with the same id, and
    // bob's unread count of 1 shows that no second message was stored.
    EXPECT_EQ(resent.status, 200);
    EXPECT_EQ(resent.object().at("id").as_string(), id);
    EXPECT_EQ(contacts(bob).at("unread_message_count").to_number<std::int64_t>(), 1);

    // Bob reads the same conversation from his side, so the path now names alice.
    const json::object page = client->get(conversation(alice.id, "?limit=50"), bob.token).object();
    EXPECT_EQ(page.at("protocol").as_string(), "contacts-mail1");
    EXPECT_EQ(page.at("peer").at("id").to_number<std::int64_t>(), alice.id);
    ASSERT_EQ(page.at("results").as_array().size(), 1u);
    EXPECT_EQ(page.at("results").as_array()[0].at("id").as_string(), id);
    // With one message on the page, next_cursor is its id, and older_cursor is empty because
    // nothing comes before it.
    EXPECT_EQ(page.at("next_cursor").as_string(), id);
    EXPECT_EQ(page.at("older_cursor").as_string(), "");
    EXPECT_FALSE(page.at("more").as_bool());
    EXPECT_EQ(page.at("read_through_id").as_string(), "0");
    // after_id leaves out the message it names, so asking after the newest gives an empty page.
    const json::object newer = client->get(conversation(alice.id, "?limit=50&after_id=" + id), bob.token).object();
    EXPECT_TRUE(newer.at("results").as_array().empty());

    const HttpAnswer read = client->post(conversation(alice.id, "read/"), json::object{{"through_id", id}}, bob.token);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.object().at("read_through_id").as_string(), id);
    EXPECT_EQ(contacts(bob).at("unread_message_count").to_number<std::int64_t>(), 0);
    // Bob's mark appears to alice as peer_read_through_id, separate from her own read_through_id.
    EXPECT_EQ(client->get(conversation(bob.id, "?limit=50"), alice.token).object().at("peer_read_through_id").as_string(), id);
}

TEST_P(ContactsContract, AReadMarkGoesThroughOnesOwnNewestMessage)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    const json::object question{{"client_message_id", "6f1c2a4e-8d3b-4c1a-9e2f-0a1b2c3d4e51"}, {"text", "question"}};
    ASSERT_EQ(client->post(conversation(alice.id), question, bob.token).status, 201);
    const json::object answer{{"client_message_id", "6f1c2a4e-8d3b-4c1a-9e2f-0a1b2c3d4e52"}, {"text", "answer"}};
    // Alice's answer is newer than bob's question, so her mark names a message she sent herself.
    // It must be kept as given, not moved back to the last one she received.
    const std::string own(client->post(conversation(bob.id), answer, alice.token).object().at("id").as_string());
    const HttpAnswer read = client->post(conversation(bob.id, "read/"), json::object{{"through_id", own}}, alice.token);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.object().at("read_through_id").as_string(), own);
}

TEST_P(ContactsContract, OnlyFriendsReachAConversation)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    const Person carol = person("carol");
    befriend(alice, bob);
    // All three requests are sent while the list is built, before the first check. Alice has a
    // friend in bob, but that opens nothing to carol.
    for (const HttpAnswer& answer :
         {client->get(conversation(alice.id, "?limit=50"), carol.token),
          client->post(conversation(alice.id), json::object{{"client_message_id", "6f1c2a4e-8d3b-4c1a-9e2f-0a1b2c3d4e5f"}, {"text", "hi"}}, carol.token),
          client->post(conversation(alice.id, "read/"), json::object{{"through_id", "1"}}, carol.token)}) {
        EXPECT_EQ(answer.status, 403) << answer.body;
        EXPECT_EQ(answer.code(), "not_friends");
    }
}

TEST_P(ContactsContract, ARemovedFriendIsNoLongerReachable)
{
    const Person alice = person("alice");
    const Person bob = person("bob");
    befriend(alice, bob);
    const std::string path = std::string(kContacts) + "friends/" + std::to_string(bob.id) + "/";
    EXPECT_EQ(client->del(path, alice.token).status, 204);
    // Removing the same friend again is refused, not answered with a second 204.
    EXPECT_EQ(client->del(path, alice.token).code(), "not_friends");
    // One removal ends the friendship for both: bob's list is empty and his access to the
    // conversation is gone.
    EXPECT_TRUE(contacts(bob).at("friends").as_array().empty());
    EXPECT_EQ(client->get(conversation(alice.id, "?limit=50"), bob.token).status, 403);
}

TEST_P(ContactsContract, TheMembersTabOfAccountsWithoutMembers)
{
    const Person member = person("member");
    const Person moderator = person("moderator", "moderator");
    const HttpAnswer refused = client->get(std::string(kContacts) + "members/?limit=100", member.token);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.code(), "not_manager");
    // The role alone opens the tab: a moderator with nobody to manage gets an empty page and a
    // count of 0, where a plain member gets 403.
    const HttpAnswer empty = client->get(std::string(kContacts) + "members/?limit=100", moderator.token);
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.object().at("protocol").as_string(), "contacts-members1");
    EXPECT_TRUE(empty.object().at("results").as_array().empty());
    EXPECT_FALSE(empty.object().at("more").as_bool());
    EXPECT_EQ(empty.object().at("count").to_number<std::int64_t>(), 0);
}

ORVANE_CONTRACT_SUITE(ContactsContract);

} // namespace
} // namespace orvane::server::test

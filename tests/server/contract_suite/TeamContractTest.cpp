// Member administration, invitations, share groups and the audit log, as the client reads them.
// The stand-in hands these routes to the server's own code; what the server computes for real
// members is tested against it alone.

#include "contract_suite/ContractTarget.h"

namespace orvane::server::test {
namespace {

class TeamContract : public ContractTest {
protected:
    // A workspace page: {"results": [...], "count": n, "next": text or null}.
    static void expectPage(const HttpAnswer& answer, const std::string& what)
    {
        // An ASSERT in a void helper returns from this function only, so the caller's loop still
        // goes on to its next route. It has to come first: an error body lacks these keys, and
        // at() would throw on it before the route in `what` is reported.
        ASSERT_EQ(answer.status, 200) << what << ": " << answer.body;
        const json::object page = answer.object();
        EXPECT_TRUE(page.at("results").is_array()) << what;
        EXPECT_TRUE(page.at("count").is_number()) << what;
        EXPECT_TRUE(page.at("next").is_null() || page.at("next").is_string()) << what;
    }
};

TEST_P(TeamContract, ListsAnswerInPages)
{
    const std::string token = signedInUser("mod", "moderator");
    for (const char* list : {"/api/v1/team/?page=1&q=", "/api/v1/team/?managers=1&page=1", "/api/v1/invitations/?page=1&q=",
                             "/api/v1/groups/?page=1", "/api/v1/audit/?page=1&q="})
        expectPage(client->get(list, token), list);
    // Page 7 lies past the few members a fresh target holds. The contract is a 404 with its own
    // code here, not a 200 with empty results.
    const HttpAnswer beyond = client->get("/api/v1/team/?page=7", token);
    EXPECT_EQ(beyond.status, 404);
    EXPECT_EQ(beyond.code(), "invalid_page");
    // No token is passed, so the refusal must concern the caller and not the list.
    EXPECT_EQ(client->get("/api/v1/team/").code(), "not_authenticated");
}

TEST_P(TeamContract, AnUnknownMemberIsNotFound)
{
    const std::string token = signedInUser("mod", "moderator");
    struct Case {
        const char* method;
        const char* suffix;
        json::object body;
    };
    // Each body carries the fields of its route, so that the answer turns on the member's id and
    // not on a malformed request.
    const std::vector<Case> cases{
        {"PATCH", "profile/", {{"display_name", "X"}}},
        {"POST", "state/", {{"active", true}}},
        {"POST", "delete/", {{"confirmation", "x"}, {"delete_resources", false}}},
        {"PATCH", "review/", {{"active", true}}},
        {"POST", "review/", {{"decision", "approve"}, {"note", ""}}},
        {"GET", "boards/", {}},
        {"PUT", "boards/", {{"category_ids", json::array{}}}},
        {"PUT", "board-allocation-permission/", {{"allowed", true}}},
    };
    for (const Case& c : cases) {
        const std::string route = std::string("/api/v1/team/987654/") + c.suffix;
        // The method is a const char*, so it is wrapped in a std::string to compare text and not
        // addresses. A GET must go out with no body at all; serializing its empty object would
        // send "{}".
        const HttpAnswer answer = client->send(HttpCall{c.method, route, std::string(c.method) == "GET" ? "" : json::serialize(c.body),
                                                        "application/json; charset=utf-8", token, {}});
        EXPECT_EQ(answer.status, 404) << c.method << " " << route << ": " << answer.body;
        EXPECT_EQ(answer.code(), "not_found") << route;
    }
}

TEST_P(TeamContract, AnInvitationCodeIsShownOnceAndListedByItsPrefix)
{
    const std::string token = signedInUser("mod", "moderator");
    const HttpAnswer created = client->post("/api/v1/invitations/", json::object{{"days", 7}, {"max_uses", 100}}, token);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string code(created.object().at("code").as_string());
    // With at least eight characters, the four listed as the prefix leave half of the code or more
    // unseen.
    ASSERT_GE(code.size(), 8u);
    const std::int64_t id = created.object().at("id").to_number<std::int64_t>();
    const HttpAnswer listed = client->get("/api/v1/invitations/?page=1&q=", token);
    const json::array invitations = listed.object().at("results").as_array();
    // The exact count guards at(0) below and also shows that the target began without invitations.
    ASSERT_EQ(invitations.size(), 1u);
    const json::object invitation = invitations.at(0).as_object();
    EXPECT_EQ(invitation.at("id").to_number<std::int64_t>(), id);
    // A code "ABCDEFGH" would have to be listed as "ABCD".
    EXPECT_EQ(invitation.at("prefix").as_string(), code.substr(0, 4));
    EXPECT_TRUE(invitation.at("active").as_bool());
    EXPECT_EQ(invitation.at("uses").to_number<std::int64_t>(), 0);
    EXPECT_EQ(invitation.at("max_uses").to_number<std::int64_t>(), 100);
    EXPECT_TRUE(invitation.at("expires_at").is_string());
    // The raw body is searched instead of one field, so the full code fails the test under
    // whatever key it turns up.
    EXPECT_EQ(listed.body.find(code), std::string::npos);

    // Values just outside the range: 0 and 91 days, and 10001 uses. Seven days were accepted
    // above, so the last refusal can only come from max_uses.
    for (const json::object& body : {json::object{{"days", 0}, {"max_uses", 5}}, json::object{{"days", 91}, {"max_uses", 5}},
                                     json::object{{"days", 7}, {"max_uses", 10001}}}) {
        const HttpAnswer refused = client->post("/api/v1/invitations/", body, token);
        EXPECT_EQ(refused.status, 400) << json::serialize(body);
        EXPECT_EQ(refused.code(), "invalid_request");
    }
    // Disabled, it no longer counts as usable (the stand-in drops it; the server keeps it listed).
    EXPECT_EQ(client->del("/api/v1/invitations/" + std::to_string(id) + "/", token, json::object{{"note", ""}}).status, 204);
    // The object is kept in a variable because the loop below refers into its array; the answer it
    // is read from is gone after this statement.
    const json::object after = client->get("/api/v1/invitations/", token).object();
    // An empty list passes without a single check, which lets one loop fit both behaviours.
    for (const json::value& left : after.at("results").as_array())
        EXPECT_FALSE(left.at("active").as_bool());
    EXPECT_EQ(client->del("/api/v1/invitations/987654/", token, json::object{{"note", ""}}).status, 404);
}

TEST_P(TeamContract, ShareGroupsKeepTheirNamesAndMembers)
{
    const std::string token = signedInUser("mod", "moderator");
    const HttpAnswer created =
        client->post("/api/v1/groups/", json::object{{"name", "Crew"}, {"members", json::array{"mod"}}}, token);
    // Stops the test here, since the id and every step after it are read from this answer.
    ASSERT_EQ(created.status, 201) << created.body;
    const json::object group = created.object();
    EXPECT_EQ(group.at("name").as_string(), "Crew");
    EXPECT_TRUE(group.at("can_edit").as_bool());
    const std::int64_t id = group.at("id").to_number<std::int64_t>();

    const std::string edit = "/api/v1/groups/" + std::to_string(id) + "/";
    // The edit sends the name and the members together; only the name differs, so the listing
    // below must show the new name beside unchanged members.
    ASSERT_EQ(client->patch(edit, json::object{{"name", "Crew 2"}, {"members", json::array{"mod"}}}, token).status, 200);
    const HttpAnswer listed = client->get("/api/v1/groups/?page=1", token);
    const json::object first = listed.object().at("results").at(0).as_object();
    EXPECT_EQ(first.at("name").as_string(), "Crew 2");
    // Whole arrays are compared, so an extra or doubled member fails too. Members are read back as
    // the same user names that were sent.
    EXPECT_EQ(first.at("members"), (json::array{"mod"}));

    // One fault for each body: an empty name with a proper member array, then a proper name with
    // the members as a bare string.
    for (const json::object& body : {json::object{{"name", ""}, {"members", json::array{}}},
                                     json::object{{"name", "x"}, {"members", "mod"}}}) {
        const HttpAnswer refused = client->post("/api/v1/groups/", body, token);
        EXPECT_EQ(refused.status, 400) << json::serialize(body);
        EXPECT_EQ(refused.code(), "invalid_request");
    }
    // The empty member array and the name are of the right types, so the 404 is about the group's
    // id.
    EXPECT_EQ(client->patch("/api/v1/groups/987654/", json::object{{"name", "x"}, {"members", json::array{}}}, token).status,
              404);
}

// TEST_P only defines the cases; GoogleTest runs them once the suite is instantiated with its
// parameters.
ORVANE_CONTRACT_SUITE(TeamContract);

} // namespace
} // namespace orvane::server::test

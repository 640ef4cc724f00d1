// The own account, registration, presence reports and the presence answers, as the client reads
// them.

#include "contract_suite/ContractTarget.h"

namespace orvane::server::test {
namespace {

// Each test asks the server again over HTTP and judges the answer it gets. Bodies are read with
// Boost.JSON accessors such as at() and as_string(), which throw on a missing key or a wrong kind,
// so a changed field fails the test even where no kind is checked on its own.
class AccountsContract : public ContractTest {
protected:
    // Sends a complete registration in which the entries of changes replace the defaults of the
    // same name. With {"email", ""} only the address differs; an empty object sends the defaults
    // as they are. A new key would be added to the body.
    HttpAnswer registration(const json::object& changes)
    {
        json::object body{{"username", "newbie"},
                          {"email", "newbie@example.test"},
                          {"password", "long enough password"},
                          {"invitation_code", ""},
                          {"accept_management", true}};
        for (const auto& change : changes)
            body[change.key()] = change.value();
        return client->post("/api/v1/auth/register/", body);
    }
};

TEST_P(AccountsContract, TheAccountObjectCarriesWhatTheClientReads)
{
    const std::string token = signedInUser("alice");
    const HttpAnswer me = client->get("/api/v1/auth/me/", token);
    // Fatal on purpose: a refused request has no account object, and the reads below would throw
    // and hide the status and body printed here.
    ASSERT_EQ(me.status, 200) << me.body;
    const json::object account = me.object();
    EXPECT_EQ(account.at("username").as_string(), "alice");
    // to_number takes whichever numeric kind the parser chose, as long as the value fits, whereas
    // as_int64 would insist on the signed one.
    EXPECT_GE(account.at("id").to_number<std::int64_t>(), 1);
    EXPECT_TRUE(account.at("role").is_string());
    EXPECT_TRUE(account.at("avatar_url").is_string());
    EXPECT_TRUE(account.at("online_permissions").is_object());
    EXPECT_TRUE(account.at("can_upload").as_bool());
}

TEST_P(AccountsContract, OwnDisplayName)
{
    const std::string token = signedInUser("alice");
    ASSERT_EQ(client->patch("/api/v1/auth/me/", json::object{{"display_name", "Alice A."}}, token).status, 200);
    // Reads the name back with a second request, so a PATCH that answers 200 without storing
    // anything still fails.
    EXPECT_EQ(client->get("/api/v1/auth/me/", token).object().at("display_name").as_string(), "Alice A.");
    const HttpAnswer refused = client->patch("/api/v1/auth/me/", json::object{{"display_name", 7}}, token);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.code(), "invalid_request");
}

// The refusals run first under the same user name as the accepted registration. The 201 that
// follows therefore also shows that a refused attempt does not reserve "newbie".
TEST_P(AccountsContract, RegistrationWaitsForReview)
{
    struct Case {
        const char* what;
        json::object changes;
        const char* code;
    };
    for (const Case& c : {Case{"no username", {{"username", ""}}, "invalid_registration"},
                          Case{"no e-mail", {{"email", ""}}, "invalid_registration"},
                          Case{"no consent", {{"accept_management", false}}, "management_not_accepted"}}) {
        const HttpAnswer refused = registration(c.changes);
        // All cases share these two checks, so c.what is what tells in the output which of them
        // failed.
        EXPECT_EQ(refused.status, 400) << c.what;
        EXPECT_EQ(refused.code(), c.code) << c.what;
    }
    const HttpAnswer created = registration({});
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.object().at("username").as_string(), "newbie");
    EXPECT_EQ(created.object().at("approval").as_string(), "pending");
    // The same body a second time: an account that still waits for approval already holds its
    // name.
    EXPECT_EQ(registration({}).code(), "username_taken");
    HttpAnswer login;
    // The password has to equal the default in registration(); otherwise the sign-in would no
    // longer test the pending approval. The answer comes back through login, because the refusal
    // itself is what matters here.
    signIn(*client, "newbie", "long enough password", &login);
    EXPECT_EQ(login.status, 403);
    EXPECT_EQ(login.code(), "approval_pending");
}

TEST_P(AccountsContract, PresenceReportsAreTaken)
{
    const std::string token = signedInUser("alice");
    const json::object device{{"platform", "Linux"}, {"system_version", "12"}, {"app_version", "6.0.4.60"}};
    EXPECT_EQ(client->post("/api/v1/auth/presence/", json::object{{"client", "orvane-qt"}, {"state", "open"}, {"device", device}},
                           token)
                  .status,
              200);
    // A closing report carries no device and is taken all the same.
    EXPECT_EQ(client->post("/api/v1/auth/presence/", json::object{{"client", "orvane-qt"}, {"state", "closed"}}, token).status,
              200);
    EXPECT_EQ(client->post("/api/v1/auth/presence/", json::object{{"client", "orvane-qt"}, {"state", "open"}}).code(),
              "not_authenticated");
    // A running program reports with or without an account.
    const std::string instance = "5b1f3c2e-8d4a-4f6b-9c7e-2a1d0e3f4b5c";
    // The first round sends no account, the second sends alice's. Both use the same instance id,
    // so an instance first reported anonymously must still be accepted once its user has signed
    // in.
    for (const std::string& bearer : {std::string(), token}) {
        const HttpAnswer answer = client->post("/api/v1/client/presence/",
                                               json::object{{"instance_id", instance},
                                                            {"token", std::string(64, 'e')},
                                                            {"client", "orvane-qt"},
                                                            {"state", "open"},
                                                            {"device", device},
                                                            {"installation_id", "0c9e7a51-3b2d-4e8f-a6c4-7d1b9e2f5a30"}},
                                               bearer);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.object().at("instance_id").as_string(), instance);
        EXPECT_EQ(answer.object().at("state").as_string(), "open");
    }
    const json::object capabilities = client->get("/api/v1/client/presence/capabilities/").object();
    // A lower bound, so a server that moves on to a later protocol version keeps passing.
    EXPECT_GE(capabilities.at("protocol_version").to_number<int>(), 2);
    EXPECT_TRUE(capabilities.at("installation_id_supported").as_bool());
}

TEST_P(AccountsContract, StatusAnswersAreObjectsWithTheirLists)
{
    // The account is added and signed in as two steps because the team query below needs its
    // numeric id, and the password must match in both.
    const std::int64_t id = target->addUser("alice", "password alice");
    const std::string token = signIn(*client, "alice", "password alice");
    for (const char* status : {"/api/v1/auth/presence/", "/api/v1/dashboard/presence/"}) {
        const HttpAnswer answer = client->get(status, token);
        EXPECT_EQ(answer.status, 200) << status;
        EXPECT_TRUE(answer.json().is_object()) << status;
    }
    const HttpAnswer card = client->get("/api/v1/auth/profile-card/", token);
    ASSERT_EQ(card.status, 200);
    EXPECT_EQ(card.object().at("username").as_string(), "alice");
    EXPECT_TRUE(card.object().at("presence").is_object());
    const HttpAnswer team = client->get("/api/v1/team/presence/?ids=" + std::to_string(id), token);
    ASSERT_EQ(team.status, 200);
    const json::array results = team.object().at("results").as_array();
    // One id was asked for, so one entry is due. The check is fatal because the next line reads
    // entry 0.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at(0).at("user_id").to_number<std::int64_t>(), id);
    EXPECT_EQ(client->get("/api/v1/auth/profile-card/").status, 401);
}

ORVANE_CONTRACT_SUITE(AccountsContract);

} // namespace
} // namespace orvane::server::test

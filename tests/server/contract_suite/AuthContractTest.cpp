// Sign-in, refresh, the own account and sign-out, as the client reads them.

#include "contract_suite/ContractTarget.h"

namespace orvane::server::test {
namespace {

// Adds nothing to ContractTest, which supplies `target` to prepare the server side and `client` to
// send requests. The separate name is what the TEST_P cases and the registration at the end are
// keyed on.
class AuthContract : public ContractTest {};

TEST_P(AuthContract, SignInAnswersTokensAndTheAccount)
{
    target->addUser("alice", "password alice");
    HttpAnswer answer;
    const std::string token = signIn(*client, "alice", "password alice", &answer);
    // Has to stop the test here: the at() calls below throw when a refusal body lacks those
    // members, which would hide the printed answer.
    ASSERT_FALSE(token.empty()) << answer.body;
    const json::object body = answer.object();
    EXPECT_TRUE(body.at("refresh_token").is_string());
    const json::object user = body.at("user").as_object();
    EXPECT_EQ(user.at("username").as_string(), "alice");
    EXPECT_GE(user.at("id").to_number<std::int64_t>(), 1);
}

TEST_P(AuthContract, RefusalsCarryDetailAndCode)
{
    target->addUser("alice", "password alice");
    struct Case {
        const char* what;
        HttpCall call;
        int status;
        const char* code;
    };
    // HttpCall is filled by position: method, path, body, content type, token and a last member
    // left empty here. Only the wrong password case needs alice to exist.
    const std::vector<Case> cases{
        {"wrong password",
         {"POST", "/api/v1/auth/login/", R"({"identifier":"alice","password":"nope"})", "application/json", {}, {}},
         400, "invalid_credentials"},
        {"no token", {"GET", "/api/v1/auth/me/", {}, {}, {}, {}}, 401, "not_authenticated"},
        {"bad token", {"GET", "/api/v1/auth/me/", {}, {}, "not-a-token", {}}, 401, "token_not_valid"},
        {"unknown refresh token",
         {"POST", "/api/v1/auth/refresh/", R"({"refresh_token":"nope"})", "application/json", {}, {}}, 401,
         "token_not_valid"},
        {"unknown path", {"GET", "/api/v1/no-such-thing/", {}, {}, {}, {}}, 404, "not_found"},
        {"wrong method", {"DELETE", "/api/v1/auth/login/", "{}", "application/json", {}, {}}, 405, "method_not_allowed"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = client->send(c.call);
        // EXPECT keeps the loop going, so one failing case does not hide those after it.
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.what;
        EXPECT_TRUE(answer.object().at("detail").is_string()) << c.what;
    }
}

TEST_P(AuthContract, RefreshRotatesAndAReuseRevokes)
{
    target->addUser("alice", "password alice");
    HttpAnswer login;
    signIn(*client, "alice", "password alice", &login);
    const std::string refresh(login.object().at("refresh_token").as_string());
    const HttpAnswer rotated = client->post("/api/v1/auth/refresh/", json::object{{"refresh_token", refresh}});
    ASSERT_EQ(rotated.status, 200);
    const std::string access(rotated.object().at("access_token").as_string());
    EXPECT_NE(std::string(rotated.object().at("refresh_token").as_string()), refresh);
    // Proves that the rotated access token works before the reuse, so the 401 at the end can be
    // put down to the reuse alone.
    EXPECT_EQ(client->get("/api/v1/auth/me/", access).status, 200);
    // Sends the already exchanged refresh token a second time. The code differs from the
    // token_not_valid of an unknown token, and the access token issued by the rotation stops
    // working too.
    const HttpAnswer reused = client->post("/api/v1/auth/refresh/", json::object{{"refresh_token", refresh}});
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(reused.code(), "token_reused");
    EXPECT_EQ(client->get("/api/v1/auth/me/", access).status, 401);
}

TEST_P(AuthContract, SignOutEndsTheSignIn)
{
    const std::string token = signedInUser("alice");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(client->post("/api/v1/auth/logout/", json::object{}, token).status, 200);
    // The very token that signed out is refused on the next request, without waiting for it to
    // expire.
    EXPECT_EQ(client->get("/api/v1/auth/me/", token).status, 401);
}

ORVANE_CONTRACT_SUITE(AuthContract);

} // namespace
} // namespace orvane::server::test

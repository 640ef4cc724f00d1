/*
 * Drives the account routes over HTTP against a real server and checks the status, the error code
 * and what later requests may still do. Tests built on the fixture get their own in-process server
 * and client, and some reach into its store to add accounts or to end a throttling wait without
 * sleeping. The last two tests instead prepare a data folder first and then start the server as a
 * separate process on it, because they need a start option or rows that exist before the server
 * opens the store.
 */
#include "contract/Secrets.h"
#include "contract/accounts/Accounts.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace orvane::server::test {
namespace {

class AuthRoutes : public ::testing::Test {
protected:
    // Must stay declared before the client: members are initialised in this order, and the
    // client's initialiser asks the running server for its address. GoogleTest builds a new
    // fixture for each test, so accounts and failure counts do not carry over.
    TestServer server;
    TestHttpClient client{server.baseAddress()};
};

TEST_F(AuthRoutes, SignInGivesTokensThatOnlyWorkUntilSignOut)
{
    server.addUser({"alice", "correct horse"});
    HttpAnswer answer;
    // The name is typed in capitals on purpose. Sign-in ignores case, while the answers below
    // still give the stored spelling, "alice".
    const std::string token = signIn(client, "ALICE", "correct horse", &answer);
    ASSERT_FALSE(token.empty()) << answer.body;
    EXPECT_EQ(answer.object().at("user").at("username").as_string(), "alice");

    const HttpAnswer me = client.get("/api/v1/auth/me/", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.object().at("username").as_string(), "alice");
    // Searches the raw body rather than one field, so a password or hash member fails the test
    // whatever the rest of its key is called.
    EXPECT_EQ(me.body.find("password"), std::string::npos);

    ASSERT_EQ(client.post("/api/v1/auth/logout/", json::object{}, token).status, 200);
    const HttpAnswer after = client.get("/api/v1/auth/me/", token);
    EXPECT_EQ(after.status, 401);
    // The two codes must stay apart: a token that was ended gives "token_not_valid", while a
    // request without a token gives "not_authenticated".
    EXPECT_EQ(after.code(), "token_not_valid");
    EXPECT_EQ(client.get("/api/v1/auth/me/").code(), "not_authenticated");

    // Also where anyone may ask, an ended sign-in is refused rather than answered as anonymous:
    // the program refreshes on that answer, and would otherwise read its own works as missing.
    for (const char* path : {"/api/v1/announcements/", "/api/v1/assets/?scope=public", "/api/v1/interop/capabilities/"}) {
        EXPECT_EQ(client.get(path, token).code(), "token_not_valid") << path;
        // The same path without a token answers 200, which shows that the refusal above comes from
        // the ended token and not from the route.
        EXPECT_EQ(client.get(path).status, 200) << path;
    }
}

TEST_F(AuthRoutes, WrongPasswordsAndAccountsThatMayNotSignIn)
{
    server.addUser({"alice", "correct horse"});
    server.addUser({"waiting", "correct horse", "member", false, "", "pending"});
    server.addUser({"refused", "correct horse", "member", false, "", "rejected"});
    struct Case {
        const char* who;
        const char* password;
        int status;
        const char* code;
    };
    // An unknown name gets the same status and code as a wrong password, so the answer does not
    // tell which names exist. The two 403 rows use the right password: the approval state is told
    // to someone who knows it. Empty fields count as wrong credentials, not as a malformed
    // request.
    for (const Case& c : {Case{"alice", "wrong horse", 400, "invalid_credentials"},
                          Case{"nobody", "correct horse", 400, "invalid_credentials"},
                          Case{"waiting", "correct horse", 403, "approval_pending"},
                          Case{"refused", "correct horse", 403, "approval_rejected"},
                          Case{"", "", 400, "invalid_credentials"}}) {
        HttpAnswer answer;
        EXPECT_TRUE(signIn(client, c.who, c.password, &answer).empty()) << c.who;
        EXPECT_EQ(answer.status, c.status) << c.who << " " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.who;
    }
}

TEST_F(AuthRoutes, ARefreshTokenWorksOnceAndItsReuseEndsTheWholeSignIn)
{
    server.addUser({"alice", "correct horse"});
    HttpAnswer login;
    signIn(client, "alice", "correct horse", &login);
    // Kept as a copy because this first refresh token is sent twice: once properly and once as the
    // replay.
    const std::string refresh = std::string(login.object().at("refresh_token").as_string());

    const HttpAnswer first = client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", refresh}});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string access = std::string(first.object().at("access_token").as_string());
    const std::string next = std::string(first.object().at("refresh_token").as_string());
    // Proves that the new access token works before the replay, so the 401 for the same token
    // further down can only come from the revocation.
    EXPECT_EQ(client.get("/api/v1/auth/me/", access).status, 200);

    // Someone replays the first token: the family is revoked, new tokens included.
    const HttpAnswer reuse = client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", refresh}});
    EXPECT_EQ(reuse.status, 401);
    EXPECT_EQ(reuse.code(), "token_reused");
    EXPECT_EQ(client.get("/api/v1/auth/me/", access).status, 401);
    // This second refresh token was never used, so it is refused because its family ended, not
    // because it was spent.
    EXPECT_EQ(client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", next}}).status, 401);
    // A token the server never issued belongs to no family and must not be reported as a reuse.
    EXPECT_EQ(client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", "made up"}}).code(), "token_not_valid");
}

TEST_F(AuthRoutes, RepeatedFailuresAreSlowedThenRefusedWithRetryAfter)
{
    server.addUser({"alice", "correct horse"});
    int refusedAt = 0;
    HttpAnswer answer;
    // Stops at the first 429 and keeps the attempt's number and answer for the checks below. If
    // eight guesses pass without a refusal, refusedAt stays 0 and the assertion after the loop
    // fails.
    for (int attempt = 1; attempt <= 8 && refusedAt == 0; ++attempt) {
        signIn(client, "alice", "guess " + std::to_string(attempt), &answer);
        if (answer.status == 429)
            refusedAt = attempt;
    }
    // Fails for 0, never refused, as well as for 1, refused on the very first try.
    ASSERT_GT(refusedAt, 1) << "the first failures are not throttled";
    ASSERT_EQ(answer.status, 429);
    EXPECT_EQ(answer.code(), "throttled");
    // An assertion rather than an expectation, because the next line dereferences the header.
    ASSERT_TRUE(answer.header("retry-after"));
    EXPECT_GT(std::stoi(*answer.header("retry-after")), 0);
    // The right password waits too, so guessing gains nothing; the account is not locked for good.
    signIn(client, "alice", "correct horse", &answer);
    EXPECT_EQ(answer.status, 429);
    Store::Lease lease = server.store().connection();
    // Stands in for the wait running out. There is no WHERE clause, so every recorded wait ends,
    // while the failure rows themselves stay; the right password must be accepted in spite of
    // them.
    lease->exec("UPDATE sign_in_failures SET blocked_until = 0");
    EXPECT_FALSE(signIn(client, "alice", "correct horse").empty());
}

TEST_F(AuthRoutes, RegistrationWaitsForApproval)
{
    const json::object body{{"username", "newbie"}, {"email", "n@example.test"}, {"password", "long enough"},
                            {"accept_management", true}};
    const HttpAnswer created = client.post("/api/v1/auth/register/", body);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.object().at("approval").as_string(), "pending");
    // The same body repeats both name and email, and the name is what gets reported. An account
    // that still waits for approval already holds its name.
    EXPECT_EQ(client.post("/api/v1/auth/register/", body).code(), "username_taken");
    HttpAnswer answer;
    signIn(client, "newbie", "long enough", &answer);
    EXPECT_EQ(answer.code(), "approval_pending");

    json::object noConsent = body;
    // Name and email are both changed so that neither can cause the refusal; the withheld consent
    // is the one thing left to refuse.
    noConsent["username"] = "other";
    noConsent["email"] = "o@example.test";
    noConsent["accept_management"] = false;
    EXPECT_EQ(client.post("/api/v1/auth/register/", noConsent).code(), "management_not_accepted");
}

TEST_F(AuthRoutes, PasswordsAndTokensNeverReachTheStoreInTheClear)
{
    server.addUser({"alice", "correct horse"});
    HttpAnswer login;
    const std::string access = signIn(client, "alice", "correct horse", &login);
    const std::string refresh = std::string(login.object().at("refresh_token").as_string());
    const std::string bytes = server.storedText();
    // Without this check an empty dump would let the searches below pass without having looked at
    // anything.
    ASSERT_FALSE(bytes.empty());
    // An empty token cannot slip through here either: searching for an empty string finds it at
    // position 0, so a failed sign-in makes the expectation fail.
    for (const std::string& secret : {std::string("correct horse"), access, refresh})
        EXPECT_EQ(bytes.find(secret), std::string::npos);
}

// Sign-ins as they come through a proxy from several addresses: someone else's failures slow
// their guesses but never keep the owner out.
TEST(SignInThrottling, FailuresFromElsewhereNeverKeepTheOwnerOut)
{
    TempFolder folder;
    const std::filesystem::path data = folder.path() / "data";
    ASSERT_EQ(runServerCommand({"admin", "--data", data.string(), "create-user", "alice", "--password-cost", "10"},
                               "correct horse\n")
                  .first,
              0);
    // The test client connects from the loopback address, which this option names as the proxy.
    // That is what makes the server take the caller's address from X-Forwarded-For, so one client
    // can play several callers.
    ServerProcess server(data, {"--behind-proxy", "127.0.0.1"});
    TestHttpClient client(server.baseAddress());
    // Makes one sign-in as alice that appears to come from the given address. The call is put
    // together by hand because it needs its own header.
    const auto tryFrom = [&](const std::string& address, const std::string& password) {
        HttpCall call;
        call.method = "POST";
        call.target = "/api/v1/auth/login/";
        call.body = json::serialize(json::object{{"identifier", "alice"}, {"password", password}});
        call.headers = {{"X-Forwarded-For", address}};
        return client.send(call);
    };
    const std::string guesser = "203.0.113.9";
    // All six guesses must still be heard and answered 400. They leave behind the account's
    // failure row, which the UPDATE below needs: it changes an existing row and would do nothing
    // without one.
    for (int attempt = 1; attempt <= 6; ++attempt)
        ASSERT_EQ(tryFrom(guesser, "guess " + std::to_string(attempt)).status, 400) << attempt;
    // The account's wait, made long enough that no slow machine outlives it.
    openTestConnection(data)->exec("UPDATE sign_in_failures SET blocked_until = ? WHERE throttle_key = 'account:alice'",
                                   {nowMs() + 3600'000});
    // Even the right password is refused here, because this address has failures and the account's
    // wait lasts another 3,600,000 ms, one hour.
    HttpAnswer answer = tryFrom(guesser, "correct horse");
    EXPECT_EQ(answer.status, 429);
    EXPECT_EQ(answer.code(), "throttled");
    ASSERT_TRUE(answer.header("retry-after"));
    EXPECT_GT(std::stoi(*answer.header("retry-after")), 0);
    // The owner, from an address without failures.
    const std::string owner = "198.51.100.7";
    // The account's wait is still running; an address with no failures of its own is heard all the
    // same. This success also prepares the last two checks.
    EXPECT_EQ(tryFrom(owner, "correct horse").status, 200);
    // A second guesser's first try is heard; after it failed, that address waits as the first does.
    EXPECT_EQ(tryFrom("192.0.2.44", "guess 7").status, 400);
    // One failure is enough for this address to fall under the account's wait, since it never
    // signed in successfully.
    EXPECT_EQ(tryFrom("192.0.2.44", "correct horse").status, 429);
    // Where the account signed in lately, a typo does not bring the account's wait on the owner.
    EXPECT_EQ(tryFrom(owner, "correct hrose").status, 400);
    // The same sequence as the second guesser's, one failure and then the right password, but with
    // 200 at the end, because this address had signed in before.
    EXPECT_EQ(tryFrom(owner, "correct horse").status, 200);
}

// Names compare trimmed, and accounts an earlier version stored with blanks keep their sign-in.
TEST(Usernames, BlanksAroundANameNeverMakeAnotherAccount)
{
    TempFolder folder;
    const std::filesystem::path data = folder.path() / "data";
    {
        // The enclosing block closes the lease and then the store before the server process opens
        // the same folder.
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        createAccount(*lease, NewAccount{"dave", "dave@example.test", hashPassword("password dave", 10), "member", false,
                                         "approved", ""});
        // As an earlier version stored them: "carol " trims to a free name, " dave" to a taken one.
        for (const auto& [name, password] : {std::pair<std::string, std::string>{"carol ", "password carol"},
                                             std::pair<std::string, std::string>{" dave", "password old dave"}})
            lease->exec("INSERT INTO users (username, username_key, email, password_hash, approval, created_at) "
                        "VALUES (?, ?, '', ?, 'approved', ?)",
                        {name, name, hashPassword(password, 10), nowMs()});
        // With its record gone, this step of the accounts schema counts as not yet done, so the
        // server runs it at start over the two rows inserted above. Without the delete they would
        // keep their blanks.
        lease->exec("DELETE FROM schema_steps WHERE grp = 'accounts' AND number = 2");
    }
    ServerProcess server(data);
    TestHttpClient client(server.baseAddress());
    // The passwords differ, so reaching the wrong account shows as a failed sign-in. "carol " has
    // become plain "carol" and is found with blanks and capitals too, while " dave" could not take
    // the name "dave" and is still reached exactly as it was stored.
    for (const auto& [name, password] : {std::pair<std::string, std::string>{"carol", "password carol"},
                                         {" Carol ", "password carol"},
                                         {"dave", "password dave"},
                                         {" dave", "password old dave"}})
        EXPECT_FALSE(signIn(client, name, password).empty()) << "'" << name << "'";
    int registrations = 0;
    // Each call uses a new email, someone1, someone2 and so on, so a refusal can only be about the
    // name.
    const auto registration = [&](const std::string& name) {
        const std::string email = "someone" + std::to_string(++registrations) + "@example.test";
        return client.post("/api/v1/auth/register/", json::object{{"username", name}, {"email", email},
                                                                  {"password", "long enough"}, {"accept_management", true}});
    };
    const HttpAnswer made = registration(" erin ");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.object().at("username"), "erin");
    // These are the same name, the same after trimming and ignoring case, and a name held by an
    // account that was itself stored with a blank.
    for (const std::string name : {"erin", " ERIN", "carol "}) {
        const HttpAnswer taken = registration(name);
        EXPECT_EQ(taken.code(), "username_taken") << "'" << name << "'";
    }
    // The command line follows the same rule as the route: " dave " trims to a taken name and the
    // command exits with 1.
    EXPECT_EQ(runServerCommand({"admin", "--data", data.string(), "create-user", " dave ", "--password-cost", "10"},
                               "long enough\n")
                  .first,
              1);
}

} // namespace
} // namespace orvane::server::test

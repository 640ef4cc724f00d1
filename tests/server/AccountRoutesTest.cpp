// The own account (capabilities, display name), registration with invitation codes, and presence
// from the reports of signed-in programs and running instances.

#include "TeamWorld.h"

#include "contract/social/Community.h"
#include "contract/teams/Team.h"

#include <fstream>
#include <functional>
#include <iterator>

namespace orvane::server::test {
namespace {

// Requests shared by the tests below. The accounts come from the base fixture: ada is the
// administrator, mark moderates the team that mia is in, and olga has oscar in hers. Where a
// helper returns a value, its status check is an EXPECT, because ASSERT needs a function that
// returns void; the test then goes on after a failure.
class AccountRoutes : public TeamWorld {
protected:
    json::object me(const std::string& name) { return client.get("/api/v1/auth/me/", token(name)).object(); }

    // Email and password are made from the username, so nina can later sign in with "password
    // nina". The answer is returned unchecked, because several callers expect a refusal.
    HttpAnswer registerWith(const std::string& username, const std::string& code)
    {
        return client.post("/api/v1/auth/register/", json::object{{"username", username},
                                                                   {"email", username + "@example.test"},
                                                                   {"password", "password " + username},
                                                                   {"invitation_code", code},
                                                                   {"accept_management", true}});
    }

    // An empty body leaves the days and the number of uses to the server. The full code has to be
    // taken from this answer, since the later listing does not contain it.
    std::string newInvitation(const std::string& who, const json::object& body = {})
    {
        const HttpAnswer answer = client.post("/api/v1/invitations/", body, token(who));
        EXPECT_EQ(answer.status, 201) << answer.body;
        return std::string(answer.object().at("code").as_string());
    }

    // Two credentials are in play: the secret goes in the body and belongs to the instance, while
    // the bearer names the account signed in. Without a bearer the open instance counts as a
    // guest.
    json::object reportInstance(const std::string& instance, const std::string& secret, const std::string& state,
                                const std::string& bearer = {})
    {
        const HttpAnswer answer = client.post("/api/v1/client/presence/",
                                              json::object{{"instance_id", instance},
                                                           {"token", secret},
                                                           {"client", "orvane-qt"},
                                                           {"state", state},
                                                           {"device", json::object{{"platform", "Linux"},
                                                                                   {"system_version", "12"},
                                                                                   {"app_version", "6.0.4.60"}}}},
                                              bearer);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.object();
    }

    // Reports the account's own session, which is counted apart from running instances: oscar is
    // online below without any instance reported for him.
    void reportAccount(const std::string& who, const std::string& state)
    {
        const HttpAnswer answer = client.post(
            "/api/v1/auth/presence/",
            json::object{{"client", "orvane-qt"}, {"state", state}, {"device", json::object{{"platform", "Linux"}}}},
            token(who));
        EXPECT_EQ(answer.status, 200) << answer.body;
    }

    // The name is that of the viewer, whose scope decides who is counted, not of a person being
    // counted.
    json::object summary(const std::string& who)
    {
        const HttpAnswer answer = client.get("/api/v1/dashboard/presence/", token(who));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.object();
    }
};

// 64 lower-case characters, a form the presence route accepts; 63 of them, or 64 capitals, are
// refused below.
const std::string kSecretA(64, 'a');
const std::string kSecretB(64, 'b');

TEST_F(AccountRoutes, CapabilitiesFollowRoleApprovalAndQuota)
{
    struct Case {
        const char* who;
        const char* role;
        bool upload, manage, assign;
        const char* scope;
    };
    add("gus", "guest");
    for (const Case& c : {Case{"ada", "administrator", true, true, true, "platform"},
                          Case{"mark", "moderator", true, true, false, "team"},
                          Case{"mia", "member", true, false, false, "self"},
                          Case{"gus", "guest", false, false, false, "self"}}) {
        const json::object account = me(c.who);
        EXPECT_EQ(account.at("role").as_string(), c.role) << c.who;
        EXPECT_EQ(account.at("forum_role").as_string(), c.role) << c.who;
        EXPECT_FALSE(account.at("role_label").as_string().empty()) << c.who;
        EXPECT_EQ(account.at("can_upload").as_bool(), c.upload) << c.who;
        EXPECT_EQ(account.at("can_manage_users").as_bool(), c.manage) << c.who;
        EXPECT_EQ(account.at("can_assign_roles").as_bool(), c.assign) << c.who;
        EXPECT_EQ(account.at("online_permissions").at("scope").as_string(), c.scope) << c.who;
        // 2 << 30 is 2,147,483,648 bytes, or 2 GiB. That is one more than a 32-bit int can hold,
        // hence the 64-bit type. The guest is shown the same figure although it may not upload.
        EXPECT_EQ(account.at("max_upload_bytes").as_int64(), std::int64_t{2} << 30) << c.who;
        EXPECT_EQ(account.at("avatar_url").as_string(), "") << c.who;
    }
    // Only the platform's scope counts guests; a team's manager does not see where people are.
    EXPECT_TRUE(me("ada").at("online_permissions").at("guests").as_bool());
    EXPECT_FALSE(me("mark").at("online_permissions").at("guests").as_bool());
    EXPECT_FALSE(me("mark").at("online_permissions").at("geo").as_bool());

    // A small quota lowers the largest upload; the avatar chosen is named wherever the account is.
    sql("UPDATE users SET quota_bytes = 5000 WHERE id = ?", {mia});
    ASSERT_EQ(client.postForm("/api/v1/me/avatar/", {{"preset", "forest", std::nullopt}}, token("mia")).status, 200);
    const json::object account = me("mia");
    EXPECT_EQ(account.at("max_upload_bytes").as_int64(), 5000);
    const std::string avatar = "/static/core/avatars/forest.svg";
    EXPECT_EQ(account.at("avatar_url").as_string(), avatar);
    EXPECT_EQ(client.get("/api/v1/auth/profile-card/", token("mia")).object().at("avatar_url").as_string(), avatar);
    // Without this flag the test would also pass when the search did not return mia, since the
    // loop would then compare nothing.
    bool listed = false;
    for (const json::value& member : resultsOf(client.get("/api/v1/team/?page=1&q=mia", token("mark")))) {
        if (member.at("id").as_int64() == mia) {
            EXPECT_EQ(member.at("avatar_url").as_string(), avatar);
            listed = true;
        }
    }
    EXPECT_TRUE(listed);
    // The sign-in answer carries the same account object.
    HttpAnswer login;
    signIn(client, "mia", "password mia", &login);
    EXPECT_EQ(login.object().at("user").at("max_upload_bytes").as_int64(), 5000);
}

// The own account, read with its caller in one statement, answers byte for byte what its parts
// read one by one make of it, for every kind of account; and only to a token that holds.
TEST_F(AccountRoutes, TheOwnAccountIsWhatItsPartsSayAndOnlyForATokenThatHolds)
{
    const std::int64_t gus = add("gus", "guest");
    // With a quota, stored extra data and an avatar for mia, these parts are compared with real
    // content and not just with their defaults.
    sql("UPDATE users SET quota_bytes = 5000, extra = ? WHERE id = ?", {std::string(R"({"phone":"555 0100"})"), mia});
    ASSERT_EQ(client.postForm("/api/v1/me/avatar/", {{"preset", "forest", std::nullopt}}, token("mia")).status, 200);
    {
        // Gives mark a growth entry, so that the growth part is also compared for an account with
        // a history. The braces end the lease before the requests below are sent.
        Store::Lease lease = server.store().connection();
        recordGrowth(*lease, mark, GrowthChange{"grant", 40, 0, 350, 0, 350, "奖励", {}});
    }
    // Builds the expected answer from separate reads. The stored extra object comes first and the
    // fixed fields are set over it, so a stored key of the same name would not win. The result is
    // compared as text, hence the order in which keys are added matters as much as their values.
    // The id must exist, as the row is read without a check.
    const auto parts = [&](std::int64_t id) {
        Store::Lease lease = server.store().connection();
        const std::optional<SqlRow> row = lease->queryOne(
            "SELECT id, username, display_name, role, is_admin, email, extra FROM users WHERE id = ?", {id});
        json::object account = storedObject(row->text(6));
        account["id"] = row->integer(0);
        account["username"] = row->text(1);
        account["display_name"] = row->text(2);
        account["role"] = row->text(3);
        account["is_admin"] = row->integer(4) != 0;
        account["email"] = row->text(5);
        addAccountDetails(*lease, server.services(), id, account);
        account["growth"] = growthSummary(*lease, id);
        return json::serialize(account);
    };
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::int64_t>>{
             {"ada", ada}, {"mark", mark}, {"mia", mia}, {"oscar", oscar}, {"gus", gus}}) {
        const HttpAnswer answer = client.get("/api/v1/auth/me/", token(name));
        EXPECT_EQ(answer.status, 200) << name;
        EXPECT_EQ(answer.body, parts(id)) << name;
    }

    struct Case {
        const char* what;
        std::string token;
        std::function<void()> change;
        const char* code;
    };
    // Tokens are fetched while the list is built, before any change has run, so the four taken
    // from accounts were good until their own change. The changes add up from case to case but
    // touch different accounts, oscar, olga, gus and mark, and leave mia alone for the last check.
    const std::vector<Case> cases{
        {"no token", "", [] {}, "not_authenticated"},
        {"a token no client was given", std::string(300, 'a'), [] {}, "token_not_valid"},
        {"a token past its time", token("oscar"),
         [&] { sql("UPDATE access_tokens SET expires_at = 1 WHERE user_id = ?", {oscar}); }, "token_not_valid"},
        {"an account waiting for approval", token("olga"),
         [&] { sql("UPDATE users SET approval = 'pending' WHERE id = ?", {olga}); }, "token_not_valid"},
        {"an account made inactive", token("gus"), [&] { sql("UPDATE users SET is_active = 0 WHERE id = ?", {gus}); },
         "token_not_valid"},
        {"a sign-in ended", token("mark"),
         [&] { ASSERT_EQ(client.post("/api/v1/auth/logout/", json::object{}, token("mark")).status, 200); },
         "token_not_valid"},
    };
    for (const Case& c : cases) {
        c.change();
        const HttpAnswer answer = client.get("/api/v1/auth/me/", c.token);
        // The status is 401 in all six cases; only the code tells a missing token from one that
        // does not hold.
        EXPECT_EQ(answer.status, 401) << c.what;
        EXPECT_EQ(answer.code(), c.code) << c.what;
    }
    // Others' sign-ins hold on.
    EXPECT_EQ(client.get("/api/v1/auth/me/", token("mia")).status, 200);
}

TEST_F(AccountRoutes, OwnDisplayNameIsCheckedAndKept)
{
    const HttpAnswer changed = client.patch("/api/v1/auth/me/", json::object{{"display_name", "  Mia Chen  "}}, token("mia"));
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(me("mia").at("display_name").as_string(), "Mia Chen");
    struct Case {
        json::value name;
        const char* code;
    };
    // A value that is not a string gives invalid_request, while a string that is too long gives
    // invalid_display_name.
    for (const Case& c : {Case{json::value(42), "invalid_request"}, Case{json::value(nullptr), "invalid_request"},
                          Case{json::value(std::string(81, 'x')), "invalid_display_name"},
                          // 81 characters of three bytes each.
                          Case{json::value([] {
                               std::string text;
                               for (int i = 0; i < 81; ++i)
                                   text += "灯";
                               return text;
                           }()),
                               "invalid_display_name"}}) {
        const HttpAnswer refused = client.patch("/api/v1/auth/me/", json::object{{"display_name", c.name}}, token("mia"));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.code(), c.code) << refused.body;
    }
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "灯";
    // 80 characters of three bytes make 240 bytes and pass, while 81 plain letters were refused
    // above: the limit counts characters, not bytes.
    EXPECT_EQ(client.patch("/api/v1/auth/me/", json::object{{"display_name", eighty}}, token("mia")).status, 200);
    EXPECT_EQ(me("mia").at("display_name").as_string(), eighty);
}

TEST_F(AccountRoutes, AnInvitationTiesTheNewMemberToItsManagerAndCountsItsUses)
{
    const std::string code = newInvitation("mark", json::object{{"days", 3}, {"max_uses", 2}});
    ASSERT_EQ(code.size(), 16u);
    // Typed in lower case with blanks around it, the code still counts.
    ASSERT_EQ(registerWith("nina", "  " + lowerAscii(code) + " ").status, 201);
    ASSERT_EQ(registerWith("noah", code).status, 201);
    const HttpAnswer full = registerWith("nora", code);
    EXPECT_EQ(full.status, 400);
    EXPECT_EQ(full.code(), "invalid_invitation");

    // The manager sees the newcomers waiting, approves one, and it may sign in.
    const json::array members = client.get("/api/v1/team/?q=n", token("mark")).object().at("results").as_array();
    ASSERT_EQ(members.size(), 2u);
    for (const json::value& member : members) {
        EXPECT_EQ(member.at("manager_id").as_int64(), mark);
        EXPECT_EQ(member.at("manager_username").as_string(), "mark");
        EXPECT_EQ(member.at("approval").as_string(), "pending");
        EXPECT_TRUE(member.at("joined_via_invitation").as_bool());
        EXPECT_TRUE(member.at("permissions").at("review").as_bool());
    }
    // Relies on the list putting nina before noah. The other way round, the review would approve
    // noah and nina's sign-in below would fail.
    const std::int64_t nina = members.at(0).at("id").as_int64();
    const json::object boards = client.get(path("/api/v1/team/{id}/boards/", nina), token("mark")).object();
    EXPECT_TRUE(boards.at("joined_via_invitation").as_bool());
    const json::array invitations = client.get("/api/v1/invitations/", token("mark")).object().at("results").as_array();
    ASSERT_EQ(invitations.size(), 1u);
    // The refused third attempt is not counted as a use.
    EXPECT_EQ(invitations.at(0).at("uses").as_int64(), 2);
    EXPECT_FALSE(invitations.at(0).at("active").as_bool()); // used up

    ASSERT_EQ(client.post(path("/api/v1/team/{id}/review/", nina), json::object{{"decision", "approve"}, {"note", ""}},
                          token("mark"))
                  .status,
              200);
    EXPECT_FALSE(signIn(client, "nina", "password nina").empty());
    // noah was not reviewed, so even the right password is answered with approval_pending:
    // approving one newcomer leaves the other waiting.
    HttpAnswer waiting;
    signIn(client, "noah", "password noah", &waiting);
    EXPECT_EQ(waiting.code(), "approval_pending");
}

TEST_F(AccountRoutes, InvitationCodesThatNoLongerRegisterAnybody)
{
    const std::string expired = newInvitation("mark");
    // The statement has no WHERE and expires each invitation there is, so it has to run before the
    // codes for the other cases are made.
    sql("UPDATE invitations SET expires_at = 1");
    const std::string disabled = newInvitation("mark");
    // mark has two invitations by now, and the test relies on the newer one being listed first. If
    // the expired one were deleted instead, the code in `disabled` would still register somebody.
    const json::array listed = client.get("/api/v1/invitations/", token("mark")).object().at("results").as_array();
    ASSERT_EQ(client.del(path("/api/v1/invitations/{id}/", listed.at(0).at("id").as_int64()), token("mark"),
                         json::object{{"note", ""}})
                  .status,
              204);
    // This invitation itself is left unchanged; its code stops working because the account that
    // made it becomes inactive.
    const std::string ofDisabledManager = newInvitation("olga");
    sql("UPDATE users SET is_active = 0 WHERE id = ?", {olga});
    const std::string fine = newInvitation("mark");
    // The four reasons give the same error code, so the answer does not tell them apart. The
    // username is the same each time, so the registration after the loop can only succeed if none
    // of these attempts created it.
    for (const std::string& code : {expired, disabled, ofDisabledManager, std::string("NOT-A-CODE")}) {
        const HttpAnswer refused = registerWith("late", code);
        EXPECT_EQ(refused.code(), "invalid_invitation") << code << " " << refused.body;
    }
    // A refused registration left no account behind; a plain one has no manager.
    ASSERT_EQ(registerWith("late", fine).status, 201);
    // An empty code is taken as no invitation given, not as a wrong one.
    ASSERT_EQ(registerWith("loner", "").status, 201);
    const json::object loner = client.get("/api/v1/team/?q=loner", token("ada")).object();
    ASSERT_EQ(loner.at("count").as_int64(), 1);
    EXPECT_TRUE(loner.at("results").at(0).at("manager_id").is_null());
    EXPECT_FALSE(loner.at("results").at(0).at("joined_via_invitation").as_bool());
    // Administrators see where a registration came from.
    EXPECT_EQ(loner.at("results").at(0).at("registration").at("ip_address").as_string(), "127.0.0.1");

    // The code is shown once and then only its prefix; the store never holds it.
    const std::string bytes = server.storedText();
    EXPECT_EQ(bytes.find(fine), std::string::npos);
    EXPECT_EQ(client.get("/api/v1/invitations/", token("mark")).body.find(fine), std::string::npos);
}

TEST_F(AccountRoutes, AnInstanceIsOnlyReportedWithTheTokenOfItsFirstReport)
{
    const std::string instance = "3f0c6a52-1e7b-4c9d-8a2f-6b5e4d3c2a10";
    // The first report ties the instance to kSecretA. The report with another token is then
    // refused with 403, and the guest count of 1 after it shows that it did not close the
    // instance.
    EXPECT_EQ(reportInstance(instance, kSecretA, "open").at("state").as_string(), "open");
    const HttpAnswer stolen = client.post("/api/v1/client/presence/", json::object{{"instance_id", instance},
                                                                                   {"token", kSecretB},
                                                                                   {"client", "orvane-qt"},
                                                                                   {"state", "closed"},
                                                                                   {"device", json::object{}}});
    EXPECT_EQ(stolen.status, 403);
    EXPECT_EQ(stolen.code(), "presence_token_mismatch");
    EXPECT_EQ(summary("ada").at("guest_online").as_int64(), 1);
    reportInstance(instance, kSecretA, "closed");
    EXPECT_EQ(summary("ada").at("guest_online").as_int64(), 0);

    struct Case {
        const char* what;
        json::object body;
    };
    const json::object good{{"instance_id", instance}, {"token", kSecretA}, {"client", "orvane-qt"}, {"state", "open"}};
    // Copies the good body and replaces or adds a single key, so that each refusal comes from that
    // key alone. installation_id, for one, is not in the good body and is added.
    const auto with = [&](const char* key, json::value value) {
        json::object body = good;
        body[key] = std::move(value);
        return body;
    };
    // The form is checked before the token is compared: the first two tokens also differ from
    // kSecretA, yet the answer is 400 invalid_presence and not 403 presence_token_mismatch.
    for (const Case& c : {Case{"upper-case token", with("token", json::string(std::string(64, 'A')))},
                          Case{"short token", with("token", json::string(std::string(63, 'a')))},
                          Case{"instance no uuid", with("instance_id", "instance")},
                          Case{"instance with one brace", with("instance_id", json::string("{" + instance))},
                          Case{"unknown state", with("state", "asleep")},
                          Case{"unknown client", with("client", "browser")},
                          Case{"bad installation id", with("installation_id", "x")},
                          Case{"device text too long", with("device", json::object{{"platform", std::string(200, 'x')}})}}) {
        const HttpAnswer refused = client.post("/api/v1/client/presence/", c.body);
        EXPECT_EQ(refused.status, 400) << c.what;
        EXPECT_EQ(refused.code(), "invalid_presence") << c.what;
    }
}

TEST_F(AccountRoutes, AnInstanceIdInBracesOrCapitalsIsTheSameInstance)
{
    const std::string instance = "3f0c6a52-1e7b-4c9d-8a2f-6b5e4d3c2a10";
    const json::object answer = reportInstance("{3F0C6A52-1E7B-4C9D-8A2F-6B5E4D3C2A10}", kSecretA, "open");
    EXPECT_EQ(answer.at("instance_id").as_string(), instance);
    EXPECT_EQ(summary("ada").at("guest_online").as_int64(), 1);
    // Closing under the plain spelling brings the count to 0. Had the two spellings made two
    // instances, the first would still be counted as open.
    reportInstance(instance, kSecretA, "closed");
    EXPECT_EQ(summary("ada").at("guest_online").as_int64(), 0);
}

TEST_F(AccountRoutes, ReportsMakeTheCountsOfEachScope)
{
    // Three situations are set up: mia has a session and a running instance, oscar has a session
    // alone, and the second instance belongs to no account.
    reportAccount("mia", "open");
    reportInstance("11111111-1111-4111-8111-111111111111", kSecretA, "open", token("mia"));
    reportAccount("oscar", "open");
    reportInstance("22222222-2222-4222-8222-222222222222", kSecretB, "open"); // nobody signed in

    struct Case {
        const char* who;
        std::int64_t total, online, running;
        bool guests;
    };
    // mark's team is mark and mia; olga's is olga and oscar; ada sees all five and the guest.
    for (const Case& c : {Case{"mark", 2, 1, 1, false}, Case{"olga", 2, 1, 0, false}, Case{"mia", 1, 1, 1, false},
                          Case{"ada", 5, 2, 2, true}}) {
        const json::object counts = summary(c.who);
        EXPECT_EQ(counts.at("total").as_int64(), c.total) << c.who;
        EXPECT_EQ(counts.at("member_online").as_int64(), c.online) << c.who;
        EXPECT_EQ(counts.at("offline").as_int64(), c.total - c.online) << c.who;
        EXPECT_EQ(counts.at("pc_open").as_int64(), c.online) << c.who;
        EXPECT_EQ(counts.at("qt_runtime_online").as_int64(), c.running) << c.who;
        // For a narrower scope the key itself is absent, rather than present with a zero.
        EXPECT_EQ(counts.contains("guest_online"), c.guests) << c.who;
        EXPECT_EQ(counts.at("permissions").at("scope").as_string(), me(c.who).at("online_permissions").at("scope").as_string());
    }
    EXPECT_EQ(summary("ada").at("guest_online").as_int64(), 1);

    // A session that says it closed, or stops reporting, is offline; it was seen, so its program
    // counts as closed rather than never reported.
    reportAccount("oscar", "closed");
    // Moves the reports back in time instead of waiting for them to grow old. The next statement
    // has no WHERE, so it ages the guest's instance along with mia's.
    sql("UPDATE presence_sessions SET reported_at = reported_at - 91000 WHERE user_id = ?", {mia});
    sql("UPDATE presence_instances SET reported_at = reported_at - 91000");
    for (const char* who : {"mark", "olga"}) {
        const json::object counts = summary(who);
        EXPECT_EQ(counts.at("member_online").as_int64(), 0) << who;
        // One and not two: mark and olga belong to their own totals but never reported, so they do
        // not count as closed.
        EXPECT_EQ(counts.at("pc_closed").as_int64(), 1) << who;
        EXPECT_EQ(counts.at("qt_runtime_online").as_int64(), 0) << who;
    }
    const json::object card = client.get("/api/v1/auth/profile-card/", token("mia")).object();
    const json::object presence = card.at("presence").as_object();
    EXPECT_FALSE(presence.at("online").as_bool());
    EXPECT_EQ(presence.at("software").at(0).at("state").as_string(), "closed");
    EXPECT_EQ(presence.at("software").at(1).at("state").as_string(), "unreported");
}

TEST_F(AccountRoutes, MembersPresenceOnlyWithinTheViewersScope)
{
    reportAccount("mia", "open");
    reportAccount("oscar", "open");
    // The ids name one member of each team, a manager and an account that does not exist. The
    // unknown id and those outside the viewer's scope are left out of the answer, which is still a
    // 200.
    const std::string ids = "/api/v1/team/presence/?ids=" + std::to_string(mia) + "," + std::to_string(oscar) + ","
        + std::to_string(mark) + ",99999";
    struct Case {
        const char* who;
        std::vector<std::int64_t> seen;
    };
    for (const Case& c : {Case{"mark", {mia, mark}}, Case{"olga", {oscar}}, Case{"mia", {mia}}, Case{"ada", {mia, oscar, mark}}}) {
        const HttpAnswer answer = client.get(ids, token(c.who));
        ASSERT_EQ(answer.status, 200) << answer.body;
        std::vector<std::int64_t> seen;
        for (const json::value& entry : resultsOf(answer)) {
            seen.push_back(entry.at("user_id").as_int64());
            EXPECT_EQ(entry.at("presence").at("permissions").at("scope").as_string(),
                      me(c.who).at("online_permissions").at("scope").as_string());
        }
        // Compared as a sequence, so the order counts too; the expected lists follow the order of
        // the ids in the request.
        EXPECT_EQ(seen, c.seen) << c.who;
    }
    // Where someone is shows only to those who may see it.
    const json::object ofMia = client.get(ids, token("ada")).object().at("results").at(0).at("presence").as_object();
    EXPECT_TRUE(ofMia.at("online").as_bool());
    EXPECT_EQ(ofMia.at("geo").at("ip_address").as_string(), "127.0.0.1");
    EXPECT_FALSE(client.get(ids, token("mark")).object().at("results").at(0).at("presence").as_object().contains("geo"));

    // Becomes the ids 1 to 101: each is well formed, but together they are too many for one
    // request.
    std::string many = "?ids=1";
    for (int i = 2; i <= 101; ++i)
        many.append(",").append(std::to_string(i));
    // A bad list is refused as a whole: the readable 1 in "1,,2" or "1x" is not answered on its
    // own.
    for (const std::string& bad : {std::string("?ids=1,,2"), std::string("?ids=-1"), std::string("?ids=1x"), many})
        EXPECT_EQ(client.get("/api/v1/team/presence/" + bad, token("ada")).status, 400) << bad;
}

TEST_F(AccountRoutes, ProfileCardCountsWhatTheAccountHasPublishedAndWhoItManages)
{
    // max joins mia under mark, which makes two subordinates; mark himself is not counted.
    add("max", "member", mark);
    json::object card = client.get("/api/v1/auth/profile-card/", token("mark")).object();
    EXPECT_EQ(card.at("subordinate_count").as_int64(), 2);
    EXPECT_EQ(card.at("published_count").as_int64(), 0);
    EXPECT_EQ(card.at("role_label").as_string(), "Moderator");
    // Every account has a community level; a new one starts at the first.
    EXPECT_EQ(card.at("level").as_int64(), 1);
    // The public works that are not in the trash count; private, trashed and others' do not.
    sql("INSERT INTO assets (id, owner_id, title, public_preview, deleted_at, created_at, updated_at) VALUES "
        "('a', ?, 'a', 1, NULL, 1, 1), ('b', ?, 'b', 0, NULL, 1, 1), ('c', ?, 'c', 1, 5, 1, 1), ('d', ?, 'd', 1, NULL, 1, 1)",
        {mark, mark, mark, mia});
    card = client.get("/api/v1/auth/profile-card/", token("mark")).object();
    EXPECT_EQ(card.at("published_count").as_int64(), 1);
}

} // namespace
} // namespace orvane::server::test

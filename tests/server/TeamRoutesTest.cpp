// Member administration along the role hierarchy, member boards, share groups and the audit log.

#include "TeamWorld.h"

#include "contract/Secrets.h"
#include "store/Store.h"

namespace orvane::server::test {
namespace {

// Helpers shared by the tests below. They read through the HTTP routes, so that a viewer's scope
// applies to what they return, and write straight to the database only for state the tests need in
// place beforehand.
class TeamRoutes : public TeamWorld {
protected:
    // Finds an account in the viewer's own listing, so it also checks that the viewer can see it.
    // Only the first page is requested, and pages hold twenty records, so call it while the
    // viewer's scope is still small.
    json::object member(const std::string& viewer, std::int64_t id)
    {
        for (const json::value& record : resultsOf(client.get("/api/v1/team/", token(viewer)))) {
            if (record.at("id").as_int64() == id)
                return record.as_object();
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty object returned. A caller that then asks it for "permissions" with
        // at() throws, which ends the test.
        ADD_FAILURE() << viewer << " does not list " << id;
        return {};
    }

    // Inserts an active board with no access rows. A private one is therefore out of a moderator's
    // sight until a test adds a board_access row or allocates it.
    std::string addBoard(const std::string& name, bool isPublic)
    {
        const std::string id = newUuid();
        sql("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, 1, ?, 0)",
            {id, name, std::int64_t{isPublic ? 1 : 0}});
        return id;
    }

    // Keeps the order of the answer, so comparisons against a list also check the sorting.
    std::vector<std::string> usernames(const HttpAnswer& answer, const char* key = "username")
    {
        std::vector<std::string> names;
        for (const json::value& record : resultsOf(answer))
            names.emplace_back(record.at(key).as_string());
        return names;
    }
};

// Covers three properties of the listing: who is in it, which actions each record offers the
// viewer, and how it is paged. The bulk accounts come last because they would push records off the
// first page that member() reads.
TEST_F(TeamRoutes, EachViewerListsItsScopeWithWhatItMayDoToEach)
{
    EXPECT_EQ(usernames(client.get("/api/v1/team/", token("mark"))), (std::vector<std::string>{"mark", "mia"}));
    EXPECT_EQ(usernames(client.get("/api/v1/team/", token("mia"))), (std::vector<std::string>{"mia"}));
    EXPECT_EQ(usernames(client.get("/api/v1/team/", token("ada"))),
              (std::vector<std::string>{"ada", "mark", "mia", "olga", "oscar"}));
    // The upper-case query finds "oscar", so the search ignores case.
    EXPECT_EQ(usernames(client.get("/api/v1/team/?q=OS", token("ada"))), (std::vector<std::string>{"oscar"}));

    // The flags are positional: review, assign, edit, active, remove. They are the actions the
    // viewer may take on the member, not the member's own rights.
    struct Case {
        const char* viewer;
        std::int64_t member;
        bool review, assign, edit, active, remove;
    };
    // Review is only offered for an account awaiting a decision. Mia is made pending so that the
    // flag can be true for her, while ada's row on mark, who is not pending, expects false.
    sql("UPDATE users SET approval = 'pending' WHERE id = ?", {mia});
    // Nobody is offered an action on their own record, hence the all-false rows for mark on mark
    // and ada on ada. Mark may review, edit and disable mia, but assigning and deleting take an
    // administrator.
    for (const Case& c : {Case{"mark", mia, true, false, true, true, false}, Case{"mark", mark, false, false, false, false, false},
                          Case{"ada", mia, true, true, true, true, true}, Case{"ada", mark, false, true, true, true, true},
                          Case{"ada", ada, false, false, false, false, false}}) {
        const json::object permissions = member(c.viewer, c.member).at("permissions").as_object();
        EXPECT_EQ(permissions.at("review").as_bool(), c.review) << c.viewer << " on " << c.member;
        EXPECT_EQ(permissions.at("assign").as_bool(), c.assign) << c.viewer << " on " << c.member;
        EXPECT_EQ(permissions.at("edit_profile").as_bool(), c.edit) << c.viewer << " on " << c.member;
        EXPECT_EQ(permissions.at("set_active").as_bool(), c.active) << c.viewer << " on " << c.member;
        EXPECT_EQ(permissions.at("delete").as_bool(), c.remove) << c.viewer << " on " << c.member;
    }
    // Only administrators see where a registration came from.
    sql("UPDATE users SET registration = '{\"ip_address\":\"10.0.0.9\"}' WHERE id = ?", {mia});
    // The value has to be stored first, so that its absence from mark's view is a matter of role
    // and not of missing data.
    EXPECT_TRUE(member("ada", mia).contains("registration"));
    EXPECT_FALSE(member("mark", mia).contains("registration"));

    // Pages of twenty with the next page named; a page past the end is not found.
    for (int i = 0; i < 25; ++i)
        add("bulk" + std::to_string(i), "member");
    // With 25 matches the first page holds 20 and names a next one, the second holds the remaining
    // 5 and has a null next, and page 3 is refused. Numbering starts at 1, so page 0 is refused as
    // well.
    const json::object first = client.get("/api/v1/team/?q=bulk", token("ada")).object();
    EXPECT_EQ(first.at("count").as_int64(), 25);
    EXPECT_EQ(first.at("results").as_array().size(), 20u);
    ASSERT_TRUE(first.at("next").is_string());
    const json::object second = client.get("/api/v1/team/?page=2&q=bulk", token("ada")).object();
    EXPECT_EQ(second.at("results").as_array().size(), 5u);
    EXPECT_TRUE(second.at("next").is_null());
    EXPECT_EQ(client.get("/api/v1/team/?page=3&q=bulk", token("ada")).code(), "invalid_page");
    EXPECT_EQ(client.get("/api/v1/team/?page=0", token("ada")).code(), "invalid_page");
}

// The refused assignments run first and must change nothing, because the moves after them start
// from the original teams. The later steps build on each other: mia moves, olga is promoted, oscar
// is deactivated, and only then are the offered managers listed.
TEST_F(TeamRoutes, RolesAndManagersKeepTheHierarchy)
{
    const std::int64_t sam = add("sam", "super_administrator", 0, true);
    const auto assign = [&](const std::string& who, std::int64_t id, json::object body) {
        return client.patch(path("/api/v1/team/{id}/review/", id), body, token(who));
    };
    struct Case {
        const char* what;
        const char* who;
        std::int64_t member;
        json::object body;
        int status;
        const char* code;
    };
    // The status tells the kinds of refusal apart: 403 when the caller's rank does not allow the
    // change, 404 when the member is outside the caller's scope, and 400 when the change itself
    // makes no sense. Oscar cannot lead mia because he does not outrank her, and mark cannot drop
    // to member while mia still answers to him.
    const std::vector<Case> cases{
        {"a moderator does not assign roles", "mark", mia, {{"role", "guest"}}, 403, "permission_denied"},
        {"an administrator does not make administrators", "ada", mia, {{"role", "administrator"}}, 403, "permission_denied"},
        {"a manager ranks above the member", "ada", mia, {{"manager_id", oscar}}, 400, "invalid_manager"},
        {"the member is not its own manager", "ada", mark, {{"manager_id", mark}}, 400, "invalid_manager"},
        {"a member still leading its team keeps its rank", "ada", mark, {{"role", "member"}}, 400, "invalid_role"},
        {"a manager must exist", "ada", mia, {{"manager_id", 99999}}, 400, "invalid_manager"},
        {"an unknown role", "ada", mia, {{"role", "owner"}}, 400, "invalid_request"},
        {"nothing to change", "ada", mia, {}, 400, "invalid_request"},
        {"another team's member is unknown to a moderator", "olga", mia, {{"active", false}}, 404, "not_found"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = assign(c.who, c.member, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.what;
    }
    // An administrator moves mia to olga's team; a super-administrator makes olga an administrator.
    const HttpAnswer moved = assign("ada", mia, {{"manager_id", olga}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.object().at("manager_username").as_string(), "olga");
    // The move shows on both sides at once: mark is left alone in his list, and mia appears in
    // olga's.
    EXPECT_EQ(usernames(client.get("/api/v1/team/", token("mark"))), (std::vector<std::string>{"mark"}));
    EXPECT_EQ(usernames(client.get("/api/v1/team/", token("olga"))), (std::vector<std::string>{"mia", "olga", "oscar"}));
    // This is the promotion an administrator was refused above; it takes the rank of sam.
    ASSERT_EQ(assign("sam", olga, {{"role", "administrator"}}).status, 200);
    EXPECT_TRUE(client.get("/api/v1/auth/me/", token("olga")).object().at("can_assign_roles").as_bool());
    // Deactivating ends the member's sign-ins at once.
    const std::string session = token("oscar");
    ASSERT_EQ(assign("ada", oscar, {{"active", false}}).status, 200);
    EXPECT_EQ(client.get("/api/v1/auth/me/", session).status, 401);
    (void)sam;

    // The managers offered: accounts that can lead a team, the administrators' whole platform.
    EXPECT_EQ(usernames(client.get("/api/v1/team/?managers=1", token("ada"))),
              (std::vector<std::string>{"ada", "mark", "olga", "sam"}));
    // Index 1 is mark, the second name in the sorted list checked just above.
    const json::object entry = client.get("/api/v1/team/?managers=1", token("ada")).object().at("results").at(1).as_object();
    EXPECT_EQ(entry.at("role_label").as_string(), "Moderator");
}

// Follows one member through edit, disable and enable, then a new account through rejection and
// approval. The session opened first is used twice: it must survive the profile changes and end
// when the account is disabled.
TEST_F(TeamRoutes, ProfileStateAndReviewOfAManagedMember)
{
    const std::string session = token("mia");
    HttpAnswer answer = client.patch(path("/api/v1/team/{id}/profile/", mia), json::object{{"display_name", "Mia"}}, token("mark"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.object().at("display_name").as_string(), "Mia");
    // Quotas are an administrator's.
    EXPECT_EQ(client.patch(path("/api/v1/team/{id}/profile/", mia), json::object{{"quota_mib", 5}}, token("mark")).status, 403);
    answer = client.patch(path("/api/v1/team/{id}/profile/", mia), json::object{{"quota_mib", 5}}, token("ada"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The request is in MiB and the answer in bytes: 5 * 1048576 is 5242880. The member sees the
    // same figure as its upload limit, without signing in again.
    EXPECT_EQ(answer.object().at("quota_bytes").as_int64(), 5 * 1048576);
    EXPECT_EQ(client.get("/api/v1/auth/me/", session).object().at("max_upload_bytes").as_int64(), 5 * 1048576);
    // An empty change, a zero quota and a display name that is not a string are each refused. They
    // are sent as ada, who may set quotas, so the 400 comes from the body and not from her rank.
    for (const json::object& body : {json::object{}, json::object{{"quota_mib", 0}}, json::object{{"display_name", 5}}})
        EXPECT_EQ(client.patch(path("/api/v1/team/{id}/profile/", mia), body, token("ada")).status, 400);

    // Disabling revokes the member's sign-ins; enabling lets it sign in again.
    ASSERT_EQ(client.post(path("/api/v1/team/{id}/state/", mia), json::object{{"active", false}}, token("mark")).status, 200);
    EXPECT_EQ(client.get("/api/v1/auth/me/", session).status, 401);
    HttpAnswer login;
    // The returned token is ignored here; the answer is captured through the last argument so that
    // the reason for the refusal can be read from its code.
    signIn(client, "mia", "password mia", &login);
    EXPECT_EQ(login.code(), "account_disabled");
    ASSERT_EQ(client.post(path("/api/v1/team/{id}/state/", mia), json::object{{"active", true}}, token("mark")).status, 200);
    EXPECT_FALSE(signIn(client, "mia", "password mia").empty());

    // A rejection refuses sign-in; an approval of the same account lets it in.
    const std::int64_t newbie = add("newbie", "member", mark, false, "pending");
    ASSERT_EQ(client.post(path("/api/v1/team/{id}/review/", newbie), json::object{{"decision", "reject"}, {"note", "who?"}},
                          token("mark"))
                  .status,
              200);
    signIn(client, "newbie", "password newbie", &login);
    EXPECT_EQ(login.code(), "approval_rejected");
    ASSERT_EQ(client.post(path("/api/v1/team/{id}/review/", newbie), json::object{{"decision", "approve"}, {"note", ""}},
                          token("mark"))
                  .status,
              200);
    EXPECT_FALSE(signIn(client, "newbie", "password newbie").empty());
    // An approved account is not reviewed again.
    EXPECT_EQ(client.post(path("/api/v1/team/{id}/review/", newbie), json::object{{"decision", "reject"}, {"note", ""}},
                          token("mark"))
                  .status,
              403);
    // The account is already approved, yet an unknown decision gives 400 and not the 403 above, so
    // the body is checked before the state of the account.
    EXPECT_EQ(client.post(path("/api/v1/team/{id}/review/", newbie), json::object{{"decision", "maybe"}, {"note", ""}},
                          token("mark"))
                  .status,
              400);
}

// Mia needs a member of her own and a manager above her for the handover to be visible. Max is put
// under mia, mia becomes a moderator, and mark becomes an administrator so that he still outranks
// her when max passes to him.
TEST_F(TeamRoutes, DeletingAMemberNeedsItsNameAndKeepsItsTeamInPlace)
{
    const std::int64_t max = add("max", "member", mia);
    sql("UPDATE users SET role = 'moderator' WHERE id = ?", {mia});
    sql("UPDATE users SET role = 'administrator' WHERE id = ?", {mark});
    struct Case {
        json::object body;
        const char* code;
    };
    // The confirmation must equal the username exactly: other case or a trailing space is a
    // mismatch. The delete_resources flag must be present and a real boolean, so neither "yes" nor
    // leaving it out is accepted. Each refusal must leave mia in place for the deletion below.
    for (const Case& c : {Case{{{"confirmation", "MIA"}, {"delete_resources", false}}, "confirmation_mismatch"},
                          Case{{{"confirmation", "mia "}, {"delete_resources", false}}, "confirmation_mismatch"},
                          Case{{{"confirmation", "mia"}, {"delete_resources", "yes"}}, "invalid_request"},
                          Case{{{"confirmation", "mia"}}, "invalid_request"}}) {
        const HttpAnswer refused = client.post(path("/api/v1/team/{id}/delete/", mia), c.body, token("ada"));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.code(), c.code) << refused.body;
    }
    const std::string session = token("mia");
    const HttpAnswer deleted = client.post(path("/api/v1/team/{id}/delete/", mia),
                                           json::object{{"confirmation", "mia"}, {"delete_resources", false}}, token("ada"));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(deleted.object().at("cleanup_pending").as_bool());
    EXPECT_EQ(client.get("/api/v1/auth/me/", session).status, 401);
    EXPECT_EQ(client.get(path("/api/v1/team/{id}/boards/", mia), token("ada")).status, 404);
    // mia's own member now belongs to mia's manager.
    EXPECT_EQ(member("ada", max).at("manager_username").as_string(), "mark");
}

// Three boards cover the cases: Open is public, Studio is private but visible to mark through an
// access row, and Vault is private and hidden from him. The steps share state, and the Vault that
// ada allocates midway is what the last checks rely on.
TEST_F(TeamRoutes, BoardsGoToInvitedMembersOrThroughTheAllocationRight)
{
    const std::string open = addBoard("Open", true);
    const std::string studio = addBoard("Studio", false);
    const std::string vault = addBoard("Vault", false);
    sql("INSERT INTO board_access (board_id, user_id, can_view) VALUES (?, ?, 1)", {studio, mark});
    const std::string boards = path("/api/v1/team/{id}/boards/", mia);

    // mia joined without an invitation: neither her moderator nor an administrator allocates.
    EXPECT_FALSE(member("mark", mia).at("permissions").at("allocate_boards").as_bool());
    EXPECT_EQ(client.put(boards, json::object{{"category_ids", json::array{studio}}}, token("mark")).status, 403);
    EXPECT_EQ(client.put(boards, json::object{{"category_ids", json::array{studio}}}, token("ada")).status, 403);
    // A super-administrator gives ada the right.
    const std::int64_t sam = add("sam", "super_administrator", 0, true);
    // The flag is read from sam's view of ada's record, since permissions describe what the viewer
    // may do to that account.
    EXPECT_TRUE(member("sam", ada).at("permissions").at("set_board_allocation_permission").as_bool());
    // Ada is not in mark's scope, so he is told 404 and not 403.
    EXPECT_EQ(client.put(path("/api/v1/team/{id}/board-allocation-permission/", ada), json::object{{"allowed", true}},
                         token("mark"))
                  .status,
              404);
    ASSERT_EQ(client.put(path("/api/v1/team/{id}/board-allocation-permission/", ada), json::object{{"allowed", true}},
                         token("sam"))
                  .status,
              200);
    // Mia has still not joined by invitation at this point, so it is the right just granted to ada
    // that turns her earlier 403 into 200.
    ASSERT_EQ(client.put(boards, json::object{{"category_ids", json::array{vault}}}, token("ada")).status, 200);
    (void)sam;

    // An invited member's moderator allocates the private boards it sees itself, and no other.
    sql("UPDATE users SET joined_via_invitation = 1 WHERE id = ?", {mia});
    const json::object seen = client.get(boards, token("mark")).object();
    std::vector<std::string> names;
    for (const json::value& board : seen.at("boards").as_array())
        names.emplace_back(board.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Open", "Studio"})); // not the vault mark cannot see
    // A well-formed id of a board mark cannot see is reported as not found, while a string that is
    // no board id at all is a malformed request.
    EXPECT_EQ(client.put(boards, json::object{{"category_ids", json::array{vault}}}, token("mark")).status, 404);
    EXPECT_EQ(client.put(boards, json::object{{"category_ids", json::array{"not-a-board"}}}, token("mark")).status, 400);
    ASSERT_EQ(client.put(boards, json::object{{"category_ids", json::array{studio}}}, token("mark")).status, 200);

    // Reads the boards as mia herself, so the result combines public boards with whatever has been
    // allocated to her.
    const auto viewable = [&] {
        std::vector<std::string> found;
        for (const json::value& board : resultsOf(client.get("/api/v1/resource-categories/?permission=view", token("mia"))))
            found.emplace_back(board.at("name").as_string());
        return found;
    };
    // The vault ada gave stays: mark does not allocate it, so his list leaves it alone.
    EXPECT_EQ(viewable(), (std::vector<std::string>{"Open", "Studio", "Vault"}));
    // The list replaces only the boards that mark may allocate. Sending none takes Studio away,
    // while Open stays because it is public and Vault because it lies outside his reach.
    ASSERT_EQ(client.put(boards, json::object{{"category_ids", json::array{}}}, token("mark")).status, 200);
    EXPECT_EQ(viewable(), (std::vector<std::string>{"Open", "Vault"}));
    (void)open;
}

TEST_F(TeamRoutes, GroupsNameAccountsOfTheTeamAndOnlyTheirCreatorEditsThem)
{
    // The name is trimmed, and the members are lower-cased and folded to one entry each in order
    // of first appearance: "MIA", "mia", "mark" becomes mia, mark.
    const HttpAnswer created = client.post("/api/v1/groups/", json::object{{"name", " Lights "}, {"members", json::array{"MIA", "mia", "mark"}}},
                                           token("mark"));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::int64_t group = created.object().at("id").as_int64();
    EXPECT_EQ(created.object().at("name").as_string(), "Lights");
    EXPECT_EQ(created.object().at("members"), (json::array{"mia", "mark"}));
    EXPECT_TRUE(created.object().at("can_edit").as_bool());

    // Another team's name reads like one that does not exist.
    for (const char* name : {"oscar", "nobody"}) {
        // The code and the wording must be identical for oscar, who exists, and nobody, who does
        // not. Any difference would let a moderator find out which accounts other teams have.
        const HttpAnswer refused = client.post("/api/v1/groups/", json::object{{"name", "x"}, {"members", json::array{name}}},
                                               token("mark"));
        EXPECT_EQ(refused.code(), "unknown_member") << name;
        EXPECT_EQ(refused.object().at("detail").as_string(), std::string("找不到账号：") + name + "。");
    }
    // These 201 copies would fold to a single member, so the refusal shows that the length is
    // checked on the list as sent.
    json::array tooMany;
    for (int i = 0; i < 201; ++i)
        tooMany.push_back("mia");
    for (const json::object& body : {json::object{{"name", ""}, {"members", json::array{}}},
                                     json::object{{"name", std::string(81, 'x')}, {"members", json::array{}}},
                                     json::object{{"name", "x"}, {"members", tooMany}},
                                     json::object{{"name", "x"}, {"members", json::array{1}}}, json::object{{"name", "x"}}})
        EXPECT_EQ(client.post("/api/v1/groups/", body, token("mark")).status, 400) << json::serialize(body);

    // mia belongs to it and sees it, but may not change it; olga does not even see it.
    const std::string edit = path("/api/v1/groups/{id}/", group);
    const json::array listed = client.get("/api/v1/groups/", token("mia")).object().at("results").as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed.at(0).at("can_edit").as_bool());
    // Mia can see the group, so she gets 403; olga cannot, so the same request gives her 404.
    EXPECT_EQ(client.patch(edit, json::object{{"name", "Mine"}}, token("mia")).status, 403);
    EXPECT_EQ(client.patch(edit, json::object{{"name", "Mine"}}, token("olga")).status, 404);
    EXPECT_TRUE(client.get("/api/v1/groups/", token("olga")).object().at("results").as_array().empty());
    // A PATCH changes only the fields it carries: the name stays "Lights" while the member list is
    // replaced. Dropping mia from it also ends her view of the group.
    const HttpAnswer edited = client.patch(edit, json::object{{"members", json::array{"mark"}}}, token("mark"));
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(edited.object().at("name").as_string(), "Lights");
    EXPECT_TRUE(client.get("/api/v1/groups/", token("mia")).object().at("results").as_array().empty());
    // Administrators may name anybody.
    EXPECT_EQ(client.post("/api/v1/groups/", json::object{{"name", "All"}, {"members", json::array{"mia", "oscar"}}}, token("ada")).status,
              201);
}

// Makes one entry in mark's team and two in olga's, then counts what each viewer gets. The totals
// are exact, so any further audited action added to this test or its fixture would change them.
TEST_F(TeamRoutes, TheAuditLogShowsEachViewerItsOwnTeam)
{
    ASSERT_EQ(client.patch(path("/api/v1/team/{id}/profile/", mia), json::object{{"display_name", "M"}}, token("mark")).status, 200);
    ASSERT_EQ(client.patch(path("/api/v1/team/{id}/profile/", oscar), json::object{{"display_name", "O"}}, token("olga")).status, 200);
    ASSERT_EQ(client.post("/api/v1/invitations/", json::object{}, token("olga")).status, 201);
    // Reduces each entry to "action target", for example "update_member mia", so that whole logs
    // can be compared in order.
    const auto targets = [&](const std::string& who, const std::string& query = {}) {
        std::vector<std::string> found;
        for (const json::value& entry : resultsOf(client.get("/api/v1/audit/" + query, token(who))))
            found.push_back(std::string(entry.at("action").as_string()) + " " + std::string(entry.at("target").as_string()));
        return found;
    };
    EXPECT_EQ(targets("mark"), (std::vector<std::string>{"update_member mia"}));
    // Mia did not make this change but is its target, and that is enough for her to see the entry.
    EXPECT_EQ(targets("mia"), (std::vector<std::string>{"update_member mia"}));
    // Olga sees her profile edit of oscar and her invitation. Ada sees those two and mark's entry,
    // which makes three.
    EXPECT_EQ(targets("olga").size(), 2u);
    EXPECT_EQ(targets("ada").size(), 3u);
    EXPECT_EQ(targets("ada", "?q=OSCAR"), (std::vector<std::string>{"update_member oscar"}));
    const json::object entry = client.get("/api/v1/audit/", token("mark")).object().at("results").at(0).as_object();
    EXPECT_EQ(entry.at("actor").as_string(), "mark");
    // The trailing Z marks the time as UTC.
    EXPECT_TRUE(entry.at("created_at").as_string().ends_with("Z"));
}

} // namespace
} // namespace orvane::server::test

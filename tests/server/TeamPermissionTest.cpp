// Every route of the accounts, presence, team and catalogue, walked as an anonymous caller, an
// outsider (a member of another team), the member itself, its manager and an administrator: each
// answer is what the role allows, and no answer names another team's people.

#include "TeamWorld.h"

#include "contract/Secrets.h"

#include <functional>

namespace orvane::server::test {
namespace {

// One expected HTTP status for each caller, in the order used by the columns of the route table.
// The rows fill it by position, so a value left off the end would silently become 0, and a new
// role needs a field here, a value in every row and an entry in the roles list.
struct Statuses {
    int anonymous, outsider, member, manager, admin;
};

// One request that is sent once per role against the same database. A row's side effects stay in
// place for the next role and for later rows, so its body must leave the accounts as the rest of
// the table expects them.
struct RouteCase {
    std::string method;
    std::string target;
    json::value body; // null: no body
    Statuses expected;
};

class TeamPermissions : public TeamWorld {
protected:
    // The fixture builds both sides of each boundary: mark owns an invitation and a group that
    // holds mia, pia waits for approval under mark, and mia and oscar both report presence, so
    // that either team has something that could show up in the other's answers.
    TeamPermissions()
    {
        pia = add("pia", "member", mark, false, "pending");
        // Mia must count as invited, otherwise the manager and administrator columns of the boards
        // PUT would be 403 instead of 200.
        sql("UPDATE users SET joined_via_invitation = 1 WHERE id = ?", {mia});
        invitation = client.post("/api/v1/invitations/", json::object{}, token("mark")).object().at("id").as_int64();
        group = client.post("/api/v1/groups/", json::object{{"name", "Crew"}, {"members", json::array{"mia"}}}, token("mark"))
                    .object()
                    .at("id")
                    .as_int64();
        client.post("/api/v1/auth/presence/", json::object{{"client", "orvane-qt"}, {"state", "open"}}, token("mia"));
        client.post("/api/v1/auth/presence/", json::object{{"client", "orvane-qt"}, {"state", "open"}}, token("oscar"));
    }

    std::int64_t pia = 0;
    std::int64_t invitation = 0;
    std::int64_t group = 0;
};

// For each route the roles run from anonymous up to admin, and the bodies are chosen to survive
// that order. The delete row sends a wrong confirmation, so the administrator gets 400 and mia
// still exists for later rows. The review row rejects pia rather than approving, because a
// rejected account can be reviewed again by the next role while an approved one answers 403.
TEST_F(TeamPermissions, EveryRouteAnswersEachRoleWhatItMay)
{
    const std::string member = std::to_string(mia);
    int instance = 0;
    // A 404 means the caller is not told that the target exists, and a 403 that it may see the
    // target but not do this. Mia therefore gets 403 on her own record but 404 on pia's. The
    // invitation's administrator column is 404 after the manager's 204 has already removed it,
    // whereas the group still exists and is simply not found for an administrator outside it.
    const std::vector<RouteCase> routes{
        {"GET", "/api/v1/auth/me/", nullptr, {401, 200, 200, 200, 200}},
        {"PATCH", "/api/v1/auth/me/", json::object{{"display_name", "Same"}}, {401, 200, 200, 200, 200}},
        {"POST", "/api/v1/auth/presence/", json::object{{"client", "orvane-qt"}, {"state", "open"}}, {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/auth/presence/", nullptr, {401, 200, 200, 200, 200}},
        {"POST", "/api/v1/client/presence/", json::object{}, {200, 200, 200, 200, 200}},
        {"GET", "/api/v1/client/presence/capabilities/", nullptr, {200, 200, 200, 200, 200}},
        {"GET", "/api/v1/dashboard/presence/", nullptr, {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/team/presence/?ids=" + member, nullptr, {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/auth/profile-card/", nullptr, {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/team/", nullptr, {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/team/?managers=1", nullptr, {401, 200, 200, 200, 200}},
        {"PATCH", "/api/v1/team/" + member + "/profile/", json::object{{"display_name", "Mia"}}, {401, 404, 403, 200, 200}},
        {"POST", "/api/v1/team/" + member + "/state/", json::object{{"active", true}}, {401, 404, 403, 200, 200}},
        {"POST", "/api/v1/team/" + member + "/delete/", json::object{{"confirmation", "wrong"}, {"delete_resources", false}},
         {401, 404, 403, 403, 400}},
        {"PATCH", "/api/v1/team/" + member + "/review/", json::object{{"active", true}}, {401, 404, 403, 403, 200}},
        {"POST", path("/api/v1/team/{id}/review/", pia), json::object{{"decision", "reject"}, {"note", ""}},
         {401, 404, 404, 200, 200}},
        {"GET", "/api/v1/team/" + member + "/boards/", nullptr, {401, 404, 403, 200, 200}},
        {"PUT", "/api/v1/team/" + member + "/boards/", json::object{{"category_ids", json::array{}}}, {401, 404, 403, 200, 200}},
        {"PUT", "/api/v1/team/" + member + "/board-allocation-permission/", json::object{{"allowed", true}},
         {401, 404, 403, 403, 403}},
        {"GET", "/api/v1/invitations/", nullptr, {401, 200, 200, 200, 200}},
        {"POST", "/api/v1/invitations/", json::object{}, {401, 403, 403, 201, 201}},
        {"DELETE", path("/api/v1/invitations/{id}/", invitation), json::object{{"note", ""}}, {401, 404, 404, 204, 404}},
        {"GET", "/api/v1/groups/", nullptr, {401, 200, 200, 200, 200}},
        {"POST", "/api/v1/groups/", json::object{{"name", "Mine"}, {"members", json::array{}}}, {401, 201, 201, 201, 201}},
        {"PATCH", path("/api/v1/groups/{id}/", group), json::object{{"name", "Crew"}}, {401, 404, 403, 200, 404}},
        {"GET", "/api/v1/audit/", nullptr, {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/announcements/", nullptr, {200, 200, 200, 200, 200}},
        {"GET", "/api/v1/file-types/", nullptr, {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/resource-categories/?permission=view", nullptr, {200, 200, 200, 200, 200}},
        {"GET", "/api/v1/software/Orvane-AE/windows-x64/update/?current_version=1", nullptr, {200, 200, 200, 200, 200}},
        {"GET", "/api/v1/software/Orvane-AE/windows-x64/releases/1.0/download/", nullptr, {404, 404, 404, 404, 404}},
        {"GET", "/api/v1/software/Orvane-AE/sources/1.0/", nullptr, {404, 404, 404, 404, 404}},
    };
    struct Role {
        const char* name;
        std::string token;
        // A pointer to member selects the role's column, so the loop needs no switch: with
        // &Statuses::manager, the expression route.expected.*role.expected reads the fourth number
        // of the row.
        int Statuses::*expected;
        std::vector<std::string> strangers; // names this role must never be told
    };
    // Tokens are taken once, before any route runs, so no row may end a sign-in; the state and
    // review rows send active as true for that reason. Pia is a stranger even to mia, although
    // both answer to mark.
    const std::vector<Role> roles{{"anonymous", {}, &Statuses::anonymous, {"mia", "mark", "pia", "oscar", "olga"}},
                                  {"outsider", token("oscar"), &Statuses::outsider, {"mia", "mark", "pia"}},
                                  {"member", token("mia"), &Statuses::member, {"oscar", "olga", "pia"}},
                                  {"manager", token("mark"), &Statuses::manager, {"oscar", "olga"}},
                                  {"admin", token("ada"), &Statuses::admin, {}}};
    for (const RouteCase& route : routes) {
        for (const Role& role : roles) {
            json::value body = route.body;
            // The counter supplies the last digit of the UUID, 1 to 5 for the five roles. A tenth
            // call would add a second digit and make the identifier too long.
            if (route.target == "/api/v1/client/presence/") {
                // A new running program each time.
                body = json::object{{"instance_id", "00000000-0000-4000-8000-00000000000" + std::to_string(++instance)},
                                    {"token", std::string(64, 'f')},
                                    {"client", "orvane-qt"},
                                    {"state", "open"}};
            }
            // A null body is sent as an empty string, while an empty object is sent as "{}".
            HttpCall call{route.method, route.target, body.is_null() ? std::string() : json::serialize(body),
                          "application/json; charset=utf-8", role.token, {}};
            const HttpAnswer answer = client.send(call);
            EXPECT_EQ(answer.status, route.expected.*role.expected)
                << route.method << " " << route.target << " as " << role.name << ": " << answer.body;
            // Every refusal must carry exactly two keys, detail and code, so an extra field that
            // gave something away would fail here.
            if (answer.status >= 400) {
                const json::object error = answer.object();
                EXPECT_EQ(error.size(), 2u) << route.target << " as " << role.name << ": " << answer.body;
                EXPECT_TRUE(error.contains("detail") && error.contains("code")) << answer.body;
            }
            // The quotes make only a whole JSON string match, so the display name "Mia" does not
            // count as the username "mia".
            for (const std::string& stranger : role.strangers)
                EXPECT_EQ(answer.body.find("\"" + stranger + "\""), std::string::npos)
                    << route.method << " " << route.target << " tells " << role.name << " of " << stranger << ": "
                    << answer.body;
        }
    }
    // Presence names accounts by id only: another team's member is left out, not shown unnamed.
    EXPECT_TRUE(resultsOf(client.get("/api/v1/team/presence/?ids=" + member, token("oscar"))).empty());
    // The same query as mia's manager finds one entry, which shows that the empty answer above
    // comes from the caller's scope and not from mia having no presence.
    EXPECT_EQ(resultsOf(client.get("/api/v1/team/presence/?ids=" + member, token("mark"))).size(), 1u);
}

} // namespace
} // namespace orvane::server::test

// The own account beyond sign-in: its display name, its presence reports and those of running
// programs, and what it is answered of presence (its own, its scope's counts, its team's
// members) and on its profile card.

#include "contract/accounts/AccountRoutes.h"

#include "contract/Listing.h"
#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "contract/accounts/Authentication.h"
#include "contract/accounts/Avatars.h"
#include "contract/assets/AssetOwnership.h"
#include "contract/social/Community.h"
#include "contract/teams/Organisation.h"
#include "contract/teams/Presence.h"
#include "contract/teams/Team.h"
#include "store/Store.h"

#include <set>

namespace orvane::server {

namespace {

// The refusal in teamPresence spells this number out in its text, so the two change together.
constexpr std::size_t kMostPresenceIds = 100;

// Writes the caller's own row, then reads the whole account back over the same connection, so the
// answer carries the name as stored.
Reply editOwnProfile(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    // A missing name and one that is not a string are refused here; an empty string still goes on
    // to checkedDisplayName, which decides on the text itself.
    const json::value* name = body.if_contains("display_name");
    if (!name || !name->is_string())
        throwInvalidRequest();
    const std::string displayName = checkedDisplayName(name->as_string());
    Store::Lease lease = services.store.connection();
    lease->exec("UPDATE users SET display_name = ? WHERE id = ?", {displayName, request.caller.userId});
    return Reply::json(200, accountJson(*lease, services, request.caller.userId));
}

Reply reportAccountPresence(Services& services, Request& request)
{
    // The body is read before a connection is leased, so a malformed report is refused without
    // taking one.
    const PresenceReport report = readPresenceReport(request.jsonBody());
    Store::Lease lease = services.store.connection();
    recordAccountPresence(*lease, request.caller, report, request.remoteAddress);
    // Answers with the presence read after the report was recorded, in the same form as
    // ownPresence, so a client needs no second request.
    return Reply::json(200, userPresence(*lease, onlinePermissionsOf(request.caller.role), request.caller.userId));
}

Reply ownPresence(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    return Reply::json(200, userPresence(*lease, onlinePermissionsOf(request.caller.role), request.caller.userId));
}

// Reports for a running program rather than an account: the instance id and token in the body say
// which one, since the route does not require a sign-in. The answer repeats the id in its
// canonical form, which can differ from the text that was sent.
Reply reportInstancePresence(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const PresenceReport report = readPresenceReport(body);
    // The program passes an instance id on as it was given, in braces too.
    std::string instanceText = textOf(body, "instance_id");
    // 38 characters are the 36 of a UUID and its two braces. Other lengths, or a single brace,
    // stay as they are and are left to canonicalUuid.
    if (instanceText.size() == 38 && instanceText.front() == '{' && instanceText.back() == '}')
        instanceText = instanceText.substr(1, 36);
    const std::optional<std::string> instance = canonicalUuid(instanceText);
    const std::string token = textOf(body, "token");
    const std::string installationText = textOf(body, "installation_id");
    const std::optional<std::string> installation = canonicalUuid(installationText);
    // The installation id may be left out, but one that is given must be a UUID; the instance id
    // and a token of 64 lower-case hex digits are required.
    if (!instance || !isLowerHex(token, 64) || (!installationText.empty() && !installation))
        throwBadRequest("软件状态报告无效。", "invalid_presence");
    Store::Lease lease = services.store.connection();
    // The installation can be missing here only because its text was empty, so "" stands for "not
    // given" and never for a malformed id.
    recordInstancePresence(*lease, *instance, token, installation.value_or(""), request.caller.userId, report,
                           request.remoteAddress);
    return Reply::json(200, json::object{{"instance_id", *instance}, {"state", report.state}});
}

// Answers constants without touching the store, so a program can ask before it sends its first
// report what the report may contain.
Reply presenceCapabilities(Services&, Request&)
{
    return Reply::json(200, json::object{{"protocol_version", 2}, {"installation_id_supported", true}});
}

Reply scopePresence(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    return Reply::json(200, presenceSummary(*lease, request.caller));
}

// "?ids=3,5,8": the presence of those accounts the caller sees by its scope, in that order;
// others are left out as if they did not exist.
Reply teamPresence(Services& services, Request& request)
{
    // Without "ids" the text is empty, the loop does not run, and the answer is an empty list
    // rather than an error.
    const std::string ids = request.queryValue("ids").value_or("");
    std::vector<std::int64_t> wanted;
    std::size_t start = 0;
    while (start < ids.size()) {
        // The last item has no comma after it, so the end of the text stands in for one. For "3,5"
        // the items start at 0 and 2; the second ends at 3, start becomes 4 and the loop stops. A
        // trailing comma adds no item.
        const std::size_t comma = std::min(ids.find(',', start), ids.size());
        const std::optional<std::int64_t> id = wholeNumberText(std::string_view(ids).substr(start, comma - start));
        // One bad or non-positive id refuses the whole request, unlike an id out of scope, which
        // is merely left out below.
        if (!id || *id < 1)
            throwInvalidRequest();
        wanted.push_back(*id);
        start = comma + 1;
    }
    // Repeated ids count towards the limit, because they are dropped only later. Checking here
    // keeps an oversized request from leasing a connection or running a query per id.
    if (wanted.size() > kMostPresenceIds)
        throwBadRequest("一次最多查询 100 个账号的在线状态。", "too_many_ids");
    Store::Lease lease = services.store.connection();
    const OnlinePermissions permissions = onlinePermissionsOf(request.caller.role);
    json::array results;
    std::set<std::int64_t> done;
    for (const std::int64_t id : wanted) {
        // The set drops repeats, so "3,5,3" answers 3 and 5 once each in first-seen order. It is
        // tested first, which spares a repeated id a second scope check.
        if (!done.insert(id).second || !inViewScope(*lease, request.caller, id))
            continue;
        results.push_back(json::object{{"user_id", id}, {"presence", userPresence(*lease, permissions, id)}});
    }
    return Reply::json(200, json::object{{"results", std::move(results)}});
}

Reply profileCard(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // The role and names on the card come from this fresh read, not from the request's caller, so
    // the permissions below follow the stored role.
    const std::optional<MemberInfo> self = memberById(*lease, request.caller.userId);
    if (!self)
        throwNotFound();
    const OnlinePermissions permissions = onlinePermissionsOf(self->role);
    // Counts the accounts whose manager is this one directly; those further down the chain are not
    // included.
    const std::optional<SqlRow> subordinates =
        lease->queryOne("SELECT COUNT(*) FROM users WHERE manager_id = ?", {self->id});
    json::object card{{"id", self->id},
                      {"username", self->username},
                      {"display_name", self->displayName},
                      {"role", self->role},
                      {"forum_role", self->role},
                      {"role_label", roleLabel(self->role)},
                      {"published_count", publishedCount(*lease, self->id)},
                      {"subordinate_count", subordinates ? subordinates->integer(0) : 0},
                      {"avatar_url", avatarUrl(*lease, self->id)},
                      {"presence", userPresence(*lease, permissions, self->id)}};
    // The key is left out rather than set to null when there is no level. A level of 0 would still
    // be shown, since the test is for presence, not value.
    if (const std::optional<std::int64_t> level = communityLevel(*lease, self->id))
        card["level"] = *level;
    return Reply::json(200, card);
}

} // namespace

namespace {

// The account object's columns, in one statement: the program asks for its account often, and on
// a database across the network each statement is a round trip. What its works take is the kept
// figure the uploads check against.
constexpr std::string_view kAccountColumns =
    "u.id, u.username, u.display_name, u.role, u.is_admin, u.email, u.extra, u.approval, u.is_active, "
    "u.email_verified, u.quota_bytes, ua.preset, ua.source_sha256, gb.points, gb.frozen_points, gb.reputation, "
    "gb.pending_reputation, gb.convertible_reputation, fig.original_bytes, fig.derived_bytes";
// Left joins, so an account without an avatar, a growth balance or a storage figure still yields
// its row, with nulls in those columns that accountOf has to handle.
constexpr std::string_view kAccountJoins =
    "LEFT JOIN user_avatars ua ON ua.user_id = u.id LEFT JOIN growth_balances gb ON gb.user_id = u.id "
    "LEFT JOIN owner_figures fig ON fig.owner_id = u.id";

// The account object from kAccountColumns, starting at `at`.
json::object accountOf(const SqlRow& row, std::size_t at)
{
    // The offsets are positions in kAccountColumns: 0 is u.id, 13 is gb.points and 19 is
    // fig.derived_bytes. A column inserted in the middle of that list shifts the ones after it, so
    // both must be edited together.
    const auto column = [at](std::size_t offset) { return at + offset; };
    const std::int64_t userId = row.integer(column(0));
    // The stored extra fields go in first, so the assignments below overwrite any of the same name
    // and the table's own columns win.
    json::object account = storedObject(row.text(column(6)));
    account["id"] = userId;
    account["username"] = row.text(column(1));
    account["display_name"] = row.text(column(2));
    account["role"] = row.text(column(3));
    const bool admin = row.integer(column(4)) != 0;
    account["is_admin"] = admin;
    account["email"] = row.text(column(5));
    // A missing quota is passed on as missing, not as 0, while missing storage figures count as 0
    // bytes. Used space is originals plus derived files: 700 and 300 give 1000.
    const AccountStanding standing{row.text(column(3)),
                                   row.text(column(7)),
                                   row.integer(column(8)) != 0,
                                   row.integer(column(9)) != 0,
                                   row.optionalInteger(column(10)),
                                   row.optionalInteger(column(18)).value_or(0)
                                       + row.optionalInteger(column(19)).value_or(0)};
    addAccountDetails(standing, avatarUrlOf(userId, row.text(column(11)), row.optionalText(column(12))), account);
    // An account without a balance row gets zeros throughout. Either the admin flag or an
    // administrator role is enough for the last argument.
    account["growth"] = growthSummary(
        GrowthBalances{row.optionalInteger(column(13)).value_or(0), row.optionalInteger(column(14)).value_or(0),
                       row.optionalInteger(column(15)).value_or(0), row.optionalInteger(column(16)).value_or(0),
                       row.optionalInteger(column(17)).value_or(0)},
        admin || isAdministratorRole(row.text(column(3))));
    return account;
}

} // namespace

// Selects nothing ahead of the account's columns, hence the offset 0. An unknown id ends in the
// not-found error, so callers never receive an empty object.
json::object accountJson(SqlConnection& connection, const Services&, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT " + std::string(kAccountColumns) + " FROM users u " + std::string(kAccountJoins) + " WHERE u.id = ?",
        {userId});
    if (!row)
        throwNotFound();
    return accountOf(*row, 0);
}

// Puts the account's columns and joins into the statement that looks up the token's caller, so one
// round trip serves both.
CallerStatement ownAccountStatement(const std::string& accessToken)
{
    return callerStatement(accessToken, kAccountColumns, kAccountJoins);
}

std::optional<json::object> ownAccountJson(Store& store, Request& request)
{
    const CallerStatement statement = ownAccountStatement(bearerToken(request));
    const std::vector<SqlRow> rows = store.quickRead(statement.sql, statement.params);
    if (rows.empty())
        return std::nullopt;
    // The row starts with the caller's columns, and the account's follow at kCallerColumns. The
    // caller is set only once a row was found, because dispatch takes an unset caller as a
    // refusal.
    request.caller = callerOf(rows.front());
    return accountOf(rows.front(), kCallerColumns);
}

// The GET for "/api/v1/auth/me/" is registered in addAuthRoutes; here the same path gets its
// PATCH. The two program routes are open to anyone, while the others require a sign-in and use the
// caller's identity.
void addAccountRoutes(Router& router)
{
    router.add({"PATCH", "/api/v1/auth/me/", Access::SignedIn, editOwnProfile});
    router.add({"POST", "/api/v1/auth/presence/", Access::SignedIn, reportAccountPresence, false, BodyKind::Small, 16 << 10});
    router.add({"GET", "/api/v1/auth/presence/", Access::SignedIn, ownPresence});
    router.add({"POST", "/api/v1/client/presence/", Access::Anyone, reportInstancePresence, false, BodyKind::Small, 16 << 10});
    router.add({"GET", "/api/v1/client/presence/capabilities/", Access::Anyone, presenceCapabilities});
    router.add({"GET", "/api/v1/dashboard/presence/", Access::SignedIn, scopePresence});
    router.add({"GET", "/api/v1/team/presence/", Access::SignedIn, teamPresence});
    router.add({"GET", "/api/v1/auth/profile-card/", Access::SignedIn, profileCard});
}

} // namespace orvane::server

/*
 * Turns an account's stored role and standing into what that account may see and do, and completes
 * new registrations. A role becomes a level, the level becomes a view scope, and the scope decides
 * the online permissions and which accounts are visible. Upload limits and account fields are
 * computed from an AccountStanding; the overloads taking a connection read the row first and pass
 * it on. The management chain lives in users.manager_id, which is walked down by a recursive query
 * and up by a loop. Registration writes that link when an invitation is used, and relies on the
 * caller's transaction to undo a partial result.
 */
#include "contract/teams/Team.h"

#include "contract/Listing.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Avatars.h"
#include "contract/teams/Organisation.h"
#include "contract/teams/TeamHooks.h"
#include "store/Store.h"
#include "store/TextForms.h"

#include <algorithm>
#include <set>

namespace orvane::server {

// UNION, unlike UNION ALL, drops ids already found, and that is what ends the recursion on a
// cycle. The CAST gives the bare parameter a type. The clause ends in a blank so that a SELECT can
// be appended, and its parameter is bound before those of the appended text.
const char* const kTeamScopeSql = "WITH RECURSIVE team_scope(id) AS (SELECT CAST(? AS BIGINT) UNION "
                                  "SELECT u.id FROM users u JOIN team_scope t ON u.manager_id = t.id) ";

namespace {

// Chains are short in practice; a cycle or a very long chain stops here.
constexpr int kLongestChain = 64;
// Counted in bytes and applied to each header separately.
constexpr std::size_t kLongestHeaderKept = 256;

} // namespace

// Levels 4 and up see the platform, exactly 3 a team, everything lower just itself.
// addAccountDetails uses the same limits for "can_manage_users" (3) and "can_assign_roles" (4), so
// a change here usually concerns both.
ViewScope viewScopeOf(std::string_view role)
{
    const int level = roleLevel(role);
    if (level >= 4)
        return ViewScope::Platform;
    if (level == 3)
        return ViewScope::Team;
    return ViewScope::Self;
}

std::string_view scopeKey(ViewScope scope)
{
    // There is no default label, so a compiler can warn when a new scope is not handled. Self
    // leaves the switch and shares the final return.
    switch (scope) {
    case ViewScope::Platform:
        return "platform";
    case ViewScope::Team:
        return "team";
    case ViewScope::Self:
        break;
    }
    return "self";
}

std::string_view scopeLabel(ViewScope scope)
{
    switch (scope) {
    case ViewScope::Platform:
        return "Platform overview";
    case ViewScope::Team:
        return "Team overview";
    case ViewScope::Self:
        break;
    }
    return "Personal overview";
}

json::object OnlinePermissions::json() const
{
    return json::object{{"scope", scopeKey(scope)}, {"members", members}, {"guests", guests}, {"pc", pc},
                        {"mobile", mobile},         {"geo", geo},         {"sessions", sessions}};
}

// Starts from a record with everything false, sets what all scopes share, then lets the scope
// settle guests and geo. A level 3 role ends with members, pc, mobile and sessions true, guests
// and geo false.
OnlinePermissions onlinePermissionsOf(std::string_view role)
{
    OnlinePermissions permissions;
    permissions.scope = viewScopeOf(role);
    permissions.members = true;
    permissions.pc = true;
    permissions.mobile = true;
    permissions.sessions = true;
    switch (permissions.scope) {
    case ViewScope::Platform:
        // Guests (programs running without an account) exist only on the whole platform's scale.
        permissions.guests = true;
        permissions.geo = true;
        break;
    case ViewScope::Team:
        // A team's manager sees who is online, not where they are.
        permissions.geo = false;
        break;
    case ViewScope::Self:
        // One's own addresses are no secret to oneself.
        permissions.geo = true;
        break;
    }
    return permissions;
}

bool inViewScope(SqlConnection& connection, const Caller& viewer, std::int64_t userId)
{
    if (userId <= 0)
        return false;
    switch (viewScopeOf(viewer.role)) {
    case ViewScope::Platform:
        // Seeing everything still requires the account to exist: an unknown id is false here too.
        return connection.queryOne("SELECT 1 FROM users WHERE id = ?", {userId}).has_value();
    case ViewScope::Team:
        // The viewer's id fills the parameter inside the clause and the wanted id the appended
        // one; swapped, the query would ask whether the viewer is below the member.
        return connection
            .queryOne(std::string(kTeamScopeSql) + "SELECT 1 FROM team_scope WHERE id = ?", {viewer.userId, userId})
            .has_value();
    case ViewScope::Self:
        break;
    }
    return userId == viewer.userId;
}

// Climbs one manager per query. With 7 managed by 5, 5 by 2 and 2 by nobody, the answer for 7 is
// 2.
std::int64_t teamTop(SqlConnection& connection, std::int64_t userId)
{
    std::int64_t current = userId;
    std::set<std::int64_t> seen{current};
    for (int step = 0; step < kLongestChain; ++step) {
        const std::optional<SqlRow> row = connection.queryOne("SELECT manager_id FROM users WHERE id = ?", {current});
        // The order matters: the row is tested before it is read, and NULL before the id is used.
        // The insert doubles as the cycle test, since it reports false for an id already passed.
        if (!row || row->isNull(0) || !seen.insert(row->integer(0)).second)
            break;
        current = row->integer(0);
    }
    return current;
}

// Only a missing quota takes the default of 10 GiB; a stored 0 stays 0.
std::int64_t quotaBytesOf(std::optional<std::int64_t> own)
{
    return own.value_or(kDefaultQuotaBytes);
}

UploadAllowance uploadAllowance(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT role, approval, is_active, email_verified, quota_bytes FROM users WHERE id = ?", {userId});
    if (!row)
        return UploadAllowance{};
    return uploadAllowanceOf(AccountStanding{row->text(0), row->text(1), row->integer(2) != 0, row->integer(3) != 0,
                                             row->optionalInteger(4), storageUsedBytes(connection, userId)});
}

// Works from the given values alone, without a query. The limit is filled in even when uploading
// is not allowed, so callers must check "allowed" as well.
UploadAllowance uploadAllowanceOf(const AccountStanding& standing)
{
    UploadAllowance allowance;
    // Guests look; members and above share their work once their address counts as confirmed.
    allowance.allowed = standing.approval == "approved" && standing.active && standing.emailVerified
        && roleLevel(canonicalRole(standing.role)) >= 2;
    allowance.quotaBytes = quotaBytesOf(standing.quotaBytes);
    allowance.usedBytes = standing.usedBytes;
    // roomBytes() reads the two fields set just above, so this comes after them. Of a 10 GiB
    // quota, 3 GiB used leaves 7 and is cut to 2 GiB; 9 used gives 1 GiB; 11 used leaves less than
    // nothing and gives 1 byte.
    allowance.maxBytes = std::clamp<std::int64_t>(allowance.roomBytes(), 1, kLargestUploadBytes);
    return allowance;
}

void addAccountDetails(SqlConnection& connection, const Services&, std::int64_t userId, json::object& account)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT role, approval, is_active, email_verified, quota_bytes FROM users WHERE id = ?", {userId});
    // An unknown account is an error here, while uploadAllowance answers it with an empty
    // allowance.
    if (!row)
        throwNotFound();
    addAccountDetails(AccountStanding{row->text(0), row->text(1), row->integer(2) != 0, row->integer(3) != 0,
                                      row->optionalInteger(4), storageUsedBytes(connection, userId)},
                      avatarUrl(connection, userId), account);
}

void addAccountDetails(const AccountStanding& standing, std::string avatarUrl, json::object& account)
{
    const std::string role = canonicalRole(standing.role);
    const int level = roleLevel(role);
    // Leaves out the confirmed address, which uploading does require: an approved, active manager
    // with an unconfirmed address can manage users but not upload.
    const bool usable = standing.approval == "approved" && standing.active;
    const UploadAllowance upload = uploadAllowanceOf(standing);
    account["role"] = role;
    account["forum_role"] = role;
    account["role_label"] = roleLabel(role);
    account["can_upload"] = upload.allowed;
    account["can_manage_users"] = usable && level >= 3;
    account["can_assign_roles"] = usable && level >= 4;
    account["max_upload_bytes"] = upload.maxBytes;
    account["online_permissions"] = onlinePermissionsOf(role).json();
    account["avatar_url"] = std::move(avatarUrl);
}

// Columns are read by position, so the SELECT list and the indexes below must change together.
std::optional<MemberInfo> memberById(SqlConnection& connection, std::int64_t id)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT id, username, display_name, email, role, manager_id, approval, is_active, email_verified, "
        "joined_via_invitation, may_allocate_boards, quota_bytes, registration FROM users WHERE id = ?",
        {id});
    if (!row)
        return std::nullopt;
    MemberInfo member;
    member.id = row->integer(0);
    member.username = row->text(1);
    member.displayName = row->text(2);
    member.email = row->text(3);
    member.role = canonicalRole(row->text(4));
    member.managerId = row->integer(5);
    member.approval = row->text(6);
    member.active = row->integer(7) != 0;
    member.emailVerified = row->integer(8) != 0;
    member.joinedViaInvitation = row->integer(9) != 0;
    member.mayAllocateBoards = row->integer(10) != 0;
    // Already the effective quota: a reader of MemberInfo cannot tell the default from an equal
    // quota stored for the account.
    member.quotaBytes = quotaBytesOf(row->optionalInteger(11));
    member.registration = row->text(12);
    return member;
}

json::object MemberPermissions::json() const
{
    return json::object{{"review", review},
                        {"assign", assign},
                        {"edit_profile", editProfile},
                        {"set_active", setActive},
                        {"delete", remove},
                        {"allocate_boards", allocateBoards},
                        {"set_board_allocation_permission", setBoardAllocationPermission}};
}

// Every permission stays false unless manages() accepts the pair, so the lines after that check
// may assume a manager.
MemberPermissions memberPermissions(SqlConnection& connection, const Caller& viewer, const MemberInfo& member)
{
    MemberPermissions permissions;
    if (!manages(connection, viewer.userId, member.id))
        return permissions;
    const int level = roleLevel(viewer.role);
    // The right to allocate belongs to the viewer, so it is the viewer's row that is read; the
    // member's own flag plays no part in it.
    const std::optional<SqlRow> own = connection.queryOne("SELECT may_allocate_boards FROM users WHERE id = ?",
                                                         {viewer.userId});
    permissions.review = member.approval != "approved";
    permissions.assign = level >= 4;
    permissions.editProfile = true;
    permissions.setActive = true;
    permissions.remove = level >= 4;
    // Boards go to members who joined by a manager's invitation; others only through an
    // administrator holding that right, or a super-administrator.
    permissions.allocateBoards = member.joinedViaInvitation || level >= 5 || (own && own->integer(0) != 0);
    permissions.setBoardAllocationPermission = level >= 5 && roleLevel(member.role) == 4;
    return permissions;
}

json::object memberJson(SqlConnection& connection, const Caller& viewer, const MemberInfo& member)
{
    json::object record{{"id", member.id},
                        {"username", member.username},
                        {"display_name", member.displayName},
                        {"email", member.email},
                        {"role", member.role},
                        {"forum_role", member.role},
                        {"role_label", roleLabel(member.role)},
                        {"manager_id", nullptr},
                        {"manager_username", ""},
                        {"email_verified", member.emailVerified},
                        {"is_active", member.active},
                        {"approval", member.approval},
                        {"quota_bytes", member.quotaBytes},
                        {"joined_via_invitation", member.joinedViaInvitation},
                        {"may_allocate_boards_without_invitation", member.mayAllocateBoards},
                        {"avatar_url", avatarUrl(connection, member.id)}};
    // The null and empty defaults above are replaced together, and only when the manager's row is
    // found, so an id never appears without its username.
    if (member.managerId > 0) {
        if (const std::optional<SqlRow> manager =
                connection.queryOne("SELECT username FROM users WHERE id = ?", {member.managerId})) {
            record["manager_id"] = member.managerId;
            record["manager_username"] = manager->text(0);
        }
    }
    // Registration data holds an address, so it follows the geo permission: a team-scope viewer
    // gets no "registration" key, nor does anyone when the stored object is empty.
    if (onlinePermissionsOf(viewer.role).geo) {
        json::object registration = storedObject(member.registration);
        if (!registration.empty())
            record["registration"] = std::move(registration);
    }
    record["permissions"] = memberPermissions(connection, viewer, member).json();
    return record;
}

std::string checkedDisplayName(std::string_view typed)
{
    // Trimmed before measuring, so blanks around the name do not count towards the 80.
    std::string name(trimBlanks(typed));
    if (!textFits(name, 80))
        throwBadRequest("昵称最多 80 个字符。", "invalid_display_name");
    if (!hiddenCharacter(name, TypedText::Title).empty())
        throwBadRequest("昵称不能包含不可见字符或控制字符（如零宽空格、文字方向控制符）。", "invalid_display_name");
    return name;
}

// Codes match regardless of outer blanks and ASCII case: " ab12 " and "AB12" give the same hash.
// Stored hashes must come from this same form, or the lookup in completeRegistration finds
// nothing.
std::string invitationCodeHash(std::string_view code)
{
    std::string upper(trimBlanks(code));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return tokenHash(upper);
}

// The account's row must already exist, as it is only updated here. A throw can come after the
// invitation's use was counted, and the rollback of the caller's transaction is what gives that
// use back.
void completeRegistration(SqlConnection& connection, const Request& request, std::int64_t userId,
                          std::string_view username, std::string_view invitationCode)
{
    const auto headerText = [&](std::string_view name) {
        std::string value = request.header(name).value_or("");
        if (value.size() > kLongestHeaderKept)
            value.resize(kLongestHeaderKept);
        return value;
    };
    const json::object registration{{"created_at", isoTime(nowMs())},
                                    {"ip_address", request.remoteAddress},
                                    {"user_agent", headerText("user-agent")},
                                    {"language", headerText("accept-language")}};
    std::string note;
    // A code made of blanks alone counts as no code and registers without a manager.
    if (!trimBlanks(invitationCode).empty()) {
        // Counted only while uses remain, so two registrations racing for the last use cannot
        // both have it.
        const std::optional<SqlRow> invitation = connection.queryOne(
            "UPDATE invitations SET uses = uses + 1 WHERE code_hash = ? AND active = 1 AND uses < max_uses "
            "AND expires_at > ? RETURNING id, creator_id, prefix",
            {invitationCodeHash(invitationCode), nowMs()});
        // A valid code is not enough: its creator must still be active and approved. Both failures
        // end in the same answer, so the newcomer does not learn which it was.
        const std::optional<SqlRow> creator = invitation
            ? connection.queryOne("SELECT 1 FROM users WHERE id = ? AND is_active = 1 AND approval = 'approved'",
                                  {invitation->integer(1)})
            : std::nullopt;
        if (!creator)
            throwBadRequest("邀请码无效或已过期。", "invalid_invitation");
        // The creator becomes the manager, which places the account in that creator's team scope;
        // the joined_via_invitation flag is what later lets memberPermissions grant board
        // allocation.
        connection.exec("UPDATE users SET manager_id = ?, joined_via_invitation = 1, invitation_id = ?, registration = ? "
                        "WHERE id = ?",
                        {invitation->integer(1), invitation->integer(0), compactJson(registration), userId});
        // The audit note names the invitation by its prefix, not by the full code.
        note = "invitation " + invitation->text(2);
    } else {
        connection.exec("UPDATE users SET registration = ? WHERE id = ?", {compactJson(registration), userId});
    }
    // The newcomer is entered as the one acting on its own account, so a Caller is built by hand
    // from the new id and name.
    Caller newcomer;
    newcomer.userId = userId;
    newcomer.username = std::string(username);
    recordAudit(connection, newcomer, "register", username, note, userId);
}

} // namespace orvane::server

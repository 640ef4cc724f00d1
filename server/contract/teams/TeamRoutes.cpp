// Member administration ("/api/v1/team/"), invitations, share groups and the audit log. A viewer
// sees the members of its scope (itself and its team; everyone for administrators) and acts only
// on those it manages; a member it does not see is answered as if it did not exist.

#include "contract/teams/TeamRoutes.h"

#include "contract/Listing.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "contract/accounts/Authentication.h"
#include "contract/assets/AssetOwnership.h"
#include "contract/teams/Organisation.h"
#include "contract/teams/Team.h"
#include "store/FileStore.h"
#include "store/Store.h"
#include "store/TextForms.h"

#include <algorithm>
#include <set>

namespace orvane::server {

namespace {

constexpr std::int64_t kLongestGroupName = 80;
constexpr std::size_t kMostGroupMembers = 200;
constexpr std::int64_t kLongestReviewNote = 1000;
constexpr std::size_t kMostBoardIds = 1000;
// 2^31 - 1 MiB. Multiplied by 1048576 it gives 2251799812636672 bytes, far inside a 64-bit
// integer, so editMemberProfile can convert without overflow as long as it checks this limit
// first.
constexpr std::int64_t kMostQuotaMib = 2147483647;
// 86400000 ms. The braces around 24 make the whole product 64-bit, and so is the days * kDayMs
// built on it in createInvitation.
constexpr std::int64_t kDayMs = std::int64_t{24} * 3600 * 1000;

// The path's id: digits only, or nothing is found.
std::int64_t pathId(const Request& request)
{
    // Zero, text that is no whole number and a number the parser refuses end in the same not-found
    // answer as an id without a row, so a handler never queries with an id below 1.
    const std::optional<std::int64_t> id = wholeNumberText(request.params.at(0));
    if (!id || *id < 1)
        throwNotFound();
    return *id;
}

// A key of the body that, when present, must hold a value of the wanted type.
const json::value* optionalMember(const json::object& body, std::string_view key, json::kind kind)
{
    // An absent key gives nullptr, which callers read as "leave unchanged". A JSON null is present
    // and of another kind, so it is refused here; keys for which null has a meaning, such as
    // manager_id, are read without this helper.
    const json::value* value = body.if_contains(key);
    if (value && value->kind() != kind)
        throwInvalidRequest();
    return value;
}

// The number behind the comparisons in this file: a higher level outranks a lower one. From 4 a
// caller is treated as an administrator, 3 is the least that creates invitations, and 5 is free of
// the limit on granting roles in assignMember.
int callerLevel(const Request& request)
{
    return roleLevel(request.caller.role);
}

// The member of the path, if the caller sees it.
MemberInfo visibleMember(SqlConnection& connection, const Request& request)
{
    // The path is parsed before anything is read. A missing member and one outside the caller's
    // scope then share one throw, so the answer does not tell which ids exist.
    const std::int64_t id = pathId(request);
    std::optional<MemberInfo> member = memberById(connection, id);
    if (!member || !inViewScope(connection, request.caller, id))
        throwNotFound();
    return std::move(*member);
}

// The member of the path, if the caller sees it and has the right to act on it this way.
MemberInfo memberWithRight(SqlConnection& connection, const Request& request, bool MemberPermissions::*right)
{
    // Visibility is settled first, so a member out of scope gives not found and only a visible one
    // can give forbidden. The right is passed as a pointer to a MemberPermissions flag, which lets
    // each handler name its own flag while the check stays in one place.
    MemberInfo member = visibleMember(connection, request);
    if (!(memberPermissions(connection, request.caller, member).*right))
        throwForbidden();
    return member;
}

// A key of the body that must hold true or false.
bool requiredFlag(const json::object& body, std::string_view key)
{
    // A missing key is an error here, not false: a request that forgot "delete_resources" or
    // "active" must not be taken for a decision. Numbers and texts such as 1 or "true" are refused
    // too.
    const json::value* value = body.if_contains(key);
    if (!value || !value->is_bool())
        throwInvalidRequest();
    return value->as_bool();
}

// Used for the wording of audit notes, so an id without a row gives an empty text instead of
// failing the change being recorded.
std::string usernameOf(SqlConnection& connection, std::int64_t id)
{
    const std::optional<SqlRow> row = connection.queryOne("SELECT username FROM users WHERE id = ?", {id});
    return row ? row->text(0) : std::string();
}

// Reads the member again by id, so a handler that calls this after its commit answers with the
// stored state and not with the MemberInfo it loaded before the change. It checks neither scope
// nor right; the handlers do that beforehand.
Reply memberReply(SqlConnection& connection, const Request& request, std::int64_t id)
{
    const std::optional<MemberInfo> member = memberById(connection, id);
    if (!member)
        throwNotFound();
    return Reply::json(200, memberJson(connection, request.caller, *member));
}

// A list of users ("u") within the caller's scope.
ListQuery usersInScope(const Request& request, std::string_view where)
{
    ListQuery query;
    query.from = " FROM users u";
    // Below platform scope the list is narrowed by joining the team_scope rows. The caller's id
    // fills the placeholder inside the WITH text, which stands ahead of the rest of the statement,
    // so it has to be the first parameter; whatever a caller adds to the query must come after it.
    if (viewScopeOf(request.caller.role) != ViewScope::Platform) {
        query.with = kTeamScopeSql;
        query.from += " JOIN team_scope t ON t.id = u.id";
        query.params.push_back(request.caller.userId);
    }
    // The condition is pasted into the SQL as it is and brings no parameters, so pass fixed text
    // here and never a value from the request.
    query.from += " WHERE " + std::string(where);
    return query;
}

// --- Members ------------------------------------------------------------------------------

// The accounts that may lead a team, for the manager box.
Reply listManagers(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // The role names in this condition are matched as stored in users.role. A role that may lead a
    // team has to be listed here to appear in the box; assignMember does not use this list but
    // compares levels.
    const ListQuery query = usersInScope(request, "u.approval = 'approved' AND u.is_active = 1 AND u.role IN "
                                                  "('super_administrator', 'administrator', 'moderator', 'supervisor')");
    return Reply::json(200, pageOfRows(*lease, request, query, "u.id, u.username, u.display_name, u.role", "u.id",
                                       [](const SqlRow& row) {
                                           // Worked out once and used for both the key and the
                                           // label, so the two cannot disagree within an entry.
                                           const std::string role = canonicalRole(row.text(3));
                                           return json::object{{"id", row.integer(0)},
                                                               {"username", row.text(1)},
                                                               {"display_name", row.text(2)},
                                                               {"role", role},
                                                               {"role_label", roleLabel(role)}};
                                       }));
}

Reply listMembers(Services& services, Request& request)
{
    // The same path serves two lists: "managers=1" switches to the short entries for the manager
    // box, any other value or none gives the full members.
    if (request.queryValue("managers") == "1")
        return listManagers(services, request);
    Store::Lease lease = services.store.connection();
    ListQuery query = usersInScope(request, "1 = 1");
    // The kept total counts the whole users table, so it fits only when nothing narrows the list:
    // platform scope and a search text that is empty after trimming. With a team scope or a search
    // it would promise more rows than the pages hold.
    if (viewScopeOf(request.caller.role) == ViewScope::Platform && trimBlanks(request.queryValue("q").value_or("")).empty())
        query.total = keptTotal(*lease, "users");
    query.search(request, {"u.username", "u.display_name", "u.email"});
    return Reply::json(200, pageOfRows(*lease, request, query, "u.id", "u.id", [&](const SqlRow& row) -> json::value {
        // The page query fetches ids alone, and each one is loaded in full over the same
        // connection. An account gone between the two reads becomes an empty object, so the page
        // keeps one entry per row.
        const std::optional<MemberInfo> member = memberById(*lease, row.integer(0));
        return member ? json::value(memberJson(*lease, request.caller, *member)) : json::value(json::object{});
    }));
}

Reply editMemberProfile(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const json::value* name = optionalMember(body, "display_name", json::kind::string);
    // Looked up without a kind check, because presence alone decides: once the key is there it
    // must yield an integer from 1 to kMostQuotaMib, and a value that does not is refused rather
    // than read as "no change".
    const json::value* quota = body.if_contains("quota_mib");
    std::optional<std::int64_t> quotaMib;
    if (quota) {
        quotaMib = integerOf(body, "quota_mib");
        if (!quotaMib || *quotaMib < 1 || *quotaMib > kMostQuotaMib)
            throwInvalidRequest();
    }
    if (!name && !quota)
        throwInvalidRequest();
    std::string displayName;
    if (name)
        displayName = checkedDisplayName(name->as_string());
    // The connection is leased after the body has been checked, so a malformed request costs no
    // database work. The right is then read inside the transaction that also makes the change.
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const MemberInfo member = memberWithRight(*lease, request, &MemberPermissions::editProfile);
    // The quota needs level 4 on top of the editProfile right. The check precedes both updates, so
    // a request that sends a name and a quota without that level changes neither.
    if (quotaMib && callerLevel(request) < 4)
        throwForbidden("只有管理员可以调整空间配额。");
    std::string note;
    if (name) {
        lease->exec("UPDATE users SET display_name = ? WHERE id = ?", {displayName, member.id});
        note = "display_name";
    }
    if (quotaMib) {
        lease->exec("UPDATE users SET quota_bytes = ? WHERE id = ?", {*quotaMib * 1048576, member.id});
        // The parentheses around the second part make it a std::string first; without them two
        // character pointers would be added, which does not compile. With both keys sent and a
        // quota of 1024 the note reads "display_name, quota 1024 MiB", and quota_bytes becomes
        // 1073741824.
        note += (note.empty() ? "" : ", ") + ("quota " + std::to_string(*quotaMib) + " MiB");
    }
    recordAudit(*lease, request.caller, "update_member", member.username, note, member.id);
    transaction.commit();
    return memberReply(*lease, request, member.id);
}

Reply setMemberState(Services& services, Request& request)
{
    const bool active = requiredFlag(request.jsonBody(), "active");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const MemberInfo member = memberWithRight(*lease, request, &MemberPermissions::setActive);
    // The flag is written as 1 or 0 whatever it was before, so repeating a request succeeds and is
    // recorded again. When disabling, revokeUser runs before the commit, so an exception there
    // leaves the account as it was.
    lease->exec("UPDATE users SET is_active = ? WHERE id = ?", {std::int64_t{active ? 1 : 0}, member.id});
    if (!active)
        revokeUser(*lease, member.id);
    recordAudit(*lease, request.caller, active ? "enable_member" : "disable_member", member.username, {}, member.id);
    transaction.commit();
    return memberReply(*lease, request, member.id);
}

Reply deleteMember(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const bool deleteResources = requiredFlag(body, "delete_resources");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const MemberInfo member = memberWithRight(*lease, request, &MemberPermissions::remove);
    // The caller has to repeat the username exactly, with no trimming or change of case. This
    // comes after the rights check because the expected name is known only once the member is
    // loaded, and so a caller without the right is told forbidden, not mismatch.
    if (textOf(body, "confirmation") != member.username)
        throwBadRequest("确认账号不一致。", "confirmation_mismatch");
    // Has to run while the member's row still exists: the content goes to the caller or is
    // deleted, as the flag says. The result is handed on to the client as cleanup_pending.
    const bool cleanupPending =
        transferOrDeleteResources(*lease, member.id, request.caller.userId, deleteResources);
    // The member's own team moves up to its manager rather than losing its place.
    lease->exec("UPDATE users SET manager_id = ? WHERE manager_id = ?",
                {member.managerId > 0 ? SqlValue(member.managerId) : SqlValue(nullptr), member.id});
    // Revoking and the removal of the row come last, after content and subordinates have been
    // dealt with, so no manager_id is left pointing at a deleted account.
    revokeUser(*lease, member.id);
    lease->exec("DELETE FROM users WHERE id = ?", {member.id});
    // The subject is the member's manager, since the member's own id no longer belongs to an
    // account. The entry thereby stays within what that manager reads in auditLog, which selects
    // by subject_user_id for callers below level 4.
    recordAudit(*lease, request.caller, "delete_member", member.username,
                deleteResources ? "resources deleted" : "resources transferred", member.managerId);
    transaction.commit();
    return Reply::json(200, json::object{{"cleanup_pending", cleanupPending}});
}

// Role, manager and state; only the keys sent change. The hierarchy holds after the change:
// a manager ranks above the member, the member above its own team.
Reply assignMember(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const json::value* role = optionalMember(body, "role", json::kind::string);
    const json::value* active = optionalMember(body, "active", json::kind::bool_);
    // Three cases are kept apart: an absent key leaves the manager as it is, null removes it, and
    // a number from 1 up names a new one. That is why the key is read without optionalMember,
    // which would refuse null.
    const json::value* manager = body.if_contains("manager_id");
    std::optional<std::int64_t> managerId;
    if (manager && !manager->is_null()) {
        managerId = integerOf(body, "manager_id");
        if (!managerId || *managerId < 1)
            throwInvalidRequest();
    }
    if ((!role && !active && !manager) || (role && !isRoleKey(std::string_view(role->as_string()))))
        throwInvalidRequest();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const MemberInfo member = memberWithRight(*lease, request, &MemberPermissions::assign);
    // Role and level after the change, or the present ones when no role was sent. The checks below
    // compare against these, so a request that changes role and manager together is judged by its
    // end result.
    const std::string newRole = role ? std::string(role->as_string()) : member.role;
    const int newLevel = roleLevel(newRole);
    // Below level 5 a caller can hand out only roles under its own: at level 4 a role of level 3
    // passes and one of level 4 does not. Without a role in the body the check is skipped, so
    // other changes are not held up by it.
    if (role && callerLevel(request) < 5 && newLevel >= callerLevel(request))
        throwForbidden("无权授予该身份。");
    // 0 stands for "no manager" from here on; an explicit null arrives as an empty managerId and
    // turns into 0.
    const std::int64_t newManager = manager ? managerId.value_or(0) : member.managerId;
    // The manager is checked even when the body did not name one, because a new role alone can
    // break the order: a member raised from level 2 to level 3 can no longer stay under a manager
    // of level 3.
    if (newManager > 0) {
        const std::optional<MemberInfo> boss = memberById(*lease, newManager);
        // Everyone below the member is excluded as a manager. Otherwise two accounts could lead
        // each other and the chain upwards would have no top.
        const std::vector<std::int64_t> below = subordinates(*lease, member.id);
        if (!boss || boss->id == member.id || !boss->active || boss->approval != "approved"
            || roleLevel(boss->role) <= newLevel || std::find(below.begin(), below.end(), boss->id) != below.end())
            throwBadRequest("负责人须高于该账号的层级。", "invalid_manager");
    }
    // Looks downwards at the direct subordinates only; those further below are held by their own
    // managers, whose level does not change here. A member with a subordinate of level 2 can be
    // moved to level 3 but not to level 2.
    for (const SqlRow& row : lease->query("SELECT role FROM users WHERE manager_id = ?", {member.id})) {
        if (roleLevel(row.text(0)) >= newLevel)
            throwBadRequest("该账号仍负责同级或更高层级的下属。", "invalid_role");
    }
    const bool nowActive = active ? active->as_bool() : member.active;
    // All four columns are written each time, unsent ones with their present values. is_admin is
    // derived from the new role in the same statement, so the two cannot drift apart through this
    // handler.
    lease->exec("UPDATE users SET role = ?, is_admin = ?, manager_id = ?, is_active = ? WHERE id = ?",
                {newRole, std::int64_t{isAdministratorRole(newRole) ? 1 : 0},
                 newManager > 0 ? SqlValue(newManager) : SqlValue(nullptr), std::int64_t{nowActive ? 1 : 0}, member.id});
    if (!nowActive)
        revokeUser(*lease, member.id);
    // Records the state after the change, not the difference. An account without a manager gives,
    // for example, "role supervisor, manager -, active".
    std::string note = "role " + newRole + ", manager "
        + (newManager > 0 ? usernameOf(*lease, newManager) : std::string("-")) + (nowActive ? ", active" : ", inactive");
    recordAudit(*lease, request.caller, "assign_member", member.username, note, member.id);
    transaction.commit();
    return memberReply(*lease, request, member.id);
}

// The decision on a registration; an approval lets the account sign in.
Reply reviewMember(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const std::string decision = textOf(body, "decision");
    // The note has to be sent as a string with either decision; leaving the key out is an invalid
    // request. It goes into the audit entry and not into the users row.
    const json::value* note = body.if_contains("note");
    if ((decision != "approve" && decision != "reject") || !note || !note->is_string()
        || !textFits(note->as_string(), kLongestReviewNote))
        throwInvalidRequest();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const MemberInfo member = memberWithRight(*lease, request, &MemberPermissions::review);
    const bool approve = decision == "approve";
    // Changes approval alone; is_active stays as it is, so the two states are independent. A
    // rejection also revokes the account before the commit.
    lease->exec("UPDATE users SET approval = ? WHERE id = ?",
                {std::string(approve ? "approved" : "rejected"), member.id});
    if (!approve)
        revokeUser(*lease, member.id);
    recordAudit(*lease, request.caller, approve ? "approve" : "reject", member.username,
                std::string_view(note->as_string()), member.id);
    transaction.commit();
    return memberReply(*lease, request, member.id);
}

// --- Member boards ------------------------------------------------------------------------

// Whether the viewer may give or take the right to see a private board.
bool mayAllocate(SqlConnection& connection, const Request& request, const std::string& boardId)
{
    // Administrators allocate all boards without a look at their own entries. Anyone else needs
    // both view and moderate on the board itself, so nobody passes on sight of a board they cannot
    // see.
    if (callerLevel(request) >= 4)
        return true;
    const std::optional<BoardPermissions> own = boardPermissions(connection, request.caller.userId, boardId);
    return own && own->view && own->moderate;
}

json::object memberBoardsJson(SqlConnection& connection, const Request& request, const MemberInfo& member)
{
    json::array boards;
    for (const SqlRow& row :
         connection.query("SELECT id, name, is_active, public_view, kind_key FROM boards ORDER BY sort_order, name")) {
        const std::string id = row.text(0);
        const std::optional<BoardPermissions> own = boardPermissions(connection, request.caller.userId, id);
        // Below level 4 the viewer gets only the boards it can view itself, so the answer does not
        // reveal the others by name. This filter is wider than mayAllocate, which asks for
        // moderate as well: a board can be listed here that the viewer may not allocate.
        if (callerLevel(request) < 4 && (!own || !own->view))
            continue;
        const std::optional<BoardPermissions> theirs = boardPermissions(connection, member.id, id);
        // The permissions shown are the member's, not the viewer's. Without an entry for the
        // member the default BoardPermissions are sent, so the key is there for each board.
        boards.push_back(json::object{{"id", id},
                                      {"name", row.text(1)},
                                      {"is_active", row.integer(2) != 0},
                                      {"public_view", row.integer(3) != 0},
                                      {"kind_key", row.text(4)},
                                      {"permissions", theirs ? theirs->json() : BoardPermissions{}.json()}});
    }
    return json::object{{"boards", std::move(boards)}, {"joined_via_invitation", member.joinedViaInvitation}};
}

Reply memberBoards(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    const MemberInfo member = visibleMember(*lease, request);
    // Seeing a member is not enough to read its boards: the caller must also manage it. The order
    // gives not found for a member out of sight and forbidden for one that is visible but not
    // managed.
    if (!manages(*lease, request.caller.userId, member.id))
        throwForbidden();
    return Reply::json(200, memberBoardsJson(*lease, request, member));
}

// The private boards named become visible to the member, the other private boards the viewer
// allocates do not; public boards and boards the viewer does not allocate stay as they are.
Reply saveMemberBoards(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const json::value* ids = body.if_contains("category_ids");
    // The limit applies to the array as sent, before duplicates are merged. An empty array is
    // valid and takes away sight of all private boards the caller allocates.
    if (!ids || !ids->is_array() || ids->as_array().size() > kMostBoardIds)
        throwInvalidRequest();
    // Ids are stored in canonical form, so two spellings of one UUID count once and the lookup
    // further down can compare them with the ids of the boards table as plain text.
    std::set<std::string> wanted;
    for (const json::value& id : ids->as_array()) {
        const std::optional<std::string> uuid = id.is_string() ? canonicalUuid(std::string_view(id.as_string()))
                                                               : std::nullopt;
        if (!uuid)
            throwInvalidRequest();
        wanted.insert(*uuid);
    }
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const MemberInfo member = memberWithRight(*lease, request, &MemberPermissions::allocateBoards);
    // All named boards are checked before the first write. An unknown board and one the caller may
    // not allocate give the same answer, so the request does not reveal which of them exist.
    for (const std::string& id : wanted) {
        if (!lease->queryOne("SELECT 1 FROM boards WHERE id = ?", {id}) || !mayAllocate(*lease, request, id))
            throwNotFound();
    }
    for (const SqlRow& row : lease->query("SELECT id FROM boards WHERE public_view = 0")) {
        const std::string id = row.text(0);
        // Skipping leaves the member's entry for this board untouched, so a caller with a narrower
        // right does not undo what somebody else has granted.
        if (!mayAllocate(*lease, request, id))
            continue;
        // A grant inserts a row or switches the existing one on, leaving its other columns alone.
        // A withdrawal only updates: where the member has no row there is nothing to take away,
        // and none is created.
        if (wanted.count(id))
            lease->exec("INSERT INTO board_access (board_id, user_id, can_view) VALUES (?, ?, 1) "
                        "ON CONFLICT (board_id, user_id) DO UPDATE SET can_view = 1",
                        {id, member.id});
        else
            lease->exec("UPDATE board_access SET can_view = 0 WHERE board_id = ? AND user_id = ?", {id, member.id});
    }
    recordAudit(*lease, request.caller, "set_member_boards", member.username,
                std::to_string(wanted.size()) + " private boards", member.id);
    transaction.commit();
    return Reply::json(200, memberBoardsJson(*lease, request, member));
}

Reply setBoardAllocationRight(Services& services, Request& request)
{
    const bool allowed = requiredFlag(request.jsonBody(), "allowed");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // This right is separate from allocateBoards, which saveMemberBoards asks for: being allowed
    // to allocate boards does not include passing that ability on.
    const MemberInfo member = memberWithRight(*lease, request, &MemberPermissions::setBoardAllocationPermission);
    lease->exec("UPDATE users SET may_allocate_boards = ? WHERE id = ?", {std::int64_t{allowed ? 1 : 0}, member.id});
    recordAudit(*lease, request.caller, allowed ? "grant_board_allocation" : "revoke_board_allocation",
                member.username, {}, member.id);
    transaction.commit();
    return memberReply(*lease, request, member.id);
}

// --- Invitations --------------------------------------------------------------------------

json::object invitationJson(const SqlRow& row, std::int64_t now)
{
    // id, prefix, active, uses, max_uses, expires_at, created_at
    const bool usable = row.integer(2) != 0 && row.integer(3) < row.integer(4) && row.integer(5) > now;
    // "name" is what the workspace shows of a selected row.
    return json::object{{"id", row.integer(0)},
                        {"prefix", row.text(1)},
                        {"name", row.text(1)},
                        {"active", usable},
                        {"uses", row.integer(3)},
                        {"max_uses", row.integer(4)},
                        {"expires_at", isoTime(row.integer(5))},
                        {"created_at", isoTime(row.integer(6))}};
}

// The order is a contract with invitationJson, which reads the columns by position. Both the list
// and the RETURNING clause of createInvitation use this text, so a column added or moved here
// needs the same change there.
constexpr const char* kInvitationColumns = "id, prefix, active, uses, max_uses, expires_at, created_at";

Reply listInvitations(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // Lists the caller's own invitations, whatever its role. The caller's id fills the one
    // placeholder of the condition, and search adds its part after it.
    ListQuery query{{}, " FROM invitations WHERE creator_id = ?", {request.caller.userId}};
    query.search(request, {"prefix"});
    // Taken once for the whole page, so all rows are compared with the same moment when their
    // "active" value is worked out.
    const std::int64_t now = nowMs();
    return Reply::json(200, pageOfRows(*lease, request, query, kInvitationColumns, "id DESC",
                                       [&](const SqlRow& row) { return invitationJson(row, now); }));
}

// A new code, shown in this answer only: the service keeps its hash and its first characters.
Reply createInvitation(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    // Gives the fallback when the key is absent, otherwise the value if it lies within low and
    // high, both included. A value out of range is refused and not clipped: for "days", 90 passes
    // and 91 does not.
    const auto bounded = [&](std::string_view key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
        if (!body.contains(key))
            return fallback;
        const std::optional<std::int64_t> value = integerOf(body, key);
        if (!value || *value < low || *value > high)
            throwBadRequest("有效天数须为 1 至 90，使用人数上限须为 1 至 10000。", "invalid_request");
        return *value;
    };
    const std::int64_t days = bounded("days", 7, 1, 90);
    const std::int64_t maxUses = bounded("max_uses", 100, 1, 10000);
    if (callerLevel(request) < 3)
        throwForbidden("无权创建邀请码。");
    // The first 16 hexadecimal digits of the hash of a new token, with a to f raised to capitals.
    // The hash and the prefix are both taken from this capital form: a code starting "9f3a" is
    // shown, hashed and listed as "9F3A".
    std::string code = sha256Hex(newToken()).substr(0, 16);
    for (char& c : code) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    const std::string prefix = code.substr(0, 4);
    const std::int64_t now = nowMs();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // The parameters follow the column list, with expiry before creation: 7 days put expires_at
    // 604800000 ms after now. RETURNING hands back the new row with its id, so it need not be read
    // again.
    const std::optional<SqlRow> row = lease->queryOne(
        std::string("INSERT INTO invitations (creator_id, code_hash, prefix, max_uses, uses, active, expires_at, "
                    "created_at) VALUES (?, ?, ?, ?, 0, 1, ?, ?) RETURNING ")
            + kInvitationColumns,
        {request.caller.userId, invitationCodeHash(code), prefix, maxUses, now + days * kDayMs, now});
    if (!row)
        throw std::runtime_error("the invitation was not stored");
    recordAudit(*lease, request.caller, "create_invitation", prefix,
                std::to_string(days) + " days, " + std::to_string(maxUses) + " uses", request.caller.userId);
    transaction.commit();
    json::object answer = invitationJson(*row, now);
    // The full code is added to this answer alone. It is not in the row, and the audit entry above
    // names the prefix, so a client that loses the code has to create another invitation.
    answer["code"] = code;
    return Reply::json(201, answer);
}

// Disabling keeps the invitation listed, inactive; its code no longer registers anybody.
Reply disableInvitation(Services& services, Request& request)
{
    const std::int64_t id = pathId(request);
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // The creator is part of the condition, so another account's invitation is answered as not
    // found, also for administrators. The row is read first because the audit entry needs the
    // prefix.
    const std::optional<SqlRow> row =
        lease->queryOne("SELECT prefix FROM invitations WHERE id = ? AND creator_id = ?", {id, request.caller.userId});
    if (!row)
        throwNotFound();
    // Sets the flag without looking at its old value, so disabling an invitation twice succeeds
    // twice and leaves two audit entries.
    lease->exec("UPDATE invitations SET active = 0 WHERE id = ?", {id});
    recordAudit(*lease, request.caller, "disable_invitation", row->text(0), {}, request.caller.userId);
    transaction.commit();
    return Reply::noContent();
}

// --- Share groups -------------------------------------------------------------------------

json::object groupJson(SqlConnection& connection, const Request& request, const SqlRow& row)
{
    // id, name, creator_id, created_at
    json::array members;
    // The members come in their stored position, the order in which they were first named, so a
    // client can show the list and send it back unchanged. The rows are read at the time of the
    // call: callers that change the members must do so before this.
    for (const SqlRow& member : connection.query("SELECT u.username FROM share_group_members m JOIN users u ON "
                                                 "u.id = m.user_id WHERE m.group_id = ? ORDER BY m.position",
                                                 {row.integer(0)}))
        members.push_back(json::string(member.text(0)));
    return json::object{{"id", row.integer(0)},
                        {"name", row.text(1)},
                        {"can_edit", row.integer(2) == request.caller.userId},
                        {"members", std::move(members)},
                        {"created_at", isoTime(row.integer(3))}};
}

// Both placeholders take the caller's id: as creator and as member. The outer brackets are needed
// because editGroup appends "AND g.id = ?"; without them AND would bind to the second half alone
// and the creator's other groups would match as well.
constexpr const char* kGroupVisible =
    " FROM share_groups g WHERE (g.creator_id = ? OR g.id IN (SELECT group_id FROM share_group_members WHERE user_id = ?))";

Reply listGroups(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    ListQuery query{{}, kGroupVisible, {request.caller.userId, request.caller.userId}};
    query.search(request, {"g.name"});
    return Reply::json(200, pageOfRows(*lease, request, query, "g.id, g.name, g.creator_id, g.created_at", "g.id",
                                       [&](const SqlRow& row) { return groupJson(*lease, request, row); }));
}

// An empty optional means the key was not sent. That differs from a members list which is present
// but empty, and which clears the group.
struct GroupFields {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> members;
};

GroupFields groupFields(const json::object& body, bool create)
{
    GroupFields fields;
    if (const json::value* name = optionalMember(body, "name", json::kind::string)) {
        // Trimmed before it is measured, so surrounding blanks neither use up the 80 characters
        // nor get stored, and a name of blanks alone counts as empty.
        fields.name = std::string(trimBlanks(std::string_view(name->as_string())));
        if (fields.name->empty() || !textFits(*fields.name, kLongestGroupName))
            throwBadRequest("组名称须为 1–80 个字符。", "invalid_request");
        if (!hiddenCharacter(*fields.name, TypedText::Title).empty())
            throwBadRequest("组名称不能包含不可见字符或控制字符（如零宽空格、文字方向控制符）。", "invalid_request");
    }
    if (const json::value* members = optionalMember(body, "members", json::kind::array)) {
        if (members->as_array().size() > kMostGroupMembers)
            throwBadRequest("分享组最多 200 名成员。", "invalid_request");
        // Creates the list before the loop, so an empty array gives an empty list and not an
        // absent one; editGroup tells the two apart.
        fields.members.emplace();
        for (const json::value& member : members->as_array()) {
            if (!member.is_string() || trimBlanks(std::string_view(member.as_string())).empty())
                throwInvalidRequest();
            fields.members->emplace_back(trimBlanks(std::string_view(member.as_string())));
        }
    }
    // Creating needs both keys, although the members may be empty. Editing needs at least one of
    // them, so a request without effect is refused instead of being logged.
    if ((create && (!fields.name || !fields.members)) || (!fields.name && !fields.members))
        throwInvalidRequest();
    return fields;
}

// The accounts of the names, once each, in the order first named. A name is found only among the
// accounts of the caller's team (everyone for administrators), so an unknown name and another
// team's read alike.
std::vector<std::int64_t> resolveMembers(SqlConnection& connection, const Request& request,
                                         const std::vector<std::string>& names)
{
    const bool everyone = callerLevel(request) >= 4;
    // Two accounts belong to the same team when teamTop gives the same id for both. The comparison
    // goes through the top, so colleagues in different branches can be named, not just the
    // accounts below the caller.
    const std::int64_t ownTeam = teamTop(connection, request.caller.userId);
    std::vector<std::int64_t> ids;
    for (const std::string& name : names) {
        // Looked up by accountKey and not by the name as typed, so spellings that share a key lead
        // to the same account.
        const std::optional<SqlRow> row =
            connection.queryOne("SELECT id FROM users WHERE username_key = ?", {accountKey(name)});
        if (!row || (!everyone && teamTop(connection, row->integer(0)) != ownTeam))
            throwBadRequest("找不到账号：" + name + "。", "unknown_member");
        // Duplicates are dropped by id, after the lookup, so two spellings of one account also
        // count once. Names resolving to 7, 4, 7 give the ids 7, 4. The search is linear, over at
        // most 200 entries.
        if (std::find(ids.begin(), ids.end(), row->integer(0)) == ids.end())
            ids.push_back(row->integer(0));
    }
    return ids;
}

void storeGroupMembers(SqlConnection& connection, std::int64_t groupId, const std::vector<std::int64_t>& members)
{
    // Replaces the whole list: the old rows go first, then the new ones are numbered from 0 in the
    // order given. Call it inside a transaction, or a failed insert would leave the group with
    // part of its members.
    connection.exec("DELETE FROM share_group_members WHERE group_id = ?", {groupId});
    std::int64_t position = 0;
    for (const std::int64_t member : members)
        connection.exec("INSERT INTO share_group_members (group_id, user_id, position) VALUES (?, ?, ?)",
                        {groupId, member, position++});
}

Reply createGroup(Services& services, Request& request)
{
    const GroupFields fields = groupFields(request.jsonBody(), true);
    Store::Lease lease = services.store.connection();
    json::object account;
    // The right to create a group hangs on the account's can_upload, read from the details filled
    // in here and not from the role level.
    addAccountDetails(*lease, services, request.caller.userId, account);
    if (!account.at("can_upload").as_bool())
        throwForbidden("无权创建分享组。");
    SqlTransaction transaction(*lease);
    // Resolved before the insert, so an unknown name ends the request before anything is written.
    const std::vector<std::int64_t> members = resolveMembers(*lease, request, *fields.members);
    const std::int64_t now = nowMs();
    // The returned columns stand in the order groupJson reads them: id, name, creator_id,
    // created_at.
    const std::optional<SqlRow> row = lease->queryOne(
        "INSERT INTO share_groups (creator_id, name, created_at, updated_at) VALUES (?, ?, ?, ?) "
        "RETURNING id, name, creator_id, created_at",
        {request.caller.userId, *fields.name, now, now});
    if (!row)
        throw std::runtime_error("the group was not stored");
    storeGroupMembers(*lease, row->integer(0), members);
    recordAudit(*lease, request.caller, "create_group", *fields.name, {}, request.caller.userId);
    transaction.commit();
    return Reply::json(201, groupJson(*lease, request, *row));
}

Reply editGroup(Services& services, Request& request)
{
    const std::int64_t id = pathId(request);
    const GroupFields fields = groupFields(request.jsonBody(), false);
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // The first two values fill the placeholders of kGroupVisible and the third the appended id. A
    // group the caller neither created nor belongs to is therefore not found, while a member who
    // is not its creator gets as far as the forbidden answer below.
    SqlParams params{request.caller.userId, request.caller.userId, id};
    const std::optional<SqlRow> group = lease->queryOne(
        std::string("SELECT g.id, g.name, g.creator_id, g.created_at") + kGroupVisible + " AND g.id = ?", params);
    if (!group)
        throwNotFound();
    if (group->integer(2) != request.caller.userId)
        throwForbidden("只有分享组的创建者可以修改它。");
    if (fields.name)
        lease->exec("UPDATE share_groups SET name = ?, updated_at = ? WHERE id = ?", {*fields.name, nowMs(), id});
    // The names are resolved as an argument, before storeGroupMembers deletes the old rows. An
    // unknown name throws there, and the commit that would keep a name update made just above is
    // not reached.
    if (fields.members)
        storeGroupMembers(*lease, id, resolveMembers(*lease, request, *fields.members));
    // Names the group as it is called after the request: the new name if one was sent, otherwise
    // the one loaded at the start.
    recordAudit(*lease, request.caller, "update_group", fields.name.value_or(group->text(1)), {}, request.caller.userId);
    transaction.commit();
    // Read again because the row loaded above still holds the old name.
    const std::optional<SqlRow> row = lease->queryOne(
        "SELECT id, name, creator_id, created_at FROM share_groups WHERE id = ?", {id});
    return Reply::json(200, groupJson(*lease, request, *row));
}

// --- Audit log ----------------------------------------------------------------------------

// Administrators read everything; everybody else what they did and what was done to their team.
Reply auditLog(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // The condition that is true for each row gives the scope part below a WHERE to attach to with
    // AND.
    ListQuery query{{}, " FROM audit_log a WHERE 1 = 1", {}};
    if (callerLevel(request) < 4) {
        query.with = kTeamScopeSql;
        query.from += " AND (a.actor_id = ? OR a.subject_user_id IN (SELECT id FROM team_scope))";
        // The same id twice, for two places: first the placeholder in the WITH text, then
        // a.actor_id. The WITH text comes first in the statement, so further parameters have to
        // follow these.
        query.params = {request.caller.userId, request.caller.userId};
    } else if (trimBlanks(request.queryValue("q").value_or("")).empty()) {
        // As in listMembers, the kept total covers the whole table and is used only when neither
        // scope nor search narrows it.
        query.total = keptTotal(*lease, "audit_log");
    }
    query.search(request, {"a.action", "a.actor_name", "a.target"});
    return Reply::json(200, pageOfRows(*lease, request, query, "a.id, a.action, a.actor_name, a.target, a.note, a.created_at",
                                       "a.id DESC", [](const SqlRow& row) {
                                           return json::object{{"id", row.integer(0)},
                                                               {"action", row.text(1)},
                                                               {"actor", row.text(2)},
                                                               {"target", row.text(3)},
                                                               {"note", row.text(4)},
                                                               {"created_at", isoTime(row.integer(5))}};
                                       }));
}

} // namespace

// SignedIn checks nothing beyond a signed-in caller; scope and rights are tested in the handlers,
// so a new route needs its own check. The "{id}" part is what pathId reads as the first parameter.
// The review path carries two actions: PATCH assigns role, manager and state, POST decides on a
// registration.
void addMemberRoutes(Router& router)
{
    router.add({"GET", "/api/v1/team/", Access::SignedIn, listMembers});
    router.add({"PATCH", "/api/v1/team/{id}/profile/", Access::SignedIn, editMemberProfile});
    router.add({"POST", "/api/v1/team/{id}/state/", Access::SignedIn, setMemberState});
    router.add({"POST", "/api/v1/team/{id}/delete/", Access::SignedIn, deleteMember});
    router.add({"PATCH", "/api/v1/team/{id}/review/", Access::SignedIn, assignMember});
    router.add({"POST", "/api/v1/team/{id}/review/", Access::SignedIn, reviewMember});
    router.add({"GET", "/api/v1/team/{id}/boards/", Access::SignedIn, memberBoards});
    router.add({"PUT", "/api/v1/team/{id}/boards/", Access::SignedIn, saveMemberBoards});
    router.add({"PUT", "/api/v1/team/{id}/board-allocation-permission/", Access::SignedIn, setBoardAllocationRight});
    router.add({"GET", "/api/v1/invitations/", Access::SignedIn, listInvitations});
    router.add({"POST", "/api/v1/invitations/", Access::SignedIn, createInvitation});
    router.add({"DELETE", "/api/v1/invitations/{id}/", Access::SignedIn, disableInvitation});
    router.add({"GET", "/api/v1/groups/", Access::SignedIn, listGroups});
    router.add({"POST", "/api/v1/groups/", Access::SignedIn, createGroup});
    router.add({"PATCH", "/api/v1/groups/{id}/", Access::SignedIn, editGroup});
    router.add({"GET", "/api/v1/audit/", Access::SignedIn, auditLog});
}

} // namespace orvane::server

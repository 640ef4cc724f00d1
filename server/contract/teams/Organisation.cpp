/*
 * Ranks accounts by role and by the manager links between them, and derives from this who manages
 * whom and what an account may do on a board. Roles are compared as numeric levels, after older
 * names have been mapped to their successors. Manager links are followed upwards to test one pair
 * of accounts and downwards to collect a whole team, both with a guard against cycles. Roles and
 * links are read from the database on each call, so a change applies to the next one. Audit lines
 * are written here too.
 */
#include "contract/teams/Organisation.h"

#include "store/Store.h"

#include <set>

namespace orvane::server {

namespace {

struct RoleInfo {
    std::string_view key;
    int level;
    std::string_view label;
};

// The levels are also compared as plain numbers further down: 4 and above is an administrator, 3
// and above may moderate. Renumbering a row means changing those comparisons as well.
constexpr RoleInfo kRoles[] = {
    {"super_administrator", 5, "Super administrator"},
    {"administrator", 4, "Administrator"},
    {"moderator", 3, "Moderator"},
    {"member", 2, "Member"},
    {"guest", 1, "Guest"},
};

// Chains are short in practice; a cycle or a very long chain stops here.
constexpr int kLongestChain = 64;

struct UserRank {
    std::int64_t managerId = 0;
    int level = 0;
};

// Gives nothing for a missing account, which is different from an account with an unknown role,
// whose level is 0.
std::optional<UserRank> rankOf(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne("SELECT manager_id, role FROM users WHERE id = ?", {userId});
    if (!row)
        return std::nullopt;
    return UserRank{row->integer(0), roleLevel(row->text(1))};
}

} // namespace

// Names other than the two older ones pass through unchanged, even when they are no known role.
std::string canonicalRole(std::string_view role)
{
    if (role == "supervisor")
        return "moderator";
    if (role == "team_leader")
        return "member";
    return std::string(role);
}

// An unknown role gets 0 and so ranks below a guest.
int roleLevel(std::string_view role)
{
    const std::string key = canonicalRole(role);
    for (const RoleInfo& info : kRoles) {
        if (info.key == key)
            return info.level;
    }
    return 0;
}

// Compares the text as given, without mapping older names: "supervisor" is not a key here although
// roleLevel ranks it as 3.
bool isRoleKey(std::string_view role)
{
    for (const RoleInfo& info : kRoles) {
        if (info.key == role)
            return true;
    }
    return false;
}

// An unknown role is returned as its own label, so there is still something to show.
std::string roleLabel(std::string_view role)
{
    const std::string key = canonicalRole(role);
    for (const RoleInfo& info : kRoles) {
        if (info.key == key)
            return std::string(info.label);
    }
    return std::string(role);
}

void addRole(json::object& object, std::string_view role)
{
    // The key is stored as given while the label follows the mapping, so "supervisor" goes out
    // with the label "Moderator".
    object["role"] = role;
    object["role_label"] = roleLabel(role);
}

bool isAdministratorRole(std::string_view role)
{
    return roleLevel(role) >= 4;
}

bool manages(SqlConnection& connection, std::int64_t managerId, std::int64_t userId)
{
    if (managerId <= 0 || userId <= 0 || managerId == userId)
        return false;
    const std::optional<UserRank> manager = rankOf(connection, managerId);
    const std::optional<UserRank> user = rankOf(connection, userId);
    // The manager must rank strictly higher, so two administrators do not manage each other.
    if (!manager || !user || manager->level <= user->level)
        return false;
    // Administrators need no link to the user; a higher level is enough.
    if (manager->level >= 4)
        return true;
    std::int64_t current = user->managerId;
    std::set<std::int64_t> seen;
    // The walk ends at an account without a manager, after 64 steps, or when an id comes up a
    // second time, which means the links form a cycle.
    for (int step = 0; current > 0 && step < kLongestChain && seen.insert(current).second; ++step) {
        // If account 9 reports to 5 and 5 reports to 2, the walk for manager 2 looks at 5, then at
        // 2, and succeeds.
        if (current == managerId)
            return true;
        const std::optional<UserRank> next = rankOf(connection, current);
        if (!next)
            break;
        current = next->managerId;
    }
    return false;
}

std::vector<std::int64_t> subordinates(SqlConnection& connection, std::int64_t managerId)
{
    std::vector<std::int64_t> found;
    // The manager is marked as seen from the start, so a cycle leading back does not list the
    // manager as their own subordinate.
    std::set<std::int64_t> seen{managerId};
    std::vector<std::int64_t> frontier{managerId};
    // Each round queries the direct reports of the accounts found in the previous one, so nearer
    // levels come first in the result.
    for (int depth = 0; !frontier.empty() && depth < kLongestChain; ++depth) {
        std::vector<std::int64_t> next;
        for (const std::int64_t id : frontier) {
            for (const SqlRow& row : connection.query("SELECT id FROM users WHERE manager_id = ?", {id})) {
                if (seen.insert(row.integer(0)).second) {
                    found.push_back(row.integer(0));
                    next.push_back(row.integer(0));
                }
            }
        }
        frontier = std::move(next);
    }
    return found;
}

json::object BoardPermissions::json() const
{
    return json::object{{"view", view}, {"edit", edit}, {"upload", upload}, {"download", download},
                        {"delete_own", deleteOwn}};
}

BoardPermissions anonymousBoardPermissions(bool active, bool publicView)
{
    BoardPermissions permissions;
    permissions.view = active && publicView;
    return permissions;
}

// Works from general to specific: the board's state, the account's state, administrator rights,
// then public access combined with the account's own access row.
std::optional<BoardPermissions> boardPermissions(SqlConnection& connection, std::int64_t userId, std::string_view boardId)
{
    const std::optional<SqlRow> board =
        connection.queryOne("SELECT is_active, public_view FROM boards WHERE id = ?", {std::string(boardId)});
    if (!board)
        return std::nullopt;
    const bool active = board->integer(0) != 0;
    const bool publicView = board->integer(1) != 0;
    if (userId <= 0)
        return anonymousBoardPermissions(active, publicView);
    BoardPermissions permissions;
    const std::optional<SqlRow> user =
        connection.queryOne("SELECT role, approval, is_active FROM users WHERE id = ?", {userId});
    // A missing or inactive account gets no permission at all, not even the view an anonymous
    // visitor has of a public board.
    if (!user || user->integer(2) == 0)
        return permissions;
    const bool approved = user->text(1) == "approved";
    if (isAdministratorRole(user->text(0))) {
        // The values follow the field order of BoardPermissions: view, edit, upload, download,
        // deleteOwn, moderate. Upload still needs an approved account and an active board.
        permissions = BoardPermissions{true, true, approved && active, true, true, true};
        return permissions;
    }
    // A public board lets every approved account see, download and upload; a private one only
    // what its access row grants.
    if (publicView) {
        permissions.view = true;
        permissions.download = true;
        permissions.upload = approved && active;
        permissions.deleteOwn = true;
    }
    if (const std::optional<SqlRow> access = connection.queryOne(
            "SELECT can_view, can_edit, can_upload, can_download, can_delete_own FROM board_access "
            "WHERE board_id = ? AND user_id = ?",
            {std::string(boardId), userId})) {
        // Each right is combined with "or", so an access row can add to what a public board gives
        // but cannot take anything away.
        permissions.view = permissions.view || access->integer(0) != 0;
        permissions.edit = permissions.edit || access->integer(1) != 0;
        permissions.upload = permissions.upload || (approved && active && access->integer(2) != 0);
        permissions.download = permissions.download || access->integer(3) != 0;
        permissions.deleteOwn = permissions.deleteOwn || access->integer(4) != 0;
    }
    if (!active)
        permissions.upload = false;
    // Must come after the access row is merged in, since a moderator may moderate only boards that
    // they can view.
    permissions.moderate = roleLevel(user->text(0)) >= 3 && permissions.view;
    return permissions;
}

void recordAudit(SqlConnection& connection, const Caller& actor, std::string_view action, std::string_view target,
                 std::string_view note, std::int64_t subjectUserId)
{
    // Ids that are not positive are stored as NULL. The actor's name is stored beside the id, so
    // the line keeps the name used at the time.
    connection.exec("INSERT INTO audit_log (actor_id, actor_name, action, target, note, subject_user_id, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {actor.userId > 0 ? SqlValue(actor.userId) : SqlValue(nullptr), actor.username, std::string(action),
                     std::string(target), std::string(note),
                     subjectUserId > 0 ? SqlValue(subjectUserId) : SqlValue(nullptr), nowMs()});
}

} // namespace orvane::server

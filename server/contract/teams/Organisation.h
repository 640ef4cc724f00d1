#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

class SqlConnection;

// The roles, from the top: super_administrator, administrator, moderator, member, guest. Older
// names are read as their successors (supervisor as moderator, team_leader as member).
std::string canonicalRole(std::string_view role);
// 5 for a super-administrator down to 1 for a guest; 0 for an unknown role.
int roleLevel(std::string_view role);
bool isRoleKey(std::string_view role);
// The English label the client translates ("Super administrator", "Member", ...).
std::string roleLabel(std::string_view role);
// Sets "role" and its "role_label": every role the service sends carries its label.
void addRole(json::object& object, std::string_view role);
// Administrators see and manage everything below their level.
bool isAdministratorRole(std::string_view role);

// Whether `managerId` manages `userId`: an administrator above the user's level, or a manager up
// the user's chain of managers (also ranked above the user).
bool manages(SqlConnection& connection, std::int64_t managerId, std::int64_t userId);
// Everyone down the chains below `managerId` (not the manager itself).
std::vector<std::int64_t> subordinates(SqlConnection& connection, std::int64_t managerId);

// What an account may do on a board.
struct BoardPermissions {
    bool view = false;
    bool edit = false;
    bool upload = false;
    bool download = false;
    bool deleteOwn = false;
    bool moderate = false;
    json::object json() const;
};
// Nothing when the board does not exist. `userId` 0 is an anonymous viewer.
std::optional<BoardPermissions> boardPermissions(SqlConnection& connection, std::int64_t userId, std::string_view boardId);
// An anonymous viewer's permissions on a board of these facts.
BoardPermissions anonymousBoardPermissions(bool active, bool publicView);

// A line of the audit log. `subjectUserId` is whose thing was acted on (0: nobody's).
void recordAudit(SqlConnection& connection, const Caller& actor, std::string_view action, std::string_view target,
                 std::string_view note = {}, std::int64_t subjectUserId = 0);

} // namespace orvane::server

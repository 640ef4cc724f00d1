#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

class Services;
class SqlConnection;

// What an account sees of the others: only itself, its team (itself and everyone down its
// managers' chains), or the whole platform (administrators).
enum class ViewScope { Self, Team, Platform };
ViewScope viewScopeOf(std::string_view role);
std::string_view scopeKey(ViewScope scope);   // "self", "team", "platform"
std::string_view scopeLabel(ViewScope scope); // "Personal overview", ... (the client translates it)

// The online permissions of an account of a role: the account object carries them, and every
// presence record it is answered carries the same, so that the client shows what both allow.
struct OnlinePermissions {
    ViewScope scope = ViewScope::Self;
    bool members = false;
    bool guests = false;
    bool pc = false;
    bool mobile = false;
    bool geo = false;
    bool sessions = false;
    json::object json() const;
};
OnlinePermissions onlinePermissionsOf(std::string_view role);

// A "WITH RECURSIVE team_scope(id)" clause: the account given as its one parameter and everyone
// down the chains of managers below it (a cycle ends the walk).
extern const char* const kTeamScopeSql;

// Whether `userId` is an account the viewer sees by its scope.
bool inViewScope(SqlConnection& connection, const Caller& viewer, std::int64_t userId);
// The account at the top of a chain of managers (the account itself when it has no manager):
// accounts with the same top are one team.
std::int64_t teamTop(SqlConnection& connection, std::int64_t userId);

// Quotas and uploads: an account without a quota of its own has the default; no single upload
// is larger than the client accepts.
constexpr std::int64_t kDefaultQuotaBytes = std::int64_t{10} << 30;
constexpr std::int64_t kLargestUploadBytes = std::int64_t{2} << 30;
// An account's quota from its stored one (NULL: none of its own).
std::int64_t quotaBytesOf(std::optional<std::int64_t> own);

// What an account may upload, the one answer behind its account object ("can_upload",
// "max_upload_bytes") and the upload route: whether at all (approved, active, a confirmed address,
// a member or above), its quota, what its works take of it, and the largest single file now.
struct UploadAllowance {
    bool allowed = false;
    std::int64_t quotaBytes = 0;
    std::int64_t usedBytes = 0;
    // A full quota still answers a valid limit (1): the client then names the size it allows.
    std::int64_t maxBytes = 1;
    std::int64_t roomBytes() const { return quotaBytes - usedBytes; }
};
// An unknown account may upload nothing.
UploadAllowance uploadAllowance(SqlConnection& connection, std::int64_t userId);

// What an account's standing follows from, read with the rest of the account where one answer
// needs them all.
struct AccountStanding {
    std::string role; // as stored
    std::string approval;
    bool active = false;
    bool emailVerified = false;
    std::optional<std::int64_t> quotaBytes; // its own, if any
    std::int64_t usedBytes = 0;             // what its works take
};
UploadAllowance uploadAllowanceOf(const AccountStanding& standing);

// The fields of the account object that follow from role, approval and quota: "role",
// "forum_role", "role_label", "can_upload", "can_manage_users", "can_assign_roles",
// "max_upload_bytes", "online_permissions", "avatar_url".
void addAccountDetails(SqlConnection& connection, const Services& services, std::int64_t userId,
                       json::object& account);
void addAccountDetails(const AccountStanding& standing, std::string avatarUrl, json::object& account);

// A member as the team routes read it.
struct MemberInfo {
    std::int64_t id = 0;
    std::string username;
    std::string displayName;
    std::string email;
    std::string role;
    std::int64_t managerId = 0;
    std::string approval;
    bool active = false;
    bool emailVerified = false;
    bool joinedViaInvitation = false;
    bool mayAllocateBoards = false;
    std::int64_t quotaBytes = 0;
    std::string registration; // JSON text
};
std::optional<MemberInfo> memberById(SqlConnection& connection, std::int64_t id);

// What a viewer may do to a member, from the role hierarchy: only a manager of the member acts
// on it, and some actions need an administrator.
struct MemberPermissions {
    bool review = false;
    bool assign = false;
    bool editProfile = false;
    bool setActive = false;
    bool remove = false;
    bool allocateBoards = false;
    bool setBoardAllocationPermission = false;
    json::object json() const;
};
MemberPermissions memberPermissions(SqlConnection& connection, const Caller& viewer, const MemberInfo& member);
// The member record of the team list, with the viewer's permissions on it.
json::object memberJson(SqlConnection& connection, const Caller& viewer, const MemberInfo& member);

// A registration finished inside the caller's transaction: the invitation code (if any) is used
// once and ties the new account to its creator; where it came from is kept for administrators.
// A code that is unknown, disabled, expired or used up is 400 "invalid_invitation".
void completeRegistration(SqlConnection& connection, const Request& request, std::int64_t userId,
                          std::string_view username, std::string_view invitationCode);
// What is stored of an invitation code: the SHA-256 of its upper-case form.
std::string invitationCodeHash(std::string_view code);

// A display name as typed, trimmed; 400 "invalid_display_name" when it is longer than the client
// allows.
std::string checkedDisplayName(std::string_view typed);

} // namespace orvane::server

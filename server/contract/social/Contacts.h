#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

class SqlConnection;

// Who takes part in contacts and who reaches whom there; the contacts routes answer from these,
// and the interconnect asks them too.

// The condition of an account that takes part in contacts, for the users table under `alias`.
std::string activeUser(std::string_view alias = {});
// Whether the account takes part in contacts (approved and active).
bool activeAccount(SqlConnection& connection, std::int64_t id);

// Whether two users are friends (the "friendships" table, one row per pair, lower id first).
bool areFriends(SqlConnection& connection, std::int64_t a, std::int64_t b);
// The friends of a user.
std::vector<std::int64_t> friendsOf(SqlConnection& connection, std::int64_t userId);

// The user's managers up the chain, nearest first.
std::vector<std::int64_t> managerChain(SqlConnection& connection, std::int64_t userId);
// " FROM users u ... AND ": the platform's administrators who are listed as contacts, for the
// caller's own condition to follow.
extern const char* const kListedAdministrators;
// The rank the members tree goes by: an administrator flag counts as the top rank.
int rankOf(SqlConnection& connection, std::int64_t userId);
bool isAdministratorRank(int rank);

// Whether `a` and `b` see each other's devices in their contacts, so that either may invite the
// other's devices: the same account, friends, a manager up the other's chain, a platform
// administrator listed as a contact, or an administrator and an account of a lower rank. The
// interconnect asks this too, so that whom one may invite is whom one's contacts show.
bool mayContact(SqlConnection& connection, std::int64_t a, std::int64_t b);

} // namespace orvane::server

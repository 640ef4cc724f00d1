#pragma once

#include <cstdint>
#include <vector>

namespace orvane::server {

class SqlConnection;

// Whether two users are friends (the "friendships" table, one row per pair, lower id first).
bool areFriends(SqlConnection& connection, std::int64_t a, std::int64_t b);
// The friends of a user.
std::vector<std::int64_t> friendsOf(SqlConnection& connection, std::int64_t userId);

// Whether `a` and `b` see each other's devices in their contacts, so that either may invite the
// other's devices: the same account, friends, a manager up the other's chain, a platform
// administrator listed as a contact, or an administrator and an account of a lower rank. The
// interconnect asks this too, so that whom one may invite is whom one's contacts show.
bool mayContact(SqlConnection& connection, std::int64_t a, std::int64_t b);

} // namespace orvane::server

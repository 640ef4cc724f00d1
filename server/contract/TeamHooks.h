#pragma once

#include <cstdint>
#include <optional>

namespace orvane::server {

class SqlConnection;

// What the team routes need of the content and of the community, which keep their own tables.
// Until those exist these answer "nothing there"; their owners fill the bodies in
// TeamHooks.cpp without changing the callers.

// Before a member's account goes (inside the deleting transaction): every asset of the member,
// with its versions, grants and files, moves to `toUserId` (counted against its quota), or is
// deleted when `deleteResources`. True when part of the clean-up continues after the answer
// (stored files removed in the background), which the client then tells its user.
bool transferOrDeleteResources(SqlConnection& connection, std::int64_t memberId, std::int64_t toUserId,
                               bool deleteResources);

// The bytes an account's content takes against its quota (originals, versions, derived files and
// the trash).
std::int64_t storageUsedBytes(SqlConnection& connection, std::int64_t userId);

// The account's level in the community; nothing when it has none, and the profile card then
// shows no level.
std::optional<std::int64_t> communityLevel(SqlConnection& connection, std::int64_t userId);

} // namespace orvane::server

#pragma once

#include <cstdint>

namespace orvane::server {

class SqlConnection;

// What becomes of a member's works when the member is deleted, inside the caller's transaction
// and before the member's row goes: with `deleteResources`, the works, their versions and
// everything made of them go (their files are collected later); without, they pass to
// `toUserId` (who deletes the member, and whose quota they then count against). Either way the
// member's grants, ratings and previews go. Whether cleanup is left for later (never: it is
// done here).
bool transferOrDeleteResources(SqlConnection& connection, std::int64_t memberId, std::int64_t toUserId,
                               bool deleteResources);

// The works an account shows to everyone (public, not in the trash).
std::int64_t publishedCount(SqlConnection& connection, std::int64_t userId);

} // namespace orvane::server

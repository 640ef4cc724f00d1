#pragma once

#include "contract/assets/AssetOwnership.h"

#include <cstdint>
#include <optional>

namespace orvane::server {

class SqlConnection;

// What the team routes need of the content and of the community, which keep their own tables;
// the owners of those tables answer here without changing the callers.

// The bytes an account's content takes against its quota (originals, versions, derived files and
// the trash).
std::int64_t storageUsedBytes(SqlConnection& connection, std::int64_t userId);

// The works an account shows to everyone (public, not in the trash).
std::int64_t publishedCount(SqlConnection& connection, std::int64_t userId);

// The account's level in the community; nothing when it has none, and the profile card then
// shows no level. The community keeps no ledger in this build yet.
std::optional<std::int64_t> communityLevel(SqlConnection& connection, std::int64_t userId);

} // namespace orvane::server

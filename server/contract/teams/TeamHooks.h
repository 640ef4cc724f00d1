#pragma once

#include <cstdint>
#include <functional>

namespace orvane::server {

class SqlConnection;

// What the team needs of the works, which keep their own tables in an area above it: the works
// lend their answer at start-up (registerAssetHooks), so the team includes nothing of them.

// The bytes an account's content takes against its quota (originals, versions, derived files and
// the trash); 0 while nothing is lent.
std::int64_t storageUsedBytes(SqlConnection& connection, std::int64_t userId);
using StorageUseLookup = std::function<std::int64_t(SqlConnection&, std::int64_t userId)>;
void setStorageUseLookup(StorageUseLookup lookup);

} // namespace orvane::server

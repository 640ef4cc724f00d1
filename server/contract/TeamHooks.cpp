#include "contract/TeamHooks.h"

namespace orvane::server {

// No content is kept by this service yet: a member has nothing to move or delete.
bool transferOrDeleteResources(SqlConnection&, std::int64_t, std::int64_t, bool)
{
    return false;
}

// No content is kept yet: nothing counts against a quota.
std::int64_t storageUsedBytes(SqlConnection&, std::int64_t)
{
    return 0;
}

// No community ledger is kept yet: no account has a level.
std::optional<std::int64_t> communityLevel(SqlConnection&, std::int64_t)
{
    return std::nullopt;
}

} // namespace orvane::server

#include "contract/TeamHooks.h"

#include "contract/Assets.h"

namespace orvane::server {

std::int64_t storageUsedBytes(SqlConnection& connection, std::int64_t userId)
{
    return storageUseOf(connection, userId).total();
}

// No community ledger is kept yet: no account has a level.
std::optional<std::int64_t> communityLevel(SqlConnection&, std::int64_t)
{
    return std::nullopt;
}

} // namespace orvane::server

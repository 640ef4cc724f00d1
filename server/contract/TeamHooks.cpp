#include "contract/TeamHooks.h"

#include "contract/Assets.h"
#include "store/Store.h"

namespace orvane::server {

std::int64_t storageUsedBytes(SqlConnection& connection, std::int64_t userId)
{
    return storageUseOf(connection, userId).total();
}

std::int64_t publishedCount(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT COUNT(*) FROM assets WHERE owner_id = ? AND deleted_at IS NULL AND public_preview = 1", {userId});
    return row ? row->integer(0) : 0;
}

// No community ledger is kept yet: no account has a level.
std::optional<std::int64_t> communityLevel(SqlConnection&, std::int64_t)
{
    return std::nullopt;
}

} // namespace orvane::server

#include "contract/teams/TeamHooks.h"

#include "contract/assets/Assets.h"
#include "contract/social/Community.h"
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

std::optional<std::int64_t> communityLevel(SqlConnection& connection, std::int64_t userId)
{
    const json::object growth = growthSummary(connection, userId);
    const json::value* level = growth.if_contains("level");
    if (!level || !level->is_int64())
        return std::nullopt;
    return level->as_int64();
}

} // namespace orvane::server

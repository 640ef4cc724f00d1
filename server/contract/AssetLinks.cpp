/*
 * Answers what an upload suffix stands for, which share groups an account has, and who may read a
 * version uploaded for a connection. The functions keep no state between calls; each reads the
 * store through the connection it is given. Connection questions go through isConnectionParty,
 * which first probes for the table and answers nothing without it; mayReadConnectionUpload turns
 * that nothing into a refusal. Because of that probe, neither may be called inside a transaction.
 */
#include "contract/AssetLinks.h"

#include "contract/Catalog.h"
#include "store/Store.h"

#include <algorithm>

namespace orvane::server {

namespace {

// The interconnect's connections arrive with its own tables; until this store keeps them, no
// account takes part in any connection. Asked outside transactions only: on PostgreSQL a failed
// statement would end one.
bool connectionsKept(SqlConnection& connection)
{
    try {
        // The condition matches no row, so this only tests that the table and these three columns
        // can be named.
        connection.query("SELECT id, source_endpoint_id, target_endpoint_id FROM interop_connections WHERE 1 = 0");
    } catch (const StoreError&) {
        return false;
    }
    return true;
}

} // namespace

std::optional<UploadType> uploadTypeFor(SqlConnection& connection, std::string_view suffix)
{
    // A suffix an inactive type names is refused unless an active one names it too.
    std::optional<UploadType> found;
    for (const FileType& type : fileTypes(connection)) {
        if (std::find(type.extensions.begin(), type.extensions.end(), suffix) == type.extensions.end())
            continue;
        // The first active match wins at once, with its own limit. An inactive match is only
        // remembered: if an inactive type with limit 10 and then an active one with limit 50 both
        // list a suffix, the answer is active with 50.
        if (type.active)
            return UploadType{type.kind, true, type.maxBytes};
        if (!found)
            found = UploadType{type.kind, false, type.maxBytes};
    }
    return found;
}

bool uploadKindIsDerived(std::string_view kind)
{
    return kind == "project" || kind == "video" || kind == "image" || kind == "controller";
}

std::vector<std::int64_t> shareGroupsOf(SqlConnection& connection, std::int64_t userId)
{
    std::vector<std::int64_t> groups;
    if (userId <= 0)
        return groups;
    // UNION drops duplicates, so a creator who is also listed as a member gets the group id once.
    for (const SqlRow& row : connection.query("SELECT id FROM share_groups WHERE creator_id = ? UNION "
                                              "SELECT group_id FROM share_group_members WHERE user_id = ?",
                                              {userId, userId}))
        groups.push_back(row.integer(0));
    return groups;
}

std::optional<ShareGroup> shareGroup(SqlConnection& connection, const Caller& caller, std::int64_t groupId)
{
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT id, name, creator_id FROM share_groups WHERE id = ?", {groupId});
    if (!row)
        return std::nullopt;
    // A group made by someone else is still returned, but with usable false, even to its members.
    return ShareGroup{row->integer(0), row->text(1), caller.signedIn() && row->integer(2) == caller.userId};
}

std::optional<bool> isConnectionParty(SqlConnection& connection, std::string_view connectionId, std::int64_t userId)
{
    if (!connectionsKept(connection))
        return std::nullopt;
    return connection
        .queryOne("SELECT 1 FROM interop_connections c JOIN interop_endpoints e "
                  "ON e.id = c.source_endpoint_id OR e.id = c.target_endpoint_id WHERE c.id = ? AND e.user_id = ?",
                  {std::string(connectionId), userId})
        .has_value();
}

bool mayReadConnectionUpload(SqlConnection& connection, const Caller& caller, std::string_view versionId)
{
    if (!caller.signedIn())
        return false;
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT v.connection_id, a.owner_id FROM asset_versions v JOIN assets a ON a.id = v.asset_id "
        "WHERE v.id = ? AND a.deleted_at IS NULL",
        {std::string(versionId)});
    if (!row || row->isNull(0))
        return false;
    const std::string connectionId = row->text(0);
    // Both must be parties: if the owner no longer has an endpoint in the connection, the caller
    // is refused too.
    return isConnectionParty(connection, connectionId, caller.userId).value_or(false)
        && isConnectionParty(connection, connectionId, row->integer(1)).value_or(false);
}

} // namespace orvane::server

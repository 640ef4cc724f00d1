/*
 * Answers questions that tie works to file types, share groups and interconnect connections,
 * reading through the connection the caller passes in and holding no state here. A lookup that
 * finds nothing comes back empty or false, so refusing the request is left to the caller.
 * registerAssetHooks lends two answers out as callbacks, which are in place only once it has run.
 */
#include "contract/assets/AssetLinks.h"

#include "contract/assets/Assets.h"
#include "contract/catalog/Catalog.h"
#include "contract/interop/InteropConnections.h"
#include "contract/teams/TeamHooks.h"
#include "store/Store.h"

#include <algorithm>

namespace orvane::server {

std::optional<UploadType> uploadTypeFor(SqlConnection& connection, std::string_view suffix)
{
    // A suffix an inactive type names is refused unless an active one names it too.
    std::optional<UploadType> found;
    for (const FileType& type : fileTypes(connection)) {
        if (std::find(type.extensions.begin(), type.extensions.end(), suffix) == type.extensions.end())
            continue;
        // An active type wins wherever it stands in the list: if an inactive type and then an
        // active one name the suffix, the first is held in `found` and the second is returned.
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
    // UNION drops duplicates, so a creator who is also a member gets the group once. The order of
    // the ids is unspecified.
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
    // A plain member still gets the group, with `usable` false.
    return ShareGroup{row->integer(0), row->text(1), caller.signedIn() && row->integer(2) == caller.userId};
}

bool isConnectionParty(SqlConnection& connection, std::string_view connectionId, std::int64_t userId)
{
    const std::optional<ConnectionRow> row = loadConnection(connection, connectionId);
    return row && row->takesPart(userId);
}

std::optional<PinnedVersion> pinnedAssetVersion(SqlConnection& connection, std::string_view assetId,
                                                std::string_view versionId)
{
    const std::optional<AssetRow> asset = findAsset(connection, assetId);
    // The version is looked up only when the work exists, so a version found below means `asset`
    // may be dereferenced.
    const std::optional<VersionRow> version = asset ? findVersion(connection, versionId) : std::nullopt;
    if (!version || version->assetId != asset->id || asset->deleted())
        return std::nullopt;
    return PinnedVersion{asset->id,           version->id,           asset->ownerId,
                         version->sha256,     version->byteSize,     version->originalName,
                         version->connectionId.value_or(std::string())};
}

bool mayReadConnectionUpload(SqlConnection& connection, const Caller& caller, std::string_view versionId)
{
    if (!caller.signedIn())
        return false;
    const std::optional<SqlRow> version = connection.queryOne(
        "SELECT v.connection_id, a.owner_id FROM asset_versions v JOIN assets a ON a.id = v.asset_id "
        "WHERE v.id = ? AND a.deleted_at IS NULL",
        {std::string(versionId)});
    if (!version || version->isNull(0))
        return false;
    const std::optional<ConnectionRow> row = loadConnection(connection, version->text(0));
    // The owner is the work's current one, not the uploader: once a work passes to an account
    // outside the connection, this no longer grants the other party its versions.
    return row && row->takesPart(caller.userId) && row->takesPart(version->integer(1));
}

void registerAssetHooks()
{
    setStorageUseLookup(
        [](SqlConnection& connection, std::int64_t userId) { return storageUseOf(connection, userId).total(); });
    setPinnedVersionLookup(pinnedAssetVersion);
}

} // namespace orvane::server

/*
 * Settles what an account holds among the works, by deletion or by transfer to another account,
 * and counts the works it has published. Grants, ratings and preview notes of the account go
 * either way. No transaction is opened here, so a caller that needs all or nothing must hold one
 * around the call.
 */
#include "contract/assets/AssetOwnership.h"

#include "store/Store.h"

namespace orvane::server {

// `toUserId` is read only when `deleteResources` is false.
bool transferOrDeleteResources(SqlConnection& connection, std::int64_t memberId, std::int64_t toUserId,
                               bool deleteResources)
{
    const SqlParams member{memberId};
    connection.exec("DELETE FROM asset_grants WHERE user_id = ?", member);
    connection.exec("DELETE FROM asset_ratings WHERE user_id = ?", member);
    connection.exec("DELETE FROM asset_previews WHERE user_id = ?", member);
    if (deleteResources) {
        // What the derived-file work made of the versions goes with them.
        const std::string versions = "SELECT v.id FROM asset_versions v JOIN assets a ON a.id = v.asset_id "
                                     "WHERE a.owner_id = ?";
        // Both deletes find the versions through the owner's rows in assets, so they must run
        // before those rows go.
        connection.exec("DELETE FROM derived_files WHERE subject_kind = 'version' AND subject_id IN (" + versions + ")",
                        member);
        connection.exec("DELETE FROM derivation_jobs WHERE subject_kind = 'version' AND subject_id IN (" + versions + ")",
                        member);
        connection.exec("DELETE FROM assets WHERE owner_id = ?", member);
    } else {
        // The new owner needs no grant to its own works, and does not rate them.
        connection.exec("DELETE FROM asset_grants WHERE user_id = ? AND asset_id IN (SELECT id FROM assets WHERE "
                        "owner_id = ?)",
                        {toUserId, memberId});
        // Like the grants, these are found by the old owner, so they go before the transfer: with
        // member 7 and recipient 9, the subquery would match nothing once owner_id is 9.
        connection.exec("DELETE FROM asset_ratings WHERE user_id = ? AND asset_id IN (SELECT id FROM assets WHERE "
                        "owner_id = ?)",
                        {toUserId, memberId});
        // This moves the member's contributions to anyone's works, not just to those transferred.
        connection.exec("UPDATE asset_contributions SET user_id = ? WHERE user_id = ?", {toUserId, memberId});
        connection.exec("UPDATE assets SET owner_id = ? WHERE owner_id = ?", {toUserId, memberId});
    }
    // The avatar's subject is read from user_avatars, so the account's row there must still exist
    // at this point.
    connection.exec("DELETE FROM derived_files WHERE subject_kind = 'avatar' AND subject_id IN (SELECT subject_id FROM "
                    "user_avatars WHERE user_id = ?)",
                    member);
    connection.exec("DELETE FROM derivation_jobs WHERE subject_kind = 'avatar' AND subject_id IN (SELECT subject_id "
                    "FROM user_avatars WHERE user_id = ?)",
                    member);
    // Versions the member uploaded that remain are kept, without an uploader.
    connection.exec("UPDATE asset_versions SET uploaded_by = NULL WHERE uploaded_by = ?", member);
    connection.exec("UPDATE assets SET deleted_by = NULL WHERE deleted_by = ?", member);
    return false;
}

std::int64_t publishedCount(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT COUNT(*) FROM assets WHERE owner_id = ? AND deleted_at IS NULL AND public_preview = 1", {userId});
    return row ? row->integer(0) : 0;
}

} // namespace orvane::server

/*
 * Loads works and their versions from the database, decides what a caller may do with them and
 * renders both as JSON. A row selected with kAssetColumns becomes an AssetRow,
 * AssetViewer::rightsOf weighs it against ownership, role, board permissions and grants, and
 * assetJson combines the result with the current version and its derived files. An AssetViewer
 * serves one caller and remembers the facts it has looked up, so a list of works does not repeat
 * those queries, but a permission changed meanwhile is not noticed. The list helpers at the end
 * build IN clauses for queries with varying numbers of values.
 */
#include "contract/assets/Assets.h"

#include "contract/Listing.h"

#include "contract/Services.h"
#include "contract/assets/AssetLinks.h"
#include "contract/assets/Derivations.h"
#include "contract/teams/Team.h"
#include "store/Store.h"

#include <algorithm>

namespace orvane::server {

// assetOf reads these by position, from 0 for a.id to 15 for b.name, so a column added or moved
// here must be matched there. The aliases a, u and b come from kAssetJoins.
const char* const kAssetColumns =
    "a.id, a.owner_id, a.board_id, a.title, a.description, a.public_preview, a.public_download, a.is_pinned, "
    "a.view_count, a.current_version_id, a.created_at, a.updated_at, a.deleted_at, u.username, u.display_name, b.name";
// The LEFT JOIN keeps works that are on no board; a plain join would drop them from every query
// built on this.
const char* const kAssetJoins = "assets a JOIN users u ON u.id = a.owner_id LEFT JOIN boards b ON b.id = a.board_id";

AssetRow assetOf(const SqlRow& row)
{
    AssetRow asset;
    asset.id = row.text(0);
    asset.ownerId = row.integer(1);
    asset.boardId = row.optionalText(2);
    asset.title = row.text(3);
    asset.description = row.text(4);
    asset.publicPreview = row.integer(5) != 0;
    asset.publicDownload = row.integer(6) != 0;
    asset.pinned = row.integer(7) != 0;
    asset.viewCount = row.integer(8);
    asset.currentVersionId = row.text(9);
    asset.createdAt = row.integer(10);
    asset.updatedAt = row.integer(11);
    asset.deletedAt = row.optionalInteger(12);
    asset.ownerUsername = row.text(13);
    asset.ownerDisplayName = row.text(14);
    // There is no board name to read when the work is on no board, so readers go by boardId, as
    // assetJson does.
    asset.boardName = row.text(15);
    return asset;
}

// Text that is not a UUID counts as an unknown work and costs no query. Works in the trash are
// returned as well, so a caller that wants live ones must check deleted().
std::optional<AssetRow> findAsset(SqlConnection& connection, std::string_view assetId)
{
    const std::optional<std::string> id = canonicalUuid(assetId);
    if (!id)
        return std::nullopt;
    const std::optional<SqlRow> row =
        connection.queryOne(std::string("SELECT ") + kAssetColumns + " FROM " + kAssetJoins + " WHERE a.id = ?", {*id});
    if (!row)
        return std::nullopt;
    return assetOf(*row);
}

std::optional<VersionRow> findVersion(SqlConnection& connection, std::string_view versionId)
{
    const std::optional<std::string> id = canonicalUuid(versionId);
    if (!id)
        return std::nullopt;
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT id, asset_id, number, kind, original_name, byte_size, sha256, metadata, connection_id, created_at "
        "FROM asset_versions WHERE id = ?",
        {*id});
    if (!row)
        return std::nullopt;
    // Filled by position: the selected columns, the members of VersionRow and this list share one
    // order and must change together.
    return VersionRow{row->text(0), row->text(1), row->integer(2), row->text(3), row->text(4),
                      row->integer(5), row->text(6), row->text(7), row->optionalText(8), row->integer(9)};
}

namespace {

std::string statusOf(const std::optional<DerivationState>& state, const VersionRow& version)
{
    // A version without stored state is judged by its kind alone: "queued" when derived files are
    // expected but no state exists yet, "unsupported" when none will be made.
    if (state)
        return state->status;
    // Only the kinds the derived-file work knows are queued; the rest keep just their original.
    return uploadKindIsDerived(version.kind) ? "queued" : "unsupported";
}

// Why the version has no preview, or only part of one, as the derived-file work said it: the
// bound it met and the figures. Empty when nothing is to be said.
std::string previewDetail(const std::optional<DerivationState>& state)
{
    // Work that has not finished has no outcome to explain yet.
    if (!state || state->status == "queued" || state->status == "processing")
        return {};
    // A state that is neither waiting, running nor ready explains itself in its own detail. A
    // ready one can still have a limited preview, and that explanation sits in its metadata, read
    // below.
    if (state->status != "ready")
        return state->detail;
    const json::value* detail = state->metadata.if_contains("preview_detail");
    return detail && detail->is_string() ? std::string(detail->as_string()) : std::string();
}

} // namespace

// Uses the same rule as versionJson, so checks made on the server agree with the status a client
// is shown.
std::string versionStatus(SqlConnection& connection, const VersionRow& version)
{
    return statusOf(derivationState(connection, "version", version.id), version);
}

json::object versionJson(SqlConnection& connection, const VersionRow& version)
{
    // The state before the files: the work's end keeps its files in the transaction that marks it
    // ready, so a version read as ready is read with them, also outside a snapshot.
    const std::optional<DerivationState> state = derivationState(connection, "version", version.id);
    json::object metadata = storedObject(version.metadata);
    const std::optional<DerivedFile> thumbnail = derivedFile(connection, "version", version.id, "thumbnail");
    const std::optional<DerivedFile> preview = derivedFile(connection, "version", version.id, "preview");
    const std::optional<DerivedFile> package = derivedFile(connection, "version", version.id, "package");
    // The package's size and hash are added to the copy that goes out; the metadata stored with
    // the version is not changed.
    if (package) {
        metadata["package_byte_size"] = package->size;
        metadata["package_sha256"] = package->sha256;
    }
    return json::object{{"id", version.id},
                        {"number", version.number},
                        {"kind", version.kind},
                        {"status", statusOf(state, version)},
                        {"byte_size", version.byteSize},
                        {"original_name", version.originalName},
                        {"sha256", version.sha256},
                        {"has_thumbnail", thumbnail.has_value()},
                        {"has_preview", preview.has_value()},
                        {"has_package", package.has_value()},
                        {"preview_detail", previewDetail(state)},
                        {"metadata", std::move(metadata)},
                        {"created_at", isoTime(version.createdAt)}};
}

// Leaves out see, preview and pin, so a client does not get those from "permissions". The member
// remove goes out as "delete".
json::object AssetRights::json() const
{
    return json::object{{"download", download}, {"upload_version", uploadVersion}, {"edit", edit}, {"delete", remove}};
}

// The connection and the services are held by reference and must outlive the viewer. The caller is
// copied, so a temporary may be passed, as assetJson does.
AssetViewer::AssetViewer(SqlConnection& connection, const Services& services, const Caller& caller)
    : connection_(connection), services_(services), caller_(caller)
{
}

bool AssetViewer::administrator() const
{
    return caller_.signedIn() && (caller_.admin || isAdministratorRole(caller_.role));
}

// An empty answer is remembered too, so a board without permissions for the caller is not asked
// about again.
std::optional<BoardPermissions> AssetViewer::board(const std::string& boardId)
{
    const auto found = boards_.find(boardId);
    if (found != boards_.end())
        return found->second;
    std::optional<BoardPermissions> permissions = boardPermissions(connection_, caller_.userId, boardId);
    boards_.emplace(boardId, permissions);
    return permissions;
}

void AssetViewer::knowBoard(const std::string& boardId, std::optional<BoardPermissions> permissions)
{
    // Replaces an entry already there, where emplace would keep the old one.
    boards_.insert_or_assign(boardId, permissions);
}

bool AssetViewer::managesUser(std::int64_t userId)
{
    // Nobody manages their own account; rights over one's own works come from being the owner.
    if (!caller_.signedIn() || userId == caller_.userId)
        return false;
    const auto found = managed_.find(userId);
    if (found != managed_.end())
        return found->second;
    const bool result = manages(connection_, caller_.userId, userId);
    managed_.emplace(userId, result);
    return result;
}

bool AssetViewer::mayUpload()
{
    if (!caller_.signedIn())
        return false;
    // Asked on first need and kept, including a refusal: the optional tells "not asked" from "not
    // allowed".
    if (!mayUpload_)
        mayUpload_ = uploadAllowance(connection_, caller_.userId).allowed;
    return *mayUpload_;
}

// The reference points into the viewer and is valid as long as the viewer is. The list is loaded
// once and not replaced.
const std::vector<std::int64_t>& AssetViewer::groups()
{
    if (!groups_)
        groups_ = shareGroupsOf(connection_, caller_.userId);
    return *groups_;
}

AssetViewer::Grant AssetViewer::grantOn(const std::string& assetId)
{
    Grant grant;
    if (!caller_.signedIn())
        return grant;
    // The parameters must follow the order of the question marks: work, user, then the groups that
    // inList appends. The clause is therefore built before the query runs. Without groups it reads
    // "1 = 0" and just the user's own grant can match.
    SqlParams params{assetId, caller_.userId};
    const std::string groupsClause = inList("group_id", groups(), params);
    for (const SqlRow& row : connection_.query(
             "SELECT allow_download FROM asset_grants WHERE asset_id = ? AND (user_id = ? OR " + groupsClause + ")",
             params)) {
        grant.exists = true;
        // Grants add up: if the user's own grant forbids download and one through a group allows
        // it, the caller may download.
        grant.download = grant.download || row.integer(0) != 0;
    }
    return grant;
}

// Starts with every right false and grants them from the facts below. A work on a board for which
// no permissions are found gives nothing through that board, not even to its owner where deleting
// or uploading is concerned.
AssetRights AssetViewer::rightsOf(const AssetRow& asset)
{
    AssetRights rights;
    const bool owner = caller_.signedIn() && asset.ownerId == caller_.userId;
    const bool admin = administrator();
    const bool manager = !owner && managesUser(asset.ownerId);
    std::optional<BoardPermissions> boardRights;
    if (asset.boardId)
        boardRights = board(*asset.boardId);
    // A work on a board the viewer cannot see is public to nobody but the board's viewers.
    const bool publicToViewer = asset.publicPreview && (!asset.boardId || (boardRights && boardRights->view));
    // Built on publicToViewer, so moderating a board gives no power over works on it that are not
    // public.
    const bool moderator = publicToViewer && boardRights && boardRights->moderate;
    // On a board, owning the work is not enough to delete it; the board must also allow deleting
    // one's own.
    const bool ownerMayDelete = owner && (!asset.boardId || (boardRights && boardRights->deleteOwn));

    if (asset.deleted()) {
        // In the trash only those who answer for the work see it, to download or restore it.
        rights.see = owner || admin || manager || moderator;
        rights.download = rights.see;
        // Here remove means restoring. An administrator who neither manages the owner nor
        // moderates the board sees the work but cannot restore it. Edit, preview, pin and upload
        // stay false in the trash, and grants are not consulted.
        rights.remove = ownerMayDelete || manager || moderator;
        return rights;
    }
    const Grant grant = grantOn(asset.id);
    // A grant lets its holder see the work even when it is not public or sits on a board the
    // holder cannot view.
    rights.see = owner || admin || manager || grant.exists || publicToViewer;
    rights.preview = rights.see;
    // Public download needs an account and, on a board, the board's download permission. A visitor
    // without an account can thus see a public work marked for download and still not download it.
    rights.download = owner || admin || manager || grant.download
        || (publicToViewer && asset.publicDownload && caller_.signedIn()
            && (!asset.boardId || (boardRights && boardRights->download)));
    // Neither being an administrator nor holding a grant gives edit by itself.
    rights.edit = owner || manager || moderator || (publicToViewer && boardRights && boardRights->edit);
    rights.remove = ownerMayDelete || manager || moderator;
    // A new version is the author's own work, on a board that still takes uploads.
    rights.uploadVersion = owner && mayUpload() && (!asset.boardId || (boardRights && boardRights->upload));
    // The owner is not among those who may pin, unless also an administrator or moderator.
    rights.pin = rights.see && (admin || moderator);
    return rights;
}

// Asks for permissions board by board through the cache, so boards supplied by knowBoard cost no
// further query. Callers without an account are included, unlike in moderatedBoards.
std::vector<std::string> AssetViewer::viewableBoards()
{
    std::vector<std::string> boards;
    for (const SqlRow& row : connection_.query("SELECT id FROM boards ORDER BY id")) {
        const std::string id = row.text(0);
        if (const std::optional<BoardPermissions> permissions = board(id); permissions && permissions->view)
            boards.push_back(id);
    }
    return boards;
}

std::vector<std::string> AssetViewer::moderatedBoards()
{
    std::vector<std::string> boards;
    if (!caller_.signedIn())
        return boards;
    for (const SqlRow& row : connection_.query("SELECT id FROM boards ORDER BY id")) {
        const std::string id = row.text(0);
        if (const std::optional<BoardPermissions> permissions = board(id); permissions && permissions->moderate)
            boards.push_back(id);
    }
    return boards;
}

std::vector<std::int64_t> AssetViewer::managedUsers()
{
    // Returns a copy, so callers may change their list without touching the remembered one.
    if (managedUsers_)
        return *managedUsers_;
    std::vector<std::int64_t> users;
    if (caller_.signedIn()) {
        if (roleLevel(caller_.role) >= 4) {
            // Administrators manage every account below their level.
            const int level = roleLevel(caller_.role);
            for (const SqlRow& row : connection_.query("SELECT id, role FROM users WHERE id <> ? ORDER BY id",
                                                       {caller_.userId})) {
                // Strictly below: a caller at level 4 gets the accounts of level 3 and lower, but
                // not another at level 4.
                if (roleLevel(row.text(1)) < level)
                    users.push_back(row.integer(0));
            }
        } else {
            for (const std::int64_t id : subordinates(connection_, caller_.userId)) {
                // The subordinates are only candidates; managesUser decides, and its answers are
                // then remembered for rightsOf.
                if (managesUser(id))
                    users.push_back(id);
            }
        }
    }
    managedUsers_ = users;
    return users;
}

json::object assetJson(SqlConnection& connection, AssetViewer& viewer, const AssetRow& asset)
{
    const AssetRights rights = viewer.rightsOf(asset);
    json::value category = nullptr;
    if (asset.boardId)
        category = json::object{{"id", *asset.boardId}, {"name", asset.boardName}};
    // Stays an empty object when the current version cannot be found, so the key is present either
    // way.
    json::object current;
    if (const std::optional<VersionRow> version = findVersion(connection, asset.currentVersionId))
        current = versionJson(connection, *version);
    json::object record{{"id", asset.id},
                        {"title", asset.title},
                        {"description", asset.description},
                        {"owner", json::object{{"id", asset.ownerId},
                                               {"username", asset.ownerUsername},
                                               {"display_name", asset.ownerDisplayName}}},
                        {"public_preview", asset.publicPreview},
                        {"public_download", asset.publicDownload},
                        {"is_pinned", asset.pinned},
                        {"view_count", asset.viewCount},
                        {"category", std::move(category)},
                        {"permissions", rights.json()},
                        {"current_version", std::move(current)},
                        {"created_at", isoTime(asset.createdAt)},
                        {"updated_at", isoTime(asset.updatedAt)}};
    // The key exists just for works in the trash.
    if (asset.deletedAt)
        record["deleted_at"] = isoTime(*asset.deletedAt);
    // The public viewer page's address, for works anyone may view, when the service knows its own.
    const std::string origin = configuredOrigin(viewer.services());
    if (!origin.empty() && !asset.deleted()) {
        // A second viewer stands for a visitor without an account. The caller's own rights would
        // not do: an owner can preview a private work, and its address would then be given out
        // though others cannot open it.
        AssetViewer nobody(connection, viewer.services(), Caller{});
        if (nobody.rightsOf(asset).preview)
            record["public_view_url"] = origin + "/view/" + asset.id + "/";
    }
    return record;
}

// An account without a row in owner_figures gets zeros, not an error.
StorageUse storageUseOf(SqlConnection& connection, std::int64_t ownerId)
{
    // Kept as versions and derived files come and go, so a look costs one row.
    StorageUse use;
    if (const std::optional<SqlRow> row =
            connection.queryOne("SELECT original_bytes, derived_bytes FROM owner_figures WHERE owner_id = ?", {ownerId})) {
        use.original = row->integer(0);
        use.derived = row->integer(1);
    }
    return use;
}

namespace {

// The smallest of 4, 8, 16 and so on that holds the count: 3 gives 4, 5 gives 8, 8 stays 8.
std::size_t paddedLength(std::size_t count)
{
    std::size_t length = 4;
    while (length < count)
        length *= 2;
    return length;
}

// Padding repeats the first value: it matches nothing new.
template <typename Value>
std::string inListOf(std::string_view column, const std::vector<Value>& values, SqlParams& params)
{
    // An empty IN () is not standard SQL. This condition is false for every row, and no parameters
    // are added.
    if (values.empty())
        return "1 = 0";
    const std::size_t length = paddedLength(values.size());
    std::string sql = std::string(column) + " IN (";
    params.reserve(params.size() + length);
    for (std::size_t i = 0; i < length; ++i) {
        sql += i == 0 ? "?" : ", ?";
        // Three values 7, 8 and 9 give "IN (?, ?, ?, ?)" with the parameters 7, 8, 9, 7. They go
        // after those already in params, so the clause must stand in the statement after their
        // placeholders. Naming the type picks the parameter's alternative explicitly instead of
        // leaving it to conversion.
        params.emplace_back(std::in_place_type<Value>, values[i < values.size() ? i : 0]);
    }
    return sql + ")";
}

} // namespace

// The column is copied into the SQL as it stands, so it must be a name from the code and not text
// from a request.
std::string inList(std::string_view column, const std::vector<std::int64_t>& values, SqlParams& params)
{
    return inListOf(column, values, params);
}

// The same for text ids such as those of boards, bound as strings.
std::string inList(std::string_view column, const std::vector<std::string>& values, SqlParams& params)
{
    return inListOf(column, values, params);
}

} // namespace orvane::server

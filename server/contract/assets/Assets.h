#pragma once

#include "contract/Api.h"
#include "contract/Listing.h"
#include "contract/teams/Organisation.h"
#include "store/Database.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

class Services;

// A work as stored, with its owner's names and its board's name.
struct AssetRow {
    std::string id;
    std::int64_t ownerId = 0;
    std::optional<std::string> boardId;
    std::string title;
    std::string description;
    bool publicPreview = false;
    bool publicDownload = false;
    bool pinned = false;
    std::int64_t viewCount = 0;
    std::string currentVersionId;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    std::optional<std::int64_t> deletedAt;
    std::string ownerUsername;
    std::string ownerDisplayName;
    std::string boardName;

    bool deleted() const { return deletedAt.has_value(); }
};

// The columns `assetOf` reads, for queries of asset rows ("a" the assets, "u" the owner, "b"
// the board).
extern const char* const kAssetColumns;
extern const char* const kAssetJoins;
AssetRow assetOf(const SqlRow& row);
// Nothing when there is no such asset (the trash included).
std::optional<AssetRow> findAsset(SqlConnection& connection, std::string_view assetId);

struct VersionRow {
    std::string id;
    std::string assetId;
    std::int64_t number = 0;
    std::string kind;
    std::string originalName;
    std::int64_t byteSize = 0;
    std::string sha256;
    std::string metadata; // JSON object
    std::optional<std::string> connectionId;
    std::int64_t createdAt = 0;
};
std::optional<VersionRow> findVersion(SqlConnection& connection, std::string_view versionId);

// A version's state as the client reads it: the derived-file work's status, or "unsupported"
// for a kind that has none.
std::string versionStatus(SqlConnection& connection, const VersionRow& version);
json::object versionJson(SqlConnection& connection, const VersionRow& version);

// What one viewer may do with one work.
struct AssetRights {
    bool see = false;      // in lists, details, versions
    bool preview = false;  // preview, thumbnail and frames
    bool download = false; // the uploaded file and the controller package
    bool edit = false;     // title, description, sharing, grants, retry
    bool remove = false;   // to the trash and back
    bool uploadVersion = false;
    bool pin = false;
    json::object json() const; // the record's "permissions"
};

// One caller looking at works: what the caller may do, with the facts it needs asked once.
class AssetViewer {
public:
    AssetViewer(SqlConnection& connection, const Services& services, const Caller& caller);

    const Caller& caller() const { return caller_; }
    const Services& services() const { return services_; }
    bool signedIn() const { return caller_.signedIn(); }
    // Sees every work of the platform.
    bool administrator() const;
    AssetRights rightsOf(const AssetRow& asset);
    std::optional<BoardPermissions> board(const std::string& boardId);
    // The caller's permissions on a board, read with other facts by the caller's own query.
    void knowBoard(const std::string& boardId, std::optional<BoardPermissions> permissions);
    bool managesUser(std::int64_t userId);
    bool mayUpload();
    const std::vector<std::int64_t>& groups();

    // The boards whose public works the caller may see, and those it moderates.
    std::vector<std::string> viewableBoards();
    std::vector<std::string> moderatedBoards();
    // The accounts whose works the caller manages (not the caller itself).
    std::vector<std::int64_t> managedUsers();

private:
    struct Grant {
        bool exists = false;
        bool download = false;
    };
    Grant grantOn(const std::string& assetId);

    SqlConnection& connection_;
    const Services& services_;
    Caller caller_;
    std::map<std::string, std::optional<BoardPermissions>> boards_;
    std::map<std::int64_t, bool> managed_;
    std::optional<bool> mayUpload_;
    std::optional<std::vector<std::int64_t>> groups_;
    std::optional<std::vector<std::int64_t>> managedUsers_;
};

// The asset record of the lists, details and answers, with the viewer's permissions.
json::object assetJson(SqlConnection& connection, AssetViewer& viewer, const AssetRow& asset);

// Bytes an account's works take: their uploaded files and what was derived from them.
struct StorageUse {
    std::int64_t original = 0;
    std::int64_t derived = 0;
    std::int64_t total() const { return original + derived; }
};
StorageUse storageUseOf(SqlConnection& connection, std::int64_t ownerId);


// `column IN (?, ?, ...)` for the values, with their parameters; padded to a few fixed lengths
// so that the statements stay few. "1 = 0" for no values.
std::string inList(std::string_view column, const std::vector<std::int64_t>& values, SqlParams& params);
std::string inList(std::string_view column, const std::vector<std::string>& values, SqlParams& params);

} // namespace orvane::server

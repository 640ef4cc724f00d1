#pragma once

#include "contract/Api.h"
#include "contract/interop/InteropReferences.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

class SqlConnection;
class Services;

// Where assets meet what other groups keep: the file types, share groups and interconnect
// connections. Each question is answered in one function here, so that the tables it reads can
// change in one place.

// What an upload with this file suffix (lower case, no dot) is: its kind ("project", "video",
// "image", "controller"), whether the type is enabled and its own size limit (0: none).
struct UploadType {
    std::string kind;
    bool active = true;
    std::int64_t maxBytes = 0;
};
std::optional<UploadType> uploadTypeFor(SqlConnection& connection, std::string_view suffix);
// Whether the derived-file work makes previews of this kind (the others keep their original only).
bool uploadKindIsDerived(std::string_view kind);

// The share groups an account belongs to or made.
std::vector<std::int64_t> shareGroupsOf(SqlConnection& connection, std::int64_t userId);
struct ShareGroup {
    std::int64_t id = 0;
    std::string name;
    bool usable = false; // the caller may share with it (made it)
};
// Nothing when there is no such group.
std::optional<ShareGroup> shareGroup(SqlConnection& connection, const Caller& caller, std::int64_t groupId);

// Whether the account takes part in the interconnect connection (owns one of its endpoints).
bool isConnectionParty(SqlConnection& connection, std::string_view connectionId, std::int64_t userId);
// The stored version an interconnect reference pins: a version of that work, not in the trash.
// The interconnect finds versions through this (see `setPinnedVersionLookup`).
std::optional<PinnedVersion> pinnedAssetVersion(SqlConnection& connection, std::string_view assetId,
                                                std::string_view versionId);
// Whether the caller may read a version uploaded for an interconnect connection: the caller and
// the version's owner both take part in the connection it was uploaded for.
bool mayReadConnectionUpload(SqlConnection& connection, const Caller& caller, std::string_view versionId);

// Lends what the areas below ask of the works, at start-up: the storage an account's works take
// (the team's quotas) and the versions the interconnect's references pin.
void registerAssetHooks();

} // namespace orvane::server

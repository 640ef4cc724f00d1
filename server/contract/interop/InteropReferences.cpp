/*
 * Completes references to stored asset versions so that a connection's peer can download them. A
 * reference passes through pin, which checks each version against the connection with
 * versionForConnection and then writes the stored facts and the download path into it. The
 * versions themselves come from a lookup held in one process-wide hook, so setPinnedVersionLookup
 * has to run before any reference can be pinned.
 */
#include "contract/interop/InteropReferences.h"

#include "contract/Hook.h"
#include "contract/interop/InteropConnections.h"
#include "contract/interop/InteropEndpoints.h"

namespace orvane::server {

namespace {

// A package names its media one level down; nothing deeper is a reference of ours.
constexpr int kDeepestReference = 2;
// Counted per list: 256 entries pass and 257 refuse the whole reference. As dependencies cannot
// nest, one reference costs at most 257 lookups.
constexpr std::size_t kMostDependencies = 256;

Hook<PinnedVersionLookup>& pinnedVersions()
{
    static Hook<PinnedVersionLookup> hook;
    return hook;
}

// Works on its own copy and overwrites what the sender put in the pinned fields; other fields stay
// as they came. One failure at either level gives up the whole reference, so the peer never gets a
// partly pinned package.
std::optional<json::object> pin(SqlConnection& connection, const ConnectionRow& row, json::object reference, int depth)
{
    const std::string assetId = canonicalId(reference, "asset_id");
    const std::string versionId = canonicalId(reference, "version_id");
    if (assetId.empty() || versionId.empty())
        return std::nullopt;
    const std::optional<PinnedVersion> version = versionForConnection(connection, row, assetId, versionId);
    if (!version)
        return std::nullopt;
    reference["original_url"] = referencePath(row.id, assetId, versionId);
    reference["sha256"] = version->sha256;
    reference["byte_size"] = version->byteSize;
    reference["connection_id"] = row.id;
    reference["original_name"] = version->originalName;
    if (const json::value* dependencies = reference.if_contains("dependencies")) {
        // The top reference has depth 0, and its dependencies are pinned at depth 1. One of those
        // with a "dependencies" field of its own gives 1 + 1 >= 2 and is refused, even if its list
        // is empty.
        if (!dependencies->is_array() || depth + 1 >= kDeepestReference || dependencies->as_array().size() > kMostDependencies)
            return std::nullopt;
        json::array pinned;
        for (const json::value& dependency : dependencies->as_array()) {
            if (!dependency.is_object())
                return std::nullopt;
            std::optional<json::object> done = pin(connection, row, dependency.as_object(), depth + 1);
            if (!done)
                return std::nullopt;
            pinned.push_back(std::move(*done));
        }
        reference["dependencies"] = std::move(pinned);
    }
    return reference;
}

} // namespace

void setPinnedVersionLookup(PinnedVersionLookup lookup)
{
    pinnedVersions().lend(std::move(lookup));
}

std::optional<PinnedVersion> findPinnedVersion(SqlConnection& connection, std::string_view assetId,
                                               std::string_view versionId)
{
    const PinnedVersionLookup lookup = pinnedVersions().get();
    return lookup ? lookup(connection, assetId, versionId) : std::nullopt;
}

std::optional<PinnedVersion> versionForConnection(SqlConnection& connection, const ConnectionRow& row,
                                                  std::string_view assetId, std::string_view versionId)
{
    std::optional<PinnedVersion> version = findPinnedVersion(connection, assetId, versionId);
    // Either party's version will do, whichever of them is asking.
    if (!version || (version->ownerId != row.sourceUser && version->ownerId != row.targetUser))
        return std::nullopt;
    // A version uploaded for connection A is refused on B even between the same two accounts; one
    // with no upload connection may go through any connection its owner takes part in.
    if (!version->uploadConnectionId.empty() && version->uploadConnectionId != row.id)
        return std::nullopt;
    return version;
}

std::optional<json::object> pinReference(SqlConnection& connection, const ConnectionRow& row, json::object reference)
{
    return pin(connection, row, std::move(reference), 0);
}

// The ids are joined in unescaped, so they must already be fit for a path; pin passes asset and
// version ids that canonicalId accepted.
std::string referencePath(std::string_view connectionId, std::string_view assetId, std::string_view versionId)
{
    return std::string(kInteropRoot) + "connections/" + std::string(connectionId) + "/references/" + std::string(assetId)
        + "/" + std::string(versionId) + "/original/";
}

} // namespace orvane::server

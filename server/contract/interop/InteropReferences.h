#pragma once

// Files never travel between two endpoints: the sender uploads an asset version and the peer
// gets a reference that pins it, downloadable through the connection. This is where the
// interconnect finds those versions and how it completes the references it hands out.

#include "contract/Api.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

class SqlConnection;
struct ConnectionRow;

// A stored asset version as a reference pins it.
struct PinnedVersion {
    std::string assetId;
    std::string versionId;
    std::int64_t ownerId = 0;
    std::string sha256;
    std::int64_t byteSize = 0;
    std::string originalName;
    // The connection an upload was scoped to ("interconnect_connection_id"); empty for none.
    std::string uploadConnectionId;
};

using PinnedVersionLookup =
    std::function<std::optional<PinnedVersion>(SqlConnection&, std::string_view assetId, std::string_view versionId)>;

// Where versions are found: the assets' tables answer through the lookup given here. Without one,
// no version is found, and references are refused rather than handed out unpinned.
void setPinnedVersionLookup(PinnedVersionLookup lookup);
std::optional<PinnedVersion> findPinnedVersion(SqlConnection& connection, std::string_view assetId,
                                               std::string_view versionId);

// The version a party may pass to the other through this connection: its owner takes part, and a
// version uploaded for a connection goes only through that one.
std::optional<PinnedVersion> versionForConnection(SqlConnection& connection, const ConnectionRow& row,
                                                  std::string_view assetId, std::string_view versionId);

// A reference as the peer reads it: "original_url", "sha256", "byte_size", "connection_id" and
// "original_name" set from the pinned version, the same for each of its "dependencies". Nothing
// when it, or one of its dependencies, pins no version this connection may pass.
std::optional<json::object> pinReference(SqlConnection& connection, const ConnectionRow& row, json::object reference);

// "/api/v1/interop/connections/<connection>/references/<asset>/<version>/original/".
std::string referencePath(std::string_view connectionId, std::string_view assetId, std::string_view versionId);

} // namespace orvane::server

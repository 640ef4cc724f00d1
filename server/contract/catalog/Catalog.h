#pragma once

#include "contract/Api.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane::server {

class Services;
class SqlConnection;
class Store;

// Data an administrator loads rather than users make: file types, resource categories (boards),
// announcements, shop products and software releases, from one JSON object whose keys name them.
// Each key adds its rows or updates those it names; files named by path (installers, source
// archives, pictures) are read from `baseFolder` when relative and stored by their digest.
// Everything is checked and every file kept before any row is written, in one transaction.
// What it loaded, one line per key; a std::runtime_error names what is wrong.
std::vector<std::string> importCatalog(Services& services, const json::object& catalog,
                                       const std::filesystem::path& baseFolder = {});

// One key's import, after its checks: writes its rows inside the import's transaction and says
// what it did.
using CatalogWriter = std::function<std::string(SqlConnection&)>;

// The shop's products (the community keeps their tables): checked, their pictures kept, then
// written by the writer.
CatalogWriter importShopProducts(Services& services, const json::value& products,
                                 const std::filesystem::path& baseFolder);

// Stores the file at `path` by its digest (streamed, never whole in memory); its digest, and its
// size in `size`. A std::runtime_error when it cannot be read or its digest is not `expectedSha256`
// (when given).
std::string keepFileAt(Store& store, const std::filesystem::path& path, std::int64_t* size,
                       const std::string& expectedSha256 = {});

// A type of file users may upload, as the catalogue names it.
struct FileType {
    std::string kind; // "project", "video", "image", "controller", ...
    std::string label;
    bool active = true;
    std::vector<std::string> extensions; // lower case, without the dot
    std::int64_t maxBytes = 0;           // 0: no limit of the type's own
};
// The upload types, in the catalogue's order: those an administrator loaded, or, while the
// catalogue names none, the kinds the program offers without limits of their own. The file-type
// list and the upload route both answer from these.
std::vector<FileType> fileTypes(SqlConnection& connection);

// A release version: one to four numbers of one to five digits, joined by dots.
bool isReleaseVersion(std::string_view text);
// Its four numbers, missing ones 0; a part that is no number counts as 0, as the client compares.
std::array<std::int64_t, 4> versionNumbers(std::string_view text);

} // namespace orvane::server

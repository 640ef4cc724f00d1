#pragma once

#include "contract/Router.h"
#include "contract/assets/Assets.h"
#include "store/Store.h"

#include <cstdint>
#include <string>

namespace orvane::server {

// The routes of works and their files, by file.
void addAssetListRoutes(Router& router);
void addAssetFileRoutes(Router& router);
void addAssetShareRoutes(Router& router);
void addViewerRoutes(Router& router); // the public viewer page and its static files

// An answer carrying the entity tag `tag` (quoted here): 304 without a body when the request's If-None-Match names
// it, otherwise a 200 for the caller to fill.
Reply answerOrNotModified(const Request& request, std::string_view tag);

// Whether the request takes a gzipped body: "gzip" (or "x-gzip", or "*" when gzip is not named)
// with a weight above zero in Accept-Encoding.
bool acceptsGzip(const Request& request);
// The reply's body gzipped when the request takes gzip and that makes it smaller; either way it
// says the answer varies with Accept-Encoding.
void gzipWhenTaken(const Request& request, Reply& reply);

// Why a work has no preview as its public page says it, in Chinese: a short reason for what the
// derived-file work said (`detail`), empty for words the page leaves out.
std::string publicPreviewReason(const std::string& detail);

// Where the work a route names must be.
enum class AssetPlace { Live, Trash, Either };
// The work a route names, when the viewer may see it there; 404 otherwise (an invisible work is
// as unknown as a missing one).
AssetRow seenAsset(SqlConnection& connection, AssetViewer& viewer, const std::string& assetId, AssetRights* rights,
                   AssetPlace place = AssetPlace::Live);

// A change to the work a route names, in one transaction, once the caller is found to hold
// `right` on it (403 otherwise; 404 when the caller cannot see it there).
class WorkChange {
public:
    WorkChange(Services& services, const Request& request, bool AssetRights::*right,
               AssetPlace place = AssetPlace::Live);

    Store::Lease lease;
    AssetViewer viewer;
    SqlTransaction transaction;
    AssetRow asset;

private:
    AssetRow allowedAsset(const Request& request, bool AssetRights::*right, AssetPlace place);
};

} // namespace orvane::server

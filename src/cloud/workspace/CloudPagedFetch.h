#pragma once

#include "cloud/CloudResponse.h"

#include <QString>

namespace orvane {

class CloudClient;

// Reads a paged list whole: "?page=1", "?page=2", ... (or "&page=" when `path` has a query)
// until a page announces no "next". On success status 200 and {"results": every record in
// server order}; the first failing page's reply as it came; at most 334 pages and 10,000
// records. Blocks: call it on a worker thread only.
CloudResponse fetchAllPages(CloudClient& client, const QString& path);

} // namespace orvane

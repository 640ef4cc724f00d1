#pragma once

#include "cloud/CloudTransfer.h"

#include <QString>

#include <memory>

namespace orvane {

class CloudClient;

// Downloads the thumbnail of one asset version with `client` (a worker clone, on a worker thread)
// into a temporary folder and decodes it to fit 640 × 360. Pictures beyond 8192 pixels a side or
// 16 million pixels are refused before decoding; setting `cancel` ends the wait at once.
CloudThumbnailResult loadCoverThumbnail(const std::shared_ptr<CloudClient>& client, const QString& address,
                                        const CloudCancelFlag& cancel);

} // namespace orvane

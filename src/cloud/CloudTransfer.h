#pragma once

#include "cloud/CloudResponse.h"
#include "storage/CloudUploadStage.h"

#include <QImage>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;

namespace orvane {

// Progress stage of a cloud download, reported with (received, expected); expected is -1 when no
// length is expected.
enum class CloudDownloadStage : int {
    Receiving = 0, // (0, expected) once the request is out, then as bytes arrive
    Received = 1,  // once, after a 200 reply ended and before its checks
};

// Transfer callbacks run on the thread that called the transfer; an empty one is allowed.
using CloudUploadProgress = std::function<void(CloudUploadStage stage, qint64 done, qint64 total)>;
using CloudDownloadProgress = std::function<void(CloudDownloadStage stage, qint64 done, qint64 total)>;

// Owned by the caller, only read by the transfer; an empty pointer cannot be cancelled.
using CloudCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The idempotency key for an upload's request fingerprint; empty refuses the upload.
using CloudUploadKeyProvider = std::function<QString(const QString& fingerprint)>;

// Upload limits when the account does not name one, and the largest it may name.
inline constexpr qint64 kDefaultCloudUploadLimit = 134'217'728;
inline constexpr qint64 kLargestCloudUploadLimit = 2'147'483'648;
// The largest file any download accepts, and the cover thumbnail's own limit.
inline constexpr qint64 kCloudDownloadLimit = 2'147'483'648;
inline constexpr qint64 kCoverThumbnailLimit = 4'194'304;
inline constexpr qint64 kAvatarFileLimit = 8'388'608;
inline constexpr qint64 kAvatarPixelLimit = 16'000'000;

// Empty when a file of `size` bytes may be uploaded under the account reply's "max_upload_bytes"
// (128 MiB when absent), else the refusal.
QString checkUploadSize(qint64 size, const QJsonObject& accountReply);

// The lower-case hex SHA-256 of the compact JSON array of the seven values that identify an
// upload request; equal requests share it, and with it their idempotency key.
QString uploadFingerprint(const QString& fileSha256, const QJsonObject& metadata, const QString& assetId,
                          const QString& title, const QString& categoryId, const QString& fileName,
                          const QString& interconnectConnectionId);

// The rest of `device` when it holds at most `limit` bytes, else nothing; never reads more than
// limit + 1 bytes, so a file that grew after its size was checked is not read whole.
std::optional<QByteArray> readAtMost(QIODevice& device, qint64 limit);

// A cover thumbnail: the download's answer and, on success, the decoded picture.
struct CloudThumbnailResult {
    int status = 0;
    QJsonObject data;
    QString error;
    bool storedLoginUnreadable = false;
    QImage image; // null on failure
};

} // namespace orvane

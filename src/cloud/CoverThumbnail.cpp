/*
 * Downloads a cover into a temporary folder, checks its dimensions and decodes it to an image no
 * larger than needed for display. Each failure comes back as a result with a status and an error
 * text, and a failed download also passes on its data and login flag.
 */
#include "cloud/CoverThumbnail.h"

#include "cloud/CloudClient.h"

#include <QDir>
#include <QImageReader>
#include <QTemporaryDir>

namespace orvane {

namespace {

constexpr int kSideLimit = 8192;
constexpr qint64 kPixelLimit = 16'000'000;
// Larger pictures shrink to fit inside, keeping their proportions: 1920 by 1080 becomes 640 by
// 360. A 7000 by 1 strip would round to height 0, so each side is kept at 1 or more.
const QSize kDisplayBox(640, 360);

CloudThumbnailResult thumbnailFailure(int status, const QString& error)
{
    CloudThumbnailResult result;
    result.status = status;
    result.error = error;
    return result;
}

} // namespace

CloudThumbnailResult loadCoverThumbnail(const std::shared_ptr<CloudClient>& client, const QString& address,
                                        const CloudCancelFlag& cancel)
{
    // The folder and the download are deleted on every return, so decoding must finish within this
    // function.
    const QTemporaryDir folder;
    if (!folder.isValid() || !client)
        return thumbnailFailure(0, QStringLiteral("无法创建封面缓存。"));
    const QString path = QDir(folder.path()).filePath(QStringLiteral("thumbnail"));
    const CloudResponse download = client->downloadCoverThumbnail(address, path, cancel);
    if (!download.isSuccess()) {
        CloudThumbnailResult result = thumbnailFailure(download.status, download.error);
        result.data = download.data;
        result.storedLoginUnreadable = download.storedLoginUnreadable;
        return result;
    }

    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Both tests are needed: 8192 by 8192 passes the side limit but has over 67 million pixels.
    if (!size.isValid() || size.width() > kSideLimit || size.height() > kSideLimit
        || static_cast<qint64>(size.width()) * size.height() > kPixelLimit)
        return thumbnailFailure(download.status, QStringLiteral("封面图片尺寸无效。"));
    // Last chance to stop before the costly decoding.
    if (cancel && cancel->load())
        return thumbnailFailure(0, QStringLiteral("封面加载已取消。"));
    // Small pictures keep their size; larger ones are decoded straight at the display size.
    if (size.width() > kDisplayBox.width() || size.height() > kDisplayBox.height())
        reader.setScaledSize(size.scaled(kDisplayBox, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    const QImage image = reader.read();
    if (image.isNull())
        return thumbnailFailure(download.status, QStringLiteral("封面图片解码失败。"));
    CloudThumbnailResult result;
    result.status = download.status;
    result.data = download.data;
    result.error = download.error;
    result.storedLoginUnreadable = download.storedLoginUnreadable;
    result.image = image;
    return result;
}

} // namespace orvane

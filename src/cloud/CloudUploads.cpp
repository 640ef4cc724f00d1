// Uploads of the cloud client: asset files (streamed, hashed first, retried under one idempotency
// key) and the account's avatar.

#include "cloud/CloudClient.h"

#include "cloud/CloudRequest.h"
#include "model/UserFiles.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

constexpr int kAccountCheckTimeoutMs = 30'000;
constexpr int kBackgroundCheckTimeoutMs = 10'000;
// Thirty minutes for sending, shared by the first attempt, a token refresh and the second attempt.
constexpr int kUploadDeadlineMs = 1'800'000;
constexpr int kRefreshLimitMs = 30'000;
constexpr int kAvatarTimeoutMs = 30'000;
constexpr qint64 kHashChunk = 1'048'576;
constexpr qint64 kProgressIntervalMs = 50;
// When this many keys are remembered, new uploads are refused instead of an old key being evicted,
// since a forgotten key could make a retry count as a new upload.
constexpr int kRetryKeyLimit = 256;
constexpr int kBackgroundTitleLength = 160;

QString newKey()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Whether a background upload's outcome ends its retries: success, or a refusal that a retry
// cannot change.
bool isFinalOutcome(const CloudResponse& response)
{
    if (response.isSuccess())
        return true;
    // Status 0 (no answer) and 5xx keep the retry open, as do 408, 425 and 429 among the 4xx
    // codes. So 503 and 429 return false, while 404 and 409 return true.
    const int status = response.status;
    return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}

// A file part: the sanitised name in UTF-8, the body streamed from `file` or else `bytes`.
void addFilePart(QHttpMultiPart* multipart, const QByteArray& name, const QString& fileName, QFile* file,
                 const QByteArray& bytes)
{
    // setBodyDevice does not take ownership: a streamed file has to stay open and alive until the
    // request is done, which the caller arranges by giving it a parent. A body passed as bytes is
    // held by the part itself.
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=\"" + name + "\"; filename=\""
                                                 + multipartFileName(fileName).toUtf8() + '"');
    part.setRawHeader("Content-Type", "application/octet-stream");
    if (file)
        part.setBodyDevice(file);
    else
        part.setBody(bytes);
    multipart->append(part);
}

} // namespace

QString checkUploadSize(qint64 size, const QJsonObject& accountReply)
{
    // The default applies only when the reply lacks the field. A field that is present but
    // malformed is an error, so a bad server value is not silently replaced.
    qint64 limit = kDefaultCloudUploadLimit;
    if (accountReply.contains(QLatin1String("max_upload_bytes"))) {
        const QJsonValue value = accountReply.value(QLatin1String("max_upload_bytes"));
        const double number = value.toDouble();
        // JSON numbers arrive as doubles, so range and wholeness are checked before the cast to
        // qint64: 1048576 passes, 1048576.5 fails the floor test and 0 fails the lower bound.
        const bool valid = value.isDouble() && std::isfinite(number) && number >= 1.0
            && number <= static_cast<double>(kLargestCloudUploadLimit) && std::floor(number) == number;
        if (!valid) {
            return QStringLiteral("云端单文件上传上限无效：max_upload_bytes 必须是 1 至 %1 字节的整数。")
                .arg(kLargestCloudUploadLimit);
        }
        limit = static_cast<qint64>(number);
    }
    if (size < 1 || size > limit) {
        // Twelve significant digits without trailing zeros: a limit of 10485760 bytes reads as 10
        // MiB and 1572864 as 1.5 MiB. The C locale keeps the decimal point the same everywhere.
        const QString mebibytes =
            QLocale::c().toString(static_cast<double>(limit) / 1048576.0, 'g', 12);
        return QStringLiteral("单文件体积必须介于 1 字节和 %1 MiB（%2 字节），当前文件为 %3 字节。")
            .arg(mebibytes)
            .arg(limit)
            .arg(size);
    }
    return {};
}

QString uploadFingerprint(const QString& fileSha256, const QJsonObject& metadata, const QString& assetId,
                          const QString& title, const QString& categoryId, const QString& fileName,
                          const QString& interconnectConnectionId)
{
    // A JSON array keeps the borders between fields, so title "ab" with category "c" does not hash
    // like "a" with "bc". QJsonObject sorts its keys, so the order in which metadata was filled in
    // does not matter.
    const QJsonArray values{fileSha256, metadata, assetId, title, categoryId, fileName, interconnectConnectionId};
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(values).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

std::optional<QByteArray> readAtMost(QIODevice& device, qint64 limit)
{
    QByteArray bytes;
    // Reads up to one byte past the limit. With a limit of 10, a device holding 10 bytes gives an
    // empty read next and returns them; one holding 11 reaches size 11, leaves the loop and yields
    // nullopt.
    while (bytes.size() <= limit) {
        const QByteArray piece = device.read(limit + 1 - bytes.size());
        if (piece.isEmpty())
            return bytes;
        bytes += piece;
    }
    return std::nullopt;
}

// Shares the manager pool but has its own request lock and session fields, so a long transfer does
// not hold this client's requestMutex_. The refresh token is not handed over, so such a client
// must not be asked to renew its login.
std::unique_ptr<CloudClient> CloudClient::throwAwayClient(const QString& accessToken) const
{
    auto client = std::make_unique<CloudClient>(baseUrl_.toString(), nullptr);
    client->pool_ = pool_;
    client->rememberLogin_ = false;
    client->accessToken_ = accessToken;
    return client;
}

bool CloudClient::sessionStillIs(qint64 accountId, quint64 sessionEpoch) const
{
    // The account alone is not enough: the epoch must match as well. Both are atomics, so this can
    // be asked without requestMutex_.
    return accountId_.load() == accountId && sessionEpoch_.load() == sessionEpoch;
}

CloudResponse CloudClient::uploadAsset(const QString& path, const QJsonObject& metadata, const QString& assetId,
                                       const QString& title, const CloudUploadProgress& progress,
                                       const QString& categoryId)
{
    // Held through the account check, hashing and transfer, because they use the tokens, the
    // account and the pending upload key. With no key provider passed, the key comes from that
    // pending pair.
    QMutexLocker lock(&requestMutex_);
    return performAssetUpload(path, metadata, assetId, title, progress, categoryId, true, QString(), {});
}

// Checks the account and ids, hashes the file, picks the idempotency key and only then sends. The
// caller holds this client's requestMutex_. Failures found here carry status 0, except the 409 for
// a missing key.
CloudResponse CloudClient::performAssetUpload(const QString& path, const QJsonObject& metadata,
                                              const QString& assetId, const QString& title,
                                              const CloudUploadProgress& progress, const QString& categoryId,
                                              bool allowRefresh, const QString& interconnectConnectionId,
                                              const CloudUploadKeyProvider& keys)
{
    const auto report = [&progress](CloudUploadStage stage, qint64 done, qint64 total) {
        if (progress)
            progress(stage, done, total);
    };
    if (accessToken_.isEmpty())
        return CloudResponse::failure(0, QStringLiteral("请先登录。"));
    if (!interconnectConnectionId.isEmpty() && !isCloudUuid(interconnectConnectionId))
        return CloudResponse::failure(0, QStringLiteral("互联会话编号无效，文件未上传。"));

    report(CloudUploadStage::CheckingAccount, 0, 0);
    const CloudResponse me =
        sendRequest("GET", QStringLiteral("/api/v1/auth/me/"), {}, true, allowRefresh, kAccountCheckTimeoutMs);
    if (!me.isSuccess())
        return me;
    // The fresh reply is applied before canUpload is read, so a permission granted or withdrawn
    // since login counts at once. The same reply supplies the size limit below.
    applyAccountJson(me.data);
    if (!account_.canUpload)
        return CloudResponse::failure(0, QStringLiteral("请先验证邮箱并等待负责人审核。"));
    if (!assetId.isEmpty() && !isCloudUuid(assetId))
        return CloudResponse::failure(0, QStringLiteral("内容编号无效。"));
    if (!categoryId.isEmpty() && !isCloudUuid(categoryId))
        return CloudResponse::failure(0, QStringLiteral("板块编号无效。"));

    QFile file;
    QString reason;
    if (!openUserFile(file, path, &reason))
        return CloudResponse::failure(0, QStringLiteral("无法读取上传文件：%1").arg(reason));
    const qint64 size = file.size();
    const QString sizeProblem = checkUploadSize(size, me.data);
    if (!sizeProblem.isEmpty())
        return CloudResponse::failure(0, sizeProblem);

    report(CloudUploadStage::Hashing, 0, size);
    // The digest must be complete before sending, because it goes into the fingerprint that
    // selects the key and into a form field ahead of the file.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QElapsedTimer sinceReport;
    sinceReport.start();
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kHashChunk);
        // The loop runs only while the file is not at its end, so an empty chunk here means a
        // failed read, not the end.
        if (chunk.isEmpty())
            return CloudResponse::failure(0, QStringLiteral("读取上传文件失败：%1").arg(file.errorString()));
        hash.addData(chunk);
        const qint64 position = file.pos();
        // Reports come at most every 50 ms, but the last chunk is always reported, so hashing ends
        // at the full size even for a small file.
        if (sinceReport.elapsed() >= kProgressIntervalMs || file.atEnd()) {
            report(CloudUploadStage::Hashing, position, size);
            sinceReport.restart();
        }
    }
    // sendAssetMultipart opens the path again for each attempt, so a second attempt streams from
    // the first byte.
    file.close();
    const QString fileSha256 = QString::fromLatin1(hash.result().toHex());

    const QString fingerprint = uploadFingerprint(fileSha256, metadata, assetId, title, categoryId,
                                                  QFileInfo(path).fileName(), interconnectConnectionId);
    QString key;
    // A provider keeps keys for many uploads. Without one only the latest fingerprint is
    // remembered: repeating a failed upload reuses its key, while any other file, title or
    // metadata replaces it.
    if (keys) {
        key = keys(fingerprint);
    } else {
        if (fingerprint != pendingUploadFingerprint_) {
            pendingUploadFingerprint_ = fingerprint;
            pendingUploadKey_ = newKey();
        }
        key = pendingUploadKey_;
    }
    if (key.isEmpty())
        return CloudResponse::failure(409, QStringLiteral("上传重试记录已满或账号已改变，文件未上传。"));

    // The clock starts after hashing, so a large file's hashing does not use up sending time.
    const QDeadlineTimer deadline(kUploadDeadlineMs);
    CloudResponse result = sendAssetMultipart(path, metadata, assetId, title, fileSha256, key, allowRefresh,
                                              deadline, progress, categoryId, interconnectConnectionId);
    // After success the pair is forgotten, so sending the same file again on purpose gets a new
    // key. After a failure it stays for the retry.
    if (result.isSuccess() && !keys) {
        pendingUploadFingerprint_.clear();
        pendingUploadKey_.clear();
    }
    return result;
}

// Makes one attempt and, after a 401 that a token refresh can cure, calls itself once more with
// the same key and deadline. The whole form is built anew because the first one has already been
// consumed.
CloudResponse CloudClient::sendAssetMultipart(const QString& path, const QJsonObject& metadata,
                                              const QString& assetId, const QString& title,
                                              const QString& fileSha256, const QString& key, bool allowRefresh,
                                              const QDeadlineTimer& deadline, const CloudUploadProgress& progress,
                                              const QString& categoryId, const QString& interconnectConnectionId)
{
    if (deadline.hasExpired())
        return CloudResponse::failure(0, QStringLiteral("上传超时。"));
    auto file = std::make_unique<QFile>();
    QString reason;
    if (!openUserFile(*file, path, &reason))
        return CloudResponse::failure(0, QStringLiteral("无法读取上传文件：%1").arg(reason));

    const QString fileName = QFileInfo(path).fileName();
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // An empty title falls back to the file name with its extension.
    addFormField(multipart, "title", (title.isEmpty() ? fileName : title).toUtf8());
    if (!assetId.isEmpty())
        addFormField(multipart, "asset_id", assetId.toUtf8());
    if (!categoryId.isEmpty())
        addFormField(multipart, "category_id", categoryId.toUtf8());
    if (!interconnectConnectionId.isEmpty())
        addFormField(multipart, "interconnect_connection_id", interconnectConnectionId.toUtf8());
    addFormField(multipart, "metadata", QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    addFormField(multipart, "sha256", fileSha256.toLatin1());
    // Until here the unique_ptr closes the file on an early return. From here ownership is a
    // chain: the multipart owns the file and, once posted, the reply owns the multipart, so both
    // last as long as the reply that streams them.
    QFile* body = file.release();
    body->setParent(multipart);
    addFilePart(multipart, "file", fileName, body, {});

    QNetworkRequest request = buildCloudRequest(QUrl(baseUrl_.toString() + QStringLiteral("/api/v1/assets/")),
                                                accessToken_, "application/json");
    request.setRawHeader("Idempotency-Key", key.toLatin1());

    // Once waiting has been reported, later reports are dropped, so the stage cannot fall back to
    // uploading within an attempt. The flag is local, so a second attempt starts again at
    // uploading.
    bool awaitingReported = false;
    const auto report = [&](CloudUploadStage stage, qint64 done, qint64 total) {
        if (awaitingReported)
            return;
        awaitingReported = stage == CloudUploadStage::AwaitingServer;
        if (progress)
            progress(stage, done, total);
    };
    report(CloudUploadStage::Uploading, 0, 0);
    QNetworkReply* reply = pool_->managerForCurrentThread()->post(request, multipart);
    multipart->setParent(reply);
    // The slot refers to locals of this call, so it must not run after the call has returned. A
    // total below 1 means the size is unknown and still counts as uploading; 5 of 10 is uploading,
    // 10 of 10 is waiting.
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&report](qint64 sent, qint64 total) {
        if (total < 1 || sent < total)
            report(CloudUploadStage::Uploading, sent, total);
        else
            report(CloudUploadStage::AwaitingServer, 0, 0);
    });
    // Time may have run out since the check at the top, so the timeout is held to at least 1 ms.
    // The remaining time is at most 1800000 ms and fits an int.
    const ReplyReadResult read = readCloudReply(reply, std::max(1, static_cast<int>(deadline.remainingTime())));
    // A small body may be gone before the network layer reports it: an answer means it was sent.
    if (read.status != 0)
        report(CloudUploadStage::AwaitingServer, 0, 0);

    if (read.status == 401) {
        // Covers both a second 401 and a login without a refresh token: the session is cleared and
        // the server's answer returned.
        if (!allowRefresh || refreshToken_.isEmpty()) {
            clearSession(true);
            return toCloudResponse(read);
        }
        if (deadline.hasExpired())
            return CloudResponse::failure(0, QStringLiteral("上传超时。"));
        // The refresh gets the smaller of 30 seconds and the time left, so it cannot run past the
        // upload's deadline.
        const CloudResponse refreshed =
            refreshTokens(static_cast<int>(std::min<qint64>(deadline.remainingTime(), kRefreshLimitMs)));
        if (!refreshed.isSuccess())
            return refreshed;
        // Passing false for allowRefresh limits the recursion to one level.
        return sendAssetMultipart(path, metadata, assetId, title, fileSha256, key, false, deadline, progress,
                                  categoryId, interconnectConnectionId);
    }
    return toCloudResponse(read);
}

CloudResponse CloudClient::backgroundUploadFile(const QString& path, const QJsonObject& metadata, qint64 accountId,
                                                quint64 sessionEpoch, const CloudUploadProgress& progress,
                                                const QString& interconnectConnectionId)
{
    // Gives the snapshot only while it belongs to the account and epoch the upload was started
    // for; a null result means logged out, switched or logged in anew.
    const auto current = [&]() -> std::shared_ptr<const SessionSnapshot> {
        std::shared_ptr<const SessionSnapshot> found = snapshot();
        const bool same =
            found && accountId > 0 && found->account.id == accountId && found->epoch == sessionEpoch;
        return same ? found : nullptr;
    };
    if (!current())
        return CloudResponse::failure(409, QStringLiteral("账号会话已改变。"));
    const CloudResponse me = sessionBoundRequest("GET", QStringLiteral("/api/v1/auth/me/"), {}, accountId,
                                                 sessionEpoch, kBackgroundCheckTimeoutMs, true, false);
    if (!me.isSuccess())
        return me;
    // Taken again after the request, because the session may have changed while it ran; the
    // transfer needs the access token that is current now.
    const std::shared_ptr<const SessionSnapshot> session = current();
    if (!session)
        return CloudResponse::failure(409, QStringLiteral("账号会话已改变。"));

    const std::unique_ptr<CloudClient> transfer = throwAwayClient(session->accessToken);
    QString lookup;
    QString answered;
    bool asked = false;
    // Called from performAssetUpload once the fingerprint is known. The lookup joins account,
    // epoch and fingerprint, as in "7|3|ab12", so a key is not reused across logins. An empty
    // answer stops the upload with a 409 before anything is sent.
    const CloudUploadKeyProvider keys = [&](const QString& fingerprint) -> QString {
        QMutexLocker lock(&uploadKeyMutex_);
        asked = true;
        if (!sessionStillIs(accountId, sessionEpoch))
            return {};
        lookup = QString::number(accountId) + QLatin1Char('|') + QString::number(sessionEpoch) + QLatin1Char('|')
            + fingerprint;
        const auto found = retryKeys_.constFind(lookup);
        if (found != retryKeys_.constEnd()) {
            // At the limit a known upload still gets its key; only one that would need a new entry
            // is turned away.
            answered = found.value();
        } else if (retryKeys_.size() >= kRetryKeyLimit) {
            answered.clear();
        } else {
            answered = newKey();
            retryKeys_.insert(lookup, answered);
        }
        return answered;
    };
    CloudResponse result;
    {
        // performAssetUpload expects its client's lock to be held. This one belongs to the local
        // transfer client, so it does not make other requests wait.
        QMutexLocker transferLock(&transfer->requestMutex_);
        // The title is the name without its last suffix, cut to 160 characters: "a.b.png" gives
        // "a.b". Refresh is off, so a 401 clears only the transfer client's session.
        result = transfer->performAssetUpload(path, metadata, QString(),
                                              QFileInfo(path).completeBaseName().left(kBackgroundTitleLength),
                                              progress, QString(), false, interconnectConnectionId, keys);
    }
    // A final outcome frees the entry. After a timeout or a 503 it stays, so the next attempt at
    // the same file sends the same key.
    if (asked && isFinalOutcome(result) && !lookup.isEmpty()) {
        QMutexLocker lock(&uploadKeyMutex_);
        const auto found = retryKeys_.constFind(lookup);
        // Another thread may have finished the same upload and stored a newer key under this
        // lookup meanwhile, so the entry is removed only if it still holds the key used here.
        if (found != retryKeys_.constEnd() && found.value() == answered)
            retryKeys_.erase(found);
    }
    // Checked once more because the transfer can be long: a result obtained for an earlier login
    // is not handed to the current one, even if the server accepted the file.
    if (!sessionStillIs(accountId, sessionEpoch))
        return CloudResponse::failure(409, QStringLiteral("账号会话已改变。"));
    return result;
}

// Holds either a preset or a file with its square crop. The bytes are kept in memory so that
// sendAvatar can build the form a second time after a token refresh.
struct CloudClient::AvatarUpload {
    QString preset;
    double x = 0;
    double y = 0;
    double size = 0;
    QString fileName;
    QByteArray bytes;
};

CloudResponse CloudClient::uploadAvatar(const QString& path, const QRectF& crop, const QString& preset)
{
    AvatarUpload avatar;
    avatar.preset = preset;
    if (preset.isEmpty()) {
        const QString fileText = QStringLiteral("头像须为不超过 8 MiB 的 JPG、PNG 或 WebP。");
        QFile file;
        if (!openUserFile(file, path) || file.size() <= 0 || file.size() > kAvatarFileLimit)
            return CloudResponse::failure(0, fileText);
        QImageReader reader(&file);
        // With the stored orientation applied, the decoded picture has the width and height the
        // user sees, and the crop is measured against those.
        reader.setAutoTransform(true);
        const QByteArray format = reader.format();
        // The dimensions are checked before read() decodes anything, so an oversized picture is
        // refused without allocating its pixels.
        const QSize pixels = reader.size();
        const bool knownFormat = format == "jpeg" || format == "png" || format == "webp";
        if (!knownFormat || !pixels.isValid()
            || static_cast<qint64>(pixels.width()) * pixels.height() > kAvatarPixelLimit)
            return CloudResponse::failure(0, QStringLiteral("头像格式无效或超过 1600 万像素。"));
        const QImage picture = reader.read();
        const double x = crop.x();
        const double y = crop.y();
        const double side = crop.width();
        // The crop must be a square inside the picture. In a 400 by 300 picture, x 100, y 100 and
        // side 200 fit exactly, since 100 + 200 is 300; side 201 is refused. The finite checks
        // keep out NaN and infinity.
        const bool inside = !picture.isNull() && std::isfinite(x) && std::isfinite(y) && std::isfinite(side)
            && side >= 1.0 && crop.height() == side && x >= 0.0 && y >= 0.0 && x + side <= picture.width()
            && y + crop.height() <= picture.height();
        if (!inside)
            return CloudResponse::failure(0, QStringLiteral("头像裁剪范围超出原图。"));
        // The file may have grown since its size was checked.
        const std::optional<QByteArray> bytes = file.seek(0) ? readAtMost(file, kAvatarFileLimit) : std::nullopt;
        if (!bytes || bytes->isEmpty())
            return CloudResponse::failure(0, fileText);
        // The file goes out as it is; the crop travels beside it as numbers and is not applied
        // here.
        avatar.bytes = *bytes;
        avatar.x = x;
        avatar.y = y;
        avatar.size = side;
        avatar.fileName = QFileInfo(path).fileName();
    }

    // Taken only after the file has been read and decoded, so that work does not hold up the
    // client's other requests.
    QMutexLocker lock(&requestMutex_);
    if (refreshToken_.isEmpty())
        return CloudResponse::failure(0, QStringLiteral("请先登录。"));
    return sendAvatar(avatar, true);
}

// The caller holds requestMutex_. After a first 401 it refreshes the tokens and repeats itself
// once; a 401 that cannot be cured clears the session.
CloudResponse CloudClient::sendAvatar(const AvatarUpload& avatar, bool allowRefresh)
{
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    if (!avatar.preset.isEmpty()) {
        addFormField(multipart, "preset", avatar.preset.toUtf8());
    } else {
        // Fixed notation with six decimals never uses an exponent: 12.5 is sent as 12.500000.
        addFormField(multipart, "x", QByteArray::number(avatar.x, 'f', 6));
        addFormField(multipart, "y", QByteArray::number(avatar.y, 'f', 6));
        addFormField(multipart, "size", QByteArray::number(avatar.size, 'f', 6));
        addFilePart(multipart, "avatar", avatar.fileName, nullptr, avatar.bytes);
    }
    const QNetworkRequest request = buildCloudRequest(
        QUrl(baseUrl_.toString() + QStringLiteral("/api/v1/me/avatar/")), accessToken_, "application/json");
    QNetworkReply* reply = pool_->managerForCurrentThread()->post(request, multipart);
    // The reply now owns the form, which must stay alive while it is being sent.
    multipart->setParent(reply);
    const ReplyReadResult read = readCloudReply(reply, kAvatarTimeoutMs);

    if (read.status == 401) {
        if (allowRefresh && !refreshToken_.isEmpty()) {
            const CloudResponse refreshed = refreshTokens(kRefreshLimitMs);
            if (!refreshed.isSuccess())
                return refreshed;
            return sendAvatar(avatar, false);
        }
        clearSession(true);
    }
    CloudResponse response = toCloudResponse(read);
    if (response.isSuccess()) {
        // The new address is stored first and then published, so the snapshot carries it. A reply
        // without the field leaves the address empty.
        account_.avatarUrl = response.data.value(QLatin1String("avatar_url")).toString();
        publishSnapshot();
    }
    return response;
}

} // namespace orvane

// Downloads of the cloud client: every file goes through one core that streams the body into an
// atomic save file and commits it only after the byte cap, the length and the SHA-256 passed.

#include "cloud/CloudClient.h"

#include "cloud/CloudRequest.h"
#include "cloud/CloudTrust.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QUrlQuery>

#include <algorithm>

namespace orvane {

namespace {

// A limit for the whole download, not for one attempt: a token refresh and the retry after it draw
// on the same deadline.
constexpr int kDownloadDeadlineMs = 1'800'000;
constexpr int kThumbnailDeadlineMs = 12'000;
constexpr int kAccountCheckTimeoutMs = 10'000;
constexpr int kRefreshLimitMs = 30'000;
constexpr qint64 kReadBuffer = 1'048'576;
constexpr qsizetype kErrorBodyLimit = 65'536;
constexpr qint64 kProgressIntervalMs = 50;

// anchoredPattern makes the pattern cover the entire text, so a valid path with anything appended
// is refused.
bool matchesWhole(const char* pattern, const QString& text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern))).match(text).hasMatch();
}

// Matches path and query as one string. The id class takes any 36 hex digits or hyphens, so it is
// looser than isCloudUuid. The slash after the file kind is required, and the version query may be
// absent.
bool isAssetFilePath(const QString& path)
{
    return matchesWhole("/api/v1/assets/[0-9a-fA-F-]{36}/files/(original|preview|thumbnail|package)/"
                        "(\\?version=[0-9a-fA-F-]{36})?",
                        path);
}

// Asset paths pass on their prefix alone, while a connection reference must match from end to end,
// with lower-case hex ids and no query.
bool isVerifiedFilePath(const QString& path)
{
    return path.startsWith(QLatin1String("/api/v1/assets/"))
        || matchesWhole("/api/v1/interop/connections/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                        "/references/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                        "/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/original/",
                        path);
}

// Expects the decoded path, so a percent-encoded letter in a prefix compares like the plain one.
bool isImagePath(const QString& decodedPath)
{
    static const char* const prefixes[] = {"/static/", "/media/", "/account/avatars/", "/api/v1/me/avatar/",
                                           "/api/v1/shop/products/"};
    return std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char* prefix) {
        return decodedPath.startsWith(QLatin1String(prefix));
    });
}

// "/api/v1/assets/<uuid>/files/thumbnail/?version=<uuid>" and nothing else.
bool isThumbnailUrl(const QUrl& url)
{
    // The leading and the trailing slash each yield an empty part: "", api, v1, assets, the id,
    // files, thumbnail, "" makes 8. Without the trailing slash there are 7 and the address is
    // refused.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    const QStringList fixed{QString(), QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("assets")};
    if (parts.size() != 8 || parts.mid(0, 4) != fixed || !isCloudUuid(parts[4]) || parts[5] != QLatin1String("files")
        || parts[6] != QLatin1String("thumbnail") || !parts[7].isEmpty())
        return false;
    // Requiring exactly one item also refuses a repeated version parameter.
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    return items.size() == 1 && items[0].first == QLatin1String("version") && isCloudUuid(items[0].second);
}

} // namespace

// The callers here hold requestMutex_ of the client they call this on, and the retry after a 401
// runs under that same lock. An expectedLength of -1 means the length is unknown, and an empty
// sha256 skips the digest comparison; byteCap applies either way.
CloudResponse CloudClient::downloadToFile(const QString& path, const QString& destination, qint64 expectedLength,
                                          const QString& sha256, bool allowRefresh, const QDeadlineTimer& deadline,
                                          const CloudDownloadProgress& progress, qint64 byteCap,
                                          const CloudCancelFlag& cancel)
{
    const auto report = [&progress](CloudDownloadStage stage, qint64 done, qint64 total) {
        if (progress)
            progress(stage, done, total);
    };
    // Checked before the save file is opened, so a cancelled or expired call leaves the disk
    // alone. The retry after a refresh passes through here again.
    if (cancel && cancel->load())
        return CloudResponse::failure(0, QStringLiteral("封面加载已取消。"));
    if (deadline.hasExpired())
        return CloudResponse::failure(0, QStringLiteral("下载超时。"));
    // QSaveFile writes to a temporary file and replaces the destination only in commit(). Every
    // return before that leaves an existing destination as it was.
    QSaveFile file(destination);
    if (!file.open(QIODevice::WriteOnly))
        return CloudResponse::failure(0, QStringLiteral("无法创建下载文件：%1").arg(file.errorString()));

    QNetworkRequest request =
        buildCloudRequest(QUrl(baseUrl().toString() + path, QUrl::StrictMode), accessToken_, "*/*");
    QElapsedTimer clock;
    clock.start();
    qint64 firstByteMs = -1;
    QNetworkReply* reply = pool_->managerForCurrentThread()->get(request);
    // Bounds what Qt keeps unread in memory; receive drains it whenever data is signalled.
    reply->setReadBufferSize(kReadBuffer);

    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Counts only bytes that were both written and hashed, so a refused chunk is not part of it.
    qint64 received = 0;
    QByteArray errorBody;
    QString error;
    QElapsedTimer sinceReport;
    sinceReport.start();
    report(CloudDownloadStage::Receiving, 0, expectedLength);

    // Does nothing once an error is recorded. That matters because abort() can raise further
    // signals, and the first error has to stay the one reported.
    const auto receive = [&] {
        if (!error.isEmpty())
            return;
        const QByteArray bytes = reply->readAll();
        const qint64 n = bytes.size();
        if (n == 0)
            return;
        // The status is not consulted here, so the start of every body is kept, up to the limit.
        // It is used only if the status turns out not to be 200.
        if (errorBody.size() < kErrorBodyLimit)
            errorBody += bytes.left(kErrorBodyLimit - errorBody.size());
        // Tested before writing, so no excess byte reaches the file. With 100 bytes expected and
        // 90 received, a chunk of 20 gives 110 and aborts, while a chunk of 10 just fits. With -1
        // only the cap counts.
        if (received + n > byteCap || (expectedLength >= 0 && received + n > expectedLength)) {
            error = QStringLiteral("下载超过预期大小，文件未保存。");
            reply->abort();
            return;
        }
        if (file.write(bytes) != n) {
            error = QStringLiteral("写入下载文件失败：%1").arg(file.errorString());
            reply->abort();
            return;
        }
        hash.addData(bytes);
        received += n;
        // At most one report per 50 ms, except that the chunk completing the expected length is
        // reported at once. With an unknown length of -1 that exception never applies, and the
        // final count arrives with the Received stage.
        if (progress && (sinceReport.elapsed() >= kProgressIntervalMs || received == expectedLength)) {
            report(CloudDownloadStage::Receiving, received, expectedLength);
            sinceReport.restart();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        // Only the first header arrival counts; the value stays -1 if none came.
        if (firstByteMs < 0)
            firstByteMs = clock.elapsed();
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, receive);

    QEventLoop loop;
    // The deadline may have run out since it was checked above, so the wait gets at least 1 ms.
    const QString waitError = waitForReply(reply, loop, std::max(1, static_cast<int>(deadline.remainingTime())),
                                           cancel.get());
    // An error found by receive is more precise and is kept. The error is set before abort() so
    // that receive ignores whatever the abort still signals.
    if (!waitError.isEmpty() && error.isEmpty()) {
        error = waitError;
        reply->abort();
    }
    // The reply can finish with bytes still buffered; without this last read the end of the file
    // would be missing.
    if (error.isEmpty() && reply->bytesAvailable() > 0)
        receive();
    // A transfer stopped here (cancelled, quitting, out of time) is a local failure, whatever
    // status line had arrived by then.
    const int status = waitError.isEmpty() ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // Qt also reports an error for statuses such as 404. Those are left alone here so that the
    // message can come from the body further down.
    if (error.isEmpty() && (status == 0 || (status >= 200 && status <= 299)) && reply->error() != QNetworkReply::NoError)
        error = cloudTransportError(reply);
    traceNetworkRequest(reply->url(), status, received, firstByteMs, clock.elapsed());
    // The connected lambdas refer to locals of this call, so the reply must be gone before the
    // function returns.
    delete reply;

    // Handled before the error check, so a 401 leads to a refresh even if its body broke the
    // length limit. The retry passes allowRefresh as false, so a second 401 ends in clearSession
    // and then in the ordinary failure below.
    if (status == 401) {
        if (allowRefresh && !refreshToken_.isEmpty()) {
            // Gives up this attempt's temporary file before the retry opens its own for the same
            // destination.
            file.cancelWriting();
            if (deadline.hasExpired())
                return CloudResponse::failure(0, QStringLiteral("下载超时。"));
            // The refresh gets the time left, but no more than 30 s: 12 s left gives 12 s, 20
            // minutes left gives 30 s.
            const CloudResponse refreshed =
                refreshTokens(static_cast<int>(std::min<qint64>(deadline.remainingTime(), kRefreshLimitMs)));
            if (!refreshed.isSuccess())
                return refreshed;
            return downloadToFile(path, destination, expectedLength, sha256, false, deadline, progress, byteCap,
                                  cancel);
        }
        clearSession(true);
    }
    if (!error.isEmpty()) {
        file.cancelWriting();
        return CloudResponse::failure(status, error);
    }
    // Only 200 counts as a file. Other 2xx codes end here, and so do redirects, which
    // buildCloudRequest leaves unfollowed.
    if (status != 200) {
        file.cancelWriting();
        CloudResponse response = CloudResponse::failure(status, cloudErrorText(errorBody, status));
        // If the body is a JSON object, callers get its fields along with the text. A body cut at
        // the limit no longer parses and leaves data empty.
        const QJsonDocument document = QJsonDocument::fromJson(errorBody);
        if (document.isObject())
            response.data = document.object();
        return response;
    }
    report(CloudDownloadStage::Received, received, expectedLength);
    const QString digest = QString::fromLatin1(hash.result().toHex());
    // An empty body is never valid, even when neither length nor digest was given. The digest
    // comparison ignores case.
    const bool valid = received > 0 && (expectedLength < 0 || expectedLength == received)
        && (sha256.isEmpty() || sha256.compare(digest, Qt::CaseInsensitive) == 0);
    if (!valid) {
        file.cancelWriting();
        return CloudResponse::failure(200, QStringLiteral("下载长度或 SHA-256 校验失败，文件未保存。"));
    }
    // The destination changes here and nowhere else. A failure from here still carries status 200,
    // so the status alone does not tell success.
    if (!file.commit())
        return CloudResponse::failure(200, QStringLiteral("保存下载文件失败：%1").arg(file.errorString()));
    CloudResponse done;
    done.status = 200;
    return done;
}

// Confirms the account with the service first, then transfers through a separate client built from
// the session snapshot. This client's requestMutex_ is not taken here for the transfer, which may
// last up to 30 minutes.
CloudResponse CloudClient::downloadVerifiedFile(const QString& path, const QString& destination,
                                                qint64 expectedLength, const QString& sha256, qint64 accountId,
                                                quint64 sessionEpoch, const CloudDownloadProgress& progress)
{
    // Length and digest are mandatory on this route, and the digest must be lower case;
    // downloadAssetFile converts it before calling.
    const bool accepted = isVerifiedFilePath(path) && !resolveServiceUrl(path).isEmpty() && expectedLength >= 1
        && expectedLength <= kCloudDownloadLimit && matchesWhole("[a-f0-9]{64}", sha256);
    if (!accepted)
        return CloudResponse::failure(0, QStringLiteral("下载地址、容量或摘要无效。"));
    const CloudResponse me = sessionBoundRequest("GET", QStringLiteral("/api/v1/auth/me/"), {}, accountId,
                                                 sessionEpoch, kAccountCheckTimeoutMs, true, false);
    if (!me.isSuccess())
        return me;
    const std::shared_ptr<const SessionSnapshot> session = snapshot();
    // The session can change while the account check runs, so the snapshot must still carry the
    // account and epoch the caller named.
    if (!session || accountId < 1 || session->account.id != accountId || session->epoch != sessionEpoch)
        return CloudResponse::failure(409, QStringLiteral("账号会话已改变。"));

    const std::unique_ptr<CloudClient> transfer = throwAwayClient(*session);
    CloudResponse result;
    {
        // The lock belongs to the temporary client, as downloadToFile runs on that object. Refresh
        // is off, so a 401 ends the transfer.
        QMutexLocker lock(&transfer->requestMutex_);
        result = transfer->downloadToFile(path, destination, expectedLength, sha256, false,
                                          QDeadlineTimer(kDownloadDeadlineMs), progress, kCloudDownloadLimit, {});
    }
    // The file may be in place already; the caller learns that its session is gone.
    if (!sessionStillIs(accountId, sessionEpoch))
        return CloudResponse::failure(409, QStringLiteral("账号会话已改变。"));
    // Reached only with the session unchanged; a changed session takes precedence over the
    // transfer's own result, good or bad.
    return result;
}

CloudResponse CloudClient::downloadAssetFile(const QString& path, const QString& destination, qint64 expectedLength,
                                             const QString& sha256)
{
    // -1 stands for an unknown length; 0 is refused.
    const bool lengthOk = expectedLength == -1 || (expectedLength >= 1 && expectedLength <= kCloudDownloadLimit);
    if (!isAssetFilePath(path) || !lengthOk || (!sha256.isEmpty() && !matchesWhole("[a-fA-F0-9]{64}", sha256)))
        return CloudResponse::failure(0, QStringLiteral("无效的下载参数。"));
    const std::shared_ptr<const SessionSnapshot> session = snapshot();
    // The verified route needs an account, a length and a digest. If one is missing, the file is
    // fetched under this client's own lock, with one token refresh allowed.
    if (session && session->account.id >= 1 && expectedLength >= 1 && !sha256.isEmpty()) {
        return downloadVerifiedFile(path, destination, expectedLength, sha256.toLower(), session->account.id,
                                    session->epoch);
    }
    QMutexLocker lock(&requestMutex_);
    return downloadToFile(path, destination, expectedLength, sha256, true, QDeadlineTimer(kDownloadDeadlineMs), {},
                          kCloudDownloadLimit, {});
}

// With neither length nor digest known, the transfer only has to be non-empty and within the cap.
// A timeout of 0 or less selects the 30-minute limit.
CloudResponse CloudClient::fetchImage(const QString& address, const QString& destination, int timeoutMs)
{
    const QUrl url = resolveServiceUrl(address);
    if (url.isEmpty())
        return CloudResponse::failure(0, QStringLiteral("图片地址无效。"));
    if (!isImagePath(url.path(QUrl::FullyDecoded)))
        return CloudResponse::failure(0, QStringLiteral("不支持的图片地址。"));
    // The lock is taken before the deadline is created, so waiting for another request does not
    // use up the timeout.
    QMutexLocker lock(&requestMutex_);
    return downloadToFile(address, destination, -1, QString(), true,
                          QDeadlineTimer(timeoutMs > 0 ? timeoutMs : kDownloadDeadlineMs), {}, kCloudDownloadLimit,
                          {});
}

// Differs from fetchImage by a smaller cap, a fixed 12 s limit, a cancel flag and no token
// refresh.
CloudResponse CloudClient::downloadCoverThumbnail(const QString& address, const QString& destination,
                                                  const CloudCancelFlag& cancel)
{
    // A worker clone has no thread until its first thumbnail.
    if (!thread())
        moveToThread(QThread::currentThread());
    const QUrl url = resolveServiceUrl(address);
    if (url.isEmpty() || !isThumbnailUrl(url))
        return CloudResponse::failure(0, QStringLiteral("封面地址或版本无效。"));
    QMutexLocker lock(&requestMutex_);
    return downloadToFile(address, destination, -1, QString(), false, QDeadlineTimer(kThumbnailDeadlineMs), {},
                          kCoverThumbnailLimit, cancel);
}

} // namespace orvane

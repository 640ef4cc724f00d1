/*
 * Asks the update service for the current release, checks its answer field by field, and downloads
 * and starts the installer. check() turns the JSON reply into an UpdateInfo through
 * parseUpdateReply, and download() validates that UpdateInfo again before it sends anything. The
 * download is written, counted and hashed chunk by chunk, and the file is committed only after
 * size and SHA-256 match. One download runs at a time, tracked by downloadReply_ and cancel_; its
 * handlers share a DownloadState.
 */
#include "cloud/UpdateService.h"

#include "storage/DurableFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

namespace orvane {

namespace {

// 128 KiB; a longer check reply is aborted and reported as a failure.
constexpr qint64 kCheckReplyLimit = 131'072;
constexpr int kCheckTransferTimeoutMs = 10'000;
// Caps the whole check. The transfer timeout alone restarts whenever bytes arrive, so a slowly
// trickling reply could outlast it.
constexpr int kCheckAbortMs = 12'000;
constexpr int kDownloadTransferTimeoutMs = 30'000;
// One hour for the whole download, however steadily it progresses.
constexpr int kDownloadAbortMs = 3'600'000;
constexpr qint64 kDownloadReadBuffer = 262'144;
// A full read buffer of 256 KiB is worked off in four such chunks.
constexpr qint64 kDownloadChunk = 65'536;

// One to four groups of one to five digits: "1.2.3" matches, "v1.2" and "1.2.3.4.5" do not. The
// digit limit keeps each group at 99999 or less, well within int.
const QRegularExpression& versionPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,5}(\\.[0-9]{1,5}){0,3}$"));
    return pattern;
}

// Checks the shape of the path only. Whether platform and version are the right ones is decided by
// comparing with expectedUpdateDownloadPath.
const QRegularExpression& downloadPathPattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        "^/api/v1/software/Orvane-AE/(windows-x64|macos-arm64)/releases/[0-9]{1,5}(\\.[0-9]{1,5}){0,3}/download/$"));
    return pattern;
}

// Lower case only, so a digest has to be lowered before it is tested.
const QRegularExpression& digestPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern;
}

bool isValidVersion(const QString& text)
{
    return versionPattern().match(text).hasMatch();
}

bool isKnownPlatform(const QString& platform)
{
    return platform == QLatin1String("windows-x64") || platform == QLatin1String("macos-arm64");
}

// Accepts the name "localhost" or a literal loopback address. No name is resolved; any other host
// name gives a null address and false.
bool isLoopbackHost(const QString& host)
{
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Gives 0 as long as no status has arrived, which the download handler tells apart from a bad
// status.
int httpStatus(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Negative: the first is older.
int compareVersions(const std::array<int, 4>& a, const std::array<int, 4>& b)
{
    // The first differing position decides, so 1.10.0 is newer than 1.9.9 although it would sort
    // lower as text.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Redirects are not followed and no cookies are kept.
QNetworkRequest updateRequest(const QUrl& url, int transferTimeoutMs)
{
    QNetworkRequest request(url);
    // A redirect therefore arrives as a 3xx status, and both check and download accept 200 only.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

UpdateInfo failedCheck(const QString& error)
{
    UpdateInfo info;
    info.error = error;
    return info;
}

// The local name is fixed per platform; the file name sent by the service is checked but not used
// for the path.
QString installerFileName(const QString& platform)
{
    return platform == QLatin1String("macos-arm64") ? QStringLiteral("orvane.dmg") : QStringLiteral("Orvane_Setup.exe");
}

// What one download's handlers share.
struct DownloadState {
    std::unique_ptr<DurableFile> file;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    // Counts bytes both written and hashed, so it can be compared with the declared size at the
    // end.
    qint64 received = 0;
    // Holds the first failure. Once it is set, further data is ignored and a timeout does not
    // replace it.
    QString error;
    // Kept apart from error, so a cancelled download ends without an error message.
    bool canceled = false;
};

} // namespace

// Missing groups count as zero: "2.1" becomes {2, 1, 0, 0} and compares equal to "2.1.0". The
// pattern test comes first, so there are at most four parts and toInt sees digits only.
std::optional<std::array<int, 4>> parseUpdateVersion(const QString& text)
{
    if (!isValidVersion(text))
        return std::nullopt;
    std::array<int, 4> numbers{0, 0, 0, 0};
    const QStringList parts = text.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < parts.size(); ++i)
        numbers[static_cast<std::size_t>(i)] = parts[i].toInt();
    return numbers;
}

// Reduces an address to a bare scheme, host and port, or returns an empty URL when it holds
// anything more, such as a path, query or user name. Plain http is accepted for loopback hosts
// only.
QUrl acceptedUpdateEndpoint(const QString& address)
{
    QString text = address.trimmed();
    // Trailing slashes go first, because a path of "/" would fail the empty path test below.
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    const QUrl url(text, QUrl::StrictMode);
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    if (!url.isValid() || host.isEmpty() || !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return {};
    // A missing port counts as 443; an explicit other port such as 8443 is refused.
    if (url.scheme() == QLatin1String("https"))
        return url.port(443) == 443 ? url : QUrl();
    if (url.scheme() == QLatin1String("http") && isLoopbackHost(host))
        return url;
    return {};
}

// A configured address that is not acceptable is treated like a missing one, and the default takes
// its place.
QUrl updateServiceEndpoint()
{
    const QUrl configured = acceptedUpdateEndpoint(
        QSettings().value(QLatin1String(kUpdateServiceUrlSetting), QLatin1String(kDefaultUpdateServiceUrl)).toString());
    return configured.isEmpty() ? acceptedUpdateEndpoint(QLatin1String(kDefaultUpdateServiceUrl)) : configured;
}

// Requires the endpoint's own scheme, host and port and a path of the download form. For a
// loopback http endpoint on port 8080, a URL without a port counts as 80 and is refused.
bool isTrustedUpdateUrl(const QUrl& url, const QUrl& endpoint)
{
    if (!url.isValid() || endpoint.isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    if (url.host().isEmpty() || url.host() != endpoint.host())
        return false;
    if (endpoint.scheme() == QLatin1String("https")) {
        if (url.scheme() != QLatin1String("https") || url.port(443) != 443)
            return false;
    } else if (url.scheme() != endpoint.scheme() || url.port(80) != endpoint.port(80)) {
        return false;
    }
    return downloadPathPattern().match(url.path(QUrl::FullyDecoded)).hasMatch();
}

// Ties the URL to one platform and version, so a well-formed link to a different release is still
// refused.
QString expectedUpdateDownloadPath(const UpdateInfo& info, const QString& platform)
{
    return QStringLiteral("/api/v1/software/Orvane-AE/%1/releases/%2/download/").arg(platform, info.version);
}

bool hasValidUpdatePayload(const UpdateInfo& info)
{
    return info.byteSize >= 1 && info.byteSize <= kUpdateInstallerLimit
        && digestPattern().match(QString::fromLatin1(info.sha256)).hasMatch();
}

// Returns either a fully checked release or an UpdateInfo with an error. A valid reply without a
// newer version is no error: it returns with updateAvailable false. Failures after the version is
// read keep version and release notes beside the error.
UpdateInfo parseUpdateReply(const QJsonObject& reply, const QString& currentVersion, const QString& platform,
                            const QUrl& endpoint)
{
    UpdateInfo info;
    // Resets updateAvailable because the last check can fail after the flag was set.
    const auto fail = [&info](const char* text) {
        info.updateAvailable = false;
        info.error = QString::fromUtf8(text);
        return info;
    };
    // Both flags must be real JSON booleans; a string "true" counts as an invalid reply.
    const bool identified = isValidVersion(currentVersion) && isKnownPlatform(platform)
        && reply.value(QLatin1String("protocol")).toString() == QLatin1String(kUpdateProtocol)
        && reply.value(QLatin1String("product")).toString() == QLatin1String(kUpdateSoftwareId)
        && reply.value(QLatin1String("platform")).toString() == platform
        && reply.value(QLatin1String("available")).isBool() && reply.value(QLatin1String("update_available")).isBool();
    if (!identified)
        return fail("更新服务返回的产品、平台或协议无效。");
    if (!reply.value(QLatin1String("available")).toBool())
        return fail("Halden 尚未发布当前平台的 Orvane-AE 版本。");

    // The name must be a plain file name with the platform's suffix in any letter case, so
    // "Setup.EXE" passes for Windows and "Setup.zip" does not.
    const QString fileName = reply.value(QLatin1String("file_name")).toString();
    const QString suffix = platform == QLatin1String("windows-x64") ? QStringLiteral(".exe") : QStringLiteral(".dmg");
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName.contains(QLatin1Char('\\'))
        || !fileName.endsWith(suffix, Qt::CaseInsensitive))
        return fail("当前平台的更新包格式不支持自动安装，请在 Halden 下载完整安装包。");

    info.version = reply.value(QLatin1String("version")).toString();
    info.releaseNotes = reply.value(QLatin1String("release_notes")).toString();
    const std::optional<std::array<int, 4>> release = parseUpdateVersion(info.version);
    const std::optional<std::array<int, 4>> current = parseUpdateVersion(currentVersion);
    if (!release || !current)
        return fail("版本号格式无效，无法比较版本。");

    const QUrl url(reply.value(QLatin1String("download_url")).toString(), QUrl::StrictMode);
    if (!isTrustedUpdateUrl(url, endpoint) || url.path(QUrl::FullyDecoded) != expectedUpdateDownloadPath(info, platform))
        return fail("更新地址无效，请通过 Halden 软件发布中心下载。");

    // Lowered here so that an upper-case digest passes the pattern and later equals the lower-case
    // output of toHex().
    info.sha256 = reply.value(QLatin1String("sha256")).toString().toLatin1().toLower();
    const QJsonValue size = reply.value(QLatin1String("byte_size"));
    // Text, a missing value or a fraction such as 10.5 becomes -1, which the payload check
    // rejects.
    info.byteSize = size.isDouble() ? size.toInteger(-1) : -1;
    if (!hasValidUpdatePayload(info))
        return fail("更新文件的大小或校验信息无效，无法安全下载安装。");

    // The comparison made here decides, and the service's flag has to agree. For release 1.3.0 and
    // running version 1.2.9 the result is true; a reply saying false is refused.
    info.updateAvailable = compareVersions(*release, *current) > 0;
    if (reply.value(QLatin1String("update_available")).toBool() != info.updateAvailable)
        return fail("服务器版本比较结果不一致，请重新检查更新。");
    info.downloadUrl = url;
    return info;
}

// Returns an empty string once the installer has started, otherwise the message for the user.
QString launchInstaller(const QString& path)
{
    const QFileInfo file(path);
    if (!file.exists() || !file.isFile())
        return QStringLiteral("更新文件不存在，请重新下载。");
#ifndef Q_OS_WIN
    // The service publishes Windows installers only; nothing here could run one.
    if (file.suffix().compare(QLatin1String("exe"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("此更新安装程序只能在 Windows 上运行，已下载的文件已通过校验，但未启动。");
#endif
    QProcess process;
    process.setProgram(file.absoluteFilePath());
    // Hands the installer the id of this process, which is still running at that moment.
    process.setArguments({QStringLiteral("/UPDATEPID=%1").arg(QCoreApplication::applicationPid())});
    // Started detached, so the installer outlives both this QProcess object and the program.
    if (process.startDetached())
        return {};
    return QStringLiteral("无法启动安装程序（系统错误 %1），请重试。").arg(static_cast<int>(process.error()));
}

UpdateService::UpdateService(QObject* parent, const QUrl& endpoint)
    : QObject(parent), network_(new QNetworkAccessManager(this)),
      endpoint_(endpoint.isEmpty() ? updateServiceEndpoint() : endpoint)
{
}

// Runs the call on a later pass of the event loop, so early rejections reach the caller after its
// own call has returned, as network results do. With this service as context, the call is dropped
// if the service is destroyed first.
void UpdateService::post(std::function<void()> call)
{
    QTimer::singleShot(0, this, std::move(call));
}

void UpdateService::check(std::function<void(UpdateInfo)> done)
{
    const QString platform = QString::fromLatin1(kUpdatePlatform);
    const QString version = QCoreApplication::applicationVersion();
    // No request is sent for an unsupported platform or a version that could not be compared.
    if (platform.isEmpty() || !isValidVersion(version)) {
        post([done] { done(failedCheck(QStringLiteral("当前平台或软件版本不支持自动更新。"))); });
        return;
    }
    QUrl url = endpoint_;
    url.setPath(QStringLiteral("/api/v1/software/%1/%2/update/").arg(QLatin1String(kUpdateSoftwareId), platform));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("current_version"), version);
    url.setQuery(query);

    QNetworkRequest request = updateRequest(url, kCheckTransferTimeoutMs);
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = network_->get(request);
    // The reply is the timer's context, so the abort does not fire once the reply has been
    // deleted.
    QTimer::singleShot(kCheckAbortMs, reply, &QNetworkReply::abort);

    auto buffer = std::make_shared<QByteArray>();
    connect(reply, &QNetworkReply::readyRead, this, [reply, buffer] {
        buffer->append(reply->readAll());
        // Stops an oversized reply while it is still arriving. The abort leads to the finished
        // handler, which reports the failure.
        if (buffer->size() > kCheckReplyLimit)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, buffer, version, platform, endpoint = endpoint_, done] {
        // Picks up bytes left after the last readyRead, as long as the reply can still be read.
        if (reply->isOpen())
            buffer->append(reply->readAll());
        UpdateInfo info;
        // The size is tested again because the final read above may have pushed the buffer over
        // the limit.
        if (reply->error() != QNetworkReply::NoError || httpStatus(reply) != 200 || buffer->size() > kCheckReplyLimit) {
            info = failedCheck(QStringLiteral("暂时无法检查更新：%1").arg(reply->errorString()));
        } else {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(*buffer, &error);
            info = error.error != QJsonParseError::NoError || !document.isObject()
                ? failedCheck(QStringLiteral("更新服务返回的数据无效。"))
                : parseUpdateReply(document.object(), version, platform, endpoint);
        }
        // Deletion is deferred because this code runs inside a signal of the reply itself.
        reply->deleteLater();
        done(info);
    });
}

// Validates the request, opens the target file, then streams the reply into it. Rejections before
// the request go through post(); from then on the finished handler delivers the result.
void UpdateService::download(const UpdateInfo& info, std::function<void(qint64, qint64)> progress,
                             std::function<void(UpdateDownloadResult)> finished, const QString& cacheFolder)
{
    const auto finishWith = [this, finished](const QString& error) {
        post([finished, error] { finished(UpdateDownloadResult{{}, error, false}); });
    };
    // A second request is turned down and the running download goes on undisturbed.
    if (downloadReply_) {
        finishWith(QStringLiteral("已有更新文件正在下载。"));
        return;
    }
    const QString platform = QString::fromLatin1(kUpdatePlatform);
    // The caller hands the info back, so every property the download relies on is tested again
    // against this service's endpoint.
    if (!info.updateAvailable || !isValidVersion(info.version) || !isTrustedUpdateUrl(info.downloadUrl, endpoint_)
        || info.downloadUrl.path(QUrl::FullyDecoded) != expectedUpdateDownloadPath(info, platform)
        || !hasValidUpdatePayload(info)) {
        finishWith(QStringLiteral("更新信息无效，请重新检查更新。"));
        return;
    }
    QString cache = cacheFolder;
    if (cache.isEmpty()) {
        const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        if (base.isEmpty()) {
            finishWith(QStringLiteral("无法确定更新缓存目录。"));
            return;
        }
        cache = QDir(base).filePath(QStringLiteral("updates"));
    }
    // The version has passed its pattern, so it is digits with single dots between them and forms
    // one folder name below the cache.
    const QString folder = QDir(cache).filePath(info.version);
    if (!QDir().mkpath(folder)) {
        finishWith(QStringLiteral("无法创建更新缓存目录。"));
        return;
    }
    const QString path = QDir(folder).filePath(installerFileName(platform));

    auto state = std::make_shared<DownloadState>();
    state->file = std::make_unique<DurableFile>(path);
    // Opened before the request is sent, so an unwritable folder costs no traffic.
    if (!state->file->open(QIODevice::WriteOnly)) {
        finishWith(QStringLiteral("无法写入更新文件：%1").arg(state->file->errorString()));
        return;
    }

    QNetworkRequest request = updateRequest(info.downloadUrl, kDownloadTransferTimeoutMs);
    // Size and digest describe the file itself. A compressed transfer that Qt unpacks could report
    // different sizes on the way.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = network_->get(request);
    // Bounds the memory used when data arrives faster than it is written.
    reply->setReadBufferSize(kDownloadReadBuffer);
    downloadReply_ = reply;
    cancel_ = [state, guarded = QPointer<QNetworkReply>(reply)] {
        // Set before the abort, because aborting leads to the finished handler, which must already
        // see the flag.
        state->canceled = true;
        if (guarded)
            guarded->abort();
    };
    QTimer::singleShot(kDownloadAbortMs, reply, [reply, state] {
        if (state->error.isEmpty())
            state->error = QStringLiteral("更新下载超时，请重试。");
        reply->abort();
    });

    const qint64 expected = info.byteSize;
    const auto chunkStep = [reply, state, expected, progress] {
        if (state->canceled || !state->error.isEmpty())
            return;
        const int status = httpStatus(reply);
        // Status 0 means that none is known yet. With any status but 200 the body is an error page
        // and must not reach the file.
        if (status != 0 && status != 200) {
            state->error = QStringLiteral("更新服务器返回异常状态：%1").arg(status);
        } else {
            while (reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(kDownloadChunk);
                if (chunk.isEmpty())
                    break;
                // Tested before writing, so the file never grows past the declared size. With
                // 100000 expected and 65536 received, 34464 bytes remain and a chunk of 40000
                // stops the download.
                if (expected - state->received < chunk.size()) {
                    state->error = QStringLiteral("更新文件超过声明大小，已停止下载。");
                    break;
                }
                if (state->file->write(chunk) != chunk.size()) {
                    state->error = QStringLiteral("写入更新文件失败：%1").arg(state->file->errorString());
                    break;
                }
                state->hash.addData(chunk);
                state->received += chunk.size();
                if (progress)
                    progress(state->received, expected);
                // The progress callback may cancel the download, and the finished handler can then
                // run before it returns and release state->file. Another pass through the loop
                // would write to a file that is gone.
                if (state->canceled)
                    return;
            }
        }
        // When this step runs from the finished handler there is nothing left to abort.
        if (!state->error.isEmpty() && !reply->isFinished())
            reply->abort();
    };
    connect(reply, &QNetworkReply::readyRead, this, chunkStep);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, state, chunkStep, expected, sha256 = info.sha256, path, finished] {
                // Takes in the bytes still buffered; without this the size test below could fail
                // on a complete transfer.
                chunkStep();
                UpdateDownloadResult result;
                result.canceled = state->canceled;
                // A cancelled download returns neither path nor error. Otherwise the tests run in
                // order and the first failure is the one reported: stored error, network or
                // status, size, digest, commit.
                if (!state->canceled) {
                    result.error = state->error;
                    if (result.error.isEmpty() && (reply->error() != QNetworkReply::NoError || httpStatus(reply) != 200))
                        result.error = QStringLiteral("下载更新失败：%1").arg(reply->errorString());
                    if (result.error.isEmpty() && state->received != expected)
                        result.error = QStringLiteral("更新文件不完整，请重新下载。");
                    if (result.error.isEmpty() && state->hash.result().toHex() != sha256)
                        result.error = QStringLiteral("更新文件校验失败，安装程序未启动。请重新下载。");
                    if (result.error.isEmpty()) {
                        // Reached only when size and digest match, so the path is reported only
                        // for a verified file that was saved.
                        if (state->file->commit())
                            result.filePath = path;
                        else
                            result.error = QStringLiteral("保存更新文件失败：%1").arg(state->file->errorString());
                    }
                }
                // An uncommitted file goes with its object: the target stays as it was.
                state->file.reset();
                if (downloadReply_ == reply)
                    downloadReply_ = nullptr;
                cancel_ = nullptr;
                reply->deleteLater();
                // Called last, after the download's state is cleared, so the callback may start a
                // new download at once.
                finished(result);
            });
}

// Does nothing when no download runs. The outcome arrives through the download's own finished
// callback, with canceled set.
void UpdateService::cancelDownload()
{
    if (cancel_)
        cancel_();
}

} // namespace orvane

#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <array>
#include <functional>
#include <optional>

class QNetworkReply;

namespace orvane {

// The product and the platform the update service is asked about. Every build asks for the
// Windows release, so the whole flow runs the same everywhere; only the installer start differs.
inline constexpr char kUpdateSoftwareId[] = "Orvane-AE";
inline constexpr char kUpdatePlatform[] = "windows-x64";
inline constexpr char kUpdateProtocol[] = "software-updates1";

// The setting that configures the update service address, and its loopback default.
inline constexpr char kUpdateServiceUrlSetting[] = "updates/serviceUrl";
inline constexpr char kDefaultUpdateServiceUrl[] = "https://127.0.0.1";

// Largest installer the service may announce (2 GiB).
inline constexpr qint64 kUpdateInstallerLimit = 2'147'483'648;

// The result of one check.
struct UpdateInfo {
    QString version;
    QString releaseNotes;
    QString error; // empty when the check succeeded
    QUrl downloadUrl;
    QByteArray sha256; // 64 lower-case hexadecimal characters
    qint64 byteSize = -1;
    bool updateAvailable = false;
};

// The outcome of one download.
struct UpdateDownloadResult {
    QString filePath; // the verified installer; empty unless the download succeeded
    QString error;    // empty on success and on cancel
    bool canceled = false;
};

// One to four dot-separated numbers of one to five digits; missing trailing numbers count as 0.
std::optional<std::array<int, 4>> parseUpdateVersion(const QString& text);

// The address as an update endpoint (scheme, host, port; no path), or an empty URL when refused:
// https on port 443, or http when the host itself is loopback.
QUrl acceptedUpdateEndpoint(const QString& address);
// The configured endpoint; a refused setting falls back to the default.
QUrl updateServiceEndpoint();

// A download address the endpoint vouches for: https on the endpoint's host and port 443 (for an
// http loopback endpoint: its own scheme, host and port), no user information, query or fragment,
// and a release download path.
bool isTrustedUpdateUrl(const QUrl& url, const QUrl& endpoint = updateServiceEndpoint());
// "/api/v1/software/Orvane-AE/<platform>/releases/<version>/download/"
QString expectedUpdateDownloadPath(const UpdateInfo& info, const QString& platform);
// 1 <= byteSize <= 2 GiB and a 64-digit lower-case hexadecimal digest.
bool hasValidUpdatePayload(const UpdateInfo& info);
// Validates every field of the service's answer; the first failing rule gives the error.
UpdateInfo parseUpdateReply(const QJsonObject& reply, const QString& currentVersion, const QString& platform,
                            const QUrl& endpoint = updateServiceEndpoint());

// Starts the verified installer with "/UPDATEPID=<own process id>"; empty on success, else the
// reason. A Windows installer is refused on other systems before anything is started.
QString launchInstaller(const QString& path);

// Asks the update service for a newer release, downloads its installer into the per-user update
// cache while counting and hashing it, and keeps the file only when size and digest match. Runs on
// the GUI thread with asynchronous replies; results are never delivered inside the starting call.
class UpdateService : public QObject {
    Q_OBJECT

public:
    // An empty endpoint means the configured one.
    explicit UpdateService(QObject* parent = nullptr, const QUrl& endpoint = {});

    QUrl endpoint() const { return endpoint_; }

    void check(std::function<void(UpdateInfo)> done);
    // An empty cache folder means "updates" in the per-user cache location.
    void download(const UpdateInfo& info, std::function<void(qint64 received, qint64 total)> progress,
                  std::function<void(UpdateDownloadResult)> finished, const QString& cacheFolder);
    // Cancels the running download, if any: it finishes as cancelled and keeps nothing.
    void cancelDownload();
    bool isDownloading() const { return !downloadReply_.isNull(); }

private:
    // Posts the callback's call, so it never runs inside the starting call.
    void post(std::function<void()> call);

    QNetworkAccessManager* network_ = nullptr;
    QUrl endpoint_;
    QPointer<QNetworkReply> downloadReply_;
    std::function<void()> cancel_;
};

} // namespace orvane

#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

namespace orvane {

// The setting naming a PEM file of certificate authorities that every cloud connection trusts
// beside the system's: a team's own server with a certificate from the team's own authority.
inline constexpr char kCloudCaCertificateFileSetting[] = "cloud/caCertificateFile";

// The CA certificates of a PEM file, or why the file cannot serve (then `error` is set and
// nothing is taken).
struct CloudCaFile {
    QList<QSslCertificate> authorities;
    QString error;
};
CloudCaFile readCloudCaFile(const QString& path);

// From now on every cloud connection trusts the authorities of `path` too, and the setting names
// it; an empty path goes back to the system's authorities alone. The error text, empty on
// success; a refused file changes nothing.
QString useCloudCaCertificateFile(const QString& path);

// The file named by the setting (read once, at the first use of any of these), empty when none,
// and why it could not be loaded (empty when it was, or when none is set).
QString cloudCaCertificateFile();
QString cloudCaLoadError();
// Reads the setting again, as at the first use; why its file could not be loaded, empty when it
// was or none is set.
QString loadCloudCaSetting();

// The TLS configuration of every cloud connection: the default one, with the extra authorities
// added to the system's when there are any.
QSslConfiguration cloudSslConfiguration();

// Rises with every change of the trusted authorities. A network manager reuses an open
// connection, and the TLS configuration it was made with, for every later request to the same
// host: one made before the change must drop its connections first.
quint64 cloudTrustGeneration();

// Keeps the TLS errors of this manager's replies with each reply, for cloudTransportError.
void watchCloudTlsErrors(QNetworkAccessManager* manager);
// Why a reply failed on the way, as the user reads it: a certificate the program does not trust
// names the host and Qt's reasons; any other failure is said in the program's own words by its
// kind (refused, closed, not found, timed out...), Qt's text logged.
QString cloudTransportError(QNetworkReply* reply);
// "无法验证服务器 %1 的证书：%2": %1 the host (and port) of `url`, %2 Qt's descriptions of the
// errors, or `fallbackReason` when there are none.
QString untrustedCertificateText(const QUrl& url, const QList<QSslError>& errors, const QString& fallbackReason);

} // namespace orvane

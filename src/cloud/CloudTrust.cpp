/*
 * Keeps the process-wide set of extra certificate authorities and turns failed requests into text
 * for the user. The file name, its load error, its certificates and the TLS configuration built
 * from them share one state behind a mutex, filled from the settings when first needed. Changing
 * the file replaces these values together, drops the built configuration and raises a counter that
 * is read without the lock. Error reporting takes a separate path: TLS errors are stored on the
 * reply when they are signalled and read back once the request has failed.
 */
#include "cloud/CloudTrust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSslCertificateExtension>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <optional>

namespace orvane {

namespace {

// A file of authorities is a few kilobytes; anything this large is something else.
constexpr qint64 kCaFileLimit = 1024 * 1024;
// The reply property that keeps the TLS errors its manager reported.
constexpr char kTlsErrorsProperty[] = "orvaneCloudTlsErrors";

struct TrustState {
    QMutex mutex;
    bool loaded = false;
    QString file;
    QString loadError;
    QList<QSslCertificate> authorities;
    // Built at the first use after a change: the system's authorities are read only then, and off
    // the GUI thread as a rule.
    std::optional<QSslConfiguration> configuration;
};

// Atomic because cloudTrustGeneration reads it without the state's lock. The first load of the
// setting raises it too, from 0 to 1.
std::atomic<quint64> generation{0};

TrustState& trust()
{
    // A function-local static is built at the first call, and the language makes that safe when
    // several threads arrive at once.
    static TrustState state;
    return state;
}

// The caller holds the state's lock.
void trustFile(TrustState& state, const QString& file, CloudCaFile read)
{
    state.loaded = true;
    state.file = file;
    state.loadError = read.error;
    state.authorities = std::move(read.authorities);
    // A configuration built from the previous authorities must go in the same locked step, or
    // cloudSslConfiguration would keep returning it.
    state.configuration.reset();
    ++generation;
}

// The caller holds the state's lock.
void loadSetting(TrustState& state)
{
    // The flag is set after a failed load as well, so a file that cannot be read is not tried
    // again on every call; loadCloudCaSetting clears it to force another try.
    if (state.loaded)
        return;
    const QString file = QSettings().value(QLatin1String(kCloudCaCertificateFileSetting)).toString();
    trustFile(state, file, file.isEmpty() ? CloudCaFile{} : readCloudCaFile(file));
}

// Runs `read` on the state, loaded from the setting first if it was not yet, under its lock.
template <typename Read>
auto withTrust(Read read)
{
    TrustState& state = trust();
    QMutexLocker lock(&state.mutex);
    loadSetting(state);
    // The plain auto return type makes this a copy, finished before the lock is released, so
    // callers never hold a reference into the shared state.
    return read(state);
}

// The first basicConstraints extension decides, even when it says the certificate is no authority.
// Only a certificate without that extension is judged by being self-signed.
bool isAuthority(const QSslCertificate& certificate)
{
    if (certificate.isNull())
        return false;
    for (const QSslCertificateExtension& extension : certificate.extensions()) {
        if (extension.name() == QLatin1String("basicConstraints"))
            return extension.value().toMap().value(QStringLiteral("ca")).toBool();
    }
    // Old roots carry no extensions at all.
    return certificate.isSelfSigned();
}

// Several certificates of one chain can fail for the same reason, so each text is kept once, in
// the order first reported.
QStringList errorTexts(const QList<QSslError>& errors)
{
    QStringList texts;
    for (const QSslError& error : errors) {
        const QString text = error.errorString();
        if (!texts.contains(text))
            texts.push_back(text);
    }
    return texts;
}

QString untrustedText(const QUrl& url, const QStringList& reasons, const QString& fallbackReason)
{
    const QString host = url.host() + (url.port() >= 0 ? QLatin1Char(':') + QString::number(url.port()) : QString());
    return QStringLiteral("无法验证服务器 %1 的证书：%2")
        .arg(host, reasons.isEmpty() ? fallbackReason : reasons.join(QStringLiteral("; ")));
}

// Why a request got no answer, in the program's own words by the failure's kind: Qt's text (in the
// system's language, sometimes English) goes to the log only.
QString networkFailureText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("服务器拒绝了连接。");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("服务器关闭了连接。");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("找不到服务器。");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("服务请求超时。");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("请求已中止。");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("网络暂时不可用。");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("无法通过代理服务器连接。");
    default:
        return QStringLiteral("无法连接服务器，请检查网络。");
    }
}

} // namespace

CloudCaFile readCloudCaFile(const QString& path)
{
    const QString shown = QDir::toNativeSeparators(path);
    CloudCaFile result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("无法读取证书颁发机构文件 %1。").arg(shown);
        return result;
    }
    // Asking for one byte beyond the limit tells a full-size file from a larger one without
    // reading the rest: 1048576 bytes pass, 1048577 are refused.
    const QByteArray bytes = file.read(kCaFileLimit + 1);
    if (file.error() != QFileDevice::NoError) {
        result.error = QStringLiteral("无法读取证书颁发机构文件 %1。").arg(shown);
        return result;
    }
    if (bytes.size() > kCaFileLimit) {
        result.error = QStringLiteral("证书颁发机构文件 %1 过大（上限 1 MiB）。").arg(shown);
        return result;
    }
    // Certificates that are not authorities are skipped without an error, so a file mixing both
    // kinds still serves. It is refused only when no authority is left.
    for (const QSslCertificate& certificate : QSslCertificate::fromData(bytes, QSsl::Pem)) {
        if (isAuthority(certificate))
            result.authorities.push_back(certificate);
    }
    if (result.authorities.isEmpty())
        result.error = QStringLiteral("证书颁发机构文件 %1 中没有 PEM 格式的 CA 证书。").arg(shown);
    return result;
}

QString useCloudCaCertificateFile(const QString& path)
{
    CloudCaFile read;
    QString file;
    // The file is read before the lock is taken, so slow storage does not block other users of the
    // state, and a refusal returns before anything has changed. With an empty path both locals
    // stay empty, which clears the authorities.
    if (!path.isEmpty()) {
        read = readCloudCaFile(path);
        if (!read.error.isEmpty())
            return read.error;
        // The stored path is absolute so that it still names the same file when the program later
        // runs from another working directory.
        file = QFileInfo(path).absoluteFilePath();
    }
    TrustState& state = trust();
    QMutexLocker lock(&state.mutex);
    trustFile(state, file, std::move(read));
    QSettings settings;
    if (file.isEmpty())
        settings.remove(QLatin1String(kCloudCaCertificateFileSetting));
    else
        settings.setValue(QLatin1String(kCloudCaCertificateFileSetting), file);
    return {};
}

QString cloudCaCertificateFile()
{
    return withTrust([](const TrustState& state) { return state.file; });
}

QString cloudCaLoadError()
{
    return withTrust([](const TrustState& state) { return state.loadError; });
}

QString loadCloudCaSetting()
{
    TrustState& state = trust();
    QMutexLocker lock(&state.mutex);
    // Clearing the flag makes loadSetting read again. The generation rises even if the file is
    // unchanged, and if it can no longer be read its authorities are dropped.
    state.loaded = false;
    loadSetting(state);
    return state.loadError;
}

QSslConfiguration cloudSslConfiguration()
{
    return withTrust([](TrustState& state) {
        if (!state.configuration) {
            // Without extra authorities the default configuration is cached untouched, so Qt's own
            // handling of system roots stays in force.
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            if (!state.authorities.isEmpty()) {
                // A list of its own ends Qt's loading of system roots on demand: it holds them too.
                QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
                authorities += state.authorities;
                configuration.setCaCertificates(authorities);
            }
            state.configuration = configuration;
        }
        return *state.configuration;
    });
}

quint64 cloudTrustGeneration()
{
    // Does not load the setting. Read it before taking the configuration: a change in between then
    // shows as a newer generation next time instead of passing unnoticed.
    return generation.load();
}

void watchCloudTlsErrors(QNetworkAccessManager* manager)
{
    // The slot only records the errors and does not ignore them, so the handshake still fails. The
    // manager is also the context object, which ends the connection with it.
    QObject::connect(manager, &QNetworkAccessManager::sslErrors, manager,
                     [](QNetworkReply* reply, const QList<QSslError>& errors) {
                         reply->setProperty(kTlsErrorsProperty, errorTexts(errors));
                     });
}

QString cloudTransportError(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::SslHandshakeFailedError) {
        qWarning("Cloud request to %s failed (%d): %s", qUtf8Printable(reply->url().host()),
                 static_cast<int>(reply->error()), qUtf8Printable(reply->errorString()));
        return networkFailureText(reply->error());
    }
    // If the manager was not watched the property is missing and the list is empty, so Qt's error
    // string stands in as the reason.
    return untrustedText(reply->url(), reply->property(kTlsErrorsProperty).toStringList(), reply->errorString());
}

QString untrustedCertificateText(const QUrl& url, const QList<QSslError>& errors, const QString& fallbackReason)
{
    return untrustedText(url, errorTexts(errors), fallbackReason);
}

} // namespace orvane

#include "cloud/CloudClient.h"

#include "cloud/CloudRequest.h"
#include "cloud/OnlinePermissions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <mutex>

namespace orvane {

namespace {

constexpr int kRequestTimeoutMs = 30'000;

CloudResponse failure(int status, const QString& error)
{
    CloudResponse response;
    response.status = status;
    response.error = error;
    return response;
}

bool acceptedRequestPath(const QString& path)
{
    return path.startsWith(QLatin1String("/api/v1/")) && !path.contains(QLatin1String(".."))
        && !path.contains(QLatin1String("://")) && !path.contains(QLatin1Char('#'));
}

bool isJsonBodyMethod(const QByteArray& method)
{
    return method == "POST" || method == "PATCH" || method == "PUT" || method == "DELETE";
}

int remainingMs(const QDeadlineTimer& deadline)
{
    return static_cast<int>(deadline.remainingTime());
}

void watchForQuit()
{
    static std::once_flag once;
    if (QCoreApplication* application = QCoreApplication::instance()) {
        std::call_once(once, [application] {
            QObject::connect(application, &QCoreApplication::aboutToQuit, application,
                             [] { setCloudShuttingDown(true); });
        });
    }
}

} // namespace

CloudClient::NetworkPool::~NetworkPool()
{
    for (const QPointer<QNetworkAccessManager>& manager : std::as_const(managers_)) {
        if (manager)
            manager->deleteLater();
    }
}

QNetworkAccessManager* CloudClient::NetworkPool::managerForCurrentThread()
{
    QMutexLocker lock(&mutex_);
    managers_.removeIf([](const QPointer<QNetworkAccessManager>& manager) { return manager.isNull(); });
    QThread* thread = QThread::currentThread();
    for (const QPointer<QNetworkAccessManager>& manager : std::as_const(managers_)) {
        if (manager->thread() == thread)
            return manager.data();
    }
    auto* manager = new QNetworkAccessManager;
    QObject::connect(thread, &QThread::finished, manager, &QObject::deleteLater);
    managers_.push_back(manager);
    return manager;
}

CloudClient::CloudClient(const QString& baseUrl, std::shared_ptr<CloudSessionStore> store, QObject* parent)
    : QObject(parent), store_(std::move(store)), pool_(std::make_shared<NetworkPool>())
{
    baseUrl_ = acceptedCloudBaseUrl(baseUrl);
    if (baseUrl_.isEmpty())
        baseUrl_ = acceptedCloudBaseUrl(cloudServiceUrl());
    if (baseUrl_.isEmpty())
        baseUrl_ = acceptedCloudBaseUrl(QLatin1String(kDefaultCloudServiceUrl));
    watchForQuit();
}

CloudClient::~CloudClient()
{
    QMutexLocker lock(&requestMutex_);
    clearSession(false);
}

bool CloudClient::isLoggedIn() const
{
    const std::shared_ptr<const SessionSnapshot> current = snapshot();
    return current && !current->accessToken.isEmpty();
}

CloudAccount CloudClient::account() const
{
    const std::shared_ptr<const SessionSnapshot> current = snapshot();
    return current ? current->account : CloudAccount{};
}

CloudResponse CloudClient::request(const QByteArray& method, const QString& path, const QJsonObject& body)
{
    QMutexLocker lock(&requestMutex_);
    CloudResponse response = sendRequest(method.toUpper(), path, body, true, true, kRequestTimeoutMs);
    response.data = applyOnlinePermissions(response.data, account_.onlinePermissions);
    return response;
}

CloudResponse CloudClient::sendRequest(const QByteArray& method, const QString& path, const QJsonObject& body,
                                       bool authorized, bool allowRefresh, int timeoutMs)
{
    if (!acceptedRequestPath(path))
        return failure(0, QStringLiteral("无效的云端接口路径。"));
    const QUrl url(baseUrl_.toString() + path, QUrl::StrictMode);
    if (!url.isValid() || url.host() != baseUrl_.host())
        return failure(0, QStringLiteral("无效的云端接口地址。"));
    if (method != "GET" && !isJsonBodyMethod(method))
        return failure(0, QStringLiteral("不支持的请求方法。"));

    QNetworkAccessManager* manager = pool_->managerForCurrentThread();
    QNetworkRequest request = buildCloudRequest(url, authorized ? accessToken_ : QString(), "application/json");
    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = manager->get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
        reply = manager->sendCustomRequest(request, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    const QDeadlineTimer deadline(timeoutMs);
    const ReplyReadResult read = readCloudReply(reply, timeoutMs);

    if (read.status == 401 && authorized && allowRefresh && !refreshToken_.isEmpty()) {
        if (deadline.hasExpired())
            return failure(0, QStringLiteral("服务请求超时。"));
        const CloudResponse refreshed = refreshTokens(remainingMs(deadline));
        if (!refreshed.isSuccess())
            return refreshed;
        if (deadline.hasExpired())
            return failure(0, QStringLiteral("服务请求超时。"));
        return sendRequest(method, path, body, authorized, false, remainingMs(deadline));
    }
    if (authorized && (read.status == 401 || (read.status == 403 && path == QLatin1String("/api/v1/auth/me/"))))
        clearSession(true);
    return toCloudResponse(read);
}

CloudResponse CloudClient::refreshTokens(int timeoutMs)
{
    if (refreshToken_.isEmpty())
        return failure(0, QStringLiteral("请先登录。"));
    CloudResponse response = sendRequest("POST", QStringLiteral("/api/v1/auth/refresh/"),
                                         QJsonObject{{QStringLiteral("refresh_token"), refreshToken_}}, false, false,
                                         timeoutMs);
    if (!response.isSuccess()) {
        const bool refused = response.status == 401 || response.status == 403
            || (response.status >= 200 && response.status <= 299);
        clearSession(refused);
        return response;
    }
    const QString access = response.data.value(QLatin1String("access_token")).toString();
    const QString refresh = response.data.value(QLatin1String("refresh_token")).toString();
    if (access.isEmpty() || refresh.isEmpty()) {
        clearSession(true);
        return failure(0, QStringLiteral("服务未返回完整的轮换令牌。"));
    }
    accessToken_ = access;
    refreshToken_ = refresh;
    publishSnapshot();
    saveRememberedLogin();
    return response;
}

void CloudClient::applyAccountJson(const QJsonObject& account)
{
    const QJsonObject previousPermissions = account_.onlinePermissions;
    account_ = CloudAccount::fromJson(account);
    rememberedAccountId_.store(account_.id);
    const qint64 previousId = accountId_.exchange(account_.id);
    publishSnapshot();
    if (previousId != account_.id)
        Q_EMIT sessionChanged();
    if (previousPermissions != account_.onlinePermissions)
        Q_EMIT onlinePermissionsChanged();
}

void CloudClient::clearSession(bool forget)
{
    if (forget) {
        rememberedAccountId_.store(0);
        forgetRememberedLogin();
    }
    accessToken_.clear();
    refreshToken_.clear();
    account_ = CloudAccount{};
    accountId_.store(0);
    ++sessionEpoch_;
    publishSnapshot();
    Q_EMIT sessionChanged();
}

void CloudClient::publishSnapshot()
{
    if (accessToken_.isEmpty() || accountId_.load() < 1) {
        snapshot_.store(nullptr);
        return;
    }
    snapshot_.store(std::make_shared<const SessionSnapshot>(SessionSnapshot{accessToken_, account_, sessionEpoch_.load()}));
}

void CloudClient::saveRememberedLogin() {}

void CloudClient::forgetRememberedLogin() {}

QUrl CloudClient::resolveServiceUrl(const QString& address) const
{
    const QString decoded = QUrl::fromPercentEncoding(address.toUtf8());
    const QUrl relative(address, QUrl::StrictMode);
    const bool plainPath = address.startsWith(QLatin1Char('/')) && !address.startsWith(QLatin1String("//"))
        && relative.isValid() && relative.isRelative() && relative.host().isEmpty()
        && !decoded.startsWith(QLatin1String("//")) && !decoded.contains(QLatin1Char('\\'))
        && !decoded.contains(QLatin1String("..")) && !decoded.contains(QChar(0))
        && !decoded.contains(QLatin1Char('\r')) && !decoded.contains(QLatin1Char('\n'));
    if (!plainPath)
        return {};
    const QUrl resolved = baseUrl_.resolved(relative);
    const bool sameService = resolved.host() == baseUrl_.host() && resolved.port(-1) == baseUrl_.port(-1)
        && resolved.scheme() == baseUrl_.scheme() && resolved.userInfo().isEmpty();
    return sameService ? resolved : QUrl();
}

} // namespace orvane

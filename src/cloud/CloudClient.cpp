/*
 * Keeps the session with the service and sends JSON requests, renewing a lapsed access token on
 * the way. In a client in use the session fields change under requestMutex_, and publishSnapshot()
 * then puts out an immutable copy that can be read without that lock. Ordinary calls run one after
 * the other through sendRequest(); sessionBoundRequest() works from the snapshot beside them and
 * takes the lock only to renew. clearSession() ends a session and raises its epoch, by which
 * earlier work sees that it is stale. Worker clones share the pool of network managers.
 */
#include "cloud/CloudClient.h"

#include "cloud/CloudRequest.h"
#include "cloud/CloudSessionStore.h"
#include "cloud/CloudTrust.h"
#include "cloud/OnlinePermissions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <algorithm>
#include <mutex>

namespace orvane {

namespace {

constexpr int kRequestTimeoutMs = 30'000;
// Short, because logout() sends this farewell while holding the request lock and the user waits
// for it.
constexpr int kClosingPresenceTimeoutMs = 1'500;
// Bounds for the time a caller of sessionBoundRequest() asks for: 0 becomes 100 ms and 60000
// becomes 10000 ms.
constexpr int kSessionBoundMinimumMs = 100;
constexpr int kSessionBoundMaximumMs = 10'000;
// How long a session-bound request that met a lapsed token waits for the request lock at a time
// before it looks again whether another call has renewed the token meanwhile.
constexpr int kRefreshLockSliceMs = 50;
// The trusted authorities a network manager's connections were made with (cloudTrustGeneration).
constexpr char kTrustGenerationProperty[] = "orvaneCloudTrustGeneration";

// Status 0 marks a failure found on this side, without an answer from the service. The one other
// status passed here is 409, for a session that is no longer the caller's.
CloudResponse failure(int status, const QString& error)
{
    CloudResponse response;
    response.status = status;
    response.error = error;
    return response;
}

// Whether a percent-decoded path steps up, or holds what a server may read as a separator or an
// end of line.
bool holdsPathTrick(const QString& decoded)
{
    return decoded.contains(QLatin1String("..")) || decoded.contains(QLatin1Char('\\'))
        || decoded.contains(QChar(0)) || decoded.contains(QLatin1Char('\r')) || decoded.contains(QLatin1Char('\n'));
}

// Steps up are looked for in the path only, also percent-encoded ones: the query carries texts the
// user typed (percent-encoded by the caller, so never a raw "://" or "#") and goes out as typed.
bool acceptedRequestPath(const QString& path)
{
    // A path such as "/api/v1/%2e%2e/x" is refused, since it decodes to one with "..", while
    // "/api/v1/x/?q=a..b" passes because its dots are in the query.
    const QString route = path.section(QLatin1Char('?'), 0, 0);
    return route.startsWith(QLatin1String("/api/v1/")) && !holdsPathTrick(QUrl::fromPercentEncoding(route.toUtf8()))
        && !path.contains(QLatin1String("://")) && !path.contains(QLatin1Char('#'));
}

// The comparison is case-sensitive, so request() turns its method into upper case first.
bool isJsonBodyMethod(const QByteArray& method)
{
    return method == "POST" || method == "PATCH" || method == "PUT" || method == "DELETE";
}

// An expired deadline gives 0, not a negative number. The deadlines here are made from finite
// timeouts, so the -1 of an endless one does not occur.
int remainingMs(const QDeadlineTimer& deadline)
{
    return static_cast<int>(deadline.remainingTime());
}

bool is2xx(int status)
{
    return status >= 200 && status <= 299;
}

// Whether a failed answer means the stored credentials are no good (rather than that the
// service could not be reached): only then is the remembered login forgotten.
bool refusesCredentials(const CloudResponse& response)
{
    // Callers ask this about failed answers only, so a 2xx here is an answer that came but could
    // not be used. A status of 0, 429 or 503 keeps the remembered login.
    return response.status == 401 || response.status == 403 || is2xx(response.status);
}

const QString& sessionChangedText()
{
    static const QString text = QStringLiteral("账号会话已改变。");
    return text;
}

void watchForQuit()
{
    static std::once_flag once;
    // Tested outside call_once, so a client made before the application object does not use up the
    // one chance. With several clients the signal is still connected only once.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        std::call_once(once, [application] {
            QObject::connect(application, &QCoreApplication::aboutToQuit, application,
                             [] { setCloudShuttingDown(true); });
        });
    }
}

} // namespace

// The pool is shared with the worker clones, so this runs on whichever thread lets go of the last
// client. Managers already deleted with their threads show up as null pointers.
CloudClient::NetworkPool::~NetworkPool()
{
    QThread* thread = QThread::currentThread();
    for (const QPointer<QNetworkAccessManager>& manager : std::as_const(managers_)) {
        if (!manager)
            continue;
        // This thread's manager goes at once: after the last event loop (the end of the program or
        // of a test) a deferred deletion never runs, and the manager's own network thread would
        // still be running while the application and the statics are torn down.
        if (manager->thread() == thread)
            delete manager.data();
        else
            manager->deleteLater();
    }
}

// A QNetworkAccessManager may be used only on the thread it lives in, so each thread gets its own
// and keeps it for later requests. The lock guards the list, not the managers.
QNetworkAccessManager* CloudClient::NetworkPool::managerForCurrentThread()
{
    QMutexLocker lock(&mutex_);
    // Managers go when their threads finish. Dropping the null entries first lets the loop below
    // use each pointer without testing it.
    managers_.removeIf([](const QPointer<QNetworkAccessManager>& manager) { return manager.isNull(); });
    QThread* thread = QThread::currentThread();
    const QVariant trust = cloudTrustGeneration();
    for (const QPointer<QNetworkAccessManager>& manager : std::as_const(managers_)) {
        if (manager->thread() != thread)
            continue;
        // Its open connections keep the authorities they were made with.
        if (manager->property(kTrustGenerationProperty) != trust) {
            manager->clearConnectionCache();
            manager->setProperty(kTrustGenerationProperty, trust);
        }
        return manager.data();
    }
    // Has no parent: it is deleted when its thread finishes or when the pool goes, whichever comes
    // first, and the QPointer in the list notices.
    auto* manager = new QNetworkAccessManager;
    QObject::connect(thread, &QThread::finished, manager, &QObject::deleteLater);
    watchCloudTlsErrors(manager);
    manager->setProperty(kTrustGenerationProperty, trust);
    managers_.push_back(manager);
    return manager;
}

// The version is percent-encoded because it may hold characters with a meaning in a query: "1.0+2"
// goes out as "1.0%2B2".
QString cloudClientQuery()
{
    return QStringLiteral("client=orvane-qt&version=")
        + QString::fromLatin1(QUrl::toPercentEncoding(QCoreApplication::applicationVersion()));
}

CloudClient::CloudClient(const QString& baseUrl, std::shared_ptr<CloudSessionStore> store, QObject* parent)
    : QObject(parent), store_(std::move(store)), pool_(std::make_shared<NetworkPool>())
{
    // An address that is not accepted comes back empty, so the given one, the configured one and
    // the built-in default are tried in this order.
    baseUrl_ = acceptedCloudBaseUrl(baseUrl);
    if (baseUrl_.isEmpty())
        baseUrl_ = acceptedCloudBaseUrl(cloudServiceUrl());
    if (baseUrl_.isEmpty())
        baseUrl_ = acceptedCloudBaseUrl(QLatin1String(kDefaultCloudServiceUrl));
    // The store may be null, as in worker clones; then there is no preference to read and nothing
    // is ever saved.
    rememberLogin_ = store_ ? store_->loadRememberPreference() : true;
    watchForQuit();
}

QUrl CloudClient::baseUrl() const
{
    // The address has a lock of its own, so reading it does not wait for a request that holds
    // requestMutex_.
    QMutexLocker lock(&baseMutex_);
    return baseUrl_;
}

// Returns an empty string on success, else the text to show. It takes the request lock, so a
// running request finishes with the old address first.
QString CloudClient::setServiceAddress(const QString& address)
{
    const QString problem = cloudBaseUrlProblem(address);
    if (!problem.isEmpty())
        return problem;
    const QUrl url = acceptedCloudBaseUrl(address);
    QMutexLocker lock(&requestMutex_);
    // The same address again changes nothing, even when signed in; the account dialog calls this
    // before each of its requests.
    if (url == baseUrl())
        return {};
    if (!accessToken_.isEmpty() || !refreshToken_.isEmpty())
        return QStringLiteral("请先退出登录，再更换服务器地址。");
    {
        QMutexLocker baseLock(&baseMutex_);
        baseUrl_ = url;
    }
    // Whatever was started for the former service is stale now. Its remembered login stays: it
    // names its own service, and a start-up with another one forgets it unsent.
    clearSession(false);
    return {};
}

CloudClient::~CloudClient()
{
    // Waits for a call that still holds the lock. The stored login is kept, so the next start can
    // restore it.
    QMutexLocker lock(&requestMutex_);
    clearSession(false);
}

// Reads the snapshot, so it does not wait for a request. It stays false during a start-up sign-in
// until the account is known, even though tokens are already held.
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

bool CloudClient::rememberLogin()
{
    QMutexLocker lock(&requestMutex_);
    return rememberLogin_;
}

QString CloudClient::lastStoreError()
{
    QMutexLocker lock(&requestMutex_);
    return lastStoreError_;
}

// Signs out, asks for tokens without authorization, checks the answer and only then fills the
// session. Calling it with a session open therefore ends that session, whether or not the new
// sign-in succeeds.
CloudResponse CloudClient::login(const QString& identifier, const QString& password)
{
    const QString account = identifier.trimmed();
    if (account.isEmpty() || password.isEmpty())
        return failure(0, QStringLiteral("请输入账号和密码。"));
    QMutexLocker lock(&requestMutex_);
    // Every attempt starts signed out and without a remembered login.
    clearSession(true);
    const CloudResponse response = sendRequest("POST", QStringLiteral("/api/v1/auth/login/"),
                                               QJsonObject{{QStringLiteral("identifier"), account},
                                                           {QStringLiteral("password"), password},
                                                           {QStringLiteral("client_name"), QStringLiteral("Orvane")}},
                                               false, false, kRequestTimeoutMs);
    if (!response.isSuccess())
        return response;
    const QString access = response.data.value(QLatin1String("access_token")).toString();
    const QString refresh = response.data.value(QLatin1String("refresh_token")).toString();
    const QJsonValue user = response.data.value(QLatin1String("user"));
    // Without the refresh token the session could not outlive its first access token, so half an
    // answer counts as a failure. No field has been set yet, so there is nothing to undo.
    if (access.isEmpty() || refresh.isEmpty() || !user.isObject())
        return failure(0, QStringLiteral("登录响应缺少令牌或账号资料。"));
    // The tokens go in before the account, because applyAccountJson() publishes the snapshot,
    // which needs an access token as well as an account id.
    accessToken_ = access;
    refreshToken_ = refresh;
    applyAccountJson(user.toObject());
    // An id below 1 means signed out in the rest of this class, so such an account cannot carry a
    // session.
    if (account_.id < 1 || account_.username.isEmpty()) {
        clearSession(true);
        return failure(0, QStringLiteral("登录响应的账号资料无效。"));
    }
    // A failure to save does not fail the login; the store reports it in lastStoreError_, which
    // the dialog reads afterwards.
    saveRememberedLogin();
    return response;
}

// Sends no token and leaves the session alone: a new account is not signed in by this.
// accept_management is always true, so the caller must have obtained that consent.
CloudResponse CloudClient::registerAccount(const QString& username, const QString& email, const QString& password,
                                           const QString& invitationCode)
{
    const QString name = username.trimmed();
    const QString mail = email.trimmed();
    if (name.isEmpty() || mail.isEmpty() || password.isEmpty())
        return failure(0, QStringLiteral("请填写账号、邮箱和密码。"));
    QMutexLocker lock(&requestMutex_);
    return sendRequest("POST", QStringLiteral("/api/v1/auth/register/"),
                       QJsonObject{{QStringLiteral("username"), name},
                                   {QStringLiteral("email"), mail},
                                   {QStringLiteral("password"), password},
                                   {QStringLiteral("invitation_code"), invitationCode.trimmed()},
                                   {QStringLiteral("accept_management"), true}},
                       false, false, kRequestTimeoutMs);
}

// Turns the remembered refresh token into a session: load it, renew the tokens, fetch the account.
// When there is nothing to restore it answers 204 without an error, which is not a failure.
CloudResponse CloudClient::restoreSession()
{
    QMutexLocker lock(&requestMutex_);
    CloudResponse nothing;
    nothing.status = 204;
    if (!store_ || !rememberLogin_ || !refreshToken_.isEmpty())
        return nothing;
    RememberedLogin remembered;
    QString error;
    // An empty error means that nothing is stored; a text means that a stored login exists but
    // could not be read, and only this sets storedLoginUnreadable.
    if (!store_->load(&remembered, &error)) {
        lastStoreError_ = error;
        nothing.error = error;
        nothing.storedLoginUnreadable = !error.isEmpty();
        return nothing;
    }
    lastStoreError_.clear();
    // A token goes only to the service that issued it, so a login remembered for another address
    // is forgotten instead of sent.
    if (remembered.baseUrl != baseUrl().toString()) {
        clearSession(true);
        return failure(0, QStringLiteral("登录记忆的服务地址已改变，请重新登录。"));
    }
    // refreshTokens() saves the new refresh token before the account has been fetched, while
    // accountId_ is still 0; saveRememberedLogin() then falls back on this id.
    rememberedAccountId_.store(remembered.accountId);
    refreshToken_ = remembered.refreshToken;
    const CloudResponse refreshed = refreshTokens(kRequestTimeoutMs);
    if (!refreshed.isSuccess())
        return refreshed;
    // No second renewal is allowed, as the access token is brand new. If the service cannot be
    // reached, the session is dropped but the remembered login stays for the next start.
    const CloudResponse me = sendRequest("GET", QStringLiteral("/api/v1/auth/me/"), {}, true, false, kRequestTimeoutMs);
    if (me.isSuccess()) {
        applyAccountJson(me.data);
        if (account_.id < 1 || account_.username.isEmpty()) {
            clearSession(true);
            return failure(0, QStringLiteral("账号资料无效，请重新登录。"));
        }
        return me;
    }
    // 401 and 403 have signed out (and forgotten) in the request core already.
    if (me.status != 401 && me.status != 403)
        clearSession(refusesCredentials(me));
    return me;
}

CloudResponse CloudClient::fetchCurrentUser()
{
    QMutexLocker lock(&requestMutex_);
    // Asks for the refresh token, not the access token, so a worker clone, which holds none, is
    // turned away here.
    if (refreshToken_.isEmpty())
        return failure(0, QStringLiteral("请先登录。"));
    const CloudResponse me = sendRequest("GET", QStringLiteral("/api/v1/auth/me/"), {}, true, true, kRequestTimeoutMs);
    if (me.isSuccess())
        applyAccountJson(me.data);
    return me;
}

CloudResponse CloudClient::logout()
{
    // presenceMutex_ is taken before requestMutex_; code that needs both must keep this order, or
    // two threads could wait for each other.
    QMutexLocker presenceLock(&presenceMutex_);
    QMutexLocker lock(&requestMutex_);
    // The stored login goes before the network is touched, so it is gone even if the service does
    // not answer.
    if (store_)
        store_->clear(&lastStoreError_);
    CloudResponse response;
    response.status = 204;
    if (!refreshToken_.isEmpty()) {
        // The result is ignored on purpose: a farewell that fails must not hold up the sign-out
        // itself.
        sendRequest("POST", QStringLiteral("/api/v1/auth/presence/"),
                    QJsonObject{{QStringLiteral("client"), QStringLiteral("orvane-qt")},
                                {QStringLiteral("state"), QStringLiteral("closed")}},
                    true, true, kClosingPresenceTimeoutMs);
        response = sendRequest("POST", QStringLiteral("/api/v1/auth/logout/"), QJsonObject{}, true, true,
                               kRequestTimeoutMs);
    }
    // Local sign-out happens whatever the service said, so a failed response still leaves the
    // client signed out.
    clearSession(true);
    if (response.isSuccess() && !lastStoreError_.isEmpty())
        response.error = lastStoreError_;
    return response;
}

// The preference is stored first, and the switch in memory changes only if that worked, so the two
// do not drift apart. Switching it on with a session open saves the login at once, and an error
// from that is what the last line returns.
QString CloudClient::setRememberLogin(bool remember)
{
    QMutexLocker lock(&requestMutex_);
    if (store_) {
        QString error;
        if (!store_->setRememberPreference(remember, &error)) {
            lastStoreError_ = error;
            return error;
        }
        lastStoreError_.clear();
    }
    rememberLogin_ = remember;
    if (remember && !refreshToken_.isEmpty())
        saveRememberedLogin();
    return lastStoreError_;
}

CloudResponse CloudClient::request(const QByteArray& method, const QString& path, const QJsonObject& body)
{
    QMutexLocker lock(&requestMutex_);
    CloudResponse response = sendRequest(method.toUpper(), path, body, true, true, kRequestTimeoutMs);
    // Uses the account as it is after the request: if the answer ended the session, its
    // permissions are empty by now.
    response.data = applyOnlinePermissions(response.data, account_.onlinePermissions);
    return response;
}

// The caller must hold requestMutex_, since this reads the tokens and may replace or clear them.
// Paths, addresses and methods that are not accepted fail with status 0 before anything is sent.
CloudResponse CloudClient::sendRequest(const QByteArray& method, const QString& path, const QJsonObject& body,
                                       bool authorized, bool allowRefresh, int timeoutMs)
{
    if (!acceptedRequestPath(path))
        return failure(0, QStringLiteral("无效的云端接口路径。"));
    const QUrl base = baseUrl();
    const QUrl url(base.toString() + path, QUrl::StrictMode);
    // Checked on the joined address too, so no path can turn the request to another host.
    if (!url.isValid() || url.host() != base.host())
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
    // One deadline covers the request, the renewal and the repeat. Of 30 s, a first answer after
    // 12 leaves 18 for the renewal; if that takes 5, the repeat has 13.
    const QDeadlineTimer deadline(timeoutMs);
    const ReplyReadResult read = readCloudReply(reply, timeoutMs);

    // The repeat passes allowRefresh as false, so there is one renewal at most. refreshTokens()
    // itself sends without authorization and cannot come back in here.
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
    // A refusal says something about the session only when one was sent: signed out, there is
    // nothing to end, and the epoch of the (absent) session stays as it is.
    const bool sentSession = authorized && !accessToken_.isEmpty();
    // A 403 from the account's own path speaks about the account and ends the session; from
    // another path it only denies that one request.
    if (sentSession && (read.status == 401 || (read.status == 403 && path == QLatin1String("/api/v1/auth/me/"))))
        clearSession(true);
    return toCloudResponse(read);
}

// Needs requestMutex_ held by the caller. Each success replaces both tokens, so the old refresh
// token must not be used or saved afterwards.
CloudResponse CloudClient::refreshTokens(int timeoutMs)
{
    if (refreshToken_.isEmpty())
        return failure(0, QStringLiteral("请先登录。"));
    CloudResponse response = sendRequest("POST", QStringLiteral("/api/v1/auth/refresh/"),
                                         QJsonObject{{QStringLiteral("refresh_token"), refreshToken_}}, false, false,
                                         timeoutMs);
    if (!response.isSuccess()) {
        // A renewal the service did not answer (no network, a time-out, a fault or a limit of its
        // own) refused nothing: a signed-in session goes on and renews at its next lapsed token.
        // Before the account is known (the start-up sign-in) there is no session to keep.
        if (refusesCredentials(response) || accountId_.load() < 1)
            clearSession(refusesCredentials(response));
        return response;
    }
    const QString access = response.data.value(QLatin1String("access_token")).toString();
    const QString refresh = response.data.value(QLatin1String("refresh_token")).toString();
    // Without a new pair the session could not be renewed again, so it ends here and the stored
    // login goes with it.
    if (access.isEmpty() || refresh.isEmpty()) {
        clearSession(true);
        return failure(0, QStringLiteral("服务未返回完整的轮换令牌。"));
    }
    accessToken_ = access;
    refreshToken_ = refresh;
    // Session-bound requests waiting for a renewal watch the snapshot and go on as soon as the new
    // token appears in it. During a start-up sign-in there is no account yet, so nothing is
    // published.
    publishSnapshot();
    saveRememberedLogin();
    return response;
}

// All state is set before a signal goes out, so receivers see the new account. Fetching the same
// user again raises only onlinePermissionsChanged(), and only if the permissions differ. The
// callers still hold requestMutex_ while the signals are emitted.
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

// With `forget` the stored login is removed too; without it only the session in memory ends, as
// for a change of address or the end of the program.
void CloudClient::clearSession(bool forget)
{
    if (forget) {
        rememberedAccountId_.store(0);
        if (store_)
            store_->clear(&lastStoreError_);
    }
    accessToken_.clear();
    refreshToken_.clear();
    account_ = CloudAccount{};
    accountId_.store(0);
    // Raised on each clear, so signing in again with the same account does not revive old work: a
    // request bound to epoch 4 gets 409 once the epoch is 5.
    ++sessionEpoch_;
    // Retry keys belong to the session that made them.
    pendingUploadFingerprint_.clear();
    pendingUploadKey_.clear();
    {
        // The retry keys have a lock of their own, held just for the clearing and released before
        // the signal.
        QMutexLocker keys(&uploadKeyMutex_);
        retryKeys_.clear();
    }
    publishSnapshot();
    Q_EMIT sessionChanged();
}

// Replaces the snapshot as a whole, so a reader cannot get the token of one session with the
// account of another. Without a token or a valid account id it publishes null, which readers take
// as signed out.
void CloudClient::publishSnapshot()
{
    if (accessToken_.isEmpty() || accountId_.load() < 1) {
        snapshot_.store(nullptr);
        return;
    }
    snapshot_.store(std::make_shared<const SessionSnapshot>(
        SessionSnapshot{accessToken_, account_, sessionEpoch_.load(), baseUrl()}));
}

void CloudClient::saveRememberedLogin()
{
    if (!store_ || !rememberLogin_ || refreshToken_.isEmpty())
        return;
    const qint64 id = accountId_.load();
    store_->save(RememberedLogin{baseUrl().toString(), refreshToken_, id >= 1 ? id : rememberedAccountId_.load()},
                 &lastStoreError_);
}

// Sends a request for the session the caller started with and answers 409 if that session is over.
// An accountId below 1 means bound to no session, and then the epoch is not looked at. The first
// try takes no request lock, so it can run beside a long ordinary request.
CloudResponse CloudClient::sessionBoundRequest(const QByteArray& method, const QString& path, const QJsonObject& body,
                                               qint64 accountId, quint64 sessionEpoch, int timeoutMs,
                                               bool allowRefresh, bool anonymous)
{
    const bool bound = accountId >= 1;
    const auto stillCurrent = [&](const std::shared_ptr<const SessionSnapshot>& current) {
        return !bound || (current && current->account.id == accountId && current->epoch == sessionEpoch);
    };
    std::shared_ptr<const SessionSnapshot> current = snapshot();
    if (!stillCurrent(current))
        return failure(409, sessionChangedText());
    // An anonymous request carries no token, so a 401 for it is returned as it is, without a
    // renewal.
    const QString token = anonymous || !current ? QString() : current->accessToken;
    // A session's token goes only to the service that issued it, whatever the address is by now.
    const QUrl base = current ? current->baseUrl : baseUrl();
    const QDeadlineTimer deadline(std::clamp(timeoutMs, kSessionBoundMinimumMs, kSessionBoundMaximumMs));
    const CloudResponse first = sendSessionBound(base, method, path, body, token, deadline);
    if (!allowRefresh || first.status != 401 || token.isEmpty())
        return first;

    // A lapsed token is no answer yet: the request goes again with the renewed one, whichever call
    // renews it. The caller hears 401 only when the renewal is refused or the renewed token is
    // refused too, never because another call was still renewing (a busy machine, a long request
    // holding the lock).
    for (;;) {
        current = snapshot();
        if (!stillCurrent(current))
            return failure(409, sessionChangedText());
        if (current && current->accessToken != token)
            break; // renewed meanwhile: only the retry is left
        if (deadline.hasExpired())
            return failure(0, QStringLiteral("服务请求超时。"));
        // Waits in short slices, so that a token renewed by the lock's holder is noticed while
        // that call is still busy.
        if (!requestMutex_.tryLock(std::min(remainingMs(deadline), kRefreshLockSliceMs)))
            continue;
        // tryLock() has already taken the mutex; adopting it releases it on every way out of this
        // block, the returns as well as the break.
        const std::unique_lock lock(requestMutex_, std::adopt_lock);
        // The session may have ended between the look at the snapshot and getting the lock, so the
        // epoch is compared once more before a token is renewed.
        if (bound && sessionEpoch_.load() != sessionEpoch)
            return failure(409, sessionChangedText());
        // If the tokens differ, another call renewed just before the lock was free, and a second
        // renewal would be needless.
        if (token == accessToken_) {
            // A worker's clone holds no refresh token: nothing here can renew it.
            if (refreshToken_.isEmpty())
                return first;
            const CloudResponse refreshed = refreshTokens(std::max(1, remainingMs(deadline)));
            if (!refreshed.isSuccess())
                return refreshed;
        }
        current = snapshot();
        break;
    }
    if (deadline.hasExpired())
        return failure(0, QStringLiteral("服务请求超时。"));
    // Checked again after the renewal or the wait, so the repeat cannot go out under a session
    // that began meanwhile.
    if (!stillCurrent(current))
        return failure(409, sessionChangedText());
    // Only an unbound request gets this far without a session; it is repeated without a token.
    if (!current)
        return sendSessionBound(baseUrl(), method, path, body, QString(), deadline);
    return sendSessionBound(current->baseUrl, method, path, body, current->accessToken, deadline);
}

// Uses only its arguments and the pool, no session fields, so it needs no request lock. Unlike
// sendRequest() it does not end the session on a 401; the caller decides what that means.
CloudResponse CloudClient::sendSessionBound(const QUrl& base, const QByteArray& method, const QString& path,
                                            const QJsonObject& body, const QString& token,
                                            const QDeadlineTimer& deadline)
{
    if (deadline.hasExpired())
        return failure(0, QStringLiteral("服务请求超时。"));
    QNetworkAccessManager* manager = pool_->managerForCurrentThread();
    QNetworkRequest request =
        buildCloudRequest(QUrl(base.toString() + path, QUrl::StrictMode), token, "application/json");
    request.setRawHeader("Cache-Control", "no-cache");
    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = manager->get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        reply = method == "POST" ? manager->post(request, json) : manager->sendCustomRequest(request, method, json);
    }
    return toCloudResponse(readCloudReply(reply, std::max(1, remainingMs(deadline))));
}

// Makes a client for another thread from the current snapshot. It has the access token but neither
// the refresh token nor a store, so it can send requests but not renew the session or touch the
// remembered login.
std::shared_ptr<CloudClient> CloudClient::cloneForWorker() const
{
    const std::shared_ptr<const SessionSnapshot> current = snapshot();
    auto clone = std::make_shared<CloudClient>((current ? current->baseUrl : baseUrl()).toString(), nullptr);
    clone->pool_ = pool_;
    clone->rememberLogin_ = false;
    if (current) {
        clone->accessToken_ = current->accessToken;
        clone->account_ = current->account;
        clone->accountId_.store(current->account.id);
        clone->rememberedAccountId_.store(current->account.id);
        // Taken over so that a request bound to this account and epoch also passes the session
        // check inside the clone.
        clone->sessionEpoch_.store(current->epoch);
        clone->publishSnapshot();
    }
    // Leaves the clone without a thread, so the thread that takes it up can move it to itself; Qt
    // otherwise lets only the owning thread move an object.
    clone->moveToThread(nullptr);
    return clone;
}

// Accepts only a path on this service and returns an empty URL for the rest. "/media/a.png" is
// resolved against the base address, while "//other/a.png" is refused because it names a host, as
// is "/%2Fother", which decodes to the same form.
QUrl CloudClient::resolveServiceUrl(const QString& address) const
{
    const QString decoded = QUrl::fromPercentEncoding(address.toUtf8());
    const QUrl relative(address, QUrl::StrictMode);
    const bool plainPath = address.startsWith(QLatin1Char('/')) && !address.startsWith(QLatin1String("//"))
        && relative.isValid() && relative.isRelative() && relative.host().isEmpty()
        && !decoded.startsWith(QLatin1String("//")) && !holdsPathTrick(decoded);
    if (!plainPath)
        return {};
    const QUrl base = baseUrl();
    const QUrl resolved = base.resolved(relative);
    // The result is compared with the base once more, so scheme, host and port are confirmed on
    // the URL that is really returned.
    const bool sameService = resolved.host() == base.host() && resolved.port(-1) == base.port(-1)
        && resolved.scheme() == base.scheme() && resolved.userInfo().isEmpty();
    return sameService ? resolved : QUrl();
}

} // namespace orvane

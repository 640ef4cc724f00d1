// The narrow session-bound entry points: presence reports of this instance and of the account,
// the status endpoints, and the interconnect service.

#include "cloud/CloudClient.h"

#include "cloud/OnlinePermissions.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <mutex>
#include <optional>

namespace orvane {

namespace {

constexpr int kMinimumTimeoutMs = 100;
constexpr int kMaximumTimeoutMs = 10'000;
constexpr int kStatusTimeoutMs = 10'000;

bool isPresenceState(const QString& state)
{
    return state == QLatin1String("open") || state == QLatin1String("closed");
}

// QUuid::fromString also takes braces and upper-case digits, so passing this test does not mean
// the text is in canonical form.
bool isVersion4Uuid(const QString& text)
{
    const QUuid uuid = QUuid::fromString(text);
    return !uuid.isNull() && uuid.version() == QUuid::Random;
}

int remainingMs(const QDeadlineTimer& deadline)
{
    // A deadline that has run out reports 0; raising it to 1 keeps the waits and requests on a
    // positive timeout.
    return std::max(1, static_cast<int>(deadline.remainingTime()));
}

const QString& busyText()
{
    static const QString text = QStringLiteral("软件状态请求尚未完成。");
    return text;
}

enum class StatusFilter { Presence, Reply };

// The status endpoints and how their replies are filtered; the team's ids follow its prefix.
std::optional<StatusFilter> statusFilterFor(const QString& path)
{
    // Compared whole, so the same path with a query added falls through to the refusal; only the
    // team path may carry text after its prefix.
    if (path == QLatin1String("/api/v1/dashboard/presence/"))
        return StatusFilter::Presence;
    if (path == QLatin1String("/api/v1/auth/presence/") || path == QLatin1String("/api/v1/auth/profile-card/")
        || path.startsWith(QLatin1String("/api/v1/team/presence/?ids=")))
        return StatusFilter::Reply;
    return std::nullopt;
}

} // namespace

CloudResponse CloudClient::reportClientPresence(const QString& state, const QJsonObject& device,
                                                const QString& instanceId, const QString& token, int timeoutMs,
                                                const QString& installationId)
{
    static const QRegularExpression tokenPattern(QStringLiteral("^[0-9a-f]{64}$"));
    // The installation id is optional, but a given one must equal its own canonical spelling:
    // lower-case and without braces. The instance id is only checked for being a version 4 UUID.
    const bool installationOk = installationId.isEmpty()
        || (isVersion4Uuid(installationId)
            && installationId == QUuid::fromString(installationId).toString(QUuid::WithoutBraces));
    if (!isPresenceState(state) || !isVersion4Uuid(instanceId) || !tokenPattern.match(token).hasMatch()
        || !installationOk)
        return CloudResponse::failure(0, QStringLiteral("软件会话参数无效。"));

    // One deadline covers both the wait for the lock and the request. With 10,000 ms allowed and
    // 4,000 spent waiting, the request gets about 6,000. A timeout of 0 is raised to 100 and one
    // of 60,000 lowered to 10,000.
    const QDeadlineTimer deadline(std::clamp(timeoutMs, kMinimumTimeoutMs, kMaximumTimeoutMs));
    if (!presenceMutex_.tryLock(remainingMs(deadline)))
        return CloudResponse::failure(0, busyText());
    // Takes over the lock that tryLock already holds and releases it on return. It stays held
    // during the request, so presence reports of both kinds go out one at a time.
    const std::unique_lock lock(presenceMutex_, std::adopt_lock);
    QJsonObject body{{QStringLiteral("instance_id"), instanceId},
                     {QStringLiteral("token"), token},
                     {QStringLiteral("client"), QStringLiteral("orvane-qt")},
                     {QStringLiteral("state"), state},
                     {QStringLiteral("device"), device}};
    if (!installationId.isEmpty())
        body.insert(QStringLiteral("installation_id"), installationId);
    // This report names the instance rather than an account, so account id and session epoch are
    // both 0.
    return sessionBoundRequest("POST", QStringLiteral("/api/v1/client/presence/"), body, 0, 0,
                               remainingMs(deadline), true, false);
}

CloudResponse CloudClient::reportAuthPresence(const QString& state, const QJsonObject& device, qint64 accountId,
                                              quint64 sessionEpoch, int timeoutMs)
{
    if (!isPresenceState(state))
        return CloudResponse::failure(0, QStringLiteral("软件状态必须为 open 或 closed。"));
    // Checked before the lock, so a signed-out caller is answered at once instead of waiting
    // behind another report.
    if (accountId < 1)
        return CloudResponse::failure(401, QStringLiteral("请先登录。"));
    const QDeadlineTimer deadline(std::clamp(timeoutMs, kMinimumTimeoutMs, kMaximumTimeoutMs));
    if (!presenceMutex_.tryLock(remainingMs(deadline)))
        return CloudResponse::failure(0, busyText());
    const std::unique_lock lock(presenceMutex_, std::adopt_lock);
    QJsonObject body{{QStringLiteral("client"), QStringLiteral("orvane-qt")}, {QStringLiteral("state"), state}};
    // An empty device is left out of the body here, whereas reportClientPresence sends it even
    // when empty.
    if (!device.isEmpty())
        body.insert(QStringLiteral("device"), device);
    // The caller's account id and epoch go along, tying the report to the session it was made for
    // rather than to whichever is current once the lock is free.
    return sessionBoundRequest("POST", QStringLiteral("/api/v1/auth/presence/"), body, accountId, sessionEpoch,
                               remainingMs(deadline), true, false);
}

CloudResponse CloudClient::fetchStatus(const QString& path)
{
    const std::optional<StatusFilter> filter = statusFilterFor(path);
    if (!filter)
        return CloudResponse::failure(0, QStringLiteral("不支持的后台状态接口。"));
    // Taken before the calls that follow, so the status request names the account and epoch seen
    // at the start, even if the session changes while fetchCurrentUser runs.
    const std::shared_ptr<const SessionSnapshot> session = snapshot();
    if (!session)
        return CloudResponse::failure(401, QStringLiteral("请先登录。"));
    // A failed account check is returned as it is, and the status endpoint is then not asked.
    const CloudResponse me = fetchCurrentUser();
    if (!me.isSuccess())
        return me;
    CloudResponse response = sessionBoundRequest("GET", path, {}, session->account.id, session->epoch,
                                                 kStatusTimeoutMs, true, false);
    // Read after both requests, so the filter works with the permissions held at this point, not
    // those from when the method was entered.
    const QJsonObject permissions = account().onlinePermissions;
    // Only the data is replaced; the status and error of the reply stay as they came.
    response.data = *filter == StatusFilter::Presence ? parsePresenceReply(response.data, permissions)
                                                      : applyOnlinePermissions(response.data, permissions);
    return response;
}

CloudResponse CloudClient::interopRequest(const QByteArray& method, const QString& path, const QJsonObject& body,
                                          qint64 accountId, quint64 sessionEpoch)
{
    const bool methodOk = method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE";
    // The method must match in upper case, so "get" is refused. The path must lie under the
    // interop prefix and also resolve to a service address.
    if (!methodOk || !path.startsWith(QLatin1String("/api/v1/interop/")) || resolveServiceUrl(path).isEmpty())
        return CloudResponse::failure(0, QStringLiteral("互连接口无效。"));
    // Only a GET of exactly this path works without an account; another method on it, or the same
    // path with a query, needs an account id of at least 1.
    const bool anonymous = method == "GET" && path == QLatin1String("/api/v1/interop/capabilities/");
    if (!anonymous && accountId < 1)
        return CloudResponse::failure(401, QStringLiteral("请先登录。"));
    // The last two flags are opposites here: the capabilities query swaps the values that the
    // other calls in these methods pass.
    return sessionBoundRequest(method, path, body, accountId, sessionEpoch, kStatusTimeoutMs, !anonymous, anonymous);
}

} // namespace orvane

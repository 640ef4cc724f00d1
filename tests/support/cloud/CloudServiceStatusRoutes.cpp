// Routes of the running instance and the account's status: presence reports without an account
// and the status endpoints.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QUrlQuery>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

Reply clientPresence(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject body = requestJson(call.request);
    state.presenceReports.push_back(CloudPresenceReport{call.userId, call.request.path, body});
    return Reply::json(200, QJsonObject{{QStringLiteral("instance_id"), body.value(QLatin1String("instance_id"))},
                                        {QStringLiteral("state"), body.value(QLatin1String("state"))}});
}

// One presence record: the caller's own.
Reply dashboardPresence(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudServiceUser* user = state.user(call.userId);
    return Reply::json(200, user ? user->presenceJson() : QJsonObject{});
}

Reply profileCard(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudServiceUser* user = state.user(call.userId);
    if (!user)
        return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
    return Reply::json(200, QJsonObject{{QStringLiteral("user"), user->accountJson()},
                                        {QStringLiteral("presence"), user->presenceJson()},
                                        {QStringLiteral("registration"), user->extra.value(QLatin1String("registration"))}});
}

// "?ids=1,2": the records of those users, in that order.
Reply teamPresence(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonArray results;
    const QString ids = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("ids"));
    for (const QString& id : ids.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (const CloudServiceUser* user = state.user(id.toLongLong()))
            results.push_back(user->presenceJson());
    }
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), results}});
}

} // namespace

void addStatusRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"POST", QStringLiteral("/api/v1/client/presence/"), Anyone, clientPresence, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/dashboard/presence/"), SignedIn, dashboardPresence, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/auth/profile-card/"), SignedIn, profileCard, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/team/presence/"), SignedIn, teamPresence, false});
}

} // namespace orvane::test

// The account's status endpoints. The running program's own presence routes are the server's
// (CloudServerBridge). These stay here while the stand-in answers what they are made of: the
// server derives what a viewer may see from its role, where the stand-in's sign-ins hand out the
// permissions a test chose; presence comes of the reports "/api/v1/auth/presence/" takes here; the
// card's level, works and avatar and the team's chains are the community's, workspace's and team
// routes' state.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QUrlQuery>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

// One presence record: the caller's own.
Reply dashboardPresence(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudServiceUser* user = state.user(call.userId);
    return Reply::json(200, user ? user->presenceJson() : QJsonObject{});
}

// The card's keys at the top level; counts, level, role label and avatar from the user's extra
// fields when present.
Reply profileCard(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudServiceUser* user = state.user(call.userId);
    if (!user)
        return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
    QJsonObject card{{QStringLiteral("display_name"), user->displayName},
                     {QStringLiteral("username"), user->username},
                     {QStringLiteral("role"), user->role},
                     {QStringLiteral("presence"), user->presenceJson()},
                     {QStringLiteral("registration"), user->extra.value(QLatin1String("registration"))}};
    for (const char* key : {"role_label", "level", "published_count", "subordinate_count", "avatar_url"}) {
        if (user->extra.contains(QLatin1String(key)))
            card.insert(QLatin1String(key), user->extra.value(QLatin1String(key)));
    }
    return Reply::json(200, card);
}

// "?ids=1,2": the records of those users, in that order, each with "user_id".
Reply teamPresence(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonArray results;
    const QString ids = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("ids"));
    for (const QString& id : ids.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const CloudServiceUser* user = state.user(id.toLongLong());
        if (!user)
            continue;
        QJsonObject entry = state.dashboard.flatTeamPresence
                                ? user->presenceJson()
                                : QJsonObject{{QStringLiteral("presence"), user->presenceJson()}};
        entry.insert(QStringLiteral("user_id"), user->id);
        results.push_back(entry);
    }
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), results}});
}

} // namespace

void addStatusRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"GET", QStringLiteral("/api/v1/dashboard/presence/"), SignedIn, dashboardPresence, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/auth/profile-card/"), SignedIn, profileCard, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/team/presence/"), SignedIn, teamPresence, false});
}

} // namespace orvane::test

// Sharing an asset publicly: its public flags, in the stand-in's asset lists, which it edits in
// place. The team itself (members, invitations, share groups, grants) is the server's own code
// (CloudServerBridge).

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QJsonArray>

#include <optional>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

Reply badRequest()
{
    return Reply::error(400, QStringLiteral("请求格式无效。"), QStringLiteral("invalid_request"));
}

Reply notFound()
{
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

// Every key of the body goes into the asset's record in every list; the public flags must be
// flags.
Reply editAsset(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject body = requestJson(call.request);
    for (const char* flag : {"public_preview", "public_download"}) {
        const QJsonValue value = body.value(QLatin1String(flag));
        if (!value.isUndefined() && !value.isBool())
            return badRequest();
    }
    if (body.isEmpty())
        return badRequest();
    std::optional<QJsonObject> changed;
    for (auto& [list, records] : state.workspace.assets) {
        for (qsizetype i = 0; i < records.size(); ++i) {
            QJsonObject record = records.at(i).toObject();
            if (record.value(QLatin1String("id")).toString().compare(call.params.value(0), Qt::CaseInsensitive) != 0)
                continue;
            for (auto it = body.begin(); it != body.end(); ++it)
                record.insert(it.key(), it.value());
            records.replace(i, record);
            changed = record;
        }
    }
    return changed ? Reply::json(200, *changed) : notFound();
}

} // namespace

void addTeamRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"PATCH", QStringLiteral("/api/v1/assets/{id}/"), SignedIn, editAsset, false});
}

} // namespace orvane::test

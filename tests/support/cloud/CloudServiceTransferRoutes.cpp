// Routes of file transfers: asset files and thumbnails, and the boards an upload may go to. The
// account's avatar with its presets is the server's (CloudServerBridge); pictures at addresses the
// server has no route for are the tests' own routes (hostFile).

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QUrlQuery>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

Reply notFound()
{
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

Reply fileReply(const QByteArray& bytes)
{
    return Reply{200, bytes, "application/octet-stream", {}};
}

// "/api/v1/assets/{id}/files/{kind}/", the newest version or the one named by "?version=".
Reply assetFile(CloudServiceState& state, const CloudRouteCall& call)
{
    const auto asset = state.assets.find(call.params.value(0).toLower());
    if (asset == state.assets.end() || asset->second.versions.empty())
        return notFound();
    const QString versionId = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("version"));
    const CloudAssetVersion* version = &asset->second.versions.back();
    if (!versionId.isEmpty()) {
        version = nullptr;
        for (const CloudAssetVersion& candidate : asset->second.versions) {
            if (candidate.id.compare(versionId, Qt::CaseInsensitive) == 0)
                version = &candidate;
        }
        if (!version)
            return notFound();
    }
    const QString kind = call.params.value(1);
    if (kind == QLatin1String("original"))
        return fileReply(version->bytes);
    if (kind == QLatin1String("package"))
        return fileReply(version->package.isEmpty() ? version->bytes : version->package);
    if ((kind == QLatin1String("thumbnail") || kind == QLatin1String("preview")) && !version->thumbnail.isEmpty())
        return fileReply(version->thumbnail);
    return notFound();
}

Reply resourceCategories(CloudServiceState& state, const CloudRouteCall&)
{
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), state.resourceCategories}});
}

} // namespace

void addTransferRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"GET", QStringLiteral("/api/v1/assets/{id}/files/{kind}/"), SignedIn, assetFile, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/resource-categories/"), SignedIn, resourceCategories, false});
}

} // namespace orvane::test

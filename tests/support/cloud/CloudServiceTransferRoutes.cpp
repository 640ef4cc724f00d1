// Routes of file transfers: asset files and thumbnails, hosted pictures, the account's avatar with
// its presets, and the boards an upload may go to.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudMultipart.h"
#include "support/cloud/CloudServiceState.h"

#include <QCryptographicHash>
#include <QUrl>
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

QString decodedPath(const CloudServiceRequest& request)
{
    return QUrl::fromPercentEncoding(request.path.toUtf8());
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

Reply hostedFile(CloudServiceState& state, const CloudRouteCall& call)
{
    const auto found = state.hostedFiles.find(decodedPath(call.request));
    return found == state.hostedFiles.end() ? notFound() : fileReply(found->second);
}

Reply ownAvatar(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudServiceUser* user = state.user(call.userId);
    const auto found = user ? state.hostedFiles.find(user->extra.value(QLatin1String("avatar_url")).toString())
                            : state.hostedFiles.end();
    return found == state.hostedFiles.end() ? notFound() : fileReply(found->second);
}

Reply avatarPresets(CloudServiceState& state, const CloudRouteCall&)
{
    return Reply::json(200, QJsonObject{{QStringLiteral("presets"), state.avatarPresets}});
}

// A picture put into the hosted files wins; else each offered preset has a small drawing of its own.
Reply presetPicture(CloudServiceState& state, const CloudRouteCall& call)
{
    const auto hosted = state.hostedFiles.find(decodedPath(call.request));
    if (hosted != state.hostedFiles.end())
        return fileReply(hosted->second);
    const QString file = call.params.value(0);
    for (const QJsonValue& preset : std::as_const(state.avatarPresets)) {
        const QString code = preset.toObject().value(QLatin1String("code")).toString();
        if (file == code + QStringLiteral(".svg")) {
            const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                                   "<circle cx=\"32\" cy=\"32\" r=\"30\" fill=\"#"
                + QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Md5).toHex().left(6) + "\"/></svg>";
            return Reply{200, svg, "image/svg+xml", {}};
        }
    }
    return notFound();
}

// A preset code, or the crop square "x", "y", "size" with the picture as "avatar".
Reply uploadAvatar(CloudServiceState& state, const CloudRouteCall& call)
{
    CloudServiceUser* user = state.user(call.userId);
    const std::optional<QList<MultipartPart>> parts =
        parseMultipartFormData(call.request.header("Content-Type"), call.request.body);
    if (!user || !parts)
        return Reply::error(400, QStringLiteral("请求格式无效。"), QStringLiteral("invalid_request"));
    QString address;
    if (const MultipartPart* preset = findPart(*parts, "preset")) {
        address = QStringLiteral("/static/avatars/presets/%1.png").arg(QString::fromUtf8(preset->body));
    } else {
        const MultipartPart* picture = findPart(*parts, "avatar");
        if (!picture || picture->fileName.isNull() || !findPart(*parts, "x") || !findPart(*parts, "y")
            || !findPart(*parts, "size"))
            return Reply::error(400, QStringLiteral("缺少头像文件或裁剪范围。"), QStringLiteral("avatar_missing"));
        address = QStringLiteral("/account/avatars/%1-%2-%3")
                      .arg(call.userId)
                      .arg(state.hostedFiles.size())
                      .arg(QString::fromUtf8(picture->fileName));
        state.hostedFiles[address] = picture->body;
    }
    user->extra.insert(QStringLiteral("avatar_url"), address);
    return Reply::json(200, QJsonObject{{QStringLiteral("avatar_url"), address}});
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
    routes.push_back({"GET", QStringLiteral("/static/core/avatars/{file}"), Anyone, presetPicture, false});
    for (const char* prefix : {"/media/*", "/static/*", "/account/avatars/*", "/api/v1/shop/products/*"})
        routes.push_back({"GET", QString::fromLatin1(prefix), Anyone, hostedFile, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/interop/connections/{c}/references/{r}/{v}/original/"), SignedIn,
                      hostedFile, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/me/avatar/"), SignedIn, avatarPresets, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/me/avatar/picture/"), SignedIn, ownAvatar, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/me/avatar/"), SignedIn, uploadAvatar, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/resource-categories/"), SignedIn, resourceCategories, false});
}

} // namespace orvane::test

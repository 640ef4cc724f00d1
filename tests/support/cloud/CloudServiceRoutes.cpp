#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudMultipart.h"
#include "support/cloud/CloudServiceState.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

QString partText(const QList<MultipartPart>& parts, QByteArrayView name)
{
    const MultipartPart* part = findPart(parts, name);
    return part ? QString::fromUtf8(part->body) : QString();
}

// The version record of an uploaded version, as the lists carry it.
QJsonObject versionRecord(const CloudAssetVersion& version)
{
    return QJsonObject{{QStringLiteral("id"), version.id},
                       {QStringLiteral("number"), version.number},
                       {QStringLiteral("kind"), version.kind()},
                       {QStringLiteral("status"), QStringLiteral("ready")},
                       {QStringLiteral("original_name"), version.fileName},
                       {QStringLiteral("byte_size"), static_cast<qint64>(version.bytes.size())},
                       {QStringLiteral("sha256"), version.sha256}};
}

// The list record of an uploaded asset, as the workspace's lists carry it.
QJsonObject uploadRecord(CloudServiceState& state, const CloudAsset& asset)
{
    QJsonObject owner{{QStringLiteral("id"), asset.ownerId}};
    if (const CloudServiceUser* user = state.user(asset.ownerId)) {
        owner.insert(QStringLiteral("username"), user->username);
        owner.insert(QStringLiteral("display_name"), user->displayName);
    }
    QJsonObject version = versionRecord(asset.versions.back());
    version.insert(QStringLiteral("status"), state.workspace.uploadStatus);
    return QJsonObject{{QStringLiteral("id"), asset.id},
                       {QStringLiteral("title"), asset.title},
                       {QStringLiteral("category"), asset.categoryId},
                       {QStringLiteral("owner"), owner},
                       {QStringLiteral("permissions"), QJsonObject{{QStringLiteral("download"), true},
                                                                   {QStringLiteral("edit"), true},
                                                                   {QStringLiteral("delete"), true},
                                                                   {QStringLiteral("upload_version"), true}}},
                       {QStringLiteral("current_version"), version}};
}

void listUpload(CloudServiceState& state, const CloudAsset& asset, bool created)
{
    const QJsonObject record = uploadRecord(state, asset);
    for (const char* name : {"all", "mine"}) {
        QJsonArray& list = state.workspace.assets[QString::fromLatin1(name)];
        if (created) {
            list.prepend(record);
            continue;
        }
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (list.at(i).toObject().value(QLatin1String("id")).toString() == asset.id)
                list.replace(i, record);
        }
    }
}

Reply uploadAsset(CloudServiceState& state, const CloudRouteCall& call)
{
    const std::optional<QList<MultipartPart>> parts =
        parseMultipartFormData(call.request.header("Content-Type"), call.request.body);
    const MultipartPart* file = parts ? findPart(*parts, "file") : nullptr;
    if (!file || file->fileName.isNull())
        return Reply::error(400, QStringLiteral("缺少上传文件。"), QStringLiteral("file_missing"));
    CloudAssetVersion version{1, QString::fromUtf8(file->fileName), file->body, sha256Hex(file->body),
                              QUuid::createUuid().toString(QUuid::WithoutBraces), {}, {}, {}};
    if (partText(*parts, "sha256") != version.sha256)
        return Reply::error(400, QStringLiteral("文件校验值不符。"), QStringLiteral("sha256_mismatch"));
    const QJsonObject metadata = QJsonDocument::fromJson(partText(*parts, "metadata").toUtf8()).object();
    version.connectionId = partText(*parts, "interconnect_connection_id");

    const QString assetId = partText(*parts, "asset_id");
    CloudAsset* asset = nullptr;
    if (!assetId.isEmpty()) {
        const auto it = state.assets.find(assetId.toLower());
        if (it == state.assets.end() || it->second.ownerId != call.userId)
            return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
        asset = &it->second;
    } else {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        asset = &state.assets.emplace(id, CloudAsset{id, call.userId, {}, {}, {}, {}}).first->second;
    }
    asset->title = partText(*parts, "title");
    asset->categoryId = partText(*parts, "category_id");
    asset->metadata = metadata;
    version.number = static_cast<int>(asset->versions.size()) + 1;
    asset->versions.push_back(std::move(version));
    // Every upload makes a version the asset's version list names, newest first.
    QJsonObject listed = versionRecord(asset->versions.back());
    listed.insert(QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    state.workspace.versions[asset->id].prepend(listed);
    if (state.workspace.listUploads)
        listUpload(state, *asset, assetId.isEmpty());
    return Reply::json(201, asset->json());
}

// The asset with what the caller may do with it and its board, as the save dialog reads them.
Reply getAsset(CloudServiceState& state, const CloudRouteCall& call)
{
    const auto it = state.assets.find(call.params.value(0).toLower());
    if (it == state.assets.end())
        return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
    QJsonObject asset = it->second.json();
    asset.insert(QStringLiteral("permissions"),
                 QJsonObject{{QStringLiteral("upload_version"), it->second.ownerId == call.userId}});
    if (!it->second.categoryId.isEmpty()) {
        QJsonObject category{{QStringLiteral("id"), it->second.categoryId}};
        for (const QJsonValue& board : std::as_const(state.resourceCategories)) {
            if (board.toObject().value(QLatin1String("id")).toString() == it->second.categoryId)
                category.insert(QStringLiteral("name"), board.toObject().value(QLatin1String("name")));
        }
        asset.insert(QStringLiteral("category"), category);
    }
    return Reply::json(200, asset);
}

} // namespace

QJsonObject requestJson(const CloudServiceRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

void addAssetRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"POST", QStringLiteral("/api/v1/assets/"), SignedIn, uploadAsset, true});
    routes.push_back({"GET", QStringLiteral("/api/v1/assets/{id}/"), SignedIn, getAsset, false});
}

std::vector<CloudRoute> defaultCloudRoutes()
{
    std::vector<CloudRoute> routes;
    addAssetRoutes(routes);
    addTransferRoutes(routes);
    addWorkspaceRoutes(routes);
    addContentRoutes(routes);
    addTeamRoutes(routes);
    return routes;
}

} // namespace orvane::test

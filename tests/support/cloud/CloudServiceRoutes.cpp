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

Reply tokenReply(const CloudTokenPair& pair, const CloudServiceUser* user)
{
    QJsonObject object{{QStringLiteral("access_token"), pair.accessToken},
                       {QStringLiteral("refresh_token"), pair.refreshToken}};
    if (user)
        object.insert(QStringLiteral("user"), user->accountJson());
    return Reply::json(200, object);
}

Reply login(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject body = requestJson(call.request);
    CloudServiceUser* user = state.findUser(body.value(QLatin1String("identifier")).toString());
    if (!user || user->password != body.value(QLatin1String("password")).toString())
        return Reply::error(400, QStringLiteral("账号或密码错误。"), QStringLiteral("invalid_credentials"));
    if (user->approval == CloudApproval::Pending)
        return Reply::error(403, QStringLiteral("账号正在等待审核。"), QStringLiteral("approval_pending"));
    if (user->approval == CloudApproval::Rejected)
        return Reply::error(403, QStringLiteral("账号未通过审核。"), QStringLiteral("approval_rejected"));
    return tokenReply(state.issueTokens(user->id), user);
}

// A new account waits for approval; it signs in separately once approved.
Reply registerUser(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject body = requestJson(call.request);
    CloudServiceUser user;
    user.username = body.value(QLatin1String("username")).toString();
    user.email = body.value(QLatin1String("email")).toString();
    user.password = body.value(QLatin1String("password")).toString();
    user.approval = CloudApproval::Pending;
    if (user.username.isEmpty() || user.email.isEmpty() || user.password.isEmpty())
        return Reply::error(400, QStringLiteral("请填写账号、邮箱和密码。"), QStringLiteral("invalid_registration"));
    if (body.value(QLatin1String("accept_management")) != QJsonValue(true))
        return Reply::error(400, QStringLiteral("须同意负责人管理。"), QStringLiteral("management_not_accepted"));
    if (state.findUser(user.username) || state.findUser(user.email))
        return Reply::error(400, QStringLiteral("该账号已被注册。"), QStringLiteral("username_taken"));
    const qint64 id = state.addUser(user);
    return Reply::json(201, QJsonObject{{QStringLiteral("id"), id},
                                        {QStringLiteral("username"), user.username},
                                        {QStringLiteral("approval"), QStringLiteral("pending")}});
}

Reply refresh(CloudServiceState& state, const CloudRouteCall& call)
{
    CloudTokenPair pair;
    switch (state.rotate(requestJson(call.request).value(QLatin1String("refresh_token")).toString(), &pair)) {
    case CloudServiceState::Rotation::Rotated:
        return tokenReply(pair, nullptr);
    case CloudServiceState::Rotation::Reused:
        return Reply::error(401, QStringLiteral("刷新令牌已被使用，会话已撤销。"), QStringLiteral("token_reused"));
    case CloudServiceState::Rotation::Unknown:
        break;
    }
    return Reply::error(401, QStringLiteral("令牌无效或已过期。"), QStringLiteral("token_not_valid"));
}

// A user's growth summary as "me" answers it: their account's "growth" over the defaults of a new
// member at level 1.
QJsonObject accountGrowth(const CloudServiceUser& user)
{
    QJsonObject growth{{QStringLiteral("is_administrator"), false},
                       {QStringLiteral("level"), 1},
                       {QStringLiteral("level_label"), QStringLiteral("新手")},
                       {QStringLiteral("reputation"), 0},
                       {QStringLiteral("points"), 0},
                       {QStringLiteral("frozen_points"), 0},
                       {QStringLiteral("pending_reputation"), 0},
                       {QStringLiteral("convertible_reputation"), 0},
                       {QStringLiteral("progress"), 0},
                       {QStringLiteral("next_threshold"), 100},
                       {QStringLiteral("conversion_block"), 100}};
    const QJsonObject own = user.extra.value(QLatin1String("growth")).toObject();
    for (auto it = own.begin(); it != own.end(); ++it)
        growth.insert(it.key(), it.value());
    return growth;
}

Reply me(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudServiceUser* user = state.user(call.userId);
    if (!user)
        return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
    QJsonObject account = user->accountJson();
    account.insert(QStringLiteral("growth"), accountGrowth(*user));
    if (!account.contains(QLatin1String("avatar_url")))
        account.insert(QStringLiteral("avatar_url"), QString());
    return Reply::json(200, account);
}

Reply logout(CloudServiceState& state, const CloudRouteCall& call)
{
    const auto it = state.accessTokens.find(call.request.bearerToken());
    if (it != state.accessTokens.end())
        state.revokeFamily(it->second.family);
    return Reply::json(200, QJsonObject{});
}

// The caller's presence record, also the answer to its report.
Reply ownPresence(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudServiceUser* user = state.user(call.userId);
    return Reply::json(200, user ? user->presenceJson() : QJsonObject{});
}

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
                              QUuid::createUuid().toString(QUuid::WithoutBraces), {}, {}};
    if (partText(*parts, "sha256") != version.sha256)
        return Reply::error(400, QStringLiteral("文件校验值不符。"), QStringLiteral("sha256_mismatch"));
    const QJsonObject metadata = QJsonDocument::fromJson(partText(*parts, "metadata").toUtf8()).object();
    if (const QString connection = partText(*parts, "interconnect_connection_id"); !connection.isEmpty())
        state.sync.uploadConnections[version.id] = connection;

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

void addAuthRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"POST", QStringLiteral("/api/v1/auth/login/"), Anyone, login, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/auth/register/"), Anyone, registerUser, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/auth/refresh/"), Anyone, refresh, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/auth/me/"), SignedIn, me, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/auth/logout/"), SignedIn, logout, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/auth/presence/"), SignedIn, ownPresence, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/auth/presence/"), SignedIn, ownPresence, false});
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
    addAuthRoutes(routes);
    addAssetRoutes(routes);
    addSyncRoutes(routes); // its reference files before the transfer routes' hosted ones
    addTransferRoutes(routes);
    addStatusRoutes(routes);
    addWorkspaceRoutes(routes);
    addContentRoutes(routes);
    addInteropRoutes(routes);
    addTeamRoutes(routes);
    addContactsRoutes(routes);
    return routes;
}

} // namespace orvane::test

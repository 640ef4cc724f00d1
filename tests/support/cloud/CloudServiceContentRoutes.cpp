// Routes of the content actions: the upload types, deleting and restoring assets (the team routes
// edit them), the frame pages of a paged preview, ratings per
// user and contributions.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QUrlQuery>

#include <algorithm>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

Reply notFound()
{
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

Reply invalid(const QString& detail)
{
    return Reply::error(400, detail, QStringLiteral("invalid"));
}

// Asset ids compare as texts, numeric ids as numbers (a record may carry " 17" for 17).
bool sameId(const QJsonValue& id, const QString& param)
{
    const QString text = id.isString() ? id.toString() : QString::number(id.toInteger());
    bool numeric = false;
    bool paramNumeric = false;
    const qint64 number = text.toLongLong(&numeric);
    const qint64 paramNumber = param.toLongLong(&paramNumeric);
    if (numeric && paramNumeric)
        return number == paramNumber;
    return text.compare(param, Qt::CaseInsensitive) == 0;
}

// Removes the records with the id from `records`; the removed ones.
QJsonArray takeRecords(QJsonArray& records, const QString& id)
{
    QJsonArray taken;
    for (qsizetype i = records.size() - 1; i >= 0; --i) {
        if (sameId(records.at(i).toObject().value(QLatin1String("id")), id)) {
            taken.prepend(records.at(i));
            records.removeAt(i);
        }
    }
    return taken;
}

Reply fileTypes(CloudServiceState& state, const CloudRouteCall&)
{
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), state.content.fileTypes}});
}

// Into the trash from every other list.
Reply deleteAsset(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonArray taken;
    for (auto& [list, records] : state.workspace.assets) {
        if (list == QLatin1String("trash"))
            continue;
        for (const QJsonValue& record : takeRecords(records, call.params.value(0)))
            taken.append(record);
    }
    if (taken.isEmpty())
        return notFound();
    state.workspace.assets[QStringLiteral("trash")].append(taken.first());
    return Reply::noContent();
}

// From the trash back to "mine".
Reply restoreAsset(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonArray taken = takeRecords(state.workspace.assets[QStringLiteral("trash")], call.params.value(0));
    if (taken.isEmpty())
        return notFound();
    state.workspace.assets[QStringLiteral("mine")].append(taken.first());
    return Reply::json(200, taken.first().toObject());
}

// "?preview_version=&pattern=&page=": the page's frames, each `slots` bytes of the frame index.
Reply framePage(CloudServiceState& state, const CloudRouteCall& call)
{
    const auto found = state.content.frames.find(call.params.value(0).toLower());
    if (found == state.content.frames.end())
        return notFound();
    const CloudFramePages& pages = found->second;
    bool valid = false;
    const int page = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("page")).toInt(&valid);
    const int first = page * std::max(pages.pageSize, 1);
    if (!valid || page < 0 || first >= pages.frameCount)
        return invalid(QStringLiteral("帧页不存在。"));
    QJsonArray frames;
    QJsonArray durations;
    for (int frame = first; frame < std::min(pages.frameCount, first + pages.pageSize); ++frame) {
        frames.append(QString::fromLatin1(QByteArray(3 * pages.slots, static_cast<char>(frame % 256)).toBase64()));
        const qsizetype local = frame - first;
        durations.append(local < pages.durations.size() ? pages.durations.at(local) : QJsonValue(40));
    }
    return Reply::json(200, QJsonObject{{QStringLiteral("first_frame"), first},
                                        {QStringLiteral("frames_rgb_base64"), frames},
                                        {QStringLiteral("durations_ms"), durations},
                                        {QStringLiteral("version_id"), pages.versionId}});
}

// The owner never rates their own work.
QJsonObject rating(CloudServiceState& state, const QString& assetId, qint64 userId)
{
    const std::map<qint64, int>& scores = state.content.ratings[assetId];
    double sum = 0;
    for (const auto& [user, score] : scores)
        sum += score;
    const auto asset = state.assets.find(assetId);
    const bool owner = asset != state.assets.end() && asset->second.ownerId == userId;
    const auto mine = scores.find(userId);
    return QJsonObject{{QStringLiteral("average"), scores.empty() ? 0.0 : sum / static_cast<double>(scores.size())},
                       {QStringLiteral("count"), static_cast<qint64>(scores.size())},
                       {QStringLiteral("my_score"), mine == scores.end() ? QJsonValue() : QJsonValue(mine->second)},
                       {QStringLiteral("can_rate"), !owner && !state.content.ratingClosed[assetId]}};
}

Reply getRating(CloudServiceState& state, const CloudRouteCall& call)
{
    return Reply::json(200, rating(state, call.params.value(0).toLower(), call.userId));
}

Reply rate(CloudServiceState& state, const CloudRouteCall& call)
{
    const QString assetId = call.params.value(0).toLower();
    const int score = requestJson(call.request).value(QLatin1String("score")).toInt(0);
    if (score < 1 || score > 5)
        return invalid(QStringLiteral("评分无效。"));
    if (!rating(state, assetId, call.userId).value(QLatin1String("can_rate")).toBool())
        return Reply::error(403, QStringLiteral("暂不能评分。"), QStringLiteral("cannot_rate"));
    state.content.ratings[assetId][call.userId] = score;
    return Reply::json(201, rating(state, assetId, call.userId));
}

Reply contribute(CloudServiceState& state, const CloudRouteCall& call)
{
    const QString note = requestJson(call.request).value(QLatin1String("license_note")).toString();
    if (note.size() < 10 || note.size() > 500)
        return invalid(QStringLiteral("许可说明须为 10–500 字。"));
    QString& contribution = state.content.contributions[call.params.value(0).toLower()];
    contribution = QStringLiteral("pending");
    return Reply::json(201, QJsonObject{{QStringLiteral("state"), contribution}});
}

} // namespace

void addContentRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"GET", QStringLiteral("/api/v1/file-types/"), SignedIn, fileTypes, false});
    routes.push_back({"DELETE", QStringLiteral("/api/v1/assets/{id}/"), SignedIn, deleteAsset, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/assets/{id}/restore/"), SignedIn, restoreAsset, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/assets/{id}/frames/"), SignedIn, framePage, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/assets/{id}/rating/"), SignedIn, getRating, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/assets/{id}/rating/"), SignedIn, rate, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/assets/{id}/contribute/"), SignedIn, contribute, false});
}

} // namespace orvane::test

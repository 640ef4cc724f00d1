// Routes of the content actions: deleting and restoring assets (the team routes edit them). The
// upload types, frame pages, ratings, contributions, invitations and grants are the server's
// (CloudServerBridge).

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

Reply notFound()
{
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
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

} // namespace

void addContentRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"DELETE", QStringLiteral("/api/v1/assets/{id}/"), SignedIn, deleteAsset, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/assets/{id}/restore/"), SignedIn, restoreAsset, false});
}

} // namespace orvane::test

// The paged lists of the cloud workspace: assets by scope and the trash, and the versions of one
// asset (the team's lists are the server's). Each answers {"results", "count", "next"} in pages of
// the store's size. Besides: pinning an asset. Retrying a preview and the signed-in user's own
// display name are the server's (CloudServerBridge).

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QUrlQuery>

#include <algorithm>
#include <vector>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

QString queryValue(const CloudRouteCall& call, const QString& name)
{
    // Full decoding lets callers compare plain text, "%20" arriving as a space. An absent item
    // gives an empty string, which callers treat like an empty value.
    return QUrlQuery(call.request.query).queryItemValue(name, QUrl::FullyDecoded);
}

// One page of `records`; a page before the first or after the last is not found.
Reply page(const CloudRouteCall& call, const QJsonArray& records, int pageSize)
{
    const QString requested = queryValue(call, QStringLiteral("page"));
    bool valid = true;
    // No "page" means page 1; text that is not a number clears `valid` and ends in the 404 below.
    const qsizetype number = requested.isEmpty() ? 1 : requested.toLongLong(&valid);
    // At least 1, since with size 0 every page would be empty and "next" would never become null.
    const qsizetype size = std::max(pageSize, 1);
    const auto total = static_cast<qsizetype>(records.size());
    const qsizetype start = (number - 1) * size;
    // Page 1 is exempt from the end check, so an empty list answers 200 with no results and count
    // 0. With 5 records and size 2, page 3 starts at 4 and is valid, while page 4 starts at 6 and
    // is not found.
    if (!valid || number < 1 || (number > 1 && start >= total))
        return Reply::error(404, QStringLiteral("无效页面。"), QStringLiteral("invalid_page"));
    QJsonArray results;
    for (qsizetype i = start; i < std::min(total, start + size); ++i)
        results.append(records.at(i));
    // Null marks the last page: with 5 records and size 2, page 2 ends at 4 and points to page 3,
    // whose end of 6 passes the total.
    const QJsonValue next = start + size < total
                                ? QJsonValue(QStringLiteral("%1?page=%2").arg(call.request.path).arg(number + 1))
                                : QJsonValue(QJsonValue::Null);
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), results},
                                        {QStringLiteral("count"), total},
                                        {QStringLiteral("next"), next}});
}

// Copies the records into a vector that can be filtered and sorted without changing the stored
// list. An element that is not an object becomes an empty one, so the length stays the same.
std::vector<QJsonObject> objects(const QJsonArray& array)
{
    std::vector<QJsonObject> records;
    records.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue& value : array)
        records.push_back(value.toObject());
    return records;
}

QJsonArray toArray(const std::vector<QJsonObject>& records)
{
    QJsonArray result;
    for (const QJsonObject& record : records)
        result.append(record);
    return result;
}

// A missing or non-string value reads as an empty string and so does not match a non-empty text.
bool contains(const QJsonObject& record, const char* key, const QString& text)
{
    return record.value(QLatin1String(key)).toString().contains(text, Qt::CaseInsensitive);
}

// An empty or unknown `sort` leaves the stored order. The sort is stable, so records with equal
// keys keep that order too.
void sortAssets(std::vector<QJsonObject>& assets, const QString& sort)
{
    const auto by = [&](const char* key, bool descending) {
        std::stable_sort(assets.begin(), assets.end(), [&](const QJsonObject& a, const QJsonObject& b) {
            const QJsonValue x = a.value(QLatin1String(key));
            const QJsonValue y = b.value(QLatin1String(key));
            // Numbers need their own comparison because toString gives an empty string for them,
            // which would make all view counts equal.
            const bool less = x.isDouble() ? x.toDouble() < y.toDouble() : x.toString() < y.toString();
            const bool greater = x.isDouble() ? y.toDouble() < x.toDouble() : y.toString() < x.toString();
            // Descending swaps the operands instead of negating `less`: equal records must compare
            // false both ways, or the ordering std::stable_sort relies on breaks.
            return descending ? greater : less;
        });
    };
    if (sort == QLatin1String("newest"))
        by("created_at", true);
    else if (sort == QLatin1String("oldest"))
        by("created_at", false);
    else if (sort == QLatin1String("popular"))
        by("view_count", true);
    else if (sort == QLatin1String("title"))
        by("title", false);
}

// Signed out, only the public list answers.
Reply assetList(CloudServiceState& state, const CloudRouteCall& call)
{
    // "trash=1" wins over any "scope", so from here on the trash is simply one more list name.
    const QString list = queryValue(call, QStringLiteral("trash")) == QLatin1String("1")
                             ? QStringLiteral("trash")
                             : queryValue(call, QStringLiteral("scope"));
    // The route is open to anyone, so the sign-in check has to happen here. A signed-out request
    // with both "trash=1" and "scope=public" gets 401, as its list is the trash.
    if (call.userId == 0 && list != QLatin1String("public"))
        return Reply::error(401, QStringLiteral("身份认证信息未提供。"), QStringLiteral("not_authenticated"));
    // An unknown or missing scope is not an error for a signed-in user; it gives an empty first
    // page.
    const auto found = state.workspace.assets.find(list);
    std::vector<QJsonObject> assets = found == state.workspace.assets.end() ? std::vector<QJsonObject>()
                                                                            : objects(found->second);
    const QString q = queryValue(call, QStringLiteral("q"));
    const QString kind = queryValue(call, QStringLiteral("kind"));
    const QString category = queryValue(call, QStringLiteral("category"));
    // An asset must pass every filter that is given. The title matches on any part without case,
    // while kind and category id must be equal; an asset lacking the nested object reads as empty
    // and drops out when that filter is set.
    std::erase_if(assets, [&](const QJsonObject& asset) {
        const QJsonObject version = asset.value(QLatin1String("current_version")).toObject();
        const QJsonObject board = asset.value(QLatin1String("category")).toObject();
        return (!q.isEmpty() && !contains(asset, "title", q))
               || (!kind.isEmpty() && version.value(QLatin1String("kind")).toString() != kind)
               || (!category.isEmpty() && board.value(QLatin1String("id")).toString() != category);
    });
    // Sorting and filtering come before paging, so "count" and the page bounds refer to the
    // filtered list.
    sortAssets(assets, queryValue(call, QStringLiteral("sort")));
    return page(call, toArray(assets), state.workspace.pageSize);
}

// Takes a pointer to a member map of the store, so one handler body can page any such map. The
// lambda keeps only that pointer and reads the map from the state passed with each call, which
// lets it see later changes.
CloudRouteHandler perAsset(std::map<QString, QJsonArray> CloudWorkspaceStore::*lists)
{
    return [lists](CloudServiceState& state, const CloudRouteCall& call) {
        const auto& byAsset = state.workspace.*lists;
        // The id is lowered before the lookup, so the map's keys must be lower case to be found. A
        // known id with an empty list still answers 200; only a missing key is a 404.
        const auto found = byAsset.find(call.params.value(0).toLower());
        if (found == byAsset.end())
            return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
        return page(call, found->second, state.workspace.pageSize);
    };
}

// Sets "is_pinned" of the asset in every stored list; an unknown id is not found.
Reply pinAsset(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonValue pinned = requestJson(call.request).value(QLatin1String("pinned"));
    // Checked before any record is touched, so a missing flag or a string such as "true" changes
    // nothing.
    if (!pinned.isBool())
        return Reply::error(400, QStringLiteral("请求格式无效。"), QStringLiteral("invalid_request"));
    bool found = false;
    // The search goes on after a hit because the same asset can stand in several lists, and each
    // copy must show the same pin.
    for (auto& [list, records] : state.workspace.assets) {
        for (qsizetype i = 0; i < records.size(); ++i) {
            QJsonObject record = records.at(i).toObject();
            if (record.value(QLatin1String("id")).toString().compare(call.params.value(0), Qt::CaseInsensitive) != 0)
                continue;
            record.insert(QStringLiteral("is_pinned"), pinned);
            // `record` is a copy, so without writing it back the stored list would keep the old
            // flag.
            records.replace(i, record);
            found = true;
        }
    }
    return found ? Reply::json(200, QJsonObject{{QStringLiteral("is_pinned"), pinned}})
                 : Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

} // namespace

void addWorkspaceRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    // Open to anyone so that the public list can be read signed out; assetList itself refuses the
    // other lists.
    routes.push_back({"GET", QStringLiteral("/api/v1/assets/"), Anyone, assetList, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/assets/{id}/versions/"), SignedIn, perAsset(&CloudWorkspaceStore::versions), false});
    routes.push_back({"POST", QStringLiteral("/api/v1/assets/{id}/pin/"), SignedIn, pinAsset, false});
}

} // namespace orvane::test

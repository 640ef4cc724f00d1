/*
 * Replaces works lists with a test's own records, and seeds or reads boards, derived files and
 * works in the server's store. One route on the service handles the replaced lists: it picks a
 * listing by the scope of the request, pages through it, and hands the request to the server when
 * no listing applies. The other functions go straight to the store by SQL. Ids of boards, versions
 * and assets that a test passes in are lowercased before they are used there.
 */
#include "support/cloud/ServerSeedsContent.h"

#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/TestCloudService.h"

#include <QJsonObject>
#include <QStringList>
#include <QUrlQuery>

#include <algorithm>
#include <map>
#include <memory>

namespace orvane::test {

namespace {

// The records that stand in for one scope's list, with the number of requests they still answer.
struct Listing {
    QJsonArray records;
    int pageSize = 20;
    // Counts down to 0, at which point the server answers again; a negative value is never counted
    // down.
    int times = -1;
};

using Listings = std::map<QString, Listing>;

// The listings of the route in place; gone with the route when the service is reset.
std::weak_ptr<Listings>& currentListings()
{
    // Weak on purpose: the route's handler holds the lasting share. Once a reset drops the route
    // this pointer expires, and listingsOf adds a new route instead of filling a map nobody reads.
    static std::weak_ptr<Listings> listings;
    return listings;
}

// The trash flag wins over the scope: "trash=1&scope=mine" selects the "trash" listing.
QString scopeOf(const CloudServiceRequest& request)
{
    const QUrlQuery query(request.query);
    if (query.queryItemValue(QStringLiteral("trash")) == QLatin1String("1"))
        return QStringLiteral("trash");
    return query.queryItemValue(QStringLiteral("scope"));
}

// One page of a listing; a page before the first or after the last is not found.
CloudServiceReply pageOf(const CloudServiceRequest& request, const Listing& listing)
{
    const QString requested = QUrlQuery(request.query).queryItemValue(QStringLiteral("page"));
    bool valid = true;
    // No page parameter means the first page. Text that is not a number clears `valid` and ends in
    // the 404 below.
    const qsizetype number = requested.isEmpty() ? 1 : requested.toLongLong(&valid);
    // A page size of 0 or less is raised to 1, or pages would stay empty while `next` kept
    // pointing onwards.
    const qsizetype size = std::max(listing.pageSize, 1);
    const qsizetype total = listing.records.size();
    // With 45 records in pages of 20, page 3 starts at 40, holds 5 and has a null `next`; page 4
    // would start at 60 and is not found.
    const qsizetype start = (number - 1) * size;
    // Page 1 is exempt from the range check, so an empty listing answers with an empty page and
    // not with 404.
    if (!valid || number < 1 || (number > 1 && start >= total))
        return CloudServiceReply::error(404, QStringLiteral("无效页面。"), QStringLiteral("invalid_page"));
    QJsonArray results;
    for (qsizetype i = start; i < std::min(total, start + size); ++i)
        results.append(listing.records.at(i));
    const QJsonValue next = start + size < total
                                ? QJsonValue(QStringLiteral("%1?page=%2").arg(request.path).arg(number + 1))
                                : QJsonValue(QJsonValue::Null);
    return CloudServiceReply::json(200, QJsonObject{{QStringLiteral("results"), results},
                                                    {QStringLiteral("count"), total},
                                                    {QStringLiteral("next"), next}});
}

// One route serves the listings of every scope, so it is added only when no earlier one is still
// alive.
std::shared_ptr<Listings> listingsOf(TestCloudService& service)
{
    if (std::shared_ptr<Listings> listings = currentListings().lock())
        return listings;
    auto listings = std::make_shared<Listings>();
    currentListings() = listings;
    CloudServerBridge* server = &service.server(); // lives until the reset that ends the route
    service.addRoute({"GET", QStringLiteral("/api/v1/assets/"), CloudRouteAccess::Anyone,
                      [server, listings](CloudServiceState&, const CloudRouteCall& call) {
                          const auto found = listings->find(scopeOf(call.request));
                          // A used-up listing stays in the map with 0 left and is passed over just
                          // like a scope that has none.
                          if (found == listings->end() || found->second.times == 0)
                              return server->answer(call.request);
                          // Signed out, only the public list answers.
                          if (call.userId == 0 && found->first != QLatin1String("public"))
                              return CloudServiceReply::error(401, QStringLiteral("身份认证信息未提供。"),
                                                              QStringLiteral("not_authenticated"));
                          // Counted after the sign-in check, so a refused request uses nothing up,
                          // but a page that is not found does. Each page is a request of its own:
                          // 45 records in pages of 20 need `times` of 3 to be read to the end.
                          if (found->second.times > 0)
                              --found->second.times;
                          return pageOf(call.request, found->second);
                      }});
    return listings;
}

} // namespace

// The route reads the listings under the service's lock.
void listWorksAs(TestCloudService& service, const QString& scope, const QJsonArray& records, int pageSize, int times)
{
    const std::shared_ptr<Listings> listings = listingsOf(service);
    // The whole entry is replaced, so the count of requests starts afresh too.
    service.withState([&](CloudServiceState&) { (*listings)[scope] = Listing{records, pageSize, times}; });
}

void unlistWorks(TestCloudService& service, const QString& scope)
{
    // Without a live route there is no listing to take away, and none is set up just for that.
    if (const std::shared_ptr<Listings> listings = currentListings().lock())
        service.withState([&](CloudServiceState&) { listings->erase(scope); });
}

// Existing boards are updated in place and the rest deleted, all in one transaction, so the
// catalogue changes from the old set to the new in one step.
void putBoards(CloudServerBridge& server, const QJsonArray& boards)
{
    server::Store::Lease lease = server.store().connection();
    server::SqlTransaction transaction(*lease);
    QStringList kept;
    for (const QJsonValue& value : boards) {
        const QJsonObject board = value.toObject();
        // The lowercase id goes into both the row and `kept`; a difference in case would make the
        // loop below delete a board just written.
        const std::string id = board.value(QLatin1String("id")).toString().toLower().toStdString();
        kept.push_back(QString::fromStdString(id));
        // A board already there keeps its created_at, as the update leaves that column out. A
        // record without "is_active" counts as active.
        lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, ?, 1, ?) "
                    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, is_active = excluded.is_active, "
                    "public_view = 1",
                    {id, board.value(QLatin1String("name")).toString().toStdString(),
                     std::int64_t{board.value(QLatin1String("is_active")).toBool(true) ? 1 : 0}, server::nowMs()});
    }
    // Deletes whatever the call did not name; an empty array therefore removes every board.
    for (const server::SqlRow& row : lease->query("SELECT id FROM boards")) {
        if (!kept.contains(QString::fromStdString(row.text(0))))
            lease->exec("DELETE FROM boards WHERE id = ?", {row.text(0)});
    }
    transaction.commit();
}

// The files are recorded first and the status last. Without a picture, derived files from an
// earlier call stay as they are.
void setDerivation(CloudServerBridge& server, const QString& versionId, const QString& status, const QByteArray& picture,
                   const QString& detail)
{
    const std::string id = versionId.toLower().toStdString();
    if (!picture.isEmpty()) {
        // The bytes are stored before any row refers to them by digest.
        const std::string digest =
            server.store().files().keepBytes(std::string_view(picture.constData(), static_cast<std::size_t>(picture.size())));
        server::Store::Lease lease = server.store().connection();
        // Both roles point at the same stored bytes, and a second picture for the version
        // overwrites the rows of the first.
        for (const char* role : {"thumbnail", "preview"}) {
            lease->exec("INSERT INTO derived_files (subject_kind, subject_id, role, sha256, byte_size, content_type) "
                        "VALUES ('version', ?, ?, ?, ?, 'image/png') ON CONFLICT (subject_kind, subject_id, role) "
                        "DO UPDATE SET sha256 = excluded.sha256, byte_size = excluded.byte_size, "
                        "content_type = excluded.content_type",
                        {id, std::string(role), digest, std::int64_t{picture.size()}});
        }
    }
    server::Store::Lease lease = server.store().connection();
    // This only updates: for a version that has no job row, nothing changes and no error is
    // raised.
    lease->exec("UPDATE derivation_jobs SET status = ?, detail = ? WHERE subject_kind = 'version' AND subject_id = ?",
                {status.toStdString(), detail.toStdString(), id});
}

// Covers every version of the asset, not just the current one. Only the rows go; the status of the
// derivation jobs stays.
void forgetDerivedFiles(CloudServerBridge& server, const QString& assetId)
{
    server::Store::Lease lease = server.store().connection();
    lease->exec("DELETE FROM derived_files WHERE subject_kind = 'version' AND subject_id IN (SELECT id FROM "
                "asset_versions WHERE asset_id = ?)",
                {assetId.toLower().toStdString()});
}

QStringList worksOf(CloudServerBridge& server, qint64 ownerId)
{
    // The id settles the order of works created in the same millisecond, which keeps the result
    // stable.
    server::Store::Lease lease = server.store().connection();
    QStringList works;
    for (const server::SqlRow& row :
         lease->query("SELECT id FROM assets WHERE owner_id = ? AND deleted_at IS NULL ORDER BY created_at DESC, id",
                      {std::int64_t{ownerId}}))
        works.push_back(QString::fromStdString(row.text(0)));
    return works;
}

QString currentVersionOf(CloudServerBridge& server, const QString& assetId)
{
    server::Store::Lease lease = server.store().connection();
    const std::optional<server::SqlRow> row =
        lease->queryOne("SELECT current_version_id FROM assets WHERE id = ?", {assetId.toLower().toStdString()});
    // An unknown asset and an asset without a current version both give an empty string.
    return row && !row->isNull(0) ? QString::fromStdString(row->text(0)) : QString();
}

} // namespace orvane::test

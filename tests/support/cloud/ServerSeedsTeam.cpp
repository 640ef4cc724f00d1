/*
 * Seeds the team side of the store: members, boards, invitations, share groups, works with their
 * grants, and audit lines. Most helpers take a lease on the store's connection and write rows
 * directly, so a test can set up states without going through the routes. Members are the
 * exception, being created through the service first and completed by SQL under the same id. The
 * last three functions leave the store alone and change what list requests answer, by a fault rule
 * or by a route of the test. Work and board ids are lowercased before they are stored or looked
 * up, so callers may pass either case.
 */
#include "support/cloud/ServerSeedsTeam.h"

#include "contract/Api.h"
#include "contract/Secrets.h"
#include "contract/teams/Organisation.h"
#include "contract/teams/Team.h"
#include "store/Store.h"
#include "support/cloud/TestCloudService.h"

#include <QJsonDocument>
#include <QUrlQuery>

#include <algorithm>

#include <stdexcept>

namespace orvane::test {

namespace {

// The cast makes the product 64-bit, and with it the expiry sums: 30 days are 2,592,000,000 ms,
// more than a 32-bit int holds.
constexpr std::int64_t kDayMs = std::int64_t{24} * 3600 * 1000;

// Throws when the account does not exist, so a mistaken id in a test stops there instead of
// leaving an entry with an empty name.
std::string usernameOf(server::SqlConnection& connection, qint64 id)
{
    const std::optional<server::SqlRow> row = connection.queryOne("SELECT username FROM users WHERE id = ?", {std::int64_t{id}});
    if (!row)
        throw std::invalid_argument("no account " + std::to_string(id) + " in the store");
    return row->text(0);
}

} // namespace

// Works in two steps: addUser creates the account and yields its id, then one UPDATE fills the
// columns that CloudServiceUser is not given here. The UPDATE needs the id, so the order is fixed.
qint64 addTeamMember(TestCloudService& service, const TeamMemberSeed& member)
{
    CloudServiceUser user;
    user.username = member.username;
    user.email = member.email;
    user.password = QStringLiteral("pw");
    user.displayName = member.displayName;
    user.role = member.role;
    // Any text other than "pending" or "rejected" counts as approved, a misspelt one included.
    user.approval = member.approval == QLatin1String("pending")    ? CloudApproval::Pending
                    : member.approval == QLatin1String("rejected") ? CloudApproval::Rejected
                                                                   : CloudApproval::Approved;
    const qint64 id = service.addUser(user);
    server::Store::Lease lease = service.server().store().connection();
    // No manager (0 or less) and an unset quota are stored as NULL, while a quota of 0 is stored
    // as a real 0. An empty registration is written as the text "{}".
    lease->exec("UPDATE users SET is_active = ?, manager_id = ?, joined_via_invitation = ?, may_allocate_boards = ?, "
                "quota_bytes = ?, registration = ? WHERE id = ?",
                {std::int64_t{member.active ? 1 : 0},
                 member.managerId > 0 ? server::SqlValue(std::int64_t{member.managerId}) : server::SqlValue(nullptr),
                 std::int64_t{member.joinedViaInvitation ? 1 : 0}, std::int64_t{member.mayAllocateBoards ? 1 : 0},
                 member.quotaBytes ? server::SqlValue(std::int64_t{*member.quotaBytes}) : server::SqlValue(nullptr),
                 QJsonDocument(member.registration).toJson(QJsonDocument::Compact).toStdString(), std::int64_t{id}});
    return id;
}

// The id is bound as given: the mapping of 0 to NULL is done in addTeamMember, not here.
void setTeamManager(CloudServerBridge& server, qint64 memberId, qint64 managerId)
{
    server::Store::Lease lease = server.store().connection();
    lease->exec("UPDATE users SET manager_id = ? WHERE id = ?", {std::int64_t{managerId}, std::int64_t{memberId}});
}

void addBoard(CloudServerBridge& server, const QString& id, const QString& name, bool publicView, bool active)
{
    server::Store::Lease lease = server.store().connection();
    // For an id already there only the name and the two flags change; created_at keeps its first
    // value.
    lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (id) DO UPDATE SET name = excluded.name, is_active = excluded.is_active, "
                "public_view = excluded.public_view",
                {id.toLower().toStdString(), name.toStdString(), std::int64_t{active ? 1 : 0},
                 std::int64_t{publicView ? 1 : 0}, server::nowMs()});
}

void setMemberText(CloudServerBridge& server, qint64 memberId, const char* column, const QString& value)
{
    server::Store::Lease lease = server.store().connection();
    // A placeholder can stand for a value but not for a column name, so column is joined into the
    // statement and must name an existing text column of users.
    lease->exec(std::string("UPDATE users SET ") + column + " = ? WHERE id = ?", {value.toStdString(), std::int64_t{memberId}});
}

// Gives an invalid QVariant both for a missing row and for a NULL column. Asking for "id"
// therefore tests whether the account exists, which is how answerTeamWith uses it.
QVariant memberColumn(CloudServerBridge& server, qint64 memberId, const char* column)
{
    server::Store::Lease lease = server.store().connection();
    const std::optional<server::SqlRow> row =
        lease->queryOne(std::string("SELECT ") + column + " FROM users WHERE id = ?", {std::int64_t{memberId}});
    if (!row || row->isNull(0))
        return {};
    // Whatever the column's type, the value comes back as text: an is_active of 1 is compared as
    // "1".
    const std::string text = row->text(0);
    return QVariant(QString::fromStdString(text));
}

// Neither uses nor the expiry is checked, so spent and expired invitations can be seeded directly:
// uses 10 of maxUses 10, or expiresInDays -1 for an expiry 86,400,000 ms before now.
qint64 addInvitation(CloudServerBridge& server, qint64 creatorId, const QString& prefix, int uses, int maxUses,
                     int expiresInDays, bool active)
{
    server::Store::Lease lease = server.store().connection();
    const std::int64_t now = server::nowMs();
    // The code itself is never shown again: any unique one will do.
    const std::optional<server::SqlRow> row = lease->queryOne(
        "INSERT INTO invitations (creator_id, code_hash, prefix, max_uses, uses, active, expires_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {std::int64_t{creatorId}, server::invitationCodeHash(server::newToken()), prefix.toStdString(),
         std::int64_t{maxUses}, std::int64_t{uses}, std::int64_t{active ? 1 : 0}, now + expiresInDays * kDayMs, now});
    return row->integer(0);
}

qint64 addShareGroup(CloudServerBridge& server, qint64 creatorId, const QString& name, const QList<qint64>& members)
{
    server::Store::Lease lease = server.store().connection();
    const std::int64_t now = server::nowMs();
    // The group goes in first because its member rows need the id it returns.
    const std::optional<server::SqlRow> row = lease->queryOne(
        "INSERT INTO share_groups (creator_id, name, created_at, updated_at) VALUES (?, ?, ?, ?) RETURNING id",
        {std::int64_t{creatorId}, name.toStdString(), now, now});
    const std::int64_t id = row->integer(0);
    std::int64_t position = 0;
    // Positions count from 0 in list order: members {7, 3} store 7 at position 0 and 3 at position
    // 1.
    for (const qint64 member : members)
        lease->exec("INSERT INTO share_group_members (group_id, user_id, position) VALUES (?, ?, ?)",
                    {id, std::int64_t{member}, position++});
    return id;
}

void addSharedWork(CloudServerBridge& server, qint64 ownerId, const QString& id, const QString& title)
{
    server::Store::Lease lease = server.store().connection();
    const std::int64_t now = server::nowMs();
    // On an existing id only owner and title change. Sharing flags, grants and times stay as they
    // were, so a test that needs a known state calls setWorkSharing next.
    lease->exec("INSERT INTO assets (id, owner_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (id) DO UPDATE SET owner_id = excluded.owner_id, title = excluded.title",
                {id.toLower().toStdString(), std::int64_t{ownerId}, title.toStdString(), now, now});
}

// Because this deletes the work's grants, it has to run before addGrant; called afterwards it
// would remove what was just granted.
void setWorkSharing(CloudServerBridge& server, const QString& id, bool publicPreview, bool publicDownload)
{
    server::Store::Lease lease = server.store().connection();
    const std::string key = id.toLower().toStdString();
    lease->exec("UPDATE assets SET public_preview = ?, public_download = ? WHERE id = ?",
                {std::int64_t{publicPreview ? 1 : 0}, std::int64_t{publicDownload ? 1 : 0}, key});
    lease->exec("DELETE FROM asset_grants WHERE asset_id = ?", {key});
}

qint64 addGrant(CloudServerBridge& server, const QString& assetId, qint64 userId, qint64 groupId, bool allowDownload)
{
    server::Store::Lease lease = server.store().connection();
    // An id of 0 or less becomes NULL, so a grant to an account passes groupId 0 and a grant to a
    // group passes userId 0.
    const std::optional<server::SqlRow> row = lease->queryOne(
        "INSERT INTO asset_grants (asset_id, user_id, group_id, allow_download, created_at) VALUES (?, ?, ?, ?, ?) "
        "RETURNING id",
        {assetId.toLower().toStdString(), userId > 0 ? server::SqlValue(std::int64_t{userId}) : server::SqlValue(nullptr),
         groupId > 0 ? server::SqlValue(std::int64_t{groupId}) : server::SqlValue(nullptr),
         std::int64_t{allowDownload ? 1 : 0}, server::nowMs()});
    return row->integer(0);
}

void addAuditEntry(CloudServerBridge& server, qint64 actorId, const QString& action, const QString& target,
                   const QString& note)
{
    server::Store::Lease lease = server.store().connection();
    server::Caller actor;
    actor.userId = actorId;
    // The entry carries the name as well as the id, so actorId must be an account in the store;
    // otherwise usernameOf throws before anything is recorded.
    actor.username = usernameOf(*lease, actorId);
    server::recordAudit(*lease, actor, action.toStdString(), target.toStdString(), note.toStdString(), actorId);
}

void answerListWith(TestCloudService& service, const QString& path, const QJsonArray& results)
{
    // Cleared before the new rule is added, since clearing afterwards would take that rule away
    // too.
    service.clearFaults();
    service.addFault(CloudFault::on("GET", path).withJsonFields({{QStringLiteral("results"), results}}).times(-1));
}

void answerTeamWith(TestCloudService& service, const QJsonArray& members, const QJsonArray& managers)
{
    CloudServerBridge* server = &service.server(); // lives until the reset that ends the route
    service.addRoute({"GET", QStringLiteral("/api/v1/team/"), CloudRouteAccess::SignedIn,
                      [server, members, managers](CloudServiceState&, const CloudRouteCall& call) {
                          // Only the exact value "1" selects the managers; a missing parameter or
                          // any other value gives the members.
                          const bool leads = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("managers"))
                                             == QLatin1String("1");
                          QJsonArray results;
                          for (const QJsonValue& record : leads ? managers : members) {
                              // An id that reads as no number is the client's to refuse.
                              bool numeric = false;
                              // Going through a variant and text lets ids written as numbers and
                              // as strings be read alike: 12, "12" and " 12 " all give 12.
                              const qint64 id = record.toObject().value(QLatin1String("id")).toVariant().toString()
                                                    .trimmed().toLongLong(&numeric);
                              // Records whose id is no number or is below 1 are passed on so the
                              // client meets them. A usable id is looked up at each request, so a
                              // member deleted during the test disappears from the next answer.
                              if (!numeric || id < 1 || memberColumn(*server, id, "id").isValid())
                                  results.append(record);
                          }
                          // The count is taken after the filtering, so it matches the records
                          // sent, and a null next marks this as the only page.
                          return CloudServiceReply::json(200, QJsonObject{{QStringLiteral("results"), results},
                                                                          {QStringLiteral("count"), results.size()},
                                                                          {QStringLiteral("next"), QJsonValue::Null}});
                      }});
}

void servePagedList(TestCloudService& service, const QString& path, const QJsonArray& records, int pageSize)
{
    // A page size below 1 is raised to 1, so every valid page moves forward.
    const qsizetype size = std::max(pageSize, 1);
    service.addRoute({"GET", path, CloudRouteAccess::SignedIn,
                      [path, records, size](CloudServiceState&, const CloudRouteCall& call) {
                          const QString requested = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("page"));
                          bool valid = true;
                          // A missing page parameter means page 1. Text that is no number clears
                          // valid and ends in the 404 below.
                          const qsizetype number = requested.isEmpty() ? 1 : requested.toLongLong(&valid);
                          const qsizetype start = (number - 1) * size;
                          // Page 1 is valid even for an empty list. With 5 records and a size of
                          // 2, page 3 starts at 4 and holds one record, while page 4 would start
                          // at 6 and gets the 404.
                          if (!valid || number < 1 || (number > 1 && start >= records.size()))
                              return CloudServiceReply::error(404, QStringLiteral("无效页面。"),
                                                              QStringLiteral("invalid_page"));
                          QJsonArray results;
                          for (qsizetype i = start; i < std::min(records.size(), start + size); ++i)
                              results.append(records.at(i));
                          // With those 5 records page 2 names page 3, as 2 + 2 < 5, and page 3
                          // ends the chain with null. The link is a path without a host.
                          const QJsonValue next = start + size < records.size()
                                                      ? QJsonValue(QStringLiteral("%1?page=%2").arg(path).arg(number + 1))
                                                      : QJsonValue(QJsonValue::Null);
                          return CloudServiceReply::json(200, QJsonObject{{QStringLiteral("results"), results},
                                                                          {QStringLiteral("count"), records.size()},
                                                                          {QStringLiteral("next"), next}});
                      }});
}

} // namespace orvane::test

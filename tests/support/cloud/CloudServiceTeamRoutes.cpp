// Member administration under "/api/v1/team/<id>/" (profile, state, deletion, role and review,
// boards, the board-allocation right) and an asset's public flags; invitations, share groups and
// grants are the server's (CloudServerBridge). Members are the records of the workspace store, found by an
// "id" stored as a number or as a numeric text; the routes change them in place. Requests are
// recorded by the service as every request is.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QJsonArray>

#include <cmath>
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

std::optional<qint64> integer(const QJsonValue& value)
{
    const double number = value.toDouble();
    if (!value.isDouble() || std::trunc(number) != number || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// The id of a stored record: a number, or a numeric text.
std::optional<qint64> storedId(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 id = value.toString().trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(id) : std::nullopt;
    }
    return integer(value);
}

// The path's id: digits only, so a path carrying white space or signs finds nothing.
std::optional<qint64> pathId(const CloudRouteCall& call)
{
    const QString text = call.params.value(0);
    for (const QChar c : text) {
        if (!c.isDigit())
            return std::nullopt;
    }
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    return ok && id > 0 ? std::optional<qint64>(id) : std::nullopt;
}

// The index in `records` of the record with the path's id; -1 when there is none.
qsizetype findRecord(const QJsonArray& records, const CloudRouteCall& call)
{
    const std::optional<qint64> id = pathId(call);
    for (qsizetype i = 0; id && i < records.size(); ++i) {
        if (storedId(records.at(i).toObject().value(QLatin1String("id"))) == id)
            return i;
    }
    return -1;
}

// Runs `change` on the member of the path; its answer, or not found.
template <typename Change>
Reply withMember(CloudServiceState& state, const CloudRouteCall& call, Change change)
{
    QJsonArray& members = state.workspace.members;
    const qsizetype index = findRecord(members, call);
    if (index < 0)
        return notFound();
    QJsonObject member = members.at(index).toObject();
    const std::optional<Reply> refused = change(member, requestJson(call.request));
    if (refused)
        return *refused;
    members.replace(index, member);
    return Reply::json(200, member);
}

Reply editProfile(CloudServiceState& state, const CloudRouteCall& call)
{
    return withMember(state, call, [](QJsonObject& member, const QJsonObject& body) -> std::optional<Reply> {
        const QJsonValue name = body.value(QLatin1String("display_name"));
        const QJsonValue quota = body.value(QLatin1String("quota_mib"));
        if (body.isEmpty() || (!name.isUndefined() && (!name.isString() || name.toString().size() > 80))
            || (!quota.isUndefined() && integer(quota).value_or(0) < 1))
            return badRequest();
        if (name.isString())
            member.insert(QStringLiteral("display_name"), name);
        if (!quota.isUndefined())
            member.insert(QStringLiteral("quota_bytes"), *integer(quota) * 1048576);
        return std::nullopt;
    });
}

Reply setState(CloudServiceState& state, const CloudRouteCall& call)
{
    return withMember(state, call, [](QJsonObject& member, const QJsonObject& body) -> std::optional<Reply> {
        const QJsonValue active = body.value(QLatin1String("active"));
        if (!active.isBool())
            return badRequest();
        member.insert(QStringLiteral("is_active"), active);
        return std::nullopt;
    });
}

Reply deleteMember(CloudServiceState& state, const CloudRouteCall& call)
{
    const qsizetype index = findRecord(state.workspace.members, call);
    if (index < 0)
        return notFound();
    const QJsonObject body = requestJson(call.request);
    const QJsonObject member = state.workspace.members.at(index).toObject();
    if (!body.value(QLatin1String("delete_resources")).isBool())
        return badRequest();
    if (body.value(QLatin1String("confirmation")) != member.value(QLatin1String("username")))
        return Reply::error(400, QStringLiteral("确认账号不一致。"), QStringLiteral("confirmation_mismatch"));
    state.workspace.members.removeAt(index);
    QJsonObject answer;
    if (state.team.cleanupPending)
        answer.insert(QStringLiteral("cleanup_pending"), *state.team.cleanupPending);
    return Reply::json(200, answer);
}

// Role, manager and state; only the keys sent change.
Reply assign(CloudServiceState& state, const CloudRouteCall& call)
{
    return withMember(state, call, [](QJsonObject& member, const QJsonObject& body) -> std::optional<Reply> {
        static const QStringList roles{QStringLiteral("super_administrator"), QStringLiteral("administrator"),
                                       QStringLiteral("moderator"), QStringLiteral("member"), QStringLiteral("guest")};
        const QJsonValue role = body.value(QLatin1String("role"));
        const QJsonValue active = body.value(QLatin1String("active"));
        const QJsonValue manager = body.value(QLatin1String("manager_id"));
        if (body.isEmpty() || (!role.isUndefined() && !roles.contains(role.toString()))
            || (!active.isUndefined() && !active.isBool())
            || (!manager.isUndefined() && !manager.isNull() && integer(manager).value_or(0) < 1))
            return badRequest();
        if (!role.isUndefined())
            member.insert(QStringLiteral("forum_role"), role);
        if (!active.isUndefined())
            member.insert(QStringLiteral("is_active"), active);
        if (!manager.isUndefined())
            member.insert(QStringLiteral("manager_id"), manager);
        return std::nullopt;
    });
}

Reply decide(CloudServiceState& state, const CloudRouteCall& call)
{
    return withMember(state, call, [](QJsonObject& member, const QJsonObject& body) -> std::optional<Reply> {
        const QString decision = body.value(QLatin1String("decision")).toString();
        if (!body.value(QLatin1String("note")).isString()
            || (decision != QLatin1String("approve") && decision != QLatin1String("reject")))
            return badRequest();
        member.insert(QStringLiteral("approval"), decision == QLatin1String("approve") ? QStringLiteral("approved")
                                                                                       : QStringLiteral("rejected"));
        return std::nullopt;
    });
}

Reply memberBoards(CloudServiceState& state, const CloudRouteCall& call)
{
    if (findRecord(state.workspace.members, call) < 0)
        return notFound();
    const auto found = state.team.boards.find(*pathId(call));
    return Reply::json(200, found != state.team.boards.end()
                                ? found->second
                                : QJsonObject{{QStringLiteral("boards"), QJsonArray()}});
}

// The private boards named become viewable, the others not; public boards stay as they are.
Reply saveMemberBoards(CloudServiceState& state, const CloudRouteCall& call)
{
    if (findRecord(state.workspace.members, call) < 0)
        return notFound();
    const QJsonValue ids = requestJson(call.request).value(QLatin1String("category_ids"));
    if (!ids.isArray())
        return badRequest();
    QJsonObject& answer = state.team.boards[*pathId(call)];
    QJsonArray boards = answer.value(QLatin1String("boards")).toArray();
    for (qsizetype i = 0; i < boards.size(); ++i) {
        QJsonObject board = boards.at(i).toObject();
        if (board.value(QLatin1String("public_view")).toBool())
            continue;
        QJsonObject permissions = board.value(QLatin1String("permissions")).toObject();
        permissions.insert(QStringLiteral("view"), ids.toArray().contains(board.value(QLatin1String("id"))));
        board.insert(QStringLiteral("permissions"), permissions);
        boards.replace(i, board);
    }
    answer.insert(QStringLiteral("boards"), boards);
    return Reply::json(200, answer);
}

Reply setAllocationRight(CloudServiceState& state, const CloudRouteCall& call)
{
    return withMember(state, call, [](QJsonObject& member, const QJsonObject& body) -> std::optional<Reply> {
        const QJsonValue allowed = body.value(QLatin1String("allowed"));
        if (!allowed.isBool())
            return badRequest();
        member.insert(QStringLiteral("may_allocate_boards_without_invitation"), allowed);
        return std::nullopt;
    });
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
    routes.push_back({"PATCH", QStringLiteral("/api/v1/team/{id}/profile/"), SignedIn, editProfile, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/team/{id}/state/"), SignedIn, setState, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/team/{id}/delete/"), SignedIn, deleteMember, false});
    routes.push_back({"PATCH", QStringLiteral("/api/v1/team/{id}/review/"), SignedIn, assign, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/team/{id}/review/"), SignedIn, decide, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/team/{id}/boards/"), SignedIn, memberBoards, false});
    routes.push_back({"PUT", QStringLiteral("/api/v1/team/{id}/boards/"), SignedIn, saveMemberBoards, false});
    routes.push_back({"PUT", QStringLiteral("/api/v1/team/{id}/board-allocation-permission/"), SignedIn,
                      setAllocationRight, false});
    routes.push_back({"PATCH", QStringLiteral("/api/v1/assets/{id}/"), SignedIn, editAsset, false});
}

} // namespace orvane::test

// Live sync: the relayed project state of a connection with its revision, epoch, editor and
// workspace; the editor hand-over; the pinned reference files; and the LAN broker that lists
// candidates, grants one route per connection with single-use tickets, renews it and takes the
// editor's project back when the direct channel falls back to the relay.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

// Put on every candidate by listedCandidates, whatever path the advertising endpoint sent.
const QString kSyncPath = QStringLiteral("/lan/v1/sync/");

// A missing key or a value that is not a string reads as empty text, so callers need no separate
// check for either.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Reply notFound()
{
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

Reply forbidden()
{
    return Reply::error(403, QStringLiteral("无权操作此连接。"), QStringLiteral("not_party"));
}

// The connection and the caller's endpoint in it; the endpoint is the body's "endpoint_id", or
// for a GET whichever of the two belongs to the caller.
struct SyncParty {
    // Points at the connection handed out by state.interop; changeEditor and pauseSync write
    // through it. Null only together with an error.
    QJsonObject* connection = nullptr;
    QString endpointId;
    // The other endpoint of the connection, filled in once the caller is known to be a party.
    QString peerId;
    // When set, the handler returns it at once and uses nothing else of the party.
    std::optional<Reply> error;
};

// An unknown endpoint belongs to nobody, so it gives false instead of an error of its own.
bool ownedBy(CloudServiceState& state, const QString& endpointId, qint64 userId)
{
    const CloudInteropEndpoint* endpoint = state.interop.endpoint(endpointId);
    return endpoint && endpoint->userId == userId;
}

// The common gate of the connection handlers. It checks in a fixed order, and the first failure
// decides the answer: unknown connection 404, caller not a party 403, connection not active or not
// usable 409, "sync" not among the scopes 403. Handlers with a request body name their endpoint in
// it; those without pass fromBody as false.
SyncParty syncParty(CloudServiceState& state, const CloudRouteCall& call, bool fromBody = true)
{
    SyncParty party;
    party.connection = state.interop.connection(call.params.value(0));
    if (!party.connection) {
        party.error = notFound();
        return party;
    }
    const QString source = text(*party.connection, "source_endpoint_id");
    const QString target = text(*party.connection, "target_endpoint_id");
    if (fromBody) {
        party.endpointId = text(requestJson(call.request), "endpoint_id");
    } else {
        // If the caller owns both endpoints, the source is taken. A GET has no way to name the
        // target in that case.
        party.endpointId = ownedBy(state, source, call.userId) ? source
            : ownedBy(state, target, call.userId)             ? target
                                                               : QString();
    }
    // Both halves are needed: the caller could name an endpoint of their own that has no part in
    // this connection, or a party's endpoint that belongs to someone else.
    if (!ownedBy(state, party.endpointId, call.userId) || (party.endpointId != source && party.endpointId != target)) {
        party.error = forbidden();
        return party;
    }
    party.peerId = party.endpointId == source ? target : source;
    if (text(*party.connection, "status") != QLatin1String("active")
        || !party.connection->value(QLatin1String("usable")).toBool())
        party.error = Reply::error(409, QStringLiteral("连接不可用。"), QStringLiteral("connection_not_active"));
    else if (!party.connection->value(QLatin1String("scopes")).toArray().contains(QStringLiteral("sync")))
        party.error = Reply::error(403, QStringLiteral("连接未授权此操作。"), QStringLiteral("scope_missing"));
    return party;
}

// The project lives on the direct channel once its listener verified the route; before that the
// listener itself reads the relay's state to check the editor's offer against it.
bool routeHeld(const CloudServiceState& state, const QString& connectionId)
{
    // Having a route is not enough. offer creates it unverified, and until verify adds the
    // connection to verifiedRoutes the relay goes on serving the state.
    const auto found = state.sync.routes.find(connectionId);
    if (found == state.sync.routes.end() || !state.sync.verifiedRoutes.contains(connectionId))
        return false;
    // fallback marks the route "closed" and leaves it in the map, so the status decides here: a
    // closed route frees the relay again even though the connection is still listed as verified.
    const QString status = text(found->second, "status");
    return status == QLatin1String("active") || status == QLatin1String("resync_required");
}

// Sent by getState and postState while the direct channel holds the project, since the relay's
// copy does not follow the edits made there.
Reply directResyncRequired()
{
    return Reply::error(409, QStringLiteral("项目正在局域网直连同步。"), QStringLiteral("direct_resync_required"));
}

// The pinned file of each reference, as the relay hands references out.
QJsonArray enrichedReferences(CloudServiceState& state, const QString& connectionId, const QJsonArray& references)
{
    QJsonArray enriched;
    for (const QJsonValue& value : references)
        enriched.append(pinnedReference(state, connectionId, value.toObject()));
    return enriched;
}

// Joins two sources: epoch and editor come from the connection, while revision, workspace,
// document and references come from the sync state. Looking up a connection that has no state yet
// creates a default one, which is why the service state is not const here.
QJsonObject stateJson(CloudServiceState& state, const QJsonObject& connection)
{
    const QString id = text(connection, "id");
    const CloudSyncState& sync = state.sync.states[id];
    return QJsonObject{{QStringLiteral("revision"), sync.revision},
                       {QStringLiteral("epoch"), connection.value(QLatin1String("epoch"))},
                       {QStringLiteral("editor_endpoint_id"), connection.value(QLatin1String("editor_endpoint_id"))},
                       {QStringLiteral("workspace_id"), sync.workspaceId},
                       {QStringLiteral("document"), sync.document},
                       {QStringLiteral("references"), enrichedReferences(state, id, sync.references)}};
}

Reply getState(CloudServiceState& state, const CloudRouteCall& call)
{
    // The request is a GET, so the endpoint is worked out from the caller's ownership. Both editor
    // and viewer may read.
    const SyncParty party = syncParty(state, call, false);
    if (party.error)
        return *party.error;
    if (routeHeld(state, call.params.value(0)))
        return directResyncRequired();
    return Reply::json(200, stateJson(state, *party.connection));
}

// A new state from the editor; the viewer hears of it.
void storeState(CloudServiceState& state, const SyncParty& party, const QJsonObject& body)
{
    // Checks nothing itself: postState and fallback have to establish first that the party is the
    // editor. The revision is raised before the event goes out, so the viewer is told the new
    // number. The event carries only that number, not the document.
    CloudSyncState& sync = state.sync.states[text(*party.connection, "id")];
    ++sync.revision;
    sync.workspaceId = text(body, "workspace_id");
    sync.document = body.value(QLatin1String("document")).toObject();
    sync.references = body.value(QLatin1String("references")).toArray();
    state.interop.emitEvent(party.peerId, QStringLiteral("state.changed"),
                            QJsonObject{{QStringLiteral("revision"), sync.revision}}, text(*party.connection, "id"));
}

Reply postState(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call);
    if (party.error)
        return *party.error;
    const QJsonObject body = requestJson(call.request);
    // Only the editor may write. This comes before the epoch and revision checks, so a former
    // editor hears "not_editor" rather than a conflict.
    if (text(*party.connection, "editor_endpoint_id") != party.endpointId)
        return Reply::error(403, QStringLiteral("当前不是编辑端。"), QStringLiteral("not_editor"));
    if (routeHeld(state, call.params.value(0)))
        return directResyncRequired();
    const CloudSyncState& sync = state.sync.states[call.params.value(0)];
    // The two JSON values are compared directly, so a body without an epoch does not match a
    // connection that has one.
    if (body.value(QLatin1String("epoch")) != party.connection->value(QLatin1String("epoch")))
        return Reply::error(409, QStringLiteral("编辑权已变化。"), QStringLiteral("epoch_conflict"));
    // The post must build on the stored revision. With revision 4 stored, a post based on 4 is
    // kept as 5, and a second one still based on 4 gets the 409 instead of overwriting the first.
    // A missing base counts as -1, so it is not mistaken for revision 0.
    if (body.value(QLatin1String("base_revision")).toInteger(-1) != sync.revision)
        return Reply::error(409, QStringLiteral("版本已变化。"), QStringLiteral("revision_conflict"));
    const qint64 limit = state.interop.capabilities.value(QLatin1String("max_snapshot_bytes")).toInteger();
    // The size is that of the document written compactly, so the spacing in the request does not
    // count, nor do the references. A document of exactly the limit passes. If the capabilities
    // lack the limit it reads as 0 and every document is too large, as even "{}" takes two bytes.
    if (QJsonDocument(body.value(QLatin1String("document")).toObject()).toJson(QJsonDocument::Compact).size() > limit)
        return Reply::error(413, QStringLiteral("工程过大。"), QStringLiteral("snapshot_too_large"));
    storeState(state, party, body);
    QJsonObject answer = stateJson(state, *party.connection);
    // The editor has just sent the document, so the answer leaves it out. What it gains from the
    // answer is the new revision and the references with their pinned files.
    answer.remove(QStringLiteral("document"));
    return Reply::json(200, answer);
}

Reply changeEditor(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call);
    if (party.error)
        return *party.error;
    const QJsonObject body = requestJson(call.request);
    QJsonObject& connection = *party.connection;
    if (text(connection, "editor_endpoint_id") != party.endpointId)
        return Reply::error(403, QStringLiteral("当前不是编辑端。"), QStringLiteral("not_editor"));
    // The role can only go to the other endpoint of this connection; naming oneself is refused as
    // well.
    if (text(body, "new_editor_endpoint_id") != party.peerId)
        return Reply::error(400, QStringLiteral("新编辑端无效。"), QStringLiteral("invalid_editor"));
    // The hand-over has to name the current epoch and revision. An editor that has not seen the
    // latest stored state therefore cannot pass the role on.
    if (body.value(QLatin1String("epoch")) != connection.value(QLatin1String("epoch"))
        || body.value(QLatin1String("base_revision")).toInteger(-1) != state.sync.states[text(connection, "id")].revision)
        return Reply::error(409, QStringLiteral("版本已变化。"), QStringLiteral("revision_conflict"));
    connection.insert(QStringLiteral("editor_endpoint_id"), party.peerId);
    // The raised epoch outdates requests prepared before the hand-over. With epoch 3 becoming 4, a
    // post still carrying 3 is refused by postState even if the role has meanwhile returned to its
    // sender.
    connection.insert(QStringLiteral("epoch"), connection.value(QLatin1String("epoch")).toInteger() + 1);
    // Copied after both changes, so the events and the answer all show the new editor and epoch.
    const QJsonObject record = connection;
    const QString id = text(record, "id");
    // Both sides are told, the one that asked included. Each gets "editor.changed" first and then
    // the whole connection.
    for (const QString& endpoint : {party.endpointId, party.peerId}) {
        state.interop.emitEvent(endpoint, QStringLiteral("editor.changed"),
                                QJsonObject{{QStringLiteral("editor_endpoint_id"), party.peerId},
                                            {QStringLiteral("epoch"), record.value(QLatin1String("epoch"))}},
                                id);
        state.interop.emitEvent(endpoint, QStringLiteral("connection.changed"),
                                QJsonObject{{QStringLiteral("connection"), record}}, id);
    }
    return Reply::json(200, record);
}

// A party pauses or resumes the sync; the connection lists the parties that paused, and both hear
// of a change.
Reply pauseSync(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call);
    if (party.error)
        return *party.error;
    const QJsonValue paused = requestJson(call.request).value(QLatin1String("paused"));
    // Without this check a missing or mistyped value would read as false and resume the sync.
    if (!paused.isBool())
        return Reply::error(400, QStringLiteral("暂停状态无效。"), QStringLiteral("invalid_pause"));
    QJsonObject& connection = *party.connection;
    // This is a copy of the stored list, so the changed list has to be inserted into the
    // connection again below.
    QJsonArray listed = connection.value(QLatin1String("paused_endpoint_ids")).toArray();
    const bool was = listed.contains(party.endpointId);
    // Asking for the state that already holds changes nothing and sends no event; the caller still
    // gets 200 with the connection.
    if (was != paused.toBool()) {
        if (paused.toBool()) {
            listed.append(party.endpointId);
        } else {
            // Going backwards keeps the indexes of the entries still to be visited valid after a
            // removal, and clears the endpoint even if it is listed twice.
            for (qsizetype i = listed.size() - 1; i >= 0; --i)
                if (listed.at(i).toString() == party.endpointId)
                    listed.removeAt(i);
        }
        connection.insert(QStringLiteral("paused_endpoint_ids"), listed);
        const QJsonObject record = connection;
        for (const QString& endpoint : {party.endpointId, party.peerId})
            state.interop.emitEvent(endpoint, QStringLiteral("connection.changed"),
                                    QJsonObject{{QStringLiteral("connection"), record}}, text(record, "id"));
    }
    return Reply::json(200, connection);
}

// The pinned bytes, only to the users of that connection and only for a version uploaded by one
// of them.
Reply referenceFile(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject* connection = state.interop.connection(call.params.value(0));
    if (!connection)
        return notFound();
    const QString source = text(*connection, "source_endpoint_id");
    const QString target = text(*connection, "target_endpoint_id");
    // Owning either endpoint is enough, so editor and viewer can both fetch the file.
    if (!ownedBy(state, source, call.userId) && !ownedBy(state, target, call.userId))
        return forbidden();
    const auto asset = state.assets.find(call.params.value(1));
    if (asset == state.assets.end())
        return notFound();
    const CloudInteropEndpoint* sourceEndpoint = state.interop.endpoint(source);
    const CloudInteropEndpoint* targetEndpoint = state.interop.endpoint(target);
    // The asset's owner has to be the user behind one of the two endpoints. Otherwise a party
    // could read a stranger's asset by putting its id in the path.
    const bool ownerTakesPart = (sourceEndpoint && sourceEndpoint->userId == asset->second.ownerId)
        || (targetEndpoint && targetEndpoint->userId == asset->second.ownerId);
    for (const CloudAssetVersion& version : asset->second.versions) {
        if (version.id != call.params.value(2))
            continue;
        // A version recorded in uploadConnections is served only through the connection it was
        // uploaded for. One without a record is served through any connection its owner takes part
        // in.
        const auto bound = state.sync.uploadConnections.find(version.id);
        if (!ownerTakesPart || (bound != state.sync.uploadConnections.end() && bound->second != call.params.value(0)))
            return forbidden();
        Reply reply;
        reply.status = 200;
        reply.body = version.bytes;
        reply.contentType = "application/octet-stream";
        return reply;
    }
    // The asset exists but has no version with this id.
    return notFound();
}

// --- The LAN broker ---------------------------------------------------------------------------

QJsonObject routeAnswer(const CloudServiceState& state, const QString& connectionId)
{
    // Without a route the answer is an empty object, which negotiate passes on as its "route".
    const auto found = state.sync.routes.find(connectionId);
    if (found == state.sync.routes.end())
        return {};
    QJsonObject route = found->second;
    // The lifetime is added to a copy on each answer and is not kept in the stored route. It is
    // the full configured time whenever it is asked for.
    route.insert(QStringLiteral("expires_in"), state.sync.routeLifetimeSeconds);
    return route;
}

QJsonArray listedCandidates(const CloudServiceState& state, const QString& peerId)
{
    QJsonArray listed;
    const auto found = state.sync.candidates.find(peerId);
    if (found == state.sync.candidates.end())
        return listed;
    for (const QJsonValue& value : found->second) {
        QJsonObject candidate = value.toObject();
        // The id is derived from endpoint, address and port, so the same candidate gets the same
        // id on every call. offer depends on that: it builds the list anew and looks for the id
        // the editor learned from negotiate. A random id would never be found again.
        const QString identity =
            peerId + text(candidate, "address") + QString::number(candidate.value(QLatin1String("port")).toInt());
        // This and the inserts below replace whatever the advertising endpoint sent under the same
        // keys; its other fields are passed on as they are.
        candidate.insert(QStringLiteral("id"), QUuid::createUuidV5(QUuid(), identity).toString(QUuid::WithoutBraces));
        candidate.insert(QStringLiteral("endpoint_id"), peerId);
        candidate.insert(QStringLiteral("path"), kSyncPath);
        candidate.insert(QStringLiteral("protocol"), QStringLiteral("wss"));
        listed.append(candidate);
    }
    return listed;
}

Reply advertise(CloudServiceState& state, const CloudRouteCall& call)
{
    const QString endpointId = call.params.value(0);
    // The path names an endpoint rather than a connection, so syncParty does not apply and
    // ownership is checked directly.
    if (!ownedBy(state, endpointId, call.userId))
        return forbidden();
    // The new list replaces the old one entirely. A body without "candidates" therefore withdraws
    // all of the endpoint's candidates.
    state.sync.candidates[endpointId] = requestJson(call.request).value(QLatin1String("candidates")).toArray();
    return Reply::noContent();
}

Reply negotiate(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call, false);
    if (party.error)
        return *party.error;
    // The caller gets the peer's candidates, not its own, because those are the addresses it could
    // connect to.
    return Reply::json(200, QJsonObject{{QStringLiteral("protocol"), QStringLiteral("lan-sync1")},
                                        {QStringLiteral("route"), routeAnswer(state, call.params.value(0))},
                                        {QStringLiteral("candidates"), listedCandidates(state, party.peerId)}});
}

QString randomTicket()
{
    // The alphabet has 64 characters and bounded(64) yields 0 to 63, so the terminating zero is
    // never picked. Changing the alphabet means changing the bound with it.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QString ticket;
    for (int i = 0; i < 48; ++i)
        ticket += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(64)]);
    return ticket;
}

Reply offer(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call);
    if (party.error)
        return *party.error;
    const QString connectionId = call.params.value(0);
    const QJsonObject body = requestJson(call.request);
    // Only the editor opens a route; the peer becomes its listener.
    if (text(*party.connection, "editor_endpoint_id") != party.endpointId)
        return Reply::error(403, QStringLiteral("当前不是编辑端。"), QStringLiteral("not_editor"));
    bool listed = false;
    // The candidate must be among those the peer advertises now. One that was withdrawn since
    // negotiate, or that belongs to another endpoint, ends in 404.
    for (const QJsonValue& value : listedCandidates(state, party.peerId))
        listed = listed || text(value.toObject(), "id") == text(body, "candidate_id");
    if (!listed)
        return notFound();
    const CloudSyncState& sync = state.sync.states[connectionId];
    // The direct channel starts from the state the relay holds, so revision, epoch and workspace
    // all have to match it.
    if (body.value(QLatin1String("base_revision")).toInteger(-1) != sync.revision
        || body.value(QLatin1String("epoch")) != party.connection->value(QLatin1String("epoch"))
        || text(body, "workspace_id") != sync.workspaceId)
        return Reply::error(409, QStringLiteral("版本已变化。"), QStringLiteral("revision_conflict"));
    // Replaces any earlier route of the connection. The new transport_id makes renewRoute and
    // fallback refuse requests that still name the old one.
    state.sync.routes[connectionId] =
        QJsonObject{{QStringLiteral("status"), QStringLiteral("active")},
                    {QStringLiteral("transport_id"), newId()},
                    {QStringLiteral("epoch"), party.connection->value(QLatin1String("epoch"))},
                    {QStringLiteral("workspace_id"), sync.workspaceId},
                    {QStringLiteral("base_revision"), sync.revision},
                    {QStringLiteral("expires_at"), QStringLiteral("2031-01-01T00:00:30Z")},
                    {QStringLiteral("listener_endpoint_id"), party.peerId}};
    // The new route has to be verified on its own. If an earlier verification stayed, routeHeld
    // would be true at once and the listener could no longer read the relay's state to check the
    // offer.
    state.sync.verifiedRoutes.erase(connectionId);
    const QString ticket = randomTicket();
    // The ticket is bound to this connection and to the peer as listener. Only the editor receives
    // it, in the answer below, and it has to reach the listener for verify.
    state.sync.tickets[ticket] = CloudLanTicket{connectionId, party.peerId};
    QJsonObject answer = routeAnswer(state, connectionId);
    answer.insert(QStringLiteral("ticket"), ticket);
    return Reply::json(201, answer);
}

Reply verify(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call);
    if (party.error)
        return *party.error;
    const QString connectionId = call.params.value(0);
    const QString ticket = text(requestJson(call.request), "ticket");
    const auto found = state.sync.tickets.find(ticket);
    // The caller must be the listener the ticket was issued for, so the editor that received the
    // ticket cannot redeem it itself. A failed attempt leaves the ticket in place for the right
    // listener.
    if (found == state.sync.tickets.end() || found->second.connectionId != connectionId
        || found->second.listenerId != party.endpointId)
        return Reply::error(403, QStringLiteral("票据无效。"), QStringLiteral("ticket_invalid"));
    state.sync.tickets.erase(found); // single use
    // From here on routeHeld is true for an active route, and the relay refuses to read or store
    // the state until fallback closes it.
    state.sync.verifiedRoutes.insert(connectionId);
    QJsonObject answer = routeAnswer(state, connectionId);
    // The listener gets the references with their pinned files here, as getState answers with a
    // conflict from now on.
    answer.insert(QStringLiteral("references"),
                  enrichedReferences(state, connectionId, state.sync.states[connectionId].references));
    return Reply::json(200, answer);
}

Reply renewRoute(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call);
    if (party.error)
        return *party.error;
    const QString connectionId = call.params.value(0);
    const auto found = state.sync.routes.find(connectionId);
    // Either party may renew, but only the route it knows: after a new offer the old transport_id
    // gets 410, as does a connection without a route.
    if (found == state.sync.routes.end()
        || requestJson(call.request).value(QLatin1String("transport_id")) != found->second.value(QLatin1String("transport_id")))
        return Reply::error(410, QStringLiteral("路由已结束。"), QStringLiteral("route_gone"));
    // Renewing leaves the stored route as it is; the answer states the full lifetime again.
    return Reply::json(200, routeAnswer(state, connectionId));
}

Reply fallback(CloudServiceState& state, const CloudRouteCall& call)
{
    const SyncParty party = syncParty(state, call);
    if (party.error)
        return *party.error;
    const QString connectionId = call.params.value(0);
    const QJsonObject body = requestJson(call.request);
    const auto found = state.sync.routes.find(connectionId);
    if (text(*party.connection, "editor_endpoint_id") != party.endpointId)
        return Reply::error(403, QStringLiteral("当前不是编辑端。"), QStringLiteral("not_editor"));
    // The transport_id shows that the project comes from the current route. An editor still
    // holding a replaced one gets a conflict and its project is not stored.
    if (found == state.sync.routes.end()
        || body.value(QLatin1String("transport_id")) != found->second.value(QLatin1String("transport_id")))
        return Reply::error(409, QStringLiteral("路由已变化。"), QStringLiteral("transport_conflict"));
    // Closing the route makes routeHeld false, so getState and postState work again.
    found->second.insert(QStringLiteral("status"), QStringLiteral("closed"));
    // The project from the direct channel becomes the relay's next revision, and the peer hears of
    // it through "state.changed".
    storeState(state, party, body);
    // Unlike postState, this answer includes the document.
    return Reply::json(200, QJsonObject{{QStringLiteral("mode"), QStringLiteral("cloud")},
                                        {QStringLiteral("state"), stateJson(state, *party.connection)}});
}

} // namespace

// Works on its own copy of the reference, so the stored one stays as the editor sent it. If the
// asset or version is unknown, the reference keeps its fields and gains none.
QJsonObject pinnedReference(CloudServiceState& state, const QString& connectionId, QJsonObject reference)
{
    const auto asset = state.assets.find(text(reference, "asset_id"));
    if (asset != state.assets.end()) {
        for (const CloudAssetVersion& version : asset->second.versions) {
            if (version.id != text(reference, "version_id"))
                continue;
            // The path has to match the one registered for referenceFile, with connection, asset
            // and version in that order, as the handler reads them by position.
            reference.insert(QStringLiteral("original_url"),
                             QStringLiteral("/api/v1/interop/connections/%1/references/%2/%3/original/")
                                 .arg(connectionId, asset->first, version.id));
            reference.insert(QStringLiteral("sha256"), version.sha256);
            reference.insert(QStringLiteral("byte_size"), static_cast<qint64>(version.bytes.size()));
            reference.insert(QStringLiteral("connection_id"), connectionId);
            reference.insert(QStringLiteral("original_name"), version.fileName);
        }
    }
    // Dependencies are references themselves and go through the same function, however deeply they
    // are nested. An entry that is not an object is kept unchanged, so the list keeps its length
    // and order.
    if (reference.value(QLatin1String("dependencies")).isArray()) {
        QJsonArray dependencies;
        for (const QJsonValue& value : reference.value(QLatin1String("dependencies")).toArray())
            dependencies.append(value.isObject() ? QJsonValue(pinnedReference(state, connectionId, value.toObject()))
                                                 : value);
        reference.insert(QStringLiteral("dependencies"), dependencies);
    }
    return reference;
}

void addSyncRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    const QString root = QStringLiteral("/api/v1/interop/");
    // The {id} becomes parameter 0, which syncParty and the handlers take as the connection.
    const QString connection = root + QStringLiteral("connections/{id}/");
    routes.push_back({"GET", connection + QStringLiteral("state/"), SignedIn, getState, false});
    routes.push_back({"POST", connection + QStringLiteral("state/"), SignedIn, postState, false});
    routes.push_back({"POST", connection + QStringLiteral("editor/"), SignedIn, changeEditor, false});
    routes.push_back({"POST", connection + QStringLiteral("pause/"), SignedIn, pauseSync, false});
    // Here {asset} is parameter 1 and {version} parameter 2.
    routes.push_back({"GET", connection + QStringLiteral("references/{asset}/{version}/original/"), SignedIn,
                      referenceFile, false});
    // In this path {id} names an endpoint, not a connection.
    routes.push_back({"POST", root + QStringLiteral("endpoints/{id}/lan/"), SignedIn, advertise, false});
    routes.push_back({"GET", connection + QStringLiteral("transport/"), SignedIn, negotiate, false});
    routes.push_back({"POST", connection + QStringLiteral("transport/offer/"), SignedIn, offer, false});
    routes.push_back({"POST", connection + QStringLiteral("transport/verify/"), SignedIn, verify, false});
    routes.push_back({"POST", connection + QStringLiteral("transport/renew/"), SignedIn, renewRoute, false});
    routes.push_back({"POST", connection + QStringLiteral("transport/fallback/"), SignedIn, fallback, false});
}

} // namespace orvane::test

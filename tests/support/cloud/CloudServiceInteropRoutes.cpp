// The interop service: capabilities, endpoints with their event logs, single-use channel tickets,
// heartbeats, connections with invitations and decisions, messages, file offers,
// acknowledgements and device controls answered by a simulated mobile app; and the event channel
// "/ws/v1/interop/" that carries each endpoint's log.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <cstring>
#include <set>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

// Upper bound of one page in listEvents. The lower bound there is 1, so a request with no readable
// "limit" (which converts to 0) gets a page of one event.
constexpr int kPageLimit = 100;
// The scopes that an invitation may ask for. One unknown name among them refuses the whole
// invitation; it is not just dropped.
const QStringList kScopes{QStringLiteral("message"), QStringLiteral("file"), QStringLiteral("sync"),
                          QStringLiteral("control")};
const QStringList kControlActions{QStringLiteral("scene_play"), QStringLiteral("scene_stop"),
                                  QStringLiteral("blackout"), QStringLiteral("identify"),
                                  QStringLiteral("scene_params")};

// A missing key and a value that is not a string both give an empty text. The handlers rely on
// this: an id sent as a number matches no endpoint and is refused like an absent one.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// Without the braces the id fits into a path segment such as "connections/{id}/" as it stands.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString isoIn(int seconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate);
}

using Clock = std::chrono::steady_clock;

// The wall-clock form of a point of the service's clock.
QString isoAt(Clock::time_point when)
{
    // A steady clock has no calendar date, so the distance from now is carried over to the wall
    // clock: a point 30 s ahead becomes the current UTC time plus 30 s. A point already past gives
    // a negative distance and so a past time.
    const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return QDateTime::currentDateTimeUtc().addMSecs(ahead.count()).toString(Qt::ISODateWithMs);
}

Reply notFound()
{
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

Reply forbidden()
{
    return Reply::error(403, QStringLiteral("无权操作此连接。"), QStringLiteral("not_party"));
}

// Codes of 3000..4999 are the application's own; Qt's enumeration names only the standard ones.
QWebSocketProtocol::CloseCode closeCodeOf(int code)
{
    // The number is copied into the enumeration's storage, so a code such as 4401 passes through
    // although no enumerator has it. The copy needs both types to be of one size, which the
    // assertion checks when compiling.
    QWebSocketProtocol::CloseCode value{};
    static_assert(sizeof value == sizeof code);
    std::memcpy(&value, &code, sizeof value);
    return value;
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The caller's own endpoint, or null.
CloudInteropEndpoint* ownEndpoint(CloudServiceState& state, const CloudRouteCall& call, const QString& id)
{
    // An unknown id and another user's endpoint give the same null, so a caller cannot tell the
    // two apart from the answer. The pointer leads to the stored endpoint itself: changes made
    // through it stay.
    CloudInteropEndpoint* endpoint = state.interop.endpoint(id);
    return endpoint && endpoint->userId == call.userId ? endpoint : nullptr;
}

// A connection that the caller's endpoint "endpoint_id" takes part in, with that endpoint and
// the peer's id; `error` answers otherwise.
struct Party {
    // Points to the stored record, not to a copy. renew() changes "expires_at" through it even
    // though its Party is const.
    QJsonObject* connection = nullptr;
    QString endpointId;
    QString peerId;
    // Test this before using the other fields: when it is set, `peerId` is empty and `connection`
    // may be null.
    std::optional<Reply> error;
};

Party partyOf(CloudServiceState& state, const CloudRouteCall& call, const QString& connectionId)
{
    Party party;
    party.connection = state.interop.connection(connectionId);
    // The acting endpoint comes from the request body, not from the session, because a user may
    // own several endpoints and even both ends of one connection.
    party.endpointId = text(requestJson(call.request), "endpoint_id");
    if (!party.connection) {
        party.error = notFound();
        return party;
    }
    const QString source = text(*party.connection, "source_endpoint_id");
    const QString target = text(*party.connection, "target_endpoint_id");
    // Owning the endpoint is not enough, it must also be one of the two ends. A body without
    // "endpoint_id" fails here too, as the empty id belongs to no endpoint of the caller.
    if (!ownEndpoint(state, call, party.endpointId) || (party.endpointId != source && party.endpointId != target)) {
        party.error = forbidden();
        return party;
    }
    party.peerId = party.endpointId == source ? target : source;
    return party;
}

// The connection is active and grants `scope`.
std::optional<Reply> requireScope(const QJsonObject& connection, const QString& scope)
{
    // The state is checked before the scope because a closed connection keeps its "scopes". The
    // caller thus learns from 409 that the connection itself is out of use, and from 403 that only
    // this action is missing.
    if (text(connection, "status") != QLatin1String("active") || !connection.value(QLatin1String("usable")).toBool())
        return Reply::error(409, QStringLiteral("连接不可用。"), QStringLiteral("connection_not_active"));
    if (!connection.value(QLatin1String("scopes")).toArray().contains(scope))
        return Reply::error(403, QStringLiteral("连接未授权此操作。"), QStringLiteral("scope_missing"));
    return std::nullopt;
}

// Each end gets the event in its own log under its own next number, so the same event may be 7 for
// one end and 3 for the other. The end that caused it hears of it too.
void emitToBoth(CloudServiceState& state, const QJsonObject& connection, const QString& type,
                const QJsonObject& payload)
{
    const QString id = text(connection, "id");
    state.interop.emitEvent(text(connection, "source_endpoint_id"), type, payload, id);
    state.interop.emitEvent(text(connection, "target_endpoint_id"), type, payload, id);
}

// The connection's "expires_at": when the first of its parties' leases ends.
void stampExpiry(CloudServiceState& state, QJsonObject& connection)
{
    // With no leases the record keeps the "expires_at" it has. Call this after each change of the
    // leases, since the field is a copy that does not follow them.
    const auto leases = state.interop.leases.find(text(connection, "id"));
    if (leases == state.interop.leases.end() || leases->second.empty())
        return;
    // The earliest end counts, because one lapsed party is enough to close the connection. With
    // leases ending in 10 s and 30 s, "expires_at" lies 10 s ahead.
    Clock::time_point first = leases->second.begin()->second;
    for (const auto& [party, until] : leases->second)
        first = std::min(first, until);
    connection.insert(QStringLiteral("expires_at"), isoAt(first));
}

// Closed by a party, or by the service once the leases of `lapsed` ran out: the record says which.
void closeWithEvents(CloudServiceState& state, QJsonObject& connection, const QJsonArray& lapsed = {})
{
    // The leases go together with the open state; a lease left behind would make expireInterop()
    // close the connection a second time. As this changes the map, no caller may be iterating over
    // it.
    state.interop.leases.erase(text(connection, "id"));
    connection.insert(QStringLiteral("status"), QStringLiteral("closed"));
    connection.insert(QStringLiteral("usable"), false);
    connection.insert(QStringLiteral("closed_reason"),
                      lapsed.isEmpty() ? QStringLiteral("closed") : QStringLiteral("lease_lapsed"));
    if (!lapsed.isEmpty())
        connection.insert(QStringLiteral("lapsed_endpoint_ids"), lapsed);
    // Taken after the last edit, so that both events show the closed state, the reason and any
    // lapsed endpoints.
    const QJsonObject record = connection;
    emitToBoth(state, record, QStringLiteral("connection.changed"), QJsonObject{{QStringLiteral("connection"), record}});
}

// Goes online or offline; the other endpoints of its user, of the user's friends and of its
// open connections hear of it.
void setOnline(CloudServiceState& state, CloudInteropEndpoint& endpoint, bool online)
{
    // Each heartbeat and each answer on a channel ends up here. Without this test they would all
    // log an "endpoint.changed" for the others, though nothing had changed.
    if (endpoint.online == online)
        return;
    // Must precede json(), which reads the flag for both "online" and "connectable".
    endpoint.online = online;
    const QJsonObject record = endpoint.json();
    // A set, because an endpoint can qualify in several ways: a friend's endpoint with two open
    // connections to this one is still told once.
    std::set<QString> told;
    for (const CloudInteropEndpoint& other : state.interop.endpoints) {
        if (other.userId == endpoint.userId || state.contacts.areFriends(other.userId, endpoint.userId))
            told.insert(other.id);
    }
    // Connections count by themselves, so the other end hears of the change even when the two
    // users are not friends. Closed and rejected ones no longer count.
    for (const QJsonObject& connection : state.interop.connections) {
        const QString status = text(connection, "status");
        const QString source = text(connection, "source_endpoint_id");
        const QString target = text(connection, "target_endpoint_id");
        if ((status == QLatin1String("active") || status == QLatin1String("pending"))
            && (source == endpoint.id || target == endpoint.id))
            told.insert(source == endpoint.id ? target : source);
    }
    // The endpoint has the same user as itself, so the first loop put it into the set.
    told.erase(endpoint.id);
    for (const QString& id : told)
        state.interop.emitEvent(id, QStringLiteral("endpoint.changed"), QJsonObject{{QStringLiteral("endpoint"), record}});
}

// A sign of life of an endpoint that registered itself.
void seen(CloudServiceState& state, CloudInteropEndpoint& endpoint)
{
    // Setting the time also makes the endpoint subject to the lapse in expireInterop(), which
    // passes over endpoints that have none.
    endpoint.lastSeen = Clock::now();
    setOnline(state, endpoint, true);
}

Reply capabilities(CloudServiceState& state, const CloudRouteCall& call)
{
    // A copy, so "authenticated" describes this caller only and does not end up in the configured
    // capabilities.
    QJsonObject answer = state.interop.capabilities;
    answer.insert(QStringLiteral("authenticated"), call.userId > 0);
    return Reply::json(200, answer);
}

// Registering is not idempotent: the same body sent twice makes two endpoints with different ids.
// "client" and "capabilities" are required, while a missing "label" is accepted.
Reply registerEndpoint(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject body = requestJson(call.request);
    if (text(body, "client").isEmpty() || !body.value(QLatin1String("capabilities")).isObject())
        return Reply::error(400, QStringLiteral("登记信息不完整。"), QStringLiteral("invalid_endpoint"));
    const QString id = state.interop.addEndpoint(call.userId, body);
    CloudInteropEndpoint* endpoint = state.interop.endpoint(id);
    // Done before the answer is built, so that the new endpoint is reported as online and its
    // heartbeat period starts now.
    seen(state, *endpoint);
    return Reply::json(201, endpoint->json());
}

Reply listEndpoints(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonArray results;
    for (const CloudInteropEndpoint& endpoint : state.interop.endpoints) {
        if (endpoint.userId == call.userId)
            results.push_back(endpoint.json());
    }
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), results}});
}

// Keeps the endpoint online but leaves the leases of its connections alone; those are extended by
// renew() for one connection at a time.
Reply heartbeat(CloudServiceState& state, const CloudRouteCall& call)
{
    CloudInteropEndpoint* endpoint = ownEndpoint(state, call, call.params.value(0));
    if (!endpoint)
        return notFound();
    seen(state, *endpoint);
    return Reply::json(200, QJsonObject{{QStringLiteral("ok"), true}});
}

Reply issueTicket(CloudServiceState& state, const CloudRouteCall& call)
{
    const QString endpointId = text(requestJson(call.request), "endpoint_id");
    if (!ownEndpoint(state, call, endpointId))
        return notFound();
    const QString ticket = randomHex(24);
    // The ticket stands for the endpoint, so the channel request needs no other sign-in.
    // CloudInteropChannels::accept() looks it up and removes it.
    state.interop.tickets[ticket] = endpointId;
    return Reply::json(201, QJsonObject{{QStringLiteral("ticket"), ticket},
                                        {QStringLiteral("ws_path"), QStringLiteral("/ws/v1/interop/")},
                                        {QStringLiteral("expires_in"), 60}});
}

Reply listEvents(CloudServiceState& state, const CloudRouteCall& call)
{
    const CloudInteropEndpoint* endpoint = ownEndpoint(state, call, call.params.value(0));
    if (!endpoint)
        return notFound();
    const QUrlQuery query(call.request.query);
    // The number of the last event that the caller already has. Missing or unreadable text
    // converts to 0, which starts from the beginning of the log.
    const quint64 after = query.queryItemValue(QStringLiteral("after_seq")).toULongLong();
    const int limit = std::clamp(query.queryItemValue(QStringLiteral("limit")).toInt(), 1, kPageLimit);
    QJsonArray results;
    quint64 seq = after;
    // Event number n lies at index n - 1, so index `seq` holds the event right after number `seq`.
    // With after_seq 2, limit 2 and five events, indexes 2 and 3 are sent, that is numbers 3 and
    // 4; "next_seq" is then "4" and "more" is true. A number past the end sends nothing and comes
    // back unchanged.
    while (seq < endpoint->lastSeq && results.size() < limit)
        results.push_back(endpoint->events[static_cast<std::size_t>(seq++)]);
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), results},
                                        {QStringLiteral("more"), seq < endpoint->lastSeq},
                                        {QStringLiteral("next_seq"), QString::number(seq)}});
}

// Connections of any status are listed, closed and rejected ones included. One whose two ends both
// belong to the caller appears once.
Reply listConnections(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonArray results;
    for (const QJsonObject& connection : state.interop.connections) {
        if (ownEndpoint(state, call, text(connection, "source_endpoint_id"))
            || ownEndpoint(state, call, text(connection, "target_endpoint_id")))
            results.push_back(connection);
    }
    return Reply::json(200, QJsonObject{{QStringLiteral("results"), results}});
}

Reply invite(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject body = requestJson(call.request);
    const QString source = text(body, "source_endpoint_id");
    const QString target = text(body, "target_endpoint_id");
    const QString mode = text(body, "editing_mode");
    const QJsonArray scopes = body.value(QLatin1String("scopes")).toArray();
    // The inviting end must be the caller's own. A target that is unknown or equals the source is
    // answered with 404.
    if (!ownEndpoint(state, call, source))
        return forbidden();
    if (!state.interop.endpoint(target) || target == source)
        return notFound();
    // all_of is true for an empty list, which is why the check below tests for emptiness
    // separately.
    const bool scopesKnown = std::all_of(scopes.begin(), scopes.end(),
                                         [](const QJsonValue& scope) { return kScopes.contains(scope.toString()); });
    if (scopes.isEmpty() || !scopesKnown || (mode != QLatin1String("assist") && mode != QLatin1String("remote")))
        return Reply::error(400, QStringLiteral("邀请信息无效。"), QStringLiteral("invalid_invitation"));
    // The connection exists from the invitation on, under the id that the decision then names. It
    // stays unusable and has no leases until it is accepted, and its "scopes" are those asked for,
    // which the decision may narrow.
    const QJsonObject connection{{QStringLiteral("id"), newId()},
                                 {QStringLiteral("status"), QStringLiteral("pending")},
                                 {QStringLiteral("usable"), false},
                                 {QStringLiteral("scopes"), scopes},
                                 {QStringLiteral("source_endpoint_id"), source},
                                 {QStringLiteral("target_endpoint_id"), target},
                                 {QStringLiteral("editing_mode"), mode},
                                 // "assist": the invited side edits; "remote": the inviting side
                                 {QStringLiteral("editor_endpoint_id"), mode == QLatin1String("assist") ? target : source},
                                 {QStringLiteral("epoch"), 1},
                                 {QStringLiteral("expires_at"), isoIn(600)},
                                 {QStringLiteral("lease_ready"), false}};
    state.interop.connections.push_back(connection);
    // Only the invited end gets an event; the inviting one has the same record in the answer.
    state.interop.emitEvent(target, QStringLiteral("invitation.created"), connection, text(connection, "id"));
    return Reply::json(201, connection);
}

Reply decide(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonObject* connection = state.interop.connection(call.params.value(0));
    if (!connection)
        return notFound();
    const QJsonObject body = requestJson(call.request);
    const QString endpointId = text(body, "endpoint_id");
    // Only the invited end decides. The inviting end gets 403 although it is a party, so nobody
    // can accept an invitation through the end that sent it.
    if (!ownEndpoint(state, call, endpointId) || endpointId != text(*connection, "target_endpoint_id"))
        return forbidden();
    // An invitation is decided once. A second decision would otherwise reset the scopes and leases
    // of a running connection or revive a closed one.
    if (text(*connection, "status") != QLatin1String("pending"))
        return Reply::error(409, QStringLiteral("邀请已处理。"), QStringLiteral("invitation_decided"));
    if (body.value(QLatin1String("accept")).toBool()) {
        // The accepted scopes are those of the invitation that the decision names too.
        const QJsonArray named = body.value(QLatin1String("scopes")).toArray();
        // Going through the invitation's list keeps a decision from adding scopes. If "message"
        // and "file" were asked for and the decision names "file" and "control", only "file" is
        // granted. A decision that names none grants all that were asked for; one that names only
        // others leaves the connection active without scopes.
        QJsonArray granted;
        for (const QJsonValue& scope : connection->value(QLatin1String("scopes")).toArray()) {
            if (named.isEmpty() || named.contains(scope))
                granted.push_back(scope);
        }
        connection->insert(QStringLiteral("status"), QStringLiteral("active"));
        connection->insert(QStringLiteral("usable"), true);
        connection->insert(QStringLiteral("scopes"), granted);
        // Both parties keep it by renewing it with their heartbeats.
        const Clock::time_point until = Clock::now() + state.interop.connectionLease;
        // Both leases start with the same end. They must be in place before stampExpiry() reads
        // them to replace the invitation's "expires_at" with the end of the lease.
        state.interop.leases[text(*connection, "id")] = {{text(*connection, "source_endpoint_id"), until},
                                                         {text(*connection, "target_endpoint_id"), until}};
        stampExpiry(state, *connection);
    } else {
        // "usable" is still false from the invitation, and no leases were made, so nothing else
        // has to be undone.
        connection->insert(QStringLiteral("status"), QStringLiteral("rejected"));
    }
    const QJsonObject record = *connection;
    emitToBoth(state, record, QStringLiteral("connection.changed"), QJsonObject{{QStringLiteral("connection"), record}});
    return Reply::json(200, record);
}

// Either party may close, and a pending invitation can be withdrawn this way too. Unlike the
// actions that go through partyOf(), this one needs no "endpoint_id" in the body.
Reply closeConnection(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonObject* connection = state.interop.connection(call.params.value(0));
    if (!connection)
        return notFound();
    if (!ownEndpoint(state, call, text(*connection, "source_endpoint_id"))
        && !ownEndpoint(state, call, text(*connection, "target_endpoint_id")))
        return forbidden();
    closeWithEvents(state, *connection);
    return Reply::json(200, *connection);
}

Reply renew(CloudServiceState& state, const CloudRouteCall& call)
{
    const Party party = partyOf(state, call, call.params.value(0));
    if (party.error)
        return *party.error;
    if (text(*party.connection, "status") != QLatin1String("active"))
        return Reply::error(409, QStringLiteral("连接不可用。"), QStringLiteral("connection_not_active"));
    const Clock::time_point until = Clock::now() + state.interop.connectionLease;
    const auto leases = state.interop.leases.find(text(*party.connection, "id"));
    // An accepted connection has an entry until it is closed, so an active one without leases was
    // put into the state by other means. It gets a plausible time in the answer, but no lease is
    // created, and so expireInterop() will not close it.
    if (leases == state.interop.leases.end())
        return Reply::json(200, QJsonObject{{QStringLiteral("expires_at"), isoAt(until)}});
    // Only the caller's lease moves, and the answer still gives the earlier of the two ends. If
    // both end at 30 s and the caller renews at 20 s with a lease of 30 s, its own ends at 50 s
    // but the answer says 30 s until the peer renews.
    leases->second[party.endpointId] = until;
    stampExpiry(state, *party.connection);
    return Reply::json(200, QJsonObject{{QStringLiteral("expires_at"), party.connection->value(QLatin1String("expires_at"))}});
}

Reply postMessage(CloudServiceState& state, const CloudRouteCall& call)
{
    const Party party = partyOf(state, call, call.params.value(0));
    if (party.error)
        return *party.error;
    if (const std::optional<Reply> refused = requireScope(*party.connection, QStringLiteral("message")))
        return *refused;
    const QJsonObject body = requestJson(call.request);
    const QString message = text(body, "text");
    // Trimming serves only to detect blank text; the message is passed on as it was written. The
    // limit counts UTF-16 units, so a character outside the basic plane takes two of the 4000.
    if (message.trimmed().isEmpty() || message.size() > 4000)
        return Reply::error(400, QStringLiteral("消息无效。"), QStringLiteral("invalid_message"));
    // The sender finds its own message in its log as well; "endpoint_id" tells the two ends who
    // wrote it.
    emitToBoth(state, *party.connection, QStringLiteral("message.created"),
               QJsonObject{{QStringLiteral("endpoint_id"), party.endpointId}, {QStringLiteral("text"), message}});
    return Reply::json(201, QJsonObject{{QStringLiteral("command_id"), body.value(QLatin1String("command_id"))}});
}

Reply offerFile(CloudServiceState& state, const CloudRouteCall& call)
{
    const Party party = partyOf(state, call, call.params.value(0));
    if (party.error)
        return *party.error;
    if (const std::optional<Reply> refused = requireScope(*party.connection, QStringLiteral("file")))
        return *refused;
    const QJsonObject body = requestJson(call.request);
    const QString commandId = text(body, "command_id");
    const QString purpose = text(body, "purpose");
    if (commandId.isEmpty() || !body.value(QLatin1String("reference")).isObject()
        || (purpose != QLatin1String("open") && purpose != QLatin1String("preview")))
        return Reply::error(400, QStringLiteral("文件信息无效。"), QStringLiteral("invalid_file"));
    // Remembers which end made the offer, so that acknowledge() can tell the receiver from the
    // sender. Using a command id again replaces the earlier entry.
    state.interop.commands[commandId] = party.endpointId;
    // The peer gets the pinned files, the package's media included, and an expiry in ms.
    const QString connectionId = text(*party.connection, "id");
    state.interop.emitEvent(party.peerId, QStringLiteral("file.offered"),
                            QJsonObject{{QStringLiteral("command_id"), commandId},
                                        {QStringLiteral("reference"),
                                         pinnedReference(state, connectionId,
                                                         body.value(QLatin1String("reference")).toObject())},
                                        {QStringLiteral("expires_at"),
                                         QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODateWithMs)},
                                        {QStringLiteral("purpose"), purpose}},
                            text(*party.connection, "id"));
    return Reply::json(201, QJsonObject{{QStringLiteral("command_id"), commandId}});
}

Reply acknowledge(CloudServiceState& state, const CloudRouteCall& call)
{
    const Party party = partyOf(state, call, call.params.value(0));
    if (party.error)
        return *party.error;
    const QString commandId = call.params.value(1);
    const auto command = state.interop.commands.find(commandId);
    // The command must come from the caller's peer. If A offered a file, the entry holds A: B's
    // acknowledgement matches because its peer is A, while A's own attempt sees B as the peer and
    // gets 404.
    if (command == state.interop.commands.end() || command->second != party.peerId)
        return notFound();
    const QJsonObject body = requestJson(call.request);
    // The result goes to the end that made the offer, with "status" and "detail" passed on as
    // received. The command's entry stays, so it can be acknowledged again with another status.
    state.interop.emitEvent(party.peerId, QStringLiteral("command.result"),
                            QJsonObject{{QStringLiteral("command_id"), commandId},
                                        {QStringLiteral("status"), body.value(QLatin1String("status"))},
                                        {QStringLiteral("detail"), body.value(QLatin1String("detail"))}},
                            text(*party.connection, "id"));
    return Reply::json(200, QJsonObject{{QStringLiteral("command_id"), commandId}});
}

// The simulated mobile app consents or not, and answers with the result the test scripted.
Reply controlDevice(CloudServiceState& state, const CloudRouteCall& call)
{
    const Party party = partyOf(state, call, call.params.value(0));
    if (party.error)
        return *party.error;
    if (const std::optional<Reply> refused = requireScope(*party.connection, QStringLiteral("control")))
        return *refused;
    // The peer plays the phone, so control works in one direction only: the app cannot send
    // controls to an end that is not an app itself.
    const CloudInteropEndpoint* phone = state.interop.endpoint(party.peerId);
    const QJsonObject body = requestJson(call.request);
    if (!phone || phone->client != QLatin1String("tavimo") || !kControlActions.contains(text(body, "action")))
        return Reply::error(400, QStringLiteral("控制指令无效。"), QStringLiteral("invalid_control"));
    // Checked after the command itself, so an invalid command is answered with 400 whether or not
    // control was consented to.
    if (!state.interop.controlConsented)
        return Reply::error(403, QStringLiteral("手机端未同意控制。"), QStringLiteral("control_not_consented"));
    // Only commands that passed all checks are recorded, each with its whole body.
    state.interop.controls.push_back(body);
    const QString commandId = text(body, "command_id");
    // The result goes into the caller's own log, as if the phone had sent it; the phone's log gets
    // nothing. The 202 answer therefore does not say how the command ended, even when the scripted
    // status is a failure.
    state.interop.emitEvent(party.endpointId, QStringLiteral("command.result"),
                            QJsonObject{{QStringLiteral("command_id"), commandId},
                                        {QStringLiteral("status"), state.interop.controlStatus},
                                        {QStringLiteral("detail"), state.interop.controlDetail}},
                            text(*party.connection, "id"));
    return Reply::json(202, QJsonObject{{QStringLiteral("command_id"), commandId}});
}

} // namespace

QJsonObject CloudInteropEndpoint::json() const
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("label"), registration.value(QLatin1String("label"))},
                       {QStringLiteral("client"), client},
                       {QStringLiteral("online"), online},
                       {QStringLiteral("connectable"), online},
                       {QStringLiteral("capabilities"), registration.value(QLatin1String("capabilities"))},
                       {QStringLiteral("user_id"), userId}};
}

// The pointer leads into the store's list, and adding an endpoint may move the list's elements.
// Fetch it after addEndpoint(), as registerEndpoint() does, and do not keep it across calls.
CloudInteropEndpoint* CloudInteropStore::endpoint(const QString& id)
{
    const auto it = std::find_if(endpoints.begin(), endpoints.end(),
                                 [&](const CloudInteropEndpoint& endpoint) { return endpoint.id == id; });
    return it == endpoints.end() ? nullptr : &*it;
}

QJsonObject* CloudInteropStore::connection(const QString& id)
{
    const auto it = std::find_if(connections.begin(), connections.end(),
                                 [&](const QJsonObject& connection) { return text(connection, "id") == id; });
    return it == connections.end() ? nullptr : &*it;
}

// Sets the online flag directly, so no other endpoint is told. `lastSeen` stays unset too: an
// endpoint added as online does not lapse until a heartbeat or a channel has shown a sign of life.
QString CloudInteropStore::addEndpoint(qint64 userId, const QJsonObject& body, bool online)
{
    CloudInteropEndpoint endpoint;
    endpoint.id = newId();
    endpoint.userId = userId;
    endpoint.client = text(body, "client");
    endpoint.registration = body;
    endpoint.online = online;
    endpoints.push_back(endpoint);
    return endpoint.id;
}

void CloudInteropStore::emitEvent(const QString& endpointId, const QString& type, const QJsonObject& payload,
                                  const QString& connectionId)
{
    CloudInteropEndpoint* target = endpoint(endpointId);
    // An unknown endpoint is passed over silently, so callers can name both ends of a connection
    // without checking that they still exist.
    if (!target)
        return;
    // The number and the append below belong together: event number n must lie at index n - 1,
    // because listEvents(), accept() and flush() all find events by it. Removing or reordering
    // entries would break all three. Nothing is sent here, flush() does that later.
    QJsonObject event{{QStringLiteral("seq"), QString::number(++target->lastSeq)},
                      {QStringLiteral("type"), type},
                      {QStringLiteral("payload"), payload}};
    if (!connectionId.isEmpty())
        event.insert(QStringLiteral("connection_id"), connectionId);
    target->events.push_back(event);
}

void CloudInteropStore::announceDevices(const QString& connectionId, const QJsonArray& devices, int expiresIn)
{
    const QJsonObject* record = connection(connectionId);
    if (!record)
        return;
    const QString source = text(*record, "source_endpoint_id");
    const QString target = text(*record, "target_endpoint_id");
    const CloudInteropEndpoint* phone = endpoint(source);
    // The list goes to the end opposite the phone: to the target when the source is the app,
    // otherwise to the source.
    const QString peer = phone && phone->client == QLatin1String("tavimo") ? target : source;
    emitEvent(peer, QStringLiteral("device.changed"),
              QJsonObject{{QStringLiteral("devices"), devices}, {QStringLiteral("expires_in"), expiresIn}},
              connectionId);
}

void expireInterop(CloudServiceState& state, std::chrono::steady_clock::time_point now)
{
    for (CloudInteropEndpoint& endpoint : state.interop.endpoints) {
        // An open channel keeps an endpoint online without heartbeats; keepAlive() drops channels
        // that fall silent. With a lapse of 30 s, an endpoint last seen 31 s ago and without a
        // channel goes offline.
        if (endpoint.online && endpoint.openChannels == 0 && endpoint.lastSeen
            && now - *endpoint.lastSeen > state.interop.heartbeatLapse)
            setOnline(state, endpoint, false);
    }
    // Collected first, because closeWithEvents() erases from the map of leases and would pull the
    // current entry from under a loop over it.
    std::vector<std::pair<QString, QJsonArray>> lapsed;
    for (const auto& [id, parties] : state.interop.leases) {
        QJsonArray late;
        for (const auto& [party, until] : parties) {
            if (until <= now)
                late.append(party);
        }
        // One late party is enough. The list names just those that are late, and the closed record
        // carries it as "lapsed_endpoint_ids".
        if (!late.isEmpty())
            lapsed.emplace_back(id, late);
    }
    for (const auto& [id, late] : lapsed) {
        if (QJsonObject* connection = state.interop.connection(id))
            closeWithEvents(state, *connection, late);
        // Needed when no connection has this id any more; its leases would otherwise be found
        // lapsed again on each call.
        state.interop.leases.erase(id);
    }
}

void addInteropRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    const QString root = QStringLiteral("/api/v1/interop/");
    // The one route here that is open to anyone, as it tells a client what the service offers
    // before signing in. The other handlers compare owners with the caller's user id and so need a
    // signed-in caller.
    routes.push_back({"GET", root + QStringLiteral("capabilities/"), Anyone, capabilities, false});
    routes.push_back({"POST", root + QStringLiteral("endpoints/"), SignedIn, registerEndpoint, false});
    routes.push_back({"GET", root + QStringLiteral("endpoints/"), SignedIn, listEndpoints, false});
    routes.push_back({"POST", root + QStringLiteral("endpoints/{id}/heartbeat/"), SignedIn, heartbeat, false});
    routes.push_back({"GET", root + QStringLiteral("endpoints/{id}/events/"), SignedIn, listEvents, false});
    routes.push_back({"POST", root + QStringLiteral("tickets/"), SignedIn, issueTicket, false});
    routes.push_back({"GET", root + QStringLiteral("connections/"), SignedIn, listConnections, false});
    routes.push_back({"DELETE", root + QStringLiteral("connections/{id}/"), SignedIn, closeConnection, false});
    routes.push_back({"POST", root + QStringLiteral("connections/{id}/renew/"), SignedIn, renew, false});
    routes.push_back({"POST", root + QStringLiteral("connections/{id}/messages/"), SignedIn, postMessage, false});
    routes.push_back({"POST", root + QStringLiteral("connections/{id}/files/"), SignedIn, offerFile, false});
    // The handlers read placeholders by position: value(0) is the connection's id and value(1) the
    // command's. Changing their order in the path would swap them unnoticed.
    routes.push_back({"POST", root + QStringLiteral("connections/{id}/commands/{command}/ack/"), SignedIn,
                      acknowledge, false});
    routes.push_back({"POST", root + QStringLiteral("connections/{id}/controls/"), SignedIn, controlDevice, false});
    routes.push_back({"POST", root + QStringLiteral("invitations/"), SignedIn, invite, false});
    routes.push_back({"POST", root + QStringLiteral("invitations/{id}/decision/"), SignedIn, decide, false});
}

// --- The event channel ----------------------------------------------------------------------

CloudInteropChannels::CloudInteropChannels(QMutex& mutex, CloudServiceState& state) : mutex_(mutex), state_(state) {}

void CloudInteropChannels::accept(QWebSocket* socket)
{
    const QUrlQuery query(socket->requestUrl());
    const QString ticket = query.queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded);
    const QString afterSeq = query.queryItemValue(QStringLiteral("after_seq"));
    // Filled under the lock and sent after it is released, once the socket's handlers are
    // connected.
    QStringList frames;
    Channel channel;
    {
        QMutexLocker lock(&mutex_);
        const auto found = state_.interop.tickets.find(ticket);
        // Resolved before the ticket is erased, since `found` is no longer valid after that. A
        // ticket whose endpoint is gone is used up as well and then refused like an unknown one.
        CloudInteropEndpoint* endpoint =
            found == state_.interop.tickets.end() ? nullptr : state_.interop.endpoint(found->second);
        if (found != state_.interop.tickets.end())
            state_.interop.tickets.erase(found); // single use
        if (!endpoint) {
            lock.unlock();
            socket->close(closeCodeOf(4401), QStringLiteral("ticket"));
            return;
        }
        // Balanced by forget(). While the count is above zero, expireInterop() does not take the
        // endpoint offline.
        ++endpoint->openChannels;
        seen(state_, *endpoint);
        channel.socket = socket;
        channel.endpointId = endpoint->id;
        // The index of the record added next. The handlers below keep the index, not a pointer,
        // and check its range before writing, because the list may have been emptied while the
        // socket lived.
        channel.record = state_.interop.channels.size();
        state_.interop.channels.push_back(CloudInteropChannelRecord{endpoint->id, afterSeq, {}, std::nullopt});
        frames << compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("hello")},
                                      {QStringLiteral("protocol"), QStringLiteral("interconnect1")},
                                      {QStringLiteral("endpoint_id"), endpoint->id}});
        // Replays what the client missed: with after_seq 3 and five events, indexes 3 and 4 are
        // sent, that is numbers 4 and 5. A number past the end is cut to the last one, so nothing
        // is replayed.
        for (quint64 seq = std::min(afterSeq.toULongLong(), endpoint->lastSeq); seq < endpoint->lastSeq; ++seq)
            frames << compact(endpoint->events[static_cast<std::size_t>(seq)]);
        // Set under the same lock as the replay, so that flush() goes on exactly where it ended.
        // An event logged in between would otherwise be lost or sent twice.
        channel.sentSeq = endpoint->lastSeq;
    }
    // Both periods start with the channel; left unset, the first keepAlive() could take it for
    // silent.
    channel.lastPing = channel.lastAnswer = Clock::now();
    open_.push_back(channel);
    const std::size_t record = channel.record;
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket, record](const QString& frame) {
        bool ping = false;
        {
            // The lock ends with this block because answered() takes the same mutex, which is not
            // recursive; calling it in here would deadlock.
            QMutexLocker lock(&mutex_);
            if (record < state_.interop.channels.size())
                state_.interop.channels[record].frames << frame;
            ping = QJsonDocument::fromJson(frame.toUtf8()).object().value(QLatin1String("type"))
                == QJsonValue(QStringLiteral("ping"));
        }
        // Any text frame counts as a sign of life, not just an answer to a ping.
        answered(socket);
        if (ping)
            socket->sendTextMessage(QStringLiteral(R"({"type":"pong"})"));
    });
    // The answer to the protocol's own ping frames, which keepAlive() sends. It is separate from
    // the "ping" and "pong" texts handled above.
    QObject::connect(socket, &QWebSocket::pong, socket, [this, socket] { answered(socket); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket, record] {
        {
            QMutexLocker lock(&mutex_);
            if (record < state_.interop.channels.size())
                state_.interop.channels[record].closeCode = static_cast<int>(socket->closeCode());
        }
        forget(socket);
    });
    // "hello" comes first, then the replayed events; newer ones follow only with the flush()
    // below, so the client sees the numbers in ascending order.
    for (const QString& frame : frames)
        socket->sendTextMessage(frame);
    // Others may have heard that the endpoint is back.
    flush();
}

// May run twice for one socket, from closeAll() and from its disconnection: the second time no
// channel matches and the count stays. The endpoint does not go offline here, it has the heartbeat
// lapse to come back.
void CloudInteropChannels::forget(QWebSocket* socket)
{
    QMutexLocker lock(&mutex_);
    for (const Channel& channel : open_) {
        if (channel.socket != socket)
            continue;
        if (CloudInteropEndpoint* endpoint = state_.interop.endpoint(channel.endpointId))
            endpoint->openChannels = std::max(0, endpoint->openChannels - 1);
    }
    std::erase_if(open_, [socket](const Channel& open) { return open.socket == socket; });
}

void CloudInteropChannels::answered(QWebSocket* socket)
{
    QMutexLocker lock(&mutex_);
    for (Channel& channel : open_) {
        if (channel.socket != socket)
            continue;
        channel.lastAnswer = Clock::now();
        if (CloudInteropEndpoint* endpoint = state_.interop.endpoint(channel.endpointId))
            seen(state_, *endpoint);
    }
}

// Collects the sockets under the lock and uses them after it, because dropping one can run its
// disconnection handler, which calls forget(); that locks the same mutex and changes `open_`.
void CloudInteropChannels::keepAlive(Clock::time_point now)
{
    std::vector<QPointer<QWebSocket>> silent;
    std::vector<QPointer<QWebSocket>> due;
    {
        QMutexLocker lock(&mutex_);
        for (Channel& channel : open_) {
            // Silence is tested first, so a channel about to be dropped gets no further ping. With
            // pings every 10 s and a timeout of 30 s, a silent peer is pinged a few times before
            // it is dropped.
            if (now - channel.lastAnswer > state_.interop.channelPongTimeout) {
                silent.push_back(channel.socket);
            } else if (now - channel.lastPing >= state_.interop.channelPingInterval) {
                channel.lastPing = now;
                due.push_back(channel.socket);
            }
        }
    }
    for (const QPointer<QWebSocket>& socket : due) {
        if (socket)
            socket->ping();
    }
    // A peer that answers nothing cannot take part in a closing handshake: the connection drops.
    for (const QPointer<QWebSocket>& socket : silent) {
        if (socket)
            socket->abort();
    }
}

void CloudInteropChannels::flush()
{
    std::vector<std::pair<QPointer<QWebSocket>, QString>> frames;
    std::vector<CloudInteropOutgoing> outgoing;
    {
        QMutexLocker lock(&mutex_);
        for (Channel& channel : open_) {
            const CloudInteropEndpoint* endpoint = state_.interop.endpoint(channel.endpointId);
            if (!endpoint)
                continue;
            // Moves `sentSeq` on while the lock is held, so each event is queued once per channel
            // and in the order of its number. Index `sentSeq` is the first event not yet sent.
            for (; channel.sentSeq < endpoint->lastSeq; ++channel.sentSeq)
                frames.emplace_back(channel.socket, compact(endpoint->events[static_cast<std::size_t>(channel.sentSeq)]));
        }
        // Takes the scripted frames and leaves an empty list, so that the next flush() does not
        // send them again.
        outgoing.swap(state_.interop.outgoing);
    }
    // Logged events go out before the scripted items, so an item that closes the channel does not
    // cut off events that were already waiting.
    for (const auto& [socket, frame] : frames) {
        if (socket)
            socket->sendTextMessage(frame);
    }
    for (const CloudInteropOutgoing& item : outgoing) {
        // A copy, because closing or aborting a socket can lead to forget(), which erases from
        // `open_` while this loop would be running over it.
        const std::vector<Channel> channels = open_;
        for (const Channel& channel : channels) {
            if (!channel.socket || channel.endpointId != item.endpointId)
                continue;
            // An item without a close code is sent as text. Code 1006 stands for a connection lost
            // without a closing frame and may not be sent in one, so the socket is aborted to make
            // the client see just that.
            if (!item.closeCode)
                channel.socket->sendTextMessage(item.text);
            else if (*item.closeCode == QWebSocketProtocol::CloseCodeAbnormalDisconnection)
                channel.socket->abort();
            else
                channel.socket->close(closeCodeOf(*item.closeCode));
        }
    }
}

void CloudInteropChannels::closeAll()
{
    // A copy, as forget() removes each channel from `open_`.
    const std::vector<Channel> channels = open_;
    // Has to come before the handlers are disconnected below, since they would otherwise do this;
    // without it the endpoints would keep counting channels that no longer exist.
    for (const Channel& channel : channels)
        forget(channel.socket);
    for (const Channel& channel : channels) {
        if (!channel.socket)
            continue;
        // Its records are about to be forgotten: nothing of it may be written there any more.
        channel.socket->disconnect();
        channel.socket->abort();
        // The socket is destroyed later by the event loop, so this also works when one of its own
        // signals is still being handled.
        channel.socket->deleteLater();
    }
}

} // namespace orvane::test

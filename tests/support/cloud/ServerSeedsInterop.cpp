/*
 * Seeds endpoints, tickets, events, connections and friendships for interconnect tests, and plays
 * the phone's side of a connection. States that are awkward to reach by requests are written to
 * the store by SQL, while device announcements and control answers go through callServerRoute,
 * which signs a user in and dispatches to the server's real route. Endpoints come first:
 * connections, tickets and the phone's requests all look up the owner of an endpoint and throw
 * when it is not in the store. An event is committed before its channels are woken.
 */
#include "support/cloud/ServerSeedsInterop.h"

#include "contract/Events.h"
#include "contract/Router.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Authentication.h"
#include "contract/interop/InteropConnections.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <stdexcept>

namespace orvane::test {

namespace {

namespace json = server::json;

// A member of the registration as the server keeps it: compact JSON, an object or "{}".
std::string objectText(const QJsonObject& registration, const char* key)
{
    // toObject() turns an absent member, or one of another type, into an empty object, which is
    // where the "{}" comes from.
    const QJsonObject value = registration.value(QLatin1String(key)).toObject();
    return QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

// Crosses from Qt's JSON types to the server's by way of text. The input is an object already, so
// as_object() fits.
json::object jsonOf(const QJsonObject& object)
{
    return json::parse(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString()).as_object();
}

// Takes the open connection, so callers that already hold a lease can look up an owner without
// taking another.
std::int64_t ownerOf(server::SqlConnection& connection, const QString& endpointId)
{
    const std::optional<server::SqlRow> row =
        connection.queryOne("SELECT user_id FROM interop_endpoints WHERE id = ?", {endpointId.toStdString()});
    if (!row)
        throw std::invalid_argument("no such endpoint in the store");
    return row->integer(0);
}

// `rest` brings its own closing slash: "c1" with "devices/" gives
// "/api/v1/interop/connections/c1/devices/".
QString connectionPath(const QString& connectionId, const QString& rest)
{
    return QStringLiteral("/api/v1/interop/connections/%1/%2").arg(connectionId, rest);
}

} // namespace

QString addInteropEndpoint(CloudServerBridge& server, qint64 userId, const QJsonObject& registration, bool online)
{
    server::Store::Lease lease = server.store().connection();
    const std::string id = server::newUuid();
    // A silent endpoint was last heard of just before its presence lapsed: offline, yet not so
    // long ago that the sweep retires it.
    const std::int64_t now = server::nowMs();
    // With a lapse of 60000 ms, a silent endpoint was last seen 61000 ms ago.
    const std::int64_t seen = online ? now : now - server.services().config.interop.presenceLapse.count() - 1000;
    // The creation time is set to `seen` as well, so a silent endpoint is not younger than its
    // last sign of life. Of the registration, only "device" is kept in the registration column;
    // client, label and capabilities have columns of their own.
    lease->exec("INSERT INTO interop_endpoints (id, user_id, client, label, registration, capabilities, created_at, "
                "last_seen_at, online) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {id, std::int64_t{userId}, registration.value(QLatin1String("client")).toString().toStdString(),
                 registration.value(QLatin1String("label")).toString().toStdString(),
                 "{\"device\":" + objectText(registration, "device") + "}", objectText(registration, "capabilities"),
                 seen, seen, std::int64_t{online ? 1 : 0}});
    return QString::fromStdString(id);
}

qint64 interopEndpointOwner(CloudServerBridge& server, const QString& endpointId)
{
    server::Store::Lease lease = server.store().connection();
    return ownerOf(*lease, endpointId);
}

// The owner is signed in for real, because the ticket's row needs the family id of a token, which
// authenticate reads back from the one just issued.
QString issueChannelTicket(CloudServerBridge& server, const QString& endpointId)
{
    server::Store::Lease lease = server.store().connection();
    const server::TokenPair tokens = server::issueTokens(*lease, server.services().config, ownerOf(*lease, endpointId));
    const std::optional<server::Caller> caller = server::authenticate(server.store(), tokens.accessToken);
    if (!caller)
        throw std::runtime_error("the endpoint's owner cannot sign in");
    // Only the hash is stored, so the returned string is the one place where the ticket itself can
    // be had.
    const std::string ticket = server::newToken();
    // Valid from now for the configured ticket time, as the server's clock counts it.
    lease->exec("INSERT INTO interop_tickets (token_hash, endpoint_id, user_id, family_id, expires_at) "
                "VALUES (?, ?, ?, ?, ?)",
                {server::tokenHash(ticket), endpointId.toStdString(), caller->userId, caller->familyId,
                 server::nowMs() + server.services().config.interop.channelTicket.count()});
    return QString::fromStdString(ticket);
}

bool appendInteropEvent(CloudServerBridge& server, const QString& endpointId, const QJsonObject& event)
{
    // No real request: it only carries the list of endpoints to wake from appendEvent to notify.
    server::Request request;
    {
        server::Store::Lease lease = server.store().connection();
        server::SqlTransaction transaction(*lease);
        // When the event is not taken, the function leaves without committing and wakes nobody. A
        // missing "type" or "connection_id" is passed on as empty text.
        if (!server::appendEvent(*lease, request, endpointId.toStdString(),
                                 event.value(QLatin1String("type")).toString().toStdString(),
                                 jsonOf(event.value(QLatin1String("payload")).toObject()),
                                 event.value(QLatin1String("connection_id")).toString().toStdString()))
            return false;
        transaction.commit();
    }
    // Must follow the commit: a channel woken earlier could look for the event and not find it.
    server.services().events.notify(request.wake);
    return true;
}

// Writes the row directly, with no invitation or acceptance, and returns the record as the server
// renders it. Both endpoints must exist, since their owners are copied into the row.
QJsonObject addInteropConnection(CloudServerBridge& server, const QString& source, const QString& target,
                                 const QStringList& scopes, const QString& status, const QString& editingMode)
{
    // The times below are worked out for these two states only, so any other is refused before
    // anything is written.
    if (status != QLatin1String("active") && status != QLatin1String("pending"))
        throw std::invalid_argument("a seeded connection is pending or active");
    const server::InteropTiming& timing = server.services().config.interop;
    server::Store::Lease lease = server.store().connection();
    const std::string id = server::newUuid();
    const std::int64_t now = server::nowMs();
    const bool active = status == QLatin1String("active");
    // Leases run only on an active connection; a pending one stores 0 for both sides.
    const std::int64_t until = active ? now + timing.connectionLease.count() : 0;
    // In "assist" mode the target does the editing; in any other mode it is the source.
    const QString editor = editingMode == QLatin1String("assist") ? target : source;
    // expires_at means the end of the lease when active and the end of the invitation when
    // pending. At time 1000, with a lease of 300 and an invitation of 900, an active row gets 1300
    // in all three time columns, while a pending one gets 1900 as expires_at and 0 for the leases.
    lease->exec("INSERT INTO interop_connections (id, status, source_endpoint_id, target_endpoint_id, source_user_id, "
                "target_user_id, scopes, editing_mode, editor_endpoint_id, expires_at, source_lease_until, "
                "target_lease_until, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {id, status.toStdString(), source.toStdString(), target.toStdString(), ownerOf(*lease, source),
                 ownerOf(*lease, target),
                 QJsonDocument(QJsonArray::fromStringList(scopes)).toJson(QJsonDocument::Compact).toStdString(),
                 editingMode.toStdString(), editor.toStdString(), active ? until : now + timing.invitation.count(),
                 until, until, now, now});
    // Read back through the server's loader and rendered at the same `now` as the row was written,
    // so no time passes between the two.
    const std::optional<server::ConnectionRow> row = server::loadConnection(*lease, id);
    return QJsonDocument::fromJson(QByteArray::fromStdString(json::serialize(server::connectionJson(*row, now)))).object();
}

// Both ends belong to the same user. The registration names only a client, so device and
// capabilities are stored as empty objects.
QString addLiveConnection(CloudServerBridge& server, qint64 userId, const QStringList& scopes)
{
    const QJsonObject registration{{QStringLiteral("client"), QStringLiteral("orvane-qt")}};
    const QString source = addInteropEndpoint(server, userId, registration);
    const QString target = addInteropEndpoint(server, userId, registration);
    return addInteropConnection(server, source, target, scopes).value(QLatin1String("id")).toString();
}

// Only the side that the endpoint is on lapses; the other keeps its lease. An endpoint that is on
// neither side changes nothing.
void lapseInteropLease(CloudServerBridge& server, const QString& connectionId, const QString& endpointId)
{
    server::Store::Lease lease = server.store().connection();
    // One millisecond ago is enough for the lease to be over at once.
    const std::int64_t past = server::nowMs() - 1;
    // Each CASE writes the past time if its side matches and otherwise writes the column's own
    // value back.
    lease->exec("UPDATE interop_connections SET source_lease_until = CASE WHEN source_endpoint_id = ? THEN ? ELSE "
                "source_lease_until END, target_lease_until = CASE WHEN target_endpoint_id = ? THEN ? ELSE "
                "target_lease_until END WHERE id = ?",
                {endpointId.toStdString(), past, endpointId.toStdString(), past, connectionId.toStdString()});
}

// The status stays 'pending', which gives an invitation past its expiry that nobody has dealt
// with. An active connection is left alone, because there expires_at holds the end of its lease.
void lapseInteropInvitation(CloudServerBridge& server, const QString& connectionId)
{
    server::Store::Lease lease = server.store().connection();
    lease->exec("UPDATE interop_connections SET expires_at = ? WHERE id = ? AND status = 'pending'",
                {server::nowMs() - 1, connectionId.toStdString()});
}

// Removes the row without logging an event or waking a channel, so neither side is told. An
// unknown id is no error.
void forgetInteropConnection(CloudServerBridge& server, const QString& connectionId)
{
    server::Store::Lease lease = server.store().connection();
    lease->exec("DELETE FROM interop_connections WHERE id = ?", {connectionId.toStdString()});
}

// Runs a request through the server's own dispatch without a network. Each call issues new tokens
// for the user, so no earlier sign-in is needed.
ServerAnswer callServerRoute(CloudServerBridge& server, qint64 userId, const QByteArray& method, const QString& path,
                             const QJsonObject& body)
{
    server::Request request;
    request.method = method.toStdString();
    server::setRequestTarget(request, path.toStdString());
    {
        // The block hands the lease back before the route runs and takes its own.
        server::Store::Lease lease = server.store().connection();
        request.headers.emplace_back("authorization",
                                     "Bearer " + server::issueTokens(*lease, server.services().config, userId).accessToken);
    }
    request.headers.emplace_back("content-type", "application/json");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    request.remoteAddress = "127.0.0.1";
    // Also fills request.params from the path, which dispatch then passes on with the request. A
    // path that matches no route is a mistake in the test and throws, unlike a refusal, which
    // comes back as a status.
    const server::Route* route = server.services().router.match(request.method, request.path, &request.params);
    if (!route)
        throw std::invalid_argument("the server has no such route");
    const server::Reply reply = server::dispatch(server.services(), *route, request);
    // A reply whose body is not a JSON object gives an empty object, so the status is what tells
    // success from failure.
    return ServerAnswer{reply.status, QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object()};
}

// Posts as the phone's owner, so an unknown endpoint throws before any request is made. The
// server's checks apply, and a refusal shows in the returned status.
int announcePhoneDevices(CloudServerBridge& server, const QString& connectionId, const QString& phoneEndpointId,
                         const QJsonArray& devices, int expiresIn)
{
    return callServerRoute(server, interopEndpointOwner(server, phoneEndpointId), "POST",
                           connectionPath(connectionId, QStringLiteral("devices/")),
                           QJsonObject{{"endpoint_id", phoneEndpointId}, {"devices", devices}, {"expires_in", expiresIn}})
        .status;
}

// Reads the endpoint's event log and not a channel, so controls are found whether or not the phone
// ever connected. They come in the order they were logged.
std::vector<QJsonObject> controlsSentTo(CloudServerBridge& server, const QString& phoneEndpointId)
{
    server::Store::Lease lease = server.store().connection();
    std::vector<QJsonObject> controls;
    for (const server::SqlRow& row : lease->query("SELECT body FROM interop_events WHERE endpoint_id = ? ORDER BY seq",
                                                  {phoneEndpointId.toStdString()})) {
        const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(row.text(0))).object();
        // The log holds events of other types too; of the matching ones only the payload is
        // returned.
        if (event.value(QLatin1String("type")) == QJsonValue(QStringLiteral("control.requested")))
            controls.push_back(event.value(QLatin1String("payload")).toObject());
    }
    return controls;
}

// Answers as the phone's owner through the real route. For command "7" the path ends in
// "commands/7/ack/".
int answerControl(CloudServerBridge& server, const QString& connectionId, const QString& phoneEndpointId,
                  const QString& commandId, const QString& status, const QString& detail)
{
    return callServerRoute(server, interopEndpointOwner(server, phoneEndpointId), "POST",
                           connectionPath(connectionId, QStringLiteral("commands/%1/ack/").arg(commandId)),
                           QJsonObject{{"endpoint_id", phoneEndpointId}, {"status", status}, {"detail", detail}})
        .status;
}

qint64 lastInteropSeq(CloudServerBridge& server, const QString& endpointId)
{
    server::Store::Lease lease = server.store().connection();
    const std::optional<server::SqlRow> row =
        lease->queryOne("SELECT last_seq FROM interop_endpoints WHERE id = ?", {endpointId.toStdString()});
    // An endpoint that is not in the store gives 0 here, where ownerOf would throw.
    return row ? row->integer(0) : 0;
}

void makeFriends(CloudServerBridge& server, qint64 a, qint64 b)
{
    // The pair is stored lower id first, so a friendship has one row whichever way round it is
    // given: 7 and 3 are stored as 3 and 7, and a second call with 3 and 7 hits the conflict and
    // does nothing.
    const std::int64_t low = std::min(a, b);
    const std::int64_t high = std::max(a, b);
    server::Store::Lease lease = server.store().connection();
    lease->exec("INSERT INTO friendships (user_low, user_high, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                {low, high, server::nowMs()});
}

qint64 addFriendMessage(CloudServerBridge& server, qint64 sender, qint64 recipient, const QString& text)
{
    server::Store::Lease lease = server.store().connection();
    // The sender and recipient columns keep the direction, while pair_low and pair_high are the
    // same for both directions of a conversation. Each call makes a new client_message_id, so the
    // same text sent twice does not repeat that id. RETURNING hands back the id the store gave the
    // row.
    const std::optional<server::SqlRow> row = lease->queryOne(
        "INSERT INTO friend_messages (sender_id, recipient_id, pair_low, pair_high, body, client_message_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {std::int64_t{sender}, std::int64_t{recipient}, std::int64_t{std::min(sender, recipient)},
         std::int64_t{std::max(sender, recipient)}, text.toStdString(), server::newUuid(), server::nowMs()});
    return row->integer(0);
}

} // namespace orvane::test

/*
 * Posts file offers as a user, orders connections and reads the newest one back. An offer that
 * needs no editing takes the normal dispatch; an edited one runs the route's handler directly, so
 * its logged event can be rewritten between the handler's return and the call that wakes the
 * peer's channels. That order matters: handler, edit, commit, notify.
 */
#include "support/cloud/ServerSeedsDialog.h"

#include "contract/Router.h"
#include "contract/Services.h"
#include "contract/accounts/Authentication.h"
#include "contract/interop/InteropConnections.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/ServerSeedsInterop.h"

#include <QJsonDocument>

#include <stdexcept>

namespace orvane::test {

namespace {

namespace json = server::json;

// Text that does not parse, or is not an object, gives an empty object.
QJsonObject objectOf(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

std::string textOf(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The files route run by its own handler for `userId`, its events not told yet: the request
// with the keys to wake, and the route's status.
int offerUntold(CloudServerBridge& server, qint64 userId, const QString& path, const QJsonObject& body,
                server::Request& request)
{
    request.method = "POST";
    server::setRequestTarget(request, path.toStdString());
    request.headers.emplace_back("content-type", "application/json");
    request.body = textOf(body);
    request.remoteAddress = "127.0.0.1";
    // Matching also fills request.params with the parts taken from the path, so it has to come
    // before the handler runs.
    const server::Route* route = server.services().router.match(request.method, request.path, &request.params);
    if (!route)
        throw std::invalid_argument("the server has no such route");
    std::string token;
    {
        // The block returns the lease before authenticate goes to the store itself.
        server::Store::Lease lease = server.store().connection();
        token = server::issueTokens(*lease, server.services().config, userId).accessToken;
    }
    request.caller = server::authenticate(server.store(), token).value();
    try {
        // Calling the handler in place of server::dispatch leaves the keys to wake in `request`,
        // for the caller to notify when it is ready.
        return route->handler(server.services(), request).status;
    } catch (const server::ApiError& error) {
        // A refusal thrown by the handler becomes a plain status, so both ways of offering report
        // it alike.
        return error.status();
    }
}

} // namespace

int offerFileThroughServer(CloudServerBridge& server, qint64 userId, const QString& connectionId,
                           const QJsonObject& body, const std::function<void(QJsonObject& payload)>& edit)
{
    const QString path = QStringLiteral("/api/v1/interop/connections/%1/files/").arg(connectionId);
    // With nothing to edit, the request can go through dispatch like any other.
    if (!edit)
        return callServerRoute(server, userId, "POST", path, body).status;

    server::Request request;
    const int status = offerUntold(server, userId, path, body, request);
    // Only a created offer has an event to edit; after any other status the log is left alone.
    if (status == 201 && !request.wake.empty()) {
        // The peer's newest event is the offer just logged: nothing told its channels of it yet.
        const std::string& peer = request.wake.front();
        server::Store::Lease lease = server.store().connection();
        server::SqlTransaction transaction(*lease);
        const std::optional<server::SqlRow> logged = lease->queryOne(
            "SELECT seq, body FROM interop_events WHERE endpoint_id = ? ORDER BY seq DESC LIMIT 1", {peer});
        // value() throws if the peer has no event at all, which also covers the plain access to
        // `logged` further down.
        QJsonObject event = objectOf(logged.value().text(1));
        QJsonObject payload = event.value(QLatin1String("payload")).toObject();
        edit(payload);
        // `payload` is a copy, so the edit reaches the event only by being put back.
        event.insert(QStringLiteral("payload"), payload);
        lease->exec("UPDATE interop_events SET body = ? WHERE endpoint_id = ? AND seq = ?",
                    {textOf(event), peer, logged->integer(0)});
        transaction.commit();
    }
    // Comes after the commit and the end of the lease, so a channel woken by it reads the edited
    // payload.
    server.services().events.notify(request.wake);
    return status;
}

void listInteropConnectionsInOrder(CloudServerBridge& server, const QStringList& connectionIds)
{
    server::Store::Lease lease = server.store().connection();
    server::SqlTransaction transaction(*lease);
    // Starts as many milliseconds back as there are ids, which gives each its own time in the
    // past: three ids at 1000 get 997, 998 and 999.
    std::int64_t created = server::nowMs() - connectionIds.size();
    for (const QString& id : connectionIds)
        lease->exec("UPDATE interop_connections SET created_at = ? WHERE id = ?", {created++, id.toStdString()});
    transaction.commit();
}

QJsonObject newestInteropConnection(CloudServerBridge& server)
{
    server::Store::Lease lease = server.store().connection();
    const std::optional<server::SqlRow> newest =
        lease->queryOne("SELECT id FROM interop_connections ORDER BY created_at DESC LIMIT 1", {});
    if (!newest)
        return {};
    // The row is read and rendered by the server's own functions, so the result has the server's
    // shape with the state worked out as of now.
    const std::optional<server::ConnectionRow> row = server::loadConnection(*lease, newest->text(0));
    return row ? objectOf(json::serialize(server::connectionJson(*row, server::nowMs()))) : QJsonObject();
}

} // namespace orvane::test

/*
 * Puts presence, friend messages and connection lists into the states a test needs, and reads them
 * back. Presence times and messages are reached by SQL on the store, while the privacy setting
 * goes through the server's own route. The overlay works at the service instead: its route lets
 * the server answer first and then swaps single records in that answer, leaving the store as it
 * was.
 */
#include "support/cloud/ServerSeedsContacts.h"

#include "contract/Services.h"
#include "contract/interop/InteropSweeper.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/TestCloudService.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <stdexcept>

namespace orvane::test {

// A hold may still be in the list after its channel has ended, so the flag is checked as well as
// the id.
bool endpointChannelHeld(CloudServerBridge& server, const QString& endpointId)
{
    for (const std::shared_ptr<server::ChannelHold>& hold : server::heldChannels(server.services())) {
        if (hold->endpointId == endpointId.toStdString() && !hold->ended.load())
            return true;
    }
    return false;
}

void lapseEndpointPresence(CloudServerBridge& server, const QString& endpointId)
{
    // The extra 1000 ms puts the time clearly past the limit: with a lapse of 60000 ms the
    // endpoint was last heard of 61000 ms ago.
    const std::int64_t heard = server::nowMs() - server.services().config.interop.presenceLapse.count() - 1000;
    server::Store::Lease lease = server.store().connection();
    // Both columns must move, since endpointPresenceLapsed goes by the later of the two.
    if (lease->exec("UPDATE interop_endpoints SET last_seen_at = ?, channel_seen_at = ? WHERE id = ?",
                    {heard, heard, endpointId.toStdString()})
        == 0)
        throw std::invalid_argument("no such endpoint in the store");
}

bool endpointPresenceLapsed(CloudServerBridge& server, const QString& endpointId)
{
    server::Store::Lease lease = server.store().connection();
    const std::optional<server::SqlRow> row = lease->queryOne(
        "SELECT last_seen_at, channel_seen_at FROM interop_endpoints WHERE id = ?", {endpointId.toStdString()});
    if (!row)
        throw std::invalid_argument("no such endpoint in the store");
    // One recent time is enough to count as present; a time exactly one lapse old already counts
    // as lapsed.
    return std::max(row->integer(0), row->integer(1))
        <= server::nowMs() - server.services().config.interop.presenceLapse.count();
}

void setPresencePublic(CloudServerBridge& server, qint64 userId, bool shown)
{
    const ServerAnswer answer = callServerRoute(server, userId, "PATCH", QStringLiteral("/api/v1/interop/contacts/settings/"),
                                                QJsonObject{{"presence_public", shown}});
    if (answer.status != 200)
        throw std::runtime_error("the contacts settings refused the change");
}

std::vector<StoredFriendMessage> storedFriendMessages(CloudServerBridge& server)
{
    server::Store::Lease lease = server.store().connection();
    std::vector<StoredFriendMessage> messages;
    for (const server::SqlRow& row :
         lease->query("SELECT id, sender_id, recipient_id, body FROM friend_messages ORDER BY id", {}))
        messages.push_back({static_cast<quint64>(row.integer(0)), row.integer(1), row.integer(2),
                            QString::fromStdString(row.text(3))});
    return messages;
}

// The route's handler shares the map, so records shown stay listed even after the overlay object
// is gone.
ConnectionListOverlay::ConnectionListOverlay(TestCloudService& service)
    : service_(service), records_(std::make_shared<std::map<QString, QJsonObject>>())
{
    CloudServerBridge* server = &service.server(); // lives until the reset that ends the route
    service.addRoute({"GET", QStringLiteral("/api/v1/interop/connections/"), CloudRouteAccess::SignedIn,
                      [server, records = records_](CloudServiceState&, const CloudRouteCall& call) {
                          CloudServiceReply reply = server->answer(call.request);
                          QJsonObject body = QJsonDocument::fromJson(reply.body).object();
                          // A refusal, or a body without a results array, goes to the caller as
                          // the server gave it.
                          if (reply.status != 200 || !body.value(QLatin1String("results")).isArray())
                              return reply;
                          QJsonArray results;
                          for (const QJsonValue& listed : body.value(QLatin1String("results")).toArray()) {
                              const auto shown = records->find(listed.toObject().value(QLatin1String("id")).toString());
                              // Only records the server lists are replaced, each in its own
                              // position. If it lists a and b while the map holds b and c, the
                              // caller gets a and the test's b; c does not appear.
                              results.push_back(shown == records->end() ? listed : QJsonValue(shown->second));
                          }
                          body.insert(QStringLiteral("results"), results);
                          return CloudServiceReply::json(200, body);
                      }});
}

void ConnectionListOverlay::show(const QJsonObject& record)
{
    // The handler reads the map while it answers requests, so writes take the service's lock. A
    // second record of the same id replaces the first.
    service_.withState([&](CloudServiceState&) { (*records_)[record.value(QLatin1String("id")).toString()] = record; });
}

} // namespace orvane::test

/*
 * Seeds presence in the server's store and reshapes what the team presence route answers. Reports
 * go through the server's own reader and recorder instead of raw SQL. The reshaping works on the
 * way out: the test route fetches the server's real answer, passes each entry through the test's
 * function and leaves the store alone.
 */
#include "support/cloud/ServerSeedsStatus.h"

#include "contract/teams/Presence.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/TestCloudService.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace orvane::test {

void reportPresence(CloudServerBridge& server, qint64 userId, const QString& state, const QString& client,
                    const QString& address)
{
    // Built as the JSON body of a report, so the state and client texts pass through the server's
    // own parsing.
    const server::PresenceReport report = server::readPresenceReport(
        server::json::object{{"client", client.toStdString()}, {"state", state.toStdString()}});
    server::Caller caller;
    caller.userId = userId;
    // One sign-in of the account's that only reports: the routes' callers have their own.
    caller.familyId = "presence-" + std::to_string(userId);
    // The family id depends on the account alone: each report for user 7 carries "presence-7",
    // whatever its client or address.
    server::Store::Lease lease = server.store().connection();
    server::recordAccountPresence(*lease, caller, report, address.toStdString());
}

void reshapeTeamPresence(TestCloudService& service, const PresenceEntry& entry)
{
    CloudServerBridge* server = &service.server();
    // The handler outlives this call, so it holds its own copy of entry and a plain pointer to the
    // server, which must last as long as the route.
    service.addRoute({"GET", QStringLiteral("/api/v1/team/presence/"), CloudRouteAccess::SignedIn,
                      [server, entry](CloudServiceState&, const CloudRouteCall& call) {
                          const ServerAnswer answer =
                              callServerRoute(*server, call.userId, "GET",
                                              call.request.path + QLatin1Char('?') + call.request.query);
                          // A refusal goes back with its status and body unchanged; entry sees
                          // successful answers only.
                          if (answer.status != 200)
                              return CloudServiceReply::json(answer.status, answer.body);
                          QJsonArray results;
                          for (const QJsonValue& value : answer.body.value(QLatin1String("results")).toArray()) {
                              // A missing user_id reaches entry as 0 and a missing presence as an
                              // empty object.
                              const QJsonObject given = value.toObject();
                              results.push_back(entry(given.value(QLatin1String("user_id")).toInteger(),
                                                      given.value(QLatin1String("presence")).toObject()));
                          }
                          return CloudServiceReply::json(200, QJsonObject{{QStringLiteral("results"), results}});
                      }});
}

} // namespace orvane::test

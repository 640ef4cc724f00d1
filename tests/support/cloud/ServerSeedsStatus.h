#pragma once

// Presence as orvane-server keeps it, for the status routes (the own scope's counts, the team's
// members, the profile card): the reports of signed-in programs, and the team's answer reshaped
// where the client must read what the server never sends.

#include <QJsonObject>
#include <QString>

#include <functional>

namespace orvane::test {

class CloudServerBridge;
class TestCloudService;

// A signed-in program of `userId` reports `state` ("open" or "closed") for `client` ("orvane-qt"
// or "tavimo") from `address`, as the presence report route keeps it. An account has one session
// per client here: a later report of the same client replaces the earlier one.
void reportPresence(CloudServerBridge& server, qint64 userId, const QString& state,
                    const QString& client = QStringLiteral("orvane-qt"),
                    const QString& address = QStringLiteral("127.0.0.1"));

// A route of the test answering the team's presence ("/api/v1/team/presence/?ids=...") with the
// server's answer to the same request, each of its entries made by `entry` from the user's id and
// the record the server gave: for records and entry shapes the server never sends, which the
// client must still read. `entry` runs on the service's thread. The route stays until the service
// is reset.
using PresenceEntry = std::function<QJsonObject(qint64 userId, QJsonObject record)>;
void reshapeTeamPresence(TestCloudService& service, const PresenceEntry& entry);

} // namespace orvane::test

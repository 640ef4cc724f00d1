#pragma once

// Contacts in the store of the stand-in's server side, as people's own actions leave them:
// presence that lapsed or is kept private and the direct messages stored; and connection records
// listed in shapes the server never lists.

#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace orvane::test {

class CloudServerBridge;
class TestCloudService;

// Whether the server holds an event channel of the endpoint open.
bool endpointChannelHeld(CloudServerBridge& server, const QString& endpointId);

// The endpoint was last heard of just before its presence lapsed, as a program that died without
// a goodbye leaves it: offline, until it speaks again. An open channel speaks for its endpoint,
// and its end writes when it was last heard of: call this once the server holds none.
void lapseEndpointPresence(CloudServerBridge& server, const QString& endpointId);
// Whether the endpoint was last heard of longer ago than the presence lapse.
bool endpointPresenceLapsed(CloudServerBridge& server, const QString& endpointId);

// Whether the user shows their presence to their contacts ("online": null when not), as the
// contacts settings set it.
void setPresencePublic(CloudServerBridge& server, qint64 userId, bool shown);

// A direct message as the store keeps it.
struct StoredFriendMessage {
    quint64 id = 0;
    qint64 sender = 0;
    qint64 recipient = 0;
    QString text;
};
// Every direct message of the store, oldest first.
std::vector<StoredFriendMessage> storedFriendMessages(CloudServerBridge& server);

// The connection list as the server answers each caller, with records of the test in place of the
// server's of the same id: for records the server never lists (an invitation still pending past
// its expiry, an expiry that reads as no time, an active connection that is not usable), which
// the client must still read sensibly. Its route stays until the service is reset.
class ConnectionListOverlay {
public:
    explicit ConnectionListOverlay(TestCloudService& service);
    // Lists `record` from now on in place of the server's record of its id.
    void show(const QJsonObject& record);

private:
    TestCloudService& service_;
    std::shared_ptr<std::map<QString, QJsonObject>> records_; // by id; under the service's lock
};

} // namespace orvane::test

#pragma once

#include "support/cloud/CloudServiceSyncState.h"
#include "support/cloud/CloudServiceTypes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace orvane::test {

enum class CloudApproval { Pending, Approved, Rejected };

struct CloudServiceUser {
    qint64 id = 0; // given by addUser
    QString username;
    QString email;
    QString password;
    QString displayName;
    QString role = QStringLiteral("member");
    CloudApproval approval = CloudApproval::Approved;
    QJsonObject onlinePermissions; // as the service sends them, unchecked
    QJsonObject presence;          // the user's presence record, without "permissions"
    QJsonObject extra;             // further account fields ("can_upload", "growth", ...)

    // The account object of the login and "me" answers.
    QJsonObject accountJson() const;
    // The presence record: `presence` with the user's "permissions".
    QJsonObject presenceJson() const;
};

struct CloudTokenPair {
    QString accessToken;
    QString refreshToken;
};

struct CloudStoredReply {
    QByteArray fingerprint; // method, path and body hash of the first request
    CloudServiceReply reply;
};

struct CloudAssetVersion {
    int number = 1;
    QString fileName;
    QByteArray bytes;
    QString sha256;
    QString id;          // a UUID, for "?version=" queries
    QByteArray thumbnail; // the "thumbnail" and "preview" files; none when empty
    QByteArray package;   // the "package" file; the original when empty

    // "project" for a .vdx file, else "file".
    QString kind() const;
};

struct CloudAsset {
    QString id;
    qint64 ownerId = 0;
    QString title;
    QString categoryId;
    QJsonObject metadata;
    std::vector<CloudAssetVersion> versions;

    QJsonObject json() const;
};

// A release of the update service, as tests publish one (CloudServerBridge::publishRelease).
struct CloudUpdateRelease {
    QString product = QStringLiteral("Orvane-AE");
    QString channel = QStringLiteral("windows-x64"); // the platform identifier
    QString version;
    QByteArray installer;

    // A release of `version` whose installer is `size` bytes of a fixed pattern.
    static CloudUpdateRelease withInstaller(const QString& version, qsizetype size);
};

// The lists of the cloud workspace, as tests store them, answered in pages of `pageSize`.
struct CloudWorkspaceStore {
    int pageSize = 20;
    // Asset records by list: "public", "all", "mine", "shared", "team", and "trash" for
    // "?trash=1". Filtered by "q" (title), "kind" (the current version's), "category" (the
    // record's "category" id) and sorted by "sort" ("updated" keeps the stored order).
    std::map<QString, QJsonArray> assets;
    // A new upload joins the front of "all" and "mine", and a new version replaces the record's
    // current version there (runs by hand, where nobody edits the lists).
    bool listUploads = false;
    // The status a listed upload's version is given: a test that keeps it "queued" or
    // "processing" finishes it itself in the lists.
    QString uploadStatus = QStringLiteral("ready");
    std::map<QString, QJsonArray> versions; // by asset id, newest first; uploads add theirs
};

// The shape of team presence entries.
struct CloudDashboardStore {
    // Team presence entries carry "user_id" beside a "presence" object, or the presence keys
    // at the top level when this is set.
    bool flatTeamPresence = false;
};


// One endpoint of the interop service with its event log.
struct CloudInteropEndpoint {
    QString id;
    qint64 userId = 0;
    QString client;            // "orvane-qt", or "tavimo" for the simulated mobile app
    QJsonObject registration;  // the registration body
    std::vector<QJsonObject> events; // "seq" increasing from "1"
    quint64 lastSeq = 0;
    bool online = true; // listed as "online" and "connectable"
    int openChannels = 0;
    // The last registration, heartbeat or channel opening of an endpoint that registered itself:
    // without an open channel it goes offline once its heartbeat lapses. Endpoints a test adds
    // have none and keep the state they were given.
    std::optional<std::chrono::steady_clock::time_point> lastSeen;

    QJsonObject json() const;
};

// One opening of the event channel as the service saw it.
struct CloudInteropChannelRecord {
    QString endpointId;
    QString afterSeq;
    QStringList frames;           // every text frame of the client, in order
    std::optional<int> closeCode; // the close code once the channel closed
};

// A frame or a close the service's thread sends on an endpoint's channel.
struct CloudInteropOutgoing {
    QString endpointId;
    QString text;              // a text frame when closeCode is empty
    std::optional<int> closeCode; // 1006: the connection drops without a close frame
};

// The interop service: endpoints, tickets, connections, commands and the event channel's records.
struct CloudInteropStore {
    QJsonObject capabilities{{QStringLiteral("protocol"), QStringLiteral("interconnect1")},
                             {QStringLiteral("implemented"), true},
                             {QStringLiteral("max_snapshot_bytes"), 2097152},
                             {QStringLiteral("resource_folders"),
                              QJsonObject{{QStringLiteral("protocol"), QStringLiteral("interconnect-space1")}}}};
    std::vector<CloudInteropEndpoint> endpoints;
    std::map<QString, QString> tickets;  // unused ticket -> endpoint id
    std::vector<QJsonObject> connections; // records in the order they were made
    // An endpoint without an open channel goes offline this long after its last sign of life: a
    // registration, a heartbeat, or its channel's opening, frames and answers to pings.
    std::chrono::milliseconds heartbeatLapse{std::chrono::seconds(30)};
    // The service pings every open channel this often and closes one that answered nothing for
    // the time-out: an open socket alone keeps nobody online.
    std::chrono::milliseconds channelPingInterval{std::chrono::seconds(10)};
    std::chrono::milliseconds channelPongTimeout{std::chrono::seconds(20)};
    // How long a party's renewal keeps an accepted connection; it ends when either party's lapses.
    std::chrono::milliseconds connectionLease{std::chrono::seconds(120)};
    // The leases of the accepted connections by connection id, then by party.
    std::map<QString, std::map<QString, std::chrono::steady_clock::time_point>> leases;
    std::map<QString, QString> commands; // command id -> the endpoint that sent it
    std::vector<CloudInteropChannelRecord> channels;
    std::vector<CloudInteropOutgoing> outgoing;
    // What the simulated mobile app answers to a device control: whether the user consented,
    // and the "status" and "detail" of its command result.
    bool controlConsented = true;
    QString controlStatus = QStringLiteral("done");
    QString controlDetail;
    std::vector<QJsonObject> controls; // control bodies received

    CloudInteropEndpoint* endpoint(const QString& id);
    QJsonObject* connection(const QString& id);
    // A new endpoint of `userId`, as registered with `body`, online or not.
    QString addEndpoint(qint64 userId, const QJsonObject& body, bool online = true);
    // Appends an event to the endpoint's log with its next "seq"; the channel sends it after the
    // handler.
    void emitEvent(const QString& endpointId, const QString& type, const QJsonObject& payload,
                   const QString& connectionId = {});
    // {"devices", "expires_in"} from the mobile app's endpoint of the connection to its peer.
    void announceDevices(const QString& connectionId, const QJsonArray& devices, int expiresIn);
};

// One friend request of the contacts service.
struct CloudFriendRequest {
    QString id; // a UUID
    qint64 from = 0;
    qint64 to = 0;
};

// One direct message between two users; ids count up across all conversations.
struct CloudFriendMessage {
    quint64 id = 0;
    qint64 sender = 0;
    qint64 recipient = 0;
    QString text;
    QString clientMessageId;
    QString createdAt;

    QJsonObject json() const;
};

// Contacts (CloudServiceContactsRoutes.cpp): friendships, managers, friend requests and the
// message logs with their read marks.
struct CloudContactsStore {
    std::set<std::pair<qint64, qint64>> friendships; // (smaller id, larger id)
    std::map<qint64, qint64> managers;                // member -> manager
    std::map<qint64, QJsonValue> online;              // "online" of a person; absent when unset
    std::vector<CloudFriendRequest> requests;
    std::vector<CloudFriendMessage> messages;
    std::map<std::pair<qint64, qint64>, quint64> readThrough; // (reader, peer) -> last read id
    quint64 lastMessageId = 0;

    bool areFriends(qint64 a, qint64 b) const;
    void makeFriends(qint64 a, qint64 b);
    // A message from `sender` to `recipient` with the next id.
    const CloudFriendMessage& addMessage(qint64 sender, qint64 recipient, const QString& text,
                                         const QString& clientMessageId = {});
};

// The six presets the service offers by default, as {"code", "label"}.
QJsonArray defaultAvatarPresets();

// Everything the test service remembers, in memory, guarded by the service's one lock. Later
// routes add their stores here.
class CloudServiceState {
public:
    // The stand-in's records of the accounts the test added, under the store's ids, for its own routes.
    std::map<qint64, CloudServiceUser> users;
    std::map<QString, CloudStoredReply> idempotentReplies; // "<user id>|<key>"
    std::map<QString, CloudAsset> assets;
    // The boards of "/api/v1/resource-categories/".
    QJsonArray resourceCategories;
    CloudWorkspaceStore workspace;
    CloudDashboardStore dashboard;
    CloudInteropStore interop;
    CloudContactsStore contacts;
    CloudSyncStore sync;

    CloudServiceUser* user(qint64 id);
};

QString randomHex(int bytes);
QString sha256Hex(const QByteArray& bytes);

} // namespace orvane::test

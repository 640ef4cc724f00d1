#pragma once

#include "support/cloud/CloudServiceTypes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <map>
#include <optional>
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

struct CloudAccessToken {
    qint64 userId = 0;
    QString family; // the login it descends from
    std::chrono::steady_clock::time_point expires;
};

struct CloudRefreshToken {
    qint64 userId = 0;
    QString family;
    bool used = false; // rotated already: a second use revokes the family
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

struct CloudPresenceReport {
    qint64 userId = 0; // 0: reported without an account
    QString path;
    QJsonObject body;
};

struct CloudUpdateRelease {
    QString product = QStringLiteral("Orvane-AE");
    QString channel = QStringLiteral("windows-x64"); // the platform identifier
    QString version;
    QByteArray installer;
    QJsonObject extra; // further fields of the release answer; they replace the computed ones

    QString sha256() const;

    // A release of `version` whose installer is `size` bytes of a fixed pattern.
    static CloudUpdateRelease withInstaller(const QString& version, qsizetype size, const QJsonObject& extra = {});
};

// The lists of the cloud workspace, as tests store them, answered in pages of `pageSize`.
struct CloudWorkspaceStore {
    int pageSize = 20;
    // Asset records by list: "public", "all", "mine", "shared", "team", and "trash" for
    // "?trash=1". Filtered by "q" (title), "kind" (the current version's), "category" (the
    // record's "category" id) and sorted by "sort" ("updated" keeps the stored order).
    std::map<QString, QJsonArray> assets;
    QJsonArray members;  // "/api/v1/team/", "q" on the names and e-mail
    QJsonArray managers; // "/api/v1/team/?managers=1"
    QJsonArray invitations;
    QJsonArray groups;
    QJsonArray audit;
    std::map<QString, QJsonArray> grants;   // by asset id
    std::map<QString, QJsonArray> versions; // by asset id
};

// Team administration (CloudServiceTeamRoutes.cpp), besides the member records of the workspace
// store, which those routes change in place.
struct CloudTeamStore {
    std::map<qint64, QJsonObject> boards; // the member-boards answer by member id; no boards when absent
    std::optional<bool> cleanupPending;   // "cleanup_pending" of a deletion; left out when unset
    qint64 nextId = 1000;                 // ids of new invitations, groups and grants
};

// Everything the test service remembers, in memory, guarded by the service's one lock. Later
// routes add their stores here.
class CloudServiceState {
public:
    std::map<qint64, CloudServiceUser> users;
    std::map<QString, CloudAccessToken> accessTokens;
    std::map<QString, CloudRefreshToken> refreshTokens;
    std::chrono::milliseconds accessTokenLifetime{std::chrono::minutes(15)};
    std::map<QString, CloudStoredReply> idempotentReplies; // "<user id>|<key>"
    std::map<QString, CloudAsset> assets;
    std::vector<CloudPresenceReport> presenceReports;
    // The answer of the presence capabilities probe.
    QJsonObject presenceCapabilities{{QStringLiteral("protocol_version"), 2},
                                     {QStringLiteral("installation_id_supported"), true}};
    QJsonArray announcements;
    std::vector<CloudUpdateRelease> releases;
    // Transfers: files served as they are by their decoded path (pictures under "/media/",
    // "/static/", "/account/avatars/", "/api/v1/shop/products/", interconnect references), and the
    // boards of "/api/v1/resource-categories/".
    std::map<QString, QByteArray> hostedFiles;
    QJsonArray resourceCategories;
    CloudWorkspaceStore workspace;
    CloudTeamStore team;

    qint64 addUser(CloudServiceUser user);
    CloudServiceUser* user(qint64 id);
    // By user name or e-mail.
    CloudServiceUser* findUser(const QString& identifier);

    // A new login: a token pair of a new family.
    CloudTokenPair issueTokens(qint64 userId);
    // The user of a known, unexpired access token.
    std::optional<qint64> authenticate(const QString& accessToken) const;

    enum class Rotation { Rotated, Unknown, Reused };
    // Uses a refresh token once: a new pair of the same family. A token used before revokes the
    // whole family.
    Rotation rotate(const QString& refreshToken, CloudTokenPair* pair);
    void expireAccessToken(const QString& accessToken);
    void revokeFamily(const QString& family);

private:
    qint64 nextUserId_ = 1;
};

QString randomHex(int bytes);
QString sha256Hex(const QByteArray& bytes);

} // namespace orvane::test

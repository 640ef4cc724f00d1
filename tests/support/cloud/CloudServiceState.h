#pragma once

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
    QJsonObject extra;             // further account fields ("can_upload", "growth", ...)

    // The account object of the login and "me" answers.
    QJsonObject accountJson() const;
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
    QString connectionId; // "interconnect_connection_id" of its upload: a file for that live connection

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

    CloudServiceUser* user(qint64 id);
};

QString randomHex(int bytes);
QString sha256Hex(const QByteArray& bytes);

} // namespace orvane::test

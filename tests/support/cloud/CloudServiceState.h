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

// A release of the update service, as tests publish one (CloudServerBridge::publishRelease).
struct CloudUpdateRelease {
    QString product = QStringLiteral("Orvane-AE");
    QString channel = QStringLiteral("windows-x64"); // the platform identifier
    QString version;
    QByteArray installer;

    // A release of `version` whose installer is `size` bytes of a fixed pattern.
    static CloudUpdateRelease withInstaller(const QString& version, qsizetype size);
};

// What the test service remembers beside the server's store, in memory, guarded by the service's
// one lock.
class CloudServiceState {
public:
    // The accounts the test added, under the store's ids, with the fields it set over the store's.
    std::map<qint64, CloudServiceUser> users;

    CloudServiceUser* user(qint64 id);
};

QString randomHex(int bytes);
QString sha256Hex(const QByteArray& bytes);

} // namespace orvane::test

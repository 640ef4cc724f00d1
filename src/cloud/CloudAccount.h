#pragma once

#include <QJsonObject>
#include <QString>

namespace orvane {

// The signed-in user's record; an empty record (id 0) when signed out.
struct CloudAccount {
    qint64 id = 0;
    QString username;
    QString displayName;
    QString role;
    QString forumRole;
    QString roleLabel;
    QJsonObject growth;
    QJsonObject onlinePermissions; // normalised
    QString avatarUrl;
    bool canUpload = false;
    bool canManageUsers = false;
    bool canAssignRoles = false;

    // The record of the service's account object; strings only from JSON strings, flags only
    // from JSON true, the id from a number or a numeric string.
    static CloudAccount fromJson(const QJsonObject& object);
};

} // namespace orvane

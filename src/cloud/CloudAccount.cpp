/*
 * Reads an account object leniently: a missing or wrongly typed value becomes an empty string,
 * false or 0 instead of an error, so whoever uses the record has to check the id and name.
 */
#include "cloud/CloudAccount.h"

#include "cloud/OnlinePermissions.h"

namespace orvane {

namespace {

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

bool isTrue(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// A number with a fraction and a string that is not wholly numeric both give 0, the id of nobody:
// 42 and "42" give 42, while 42.5 and "42a" give 0.
qint64 accountId(const QJsonValue& value)
{
    if (value.isDouble())
        return value.toInteger(0);
    bool ok = false;
    const qint64 id = value.toString().toLongLong(&ok);
    return ok ? id : 0;
}

} // namespace

CloudAccount CloudAccount::fromJson(const QJsonObject& object)
{
    CloudAccount account;
    account.id = accountId(object.value(QLatin1String("id")));
    account.username = text(object, "username");
    account.displayName = text(object, "display_name");
    account.role = text(object, "role");
    account.forumRole = text(object, "forum_role");
    // Without a forum role of its own the account gets one from its role; a role not named here is
    // carried over unchanged, an empty one included.
    if (account.forumRole.isEmpty()) {
        if (account.role == QLatin1String("supervisor"))
            account.forumRole = QStringLiteral("moderator");
        else if (account.role == QLatin1String("team_leader"))
            account.forumRole = QStringLiteral("member");
        else
            account.forumRole = account.role;
    }
    account.roleLabel = text(object, "role_label");
    account.growth = object.value(QLatin1String("growth")).toObject();
    account.onlinePermissions = normalizeOnlinePermissions(object.value(QLatin1String("online_permissions")).toObject());
    account.avatarUrl = text(object, "avatar_url");
    account.canUpload = isTrue(object, "can_upload");
    account.canManageUsers = isTrue(object, "can_manage_users");
    account.canAssignRoles = isTrue(object, "can_assign_roles");
    return account;
}

} // namespace orvane

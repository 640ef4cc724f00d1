#include "cloud/workspace/WorkspacePresence.h"

#include "cloud/CloudText.h"

namespace orvane {

QString cloudRoleLabel(const QString& role, const QString& serverLabel)
{
    struct Role {
        const char* key;
        const char* text;
    };
    static constexpr Role kRoles[] = {{"super_administrator", "超级管理员"},
                                      {"administrator", "管理员"},
                                      {"moderator", "版主"},
                                      {"member", "会员"},
                                      {"guest", "游客"}};
    for (const Role& known : kRoles) {
        if (role == QLatin1String(known.key))
            return translateCloudTextUtf8(known.text);
    }
    return serverLabel.isEmpty() ? role : translateCloudText(serverLabel);
}

QString presenceStatusText(const QJsonObject&)
{
    return QString();
}

} // namespace orvane

#include "cloud/workspace/WorkspacePresence.h"

#include "cloud/CloudText.h"

namespace orvane {

QString cloudRoleLabel(const QString& role, const QString& serverLabel)
{
    return serverLabel.isEmpty() ? role : translateCloudText(serverLabel);
}

QString presenceStatusText(const QJsonObject&)
{
    return QString();
}

} // namespace orvane

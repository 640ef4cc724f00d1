#pragma once

#include <QJsonObject>
#include <QString>

namespace orvane {

// The role shown for a member: the word of a known role key, else the service's label for it
// (translated), or the role key itself when the service sent none.
QString cloudRoleLabel(const QString& role, const QString& serverLabel);
// One line for the members table from a member's presence record.
QString presenceStatusText(const QJsonObject& record);

} // namespace orvane

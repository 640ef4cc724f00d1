#pragma once

#include <QIcon>
#include <QJsonObject>
#include <QString>

namespace orvane {

// The client keys of the two programs whose state a presence record may carry.
inline constexpr const char* kDesktopClient = "orvane-qt";
inline constexpr const char* kMobileClient = "tavimo";

// The role shown for a member: the word of a known role key, else the service's label for it
// (translated) when it is not empty, else the role key itself.
QString cloudRoleLabel(const QString& role, const QString& serverLabel);
// One line for the members table from a member's presence record.
QString presenceStatusText(const QJsonObject& record);
// The raw state of the first software entry of `client` ("unknown" when it has none); empty
// without such an entry.
QString presenceSoftwareState(const QJsonObject& presence, const QString& client);
// The word for that state; "—" without an entry.
QString presenceSoftwareLabel(const QJsonObject& presence, const QString& client);
// A phone or a screen drawn in the colour of the state: green open, amber unknown, grey otherwise.
// Disabled buttons keep the colour.
QIcon presenceDeviceIcon(bool phone, const QString& state);

} // namespace orvane

#pragma once

#include <QIcon>
#include <QJsonObject>
#include <QString>

class QTreeWidget;
class QTreeWidgetItem;

namespace orvane {

// What is known of a person's presence: `hidden` when the person does not publish it.
struct ContactPresence {
    bool online = false;
    bool known = false;
    bool hidden = false;
};

// From the person's "online" (a boolean, null for hidden) or, when absent, from its endpoints: a
// person with devices but none online counts as known and offline.
ContactPresence contactPresence(const QJsonObject& person);
// The same while the service can be reached: what it last said of anyone is not known while it
// cannot (hidden stays hidden).
ContactPresence contactPresence(const QJsonObject& person, bool serviceReachable);
QString presenceText(const ContactPresence& presence);
// "display_name" when not empty, else "username".
QString contactDisplayName(const QJsonObject& person);
QString endpointStatusText(const QJsonObject& endpoint);
// A 32 x 32 disc (drawn at twice the size) with the first letter of `text`, or a phone glyph, and
// a status dot.
QIcon contactAvatarIcon(const QString& text, bool online, bool phone);
// A bold, unselectable, expanded top-level row spanning the columns, titled as given.
QTreeWidgetItem* makeGroupItem(QTreeWidget* tree, const QString& key, const QString& title);

} // namespace orvane

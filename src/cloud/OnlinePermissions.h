#pragma once

#include <QJsonObject>

namespace orvane {

// The account's online permissions in their checked form: "scope" ("self", "team" or "platform")
// and the six flags "members", "guests", "pc", "mobile", "geo", "sessions". An unknown scope gives
// the empty object (nothing permitted); a flag that is not a JSON boolean is false.
QJsonObject normalizeOnlinePermissions(const QJsonObject& permissions);

// What the viewer may see of one presence record: the keys that both the viewer's and the
// record's permissions allow, values unchanged; the empty object when nothing is visible.
QJsonObject parsePresenceReply(const QJsonObject& record, const QJsonObject& viewerPermissions);

// Any reply with its presence records filtered and, without the "geo" permission, its
// "registration" data dropped. Keys are only ever dropped, never changed.
QJsonObject applyOnlinePermissions(const QJsonObject& reply, const QJsonObject& viewerPermissions);

} // namespace orvane

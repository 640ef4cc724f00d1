#pragma once

#include "support/cloud/ServerSeedsWorkspace.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace orvane::test {

class CloudServerBridge;

// A work as a record of the asset list describes it: its id (a UUID; a new one when there is
// none), title, description, flags, board ("category"), view count, and its current version's id,
// number, kind, status, file name and size. Empty when the record names an id that is no UUID:
// the server's ids are.
std::optional<SeedWork> workOfRecord(const QJsonObject& record);

// Puts `work` in the store where the server lists it on `viewerId`'s page `list`:
//  "mine", "all": the viewer's own;
//  "public": another account's, open to everybody;
//  "shared": another account's, given to the viewer;
//  "trash": the viewer's own, in the trash.
// Its id; empty for a list it cannot place.
QString placeWork(CloudServerBridge& server, const QString& list, qint64 viewerId, SeedWork work);

// The board is gone from the catalogue; its works stay, on no board.
void removeBoard(CloudServerBridge& server, const QString& id);

} // namespace orvane::test

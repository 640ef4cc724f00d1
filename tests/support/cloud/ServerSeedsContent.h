#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QStringList>

namespace orvane::test {

class CloudServerBridge;
class TestCloudService;

// The works list of `scope` ("public", "all", "mine", "shared", "team" or "trash") answers
// `records` in place of the server's, in pages of `pageSize`, for its next `times` requests
// (negative: until the service is reset); the other lists, and this one afterwards, stay the
// server's. For records in shapes or with permissions the server does not send, which the client
// must still read sensibly. A later call for the same scope replaces the earlier one.
void listWorksAs(TestCloudService& service, const QString& scope, const QJsonArray& records, int pageSize = 20,
                 int times = -1);
// The list of `scope` is the server's again.
void unlistWorks(TestCloudService& service, const QString& scope);

// The boards of the catalogue, public ones, in place of those before: records {"id", "name",
// "is_active"}.
void putBoards(CloudServerBridge& server, const QJsonArray& boards);

// The derived-file work of a version: its status (and the detail the work said), and when
// `picture` is given its thumbnail and preview (PNG), as the work leaves them.
void setDerivation(CloudServerBridge& server, const QString& versionId, const QString& status,
                   const QByteArray& picture = {}, const QString& detail = {});

// What the derived-file work made of the work's versions is gone, as before a new upload of them.
void forgetDerivedFiles(CloudServerBridge& server, const QString& assetId);

// The works of `ownerId` out of the trash, newest first, and the current version of one (empty: none).
QStringList worksOf(CloudServerBridge& server, qint64 ownerId);
QString currentVersionOf(CloudServerBridge& server, const QString& assetId);

} // namespace orvane::test

#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

namespace orvane::test {

class CloudServerBridge;
class TestCloudService;

// A member of the team as tests seed one: an account of the stand-in and the store (same id), with
// the columns of the team routes set in the store.
struct TeamMemberSeed {
    QString username;
    QString role = QStringLiteral("member");
    QString displayName;
    QString email;
    QString approval = QStringLiteral("approved"); // "approved", "pending" or "rejected"
    bool active = true;
    qint64 managerId = 0; // none when 0
    bool joinedViaInvitation = false;
    bool mayAllocateBoards = false;
    std::optional<qint64> quotaBytes; // the default quota when unset
    QJsonObject registration;         // where it registered from; none when empty
};

// The member's id.
qint64 addTeamMember(TestCloudService& service, const TeamMemberSeed& member);

// `managerId` leads the member from now on.
void setTeamManager(CloudServerBridge& server, qint64 memberId, qint64 managerId);

// A board of the catalogue (id a UUID), or the one of that id changed; public boards are open to
// everybody, private ones to those given them.
void addBoard(CloudServerBridge& server, const QString& id, const QString& name, bool publicView,
              bool active = true);

// A text column of a member row ("role", "approval"), as an administrator would set it.
void setMemberText(CloudServerBridge& server, qint64 memberId, const char* column, const QString& value);
// Columns of a member row, read back as the store keeps them ("is_active", "approval", ...).
QVariant memberColumn(CloudServerBridge& server, qint64 memberId, const char* column);

// An invitation of `creatorId` whose code starts with `prefix`, `uses` of `maxUses` spent,
// expiring `expiresInDays` from now (negative: expired); its id.
qint64 addInvitation(CloudServerBridge& server, qint64 creatorId, const QString& prefix, int uses = 0,
                     int maxUses = 10, int expiresInDays = 7, bool active = true);

// A share group of `creatorId` with these members, in this order; its id.
qint64 addShareGroup(CloudServerBridge& server, qint64 creatorId, const QString& name,
                     const QList<qint64>& members = {});

// A work of `ownerId` under the given id (a UUID), without a version: what its grants need of it.
// A work of that id there already passes to `ownerId`.
void addSharedWork(CloudServerBridge& server, qint64 ownerId, const QString& id, const QString& title);
// The work's public viewing and downloading as given, and no grants.
void setWorkSharing(CloudServerBridge& server, const QString& id, bool publicPreview, bool publicDownload);
// A grant of the work to an account (`userId`) or a share group (`groupId`); its id.
qint64 addGrant(CloudServerBridge& server, const QString& assetId, qint64 userId, qint64 groupId,
                bool allowDownload = false);

// A line of the audit log by `actorId`.
void addAuditEntry(CloudServerBridge& server, qint64 actorId, const QString& action, const QString& target,
                   const QString& note = {});

// The team list under `path` (members, invitations, share groups) answers `results` in place of
// its records, until the fault rules are cleared; replaces every fault rule before. For records
// in shapes the server never sends (ids as text, flags as text), which the client must still
// read sensibly.
void answerListWith(TestCloudService& service, const QString& path, const QJsonArray& results);

// A route of the test answering the team list ("/api/v1/team/") with `members`, and with
// `managers` when the managers are asked for ("?managers=1"), one page each; the member routes stay
// the server's. For the client's reading of member records in shapes, and with permissions, the
// server does not send together. Routes of the test stay until the service is reset.
// Listed members the server no longer keeps (deleted) drop out.
void answerTeamWith(TestCloudService& service, const QJsonArray& members, const QJsonArray& managers = {});

// A route of the test answering `records` at `path` in pages of `pageSize`, in the form of the
// service's lists: for the client's paging at page sizes the server does not use.
void servePagedList(TestCloudService& service, const QString& path, const QJsonArray& records, int pageSize);

} // namespace orvane::test

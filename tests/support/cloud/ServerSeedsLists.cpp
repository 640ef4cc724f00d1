/*
 * Turns JSON records of an asset list into works in the server's store and places each one where a
 * given list will show it. A test first has workOfRecord build a SeedWork, which may fail on a bad
 * id, and then hands it to placeWork, which sets the owner and flags the list calls for and stores
 * it through putWork. Works the viewer does not own go to one publisher account, created at its
 * first use and found by name afterwards. Removing a board is a separate step on the same store.
 */
#include "support/cloud/ServerSeedsLists.h"

#include "contract/accounts/Accounts.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/CloudServiceState.h"
#include "support/cloud/ServerSeedsTeam.h"

#include <QUuid>

namespace orvane::test {

namespace {

// An id as the record names it: empty when it names none, nullopt when it is no UUID.
std::optional<QString> uuidOf(const QJsonValue& value)
{
    // toString() gives an empty text for a number as well, so isDouble() keeps a numeric id from
    // passing as "no id": the id 42 goes on to the UUID parse and is refused, while a missing,
    // null or "" id gives an empty string.
    const QString text = value.toString();
    if (text.isEmpty() && !value.isDouble())
        return QString();
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull())
        return std::nullopt;
    // Ids come out in one form, lower case without braces, however the record spelled them.
    return uuid.toString(QUuid::WithoutBraces);
}

// The account that publishes and shares the works the viewer does not own.
qint64 otherOwner(CloudServerBridge& server)
{
    constexpr const char* kName = "works-publisher";
    {
        // The lease ends with this block, so none is held here while addAccount runs.
        server::Store::Lease lease = server.store().connection();
        if (const std::optional<server::AccountRecord> found = server::findAccount(*lease, kName))
            return found->id;
    }
    CloudServiceUser user;
    user.username = QString::fromLatin1(kName);
    user.email = QStringLiteral("works-publisher@example.invalid");
    user.password = QStringLiteral("publisher-password");
    user.displayName = QStringLiteral("Publisher");
    return server.addAccount(user);
}

} // namespace

std::optional<SeedWork> workOfRecord(const QJsonObject& record)
{
    SeedWork work;
    const std::optional<QString> id = uuidOf(record.value(QStringLiteral("id")));
    // An id that is no UUID refuses the whole record; an absent one passes as an empty id.
    if (!id)
        return std::nullopt;
    work.id = *id;
    work.title = record.value(QStringLiteral("title")).toString();
    work.description = record.value(QStringLiteral("description")).toString();
    work.publicPreview = record.value(QStringLiteral("public_preview")).toBool();
    work.publicDownload = record.value(QStringLiteral("public_download")).toBool();
    work.pinned = record.value(QStringLiteral("is_pinned")).toBool();
    work.viewCount = record.value(QStringLiteral("view_count")).toInteger();
    work.boardId = record.value(QStringLiteral("category")).toObject().value(QStringLiteral("id")).toString();

    const QJsonObject current = record.value(QStringLiteral("current_version")).toObject();
    // A record without a current version is still valid: it yields a work with no versions.
    if (current.isEmpty())
        return work;
    SeedVersion version;
    const std::optional<QString> versionId = uuidOf(current.value(QStringLiteral("id")));
    if (!versionId)
        return std::nullopt;
    version.id = *versionId;
    version.number = current.value(QStringLiteral("number")).toInt(1);
    // A missing kind, status or file name keeps the default SeedVersion starts with.
    version.kind = current.value(QStringLiteral("kind")).toString(version.kind);
    version.status = current.value(QStringLiteral("status")).toString(version.status);
    version.fileName = current.value(QStringLiteral("original_name")).toString(version.fileName);
    // The content is filler of the stated size: a byte_size of 2048 gives 2048 times 'x', and a
    // missing one gives a single byte.
    version.bytes = QByteArray(current.value(QStringLiteral("byte_size")).toInteger(1), 'x');
    work.versions.push_back(version);
    return work;
}

QString placeWork(CloudServerBridge& server, const QString& list, qint64 viewerId, SeedWork work)
{
    if (list == QLatin1String("mine") || list == QLatin1String("all") || list == QLatin1String("trash")) {
        // These lists need an owner, so without a valid viewer nothing is stored and the id is
        // empty.
        if (viewerId <= 0)
            return {};
        work.ownerId = viewerId;
        // Assigned in both directions: a work passed in as trashed loses that flag for "mine" and
        // "all".
        work.inTrash = list == QLatin1String("trash");
        return putWork(server, work);
    }
    if (list == QLatin1String("public")) {
        work.ownerId = otherOwner(server);
        // The preview flag is forced on whatever the record said, while publicDownload stays as it
        // was.
        work.publicPreview = true;
        return putWork(server, work);
    }
    if (list == QLatin1String("shared")) {
        if (viewerId <= 0)
            return {};
        work.ownerId = otherOwner(server);
        // The work is stored before the grant because the grant needs the id putWork returns.
        const QString id = putWork(server, work);
        addGrant(server, id, viewerId, 0);
        return id;
    }
    return {};
}

void removeBoard(CloudServerBridge& server, const QString& id)
{
    server::Store::Lease lease = server.store().connection();
    // The id is lowered before the comparison; one that matches no row deletes nothing and raises
    // no error.
    lease->exec("DELETE FROM boards WHERE id = ?", {id.toLower().toStdString()});
}

} // namespace orvane::test

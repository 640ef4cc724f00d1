/*
 * Seeds works with their versions, derived files, file types, ratings and previews, and reads the
 * stored works back. Contents go to the file store, and rows refer to them by SHA-256 digest.
 * putWork is the centre: it makes sure the owner exists, keeps the files, then replaces the work
 * and its versions in one transaction. The frame and file helpers change versions already seeded,
 * so they run after it. Ids are lowercased throughout, and keptWorks follows the same digests back
 * to the bytes.
 */
#include "support/cloud/ServerSeedsWorkspace.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "contract/assets/Derivations.h"
#include "contract/catalog/Catalog.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/CloudServiceState.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <set>

namespace orvane::test {

namespace {

namespace json = server::json;

// An invalid time, such as a default QDateTime, stands for now, so a seed may leave its time out.
std::int64_t msOf(const QDateTime& time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : server::nowMs();
}

// Empty text becomes NULL, so a work without a board or a version without a connection refers to
// nothing instead of to an empty id.
server::SqlValue textOrNull(const QString& text)
{
    return text.isEmpty() ? server::SqlValue(nullptr) : server::SqlValue(text.toStdString());
}

std::int64_t flag(bool on)
{
    return on ? 1 : 0;
}

// The version's row and the state of its derived-file work.
void putVersion(CloudServerBridge& server, server::SqlConnection& connection, const std::string& assetId, qint64 uploader,
                const SeedVersion& seed, const std::string& id)
{
    // The digest comes from the seed's bytes even when putWork did not keep the file. Such a
    // version names contents this seeding never stored, which is how a missing file is staged.
    const std::string digest = sha256Hex(seed.bytes).toStdString();
    // On an existing id the row keeps its asset_id, metadata and uploader; the remaining columns
    // follow the seed.
    connection.exec("INSERT INTO asset_versions (id, asset_id, number, kind, original_name, byte_size, sha256, metadata, "
                    "uploaded_by, created_at, connection_id) VALUES (?, ?, ?, ?, ?, ?, ?, '{}', ?, ?, ?) ON CONFLICT (id) "
                    "DO UPDATE SET number = excluded.number, kind = excluded.kind, original_name = excluded.original_name, "
                    "byte_size = excluded.byte_size, sha256 = excluded.sha256, created_at = excluded.created_at, "
                    "connection_id = excluded.connection_id",
                    {id, assetId, std::int64_t{seed.number}, seed.kind.toStdString(), seed.fileName.toStdString(),
                     std::int64_t{seed.bytes.size()}, digest, std::int64_t{uploader}, msOf(seed.createdAt),
                     textOrNull(seed.connectionId.toLower())});
    // Keeps the bytes and writes one row per role, so seeding the same version again replaces the
    // row of that role.
    const auto derive = [&](const char* role, const QByteArray& bytes, const char* contentType) {
        const std::string derivedDigest =
            server.store().files().keepBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        connection.exec("INSERT INTO derived_files (subject_kind, subject_id, role, sha256, byte_size, content_type) "
                        "VALUES ('version', ?, ?, ?, ?, ?) ON CONFLICT (subject_kind, subject_id, role) DO UPDATE SET "
                        "sha256 = excluded.sha256, byte_size = excluded.byte_size, content_type = excluded.content_type",
                        {id, std::string(role), derivedDigest, std::int64_t{bytes.size()}, std::string(contentType)});
    };
    // One image serves both roles. Without one nothing is written, and rows from an earlier
    // seeding of this version stay.
    if (!seed.thumbnail.isEmpty()) {
        derive("thumbnail", seed.thumbnail, "image/png");
        derive("preview", seed.thumbnail, "image/png");
    }
    if (!seed.package.isEmpty())
        derive("package", seed.package, "application/octet-stream");
    // An empty status means no derivation job at all, so a job left by an earlier seeding is
    // removed as well.
    if (seed.status.isEmpty()) {
        connection.exec("DELETE FROM derivation_jobs WHERE subject_kind = 'version' AND subject_id = ?", {id});
        return;
    }
    // The UPDATE can only change a job that exists, so the version is queued first and then moved
    // to the wanted status. Both happen inside putWork's transaction.
    server::queueDerivation(connection, server::DerivationRequest{"version", id, digest, seed.fileName.toStdString(),
                                                                  seed.kind.toStdString(), {}});
    connection.exec("UPDATE derivation_jobs SET status = ? WHERE subject_kind = 'version' AND subject_id = ?",
                    {seed.status.toStdString(), id});
}

} // namespace

// Leaves an existing account as it is. Otherwise it creates one with names built from the id, such
// as "seed-owner-42" for 42, so different ids do not clash.
void ensureAccount(CloudServerBridge& server, qint64 userId)
{
    {
        // The block ends the lease before addAccount is called, so no connection is held here
        // while the server creates the account.
        server::Store::Lease lease = server.store().connection();
        if (server::accountById(*lease, userId))
            return;
    }
    CloudServiceUser user;
    user.id = userId;
    user.username = QStringLiteral("seed-owner-%1").arg(userId);
    user.email = user.username + QStringLiteral("@example.invalid");
    user.password = QStringLiteral("password-%1").arg(userId);
    user.displayName = user.username;
    server.addAccount(user);
}

// The seed describes the whole work: seeding an id again overwrites its row and drops versions the
// seed no longer lists. Returns the id as stored, lowercased or newly made.
QString putWork(CloudServerBridge& server, const SeedWork& work)
{
    ensureAccount(server, work.ownerId);
    const std::string id = work.id.isEmpty() ? server::newUuid() : work.id.toLower().toStdString();
    // Runs parallel to work.versions, index by index. A version without an id gets a new one at
    // each call, so seeding its work again replaces that version instead of updating it.
    std::vector<std::string> versionIds;
    for (const SeedVersion& version : work.versions)
        versionIds.push_back(version.id.isEmpty() ? server::newUuid() : version.id.toLower().toStdString());

    // Contents are kept before the lease and the transaction begin, so the rows written below can
    // refer to files already in place.
    for (const SeedVersion& version : work.versions) {
        if (version.keepFile)
            server.store().files().keepBytes(std::string_view(version.bytes.constData(), static_cast<std::size_t>(version.bytes.size())));
    }
    server::Store::Lease lease = server.store().connection();
    server::SqlTransaction transaction(*lease);
    const std::int64_t created = msOf(work.createdAt);
    // A work in the trash counts as deleted by its owner at its creation time; NULL in both
    // columns means it is not in the trash.
    const server::SqlValue deleted = work.inTrash ? server::SqlValue(created) : server::SqlValue(nullptr);
    const server::SqlValue deletedBy = work.inTrash ? server::SqlValue(std::int64_t{work.ownerId}) : server::SqlValue(nullptr);
    // current_version_id is reset on conflict because the version it names may be deleted below.
    // It is set again once the new rows exist.
    lease->exec("INSERT INTO assets (id, owner_id, board_id, title, description, public_preview, public_download, "
                "is_pinned, view_count, created_at, updated_at, deleted_at, deleted_by) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET owner_id = excluded.owner_id, "
                "board_id = excluded.board_id, title = excluded.title, description = excluded.description, "
                "public_preview = excluded.public_preview, public_download = excluded.public_download, "
                "is_pinned = excluded.is_pinned, view_count = excluded.view_count, current_version_id = NULL, "
                "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, "
                "deleted_by = excluded.deleted_by, delete_note = ''",
                {id, std::int64_t{work.ownerId}, textOrNull(work.boardId.toLower()), work.title.toStdString(),
                 work.description.toStdString(), flag(work.publicPreview), flag(work.publicDownload), flag(work.pinned),
                 std::int64_t{work.viewCount}, created, created, deleted, deletedBy});

    // Versions that are no longer the work's go with what was derived from them.
    const std::set<std::string> kept(versionIds.begin(), versionIds.end());
    // Say the store holds versions a and b and the seed lists a and c: b is deleted with its
    // derived rows and job, then putVersion updates a and inserts c.
    for (const server::SqlRow& row : lease->query("SELECT id FROM asset_versions WHERE asset_id = ?", {id})) {
        if (kept.contains(row.text(0)))
            continue;
        lease->exec("DELETE FROM derived_files WHERE subject_kind = 'version' AND subject_id = ?", {row.text(0)});
        lease->exec("DELETE FROM derivation_jobs WHERE subject_kind = 'version' AND subject_id = ?", {row.text(0)});
        lease->exec("DELETE FROM asset_versions WHERE id = ?", {row.text(0)});
    }
    for (std::size_t i = 0; i < work.versions.size(); ++i)
        putVersion(server, *lease, id, work.ownerId, work.versions[i], versionIds[i]);
    // The last version in the seed's order becomes current, whatever its number. A work without
    // versions keeps NULL.
    if (!versionIds.empty())
        lease->exec("UPDATE assets SET current_version_id = ? WHERE id = ?", {versionIds.back(), id});
    transaction.commit();
    return QString::fromStdString(id);
}

// Replaces the whole table; an empty array leaves it without file types.
void loadFileTypes(CloudServerBridge& server, const QJsonArray& types)
{
    {
        // The lease is given back before importCatalog, which works from the services and not from
        // this connection.
        server::Store::Lease lease = server.store().connection();
        lease->exec("DELETE FROM file_types");
    }
    if (types.isEmpty())
        return;
    json::array items;
    // Compact text is the bridge between Qt's JSON and the server's. An entry that is not an
    // object arrives as an empty one.
    for (const QJsonValue& type : types)
        items.push_back(json::parse(QJsonDocument(type.toObject()).toJson(QJsonDocument::Compact).toStdString()));
    server::importCatalog(server.services(), json::object{{"file_types", std::move(items)}});
}

void rateWork(CloudServerBridge& server, const QString& assetId, qint64 userId, int score)
{
    ensureAccount(server, userId);
    server::Store::Lease lease = server.store().connection();
    // Rating again changes the score but keeps the first rated_at.
    lease->exec("INSERT INTO asset_ratings (asset_id, user_id, score, rated_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (asset_id, user_id) DO UPDATE SET score = excluded.score",
                {assetId.toLower().toStdString(), std::int64_t{userId}, std::int64_t{score}, server::nowMs()});
}

void setPreviewed(CloudServerBridge& server, const QString& assetId, qint64 userId, bool previewed)
{
    ensureAccount(server, userId);
    server::Store::Lease lease = server.store().connection();
    const std::string asset = assetId.toLower().toStdString();
    // Both directions can be repeated: a second preview keeps the first time, and removing one
    // that is not there changes nothing.
    if (previewed)
        lease->exec("INSERT INTO asset_previews (asset_id, user_id, previewed_at) VALUES (?, ?, ?) "
                    "ON CONFLICT (asset_id, user_id) DO NOTHING",
                    {asset, std::int64_t{userId}, server::nowMs()});
    else
        lease->exec("DELETE FROM asset_previews WHERE asset_id = ? AND user_id = ?", {asset, std::int64_t{userId}});
}

void putFramePages(CloudServerBridge& server, const QString& versionId, int frameCount, int pageSize, int slots,
                   const QJsonArray& durations, int pattern)
{
    const std::string version = versionId.toLower().toStdString();
    // The closing slash keeps patterns apart in the LIKE below: "frames/1/%" does not match the
    // pages of pattern 10.
    const std::string prefix = "frames/" + std::to_string(pattern) + "/";
    server::Store::Lease lease = server.store().connection();
    // Old pages go first, so a shorter animation leaves no pages of a longer one behind. With a
    // frameCount of 0 this is all that happens.
    lease->exec("DELETE FROM derived_files WHERE subject_kind = 'version' AND subject_id = ? AND role LIKE ?",
                {version, prefix + "%"});
    const int size = std::max(pageSize, 1);
    // Five frames in pages of 2 give pages starting at 0, 2 and 4, the last with a single frame.
    for (int page = 0; page * size < frameCount; ++page) {
        const int first = page * size;
        QJsonArray frames;
        QJsonArray times;
        for (int frame = first; frame < std::min(frameCount, first + size); ++frame) {
            // Each frame is 3 bytes per slot, all equal to its number modulo 256, so a test can
            // tell frames apart: frame 5 is all 5s, and frame 257 looks like frame 1.
            frames.append(QString::fromLatin1(QByteArray(3 * slots, static_cast<char>(frame % 256)).toBase64()));
            const qsizetype local = frame - first;
            // Durations are indexed within the page and so start over on each one. With pages of 2
            // and durations [10], frames 0, 2 and 4 last 10 ms and the others the default 40.
            times.append(local < durations.size() ? durations.at(local) : QJsonValue(40));
        }
        const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("first_frame"), first},
                                                          {QStringLiteral("frames_rgb_base64"), frames},
                                                          {QStringLiteral("durations_ms"), times}})
                                    .toJson(QJsonDocument::Compact);
        const std::string digest = server.store().keepBytes(text.toStdString());
        lease->exec("INSERT INTO derived_files (subject_kind, subject_id, role, sha256, byte_size, content_type) "
                    "VALUES ('version', ?, ?, ?, ?, 'application/json')",
                    {version, prefix + std::to_string(page), digest, std::int64_t{text.size()}});
    }
}

void replaceVersionFile(CloudServerBridge& server, const QString& versionId, const QByteArray& bytes)
{
    const std::string digest =
        server.store().files().keepBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    server::Store::Lease lease = server.store().connection();
    // Digest and size change together so the row agrees with the new contents. The name, kind,
    // derived files and jobs still belong to the old ones.
    lease->exec("UPDATE asset_versions SET sha256 = ?, byte_size = ? WHERE id = ?",
                {digest, std::int64_t{bytes.size()}, versionId.toLower().toStdString()});
}

std::vector<KeptWork> keptWorks(CloudServerBridge& server)
{
    server::Store::Lease lease = server.store().connection();
    std::vector<KeptWork> works;
    // Works in the trash are included, since deleted_at is not looked at. The id settles the order
    // of works created in the same millisecond.
    for (const server::SqlRow& row :
         lease->query("SELECT id, owner_id, title, board_id FROM assets ORDER BY created_at, id")) {
        KeptWork work{QString::fromStdString(row.text(0)), row.integer(1), QString::fromStdString(row.text(2)),
                      row.isNull(3) ? QString() : QString::fromStdString(row.text(3)), {}};
        for (const server::SqlRow& version : lease->query(
                 "SELECT id, original_name, metadata, sha256, connection_id FROM asset_versions WHERE asset_id = ? "
                 "ORDER BY number",
                 {row.text(0)})) {
            QByteArray bytes;
            // A file that is missing or cannot be opened yields empty bytes, the same as an empty
            // file.
            if (const std::optional<std::filesystem::path> path = server.store().files().find(version.text(3))) {
                QFile file(QString::fromStdString(path->string()));
                if (file.open(QIODevice::ReadOnly))
                    bytes = file.readAll();
            }
            work.versions.push_back(KeptVersion{
                QString::fromStdString(version.text(0)), QString::fromStdString(version.text(1)),
                QJsonDocument::fromJson(QByteArray::fromStdString(version.text(2))).object(), bytes,
                version.isNull(4) ? QString() : QString::fromStdString(version.text(4))});
        }
        works.push_back(std::move(work));
    }
    return works;
}

} // namespace orvane::test

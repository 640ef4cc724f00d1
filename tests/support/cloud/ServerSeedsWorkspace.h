#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace orvane::test {

class CloudServerBridge;

// One version of a work as a test puts it in the server's store.
struct SeedVersion {
    QString id; // empty: a new one
    int number = 1;
    QString kind = QStringLiteral("project");
    QString fileName = QStringLiteral("show.vdx");
    QByteArray bytes; // the version's size and digest; the file itself is stored when `keepFile`
    // The derived-file work's state ("queued", "processing", "ready", "failed"); empty: none,
    // as for a kind that has no derived files.
    QString status = QStringLiteral("ready");
    QDateTime createdAt; // invalid: now
    bool keepFile = false;
    QString connectionId; // the live connection it was uploaded for; empty: none
    QByteArray thumbnail; // the derived "thumbnail" and "preview" (PNG); none when empty
    QByteArray package;   // the derived "package"; none when empty
};

// A work as the server stores it, the rows its upload and later edits leave.
struct SeedWork {
    QString id; // empty: a new one
    qint64 ownerId = 0;
    QString title = QStringLiteral("灯光秀");
    QString description;
    bool publicPreview = false;
    bool publicDownload = false;
    bool pinned = false;
    bool inTrash = false;
    QString boardId; // empty: none
    qint64 viewCount = 0;
    QDateTime createdAt; // invalid: now; also when it was last changed
    std::vector<SeedVersion> versions; // the last is current; none: a work without a version yet
};

// Puts the work in the store, or rewrites the one of its id (its versions replaced; its ratings,
// previews and grants kept); its owner gets an account when it has none. Its id.
QString putWork(CloudServerBridge& server, const SeedWork& work);

// An account with this id (a plain member) unless there is one.
void ensureAccount(CloudServerBridge& server, qint64 userId);

// The upload types, as an administrator loads them into the catalogue: records of the file-type
// list ({"kind", "label", "is_active", "allowed_extensions", "max_bytes"}).
void loadFileTypes(CloudServerBridge& server, const QJsonArray& types);

// A user's rating of a work; the user gets an account when it has none.
void rateWork(CloudServerBridge& server, const QString& assetId, qint64 userId, int score);
// Whether the user fetched the work's preview, which rating needs.
void setPreviewed(CloudServerBridge& server, const QString& assetId, qint64 userId, bool previewed);

// The frame pages of pattern `pattern` of a version's paged preview, as the derived-file work
// stores them: `frameCount` frames of `slots` lamps, `pageSize` a page, every byte of frame i is
// i % 256; each page's "durations_ms" come from `durations` (cut to its frames; 40 ms each past
// its end).
void putFramePages(CloudServerBridge& server, const QString& versionId, int frameCount, int pageSize, int slots,
                   const QJsonArray& durations = {}, int pattern = 0);

// The file of a stored version becomes `bytes` (kept in the store), with its size and digest.
void replaceVersionFile(CloudServerBridge& server, const QString& versionId, const QByteArray& bytes);

// A work as the server's store keeps it, read back for a test's checks.
struct KeptVersion {
    QString id;
    QString fileName;
    QJsonObject metadata; // the upload's
    QByteArray bytes;     // empty when the store has no file for it
    QString connectionId; // the live connection it was uploaded for; empty: none
};
struct KeptWork {
    QString id;
    qint64 ownerId = 0;
    QString title;
    QString boardId;
    std::vector<KeptVersion> versions; // oldest first

    QJsonObject metadata() const { return versions.empty() ? QJsonObject() : versions.back().metadata; }
};
// Every work of the store, the oldest first.
std::vector<KeptWork> keptWorks(CloudServerBridge& server);

} // namespace orvane::test

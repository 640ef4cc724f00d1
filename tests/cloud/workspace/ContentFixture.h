#pragma once

#include "WorkspaceFixture.h"

#include "support/NamedChild.h"
#include "support/cloud/ServerSeedsContent.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProgressBar>
#include <QUrl>

#include <vector>

namespace orvane::test {

inline const QString kAssetId = QStringLiteral("5b8e2d1c-3a4f-4e6b-9c7d-8e9f0a1b2c3d");
inline const QString kVersionId = QStringLiteral("6c9f3e2d-4b5a-4f7c-8d8e-9fa0b1c2d3e4");
inline const QString kOlderVersionId = QStringLiteral("7da04f3e-5c6b-4a8d-9e9f-a0b1c2d3e4f5");
inline const QString kBoardId = QStringLiteral("8eb1504f-6d7c-4b9e-8fa0-b1c2d3e4f5a6");

// `size` bytes of a fixed pattern.
inline QByteArray patternBytes(qsizetype size, int seed = 7)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    return bytes;
}

// A version the file routes serve: its original bytes, package and preview.
struct StoredVersion {
    QString id = kVersionId;
    QString name = QStringLiteral("show.vdx");
    QString kind = QStringLiteral("project");
    QByteArray bytes = patternBytes(1024);
    QByteArray package;
    QByteArray preview;
    int number = 1;

    // The version record as the lists carry it.
    QJsonObject record() const
    {
        QJsonObject metadata;
        if (!package.isEmpty()) {
            metadata.insert("package_byte_size", package.size());
            metadata.insert("package_sha256", sha256Hex(package));
        }
        return QJsonObject{{"id", id},
                           {"number", number},
                           {"kind", kind},
                           {"original_name", name},
                           {"byte_size", bytes.size()},
                           {"sha256", sha256Hex(bytes)},
                           {"status", "ready"},
                           {"has_preview", !preview.isEmpty()},
                           {"has_package", !package.isEmpty()},
                           {"created_at", QStringLiteral("2026-01-0%1").arg(number)},
                           {"metadata", metadata}};
    }
};

inline QJsonObject allowedTo(std::initializer_list<const char*> keys)
{
    QJsonObject permissions;
    for (const char* key : keys)
        permissions.insert(QLatin1String(key), true);
    return permissions;
}

class ContentTest : public WorkspaceTest {
protected:
    // Signs in as WorkspaceTest does; the works seeded later are listed as this user sees them.
    qint64 signInWith(const QJsonObject& extra)
    {
        caller_ = WorkspaceTest::signInWith(extra);
        return caller_;
    }

    // The work of the versions (the last is current) in the server's store, owned by `owner`, with
    // its title, description and public flags from `extra`, where the signed-in user finds it on
    // `list`: the trash, the team's (the user leads the owner), shared with the user, public. The
    // record of that list is returned with `permissions` and the other fields of `extra` in; where
    // those differ from the server's, the list answers that record.
    QJsonObject storeAsset(const QString& list, const std::vector<StoredVersion>& versions,
                           const QJsonObject& permissions, qint64 owner, const QJsonObject& extra = {})
    {
        CloudServerBridge& server = service().server();
        SeedWork work;
        work.id = kAssetId;
        work.ownerId = owner;
        work.title = extra.value("title").toString(QStringLiteral("灯光秀"));
        work.description = extra.value("description").toString();
        work.publicPreview = extra.value("public_preview").toBool() || list == QLatin1String("public");
        work.publicDownload = extra.value("public_download").toBool();
        work.inTrash = list == QLatin1String("trash");
        work.boardId = extra.value("category").toObject().value("id").toString(); // a board the test put in place
        // The server numbers versions in upload order, whatever numbers the records carry.
        int number = 0;
        for (const StoredVersion& version : versions) {
            ++number;
            work.versions.push_back(SeedVersion{version.id, number, version.kind, version.name, version.bytes,
                                                QStringLiteral("ready"),
                                                QDateTime(QDate(2026, 1, number), QTime(0, 0), Qt::UTC), true, {},
                                                version.preview, version.package});
        }
        forgetDerivedFiles(server, kAssetId);
        putWork(server, work);
        if (owner != caller_ && (list == QLatin1String("team") || list == QLatin1String("trash"))) {
            // A moderator leads the owner.
            service().withState([&](CloudServiceState& state) { state.user(caller_)->role = QStringLiteral("moderator"); });
            setMemberText(server, caller_, "role", QStringLiteral("moderator"));
            setTeamManager(server, owner, caller_);
        } else if (owner != caller_ && list == QLatin1String("shared")) {
            addGrant(server, kAssetId, caller_, 0, permissions.value("download").toBool());
        }

        const QString query = list == QLatin1String("trash") ? QStringLiteral("trash=1") : "scope=" + list;
        QJsonObject record;
        for (const QJsonValue& listed :
             callServerRoute(server, caller_, "GET", "/api/v1/assets/?" + query).body.value("results").toArray()) {
            if (listed.toObject().value("id").toString() == kAssetId)
                record = listed.toObject();
        }
        // A record the test puts on a list the server keeps it off: the work as the user sees it,
        // shared with the user when it is not public.
        const QString details = "/api/v1/assets/" + kAssetId + "/";
        if (record.isEmpty() && callServerRoute(server, caller_, "GET", details).status != 200)
            addGrant(server, kAssetId, caller_, 0, permissions.value("download").toBool());
        if (record.isEmpty())
            record = callServerRoute(server, caller_, "GET", details).body;
        EXPECT_EQ(record.value("id").toString(), kAssetId) << "the user cannot see the work on " << list.toStdString();
        QJsonObject granted;
        const QJsonObject rights = record.value("permissions").toObject();
        for (auto it = rights.begin(); it != rights.end(); ++it) {
            if (it.value() == QJsonValue(true))
                granted.insert(it.key(), true);
        }
        QJsonObject wanted = record;
        wanted.insert("permissions", permissions);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            wanted.insert(it.key(), it.value());
        if (granted == permissions && wanted == record)
            unlistWorks(service(), list);
        else
            listWorksAs(service(), list, QJsonArray{wanted});
        return wanted;
    }

    // `list` answers these records, as the server never sends them.
    static void listAs(const QString& list, const QJsonArray& records) { listWorksAs(service(), list, records); }

    // Opens the dialog with these callbacks, records their calls, and waits for its first list.
    CloudWorkspaceDialog& openWith(bool openAnswer, bool picking = false, const QString& videoFolder = {})
    {
        dialog_.reset();
        const auto record = [this, openAnswer](QStringList& calls) {
            return [&calls, openAnswer](const QString& path) {
                calls.push_back(path);
                return openAnswer;
            };
        };
        CloudWorkspaceDialog::FileCallback picked;
        if (picking)
            picked = record(pickedFiles_);
        dialog_ = std::make_unique<CloudWorkspaceDialog>(client_, nullptr, record(openedFiles_), picked, videoFolder,
                                                         [this]() -> Prompter& { return prompter_; });
        settle();
        return *dialog_;
    }

    // Shows `page` with its first row selected.
    void select(const QString& page)
    {
        if (dialog_->currentPage() == page)
            dialog_->refreshList();
        else
            choosePage(page);
        settle();
        access().table()->selectRow(0);
    }

    // Runs one action and waits for its request.
    void act(const QString& key)
    {
        dialog_->handleAction(key);
        settle();
    }

    // "METHOD path body" of the requests whose method is not GET.
    static QStringList changes()
    {
        QStringList found;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.method != "GET")
                found.push_back(QString::fromLatin1(request.method) + ' ' + request.path + ' '
                                + QString::fromUtf8(request.body));
        }
        return found;
    }

    // Object names of the dialogs run, and the file at `path`.
    static QByteArray contents(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QStringList openedFiles_;
    QStringList pickedFiles_;
    qint64 caller_ = 0;
};

} // namespace orvane::test

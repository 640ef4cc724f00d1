/*
 * Keeps one random identifier for this installation in a small JSON file and hands back the same
 * text on later calls. The path and folder are settled first, then a lock file is taken, and only
 * under that lock is the file either read or created. Every failure along the way ends in an empty
 * string.
 */
#include "cloud/InstallationIdentity.h"

#include "model/UserFiles.h"
#include "storage/DurableFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QStandardPaths>
#include <QUuid>

namespace orvane {

namespace {

constexpr qint64 kIdentityFileLimit = 1024;
constexpr int kLockWaitMs = 250;

QString createIdentity(const QString& path)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("schema_version"), 1},
                                                      {QStringLiteral("installation_id"), id}})
                                .toJson(QJsonDocument::Compact);
    DurableFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size() || !file.commit())
        return {};
    return id;
}

QString readIdentity(const QString& path)
{
    QFile file(path);
    QByteArray bytes;
    if (!file.open(QIODevice::ReadOnly) || !readAtMost(file, kIdentityFileLimit, bytes) || bytes.size() > kIdentityFileLimit)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonObject object = document.object();
    const QJsonValue schema = object.value(QLatin1String("schema_version"));
    const QJsonValue stored = object.value(QLatin1String("installation_id"));
    // JSON has a single number type, so the schema version is compared as a double.
    if (!document.isObject() || !schema.isDouble() || schema.toDouble() != 1.0 || !stored.isString())
        return {};
    const QString text = stored.toString();
    const QUuid uuid = QUuid::fromString(text);
    // fromString also accepts braces and upper case; comparing the round trip with the stored text
    // admits only the spelling createIdentity writes.
    if (uuid.isNull() || uuid.version() != QUuid::Random || uuid.toString(QUuid::WithoutBraces) != text)
        return {};
    return text;
}

} // namespace

QString runtimeInstallationId(const QString& path)
{
    QString file = path;
    if (file.isEmpty()) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        if (folder.isEmpty())
            return {};
        file = folder + QStringLiteral("/runtime-installation.json");
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return {};
    QLockFile lock(file + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockWaitMs))
        return {};
    // The existence test has to follow the lock: a process that waited finds the file the other
    // one wrote and reads it instead of replacing it.
    return QFileInfo::exists(file) ? readIdentity(file) : createIdentity(file);
}

} // namespace orvane

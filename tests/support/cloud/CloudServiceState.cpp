/*
 * Builds and looks up the test service's in-memory data: account objects, releases with made-up
 * installers, users by id, random hex and checksums.
 */
#include "support/cloud/CloudServiceState.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace orvane::test {

QString randomHex(int bytes)
{
    // The loop below overwrites every byte. Each becomes two hex digits, so 16 bytes give 32
    // characters.
    QByteArray data(bytes, Qt::Uninitialized);
    for (char& c : data)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(data.toHex());
}

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QJsonObject CloudServiceUser::accountJson() const
{
    // Starting from the extra fields lets the named ones below win when both hold the same key.
    QJsonObject account = extra;
    account.insert(QStringLiteral("id"), id);
    account.insert(QStringLiteral("username"), username);
    account.insert(QStringLiteral("display_name"), displayName);
    account.insert(QStringLiteral("role"), role);
    account.insert(QStringLiteral("online_permissions"), onlinePermissions);
    return account;
}

CloudUpdateRelease CloudUpdateRelease::withInstaller(const QString& version, qsizetype size)
{
    CloudUpdateRelease release;
    release.version = version;
    release.installer.resize(size);
    // The bytes depend only on the position (7, 138, 18, ...), so equal sizes give equal
    // checksums.
    for (qsizetype i = 0; i < size; ++i)
        release.installer[i] = static_cast<char>((i * 131 + 7) % 251);
    return release;
}

CloudServiceUser* CloudServiceState::user(qint64 id)
{
    const auto it = users.find(id);
    return it == users.end() ? nullptr : &it->second;
}

} // namespace orvane::test

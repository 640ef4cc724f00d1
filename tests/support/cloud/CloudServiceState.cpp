#include "support/cloud/CloudServiceState.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace orvane::test {

QString randomHex(int bytes)
{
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
    QJsonObject account = extra;
    account.insert(QStringLiteral("id"), id);
    account.insert(QStringLiteral("username"), username);
    account.insert(QStringLiteral("display_name"), displayName);
    account.insert(QStringLiteral("role"), role);
    account.insert(QStringLiteral("online_permissions"), onlinePermissions);
    return account;
}

QJsonObject CloudAsset::json() const
{
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("owner_id"), ownerId},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("metadata"), metadata},
                       {QStringLiteral("version"), static_cast<int>(versions.size())}};
    if (!categoryId.isEmpty())
        object.insert(QStringLiteral("category_id"), categoryId);
    if (!versions.empty()) {
        const CloudAssetVersion& current = versions.back();
        object.insert(QStringLiteral("file_name"), current.fileName);
        object.insert(QStringLiteral("size"), static_cast<qint64>(current.bytes.size()));
        object.insert(QStringLiteral("sha256"), current.sha256);
        object.insert(QStringLiteral("current_version"), QJsonObject{{QStringLiteral("id"), current.id},
                                                                     {QStringLiteral("number"), current.number},
                                                                     {QStringLiteral("kind"), current.kind()}});
    }
    return object;
}

QString CloudAssetVersion::kind() const
{
    return fileName.endsWith(QLatin1String(".vdx"), Qt::CaseInsensitive) ? QStringLiteral("project")
                                                                          : QStringLiteral("file");
}

CloudUpdateRelease CloudUpdateRelease::withInstaller(const QString& version, qsizetype size)
{
    CloudUpdateRelease release;
    release.version = version;
    release.installer.resize(size);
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

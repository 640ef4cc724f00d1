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

QJsonObject CloudServiceUser::presenceJson() const
{
    QJsonObject record = presence;
    record.insert(QStringLiteral("permissions"), onlinePermissions);
    return record;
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

qint64 CloudServiceState::addUser(CloudServiceUser user)
{
    user.id = nextUserId_++;
    const qint64 id = user.id;
    users.emplace(id, std::move(user));
    return id;
}

CloudServiceUser* CloudServiceState::user(qint64 id)
{
    const auto it = users.find(id);
    return it == users.end() ? nullptr : &it->second;
}

CloudServiceUser* CloudServiceState::findUser(const QString& identifier)
{
    for (auto& [id, user] : users) {
        if (user.username == identifier || (!user.email.isEmpty() && user.email == identifier))
            return &user;
    }
    return nullptr;
}

namespace {

CloudTokenPair issuePair(CloudServiceState& state, qint64 userId, const QString& family)
{
    const CloudTokenPair pair{randomHex(24), randomHex(32)};
    state.accessTokens.emplace(
        pair.accessToken,
        CloudAccessToken{userId, family, std::chrono::steady_clock::now() + state.accessTokenLifetime});
    state.refreshTokens.emplace(pair.refreshToken, CloudRefreshToken{userId, family, false});
    return pair;
}

} // namespace

CloudTokenPair CloudServiceState::issueTokens(qint64 userId)
{
    return issuePair(*this, userId, randomHex(8));
}

std::optional<qint64> CloudServiceState::authenticate(const QString& accessToken) const
{
    const auto it = accessTokens.find(accessToken);
    if (accessToken.isEmpty() || it == accessTokens.end() || it->second.expires <= std::chrono::steady_clock::now())
        return std::nullopt;
    return it->second.userId;
}

CloudServiceState::Rotation CloudServiceState::rotate(const QString& refreshToken, CloudTokenPair* pair)
{
    const auto it = refreshTokens.find(refreshToken);
    if (refreshToken.isEmpty() || it == refreshTokens.end())
        return Rotation::Unknown;
    if (it->second.used) {
        revokeFamily(it->second.family);
        return Rotation::Reused;
    }
    it->second.used = true;
    *pair = issuePair(*this, it->second.userId, it->second.family);
    return Rotation::Rotated;
}

void CloudServiceState::expireAccessToken(const QString& accessToken)
{
    const auto it = accessTokens.find(accessToken);
    if (it != accessTokens.end())
        it->second.expires = std::chrono::steady_clock::now() - std::chrono::seconds(1);
}

void CloudServiceState::revokeFamily(const QString& family)
{
    // Callers pass the family of one of the tokens erased here: keep a copy of it.
    const QString revoked = family;
    std::erase_if(accessTokens, [&](const auto& entry) { return entry.second.family == revoked; });
    std::erase_if(refreshTokens, [&](const auto& entry) { return entry.second.family == revoked; });
}

void CloudServiceState::revokeEveryLogin()
{
    accessTokens.clear();
    refreshTokens.clear();
}

} // namespace orvane::test

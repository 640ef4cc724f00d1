/*
 * Keeps the sign-in preference and the remembered login as two separate files in one folder. The
 * preference is plain JSON. The login travels from checked fields to compact JSON, then through
 * the protector, and lands on disk as a magic prefix followed by the protected bytes; loading
 * walks the same path backwards and checks the fields again. Both files are written through
 * writeFileAtomically. Neither save nor load consults the preference, so the caller has to ask for
 * it first.
 */
#include "cloud/CloudSessionStore.h"

#include "model/UserFiles.h"
#include "storage/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cerrno>

#include <unistd.h>

namespace orvane {

namespace {

constexpr char kSessionMagic[] = "OVCS1";
// Must stay equal to the characters of kSessionMagic without its terminating zero, because load
// cuts this many bytes off before decrypting.
constexpr qsizetype kSessionMagicLength = 5;
// Twice the plain text limit: a login of the full 65,536 bytes still loads if protection adds no
// more than 65,531 bytes beside the 5 of the magic.
constexpr qint64 kSessionFileLimit = 131'072;
constexpr qsizetype kPlainTextLimit = 65'536;
constexpr qint64 kPreferenceFileLimit = 4'096;
constexpr qsizetype kBaseUrlLimit = 2'048;
constexpr qsizetype kRefreshTokenLimit = 16'384;
constexpr double kLargestAccountId = 9'007'199'254'740'991.0; // 2^53 - 1, exact in JSON numbers
constexpr char kProtectionDescription[] = "Orvane cloud session";

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

void clearError(QString* error)
{
    if (error)
        error->clear();
}

// The limits count UTF-16 units, not bytes, so the JSON size needs its own check: 16,384 control
// characters pass here but take 98,304 bytes once written as six-byte escapes.
bool validTexts(const QString& baseUrl, const QString& refreshToken)
{
    return !baseUrl.isEmpty() && baseUrl.size() <= kBaseUrlLimit && !refreshToken.isEmpty()
        && refreshToken.size() <= kRefreshTokenLimit;
}

// Reads at most `limit` bytes; false when the file cannot be read or is larger.
bool readBounded(const QString& path, qint64 limit, QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && readAtMost(file, limit, bytes) && bytes.size() <= limit;
}

// The remembered login of a plain text; an empty text when it is valid.
QString parsePlainText(const QByteArray& plain, RememberedLogin* login)
{
    if (plain.size() > kPlainTextLimit)
        return QStringLiteral("登录记忆过大。");
    // Damaged JSON yields an empty object, whose missing version is then refused below.
    const QJsonObject object = QJsonDocument::fromJson(plain).object();
    const QString baseUrl = object.value(QLatin1String("baseUrl")).toString();
    const QString refreshToken = object.value(QLatin1String("refreshToken")).toString();
    const QJsonValue version = object.value(QLatin1String("version"));
    const QString invalid = QStringLiteral("登录记忆格式无效，请重新登录。");
    if (!version.isDouble() || (version.toDouble() != 1.0 && version.toDouble() != 2.0))
        return invalid;
    // A version 1 record has no account number and keeps 0, meaning unknown.
    qint64 accountId = 0;
    if (version.toDouble() == 2.0) {
        const QJsonValue id = object.value(QLatin1String("accountId"));
        const double value = id.toDouble(-1.0);
        // The range tests come first because converting a double outside the qint64 range is
        // undefined. The round trip then refuses fractions: 7.5 becomes 7, which no longer equals
        // it.
        if (!id.isDouble() || value < 0.0 || value > kLargestAccountId || value != static_cast<double>(static_cast<qint64>(value)))
            return invalid;
        accountId = static_cast<qint64>(value);
    }
    if (!validTexts(baseUrl, refreshToken))
        return invalid;
    // Filled only after the checks have passed, so a refused text leaves the caller's record
    // untouched.
    login->baseUrl = baseUrl;
    login->refreshToken = refreshToken;
    login->accountId = accountId;
    return {};
}

} // namespace

// A relative folder is resolved once, here; a later change of the working directory does not move
// the files.
CloudSessionStore::CloudSessionStore(const QString& folder, const QString& keyFilePath)
    : folder_(QFileInfo(folder.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                                  + QStringLiteral("/cloud-session")
                            : folder)
                  .absoluteFilePath()),
      protector_(keyFilePath)
{
}

QString CloudSessionStore::preferencePath() const
{
    return folder_ + QStringLiteral("/preferences.json");
}

QString CloudSessionStore::sessionPath() const
{
    return folder_ + QStringLiteral("/session.bin");
}

bool CloudSessionStore::loadRememberPreference() const
{
    if (!QFileInfo::exists(preferencePath()))
        return true;
    QByteArray bytes;
    // Unlike a missing file, an unreadable or oversized one counts as a refusal to stay signed in.
    if (!readBounded(preferencePath(), kPreferenceFileLimit, bytes))
        return false;
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const QJsonValue version = object.value(QLatin1String("version"));
    const QJsonValue remember = object.value(QLatin1String("rememberLogin"));
    return version.isDouble() && version.toDouble() == 1.0 && remember.isBool() && remember.toBool();
}

bool CloudSessionStore::setRememberPreference(bool remember, QString* error)
{
    clearError(error);
    const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                                      {QStringLiteral("rememberLogin"), remember}})
                                .toJson(QJsonDocument::Compact);
    // The choice is stored before the login is deleted. If this write fails, the remembered login
    // is left alone; if only the deletion fails, the result is false although the new choice is
    // already on disk.
    if (!writeFileAtomically(preferencePath(), json, error))
        return false;
    return remember || clear(error);
}

bool CloudSessionStore::save(const RememberedLogin& login, QString* error)
{
    clearError(error);
    // Applies the same bounds as parsePlainText, so that a saved record is not refused on loading.
    // An id of 2^53 + 1 rounds to 2^53 as a double, which is still above the limit and is refused.
    if (!validTexts(login.baseUrl, login.refreshToken) || login.accountId < 0
        || static_cast<double>(login.accountId) > kLargestAccountId) {
        setError(error, QStringLiteral("登录记忆数据无效。"));
        return false;
    }
    QByteArray plain = QJsonDocument(QJsonObject{{QStringLiteral("version"), 2},
                                                 {QStringLiteral("accountId"), static_cast<double>(login.accountId)},
                                                 {QStringLiteral("baseUrl"), login.baseUrl},
                                                 {QStringLiteral("refreshToken"), login.refreshToken}})
                           .toJson(QJsonDocument::Compact);
    if (plain.size() > kPlainTextLimit) {
        wipeBytes(plain);
        setError(error, QStringLiteral("登录记忆过大。"));
        return false;
    }
    ProtectedBytes blob = protector_.protect(plain, QString::fromLatin1(kProtectionDescription));
    // Wiped before the outcome is looked at, so success and failure both leave no readable token
    // in this buffer.
    wipeBytes(plain);
    if (!blob.ok()) {
        setError(error, QStringLiteral("无法加密登录记忆（%1）。").arg(blob.errorCode));
        return false;
    }
    const bool written = writeFileAtomically(sessionPath(), QByteArray(kSessionMagic) + blob.bytes, error);
    blob.bytes.clear();
    return written;
}

bool CloudSessionStore::load(RememberedLogin* login, QString* error) const
{
    clearError(error);
    RememberedLogin record;
    // Reset up front, so every return of false leaves an empty record rather than an old login.
    if (login)
        *login = record;
    if (!QFileInfo::exists(sessionPath()))
        return false;
    QByteArray bytes;
    if (!readBounded(sessionPath(), kSessionFileLimit, bytes)) {
        setError(error, QStringLiteral("无法读取登录记忆。"));
        return false;
    }
    // A file holding the magic alone is refused too, since nothing would be left to decrypt.
    if (!bytes.startsWith(kSessionMagic) || bytes.size() <= kSessionMagicLength) {
        setError(error, QStringLiteral("登录记忆格式无效。"));
        return false;
    }
    ProtectedBytes plain = protector_.unprotect(bytes.mid(kSessionMagicLength));
    if (!plain.ok()) {
        setError(error, QStringLiteral("无法解密登录记忆（%1）。").arg(plain.errorCode));
        return false;
    }
    QString problem;
    // Parsing allocates and may throw; the decrypted bytes are wiped on that way out as well.
    try {
        problem = parsePlainText(plain.bytes, &record);
    } catch (...) {
        wipeBytes(plain.bytes);
        throw;
    }
    wipeBytes(plain.bytes);
    if (!problem.isEmpty()) {
        setError(error, problem);
        return false;
    }
    if (login)
        *login = record;
    return true;
}

bool CloudSessionStore::clear(QString* error)
{
    clearError(error);
    // An already missing file counts as cleared, so the call can be repeated freely.
    if (::unlink(QFile::encodeName(sessionPath()).constData()) == 0 || errno == ENOENT)
        return true;
    setError(error, QStringLiteral("无法清除登录记忆。"));
    return false;
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        setError(error, QStringLiteral("无法建立登录记忆目录。"));
        return false;
    }
    DurableFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        setError(error, file.errorString());
        return false;
    }
    // Requested before the first byte is written, as the content may be a login.
    file.setOwnerOnly(true);
    // A short write ends here without reaching commit, so an incomplete content is not put in
    // place.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        setError(error, QStringLiteral("无法保存登录记忆：%1").arg(file.errorString()));
        return false;
    }
    return true;
}

} // namespace orvane

// The remembered login store: the preference, the protected session file and its refusals.

#include "cloud/CloudSessionStore.h"

#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>

namespace orvane {
namespace {

// Checks the remembered login store against real files in a temporary directory that GoogleTest
// makes afresh with the fixture for every test. The fixture's helpers build a new store per call,
// so whatever one store writes and another reads back has gone through the disk. Session files are
// made either by saving a login or by protecting a chosen plain text with the same key, which lets
// a test reach the checks that come after decryption. Loading goes mostly through a helper that
// ties the returned flag, the error text and the record together.
class SessionStore : public ::testing::Test {
protected:
    QString folder() const { return dir_.filePath(QStringLiteral("cloud-session")); }
    QString keyPath(const QString& name = QStringLiteral("user.key")) const
    {
        return dir_.filePath(QStringLiteral("keys/") + name);
    }
    CloudSessionStore store(const QString& keyName = QStringLiteral("user.key")) const
    {
        return CloudSessionStore(folder(), keyPath(keyName));
    }
    QString sessionFile() const { return folder() + QStringLiteral("/session.bin"); }
    QString preferenceFile() const { return folder() + QStringLiteral("/preferences.json"); }

    // Writes a session file whose protected plain text is exactly `plain`.
    void writeSession(const QByteArray& plain) const
    {
        // The key is the one store() uses by default, so a load can undo the protection and goes
        // on to judge the JSON inside.
        const ProtectedBytes blob = DataProtector(keyPath()).protect(plain, {});
        // A fatal assertion leaves just this helper, not the calling test, which then fails on its
        // own checks because the file was not written.
        ASSERT_TRUE(blob.ok());
        QDir().mkpath(folder());
        // The marker stands in clear before the protected bytes, so a wrong marker can be refused
        // without decrypting.
        test::writeAll(sessionFile(), "OVCS1" + blob.bytes);
    }

    // The load's answer: the error text, or "" with the record.
    QString load(RememberedLogin* login = nullptr) const
    {
        RememberedLogin record;
        // Starting from a non-empty text proves that a load clears the error itself; an error left
        // alone would come back as "untouched" and fail the caller's comparison.
        QString error = QStringLiteral("untouched");
        const bool loaded = store().load(&record, &error);
        // Success must mean both no error and a token in the record. False with an empty error is
        // the third outcome, the one for nothing remembered.
        EXPECT_EQ(loaded, error.isEmpty() && !record.refreshToken.isEmpty());
        if (login)
            *login = record;
        return error;
    }

    QTemporaryDir dir_;
};

// The token is a readable word so that the first test can search the raw file for it.
const RememberedLogin kLogin{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("refresh-1"), 42};

TEST_F(SessionStore, SavedLoginsLoadBackFromAnOwnerOnlyFile)
{
    CloudSessionStore saving = store();
    QString error = QStringLiteral("untouched");
    ASSERT_TRUE(saving.save(kLogin, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    const QByteArray bytes = test::readAll(sessionFile());
    EXPECT_TRUE(bytes.startsWith("OVCS1"));
    // The token must not be found in the stored bytes, which shows that the text went through the
    // protector.
    EXPECT_FALSE(bytes.contains("refresh-1"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(sessionFile()).constData(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the nine permission bits; 0600 is
    // read and write for the owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    RememberedLogin loaded;
    EXPECT_EQ(load(&loaded), "");
    EXPECT_EQ(loaded.baseUrl, kLogin.baseUrl);
    EXPECT_EQ(loaded.refreshToken, kLogin.refreshToken);
    EXPECT_EQ(loaded.accountId, 42);

    // A rewrite keeps owner-only even over a file someone widened.
    ASSERT_EQ(::chmod(QFile::encodeName(sessionFile()).constData(), 0644), 0);
    // A null error pointer is accepted by save, here and in later tests.
    ASSERT_TRUE(saving.save(RememberedLogin{kLogin.baseUrl, QStringLiteral("refresh-2"), 42}, nullptr));
    ASSERT_EQ(::stat(QFile::encodeName(sessionFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing else is listed after two saves: no leftover of the rewrite, and no preference file,
    // since saving a login does not write one.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{"session.bin"});

    // Another user's key cannot read it; the file stays for a later sign-in to replace.
    ASSERT_TRUE(DataProtector(keyPath(QStringLiteral("other.key"))).protect("x", {}).ok());
    RememberedLogin other;
    // Protecting under the other key has just succeeded, so this refusal comes from the mismatch
    // and not from a missing key.
    EXPECT_FALSE(store(QStringLiteral("other.key")).load(&other, &error));
    // EBADMSG marks bytes that have the right form but fail under this key; bytes of the wrong
    // form give EINVAL in the damaged-file cases.
    EXPECT_EQ(error, QStringLiteral("无法解密登录记忆（%1）。").arg(EBADMSG));
    EXPECT_TRUE(other.refreshToken.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));
}

TEST_F(SessionStore, SavingRefusesFieldsOutOfRange)
{
    const QString longest(16'384, QLatin1Char('r'));
    // Both limits are met exactly: 16,384 characters of token, and account 2^53 - 1, up to which a
    // double holds each whole number exactly.
    ASSERT_TRUE(store().save(RememberedLogin{kLogin.baseUrl, longest, 9'007'199'254'740'991}, nullptr));
    RememberedLogin loaded;
    EXPECT_EQ(load(&loaded), "");
    EXPECT_EQ(loaded.refreshToken, longest);
    EXPECT_EQ(loaded.accountId, 9'007'199'254'740'991);

    // Each row breaks one field and keeps the others valid: a token of 16,385 characters, an empty
    // token, an empty address, an address of 2,049 characters, a negative account, and 2^53, one
    // past the accepted maximum.
    const RememberedLogin refused[] = {
        {kLogin.baseUrl, longest + QLatin1Char('r'), 1},
        {kLogin.baseUrl, QString(), 1},
        {QString(), kLogin.refreshToken, 1},
        {QString(2'049, QLatin1Char('u')), kLogin.refreshToken, 1},
        {kLogin.baseUrl, kLogin.refreshToken, -1},
        {kLogin.baseUrl, kLogin.refreshToken, 9'007'199'254'740'992},
    };
    for (const RememberedLogin& login : refused) {
        QString error;
        EXPECT_FALSE(store().save(login, &error));
        EXPECT_EQ(error, "登录记忆数据无效。");
    }
    // The refused saves left the saved login alone.
    EXPECT_EQ(load(&loaded), "");
    EXPECT_EQ(loaded.refreshToken, longest);
}

TEST_F(SessionStore, DamagedFilesAreRefusedWithTheirReason)
{
    const auto plain = [](const char* json) { return QByteArray(json); };
    // The write step is a function so that each case puts its file in place just before its own
    // load, over the file of the case before.
    struct Case {
        const char* name;
        std::function<void()> write;
        QString error;
    };
    // The messages tell how far a load came. The marker is checked first, then the protection, the
    // size of the plain text and last the JSON fields. The oversized file has 5 + 131,068 =
    // 131,073 bytes, one more than 128 KiB, and fails as unreadable although its marker is right.
    // The oversized plain text has a token of 65,536 characters, so with the JSON around it the
    // text passes 64 KiB.
    const Case cases[] = {
        {"only the prefix", [&] { test::writeAll(sessionFile(), "OVCS1"); }, "登录记忆格式无效。"},
        {"another prefix", [&] { test::writeAll(sessionFile(), "OVCS2xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"); }, "登录记忆格式无效。"},
        {"too large", [&] { test::writeAll(sessionFile(), "OVCS1" + QByteArray(131'068, 'x')); }, "无法读取登录记忆。"},
        {"not protected", [&] { test::writeAll(sessionFile(), "OVCS1" + QByteArray(40, 'x')); },
         QStringLiteral("无法解密登录记忆（%1）。").arg(EINVAL)},
        {"plain text too large",
         [&] { writeSession(R"({"version":1,"baseUrl":"b","refreshToken":")" + QByteArray(65'536, 'r') + "\"}"); },
         "登录记忆过大。"},
        {"version 3", [&] { writeSession(plain(R"({"version":3,"accountId":1,"baseUrl":"b","refreshToken":"r"})")); },
         "登录记忆格式无效，请重新登录。"},
        {"version as text", [&] { writeSession(plain(R"({"version":"2","accountId":1,"baseUrl":"b","refreshToken":"r"})")); },
         "登录记忆格式无效，请重新登录。"},
        {"account as text", [&] { writeSession(plain(R"({"version":2,"accountId":"1","baseUrl":"b","refreshToken":"r"})")); },
         "登录记忆格式无效，请重新登录。"},
        {"fractional account", [&] { writeSession(plain(R"({"version":2,"accountId":1.5,"baseUrl":"b","refreshToken":"r"})")); },
         "登录记忆格式无效，请重新登录。"},
        {"negative account", [&] { writeSession(plain(R"({"version":2,"accountId":-1,"baseUrl":"b","refreshToken":"r"})")); },
         "登录记忆格式无效，请重新登录。"},
        {"account past 2^53", [&] { writeSession(plain(R"({"version":2,"accountId":9007199254740992,"baseUrl":"b","refreshToken":"r"})")); },
         "登录记忆格式无效，请重新登录。"},
        {"version 2 without account", [&] { writeSession(plain(R"({"version":2,"baseUrl":"b","refreshToken":"r"})")); },
         "登录记忆格式无效，请重新登录。"},
        {"token not a text", [&] { writeSession(plain(R"({"version":1,"baseUrl":"b","refreshToken":7})")); },
         "登录记忆格式无效，请重新登录。"},
        {"not JSON", [&] { writeSession(plain("refresh")); }, "登录记忆格式无效，请重新登录。"},
    };
    // The first cases write the file directly and need the folder; writeSession would make it, but
    // comes later.
    ASSERT_TRUE(QDir().mkpath(folder()));
    for (const Case& c : cases) {
        c.write();
        RememberedLogin loaded;
        EXPECT_EQ(load(&loaded), c.error) << c.name;
        EXPECT_TRUE(loaded.refreshToken.isEmpty()) << c.name;
        // A refused file is left in place; loading does not delete what it cannot use.
        EXPECT_TRUE(QFileInfo::exists(sessionFile())) << c.name;
    }

    // A version 1 plain text has no account.
    writeSession(plain(R"({"version":1,"accountId":5,"baseUrl":"b","refreshToken":"r"})"));
    RememberedLogin loaded;
    EXPECT_EQ(load(&loaded), "");
    // The text carries account 5, yet version 1 gives 0. In version 2 the field is required, as
    // the case without it shows.
    EXPECT_EQ(loaded.accountId, 0);
    EXPECT_EQ(loaded.refreshToken, "r");
}

TEST_F(SessionStore, TheRememberPreference)
{
    struct Case {
        const char* content; // nullptr: no file
        bool remember;
    };
    // No file means remember. Once a file exists, the answer is true just for a real JSON true
    // together with version 1; text, another version, a missing version, an empty file and broken
    // JSON all give false.
    const Case cases[] = {
        {nullptr, true},
        {R"({"rememberLogin":false,"version":1})", false},
        {R"({"rememberLogin":true,"version":1})", true},
        {R"({"rememberLogin":"true","version":1})", false},
        {R"({"rememberLogin":true,"version":2})", false},
        {R"({"rememberLogin":true})", false},
        {"", false},
        {"{broken", false},
    };
    for (const Case& c : cases) {
        // Without this, the case with no file would read a file left from elsewhere.
        QFile::remove(preferenceFile());
        if (c.content) {
            QDir().mkpath(folder());
            test::writeAll(preferenceFile(), c.content);
        }
        EXPECT_EQ(store().loadRememberPreference(), c.remember) << (c.content ? c.content : "no file");
    }
    // Blanks after the object are valid JSON, so the 34 + 4,096 = 4,130 bytes are refused for
    // their size.
    test::writeAll(preferenceFile(), R"({"rememberLogin":true,"version":1})" + QByteArray(4'096, ' '));
    EXPECT_FALSE(store().loadRememberPreference());

    // Switching on writes only the preference; switching off also deletes the remembered login.
    CloudSessionStore saving = store();
    ASSERT_TRUE(saving.save(kLogin, nullptr));
    QString error = QStringLiteral("untouched");
    ASSERT_TRUE(saving.setRememberPreference(true, &error));
    EXPECT_TRUE(error.isEmpty());
    // The bytes are compared exactly: compact JSON with the keys in the sorted order QJsonObject
    // keeps.
    EXPECT_EQ(test::readAll(preferenceFile()), R"({"rememberLogin":true,"version":1})");
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));
    ASSERT_TRUE(saving.setRememberPreference(false, &error));
    EXPECT_EQ(test::readAll(preferenceFile()), R"({"rememberLogin":false,"version":1})");
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));
    EXPECT_FALSE(store().loadRememberPreference());
}

TEST_F(SessionStore, ClearingAndWritingFailures)
{
    QString error = QStringLiteral("untouched");
    // Clearing when nothing is stored counts as success.
    EXPECT_TRUE(store().clear(&error));
    EXPECT_TRUE(error.isEmpty());
    // False with an emptied error means nothing is remembered, which callers must tell apart from
    // a failure. The record pointer may be null here.
    EXPECT_FALSE(store().load(nullptr, &error));
    EXPECT_TRUE(error.isEmpty());

    // A session "file" that is a folder with something in it cannot be removed.
    ASSERT_TRUE(QDir().mkpath(sessionFile() + QStringLiteral("/inside")));
    EXPECT_FALSE(store().clear(&error));
    EXPECT_EQ(error, "无法清除登录记忆。");
    // The path has to be free again, as a later save puts a real file there.
    QDir(sessionFile()).removeRecursively();

    // The folder cannot be made where a file stands.
    const QString blocked = dir_.filePath(QStringLiteral("blocked"));
    test::writeAll(blocked, "file");
    CloudSessionStore nowhere(blocked + QStringLiteral("/cloud-session"), keyPath());
    EXPECT_FALSE(nowhere.save(kLogin, &error));
    EXPECT_EQ(error, "无法建立登录记忆目录。");
    EXPECT_FALSE(nowhere.setRememberPreference(true, &error));
    EXPECT_EQ(error, "无法建立登录记忆目录。");

    // Without a usable key nothing is written and the saved login stays.
    ASSERT_TRUE(store().save(kLogin, nullptr));
    const QByteArray saved = test::readAll(sessionFile());
    // This key would lie below the plain file made above, so its folder cannot be created.
    const QString blockedKey = dir_.filePath(QStringLiteral("blocked/user.key"));
    EXPECT_FALSE(CloudSessionStore(folder(), blockedKey).save(kLogin, &error));
    // Just the start is compared, because the number in the brackets depends on the system's
    // error.
    EXPECT_TRUE(error.startsWith("无法加密登录记忆（")) << error.toStdString();
    EXPECT_EQ(test::readAll(sessionFile()), saved);
}

TEST(SessionStoreFolder, DefaultsAreAbsolute)
{
    // The defaults are checked as paths alone; no login is saved or loaded through this store.
    const CloudSessionStore store;
    EXPECT_TRUE(QFileInfo(store.folder()).isAbsolute());
    EXPECT_TRUE(store.folder().endsWith("/cloud-session"));
    EXPECT_EQ(store.sessionPath(), store.folder() + "/session.bin");
    EXPECT_TRUE(DataProtector().keyFilePath().endsWith("/data-protection/user.key"));
}

} // namespace
} // namespace orvane

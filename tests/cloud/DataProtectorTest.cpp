// Per-user data protection: the key file's creation and permissions, what another key or a
// changed byte does, and keys made by two protectors at once.

#include "cloud/DataProtector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <sys/stat.h>

namespace orvane {
namespace {

// Runs DataProtector against a real key file in a temporary folder and judges it by the blob's
// bytes, by errno values in errorCode, and by the mode bits modeOf() reads with stat(). keyPath()
// puts keys in a "private" subfolder that does not exist at first, so the first protect() has to
// make both the folder and the key. The order of steps follows from that: unprotect() and the
// chmod steps need a key that an earlier protect() has written. The last test starts several
// protectors on one missing key, where they must end up sharing a single file.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

class DataProtection : public ::testing::Test {
protected:
    // Builds the path and creates nothing; the "private" folder appears when a protector writes a
    // key or a test calls mkpath().
    QString keyPath(const QString& name = QStringLiteral("user.key")) const
    {
        return folder_.filePath(QStringLiteral("private/") + name);
    }

    // gtest makes a new fixture object for each test, so no key survives from one test into the
    // next.
    QTemporaryDir folder_;
};

TEST_F(DataProtection, RoundTripsUnderAnOwnerOnlyKey)
{
    const DataProtector protector(keyPath());
    // The two Chinese characters take three UTF-8 bytes each, so the text is 25 bytes long and the
    // blob below must be 1 + 12 + 16 + 25 = 54.
    const QByteArray plain = QByteArrayLiteral("{\"refreshToken\":\"秘密\"}");
    const ProtectedBytes blob = protector.protect(plain, QStringLiteral("Orvane cloud session"));
    ASSERT_TRUE(blob.ok()) << blob.errorCode;
    // Version, nonce, tag, then as many cipher bytes as plain bytes; the plain text is not in it.
    EXPECT_EQ(blob.bytes.size(), 1 + 12 + 16 + plain.size());
    EXPECT_EQ(blob.bytes[0], 1);
    EXPECT_FALSE(blob.bytes.contains(plain));
    EXPECT_FALSE(blob.bytes.contains(QByteArrayLiteral("refreshToken")));

    ProtectedBytes back = protector.unprotect(blob.bytes);
    ASSERT_TRUE(back.ok()) << back.errorCode;
    EXPECT_EQ(back.bytes, plain);
    // A second blob of the same text differs (a new nonce) and still opens.
    const ProtectedBytes again = protector.protect(plain, {});
    EXPECT_NE(again.bytes, blob.bytes);
    EXPECT_EQ(protector.unprotect(again.bytes).bytes, plain);
    EXPECT_EQ(protector.unprotect(protector.protect({}, {}).bytes).bytes, QByteArray());

    // modeOf() keeps the setuid, setgid and sticky bits too, so equality also rules those out.
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(keyPath()).absolutePath()), 0700u);
    EXPECT_EQ(QFileInfo(keyPath()).size(), 32);
    // Nothing but the key is left in its folder.
    EXPECT_EQ(QDir(QFileInfo(keyPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"user.key"});

    // wipeBytes() changes the array it is given, which is why "back" is not const like the other
    // results.
    wipeBytes(back.bytes);
    EXPECT_TRUE(back.bytes.isEmpty());
}

TEST_F(DataProtection, OtherKeysChangedBytesAndMissingKeysAreRefused)
{
    const DataProtector mine(keyPath());
    const QByteArray blob = mine.protect("secret", {}).bytes;
    ASSERT_FALSE(blob.isEmpty());
    const DataProtector other(keyPath(QStringLiteral("other.key")));
    // Makes other.key. Without it the "another key" case would fail for a missing key (ENOENT) and
    // not for a failed authentication.
    ASSERT_TRUE(other.protect("x", {}).ok());

    QByteArray flippedCipher = blob;
    // One bit changes and the length stays, so the blob still has a valid shape and must fail at
    // the tag check. The xor yields an int, hence the cast.
    flippedCipher[flippedCipher.size() - 1] = static_cast<char>(flippedCipher.back() ^ 1);
    QByteArray flippedTag = blob;
    // Byte 0 is the version, 1 to 12 the nonce and 13 to 28 the tag, so index 14 lies in the tag.
    flippedTag[14] = static_cast<char>(flippedTag[14] ^ 0x80);
    QByteArray otherVersion = blob;
    otherVersion[0] = 2;
    struct Case {
        const char* name;
        const DataProtector* protector;
        QByteArray blob;
        int error;
    };
    // EBADMSG marks a well-formed blob that does not authenticate, EINVAL one whose shape is
    // refused first. The header takes 29 bytes, so left(28) is one byte short of it.
    const Case cases[] = {
        {"another key", &other, blob, EBADMSG},
        {"changed cipher byte", &mine, flippedCipher, EBADMSG},
        {"changed tag byte", &mine, flippedTag, EBADMSG},
        {"unknown version", &mine, otherVersion, EINVAL},
        {"shorter than its header", &mine, blob.left(28), EINVAL},
        {"empty", &mine, QByteArray(), EINVAL},
    };
    for (const Case& c : cases) {
        const ProtectedBytes result = c.protector->unprotect(c.blob);
        EXPECT_EQ(result.errorCode, c.error) << c.name;
        EXPECT_TRUE(result.bytes.isEmpty()) << c.name;
    }

    // Reading never makes a key: without one there is nothing to read with.
    const DataProtector keyless(keyPath(QStringLiteral("missing.key")));
    EXPECT_EQ(keyless.unprotect(blob).errorCode, ENOENT);
    EXPECT_FALSE(QFileInfo::exists(keyPath(QStringLiteral("missing.key"))));
}

TEST_F(DataProtection, KeysOthersCouldReadOrReplaceAreNotUsed)
{
    const DataProtector protector(keyPath());
    const QByteArray blob = protector.protect("secret", {}).bytes;
    ASSERT_FALSE(blob.isEmpty());
    // Read while the key still has its first mode; the copies further down are made from these
    // bytes.
    const QByteArray key = [&] {
        QFile file(keyPath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }();

    // Group-readable.
    ASSERT_EQ(::chmod(QFile::encodeName(keyPath()).constData(), 0640), 0);
    // Neither direction may use the key or replace it: once the mode is 0600 again the old blob
    // opens, so the key's bytes were left alone.
    EXPECT_EQ(protector.unprotect(blob).errorCode, EACCES);
    EXPECT_EQ(protector.protect("x", {}).errorCode, EACCES);
    ASSERT_EQ(::chmod(QFile::encodeName(keyPath()).constData(), 0600), 0);
    EXPECT_TRUE(protector.unprotect(blob).ok());

    // A link in the key's place, even to the right key.
    const QString copy = folder_.filePath(QStringLiteral("copy.key"));
    {
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(key);
        // Owner-only like a real key, so that the refusal below comes from the link and not from
        // the mode. The block closes the file before it is used.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const QString linked = keyPath(QStringLiteral("linked.key"));
    ASSERT_TRUE(QFile::link(copy, linked));
    // ELOOP is what open() reports for a symbolic link under O_NOFOLLOW.
    EXPECT_EQ(DataProtector(linked).unprotect(blob).errorCode, ELOOP);

    // A key of the wrong length.
    const QString shortKey = keyPath(QStringLiteral("short.key"));
    {
        QFile file(shortKey);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte less than the 32 of a whole key.
        file.write(key.left(31));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    EXPECT_EQ(DataProtector(shortKey).unprotect(blob).errorCode, EINVAL);
}

TEST_F(DataProtection, AnOpenKeyFolderIsNarrowedToItsOwner)
{
    const QString folder = QFileInfo(keyPath()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    // Set explicitly because mkpath() leaves the mode to the umask. The folder exists before the
    // protector sees it, so an existing folder must be narrowed too.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ASSERT_TRUE(DataProtector(keyPath()).protect("x", {}).ok());
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(DataProtection, ProtectorsCreatingTheKeyAtOnceShareIt)
{
    for (int round = 0; round < 8; ++round) {
        // A new name each round, since the race exists only while the key file is missing.
        const QString path = keyPath(QStringLiteral("race%1.key").arg(round));
        ProtectedBytes blobs[4];
        std::thread threads[4];
        for (int i = 0; i < 4; ++i)
            threads[i] = std::thread([&, i] { blobs[i] = DataProtector(path).protect(QByteArray::number(i), {}); });
        for (std::thread& thread : threads)
            thread.join();
        // Read after the joins. A protector that had kept a key of its own, and not the stored
        // one, would have made a blob that a new protector on the same path cannot open.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(blobs[i].ok()) << blobs[i].errorCode;
            EXPECT_EQ(DataProtector(path).unprotect(blobs[i].bytes).bytes, QByteArray::number(i)) << "round " << round;
        }
    }
}

} // namespace
} // namespace orvane

// The installation identity file: created once, then only read; damaged files stay as they
// are; processes share it through its lock file.

#include "cloud/InstallationIdentity.h"

#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <array>

namespace orvane {
namespace {

// Calls runtimeInstallationId() on files in temporary folders and checks both the returned text
// and the bytes on disk; an empty string means no identity. The first call on a missing file
// creates it and later calls must return the same text. Cases that need a second process start the
// probe program, whose path comes from a macro, either to hold the lock file or to compete for
// creating the identity.
QString probeProgram()
{
    return QStringLiteral(ORVANE_INSTALLATION_ID_PROBE);
}

TEST(InstallationIdentity, CreatedOnceThenRead)
{
    QTemporaryDir folder;
    // Neither "a" nor "b" exists yet, so the folders have to be made along with the file.
    const QString path = folder.filePath("a/b/runtime-installation.json");
    const QString id = runtimeInstallationId(path);
    // 32 hexadecimal digits and 4 hyphens, which leaves no room for braces.
    ASSERT_EQ(id.size(), 36);
    const QUuid uuid = QUuid::fromString(id);
    EXPECT_EQ(uuid.version(), QUuid::Random);
    EXPECT_EQ(id, id.toLower());
    const QByteArray bytes = test::readAll(path);
    EXPECT_EQ(QJsonDocument::fromJson(bytes).object(),
              (QJsonObject{{"schema_version", 1}, {"installation_id", id}}));
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_EQ(runtimeInstallationId(path), id);
    EXPECT_EQ(test::readAll(path), bytes);
    // No temporary file or lock is left behind.
    EXPECT_EQ(QDir(folder.filePath("a/b")).entryList(QDir::Files), QStringList{"runtime-installation.json"});
}

TEST(InstallationIdentity, DamagedFilesGiveNoIdentityAndStayAsTheyAre)
{
    const QString id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Each entry departs from the accepted form in one way, such as upper case, braces, a version
    // 1 UUID, the nil UUID or a wrong schema_version type. The last one is valid JSON of 77 bytes
    // made too long by spaces: 77 + 1000 = 1077.
    const QByteArray cases[] = {
        R"({"schema_version":1,"installation_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
        R"({"schema_version":1,"installation_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})",
        R"({"schema_version":1,"installation_id":"0f8fad5b-d9cb-169f-a165-70867728950e"})",
        R"({"schema_version":1,"installation_id":"00000000-0000-0000-0000-000000000000"})",
        R"({"schema_version":2,"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
        R"({"schema_version":"1","installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
        R"({"schema_version":1,"installation_id":7})",
        R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])",
        "not json",
        "",
        R"({"schema_version":1,"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})" + QByteArray(1000, ' '),
    };
    for (const QByteArray& content : cases) {
        QTemporaryDir folder;
        const QString path = folder.filePath("runtime-installation.json");
        test::writeAll(path, content);
        EXPECT_TRUE(runtimeInstallationId(path).isEmpty()) << content.toStdString();
        // A refused file must not be replaced by a new identity, so its bytes are compared as
        // well.
        EXPECT_EQ(test::readAll(path), content);
    }
    // The same identity, well written and just under the size limit, is read.
    QTemporaryDir folder;
    const QString path = folder.filePath("runtime-installation.json");
    const QByteArray good = R"({"schema_version":1,"installation_id":")" + id.toUtf8() + "\"}";
    // Pads the 77 bytes to exactly 1024, a size that is still accepted.
    test::writeAll(path, good + QByteArray(1024 - good.size(), ' '));
    EXPECT_EQ(runtimeInstallationId(path), id);
}

TEST(InstallationIdentity, DefaultPathIsInTheLocalDataFolder)
{
    QStandardPaths::setTestModeEnabled(true);
    // The application name is part of AppLocalDataLocation, and test mode moves that location away
    // from the user's real data, so both are set before the folder is asked for.
    QCoreApplication::setApplicationName("orvane-identity-test");
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString path = folder + "/runtime-installation.json";
    // A file left by an earlier run would be read, and creation would go untested.
    QFile::remove(path);
    const QString id = runtimeInstallationId();
    EXPECT_FALSE(id.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(runtimeInstallationId(path), id);
    QDir(folder).removeRecursively();
}

TEST(InstallationIdentity, ALockHeldByAnotherProcessGivesNoIdentityThisRun)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("runtime-installation.json");
    QProcess holder;
    holder.start(probeProgram(), {"--hold", path, "1500"});
    // The probe prints "locked" after it has taken the lock, so from here on the lock is known to
    // be held.
    ASSERT_TRUE(holder.waitForReadyRead(10'000));
    EXPECT_EQ(holder.readLine().trimmed(), "locked");
    // Must give up before the holder's 1500 ms are over; a longer wait for the lock would get it
    // and create the file.
    EXPECT_TRUE(runtimeInstallationId(path).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path));
    ASSERT_TRUE(holder.waitForFinished(10'000));
    EXPECT_FALSE(runtimeInstallationId(path).isEmpty());
}

TEST(InstallationIdentity, TwoProcessesRacingAgreeOnOneFile)
{
    for (int round = 0; round < 5; ++round) {
        QTemporaryDir folder;
        const QString path = folder.filePath("runtime-installation.json");
        std::array<QProcess, 2> probes;
        // Both are started before either is waited for, so that they overlap.
        for (QProcess& probe : probes)
            probe.start(probeProgram(), {path});
        QStringList ids;
        for (QProcess& probe : probes) {
            ASSERT_TRUE(probe.waitForFinished(10'000));
            ids.push_back(QString::fromUtf8(probe.readAllStandardOutput()).trimmed());
        }
        // A process that found the lock busy past its wait has no identity this run; none has
        // another identity than the one stored.
        const QString stored = runtimeInstallationId(path);
        // Had neither probe stored an identity, the call above would have created a new one, and
        // the contains() check would then fail.
        ASSERT_FALSE(stored.isEmpty()) << "round " << round;
        EXPECT_TRUE(ids.contains(stored)) << "round " << round;
        for (const QString& id : ids)
            EXPECT_TRUE(id.isEmpty() || id == stored) << "round " << round;
    }
}

} // namespace
} // namespace orvane

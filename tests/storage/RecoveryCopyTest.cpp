#include "storage/RecoveryCopy.h"

#include "model/ProjectSession.h"
#include "storage/DurableFile.h"
#include "storage/JsonWriter.h"
#include "storage/ProjectFile.h"
#include "storage/ProjectJsonText.h"
#include "support/PrivateSettings.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace orvane {
namespace {

constexpr int kShortIntervalMs = 20;

QByteArray textOf(const ProjectDocument& document)
{
    return writeProjectJsonText(document, true, JsonFormat::Compact);
}

// A lamp line of its own per number: an edit the user could have made.
::testing::AssertionResult addLine(ProjectSession& session, std::int32_t id)
{
    const LightGraph line = test::line(id, 1000u * static_cast<std::uint64_t>(id), 4, 0.0, 20.0 * id);
    QString error;
    if (session.editDocument(
            QStringLiteral("line"),
            [line](ProjectDocument& document) -> std::optional<std::string> {
                document.editableGraphs().push_back(line);
                return std::nullopt;
            },
            &error))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error.toStdString();
}

// An edit that keeps the frames' lamp count: the canvas width.
bool resizeCanvas(ProjectSession& session, double width)
{
    return session.editDocument(QStringLiteral("size"), [width](ProjectDocument& document) -> std::optional<std::string> {
        document.width = width;
        return std::nullopt;
    });
}

// Waits until the keeper's copy on disk holds the session's current document.
::testing::AssertionResult copyHoldsSession(const RecoveryKeeper& keeper, const ProjectSession& session)
{
    const QByteArray expected = textOf(session.document());
    QByteArray found;
    const bool same = test::waitFor([&] {
        if (!keeper.hasCopy())
            return false;
        const ProjectLoadResult loaded = loadProjectFile(keeper.copyPath());
        found = loaded.document ? textOf(*loaded.document) : QByteArray();
        return found == expected;
    });
    if (same)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "copy: " << found.left(200).toStdString();
}

QStringList filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

class RecoveryCopyTest : public ::testing::Test {
protected:
    // Settings are kept only for a named organization, as the program has.
    RecoveryCopyTest() { QCoreApplication::setOrganizationName(QStringLiteral("Orvane")); }
    ~RecoveryCopyTest() override { QCoreApplication::setOrganizationName(formerOrganization_); }

    const QString formerOrganization_ = QCoreApplication::organizationName();
    test::PrivateSettings settings_;
    QTemporaryDir folder_;
};

TEST_F(RecoveryCopyTest, KeepsTheLatestUnsavedStateAndDropsItWhenNothingIsUnsaved)
{
    ProjectSession session;
    session.newProject();
    RecoveryKeeper keeper(session, folder_.path(), kShortIntervalMs);
    // Nothing unsaved: no copy however long it runs.
    QCoreApplication::processEvents();
    EXPECT_FALSE(keeper.hasCopy());

    ASSERT_TRUE(addLine(session, 1));
    EXPECT_TRUE(copyHoldsSession(keeper, session));
    ASSERT_TRUE(addLine(session, 2));
    EXPECT_TRUE(copyHoldsSession(keeper, session));

    // Saving the project leaves nothing to recover.
    const QString target = folder_.filePath(QStringLiteral("saved/work.vdx"));
    QDir().mkpath(QFileInfo(target).path());
    const std::uint64_t revision = session.revision();
    ASSERT_TRUE(session.markSaved(target, saveProjectFile(target, session.document(), session.metadata()), revision));
    EXPECT_TRUE(test::waitFor([&] { return !keeper.hasCopy(); }));

    // A further edit is kept again, and giving the changes up removes it for good.
    ASSERT_TRUE(addLine(session, 3));
    EXPECT_TRUE(copyHoldsSession(keeper, session));
    keeper.discard();
    EXPECT_FALSE(keeper.hasCopy());
    ASSERT_TRUE(addLine(session, 4));
    keeper.writeNow();
    EXPECT_FALSE(keeper.hasCopy());
}

TEST_F(RecoveryCopyTest, AFailingCopyIsSaidOnceTakesTheOlderCopyWithItAndIsTriedAgain)
{
    ProjectSession session;
    session.newProject();
    RecoveryKeeper keeper(session, folder_.path(), kShortIntervalMs);
    QStringList failing;
    int recovered = 0;
    QObject::connect(&keeper, &RecoveryKeeper::copyFailing, [&](const QString& reason) { failing << reason; });
    QObject::connect(&keeper, &RecoveryKeeper::copyRecovered, [&] { ++recovered; });
    int written = 0;
    int failed = 0;
    QObject::connect(&keeper, &RecoveryKeeper::copyWritten, [&](const QString& error) { ++(error.isEmpty() ? written : failed); });

    ASSERT_TRUE(addLine(session, 1));
    ASSERT_TRUE(copyHoldsSession(keeper, session));
    // The copy's description cannot be replaced, so no later copy can be written.
    const QString blocker = keeper.copyPath().chopped(4) + QStringLiteral(".json");
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir().mkpath(blocker + QStringLiteral("/in-the-way")));
    ASSERT_TRUE(addLine(session, 2));
    // Several tries at the same revision: said once, and the older copy gone at the first.
    ASSERT_TRUE(test::waitFor([&] { return failed >= 3; }));
    EXPECT_EQ(failing.size(), 1) << failing.join(u'|').toStdString();
    EXPECT_FALSE(failing.value(0).isEmpty());
    EXPECT_FALSE(keeper.hasCopy());
    EXPECT_FALSE(QFileInfo::exists(keeper.copyPath()));
    EXPECT_EQ(recovered, 0);

    // Once it can be written, it is, without a further edit.
    ASSERT_TRUE(QDir(blocker).removeRecursively());
    EXPECT_TRUE(copyHoldsSession(keeper, session));
    EXPECT_TRUE(test::waitFor([&] { return recovered == 1; }));
    EXPECT_EQ(failing.size(), 1);
}

// Without the lock of its copy (the folder cannot be made) no copy is written: that is said once,
// and the lock is tried again at each interval until the copy can be kept.
TEST_F(RecoveryCopyTest, AKeeperThatCannotLockItsCopySaysSoAndTriesAgain)
{
    const QString folder = folder_.filePath(QStringLiteral("recovery"));
    {
        QFile inTheWay(folder);
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    ProjectSession session;
    session.newProject();
    RecoveryKeeper keeper(session, folder, kShortIntervalMs);
    QStringList failing;
    int recovered = 0;
    QObject::connect(&keeper, &RecoveryKeeper::copyFailing, [&](const QString& reason) { failing << reason; });
    QObject::connect(&keeper, &RecoveryKeeper::copyRecovered, [&] { ++recovered; });
    ASSERT_TRUE(addLine(session, 1));
    ASSERT_TRUE(test::waitFor([&] { return !failing.isEmpty(); }));
    EXPECT_TRUE(failing.front().contains(folder)) << failing.front().toStdString();
    EXPECT_FALSE(keeper.hasCopy());

    ASSERT_TRUE(QFile::remove(folder));
    EXPECT_TRUE(copyHoldsSession(keeper, session));
    EXPECT_TRUE(test::waitFor([&] { return recovered == 1; }));
    EXPECT_EQ(failing.size(), 1) << failing.join(u'|').toStdString();
}

// The keeper makes its folder owner-only, and leaves the mode of whatever stands in its place
// alone: a folder the user made, or a plain file.
TEST_F(RecoveryCopyTest, TheKeeperSetsTheModeOnlyOfTheFolderItMakes)
{
    struct Case {
        const char* what;
        std::optional<QFileDevice::Permissions> file;   // a plain file in the folder's place
        std::optional<QFileDevice::Permissions> folder; // a folder made beforehand
        QFileDevice::Permissions expected;
    };
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QFileDevice::Permissions shared = owner | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::ExeOther;
    const QFileDevice::Permissions plain = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    const Case cases[] = {
        {"nothing there", std::nullopt, std::nullopt, owner},
        {"a folder of the user's", std::nullopt, shared, shared},
        {"a plain file", plain, std::nullopt, plain},
    };
    const QFileDevice::Permissions kinds = owner | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                           | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                           | QFileDevice::WriteOther | QFileDevice::ExeOther;
    int index = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        const QString folder = folder_.filePath(QStringLiteral("data%1/recovery").arg(++index));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
        if (entry.file) {
            QFile inTheWay(folder);
            ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
            inTheWay.write("mine");
            inTheWay.close();
            ASSERT_TRUE(QFile::setPermissions(folder, *entry.file));
        }
        if (entry.folder) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_TRUE(QFile::setPermissions(folder, *entry.folder));
        }
        ProjectSession session;
        session.newProject();
        {
            RecoveryKeeper keeper(session, folder, kShortIntervalMs);
            ASSERT_TRUE(addLine(session, 1));
            keeper.writeNow();
            EXPECT_EQ(keeper.hasCopy(), !entry.file);
            keeper.discard();
        }
        EXPECT_EQ(QFileInfo(folder).isDir(), !entry.file);
        EXPECT_EQ(QFileInfo(folder).permissions() & kinds, entry.expected);
        if (entry.file) {
            QFile kept(folder);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), QByteArray("mine"));
        }
    }
}

// The writer for other threads keeps the newest state the session had without asking it, writes
// only what the disk does not hold yet, and nothing once the work was given up.
TEST_F(RecoveryCopyTest, TheWriterForOtherThreadsKeepsTheNewestStateAndNothingGivenUp)
{
    ProjectSession session;
    session.newProject();
    RecoveryKeeper keeper(session, folder_.path(), 3'600'000);
    const std::function<void()> write = keeper.writerForAnyThread();
    std::thread(write).join();
    EXPECT_FALSE(keeper.hasCopy()) << "nothing unsaved";

    ASSERT_TRUE(addLine(session, 1));
    ASSERT_TRUE(addLine(session, 2));
    std::thread(write).join();
    EXPECT_TRUE(copyHoldsSession(keeper, session));
    const QDateTime written = QFileInfo(keeper.copyPath()).lastModified();
    std::thread(write).join();
    EXPECT_EQ(QFileInfo(keeper.copyPath()).lastModified(), written) << "the copy on disk holds it already";
    // The keeper's own write at the end finds the copy in place.
    keeper.writeNow();
    EXPECT_TRUE(copyHoldsSession(keeper, session));

    keeper.discard();
    ASSERT_TRUE(addLine(session, 3));
    std::thread(write).join();
    EXPECT_FALSE(keeper.hasCopy());
}

TEST_F(RecoveryCopyTest, WriteNowKeepsTheStateOfTheLastEditBeforeTheEnd)
{
    ProjectSession session;
    session.newProject();
    // No timer tick in this test's life: only the write at the end keeps the work.
    RecoveryKeeper keeper(session, folder_.path(), 3'600'000);
    ASSERT_TRUE(addLine(session, 1));
    EXPECT_FALSE(keeper.hasCopy());
    keeper.writeNow();
    ASSERT_TRUE(keeper.hasCopy());
    const ProjectLoadResult loaded = loadProjectFile(keeper.copyPath());
    ASSERT_TRUE(loaded.document) << loaded.error.toStdString();
    EXPECT_EQ(textOf(*loaded.document), textOf(session.document()));
}

// A copy is offered only once its process is gone; two instances never take each other's.
TEST_F(RecoveryCopyTest, ACopyIsOfferedOnlyWhenItsOwnerIsGone)
{
    ProjectSession first;
    first.newProject();
    auto owner = std::make_unique<RecoveryKeeper>(first, folder_.path(), 3'600'000);
    ASSERT_TRUE(addLine(first, 1));
    owner->writeNow();
    ASSERT_TRUE(owner->hasCopy());

    // A second instance running at the same time.
    ProjectSession second;
    second.newProject();
    RecoveryKeeper other(second, folder_.path(), 3'600'000);
    EXPECT_TRUE(takeOrphanedRecoveries(folder_.path()).empty());

    // The owner ends without giving its work up (a signal, a lost display).
    const QString copy = owner->copyPath();
    owner.reset();
    std::vector<std::unique_ptr<OrphanedRecovery>> orphans = takeOrphanedRecoveries(folder_.path());
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0]->info().copyPath, copy);
    EXPECT_TRUE(orphans[0]->info().projectName.isEmpty()); // never saved
    // While one start holds it, another does not see it.
    EXPECT_TRUE(takeOrphanedRecoveries(folder_.path()).empty());
    orphans.clear();
    // Let go without an answer, it is there for the next start; declined, it is gone.
    orphans = takeOrphanedRecoveries(folder_.path());
    ASSERT_EQ(orphans.size(), 1u);
    orphans[0]->remove();
    orphans.clear();
    EXPECT_TRUE(takeOrphanedRecoveries(folder_.path()).empty());
    // Only the running instance's lock is left.
    EXPECT_EQ(filesIn(folder_.path()).size(), 1u) << filesIn(folder_.path()).join(u' ').toStdString();
}

TEST_F(RecoveryCopyTest, RestoringOpensTheCopyAsTheUnsavedStateOfItsProject)
{
    const QString target = folder_.filePath(QStringLiteral("work.vdx"));
    const QString recovery = folder_.filePath(QStringLiteral("recovery"));
    QByteArray expected;
    {
        ProjectSession session;
        ASSERT_TRUE(saveProjectFile(target, test::richProject(), {}).ok);
        ASSERT_TRUE(session.openProject(target));
        RecoveryKeeper keeper(session, recovery, 3'600'000);
        ASSERT_TRUE(resizeCanvas(session, 700.0));
        keeper.writeNow();
        expected = textOf(session.document());
    }
    std::vector<std::unique_ptr<OrphanedRecovery>> orphans = takeOrphanedRecoveries(recovery);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0]->info().projectName, QStringLiteral("work.vdx"));
    EXPECT_EQ(orphans[0]->info().projectPath, target);

    ProjectSession session;
    session.newProject();
    RecoveryKeeper keeper(session, recovery, 3'600'000);
    QString error;
    ASSERT_TRUE(keeper.restore(*orphans[0], &error)) << error.toStdString();
    orphans.clear();
    EXPECT_EQ(textOf(session.document()), expected);
    EXPECT_TRUE(session.isModified());
    EXPECT_EQ(session.projectPath(), target);
    // The copy is this instance's now: kept while it runs, offered to nobody else.
    EXPECT_TRUE(keeper.hasCopy());
    EXPECT_TRUE(takeOrphanedRecoveries(recovery).empty());
    // Its frames still read after a further copy replaced the one they were opened from.
    ASSERT_TRUE(resizeCanvas(session, 800.0));
    keeper.writeNow();
    EXPECT_TRUE(copyHoldsSession(keeper, session));
    // Saving to the project's own file ends the recovery.
    const std::uint64_t revision = session.revision();
    ASSERT_TRUE(session.markSaved(target, saveProjectFile(target, session.document(), session.metadata()), revision));
    EXPECT_FALSE(keeper.hasCopy());
}

// A copy whose description is missing or cannot be read (a process ended between the two files,
// or wrote the description while its libraries were torn down) is work all the same: offered with
// what can be read and the time of its file, never removed unasked, and written whole again once
// restored.
TEST_F(RecoveryCopyTest, ACopyWhoseDescriptionCannotBeReadIsOfferedWithWhatCanBe)
{
    const struct {
        const char* what;
        std::optional<QByteArray> description;
        QString projectName;
    } cases[] = {
        {"missing", std::nullopt, {}},
        {"not JSON", QByteArray(R"({"projectName":"work.vdx","sa)"), {}},
        {"empty, as an exit in teardown wrote it",
         QByteArray(R"({"converted":false,"projectName":"","projectPath":"","savedAt":"","sourcePath":""})"), {}},
        {"without its time", QByteArray(R"({"projectName":"work.vdx","projectPath":"/nowhere/work.vdx"})"),
         QStringLiteral("work.vdx")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = folder_.filePath(QString::fromLatin1(c.what));
        QByteArray expected;
        QString copy;
        {
            ProjectSession session;
            session.newProject();
            RecoveryKeeper keeper(session, folder, 3'600'000);
            ASSERT_TRUE(addLine(session, 1));
            keeper.writeNow();
            ASSERT_TRUE(keeper.hasCopy());
            expected = textOf(session.document());
            copy = keeper.copyPath();
        }
        const QString description = copy.chopped(4) + QStringLiteral(".json");
        ASSERT_TRUE(QFile::remove(description));
        if (c.description) {
            QFile file(description);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.description);
        }
        const QDateTime fileTime = QFileInfo(copy).lastModified().toUTC();

        for (int start = 0; start < 2; ++start) {
            std::vector<std::unique_ptr<OrphanedRecovery>> orphans = takeOrphanedRecoveries(folder);
            ASSERT_EQ(orphans.size(), 1u) << "offered at every start until answered";
            const RecoveryCopyInfo& info = orphans[0]->info();
            EXPECT_FALSE(info.described);
            EXPECT_EQ(info.copyPath, copy);
            EXPECT_EQ(info.savedAt, fileTime);
            EXPECT_EQ(info.projectName, c.projectName);
            if (start == 0)
                continue;
            ProjectSession session;
            session.newProject();
            RecoveryKeeper keeper(session, folder, 3'600'000);
            QString error;
            ASSERT_TRUE(keeper.restore(*orphans[0], &error)) << error.toStdString();
            EXPECT_EQ(textOf(session.document()), expected);
            keeper.writeNow();
            EXPECT_TRUE(keeper.hasCopy());
            EXPECT_TRUE(copyHoldsSession(keeper, session));
        }
    }
}

// The last copy before the end that cannot be written leaves the former one in place, its work
// being the most there is, with a mark in the settings that it lacks the changes up to the last
// one; a copy written again, or one given up, takes its mark away.
TEST_F(RecoveryCopyTest, ALastCopyThatCannotBeWrittenKeepsTheFormerOneMarkedOlder)
{
    QByteArray kept;
    QDateTime changedAfter;
    QDateTime changedBefore;
    {
        ProjectSession session;
        session.newProject();
        RecoveryKeeper keeper(session, folder_.path(), 3'600'000);
        ASSERT_TRUE(addLine(session, 1));
        keeper.writeNow();
        ASSERT_TRUE(keeper.hasCopy());
        kept = textOf(session.document());
        // The former copy cannot be set aside: no later copy can be written.
        ASSERT_TRUE(QDir().mkpath(previousVersionPath(keeper.copyPath()) + QStringLiteral("/in-the-way")));
        ASSERT_TRUE(addLine(session, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        changedAfter = QDateTime::currentDateTimeUtc();
        ASSERT_TRUE(addLine(session, 3));
        changedBefore = QDateTime::currentDateTimeUtc();
        keeper.writeNow(RecoveryKeeper::Attempt::Last);
        ASSERT_TRUE(keeper.hasCopy());
        ASSERT_TRUE(QDir(previousVersionPath(keeper.copyPath())).removeRecursively());
    }
    std::vector<std::unique_ptr<OrphanedRecovery>> orphans = takeOrphanedRecoveries(folder_.path());
    ASSERT_EQ(orphans.size(), 1u);
    const RecoveryCopyInfo info = orphans[0]->info();
    EXPECT_TRUE(info.described);
    ASSERT_TRUE(info.unkeptChangeAt.isValid());
    EXPECT_GE(info.unkeptChangeAt, changedAfter) << "the last change, not an earlier one";
    EXPECT_LE(info.unkeptChangeAt, changedBefore);
    EXPECT_GT(info.unkeptChangeAt, info.savedAt);

    // Restored, it is the session's own work: no longer older than anything.
    ProjectSession session;
    session.newProject();
    RecoveryKeeper keeper(session, folder_.path(), 3'600'000);
    QString error;
    ASSERT_TRUE(keeper.restore(*orphans[0], &error)) << error.toStdString();
    orphans.clear();
    EXPECT_EQ(textOf(session.document()), kept);
    QSettings marks;
    marks.beginGroup(QStringLiteral("recovery/olderCopies"));
    marks.sync();
    EXPECT_TRUE(marks.childKeys().isEmpty()) << marks.childKeys().join(u' ').toStdString();

    // Marked again, then written: the mark goes with the copy that caught up.
    const QString blocker = previousVersionPath(keeper.copyPath()) + QStringLiteral("/in-the-way");
    ASSERT_TRUE(QDir().mkpath(blocker));
    ASSERT_TRUE(addLine(session, 4));
    keeper.writeNow(RecoveryKeeper::Attempt::Last);
    marks.sync();
    EXPECT_EQ(marks.childKeys().size(), 1);
    ASSERT_TRUE(QDir(previousVersionPath(keeper.copyPath())).removeRecursively());
    keeper.writeNow(RecoveryKeeper::Attempt::Last);
    EXPECT_TRUE(copyHoldsSession(keeper, session));
    marks.sync();
    EXPECT_TRUE(marks.childKeys().isEmpty()) << marks.childKeys().join(u' ').toStdString();
}

} // namespace
} // namespace orvane

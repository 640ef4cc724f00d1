// Unsaved work of a program ended by SIGTERM (a logout, a shutdown) comes back at its next start:
// each run is the program in a process of its own, in one user's home.

#include "e2e/ProgramSteps.h"
#include "support/OneLanguage.h"
#include "support/PrivateDisplay.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

namespace orvane::test {
namespace {

class UnsavedWorkRecovery : public ::testing::Test {
protected:
    // A run of the program in the shared home, started and answering.
    std::unique_ptr<ProgramProcess> start(const QString& name)
    {
        auto program = std::make_unique<ProgramProcess>(name, folder_.filePath(name));
        program->useHome(folder_.filePath(QStringLiteral("home")));
        EXPECT_TRUE(program->start() && program->connect()) << program->errorString().toStdString();
        return program;
    }

    // A run with two lines drawn and not saved, ended by SIGTERM; the fingerprint of its project.
    QString leaveUnsavedWork(const QString& name)
    {
        std::unique_ptr<ProgramProcess> program = start(name);
        EXPECT_TRUE(done(program->ask(step("draw", {{"line", 1}}))));
        EXPECT_TRUE(done(program->ask(step("draw", {{"line", 2}}))));
        const QJsonObject project = program->ask(step("project"));
        EXPECT_TRUE(project.value(QLatin1String("modified")).toBool()) << compact(project).toStdString();
        EXPECT_TRUE(program->terminate(kTestHangGuardMs)) << program->errorString().toStdString();
        return project.value(QLatin1String("digest")).toString();
    }

    // The messages the start showed, answered in turn ("yes", "no", "escape").
    static QJsonArray offers(ProgramProcess& program, QJsonArray answers)
    {
        const QJsonObject answer = program.ask(step("offerRecovery", {{"answers", answers}}));
        EXPECT_TRUE(done(answer));
        return answer.value(QLatin1String("offers")).toArray();
    }
    static QJsonArray offers(ProgramProcess& program, bool accept)
    {
        return offers(program, accept ? QJsonArray{"yes"} : QJsonArray{"no", "yes"});
    }

    // Where the runs in the shared home keep their recovery copies.
    QString recoveryFolder() const { return folder_.filePath(QStringLiteral("home/.local/share/Orvane/Orvane/recovery")); }

    QTemporaryDir folder_;
};

TEST_F(UnsavedWorkRecovery, RestoresTheWorkASigtermEndedAndASaveEndsTheRecovery)
{
    const QString digest = leaveUnsavedWork(QStringLiteral("ended"));
    ASSERT_FALSE(digest.isEmpty());

    std::unique_ptr<ProgramProcess> next = start(QStringLiteral("next"));
    const QJsonArray shown = offers(*next, true);
    ASSERT_EQ(shown.size(), 1) << compact(QJsonObject{{"offers", shown}}).toStdString();
    const QJsonObject offer = shown[0].toObject();
    EXPECT_EQ(offer.value(QLatin1String("title")).toString(), QStringLiteral("恢复未保存的更改…"));
    // The project's name (never saved) and the time of the copy.
    EXPECT_TRUE(offer.value(QLatin1String("text")).toString().contains(QStringLiteral("未命名工程")));
    EXPECT_TRUE(offer.value(QLatin1String("text")).toString().contains(QRegularExpression(QStringLiteral(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))));

    QJsonObject project = next->ask(step("project"));
    EXPECT_EQ(project.value(QLatin1String("digest")).toString(), digest);
    EXPECT_TRUE(project.value(QLatin1String("modified")).toBool());
    EXPECT_TRUE(project.value(QLatin1String("title_modified")).toBool());
    EXPECT_EQ(project.value(QLatin1String("path")).toString(), QString());
    EXPECT_TRUE(project.value(QLatin1String("recovery_copy")).toBool());

    // Another instance of the same user while this one runs: the copy is the running one's.
    {
        std::unique_ptr<ProgramProcess> other = start(QStringLiteral("other"));
        EXPECT_TRUE(offers(*other, true).isEmpty());
        EXPECT_TRUE(other->quit()) << other->errorString().toStdString();
    }

    // Saving asks for a place (the project was never saved) and ends the recovery.
    const QString target = folder_.filePath(QStringLiteral("restored.vdx"));
    ASSERT_TRUE(done(next->ask(step("save", {{"path", target}}))));
    project = next->ask(step("project"));
    EXPECT_FALSE(project.value(QLatin1String("modified")).toBool()) << compact(project).toStdString();
    EXPECT_EQ(project.value(QLatin1String("path")).toString(), target);
    EXPECT_FALSE(project.value(QLatin1String("recovery_copy")).toBool());
    EXPECT_TRUE(next->quit()) << next->errorString().toStdString();

    std::unique_ptr<ProgramProcess> last = start(QStringLiteral("last"));
    EXPECT_TRUE(offers(*last, true).isEmpty());
    EXPECT_TRUE(last->quit()) << last->errorString().toStdString();
}

// An edit still being applied when SIGTERM comes is in the copy: the end waits for it.
TEST_F(UnsavedWorkRecovery, AnEditStillBeingAppliedAtTheSignalIsRestored)
{
    {
        std::unique_ptr<ProgramProcess> program = start(QStringLiteral("ended"));
        ASSERT_TRUE(done(program->ask(step("draw", {{"line", 1}}))));
        ASSERT_TRUE(done(program->ask(step("drawSlowly", {{"line", 2}, {"ms", 1500}}))));
        EXPECT_TRUE(program->terminate(kTestHangGuardMs)) << program->errorString().toStdString();
    }
    std::unique_ptr<ProgramProcess> next = start(QStringLiteral("next"));
    ASSERT_EQ(offers(*next, true).size(), 1);
    const QJsonObject restored = next->ask(step("state"));
    EXPECT_EQ(restored.value(QLatin1String("lines")).toArray(), (QJsonArray{1, 2})) << compact(restored).toStdString();
    EXPECT_TRUE(next->quit()) << next->errorString().toStdString();
}

// Declining the offer, and answering "don't save" when closing restored work, each give the
// work up: nothing is offered again.
TEST_F(UnsavedWorkRecovery, DecliningOrNotSavingRemovesTheCopy)
{
    ASSERT_FALSE(leaveUnsavedWork(QStringLiteral("ended")).isEmpty());
    {
        std::unique_ptr<ProgramProcess> declining = start(QStringLiteral("declining"));
        // The offer, then the question whether to delete the copy.
        const QJsonArray shown = offers(*declining, false);
        ASSERT_EQ(shown.size(), 2);
        EXPECT_EQ(shown[1].toObject().value(QLatin1String("title")).toString(), QStringLiteral("删除恢复副本…"));
        const QJsonObject project = declining->ask(step("project"));
        EXPECT_FALSE(project.value(QLatin1String("modified")).toBool()) << compact(project).toStdString();
        EXPECT_EQ(project.value(QLatin1String("lines")).toInt(), 0);
        EXPECT_TRUE(offers(*declining, true).isEmpty());
        EXPECT_TRUE(declining->quit()) << declining->errorString().toStdString();
    }

    ASSERT_FALSE(leaveUnsavedWork(QStringLiteral("ended-again")).isEmpty());
    {
        std::unique_ptr<ProgramProcess> discarding = start(QStringLiteral("discarding"));
        EXPECT_EQ(offers(*discarding, true).size(), 1);
        EXPECT_TRUE(discarding->ask(step("project")).value(QLatin1String("recovery_copy")).toBool());
        // Closed with "don't save".
        EXPECT_TRUE(discarding->quit()) << discarding->errorString().toStdString();
    }
    std::unique_ptr<ProgramProcess> last = start(QStringLiteral("last"));
    EXPECT_TRUE(offers(*last, true).isEmpty());
    EXPECT_TRUE(last->quit()) << last->errorString().toStdString();
}

TEST_F(UnsavedWorkRecovery, EscapeOrKeepingOnSecondThoughtLeavesTheCopyForTheNextStart)
{
    const QString digest = leaveUnsavedWork(QStringLiteral("ended"));
    ASSERT_FALSE(digest.isEmpty());
    const QJsonArray answersThatKeep[] = {{"escape"}, {"no", "no"}, {"no", "escape"}};
    for (const QJsonArray& answers : answersThatKeep) {
        std::unique_ptr<ProgramProcess> keeping = start(QStringLiteral("keeping"));
        EXPECT_EQ(offers(*keeping, answers).size(), answers.size()) << compact(QJsonObject{{"answers", answers}}).toStdString();
        EXPECT_EQ(keeping->ask(step("project")).value(QLatin1String("lines")).toInt(), 0);
        EXPECT_TRUE(keeping->quit()) << keeping->errorString().toStdString();
    }
    std::unique_ptr<ProgramProcess> restoring = start(QStringLiteral("restoring"));
    EXPECT_EQ(offers(*restoring, true).size(), 1);
    EXPECT_EQ(restoring->ask(step("project")).value(QLatin1String("digest")).toString(), digest);
    EXPECT_TRUE(restoring->quit()) << restoring->errorString().toStdString();
}

// A copy that cannot be written is said in the status line and takes the older copy with it: a
// crash then offers nothing rather than older work passed off as the unsaved changes. Once it can
// be written again, it is.
TEST_F(UnsavedWorkRecovery, ACopyThatCannotBeWrittenIsSaidAndNoOlderCopyIsOffered)
{
    std::unique_ptr<ProgramProcess> failing = start(QStringLiteral("failing"));
    ASSERT_TRUE(done(failing->ask(step("draw", {{"line", 1}}))));
    QJsonObject state = failing->ask(step("keepRecoveryCopy"));
    ASSERT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
    const QString failure = QStringLiteral("恢复副本未能写入：");
    EXPECT_FALSE(state.value(QLatin1String("status")).toString().startsWith(failure)) << compact(state).toStdString();

    // The copy's former version cannot be kept aside: every later write of it fails.
    const QString copy = state.value(QLatin1String("recovery_copy_path")).toString();
    const QString blocker = copy.chopped(4) + QStringLiteral(".previous.vdx");
    ASSERT_TRUE(QDir().mkpath(blocker + QStringLiteral("/in-the-way")));
    ASSERT_TRUE(done(failing->ask(step("draw", {{"line", 2}}))));
    state = failing->ask(step("keepRecoveryCopy"));
    const QString said = state.value(QLatin1String("status")).toString();
    EXPECT_TRUE(said.startsWith(failure)) << said.toStdString();
    EXPECT_TRUE(said.endsWith(QStringLiteral("稍后会自动重试。"))) << said.toStdString();
    EXPECT_FALSE(state.value(QLatin1String("recovery_copy")).toBool()) << "the older copy is gone";

    // Tried again, and written once it can be: the status line no longer says it fails.
    ASSERT_TRUE(QDir(blocker).removeRecursively());
    ASSERT_TRUE(done(failing->ask(step("draw", {{"line", 3}}))));
    state = failing->ask(step("keepRecoveryCopy"));
    EXPECT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
    EXPECT_FALSE(state.value(QLatin1String("status")).toString().startsWith(failure)) << compact(state).toStdString();
    const QString digest = state.value(QLatin1String("digest")).toString();

    // Failing again, then killed: the next start offers nothing older than the work lost.
    ASSERT_TRUE(QDir().mkpath(blocker + QStringLiteral("/in-the-way")));
    ASSERT_TRUE(done(failing->ask(step("draw", {{"line", 4}}))));
    state = failing->ask(step("keepRecoveryCopy"));
    EXPECT_FALSE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
    ASSERT_TRUE(failing->kill(kTestHangGuardMs)) << failing->errorString().toStdString();
    ASSERT_TRUE(QDir(blocker).removeRecursively());
    {
        std::unique_ptr<ProgramProcess> next = start(QStringLiteral("next"));
        EXPECT_TRUE(offers(*next, true).isEmpty());
        EXPECT_TRUE(next->quit()) << next->errorString().toStdString();
    }
    EXPECT_FALSE(digest.isEmpty());
}

// A copy whose description came out empty (as one written while the libraries were torn down
// was) is still offered, saying what could not be read, and brings the work back.
TEST_F(UnsavedWorkRecovery, ACopyWhoseDescriptionCannotBeReadIsOfferedAndRestored)
{
    const QString digest = leaveUnsavedWork(QStringLiteral("ended"));
    ASSERT_FALSE(digest.isEmpty());
    const QStringList descriptions = QDir(recoveryFolder()).entryList({QStringLiteral("*.json")}, QDir::Files);
    ASSERT_EQ(descriptions.size(), 1) << descriptions.join(u' ').toStdString();
    QFile description(QDir(recoveryFolder()).filePath(descriptions[0]));
    ASSERT_TRUE(description.open(QIODevice::WriteOnly | QIODevice::Truncate));
    description.write(R"({"converted":false,"projectName":"","projectPath":"","savedAt":"","sourcePath":""})");
    description.close();

    std::unique_ptr<ProgramProcess> next = start(QStringLiteral("next"));
    const QJsonArray shown = offers(*next, true);
    ASSERT_EQ(shown.size(), 1);
    const QString text = shown[0].toObject().value(QLatin1String("text")).toString();
    EXPECT_TRUE(text.contains(QStringLiteral("这份副本的说明无法读取：时间取自副本文件，工程的名称和位置可能缺失。"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))))
        << text.toStdString();
    EXPECT_EQ(next->ask(step("project")).value(QLatin1String("digest")).toString(), digest);
    EXPECT_TRUE(next->quit()) << next->errorString().toStdString();
}

// The recovery folder turns read-only while the program runs: the copy can neither be written
// nor removed. After a crash the next start, the folder now a read-only mount, offers the older
// copy saying that it lacks the later changes, with the time of the last; its own copies fail and
// say so until the folder takes writes again, and then the older copy goes.
TEST_F(UnsavedWorkRecovery, AnOlderCopyLeftInAReadOnlyFolderIsOfferedAsOlder)
{
    ASSERT_TRUE(QDir().mkpath(recoveryFolder()));
    // A run as an ordinary user, whom the folder's mode binds (in a user namespace where the
    // test's user is uid 1000); a run with the folder mounted read-only for it alone (a mount
    // namespace of its own), which binds root too.
    const QStringList asUser{QStringLiteral("unshare"), QStringLiteral("--user"), QStringLiteral("--map-user=1000"),
                             QStringLiteral("--map-group=1000")};
    const QStringList withReadOnlyMount{QStringLiteral("unshare"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                                        QStringLiteral("sh"), QStringLiteral("-c"),
                                        QStringLiteral(R"(mount --bind -o ro "$0" "$0" || exit 77; exec "$@")"),
                                        recoveryFolder()};
    for (const QStringList& launcher : {asUser, withReadOnlyMount}) {
        QProcess probe;
        probe.start(launcher.front(), launcher.mid(1) << QStringLiteral("true"));
        if (!probe.waitForFinished(kTestHangGuardMs) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            GTEST_SKIP() << "no namespaces here: " << probe.readAllStandardError().toStdString();
    }
    const auto startUnder = [&](const QStringList& launcher, const QString& name) {
        auto program = std::make_unique<ProgramProcess>(name, folder_.filePath(name));
        program->useHome(folder_.filePath(QStringLiteral("home")));
        program->setLauncher(launcher);
        EXPECT_TRUE(program->start() && program->connect()) << program->errorString().toStdString();
        return program;
    };
    const QString failure = QStringLiteral("恢复副本未能写入：");
    std::unique_ptr<ProgramProcess> failing = startUnder(asUser, QStringLiteral("read-only"));
    ASSERT_TRUE(done(failing->ask(step("draw", {{"line", 1}}))));
    QJsonObject state = failing->ask(step("keepRecoveryCopy"));
    ASSERT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
    ASSERT_EQ(QFileInfo(state.value(QLatin1String("recovery_copy_path")).toString()).absolutePath(),
              QFileInfo(recoveryFolder()).absoluteFilePath());
    const QString keptDigest = state.value(QLatin1String("digest")).toString();
    const QFileDevice::Permissions writable = QFile::permissions(recoveryFolder());
    ASSERT_TRUE(QFile::setPermissions(recoveryFolder(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    // Whole seconds, as the offer shows them.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    ASSERT_TRUE(done(failing->ask(step("draw", {{"line", 2}}))));
    const QDateTime after = QDateTime::currentDateTime();
    state = failing->ask(step("keepRecoveryCopy"));
    EXPECT_TRUE(state.value(QLatin1String("status")).toString().startsWith(failure)) << compact(state).toStdString();
    EXPECT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << "the older copy cannot be removed";
    ASSERT_NE(state.value(QLatin1String("digest")).toString(), keptDigest);
    ASSERT_TRUE(failing->kill(kTestHangGuardMs)) << failing->errorString().toStdString();
    ASSERT_TRUE(QFile::setPermissions(recoveryFolder(), writable));

    std::unique_ptr<ProgramProcess> next = startUnder(withReadOnlyMount, QStringLiteral("next"));
    const QJsonArray shown = offers(*next, true);
    ASSERT_EQ(shown.size(), 1);
    const QString text = shown[0].toObject().value(QLatin1String("text")).toString();
    static const QRegularExpression note(QStringLiteral(
        R"(注意：这份副本比当时的工作旧，其后的更改（最后一次在 (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)）未能写入副本，恢复后不会包含这些更改。)"));
    const QRegularExpressionMatch said = note.match(text);
    ASSERT_TRUE(said.hasMatch()) << text.toStdString();
    const QDateTime lastChange = QDateTime::fromString(said.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_GE(lastChange, before) << text.toStdString();
    EXPECT_LE(lastChange, after) << text.toStdString();
    EXPECT_EQ(next->ask(step("project")).value(QLatin1String("digest")).toString(), keptDigest);

    // Its own copy cannot be written either, and it says so; once the folder takes writes again
    // the copy is written and the older one it restored goes.
    ASSERT_TRUE(done(next->ask(step("draw", {{"line", 3}}))));
    state = next->ask(step("keepRecoveryCopy"));
    EXPECT_TRUE(state.value(QLatin1String("status")).toString().startsWith(failure)) << compact(state).toStdString();
    EXPECT_FALSE(state.value(QLatin1String("recovery_copy")).toBool());
    QProcess remount;
    remount.start(QStringLiteral("nsenter"), {QStringLiteral("--target"), QString::number(next->processId()),
                                              QStringLiteral("--user"), QStringLiteral("--mount"), QStringLiteral("mount"),
                                              QStringLiteral("-o"), QStringLiteral("remount,bind,rw"), recoveryFolder()});
    ASSERT_TRUE(remount.waitForFinished(kTestHangGuardMs) && remount.exitCode() == 0)
        << remount.readAllStandardError().toStdString();
    state = next->ask(step("keepRecoveryCopy"));
    EXPECT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
    EXPECT_FALSE(state.value(QLatin1String("status")).toString().startsWith(failure)) << compact(state).toStdString();
    EXPECT_EQ(QDir(recoveryFolder()).entryList({QStringLiteral("*.vdx")}, QDir::Files).size(), 1);
    EXPECT_TRUE(next->quit()) << next->errorString().toStdString();

    // Given up at the end: nothing, and no mark, is left for a later start.
    std::unique_ptr<ProgramProcess> last = start(QStringLiteral("last"));
    EXPECT_TRUE(offers(*last, true).isEmpty());
    EXPECT_TRUE(last->quit()) << last->errorString().toStdString();
}

QStringList rows(const QJsonObject& state)
{
    const QString line = state.value(QLatin1String("status")).toString();
    return line.isEmpty() ? QStringList() : line.split(QLatin1Char('\n'));
}

// The recovery copy stops being written for each way its folder can fail: the status line says so,
// with the reason, beside every later message (a save's), and only until a copy is written again.
// A read-only folder and a full disk are mounts of the program's own (they bind root too), in a
// user and mount namespace of its own, so nothing of the machine's is touched.
TEST_F(UnsavedWorkRecovery, ACopyThatCannotBeWrittenIsSaidOnTheStatusLineUntilItIsWrittenAgain)
{
    const struct {
        const char* what;
        const char* reason; // as the status line words it
        bool mounts;
        // Done to the recovery folder ($0); the second mends it.
        const char* breakIt;
        const char* mendIt;
    } causes[] = {
        {"a plain file in the folder's place", "路径中的一部分不是文件夹", false,
         R"(mv "$0" "$0.away" && echo in-the-way > "$0")", R"(rm "$0" && mv "$0.away" "$0")"},
        {"a read-only folder", "文件系统为只读", true, R"(mount --bind -o ro "$0" "$0")", R"(umount "$0")"},
        {"a full disk", "磁盘空间不足", true,
         R"(mount -t tmpfs -o size=256k tmpfs "$0" && { cat /dev/zero > "$0/filler" 2>/dev/null; test -s "$0/filler"; })",
         R"(rm "$0/filler")"},
    };
    const QString failure = QStringLiteral("恢复副本未能写入：");
    for (const auto& cause : causes) {
        SCOPED_TRACE(cause.what);
        const QString name = QString::fromLatin1(cause.what).replace(QLatin1Char(' '), QLatin1Char('-'));
        auto program = std::make_unique<ProgramProcess>(name, folder_.filePath(name));
        program->useHome(folder_.filePath(QStringLiteral("home")));
        if (cause.mounts)
            program->setLauncher({QStringLiteral("unshare"), QStringLiteral("--map-root-user"), QStringLiteral("--mount")});
        ASSERT_TRUE(program->start()) << program->errorString().toStdString();
        if (!program->connect()) {
            if (cause.mounts)
                GTEST_SKIP() << "no namespace of its own here: " << program->errorString().toStdString();
            FAIL() << program->errorString().toStdString();
        }
        ASSERT_TRUE(done(program->ask(step("draw", {{"line", 1}}))));
        QJsonObject state = program->ask(step("keepRecoveryCopy"));
        ASSERT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
        EXPECT_TRUE(rows(state).filter(failure).isEmpty()) << compact(state).toStdString();
        const QString recovery = QFileInfo(state.value(QLatin1String("recovery_copy_path")).toString()).absolutePath();
        const ProgramProcess* mounts = cause.mounts ? program.get() : nullptr;

        if (!runOnFolder(mounts, QString::fromUtf8(cause.breakIt), recovery)) {
            ASSERT_TRUE(cause.mounts) << "the folder could not be put out of use";
            EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
            GTEST_SKIP() << "no mounts of its own here";
        }
        ASSERT_TRUE(done(program->ask(step("draw", {{"line", 2}}))));
        state = program->ask(step("keepRecoveryCopy"));
        const QStringList said = rows(state).filter(failure);
        ASSERT_EQ(said.size(), 1) << compact(state).toStdString();
        EXPECT_TRUE(said[0].startsWith(failure) && said[0].endsWith(QStringLiteral("。稍后会自动重试。")))
            << said[0].toStdString();
        EXPECT_TRUE(said[0].contains(QString::fromUtf8(cause.reason))) << said[0].toStdString();

        // A save's message comes after it, above it; it stays.
        const QString saved = folder_.filePath(name + QStringLiteral(".vdx"));
        ASSERT_TRUE(done(program->ask(step("save", {{"path", saved}}))));
        state = program->ask(step("project"));
        EXPECT_EQ(rows(state), (QStringList{QStringLiteral("工程已原子保存到 ") + saved, said[0]}))
            << compact(state).toStdString();

        // Mended: the next copy is written and the line no longer says it fails.
        ASSERT_TRUE(runOnFolder(mounts, QString::fromUtf8(cause.mendIt), recovery));
        ASSERT_TRUE(done(program->ask(step("draw", {{"line", 3}}))));
        state = program->ask(step("keepRecoveryCopy"));
        EXPECT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
        EXPECT_TRUE(rows(state).filter(failure).isEmpty()) << compact(state).toStdString();
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
    }
}

// A file where the recovery folder belongs, from the start: the status line says what is in the
// way in one short sentence of the interface's language, and nothing else in the system's words.
TEST_F(UnsavedWorkRecovery, AFileWhereTheRecoveryFolderBelongsIsSaidInTheInterfacesLanguage)
{
    keepWhenAsked(folder_);
    const QString place = recoveryFolder();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(place).absolutePath()));
    QFile inTheWay(place);
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly) && inTheWay.write("in the way\n") > 0);
    inTheWay.close();
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        std::unique_ptr<ProgramProcess> program = start(english ? QStringLiteral("english") : QStringLiteral("chinese"));
        ASSERT_TRUE(done(program->ask(step("language", {{"english", english}}))));
        ASSERT_TRUE(done(program->ask(step("draw", {{"line", 1}}))));
        const QJsonObject state = program->ask(step("keepRecoveryCopy"));
        const QString native = QDir::toNativeSeparators(place);
        const QString expected =
            english ? QStringLiteral("The recovery copy could not be written: %1 is a file, not a folder. It will be retried.")
                          .arg(native)
                    : QStringLiteral("恢复副本未能写入：%1 是一个文件，不是文件夹。稍后会自动重试。").arg(native);
        EXPECT_TRUE(rows(state).contains(expected)) << compact(state).toStdString();
        snapshot(folder_, {program.get()}, QStringLiteral("in-the-way"));
        for (const QString& row : rows(state))
            EXPECT_TRUE(speaksOneLanguage(row, english, {native})) << row.toStdString();
        // Switched while it lasts, it is said again in the other language.
        const QJsonObject switched = program->ask(step("language", {{"english", !english}}));
        const QString other =
            !english ? QStringLiteral("The recovery copy could not be written: %1 is a file, not a folder. It will be retried.")
                           .arg(native)
                     : QStringLiteral("恢复副本未能写入：%1 是一个文件，不是文件夹。稍后会自动重试。").arg(native);
        EXPECT_TRUE(rows(switched).contains(other)) << compact(switched).toStdString();
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
    }
    EXPECT_TRUE(QFileInfo(place).isFile());
}

// A display that goes away (its server ends) ends the program: the work is kept on the way out,
// also when a copy was written before and the work went on after it.
TEST_F(UnsavedWorkRecovery, WorkIsKeptWhenTheDisplayIsLost)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        GTEST_SKIP() << "Xvfb is not installed";
    const struct {
        const char* what;
        int signal; // what ends the X server
        bool copyBefore;
    } cases[] = {
        {"killed before any copy", SIGKILL, false},
        {"ended by SIGTERM after a copy", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateDisplay display;
        ASSERT_FALSE(display.name().isEmpty()) << "the private X server did not start";
        std::unique_ptr<ProgramProcess> lost;
        display.whileCurrent([&] { lost = start(QStringLiteral("lost")); });
        ASSERT_TRUE(done(lost->ask(step("draw", {{"line", 3}}))));
        if (c.copyBefore) {
            const QJsonObject state = lost->ask(step("keepRecoveryCopy"));
            ASSERT_TRUE(state.value(QLatin1String("recovery_copy")).toBool()) << compact(state).toStdString();
            ASSERT_TRUE(done(lost->ask(step("draw", {{"line", 4}}))));
        }
        const QString digest = lost->ask(step("project")).value(QLatin1String("digest")).toString();
        display.end(c.signal);
        ASSERT_TRUE(lost->waitForEnd(kTestHangGuardMs)) << lost->errorString().toStdString();

        std::unique_ptr<ProgramProcess> next = start(QStringLiteral("next"));
        const QJsonArray shown = offers(*next, true);
        EXPECT_EQ(shown.size(), 1) << lost->log().right(2000).toStdString();
        // The copy's time, as it was written on the way out.
        if (!shown.isEmpty()) {
            EXPECT_TRUE(shown[0].toObject().value(QLatin1String("text")).toString().contains(
                QRegularExpression(QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))));
        }
        EXPECT_EQ(next->ask(step("project")).value(QLatin1String("digest")).toString(), digest);
        EXPECT_TRUE(next->quit()) << next->errorString().toStdString();
    }
}

// SIGTERM while the display is frozen: the program's own thread waits on the display and cannot
// write the copy, so it is written beside it, from the state the session last had, before the
// program ends.
TEST_F(UnsavedWorkRecovery, WorkIsKeptWhenTheDisplayFreezesBeforeASigterm)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        GTEST_SKIP() << "Xvfb is not installed";
    PrivateDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << "the private X server did not start";
    std::unique_ptr<ProgramProcess> frozen;
    display.whileCurrent([&] { frozen = start(QStringLiteral("frozen")); });
    ASSERT_TRUE(done(frozen->ask(step("draw", {{"line", 1}}))));
    ASSERT_TRUE(done(frozen->ask(step("draw", {{"line", 2}}))));
    const QString digest = frozen->ask(step("project")).value(QLatin1String("digest")).toString();
    display.stop();
    // Something to draw on the frozen display: the program's thread now waits on it.
    frozen->send(step("snapshot", {{"path", folder_.filePath(QStringLiteral("never.png"))}}));
    QThread::msleep(1000);
    ASSERT_TRUE(frozen->terminate(kTestHangGuardMs)) << frozen->errorString().toStdString();
    display.end();

    std::unique_ptr<ProgramProcess> next = start(QStringLiteral("next"));
    EXPECT_EQ(offers(*next, true).size(), 1) << frozen->log().right(2000).toStdString();
    EXPECT_EQ(next->ask(step("project")).value(QLatin1String("digest")).toString(), digest);
    EXPECT_TRUE(next->quit()) << next->errorString().toStdString();
}

} // namespace
} // namespace orvane::test

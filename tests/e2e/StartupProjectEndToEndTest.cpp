// "orvane FILE", as a file manager starts the program: the project opens at the start, after the
// offer of unsaved work a former run left. Each run is the program in a process of its own.

#include "e2e/ProgramSteps.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

namespace orvane::test {
namespace {

class StartupProject : public ::testing::Test {
protected:
    // A run of the program in the shared home with `arguments`, started and answering.
    std::unique_ptr<ProgramProcess> start(const QString& name, const QStringList& arguments = {})
    {
        auto program = std::make_unique<ProgramProcess>(name, folder_.filePath(name));
        program->useHome(folder_.filePath(QStringLiteral("home")));
        program->setArguments(arguments);
        EXPECT_TRUE(program->start() && program->connect()) << program->errorString().toStdString();
        return program;
    }

    // A run that draws `lines` lines and saves them at `path`; then `more` lines that it leaves
    // unsaved when SIGTERM ends it (it quits when there are none). The fingerprint of the last state.
    QString makeProject(const QString& name, const QString& path, int lines, int more = 0)
    {
        std::unique_ptr<ProgramProcess> program = start(name);
        for (int line = 1; line <= lines + more; ++line) {
            EXPECT_TRUE(done(program->ask(step("draw", {{"line", line}}))));
            if (line == lines) {
                EXPECT_TRUE(done(program->ask(step("save", {{"path", path}}))));
            }
        }
        const QString digest = program->ask(step("project")).value(QLatin1String("digest")).toString();
        const bool ended = more > 0 ? program->terminate(kTestHangGuardMs) : program->quit();
        EXPECT_TRUE(ended) << program->errorString().toStdString();
        return digest;
    }

    // The start's offers and messages, the offer answered with `accept`: their titles in order.
    static QStringList startMessages(ProgramProcess& program, bool accept)
    {
        const QJsonObject answer = program.ask(
            step("offerRecovery", {{"answers", accept ? QJsonArray{"yes"} : QJsonArray{"no", "yes"}}}));
        EXPECT_TRUE(done(answer));
        QStringList titles;
        for (const QJsonValue& message : answer.value(QLatin1String("offers")).toArray())
            titles << message.toObject().value(QLatin1String("title")).toString();
        return titles;
    }

    QTemporaryDir folder_;
};

TEST_F(StartupProject, OpensTheProjectItsCommandLineNames)
{
    const QString path = folder_.filePath(QStringLiteral("show.vdx"));
    const QString digest = makeProject(QStringLiteral("maker"), path, 2);

    std::unique_ptr<ProgramProcess> program = start(QStringLiteral("opening"), {path});
    EXPECT_EQ(startMessages(*program, true), QStringList());
    const QJsonObject project = program->ask(step("project"));
    EXPECT_EQ(project.value(QLatin1String("path")).toString(), path) << compact(project).toStdString();
    EXPECT_EQ(project.value(QLatin1String("lines")).toInt(), 2);
    EXPECT_EQ(project.value(QLatin1String("digest")).toString(), digest);
    EXPECT_FALSE(project.value(QLatin1String("modified")).toBool());
    EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
}

// A file that cannot be opened gets the open command's failure message, and the program goes on
// with an empty project.
TEST_F(StartupProject, AFileThatCannotBeOpenedIsReportedAndTheProgramStartsEmpty)
{
    const QString garbage = folder_.filePath(QStringLiteral("garbage.vdx"));
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a project\n");
    file.close();
    const QString folder = folder_.filePath(QStringLiteral("a-folder.vdx"));
    ASSERT_TRUE(QDir().mkpath(folder));

    const struct {
        const char* what;
        QString path;
    } cases[] = {{"missing", folder_.filePath(QStringLiteral("missing.vdx"))},
                 {"not-a-project", garbage},
                 {"folder", folder}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        std::unique_ptr<ProgramProcess> program = start(QString::fromLatin1(each.what), {each.path});
        EXPECT_EQ(startMessages(*program, true), QStringList{QStringLiteral("打开失败")});
        const QJsonObject project = program->ask(step("project"));
        EXPECT_EQ(project.value(QLatin1String("path")).toString(), QString()) << compact(project).toStdString();
        EXPECT_EQ(project.value(QLatin1String("lines")).toInt(), 0);
        EXPECT_FALSE(project.value(QLatin1String("modified")).toBool());
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
    }
}

// The offer of unsaved work comes first; the file opened after it asks before it would replace
// accepted work (here the answer keeps the work).
TEST_F(StartupProject, UnsavedWorkIsOfferedFirstAndTheFileDoesNotReplaceItUnasked)
{
    const QString other = folder_.filePath(QStringLiteral("other.vdx"));
    makeProject(QStringLiteral("maker"), other, 1);
    const QString unsaved = makeProject(QStringLiteral("ended"), folder_.filePath(QStringLiteral("ended.vdx")), 0, 3);

    std::unique_ptr<ProgramProcess> program = start(QStringLiteral("next"), {other});
    EXPECT_EQ(startMessages(*program, true),
              (QStringList{QStringLiteral("恢复未保存的更改…"), QStringLiteral("工程尚未保存")}));
    const QJsonObject project = program->ask(step("project"));
    EXPECT_EQ(project.value(QLatin1String("digest")).toString(), unsaved) << compact(project).toStdString();
    EXPECT_TRUE(project.value(QLatin1String("modified")).toBool());
    EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
}

// Unsaved work of the very project the command line names stays as it was restored: that file
// with the work on it.
TEST_F(StartupProject, RecoveredWorkOfTheSameProjectStays)
{
    const QString path = folder_.filePath(QStringLiteral("show.vdx"));
    const QString unsaved = makeProject(QStringLiteral("ended"), path, 1, 2);

    std::unique_ptr<ProgramProcess> program = start(QStringLiteral("next"), {path});
    EXPECT_EQ(startMessages(*program, true), QStringList{QStringLiteral("恢复未保存的更改…")});
    const QJsonObject project = program->ask(step("project"));
    EXPECT_EQ(project.value(QLatin1String("path")).toString(), path) << compact(project).toStdString();
    EXPECT_EQ(project.value(QLatin1String("digest")).toString(), unsaved);
    EXPECT_TRUE(project.value(QLatin1String("modified")).toBool());
    EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
}

} // namespace
} // namespace orvane::test

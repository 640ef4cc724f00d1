#pragma once

// What the end-to-end tests write to a program and read from its answers.

#include "e2e/ProgramProcess.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <initializer_list>
#include <iostream>

namespace orvane::test {

inline QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The step was done; else the program's reason.
inline ::testing::AssertionResult done(const QJsonObject& answer)
{
    if (answer.value(QLatin1String("ok")).toBool())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << answer.value(QLatin1String("why")).toString().toStdString();
}

inline QJsonObject step(const char* name, QJsonObject arguments = {})
{
    arguments.insert(QStringLiteral("step"), QLatin1String(name));
    return arguments;
}

// Kept on request, with the windows' pictures and every log, for a look after the run.
inline void keepWhenAsked(QTemporaryDir& folder)
{
    if (qEnvironmentVariableIsSet("ORVANE_E2E_KEEP")) {
        folder.setAutoRemove(false);
        std::cerr << "kept in " << folder.path().toStdString() << '\n';
    }
}

// The window of each program at a moment, saved in the folder for a look after the run.
inline void snapshot(const QTemporaryDir& folder, std::initializer_list<ProgramProcess*> programs, const QString& moment)
{
    for (ProgramProcess* program : programs)
        EXPECT_TRUE(done(program->ask(
            step("snapshot", {{"path", folder.filePath(program->name() + QLatin1Char('-') + moment + ".png")}}))));
}

// Runs `script` (sh, with `folder` as $0) as the program sees its files: in its mount namespace
// when it has one of its own. True when the script succeeded.
inline bool runOnFolder(const ProgramProcess* program, const QString& script, const QString& folder)
{
    QStringList command;
    if (program)
        command << QStringLiteral("nsenter") << QStringLiteral("--target") << QString::number(program->processId())
                << QStringLiteral("--user") << QStringLiteral("--mount");
    command << QStringLiteral("sh") << QStringLiteral("-c") << script << folder;
    QProcess shell;
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.start(command.takeFirst(), command);
    return shell.waitForFinished(kTestHangGuardMs) && shell.exitStatus() == QProcess::NormalExit
           && shell.exitCode() == 0;
}

// What each program that was started wrote, after a failure.
inline void printLogs(std::initializer_list<const ProgramProcess*> programs)
{
    for (const ProgramProcess* program : programs)
        if (program)
            std::cerr << "--- " << program->name().toStdString() << " wrote:\n"
                      << program->log().right(8000).toStdString() << '\n';
}

} // namespace orvane::test

/*
 * Runs the worker against a shell script posing as ffmpeg that sleeps for 300 seconds, and checks
 * that no such process is left behind. The fixture lays out a private folder with the worker, the
 * script and an input file. Each start of the script appends its process id to a file, and the
 * tests read those ids back and look them up under /proc, which ties them to Linux. One test lets
 * the worker end by its own time limits, the other kills it while the tool is running.
 */
#include "WorkerRun.h"

#include "support/TestFiles.h"
#include "support/WaitFor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// True when no live process has this id (a zombie that nobody reaped counts as gone).
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The process name stands in brackets and may itself hold spaces or brackets, so the state is
    // looked for after the last one. In "42 (sh) Z 1" that bracket is at 6 and the state at 8.
    const qsizetype close = text.lastIndexOf(')');
    // No bracket means nothing useful could be read, as when the process ends between open and
    // read, and counts as gone.
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// A copy of the worker beside an ffmpeg that never ends, writing its process id to a file first.
class HangingToolWorker {
public:
    HangingToolWorker()
    {
        const QString bin = dir_.filePath(QStringLiteral("bin"));
        EXPECT_TRUE(QDir().mkpath(bin + QStringLiteral("/tools/ffmpeg")));
        program_ = bin + QStringLiteral("/orvane-worker");
        EXPECT_TRUE(QFile::copy(test::workerProgram(), program_));
        const QString tool = bin + QStringLiteral("/tools/ffmpeg/ffmpeg");
        // $$ is the shell's id, and exec keeps it for sleep, so the id on file is that of the
        // process which must die. Appending keeps one line for each try.
        test::writeAll(tool, "#!/bin/sh\necho $$ >> \"" + pidFile().toUtf8() + "\"\nexec sleep 300\n");
        QFile(tool).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        input_ = dir_.filePath(QStringLiteral("stored"));
        test::writeAll(input_, QByteArray(4096, '\x01'));
    }
    QString pidFile() const { return dir_.filePath(QStringLiteral("tool-pids")); }
    QList<qint64> toolPids() const
    {
        QFile file(pidFile());
        QList<qint64> pids;
        // A missing file gives an empty list, which lets a caller poll before the tool has
        // started. The last newline leaves an empty piece, which is skipped: "812\n813\n" gives
        // two ids.
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    pids.push_back(line.trimmed().toLongLong());
        return pids;
    }
    QStringList arguments(const QJsonObject& options) const
    {
        return {QStringLiteral("derive"), QStringLiteral("--kind"), QStringLiteral("video"),
                QStringLiteral("--input"), input_, QStringLiteral("--name"), QStringLiteral("clip.mp4"),
                QStringLiteral("--output"), dir_.filePath(QStringLiteral("out")), QStringLiteral("--options"),
                QString::fromUtf8(QJsonDocument(options).toJson(QJsonDocument::Compact))};
    }
    const QString& program() const { return program_; }

private:
    QTemporaryDir dir_;
    QString program_;
    QString input_;
};

TEST(WorkerBounds, AToolThatNeverEndsIsStoppedInTimeAndTheRunFailsWithAManifest)
{
    struct Case {
        const char* what;
        QJsonObject options;
    };
    // Without a limit the worker would wait minutes for each try.
    const Case cases[] = {
        {"a limit for each tool", {{QStringLiteral("tool_seconds"), 1}}},
        {"the service's time for the whole run", {{QStringLiteral("seconds"), 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HangingToolWorker worker;
        QProcess process;
        process.start(worker.program(), worker.arguments(c.options));
        ASSERT_TRUE(process.waitForFinished(60'000));
        // A video that can't be decoded is still an orderly run: the failure is told in the
        // manifest, not by the exit code.
        EXPECT_EQ(process.exitCode(), 0);
        const QJsonObject manifest = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        EXPECT_EQ(manifest.value("status").toString(), QStringLiteral("failed"));
        EXPECT_EQ(manifest.value("detail").toString(), QStringLiteral("视频无法解码，未生成封面。"));
        const QList<qint64> pids = worker.toolPids();
        ASSERT_EQ(pids.size(), 2) << "two tries";
        for (const qint64 pid : pids)
            EXPECT_TRUE(test::waitFor([&] { return processGone(pid); })) << "tool " << pid << " outlived its limit";
    }
}

TEST(WorkerBounds, AKilledWorkerTakesItsToolAlong)
{
    HangingToolWorker worker;
    QProcess process;
    process.start(worker.program(), worker.arguments({}));
    // The kill must come after the tool has written its id; earlier there would be no process to
    // check and front() would have no element.
    ASSERT_TRUE(test::waitFor([&] { return !worker.toolPids().isEmpty(); })) << "the tool never started";
    // What the service does when the worker's time is up.
    process.kill();
    ASSERT_TRUE(process.waitForFinished(60'000));
    const qint64 tool = worker.toolPids().front();
    EXPECT_TRUE(test::waitFor([&] { return processGone(tool); })) << "the tool outlived its worker";
}

} // namespace
} // namespace orvane

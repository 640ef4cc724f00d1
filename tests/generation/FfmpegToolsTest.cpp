/*
 * Tests how the ffmpeg programs are located, how frame-rate text is parsed and how a child process
 * is run, watched and stopped. The process cases share a fixture: a shell script is written to a
 * temporary folder, runToolProcess starts it with the fixture's control object, and the case then
 * checks the delivered output, the error text or traces left on disk. The first case needs real
 * tools installed beside the test program; the others make their own files.
 */
#include "generation/FfmpegTools.h"

#include "generation/GeneratedFrames.h"
#include "support/ErrorText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace orvane {
namespace {

using test::errorOf;

// Writes an executable shell script at `path` (folders made on the way).
QString writeScript(const QString& path, const QByteArray& body)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body + "\n");
    // Closing flushes the text and drops the write handle before the script runs, because Linux
    // refuses to execute a file that is open for writing.
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

TEST(FfmpegTools, BothToolsAreFoundBesideTheProgram)
{
    const QString folder = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tools/ffmpeg"));
    EXPECT_EQ(ffmpegToolPath(), QFileInfo(folder + QStringLiteral("/ffmpeg")).canonicalFilePath());
    EXPECT_EQ(ffprobeToolPath(), QFileInfo(folder + QStringLiteral("/ffprobe")).canonicalFilePath());
    // The comparisons above would also hold with both tools absent, since canonicalFilePath()
    // gives an empty string for a missing file.
    EXPECT_FALSE(ffmpegToolPath().isEmpty());
    EXPECT_EQ(resolveFfmpegTool(QStringLiteral("ffprobe"), QCoreApplication::applicationDirPath()), ffprobeToolPath());
}

TEST(FfmpegTools, OnlyAnExecutableRegularFileUnderAnAbsoluteBaseCounts)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    // This one path is in turn missing, a script, a script without execute permission, a link and
    // a folder, so the steps depend on their order.
    const QString tool = base.filePath(QStringLiteral("tools/ffmpeg/ffmpeg"));

    EXPECT_EQ(resolveFfmpegTool(QStringLiteral("ffmpeg"), base.path()), QString()) << "missing";

    writeScript(tool, "exit 0");
    EXPECT_EQ(ffmpegToolPath(base.path()), QFileInfo(tool).canonicalFilePath());
    EXPECT_EQ(ffmpegToolPath(QStringLiteral("relative/base")), QString());
    EXPECT_EQ(ffprobeToolPath(base.path()), QString()) << "only the named tool";

    QFile(tool).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(ffmpegToolPath(base.path()), QString()) << "not executable";

    ASSERT_TRUE(QFile::remove(tool));
    // The link's target is itself executable, so the refusal below can come only from the link.
    const QString real = writeScript(base.filePath(QStringLiteral("real-ffmpeg")), "exit 0");
    ASSERT_TRUE(QFile::link(real, tool));
    EXPECT_EQ(ffmpegToolPath(base.path()), QString()) << "a link is refused";

    ASSERT_TRUE(QFile::remove(tool));
    ASSERT_TRUE(QDir().mkpath(tool));
    EXPECT_EQ(ffmpegToolPath(base.path()), QString()) << "a folder is no tool";
}

TEST(FfmpegTools, FrameRatesAreReadOnlyAsPositiveFractions)
{
    // A rate of 0.0 means the text was refused. In "1e308/1e-308" both parts are finite and
    // positive, but the quotient overflows to infinity.
    const struct {
        const char* text;
        double rate;
    } cases[] = {
        {"25/1", 25.0},     {"30000/1001", 30000.0 / 1001.0}, {"0/0", 0.0},    {"25", 0.0},
        {"1/0", 0.0},       {"-25/1", 0.0},                   {"a/b", 0.0},    {"1/2/3", 0.0},
        {"1e308/1e-308", 0.0}, {"", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(parseFrameRate(QString::fromUtf8(c.text)), c.rate) << c.text;
}

TEST(FfmpegTools, RaisedErrorsCarryUtf8)
{
    try {
        raiseRuntimeError(QStringLiteral("视频时间范围异常。"));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("视频时间范围异常。"));
    }
}

// GoogleTest builds a new fixture for each case, so the folder, the cancel flag and the output
// buffer start fresh. Within one case, output_ keeps growing over repeated runs, and script()
// overwrites the same tool.sh.
class ToolRun : public ::testing::Test {
protected:
    QString script(const QByteArray& body) { return writeScript(dir_.filePath(QStringLiteral("tool.sh")), body); }

    // The error text of a run of `body`, collecting its output into `output_`.
    QString runError(const QByteArray& body, const QStringList& arguments = {})
    {
        const QString program = script(body);
        return QString::fromUtf8(errorOf([&] {
            runToolProcess(program, arguments, control_, [this](const QByteArray& chunk) {
                EXPECT_FALSE(chunk.isEmpty());
                output_ += chunk;
            });
        }));
    }

    QTemporaryDir dir_;
    GenerationControl control_;
    QByteArray output_;
};

TEST_F(ToolRun, AnyTextOnStandardErrorFailsEvenWithExitCodeZero)
{
    // The reported text is trimmed. A bad exit code or a kill with nothing on standard error gives
    // the bare prefix, while blank text on standard error counts as none and the run succeeds.
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {"echo '  Invalid data found  ' >&2; exit 0", "视频解析／解码失败：Invalid data found"},
        {"echo '坏帧' >&2; exit 0", "视频解析／解码失败：坏帧"},
        {"exit 3", "视频解析／解码失败："},
        {"kill -9 $$", "视频解析／解码失败："},
        {"echo ' ' >&2; printf out; exit 0", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runError(c.body), QString::fromUtf8(c.error)) << c.body;
}

TEST_F(ToolRun, DeliversAllOutputInOrderAndPassesArgumentsUnchanged)
{
    // The arguments echoed back, then far more than one pipe buffer of numbered lines.
    const QString error = runError("for a in \"$@\"; do printf '%s\\n' \"$a\"; done; seq 1 200000",
                                   {QStringLiteral("a b"), QStringLiteral("$HOME"), QStringLiteral("x;y")});
    ASSERT_EQ(error, QString());
    // "a b" stays one argument and $HOME is not expanded, so no shell reads the arguments on the
    // way. The numbers add 1,288,895 bytes: 1,088,895 digits and 200,000 newlines.
    QByteArray expected = "a b\n$HOME\nx;y\n";
    for (int i = 1; i <= 200000; ++i)
        expected += QByteArray::number(i) + '\n';
    EXPECT_EQ(output_, expected);
}

TEST_F(ToolRun, StdinIsClosedSoAToolWaitingForInputEnds)
{
    // cat reads until end of input, so with an open stdin it would block and "done" would not be
    // printed.
    EXPECT_EQ(runError("cat; echo done"), QString());
    EXPECT_EQ(output_, QByteArray("done\n"));
}

TEST_F(ToolRun, CancelStopsBeforeTheStartAndDuringTheRun)
{
    control_.cancelled = true;
    const QString marker = dir_.filePath(QStringLiteral("started"));
    EXPECT_EQ(runError("touch '" + marker.toUtf8() + "'"), QStringLiteral("已取消"));
    EXPECT_FALSE(QFile::exists(marker)) << "nothing may start once cancelled";

    control_.cancelled = false;
    // The loop has no end of its own, and the flag is set from the output callback, so the cancel
    // surely arrives while the child is running.
    const QString program = script("while :; do echo tick; sleep 0.01; done");
    const std::string error = errorOf([&] {
        runToolProcess(program, {}, control_, [this](const QByteArray&) { control_.cancelled = true; });
    });
    EXPECT_EQ(QString::fromUtf8(error), QStringLiteral("已取消"));
}

TEST_F(ToolRun, ConsumerExceptionsLeaveUnchangedAfterTheChildIsStopped)
{
    const QString pidFile = dir_.filePath(QStringLiteral("pid"));
    // The pid is written before the first tick, so the file is complete by the time the consumer
    // throws.
    const QString program = script("echo $$ > '" + pidFile.toUtf8() + "'; while :; do echo tick; sleep 0.01; done");
    EXPECT_THROW(runToolProcess(program, {}, control_, [](const QByteArray&) { throw std::out_of_range("consumer"); }),
                 std::out_of_range);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A killed child keeps its /proc entry until its parent has waited for it, so this checks that
    // it was reaped as well as stopped.
    const QString procEntry = QStringLiteral("/proc/%1").arg(QString::fromUtf8(file.readAll().trimmed()));
    EXPECT_FALSE(QFileInfo::exists(procEntry)) << "the child was left running";
}

TEST_F(ToolRun, AProgramThatCannotStartIsReported)
{
    const QString error = QString::fromUtf8(errorOf([&] {
        runToolProcess(dir_.filePath(QStringLiteral("missing")), {}, control_, [](const QByteArray&) {});
    }));
    // Just the fixed first line is compared; whatever follows the line break is left open.
    EXPECT_TRUE(error.startsWith(QStringLiteral("内置视频组件启动失败，请重新安装完整Orvane。\n"))) << error.toStdString();
}

} // namespace
} // namespace orvane

#include "app/TerminationSignalQuit.h"
#include "output/RecordingEncoder.h"
#include "output/RecordingLeftovers.h"
#include "output/RecordingMedia.h"
#include "storage/ProjectFile.h"
#include "support/PrivateDisplay.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "support/cloud/TestCloudService.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <iostream>
#include <optional>

namespace orvane {
namespace {

constexpr int kStartTimeoutMs = 30'000;
constexpr int kExitTimeoutMs = 15'000;
const QString kTraceTag = QStringLiteral("ORVANE_PERFORMANCE ");

// The real program in a process of its own, with private settings and data folders. It runs on
// the X server when there is one and on the offscreen platform otherwise.
class Program {
public:
    // `wrapper` (a command and its arguments) runs the program in its place when given;
    // `cloudService` is the service address in its settings when given; `prepare` is handed the
    // program's data folder (XDG_DATA_HOME) before it starts.
    explicit Program(bool trace, const QStringList& arguments = {}, const QString& platform = {},
                     const QStringList& wrapper = {}, const QString& cloudService = {},
                     const std::function<void(const QString& dataHome)>& prepare = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("ORVANE_PERFORMANCE_TRACE"));
        // The program settles its allocator's tunables itself; a developer's own must not decide.
        environment.remove(QStringLiteral("GLIBC_TUNABLES"));
        if (trace)
            environment.insert(QStringLiteral("ORVANE_PERFORMANCE_TRACE"), QStringLiteral("0")); // presence counts
        if (!platform.isEmpty()) {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
            environment.remove(QStringLiteral("DISPLAY")); // offscreen would reach GL through an X server
        } else if (environment.value(QStringLiteral("DISPLAY")).isEmpty())
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else
            environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = home_.filePath(QString::fromLatin1(name));
            QDir().mkpath(path);
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            environment.insert(QString::fromLatin1(name), path);
        }
        if (!cloudService.isEmpty()) {
            QDir().mkpath(home_.filePath(QStringLiteral("XDG_CONFIG_HOME/Orvane")));
            QFile settings(home_.filePath(QStringLiteral("XDG_CONFIG_HOME/Orvane/Orvane.conf")));
            if (settings.open(QIODevice::WriteOnly))
                settings.write("[cloud]\nserviceUrl=" + cloudService.toUtf8() + "\n");
        }
        if (prepare)
            prepare(home_.filePath(QStringLiteral("XDG_DATA_HOME")));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        if (wrapper.isEmpty())
            process_.start(QStringLiteral(ORVANE_EXECUTABLE), arguments);
        else
            process_.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral(ORVANE_EXECUTABLE)} + arguments);
    }
    ~Program()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kExitTimeoutMs);
        }
    }

    bool started() { return process_.waitForStarted(kStartTimeoutMs); }
    qint64 pid() const { return process_.processId(); }

    // Reads output until `text` has appeared or the time is up.
    bool waitForOutput(const QString& text, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!output_.contains(text) && clock.elapsed() < timeoutMs && process_.state() == QProcess::Running) {
            process_.waitForReadyRead(100);
            output_ += QString::fromUtf8(process_.readAll());
        }
        return output_.contains(text);
    }

    // Asks the program to end (SIGTERM) and returns its exit code, or nothing when it did not end cleanly.
    // How it ended is added to the output, which a failure prints.
    std::optional<int> terminate()
    {
        if (process_.state() == QProcess::NotRunning) {
            output_ += QString::fromUtf8(process_.readAll());
            output_ += QStringLiteral("\n[test] had already ended (exit code %1) before SIGTERM\n").arg(process_.exitCode());
            return std::nullopt;
        }
        QElapsedTimer clock;
        clock.start();
        process_.terminate();
        if (!process_.waitForFinished(kExitTimeoutMs)) {
            output_ += QStringLiteral("\n[test] still running %1 ms after SIGTERM\n").arg(clock.elapsed());
            return std::nullopt;
        }
        output_ += QString::fromUtf8(process_.readAll());
        if (process_.exitStatus() != QProcess::NormalExit) {
            output_ += QStringLiteral("\n[test] ended by a signal %1 ms after SIGTERM\n").arg(clock.elapsed());
            return std::nullopt;
        }
        return process_.exitCode();
    }

    // Sends SIGTERM; how long the program took to end, or nothing when it still runs after `timeoutMs`.
    std::optional<qint64> terminateWithin(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        process_.terminate();
        if (!process_.waitForFinished(timeoutMs))
            return std::nullopt;
        return clock.elapsed();
    }

    // Waits for the program to end by itself; its exit code, or nothing when it did not.
    std::optional<int> exitCode(int timeoutMs)
    {
        if (!process_.waitForFinished(timeoutMs))
            return std::nullopt;
        output_ += QString::fromUtf8(process_.readAll());
        if (process_.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return process_.exitCode();
    }

    QStringList traceLines() const
    {
        QStringList lines;
        for (const QString& line : output_.split(u'\n'))
            if (line.startsWith(kTraceTag))
                lines << line.mid(kTraceTag.size()).trimmed();
        return lines;
    }
    const QString& output() const { return output_; }
    // Its settings file (XDG_CONFIG_HOME).
    QString settingsFile() const { return home_.filePath(QStringLiteral("XDG_CONFIG_HOME/Orvane/Orvane.conf")); }

private:
    QTemporaryDir home_;
    QProcess process_;
    QString output_;
};

TEST(OrvaneExecutable, TracesBothStartupStagesAndEndsCleanlyOnTerminate)
{
    Program program(true);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForOutput(QStringLiteral("\"main_window_visible\""), kStartTimeoutMs)) << program.output().toStdString();
    EXPECT_EQ(program.terminate(), std::optional<int>(0)) << program.output().toStdString();

    // The cloud requests of the start (presence) trace lines of their own, on loopback only.
    QStringList lines;
    for (const QString& line : program.traceLines()) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        if (record.value(QStringLiteral("stage")).toString() == QLatin1String("network"))
            EXPECT_EQ(record.value(QStringLiteral("host")).toString(), QStringLiteral("127.0.0.1")) << line.toStdString();
        else
            lines << line;
    }
    // main's two stages open and close the start; the stages of building the window come between
    // them in their order, and the work handed to other threads reports at its own pace.
    const QStringList inOrder{QStringLiteral("application_ready"),
                              QStringLiteral("style_sheet_applied"),
                              QStringLiteral("translations_loaded"),
                              QStringLiteral("cloud_client_ready"),
                              QStringLiteral("workbench_translations_loaded"),
                              QStringLiteral("workbench_style_sheet_applied"),
                              QStringLiteral("workbench_icons_painted"),
                              QStringLiteral("workbench_panels_built"),
                              QStringLiteral("workbench_ready"),
                              QStringLiteral("main_window_visible")};
    // The encoder probe's answer and the animation editor are taken and built when first needed.
    const QStringList elsewhere{QStringLiteral("fonts_loaded"), QStringLiteral("canvas_opengl_loaded"),
                                QStringLiteral("canvas_opengl_ready"), QStringLiteral("video_encoder_probe_done"),
                                QStringLiteral("animation_editor_built")};
    const QRegularExpression compact(QStringLiteral(R"(^\{"stage":"[a-z_]+","total_ms":\d+\}$)"));
    QStringList ordered;
    double previous = 0.0;
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        EXPECT_TRUE(compact.match(line).hasMatch());
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString stage = record.value(QStringLiteral("stage")).toString();
        if (elsewhere.contains(stage)) {
            EXPECT_FALSE(ordered.isEmpty()) << "before application_ready";
            continue;
        }
        ordered << stage;
        const double total = record.value(QStringLiteral("total_ms")).toDouble(-1.0);
        EXPECT_GE(total, previous);
        previous = total;
    }
    EXPECT_EQ(ordered, inOrder) << program.output().toStdString();
}

// The program starts itself once more with glibc's allocator asking for huge pages, where the
// kernel gives them only on request; the restart keeps the process, so whoever started it still
// holds it.
TEST(OrvaneExecutable, RunsWithTheAllocatorAskingForHugePages)
{
    QFile mode(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
    if (!mode.open(QIODevice::ReadOnly) || !mode.readAll().contains("[madvise]"))
        GTEST_SKIP() << "the kernel gives huge pages to all or none here";
    Program program(true);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForOutput(QStringLiteral("\"main_window_visible\""), kStartTimeoutMs))
        << program.output().toStdString();
    QFile environ(QStringLiteral("/proc/%1/environ").arg(program.pid()));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    QByteArray tunables;
    for (const QByteArray& entry : environ.readAll().split('\0'))
        if (entry.startsWith("GLIBC_TUNABLES="))
            tunables = entry.mid(15);
    EXPECT_TRUE(tunables.split(':').contains("glibc.malloc.hugetlb=1")) << tunables.toStdString();
    // Still named as the program in process lists.
    QFile name(QStringLiteral("/proc/%1/comm").arg(program.pid()));
    ASSERT_TRUE(name.open(QIODevice::ReadOnly));
    EXPECT_EQ(name.readAll().trimmed(), QFileInfo(QStringLiteral(ORVANE_EXECUTABLE)).fileName().left(15).toUtf8());
    EXPECT_EQ(program.terminate(), std::optional<int>(0)) << program.output().toStdString();
}

TEST(OrvaneExecutable, WritesNoTraceWithoutTheVariable)
{
    Program program(false);
    ASSERT_TRUE(program.started());
    // Nothing announces the window without the trace; give start-up time to pass.
    program.waitForOutput(kTraceTag, 3000);
    program.terminate();
    EXPECT_TRUE(program.traceLines().isEmpty()) << program.output().toStdString();
}

TEST(OrvaneExecutable, SelfCheckPassesAndExitsWithZero)
{
    Program program(false, {QStringLiteral("--smoke-test")});
    ASSERT_TRUE(program.started());
    const std::optional<int> code = program.exitCode(kStartTimeoutMs);
    ASSERT_TRUE(code.has_value()) << program.output().toStdString();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(program.output().contains(QStringLiteral("PASS."))) << program.output().toStdString();
}

TEST(OrvaneExecutable, WithoutOpenGLTheProgramStopsWithItsMessage)
{
    // The offscreen platform has no OpenGL at all: the canvas cannot draw, and the program must
    // say so and fail instead of crashing.
    Program program(false, {QStringLiteral("--smoke-test")}, QStringLiteral("offscreen"));
    ASSERT_TRUE(program.started());
    const std::optional<int> code = program.exitCode(kStartTimeoutMs);
    ASSERT_TRUE(code.has_value()) << "ended by a signal: " << program.output().toStdString();
    EXPECT_EQ(*code, 1);
    EXPECT_TRUE(program.output().contains(QStringLiteral("Orvane requires a working OpenGL 3.3 Core context.")))
        << program.output().toStdString();
}

// A recording whose program died is finished at the next start of the program: its MP4 takes the
// place of the temporary files.
TEST(OrvaneExecutable, FinishesTheRecordingTheLastRunLeftBehind)
{
    QTemporaryDir recordings;
    const QString output = recordings.filePath(QStringLiteral("录屏_left.mp4"));
    Program program(false, {}, {}, {}, {}, [&](const QString& dataHome) {
        // What a program that died 2 s into a recording with sound leaves.
        RecordingEncoder encoder(QString(), dataHome + QStringLiteral("/Orvane/Orvane/recordings-in-progress"));
        ASSERT_NO_FATAL_FAILURE(test::recordUntilOnDisk(encoder, output, 75, 3.0, 50));
    });
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(test::waitFor(
        [&] { return QDir(recordings.path()).entryList(QDir::Files) == QStringList{QStringLiteral("录屏_left.mp4")}; },
        120'000))
        << QDir(recordings.path()).entryList(QDir::Files).join(u' ').toStdString() << program.output().toStdString();
    EXPECT_EQ(program.terminate(), std::optional<int>(0)) << program.output().toStdString();
    const test::ProbedRecording probed = test::probeRecording(output);
    EXPECT_EQ(probed.videoStreams, 1);
    EXPECT_EQ(probed.audioStreams, 1);
    EXPECT_GE(probed.frames, 50);
}

// A plain file where the program keeps its recovery copies: the program cannot keep copies there,
// and leaves the file as it found it, its mode too.
TEST(OrvaneExecutable, LeavesAFileInThePlaceOfItsRecoveryFolderAsItWas)
{
    const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    QString inTheWay;
    Program program(true, {}, {}, {}, {}, [&](const QString& dataHome) {
        inTheWay = dataHome + QStringLiteral("/Orvane/Orvane/recovery");
        QDir().mkpath(QFileInfo(inTheWay).path());
        QFile file(inTheWay);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("notes");
        file.close();
        ASSERT_TRUE(QFile::setPermissions(inTheWay, mode));
    });
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForOutput(QStringLiteral("\"main_window_visible\""), kStartTimeoutMs))
        << program.output().toStdString();
    EXPECT_EQ(program.terminate(), std::optional<int>(0)) << program.output().toStdString();
    const QFileInfo after(inTheWay);
    EXPECT_TRUE(after.isFile());
    EXPECT_EQ(QString::number(static_cast<int>(after.permissions() & ~QFileDevice::Permissions(0x0f00)), 16),
              QString::number(static_cast<int>(mode), 16));
    QFile kept(inTheWay);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("notes"));
}

TEST(OrvaneExecutable, EndsCleanlyWhileItsCloudRequestsAreHeld)
{
    // Every answer of the service waits, so the start's requests are still running on the
    // program's workers when it is asked to end. The signal comes once the window is up: before
    // its event loop runs, a start slowed past the grace by a busy machine ends by the signal.
    test::TestCloudService service;
    ASSERT_TRUE(service.isListening()) << service.errorString().toStdString();
    service.addFault(test::CloudFault::on({}, QStringLiteral("/api/v1/*")).heldAs(QStringLiteral("start")).times(-1));
    Program program(true, {}, {}, {}, service.baseAddress());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(service.waitForHeld(QStringLiteral("start"), 1, kStartTimeoutMs)) << program.output().toStdString();
    ASSERT_TRUE(program.waitForOutput(QStringLiteral("\"main_window_visible\""), kStartTimeoutMs))
        << program.output().toStdString();
    EXPECT_EQ(program.terminate(), std::optional<int>(0)) << program.output().toStdString();
    service.release(QStringLiteral("start"));
}

// A display that stopped answering (a dropped remote session) must not keep the program from
// ending: the window's teardown waits on it, and SIGTERM still ends the program.
TEST(OrvaneExecutable, EndsOnSigtermWhileItsDisplayIsStopped)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        GTEST_SKIP() << "Xvfb is not installed";
    test::PrivateDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << "the private X server did not start";
    std::optional<Program> running;
    display.whileCurrent([&] { running.emplace(true); });
    Program& program = *running;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForOutput(QStringLiteral("\"main_window_visible\""), kStartTimeoutMs))
        << program.output().toStdString();
    display.stop();
    // Far beyond the 10 s the program allows itself, for a busy machine; the time is reported.
    const std::optional<qint64> took = program.terminateWithin(TerminationSignalQuit::kGraceMs + 15'000);
    ASSERT_TRUE(took.has_value()) << "SIGTERM did not end the program";
    ::testing::Test::RecordProperty("sigterm_with_display_stopped_ms", static_cast<int>(*took));
    std::cout << "SIGTERM with the display stopped ended the program after " << *took << " ms\n";
}

// The window names on a display, as xwininfo lists them.
QString windowNames(const QString& display)
{
    QProcess tree;
    tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display, QStringLiteral("-root"),
                                            QStringLiteral("-tree")});
    tree.waitForFinished(kExitTimeoutMs);
    return QString::fromUtf8(tree.readAllStandardOutput());
}

// "orvane FILE" as a file manager starts it, on a display of its own: the project opens (the open
// command then remembers its folder), and a file it cannot open gets the open command's message
// while the program goes on.
TEST(OrvaneExecutable, OpensTheProjectFileItsCommandLineNames)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
        GTEST_SKIP() << "Xvfb or xwininfo (x11-utils) is not installed";
    test::PrivateDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << "the private X server did not start";
    QTemporaryDir projects;
    const QString folder = projects.filePath(QStringLiteral("shows"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/show.vdx");
    const ProjectSaveResult saved = saveProjectFile(path, test::documentWith({test::line(1, 1, 4)}), {});
    ASSERT_TRUE(saved.ok) << saved.error.toStdString();

    {
        std::optional<Program> running;
        display.whileCurrent([&] { running.emplace(false, QStringList{path}); });
        ASSERT_TRUE(running->started());
        const auto remembered = [&] {
            QFile settings(running->settingsFile());
            return settings.open(QIODevice::ReadOnly) && settings.readAll().contains(folder.toUtf8());
        };
        EXPECT_TRUE(test::waitFor(remembered, kStartTimeoutMs)) << running->output().toStdString();
        EXPECT_FALSE(windowNames(display.name()).contains(QStringLiteral("打开失败")));
        EXPECT_EQ(running->terminate(), std::optional<int>(0)) << running->output().toStdString();
    }
    {
        std::optional<Program> running;
        const QString missing = folder + QStringLiteral("/missing.vdx");
        display.whileCurrent([&] { running.emplace(false, QStringList{missing}); });
        ASSERT_TRUE(running->started());
        EXPECT_TRUE(test::waitFor([&] { return windowNames(display.name()).contains(QStringLiteral("打开失败")); },
                                  kStartTimeoutMs))
            << windowNames(display.name()).toStdString() << running->output().toStdString();
        // SIGTERM while the message is shown ends the program, as at any other moment.
        EXPECT_EQ(running->terminate(), std::optional<int>(0)) << running->output().toStdString();
        QFile settings(running->settingsFile());
        EXPECT_FALSE(settings.open(QIODevice::ReadOnly) && settings.readAll().contains("lastProjectDirectory"));
    }
}

// The addresses of the connect calls in a strace log that are neither loopback nor local sockets.
QStringList outsideConnects(const QString& log)
{
    static const QRegularExpression call(QStringLiteral(R"re(connect\(\d+, \{(sa_family=[^}]*)\})re"));
    static const QRegularExpression loopback4(QStringLiteral(R"re(sa_family=AF_INET, .*inet_addr\("127\.)re"));
    static const QRegularExpression loopback6(
        QStringLiteral(R"re(sa_family=AF_INET6, .*inet_pton\(AF_INET6, "(::1|::ffff:127\.[0-9.]+)")re"));
    QStringList outside;
    for (const QRegularExpressionMatch& match : call.globalMatch(log)) {
        const QString address = match.captured(1);
        const bool local = address.startsWith(QLatin1String("sa_family=AF_UNIX"))
            || address.startsWith(QLatin1String("sa_family=AF_NETLINK"))
            || address.startsWith(QLatin1String("sa_family=AF_UNSPEC")) || loopback4.match(address).hasMatch()
            || loopback6.match(address).hasMatch();
        if (!local)
            outside << address;
    }
    return outside;
}

TEST(OrvaneExecutable, AFreshStartContactsOnlyThisMachine)
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        GTEST_SKIP() << "strace is not installed";
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    int connects = 0; // of the normal start, to the loopback cloud service
    // The self-check, and a normal start left running for 10 s (long enough for the presence
    // report, the announcement fetch and the silent update check), each with fresh settings.
    const QStringList runs[] = {{QStringLiteral("--smoke-test")}, {}};
    for (const QStringList& arguments : runs) {
        const QString log = logs.filePath(arguments.isEmpty() ? QStringLiteral("start") : QStringLiteral("smoke"));
        QStringList wrapper{QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-e"),
                            QStringLiteral("trace=connect"), QStringLiteral("-o"), log};
        if (arguments.isEmpty())
            wrapper << QStringLiteral("timeout") << QStringLiteral("-s") << QStringLiteral("TERM") << QStringLiteral("10");
        Program program(false, arguments, {}, wrapper);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.exitCode(kStartTimeoutMs + 15'000).has_value()) << program.output().toStdString();
        QFile file(log);
        const QString trace = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        // Containers often forbid ptrace: strace then says so (on its error output or in the log)
        // and traces nothing.
        const QString said = trace + program.output();
        if (!trace.contains(QLatin1String("connect("))
            && (said.contains(QLatin1String("Operation not permitted")) || said.contains(QLatin1String("ptrace"))))
            GTEST_SKIP() << "tracing is not permitted here: " << said.toStdString();
        ASSERT_TRUE(file.exists()) << program.output().toStdString();
        EXPECT_EQ(outsideConnects(trace), QStringList()) << arguments.join(' ').toStdString();
        if (arguments.isEmpty())
            connects = static_cast<int>(trace.count(QLatin1String("inet_addr(\"127.")));
    }
    // The normal start did reach for the (loopback) cloud service.
    EXPECT_GT(connects, 0);
}

TEST(OrvaneExecutable, TheConnectFilterKnowsLocalFromOutside)
{
    const QString log = QStringLiteral(
        "1 connect(3, {sa_family=AF_UNIX, sun_path=@\"/tmp/.X11-unix/X1\"}, 22) = 0\n"
        "1 connect(11, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = -1\n"
        "1 connect(12, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), "
        "inet_pton(AF_INET6, \"::1\", &sin6_addr), sin6_scope_id=0}, 28) = -1\n"
        "2 connect(13, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr(\"10.1.2.3\")}, 16) = -1\n"
        "2 connect(14, {sa_family=AF_INET6, sin6_port=htons(53), sin6_flowinfo=htonl(0), "
        "inet_pton(AF_INET6, \"2001:db8::1\", &sin6_addr), sin6_scope_id=0}, 28) = -1\n");
    const QStringList outside = outsideConnects(log);
    ASSERT_EQ(outside.size(), 2);
    EXPECT_TRUE(outside[0].contains(QLatin1String("10.1.2.3")));
    EXPECT_TRUE(outside[1].contains(QLatin1String("2001:db8::1")));
}

} // namespace
} // namespace orvane

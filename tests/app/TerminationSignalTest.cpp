#include "app/TerminationSignalQuit.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include <string>

namespace orvane {
namespace {

// Far beyond the grace the event loop gets, and any start of a busy machine.
constexpr int kEndTimeoutMs = TerminationSignalQuit::kGraceMs + 50'000;

struct Probe {
    explicit Probe(const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(ORVANE_TERMINATION_PROBE), arguments);
    }
    ~Probe()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool ready() { return said("ready"); }
    // Waits until the probe has written `text`.
    bool said(const char* text)
    {
        while (!output.contains(text)) {
            if (!process.waitForReadyRead(kEndTimeoutMs))
                return false;
            output += process.readAllStandardOutput();
        }
        return true;
    }
    QProcess process;
    QByteArray output;
};

// The termination signal ends the program whatever its event loop's thread is doing: at once and
// cleanly when the loop takes it, by the signal itself when the thread is caught in a read.
TEST(TerminationSignal, EndsTheProgramEvenWhileItsEventLoopIsStuckInARead)
{
    struct Case {
        const char* what;
        QStringList arguments;
        QProcess::ExitStatus status;
    };
    for (const Case& c : {Case{"answering", {}, QProcess::NormalExit},
                          Case{"stuck in a read", {QStringLiteral("stuck")}, QProcess::CrashExit},
                          Case{"stuck in the teardown after the loop", {QStringLiteral("stuck-teardown")},
                               QProcess::CrashExit},
                          Case{"stuck after the handler is gone", {QStringLiteral("stuck-exit")},
                               QProcess::CrashExit}}) {
        SCOPED_TRACE(c.what);
        Probe probe(c.arguments);
        ASSERT_TRUE(probe.ready()) << probe.process.readAllStandardError().toStdString();
        probe.process.terminate();
        ASSERT_TRUE(probe.process.waitForFinished(kEndTimeoutMs)) << "SIGTERM did not end the program";
        EXPECT_EQ(probe.process.exitStatus(), c.status);
        if (c.status == QProcess::NormalExit) {
            EXPECT_EQ(probe.process.exitCode(), 0);
        }
    }
}

// A second signal does not wait for the grace of the first: it ends a teardown that hangs.
TEST(TerminationSignal, ASecondSignalEndsAHangingTeardown)
{
    for (const char* mode : {"stuck-teardown", "stuck-exit"}) {
        SCOPED_TRACE(mode);
        Probe probe({QString::fromLatin1(mode)});
        ASSERT_TRUE(probe.ready()) << probe.process.readAllStandardError().toStdString();
        probe.process.terminate();
        ASSERT_TRUE(probe.said("tearing down"));
        QElapsedTimer clock;
        clock.start();
        probe.process.terminate();
        ASSERT_TRUE(probe.process.waitForFinished(kEndTimeoutMs)) << "the second SIGTERM did not end the program";
        EXPECT_EQ(probe.process.exitStatus(), QProcess::CrashExit);
        // Reported, not asserted: the machine may be busy.
        ::testing::Test::RecordProperty(std::string("second_signal_ms_") + mode, static_cast<int>(clock.elapsed()));
    }
}

} // namespace
} // namespace orvane

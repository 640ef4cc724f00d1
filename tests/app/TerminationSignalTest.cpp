#include "app/TerminationSignalQuit.h"

#include <gtest/gtest.h>

#include <QProcess>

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
    bool ready()
    {
        while (!process.readAllStandardOutput().contains("ready")) {
            if (!process.waitForReadyRead(kEndTimeoutMs))
                return false;
        }
        return true;
    }
    QProcess process;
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
                          Case{"stuck in a read", {QStringLiteral("stuck")}, QProcess::CrashExit}}) {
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

} // namespace
} // namespace orvane

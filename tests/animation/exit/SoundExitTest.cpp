#include "../SoundTestMedia.h"
#include "output/sound/SoundServer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The program ends while a layer sounds and the sound server stops answering (SIGSTOP) at a
// different moment around the end in each run: from well before it to after it. Every run ends
// on its own, soon, with code 0, and without libpulse's abort.
TEST(SoundExit, TheProgramEndsWhateverMomentTheSoundServerStops)
{
    constexpr int kRuns = 20;
    constexpr int kQuitMs = 1'500;      // after the layer is heard
    constexpr int kSoundingMs = 30'000; // for the layer to be heard, on a busy machine
    constexpr int kEndBoundMs = 15'000; // after the quit
    test::HangGuard hang("the sound exits", kRuns * (kSoundingMs + kQuitMs + kEndBoundMs) / 1000 + 120);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    const auto resume = qScopeGuard([&server] { server.resume(); });
    QTemporaryDir folder;
    const QString tone = test::makeFloatWave(QDir(folder.path()), QStringLiteral("tone.wav"),
                                             QStringLiteral("0.3*sin(2*PI*440*t)"), QStringLiteral("0"), 30.0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(server.address()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    for (int run = 0; run < kRuns; ++run) {
        // A client that ends while the server is stopped can make the stock daemon abort once it
        // goes on (an assertion in its memory pool): the next run gets a server started anew.
        if (server.run(QStringLiteral("pactl"), {QStringLiteral("info")}).isEmpty()) {
            server.restart();
            ASSERT_TRUE(server.isRunning()) << server.failure().toStdString();
        }
        // From 1.5 s before the quit to 0.4 s after it.
        const int stopAtMs = run * 100;
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.start(QStringLiteral(ORVANE_SOUND_EXIT_PROBE), {tone, QString::number(kQuitMs)});
        ASSERT_TRUE(probe.waitForStarted(5'000));
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        while (!output.contains("sounding") && clock.elapsed() < kSoundingMs && probe.state() == QProcess::Running) {
            probe.waitForReadyRead(200);
            output += probe.readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("sounding"))
            << "run " << run << ": the layer was not heard; stderr: " << probe.readAllStandardError().toStdString();
        clock.start();
        QThread::msleep(static_cast<unsigned long>(stopAtMs));
        server.silence({"the daemon stopped", true});
        const bool ended = probe.waitForFinished(kQuitMs - stopAtMs + kEndBoundMs);
        const qint64 tookMs = clock.elapsed();
        server.resume();
        if (!ended) {
            probe.kill();
            probe.waitForFinished();
        }
        const QByteArray errors = probe.readAllStandardError();
        SCOPED_TRACE("stopped " + std::to_string(stopAtMs) + " ms after the layer was heard; ended after "
                     + std::to_string(tookMs)
                     + " ms; stderr: " + errors.toStdString());
        EXPECT_TRUE(ended);
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.exitCode(), 0);
        EXPECT_FALSE(errors.contains("Assertion")) << "libpulse aborted";
        // The server takes back what the stopped run left before the next one starts.
        QThread::msleep(200);
    }
}

} // namespace
} // namespace orvane

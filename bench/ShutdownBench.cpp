// The program's orderly end on SIGTERM, from the signal to the end of the process, beside the same
// program killed (SIGKILL) right after its first frame: what the kernel alone takes to end it, the
// anchor. Two states are asked to end: right after the first frame, and while the program takes
// in the recording its last run left behind (the media import's ffprobe and ffmpeg running on
// its workers), the state in which a busy machine once took it past its 10 s grace. Each iteration
// starts all three with fresh HOME and XDG folders. Run under the X server the program is meant
// for, quiet and with busy loops beside it, for example
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/orvane_bench_shutdown
// Figures (medians, ms): Time and "term_first_frame_ms" from SIGTERM after the first frame to the
// exit; "term_importing_ms" the same while the recording is taken in; "kill_ms" the anchor;
// "first_frame_ratio" and "importing_ratio" the medians of the per-iteration ratios to the anchor;
// "children_at_signal" how many tools the importing program ran when it got the signal (mean; it
// is signalled once one runs, or after 20 s). The benchmark's own process runs offscreen.
// ORVANE_BENCH_PROGRAM names another build of the program to measure.

#include "ProgramRuns.h"
#include "output/RecordingEncoder.h"
#include "output/RecordingLeftovers.h"
#include "support/ChildProcesses.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using namespace orvane::bench;

constexpr int kStartTimeoutMs = 60'000;
constexpr int kEndTimeoutMs = 30'000;

QString programPath()
{
    return qEnvironmentVariableIsSet("ORVANE_BENCH_PROGRAM") ? qEnvironmentVariable("ORVANE_BENCH_PROGRAM")
                                                              : QStringLiteral(ORVANE_PROGRAM);
}

class Run {
public:
    // Starts the program in a fresh home; `prepare` is handed its data folder first.
    explicit Run(const std::function<void(const QString& dataHome)>& prepare = {})
    {
        if (!home_.isValid() || !makeRuntimeFolder(home_.path()))
            throw std::runtime_error("no temporary home");
        if (prepare)
            prepare(home_.path() + QStringLiteral("/data"));
        process_.setProcessEnvironment(freshEnvironment(home_.path()));
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.start(programPath(), {});
        if (!process_.waitForStarted(kStartTimeoutMs))
            throw std::runtime_error("cannot start the program");
    }
    ~Run()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kEndTimeoutMs);
        }
    }

    void waitForFirstFrame()
    {
        QByteArray seen;
        for (;;) {
            if (!process_.canReadLine() && !process_.waitForReadyRead(kStartTimeoutMs))
                throw std::runtime_error("no first frame, only:\n" + (seen + process_.readAll()).right(2000).toStdString());
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine();
                seen += line;
                if (visibleMs(line) >= 0)
                    return;
            }
        }
    }

    // Sends `signal` and returns the milliseconds until the process has ended.
    double endWith(int signal)
    {
        QElapsedTimer clock;
        clock.start();
        ::kill(static_cast<pid_t>(process_.processId()), signal);
        if (!process_.waitForFinished(kEndTimeoutMs))
            throw std::runtime_error("the program did not end");
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (signal == SIGTERM && (process_.exitStatus() != QProcess::NormalExit || process_.exitCode() != 0))
            throw std::runtime_error("the program did not end cleanly on SIGTERM: "
                                     + process_.readAll().right(2000).toStdString());
        return ms;
    }

    qint64 pid() const { return process_.processId(); }

private:
    QTemporaryDir home_;
    QProcess process_;
};

// A run whose last start left a recording with sound behind, 3 s of it: the program finishes it
// and then takes it in, and is asked to end once the recording is in place.
double endWhileImporting(int& children)
{
    QTemporaryDir recordings;
    const QString output = recordings.filePath(QStringLiteral("left.mp4"));
    Run run([&](const QString& dataHome) {
        orvane::RecordingEncoder encoder(QString(), dataHome + QStringLiteral("/Orvane/Orvane/recordings-in-progress"));
        orvane::test::recordUntilOnDisk(encoder, output, 75, 3.0, 50);
    });
    if (!orvane::test::waitFor([&] { return QDir(recordings.path()).entryList(QDir::Files) == QStringList{QStringLiteral("left.mp4")}; },
                               120'000))
        throw std::runtime_error("the recording was not finished");
    // The import runs its tools one after the other: the signal comes while one of them runs.
    orvane::test::waitFor([&] { return !orvane::test::runningChildren(run.pid()).empty(); }, 20'000);
    children = static_cast<int>(orvane::test::runningChildren(run.pid()).size());
    return run.endWith(SIGTERM);
}

double endAfterFirstFrame(int signal)
{
    Run run;
    run.waitForFirstFrame();
    return run.endWith(signal);
}

void BM_EndOnSigterm(benchmark::State& state)
{
    std::vector<double> afterFirstFrame, importing, killed, firstRatios, importingRatios;
    double children = 0;
    int turn = 0;
    try {
        for (auto _ : state) {
            double term = 0, busy = 0, kill = 0;
            int running = 0;
            // A rotating order, so that none always runs first.
            for (int step = 0; step < 3; ++step) {
                switch ((turn + step) % 3) {
                case 0: term = endAfterFirstFrame(SIGTERM); break;
                case 1: busy = endWhileImporting(running); break;
                default: kill = endAfterFirstFrame(SIGKILL); break;
                }
            }
            ++turn;
            state.SetIterationTime(term / 1e3);
            afterFirstFrame.push_back(term);
            importing.push_back(busy);
            killed.push_back(kill);
            firstRatios.push_back(term / kill);
            importingRatios.push_back(busy / kill);
            children += running;
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    state.counters["term_first_frame_ms"] = median(afterFirstFrame);
    state.counters["term_importing_ms"] = median(importing);
    state.counters["kill_ms"] = median(killed);
    state.counters["first_frame_ratio"] = median(firstRatios);
    state.counters["importing_ratio"] = median(importingRatios);
    state.counters["term_importing_max_ms"] = *std::max_element(importing.begin(), importing.end());
    state.counters["children_at_signal"] = children / static_cast<double>(afterFirstFrame.size());
}
BENCHMARK(BM_EndOnSigterm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

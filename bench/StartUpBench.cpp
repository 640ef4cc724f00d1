// Start-up of the program to its "main_window_visible" trace line, beside a bare Qt program that
// shows an empty 1600 x 900 main window (built in this folder) on the same display. Both write the
// line once their first frame is on screen (the window exposed, painted and flushed and, with an
// OpenGL canvas, its first frame swapped), through the same watch, not at show(). Each iteration
// starts both, in alternating order, each with fresh HOME and XDG folders, reads the trace line and
// stops the process. Run under the X server the program is meant for, for example
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/orvane_bench_startup
// Without a display both run on the offscreen platform (the canvas then has no OpenGL).
// Figures: Time is the program's total_ms (manual time); "bare_ms" the bare window's; "ratio" the
// median of the per-pair ratios, the figure to compare; "*_wall_ms" the same up to the line as seen
// from outside, process start and loading of the libraries included. The bare window started with
// an OpenGL window of the canvas's format in its centre gives "bare_gl_ms", "gl_ratio" (its median
// ratio to the bare window: what the OpenGL driver alone adds) and "ratio_to_gl" (the program's
// median ratio to it). ORVANE_BENCH_PROGRAM names another build of the program to measure (for a
// before-and-after table).

#include "ProgramRuns.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <vector>

namespace {

using namespace orvane::bench;

constexpr int kLineTimeoutMs = 60'000;

struct StartUp {
    double traceMs = 0;
    double wallMs = 0;
};

StartUp startOnce(const QString& program, const QStringList& arguments = {})
{
    QTemporaryDir home;
    if (!home.isValid() || !makeRuntimeFolder(home.path()))
        throw std::runtime_error("no temporary home");
    QProcess process;
    process.setProcessEnvironment(freshEnvironment(home.path()));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer wall;
    wall.start();
    process.start(program, arguments);
    if (!process.waitForStarted(kLineTimeoutMs))
        throw std::runtime_error("cannot start " + program.toStdString());
    StartUp result;
    QByteArray seen;
    while (result.traceMs <= 0) {
        if (!process.canReadLine() && !process.waitForReadyRead(kLineTimeoutMs))
            throw std::runtime_error("no start-up line from " + program.toStdString() + ", only:\n"
                                     + (seen + process.readAll()).right(2000).toStdString());
        while (process.canReadLine() && result.traceMs <= 0) {
            const QByteArray line = process.readLine();
            seen += line;
            const double ms = visibleMs(line);
            if (ms >= 0) {
                result.traceMs = std::max(ms, 0.001);
                result.wallMs = static_cast<double>(wall.nsecsElapsed()) / 1e6;
            }
        }
    }
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    if (!process.waitForFinished(10'000)) {
        process.kill();
        process.waitForFinished(10'000);
    }
    return result;
}

void BM_StartUp(benchmark::State& state)
{
    const QString program = qEnvironmentVariableIsSet("ORVANE_BENCH_PROGRAM")
                                ? qEnvironmentVariable("ORVANE_BENCH_PROGRAM")
                                : QStringLiteral(ORVANE_PROGRAM);
    const QString bare = QStringLiteral(ORVANE_BARE_WINDOW);
    const QStringList openGl{QStringLiteral("--opengl")};
    std::vector<double> programMs, bareMs, bareGlMs, ratios, glRatios, toGlRatios, programWall, bareWall;
    int turn = 0;
    try {
        for (auto _ : state) {
            // The three start in a rotating order, so that none always runs first on a fresh server.
            StartUp ours, anchor, anchorGl;
            for (int step = 0; step < 3; ++step) {
                switch ((turn + step) % 3) {
                case 0: ours = startOnce(program); break;
                case 1: anchor = startOnce(bare); break;
                default: anchorGl = startOnce(bare, openGl); break;
                }
            }
            ++turn;
            state.SetIterationTime(ours.traceMs / 1e3);
            programMs.push_back(ours.traceMs);
            bareMs.push_back(anchor.traceMs);
            bareGlMs.push_back(anchorGl.traceMs);
            ratios.push_back(ours.traceMs / anchor.traceMs);
            glRatios.push_back(anchorGl.traceMs / anchor.traceMs);
            toGlRatios.push_back(ours.traceMs / anchorGl.traceMs);
            programWall.push_back(ours.wallMs);
            bareWall.push_back(anchor.wallMs);
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    state.counters["orvane_ms"] = median(programMs);
    state.counters["bare_ms"] = median(bareMs);
    state.counters["ratio"] = median(ratios);
    state.counters["bare_gl_ms"] = median(bareGlMs);
    state.counters["gl_ratio"] = median(glRatios);
    state.counters["ratio_to_gl"] = median(toGlRatios);
    state.counters["orvane_wall_ms"] = median(programWall);
    state.counters["bare_wall_ms"] = median(bareWall);
}
BENCHMARK(BM_StartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

} // namespace

BENCHMARK_MAIN();

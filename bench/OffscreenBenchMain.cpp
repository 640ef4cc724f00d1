// The main of the benchmarks that need a graphical application but no screen: the offscreen
// platform unless another one is asked for. Widget benchmarks build it with ORVANE_BENCH_WIDGETS.

#ifdef ORVANE_BENCH_WIDGETS
#include <QApplication>
using BenchApplication = QApplication;
#else
#include <QGuiApplication>
using BenchApplication = QGuiApplication;
#endif

#include "model/HugePageRestart.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    orvane::restartWithHugePages(argv); // as the program runs, anchors alike
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    BenchApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

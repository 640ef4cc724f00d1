#pragma once

// The main of the benchmarks that drive the main window on an X server with OpenGL 3.3 core.

#include "model/HugePageRestart.h"
#include "shell/NativeLightCanvasWindow.h"

#include <QApplication>
#include <QSurfaceFormat>

#include <benchmark/benchmark.h>

namespace orvane::bench {

// Runs the benchmarks asked for; `closeWindows` drops their windows before the application goes.
inline int runWindowBenchmarks(int argc, char** argv, void (*closeWindows)())
{
    restartWithHugePages(argv); // as the program runs, anchors alike
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QSurfaceFormat::setDefaultFormat(format);
    useImmediateWindowUpdates();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    closeWindows();
    return 0;
}

} // namespace orvane::bench

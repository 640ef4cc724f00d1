// The anchor of the start-up benchmark: a bare Qt program that shows an empty 1600 x 900 main
// window and writes the same two start-up trace lines as the program, on a clock started first
// thing in main, the second once its first frame is on screen (the program's own watch). It runs
// until it is told to stop (SIGTERM). With "--opengl" the window's centre is an OpenGL window of
// the canvas's surface format in a window container, as the program's canvas is, and its first
// swapped frame counts: the share of start-up that loading the OpenGL driver takes.

#include "shell/FirstFrameWatch.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QOpenGLWindow>
#include <QSurfaceFormat>
#include <QWidget>

#include <cstring>

namespace {

void logStage(const QElapsedTimer& clock, const char* stage)
{
    qInfo().noquote().nospace() << "ORVANE_PERFORMANCE {\"stage\":\"" << stage
                                << "\",\"total_ms\":" << clock.elapsed() << '}';
}

} // namespace

int main(int argc, char** argv)
{
    QElapsedTimer clock;
    clock.start();
    const bool openGl = argc > 1 && std::strcmp(argv[1], "--opengl") == 0;
    if (openGl) {
        QSurfaceFormat format;
        format.setRenderableType(QSurfaceFormat::OpenGL);
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        format.setDepthBufferSize(24);
        format.setStencilBufferSize(8);
        format.setSamples(4);
        QSurfaceFormat::setDefaultFormat(format);
    }
    QApplication application(argc, argv);
    logStage(clock, "application_ready");
    QMainWindow window;
    window.resize(1600, 900);
    auto* watch = new orvane::FirstFrameWatch(window, openGl, [&clock] { logStage(clock, "main_window_visible"); });
    if (openGl) {
        auto* canvas = new QOpenGLWindow;
        QObject::connect(canvas, &QOpenGLWindow::frameSwapped, watch, [watch] { watch->canvasFrameSwapped(); });
        window.setCentralWidget(QWidget::createWindowContainer(canvas, &window));
    }
    window.show();
    return QApplication::exec();
}

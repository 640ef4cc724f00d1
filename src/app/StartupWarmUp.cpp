#include "app/StartupWarmUp.h"

#include "model/PerformanceTrace.h"
#include "shell/NativeLightCanvasWindow.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QOpenGLContext>
#include <QSslSocket>
#include <QtConcurrent/QtConcurrentRun>

namespace orvane {

StartupWarmUp::StartupWarmUp()
{
    fonts_ = QtConcurrent::run([] {
        // Populates the process-wide database (fontconfig) and resolves the interface font.
        QFontDatabase::families();
        QFontMetricsF(QFont()).height();
        logStartupStage(QStringLiteral("fonts_loaded"));
    });
    openGl_ = QtConcurrent::run([] {
        // The interconnect's sockets wait for the TLS backend when the workbench makes them: it
        // loads first, as the driver's libraries hold the dynamic loader for long once they load.
        QSslSocket::supportsSsl();
        // A platform without OpenGL fails here quickly; the canvas reports that itself.
        QOpenGLContext context;
        context.setFormat(canvasSurfaceFormat());
        context.create();
        logStartupStage(QStringLiteral("canvas_opengl_loaded"));
    });
}

StartupWarmUp::~StartupWarmUp()
{
    fonts_.waitForFinished();
    openGl_.waitForFinished();
}

void StartupWarmUp::waitForOpenGL() { openGl_.waitForFinished(); }

} // namespace orvane

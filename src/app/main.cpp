#include "animation/AnimationAudioController.h"
#include "app/ApplicationStartup.h"
#include "app/SelfCheck.h"
#include "app/SubsystemWiring.h"
#include "app/TerminationSignalQuit.h"
#include "model/PerformanceTrace.h"
#include "shell/MainWindow.h"
#include "shell/NativeLightCanvasWindow.h"
#include "shell/WidgetPrompter.h"
#include "shell/QtTranslations.h"
#include "storage/FrameFileStore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QSurfaceFormat>

int main(int argc, char** argv)
{
    using namespace orvane;

    QElapsedTimer clock;
    clock.start();
    setApplicationIdentity();
    // Before the application object, so every OpenGL window and context inherits it.
    QSurfaceFormat::setDefaultFormat(canvasSurfaceFormat());
    preferFfmpegMediaBackend();

    QApplication application(argc, argv);
    const bool trace = performanceTraceEnabled();
    if (trace)
        logPerformanceStage(clock, QStringLiteral("application_ready"));

    applyApplicationLook(application);
    useQtTranslations(false); // the interface starts in Chinese
    const bool smokeTest = hasSmokeTestArgument(QCoreApplication::arguments());
    if (smokeTest)
        QStandardPaths::setTestModeEnabled(true);
    sweepFrameWorkFolders(); // frame files of crashed runs
    TerminationSignalQuit terminationQuit;

    WidgetPrompter prompter;
    return runWithFatalErrorGuard(
        [&] {
            MainWindow window;
            wireSubsystems(window);
            wirePresenceQuit(application, window);
            window.show();
            if (trace)
                logPerformanceStage(clock, QStringLiteral("main_window_visible"));
            SelfCheck selfCheck(application, window);
            if (smokeTest)
                selfCheck.arm();
            return QApplication::exec();
        },
        prompter);
}

#include "app/ApplicationStartup.h"
#include "app/SelfCheck.h"
#include "app/StartupProject.h"
#include "app/StartupWarmUp.h"
#include "app/SubsystemWiring.h"
#include "app/TerminationSignalQuit.h"
#include "app/UnsavedWorkRecovery.h"
#include "model/HugePageRestart.h"
#include "model/InterfaceLanguage.h"
#include "model/PerformanceTrace.h"
#include "model/PoolShutdown.h"
#include "shell/MainWindow.h"
#include "shell/NativeLightCanvasWindow.h"
#include "shell/WidgetPrompter.h"
#include "shell/QtTranslations.h"
#include "sound/AudioSystem.h"
#include "storage/FrameFileStore.h"
#include "workbench/Workbench.h"
#include "workbench/WorkbenchHooks.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QSurfaceFormat>

int main(int argc, char** argv)
{
    using namespace orvane;

    restartWithHugePages(argv);
    const QElapsedTimer& clock = startupClock();
    setApplicationIdentity();
    // Before the application object, so every OpenGL window and context inherits it.
    QSurfaceFormat::setDefaultFormat(canvasSurfaceFormat());
    useImmediateWindowUpdates();

    int code = 0;
    {
        QApplication application(argc, argv);
        // The interface starts in Chinese, and so does the default locale, before other threads
        // read it.
        setEnglishUi(false);
        const bool trace = performanceTraceEnabled();
        if (trace)
            logPerformanceStage(clock, QStringLiteral("application_ready"));
        // Before any worker starts: the watchdog's thread, the accessibility bridge (its D-Bus
        // library and thread, which the window's first accessible name starts) and the window
        // icon's image plugins need the dynamic loader, which the OpenGL driver holds for long
        // once a worker loads it.
        TerminationSignalQuit terminationQuit;
        QAccessible::isActive();
        applyApplicationLook(application);
        logStartupStage(QStringLiteral("style_sheet_applied"));
        // The encoder probe's child process is the slowest step of building the window: it runs from
        // here, alongside the window, and the workbench takes its answer.
        startVideoEncoderProbe();
        startHeaderLogoDecode();
        StartupWarmUp warmUp;

        useQtTranslations(false); // the interface starts in Chinese
        logStartupStage(QStringLiteral("translations_loaded"));
        const bool smokeTest = hasSmokeTestArgument(QCoreApplication::arguments());
        if (smokeTest)
            QStandardPaths::setTestModeEnabled(true);
        sweepFrameWorkFolders(); // frame files of crashed runs

        WidgetPrompter prompter;
        code = runWithFatalErrorGuard(
            [&] {
                MainWindow window;
                wireSubsystems(window);
                wirePresenceQuit(application, window);
                warmUp.waitForOpenGL();
                if (trace)
                    watchFirstFrame(window,
                                    [&clock] { logPerformanceStage(clock, QStringLiteral("main_window_visible")); });
                window.show();
                // Recordings the last run left behind when it died are finished in the background.
                if (Workbench* workbench = window.workbench())
                    workbench->recoverRecordings();
                // Unsaved work the last run left behind when it was ended is offered back, then
                // the project file the command line names ("orvane FILE") is opened.
                UnsavedWorkRecovery recovery(window, terminationQuit);
                if (!offerStartupWork(recovery, window, projectFileArgument(QCoreApplication::arguments())))
                    return 0;
                SelfCheck selfCheck(application, window);
                if (smokeTest)
                    selfCheck.arm();
                const int exitCode = QApplication::exec();
                recovery.finish();
                // While the window still owns what running workers may reach.
                stopGlobalPoolWork();
                return exitCode;
            },
            prompter);
        // Work started while the window went, or by a start that failed, still ends before the application.
        stopGlobalPoolWork();
    }
    // Once the pools the application owned (the sound preview's decoders) have been waited for too,
    // and without the statics' teardown when the sound thread is still caught in the sound server.
    return leaveProcess(code);
}

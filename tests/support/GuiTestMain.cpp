#include "model/PoolShutdown.h"
#include "shell/NativeLightCanvasWindow.h"
#include "sound/AudioSystem.h"
#include "support/CrashTrace.h"

#include <QApplication>
#include <QSurfaceFormat>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    orvane::test::installCrashTrace();
    // Listing the tests (CTest discovery) must work without an X server too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As at start-up: every OpenGL window inherits the canvas format.
    QSurfaceFormat::setDefaultFormat(orvane::canvasSurfaceFormat());
    orvane::useImmediateWindowUpdates();
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        // As at the program's end: no worker a test left behind outlives the application.
        orvane::stopGlobalPoolWork();
    }
    // As at the program's end.
    return orvane::leaveProcess(result);
}

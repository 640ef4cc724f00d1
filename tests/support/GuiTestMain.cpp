#include "model/InterfaceLanguage.h"
#include "model/PoolShutdown.h"
#include "shell/NativeLightCanvasWindow.h"
#include "sound/AudioSystem.h"
#include "support/CrashTrace.h"

#include <QApplication>
#include <QSurfaceFormat>

#include <gtest/gtest.h>

namespace {

// Each test starts in the Chinese interface, as the program does, whatever the one before it in
// the same process chose.
class ChineseAtEachStart final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { orvane::setEnglishUi(false); }
};

} // namespace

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
        ::testing::UnitTest::GetInstance()->listeners().Append(new ChineseAtEachStart);
        result = RUN_ALL_TESTS();
        // As at the program's end: no worker a test left behind outlives the application.
        orvane::stopGlobalPoolWork();
    }
    // As at the program's end.
    return orvane::leaveProcess(result);
}

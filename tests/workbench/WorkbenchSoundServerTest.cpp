#include "output/sound/SoundServer.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "workbench/Workbench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace orvane {
namespace {

// The window is watched this long; ORVANE_SOUND_FREEZE_SECONDS asks for another length by hand.
// Qt's back end gives up on a server that does not answer after about 30 s and tries again 3 s
// later, so the default covers two rounds.
int watchSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("ORVANE_SOUND_FREEZE_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 70;
}

// A sound server that has stopped answering (SIGSTOP) before the program first uses sound: the
// animation page and its recording panel open, and the window keeps answering all along.
TEST(WorkbenchSoundServer, AStoppedServerNeverHoldsTheWindow)
{
    const int seconds = watchSeconds();
    test::HangGuard hang("the window beside a stopped sound server", seconds + 120);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // This process's sound goes to this server, which it has not met yet (CTest runs each test
    // in a process of its own).
    qputenv("PULSE_SERVER", server.address());
    server.silence({"the daemon stopped", true});
    const auto resume = qScopeGuard([&server] { server.resume(); });

    MainWindow window;
    window.setPrompter(std::make_unique<test::FakePrompter>());
    QElapsedTimer step;
    qint64 longestMs = 0;
    const auto measured = [&](const auto& work) {
        step.start();
        work();
        longestMs = std::max(longestMs, step.elapsed());
    };
    measured([&] { window.workbench()->setWorkspaceMode(AnimationWorkspace); });
    auto* panel = window.findChild<QWidget*>(QStringLiteral("ScreenRecordingPanel"));
    ASSERT_NE(panel, nullptr);
    measured([&] { panel->show(); });

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000)
        measured([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); });
    EXPECT_LT(longestMs, 1000) << "the window waited for the stopped sound server";
}

} // namespace
} // namespace orvane

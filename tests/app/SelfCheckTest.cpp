#include "app/SelfCheck.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Runs the check on a window and returns the exit code it would end the program with.
int checkResult(MainWindow& window)
{
    SelfCheck check(*qApp, window);
    std::optional<int> code;
    check.finish = [&](int result) { code = result; };
    check.startSmokeTest();
    check.startSmokeTest(); // a second start does nothing
    QElapsedTimer clock;
    clock.start();
    while (!code && clock.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(code.has_value());
    return code.value_or(-1);
}

TEST(SelfCheck, PassesOnTheFormDefaults)
{
    MainWindow window;
    EXPECT_EQ(checkResult(window), 0);
    EXPECT_EQ(window.session().document().pointCount(), 2640u);
}

TEST(SelfCheck, FailsWhenTheGridIsNotTheExpectedOne)
{
    MainWindow window;
    window.form().columnsSpinBox->setValue(40); // 60 x 40 gives 2400 lamps
    EXPECT_EQ(checkResult(window), 1);
}

} // namespace
} // namespace orvane

// The status line on screen: a message longer than the footer wraps onto more rows, so the window
// keeps its width and the footer's other controls stay on it.

#include "shell/MainWindow.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QWindow>

namespace orvane {
namespace {

TEST(WorkbenchStatusLineLayout, ALongMessageWrapsInsideTheWindow)
{
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(test::waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    test::waitFor([] { return false; }, 200); // let the layouts settle
    const auto* line = window.findChild<QLabel*>(QStringLiteral("WorkbenchStatus"));
    const auto* spacing = window.findChild<QWidget*>(QStringLiteral("WorkbenchGridSpacing"));
    ASSERT_TRUE(line && spacing);
    const int oneRow = line->height();
    const int width = window.width();

    window.showStatusMessage(QStringLiteral("长消息，").repeated(80));
    test::waitFor([] { return false; }, 200);
    EXPECT_EQ(window.width(), width);
    EXPECT_GT(line->height(), oneRow);
    EXPECT_TRUE(line->isVisible());
    EXPECT_LE(line->mapTo(&window, QPoint(line->width(), 0)).x(), width);
    EXPECT_TRUE(spacing->isVisible());
    EXPECT_LE(spacing->mapTo(&window, QPoint(spacing->width(), 0)).x(), width);
}

} // namespace
} // namespace orvane

#include "shell/FirstFrameWatch.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Cases: a window alone counts once exposed and painted; with a canvas, that and its first swap
// are both needed, in either order; later paints and swaps call nothing again.
TEST(FirstFrameWatch, CountsTheFirstExposureAndTheCanvasFirstSwapOnce)
{
    for (const bool canvas : {false, true}) {
        for (const bool swapFirst : {false, true}) {
            if (!canvas && swapFirst)
                continue;
            SCOPED_TRACE(testing::Message() << "canvas " << canvas << " swap first " << swapFirst);
            QWidget window;
            window.resize(200, 100);
            int shown = 0;
            auto* watch = new FirstFrameWatch(window, canvas, [&] { ++shown; });
            if (canvas && swapFirst)
                watch->canvasFrameSwapped();
            QCoreApplication::processEvents();
            EXPECT_EQ(shown, 0) << "before the window was shown";
            window.show();
            if (canvas && !swapFirst) {
                ASSERT_TRUE(test::waitFor([&] {
                    QCoreApplication::processEvents();
                    return window.isVisible() && !window.visibleRegion().isEmpty();
                }));
                QCoreApplication::processEvents();
                EXPECT_EQ(shown, 0) << "painted, but the canvas has not swapped";
                watch->canvasFrameSwapped();
            }
            ASSERT_TRUE(test::waitFor([&] { return shown > 0; }));
            window.update();
            watch->canvasFrameSwapped();
            QCoreApplication::processEvents();
            EXPECT_EQ(shown, 1);
        }
    }
}

} // namespace
} // namespace orvane

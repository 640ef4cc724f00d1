/*
 * Checks the frame drawn around a recorded area: its window flags, its geometry and mask, and its
 * moving dashes. The indicator is rendered with grab(), so colours are read from its own pixels
 * and not from the screen.
 */
#include "output/RecordingRegionIndicator.h"

#include <QTest>

#include <gtest/gtest.h>

#include <set>

namespace orvane {
namespace {

// The colours along the frame's left line, from top to bottom of the recorded area.
std::set<QRgb> leftLineColours(RecordingRegionIndicator& indicator)
{
    // A fixed format makes the pixel values comparable with qRgb(), alpha included.
    const QImage image = indicator.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Column 3 runs inside the 6 pixel border, and 10 rows are skipped at either end to stay clear
    // of the corners. A set keeps each colour once, so two entries mean no blended shades.
    std::set<QRgb> colours;
    for (int y = 10; y < image.height() - 10; ++y)
        colours.insert(image.pixel(3, y));
    return colours;
}

TEST(RecordingRegionIndicatorTest, IsAClickThroughWindowThatNeverTakesTheFocus)
{
    RecordingRegionIndicator indicator;
    EXPECT_EQ(indicator.objectName(), QStringLiteral("RecordingRegionIndicator"));
    // testFlags() needs all of these to be set, not just one.
    EXPECT_TRUE(indicator.windowFlags().testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                                  | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(indicator.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(indicator.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(indicator.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(indicator.focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(indicator.isVisible());
}

TEST(RecordingRegionIndicatorTest, FramesTheRegionWithoutCoveringIt)
{
    RecordingRegionIndicator indicator;
    indicator.showAround(QRect(100, 120, 200, 150), false);
    EXPECT_TRUE(indicator.isVisible());
    // The window reaches 6 pixels beyond the region on every side: 100 - 6 = 94 and 200 + 2 * 6 =
    // 212.
    EXPECT_EQ(indicator.geometry(), QRect(94, 114, 212, 162));
    // In window coordinates the hole runs from (6, 6) to (205, 155), so the points tested lie on
    // either side of its edges.
    const QRegion mask = indicator.mask();
    EXPECT_TRUE(mask.contains(QPoint(0, 0)));
    EXPECT_TRUE(mask.contains(QPoint(5, 80)));
    EXPECT_TRUE(mask.contains(QPoint(206, 80)));
    EXPECT_FALSE(mask.contains(QPoint(6, 6)));
    EXPECT_FALSE(mask.contains(QPoint(205, 155)));

    const QImage image = indicator.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(image.pixel(100, 80)), 0) << "the recorded area stays clear";
    indicator.hide();
    EXPECT_FALSE(indicator.isVisible());
}

TEST(RecordingRegionIndicatorTest, DrawsMarchingWhiteDashesOnBlueOrRed)
{
    const QRgb white = qRgb(255, 255, 255);
    RecordingRegionIndicator indicator;
    indicator.showAround(QRect(100, 120, 200, 150), false);
    EXPECT_EQ(leftLineColours(indicator), (std::set<QRgb>{qRgb(24, 130, 195), white}));

    // The same indicator is shown again with the flag set, so the colour has to change on a window
    // already visible.
    indicator.showAround(QRect(100, 120, 200, 150), true);
    const std::set<QRgb> recording = leftLineColours(indicator);
    EXPECT_EQ(recording, (std::set<QRgb>{qRgb(220, 55, 55), white}));

    const QImage before = indicator.grab().toImage();
    // Long enough for the dashes to move by themselves; nothing else changes between the two
    // pictures.
    QTest::qWait(200);
    EXPECT_NE(indicator.grab().toImage(), before) << "the dashes did not move";
}

} // namespace
} // namespace orvane

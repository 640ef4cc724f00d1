/*
 * Pins down the arithmetic of choosing a recording region on screen: finding and dragging its
 * handles, spanning, moving and resizing it, and placing the buttons and size label near it. The
 * functions are called with plain rectangles and points, so no window is needed and the cases
 * share only the screen size. Expected values are written out as literals, which makes a changed
 * margin, limit or handle order show up as a failure.
 */
#include "output/RecordingRegionGeometry.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Pixels run from 0 to 1919 and 0 to 1079, while a region's exclusive right and bottom edges may
// reach 1920 and 1080.
const QSize kScreen(1920, 1080);

TEST(RecordingRegionGeometryTest, HandlesSitOnCornersAndEdgeMiddlesOnePastTheLastPixel)
{
    // Odd sizes show the rounding: the middles are 10 + 101 / 2 = 60 and 20 + 51 / 2 = 45, and the
    // far edges are 10 + 101 = 111 and 20 + 51 = 71.
    const QRect region(10, 20, 101, 51);
    // Handles are numbered clockwise from the top-left corner, so even numbers are corners and odd
    // ones edges. The resizing cases rely on the same numbers.
    const QPoint expected[] = {{10, 20}, {60, 20}, {111, 20}, {111, 45}, {111, 71}, {60, 71}, {10, 71}, {10, 45}};
    const Qt::CursorShape cursors[] = {Qt::SizeFDiagCursor, Qt::SizeVerCursor,  Qt::SizeBDiagCursor,
                                       Qt::SizeHorCursor,   Qt::SizeFDiagCursor, Qt::SizeVerCursor,
                                       Qt::SizeBDiagCursor, Qt::SizeHorCursor};
    for (int handle = 0; handle < 8; ++handle) {
        EXPECT_EQ(recordingHandlePoint(region, handle), expected[handle]) << handle;
        EXPECT_EQ(recordingHandleCursor(handle), cursors[handle]) << handle;
        // Eight pixels off on both axes still hits, so the reach is a square and not a circle;
        // nine off, below, misses.
        EXPECT_EQ(recordingHandleAt(region, expected[handle] + QPoint(8, -8)), handle) << handle;
    }
    EXPECT_EQ(recordingHandleAt(region, QPoint(10 + 9, 20)), -1);
    EXPECT_EQ(recordingHandleAt(region, QPoint(40, 40)), -1);
}

TEST(RecordingRegionGeometryTest, HandlesAndConfirmNeedSixteenPixelsEachWay)
{
    struct Case {
        QRect region;
        bool usable;
    };
    // The limit holds for each side separately: 15 × 40 fails although its area exceeds that of 16
    // × 16. The null region must offer no handle even at its own corner.
    for (const Case& c : {Case{{100, 100, 15, 40}, false}, Case{{100, 100, 40, 15}, false},
                          Case{{100, 100, 16, 16}, true}, Case{{}, false}}) {
        EXPECT_EQ(recordingHandleAt(c.region, c.region.topLeft()) == 0, c.usable) << c.region.width();
        EXPECT_EQ(isConfirmableRecordingRegion(c.region), c.usable) << c.region.width();
    }
}

TEST(RecordingRegionGeometryTest, ASpannedRectangleKeepsBothCornersInEveryDirection)
{
    const QRect bounds(QPoint(0, 0), kScreen);
    EXPECT_EQ(spanRecordingRegion({10, 10}, {10, 10}, bounds), QRect(10, 10, 1, 1));
    EXPECT_EQ(spanRecordingRegion({10, 20}, {50, 60}, bounds), QRect(10, 20, 41, 41));
    EXPECT_EQ(spanRecordingRegion({50, 60}, {10, 20}, bounds), QRect(10, 20, 41, 41));
    EXPECT_EQ(spanRecordingRegion({50, 20}, {10, 60}, bounds), QRect(10, 20, 41, 41));
    // The second corner is pulled to (1919, 0) first. Both corners count as inside, so the width
    // is 1919 - 1900 + 1 = 20 and the height 1000 - 0 + 1 = 1001.
    EXPECT_EQ(spanRecordingRegion({1900, 1000}, {2500, -40}, bounds), QRect(1900, 0, 20, 1001));
}

TEST(RecordingRegionGeometryTest, MovingKeepsTheSizeAndTheScreen)
{
    const QRect region(100, 100, 200, 100);
    EXPECT_EQ(moveRecordingRegion(region, {30, -20}, kScreen), QRect(130, 80, 200, 100));
    EXPECT_EQ(moveRecordingRegion(region, {-500, -500}, kScreen), QRect(0, 0, 200, 100));
    // The far limit is the screen less the region: 1920 - 200 = 1720 and 1080 - 100 = 980.
    EXPECT_EQ(moveRecordingRegion(region, {5000, 5000}, kScreen), QRect(1720, 980, 200, 100));
}

TEST(RecordingRegionGeometryTest, ResizingStopsAtSixteenPixelsAndAtTheScreenEdges)
{
    struct Case {
        const char* what;
        int handle;
        QPoint delta;
        QRect expected;
    };
    const QRect region(100, 100, 100, 100);
    // The edges a handle does not hold stay put. Dragging the top-left far inwards stops at 200 -
    // 16 = 184, with the right and bottom edges still at 200; edge handles ignore the other axis
    // of the delta.
    const Case cases[] = {
        {"top-left far right and down", 0, {1000, 1000}, {184, 184, 16, 16}},
        {"top-left past the screen's corner", 0, {-500, -500}, {0, 0, 200, 200}},
        {"top edge moves only the top", 1, {40, -30}, {100, 70, 100, 130}},
        {"top-right", 2, {50, 20}, {100, 120, 150, 80}},
        {"right edge far left", 3, {-1000, 0}, {100, 100, 16, 100}},
        {"bottom-right past the screen's corner", 4, {5000, 5000}, {100, 100, 1820, 980}},
        {"bottom edge far up", 5, {0, -1000}, {100, 100, 100, 16}},
        {"bottom-left", 6, {-30, 30}, {70, 100, 130, 130}},
        {"left edge", 7, {20, 99}, {120, 100, 80, 100}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resizeRecordingRegion(region, c.handle, c.delta, kScreen), c.expected) << c.what;
}

TEST(RecordingRegionGeometryTest, ButtonsGoBelowTheRegionOrAboveItNearTheBottom)
{
    struct Case {
        const char* what;
        QRect region;
        QPoint expected;
    };
    // Below means 12 pixels under the region: 200 + 100 + 12 = 312. Above puts the row's top 44
    // pixels over the region's: 1000 - 44 = 956, while 20 - 44 would be negative and becomes 0.
    // The 1710 and 855 both fit a row 210 wide, at the right edge and centred.
    const Case cases[] = {
        {"no region: centred near the top", {}, {855, 60}},
        {"below the region", {300, 200, 100, 100}, {300, 312}},
        {"kept on the screen at the right", {1800, 200, 100, 100}, {1710, 312}},
        {"above the region near the bottom", {300, 1000, 100, 60}, {300, 956}},
        {"not above the screen's top", {300, 20, 100, 1040}, {300, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recordingButtonRowPosition(kScreen, c.region), c.expected) << c.what;
    EXPECT_EQ(recordingButtonRowPosition(QSize(150, 40), QRect()), QPoint(0, 0)) << "a tiny screen";
}

TEST(RecordingRegionGeometryTest, TheSizeLabelStaysOnTheScreen)
{
    // Normally the position is 8 above the region's top, 100 - 8 = 92. With the top at 10 that
    // would leave only 2, so it moves inside, to 10 + 22 = 32.
    EXPECT_EQ(recordingSizeLabelPosition({40, 10, 100, 100}), QPoint(52, 32));
    EXPECT_EQ(recordingSizeLabelPosition({40, 100, 100, 100}), QPoint(52, 92));
}

} // namespace
} // namespace orvane

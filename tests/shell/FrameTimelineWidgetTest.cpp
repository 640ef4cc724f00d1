/*
 * Tests the frame timeline strip from outside: through its getters, its two signals, synthetic
 * mouse and wheel events, and the pixels it paints. The fixture holds a 600 by 88 widget and
 * collects requested frames and reported zooms in vectors, so a test can tell silence from a
 * repeated value. Many numbers follow from two rules: column x shows frame first + floor(x /
 * pixels per frame), and the scroll position is corrected when the current frame would leave the
 * view. Painting tests compare exact colours or whole images, so the constants and the text helper
 * have to match the widget's own colours, font and texts.
 */
#include "shell/FrameTimelineWidget.h"

#include "shell/CanvasInput.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QTranslator>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace orvane {
namespace {

using test::press;
using test::release;

// Painted pixels are compared with these for equality, so a colour changed in the widget has to
// change here too.
const QColor kBackground(0x3e, 0x44, 0x52);
const QColor kText(0xd9, 0xd9, 0xd9);
const QColor kTick(0x8c, 0xa0, 0xbb);
const QColor kCell(0x52, 0x59, 0x6d);
const QColor kPlayhead(0x8e, 0xbb, 0xdb);

// These must equal the widget's source strings character for character, as they are compared with
// the tooltip, the painted text and the translation keys.
const QString kToolTip = QStringLiteral("滚轮缩放时间轴；Shift + 滚轮平移；拖动定位帧");
const QString kPlaceholder = QStringLiteral("灯光帧轨道 · 导入视频或生成效果后显示");
const QString kCaption = QStringLiteral("帧 %1 / %2  ·  滚轮缩放，Shift+滚轮平移");

// The zoom runs from 0.2 to 32 pixels per frame, a ratio of 160, so a factor of 1000 either way
// reaches the limit from any starting zoom.
constexpr double kMaxZoom = 1e3;  // any factor that reaches the largest zoom
constexpr double kMinZoom = 1e-3; // any factor that reaches the smallest zoom

// Returns whether the widget (or a parent it passed the event to) accepted it.
bool sendWheel(QWidget& target, QPointF position, QPoint angleDelta, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The empty QPoint is the pixel delta, so only the angle delta carries movement; 120 units
    // make one notch.
    QWheelEvent event(position, target.mapToGlobal(position), QPoint(), angleDelta, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&target, &event);
    return event.isAccepted();
}

// The left button counts as held by default, even without a press before, which lets tests show
// that a move alone starts no drag.
void moveTo(QWidget& target, double x, Qt::MouseButtons held = Qt::LeftButton)
{
    test::move(&target, QPointF(x, 40), held);
}

QImage render(QWidget& widget)
{
    // QImage equality needs matching formats, so both sides of a comparison are brought to RGB32.
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

std::vector<int> columnsOf(const QImage& image, int row, const QColor& colour)
{
    std::vector<int> columns;
    for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, row) == colour)
            columns.push_back(x);
    return columns;
}

// The strip's background with one text drawn as the widget should draw it.
QImage textOnBackground(QSize size, QPointF baseline, const QString& text)
{
    // Whole images are compared pixel by pixel, so the widget must be grabbed at a device pixel
    // ratio of 1, and the font families, size and baseline must match its paint code.
    QPixmap pixmap(size);
    pixmap.fill(kBackground);
    QPainter painter(&pixmap);
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSize(9);
    painter.setFont(font);
    painter.setPen(kText);
    painter.drawText(baseline, text);
    painter.end();
    return pixmap.toImage().convertToFormat(QImage::Format_RGB32);
}

class FrameTimelineWidgetTest : public ::testing::Test {
protected:
    FrameTimelineWidgetTest()
    {
        timeline.resize(600, 88);
        QObject::connect(&timeline, &FrameTimelineWidget::frameRequested, &timeline,
                         [this](int frame) { requested.push_back(frame); });
        QObject::connect(&timeline, &FrameTimelineWidget::zoomChanged, &timeline,
                         [this](double pixelsPerFrame) { zooms.push_back(pixelsPerFrame); });
    }

    void click(double x)
    {
        test::click(&timeline, QPointF(x, 40));
    }
    void resizeTo(int width)
    {
        const QSize old = timeline.size();
        timeline.resize(width, 88);
        // Qt holds back the resize event of a hidden widget until it is shown, so it is sent by
        // hand to make the widget react now.
        QResizeEvent event(timeline.size(), old);
        QCoreApplication::sendEvent(&timeline, &event);
    }
    // Uses the public getters alone, so scroll and zoom are checked without going through the
    // widget's own picking.
    int frameUnder(double x) const
    {
        return timeline.firstVisibleFrame() + static_cast<int>(std::floor(x / timeline.pixelsPerFrame()));
    }

    FrameTimelineWidget timeline;
    std::vector<int> requested;
    std::vector<double> zooms;
};

TEST_F(FrameTimelineWidgetTest, StartsEmptyUnderItsFixedNameAndSize)
{
    EXPECT_EQ(timeline.objectName(), QStringLiteral("WorkbenchTimelineRuler"));
    EXPECT_EQ(timeline.minimumHeight(), 88);
    EXPECT_EQ(timeline.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(timeline.toolTip(), kToolTip);
    EXPECT_EQ(timeline.sizeHint(), QSize(600, 88));
    EXPECT_EQ(timeline.frameCount(), 0);
    EXPECT_EQ(timeline.currentFrame(), 0);
    EXPECT_EQ(timeline.firstVisibleFrame(), 0);
    EXPECT_EQ(timeline.pixelsPerFrame(), 6.0);
    EXPECT_FALSE(timeline.isDragging());
}

// The count is floor((width - 1) / pixels per frame) + 1, so a frame counts once its first column
// is visible, even if the rest is cut off. Width 600 at 6 pixels gives floor(99.8) + 1 = 100, and
// width 0 still counts as one frame.
TEST_F(FrameTimelineWidgetTest, VisibleFramesCountEveryStartingColumnThatFits)
{
    struct Case {
        int width;
        double zoom;
        int expected;
    };
    const Case cases[] = {
        {600, 1.0, 100},        // columns 0..599 hold frames starting at 0, 6, ..., 594
        {601, 1.0, 101},        // one more column fits the start of frame 100
        {1, 1.0, 1},            {0, 1.0, 1},
        {600, kMaxZoom, 19},    // 32 px: 18 × 32 = 576 ≤ 599
        {600, kMinZoom, 2996},  // 0.2 px: floor(599 ÷ 0.2) + 1
    };
    for (const Case& c : cases) {
        FrameTimelineWidget widget;
        widget.resize(c.width, 88);
        widget.zoomAbout(0, c.zoom);
        EXPECT_EQ(widget.visibleFrames(), c.expected) << "width " << c.width << ", zoom " << c.zoom;
    }
}

TEST_F(FrameTimelineWidgetTest, FrameStateClampsTheCurrentFrameAndScrollsItIntoView)
{
    struct Step {
        int count;
        int current;
        int expectedCurrent;
        int expectedFirst;
    };
    // 100 frames fit at the initial width and zoom.
    const Step steps[] = {
        {1000, 500, 500, 450}, // off the right edge: centred
        {1000, 10, 10, 10},    // off the left edge: at the edge
        {1000, 60, 60, 10},    // in view: no scrolling
        {1000, 999, 999, 900}, // centring would pass the end
        {1000, 5000, 999, 900},
        {50, 20, 20, 0},       // all frames fit
        {100, -3, 0, 0},
    };
    // The steps share one widget and build on each other: the third expects 10 because the second
    // scrolled there, and 60 lies within 10..109. Centring in the first gives 500 - 100 / 2 = 450;
    // in the fourth it would give 949, but the last full view starts at 1000 - 100 = 900.
    for (const Step& s : steps) {
        timeline.setFrameState(s.count, s.current);
        EXPECT_EQ(timeline.frameCount(), s.count);
        EXPECT_EQ(timeline.currentFrame(), s.expectedCurrent) << s.count << ", " << s.current;
        EXPECT_EQ(timeline.firstVisibleFrame(), s.expectedFirst) << s.count << ", " << s.current;
    }
    EXPECT_TRUE(requested.empty()) << "the workbench's own changes are not echoed back";
}

TEST_F(FrameTimelineWidgetTest, ACountOfZeroOrLessResetsScrollDragAndCurrentFrame)
{
    for (int count : {0, -5}) {
        // Each round starts scrolled and with a drag under way, so the reset has something to
        // clear.
        timeline.setFrameState(1000, 500);
        press(&timeline, QPointF(60, 40));
        ASSERT_TRUE(timeline.isDragging());
        ASSERT_GT(timeline.firstVisibleFrame(), 0);

        timeline.setFrameState(count, 7);
        EXPECT_EQ(timeline.frameCount(), 0);
        EXPECT_EQ(timeline.currentFrame(), 0);
        EXPECT_EQ(timeline.firstVisibleFrame(), 0);
        EXPECT_FALSE(timeline.isDragging());

        requested.clear();
        moveTo(timeline, 120);
        release(&timeline, QPointF(120, 40));
        click(120);
        EXPECT_TRUE(requested.empty()) << "count " << count;
    }
}

TEST_F(FrameTimelineWidgetTest, WhileDraggingTheFrameStateKeepsTheDraggedFrame)
{
    timeline.setFrameState(1000, 500); // frames 450..549 in view
    press(&timeline, QPointF(60, 40));
    EXPECT_EQ(timeline.currentFrame(), 460);

    // Frame 800 is ignored and no scrolling follows. Once the drag has ended, the same call sets
    // the current frame again, as the last step shows.
    timeline.setFrameState(1000, 800);
    EXPECT_EQ(timeline.currentFrame(), 460);
    EXPECT_EQ(timeline.firstVisibleFrame(), 450);

    // A shorter list still clamps the dragged frame.
    timeline.setFrameState(200, 10);
    // 460 is cut to 199, the last of 200 frames, and the scroll position from 450 to 200 - 100 =
    // 100. Neither change is reported as a request.
    EXPECT_EQ(timeline.currentFrame(), 199);
    EXPECT_EQ(timeline.firstVisibleFrame(), 100);
    EXPECT_TRUE(timeline.isDragging());

    release(&timeline, QPointF(120, 40));
    EXPECT_FALSE(timeline.isDragging());
    EXPECT_EQ(timeline.currentFrame(), 120);

    timeline.setFrameState(200, 10);
    EXPECT_EQ(timeline.currentFrame(), 10);
    EXPECT_EQ(requested, (std::vector<int>{460, 120}));
}

TEST_F(FrameTimelineWidgetTest, ZoomStepsStopAtTheLimitsAndAlwaysReport)
{
    // Seven steps already pass the limit, since 6 * 1.3^7 is about 37.6; the other 13 change
    // nothing but still emit the signal.
    for (int i = 0; i < 20; ++i)
        timeline.zoomIn();
    EXPECT_EQ(timeline.pixelsPerFrame(), 32.0);
    ASSERT_EQ(zooms.size(), 20u);
    EXPECT_DOUBLE_EQ(zooms.front(), 7.8);
    EXPECT_EQ(zooms.back(), 32.0);

    zooms.clear();
    // Going down needs all 20 steps: after 19 the zoom is about 0.219, and the last would give
    // 0.168.
    for (int i = 0; i < 20; ++i)
        timeline.zoomOut();
    EXPECT_EQ(timeline.pixelsPerFrame(), 0.2);
    ASSERT_EQ(zooms.size(), 20u);
    EXPECT_DOUBLE_EQ(zooms.front(), 32.0 / 1.3);
    EXPECT_EQ(zooms.back(), 0.2);
}

TEST_F(FrameTimelineWidgetTest, ZoomIgnoresFactorsThatAreNotPositiveAndFinite)
{
    timeline.setFrameState(1000, 500);
    // NaN fails every ordered comparison, so a check for factor <= 0 alone would let it through
    // into the zoom.
    for (double factor : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        timeline.zoomAbout(300, factor);
        EXPECT_EQ(timeline.pixelsPerFrame(), 6.0) << factor;
        EXPECT_EQ(timeline.firstVisibleFrame(), 450) << factor;
    }
    EXPECT_TRUE(zooms.empty());
}

TEST_F(FrameTimelineWidgetTest, WheelZoomKeepsTheFrameUnderTheCursor)
{
    // With 100000 frames the view stays clear of both ends even when 2996 frames are visible, so
    // end clamping cannot disturb the anchor.
    timeline.setFrameState(100000, 50000);
    const double cursorX = 300.0;
    ASSERT_EQ(frameUnder(cursorX), 50000);

    const auto turn = [&](int delta) {
        EXPECT_TRUE(sendWheel(timeline, QPointF(cursorX, 40), QPoint(0, delta)));
        // The scroll position is a whole frame, so the anchor may be off by one, but the error
        // must not add up over many turns.
        EXPECT_NEAR(frameUnder(cursorX), 50000, 1) << "at " << timeline.pixelsPerFrame() << " px per frame";
    };
    turn(120);
    EXPECT_DOUBLE_EQ(timeline.pixelsPerFrame(), 6.0 * 1.3);
    // The factor is 1.3^(delta / 120), so half a notch gives the square root of 1.3.
    turn(60);
    EXPECT_DOUBLE_EQ(timeline.pixelsPerFrame(), 6.0 * 1.3 * std::sqrt(1.3));
    for (int i = 0; i < 12; ++i)
        turn(120);
    EXPECT_EQ(timeline.pixelsPerFrame(), 32.0);
    turn(-240);
    EXPECT_DOUBLE_EQ(timeline.pixelsPerFrame(), 32.0 / 1.3 / 1.3);
    for (int i = 0; i < 20; ++i)
        turn(-120);
    EXPECT_EQ(timeline.pixelsPerFrame(), 0.2);
    EXPECT_EQ(timeline.currentFrame(), 50000);
    EXPECT_TRUE(requested.empty());
}

TEST_F(FrameTimelineWidgetTest, ZoomTreatsAnAnchorOutsideTheWidgetAsItsEdge)
{
    struct Case {
        double pickX;   // sets the current frame, which clampScroll keeps in view
        double anchorX;
        int expectedFirst;
    };
    // At x 599 frame 50049 becomes the last of 50 visible frames, so the view starts at 50000. An
    // anchor really taken at 5000 would aim hundreds of frames further right.
    const Case cases[] = {
        {594, 5000, 50000}, // as at x 599: frame 50049 stays at the right edge
        {0, -100, 49950},   // as at x 0: the first frame stays
    };
    for (const Case& c : cases) {
        FrameTimelineWidget widget;
        widget.resize(600, 88);
        widget.setFrameState(100000, 50000); // frames 49950..50049 in view
        // Picking moves the current frame off 50000. In the second case the view becomes
        // 49950..49999, and a current frame of 50000 would force a scroll that hides the result.
        widget.selectFrameAt(c.pickX);
        widget.zoomAbout(c.anchorX, 2.0);
        EXPECT_EQ(widget.pixelsPerFrame(), 12.0);
        EXPECT_EQ(widget.firstVisibleFrame(), c.expectedFirst) << "anchor " << c.anchorX;
    }
}

TEST_F(FrameTimelineWidgetTest, AClickPicksTheFrameUnderItClampedToTheFrames)
{
    struct Case {
        int count;
        int current;
        int width;
        double x;
        int expected;
    };
    // A position is limited both to the widget and to the frames: 5000 acts as column 799, frame
    // 133, and ends at 99, while 10000 acts as column 599, frame 450 + 99 = 549.
    const Case cases[] = {
        {100, 0, 800, 700, 99},       // beyond the last frame
        {100, 0, 800, 5000, 99},      // beyond the widget
        {1000, 500, 600, -20, 450},   // left of the first visible frame
        {1000, 500, 600, 5.99, 450},
        {1000, 500, 600, 65, 460},
        {1000, 500, 600, 10000, 549}, // right of the widget: its last column
    };
    for (const Case& c : cases) {
        requested.clear();
        timeline.resize(c.width, 88);
        timeline.setFrameState(c.count, c.current);
        click(c.x);
        EXPECT_EQ(timeline.currentFrame(), c.expected) << "x " << c.x;
        // Press and release both report, even when the frame did not change.
        EXPECT_EQ(requested, (std::vector<int>{c.expected, c.expected})) << "x " << c.x;
        EXPECT_FALSE(timeline.isDragging());
    }
}

TEST_F(FrameTimelineWidgetTest, DraggingFollowsTheLeftButtonUntilItIsReleased)
{
    timeline.setFrameState(1000, 500); // frames 450..549 in view
    press(&timeline, QPointF(0, 40));
    moveTo(timeline, 60);
    // A move without the left button reports nothing but leaves the drag open, so the next move
    // with it carries on.
    moveTo(timeline, 90, Qt::RightButton); // the left button came up outside the window
    moveTo(timeline, 120, Qt::LeftButton | Qt::RightButton);
    release(&timeline, QPointF(300, 40), Qt::RightButton);
    EXPECT_TRUE(timeline.isDragging());
    release(&timeline, QPointF(180, 40));
    EXPECT_FALSE(timeline.isDragging());
    moveTo(timeline, 240);
    EXPECT_EQ(requested, (std::vector<int>{450, 460, 470, 480}));
    EXPECT_EQ(timeline.currentFrame(), 480);
}

TEST_F(FrameTimelineWidgetTest, OnlyALeftPressOnFramesStartsADrag)
{
    press(&timeline, QPointF(60, 40)); // no frames yet
    EXPECT_FALSE(timeline.isDragging());
    timeline.setFrameState(1000, 500);
    press(&timeline, QPointF(60, 40), Qt::RightButton);
    EXPECT_FALSE(timeline.isDragging());
    // Both events carry the left button, but without a drag neither may pick a frame.
    moveTo(timeline, 60);
    release(&timeline, QPointF(60, 40));
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(timeline.currentFrame(), 500);
}

TEST_F(FrameTimelineWidgetTest, AWheelWithoutVerticalDeltaIsLeftUnaccepted)
{
    // Qt passes an unaccepted wheel event on to the parent, which may scroll.
    timeline.setFrameState(1000, 500);
    // The wheel has two paths, zooming and panning with Shift, and each has to let a purely
    // horizontal turn pass.
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
        EXPECT_FALSE(sendWheel(timeline, QPointF(300, 40), QPoint(120, 0), modifiers));
        EXPECT_FALSE(sendWheel(timeline, QPointF(300, 40), QPoint(0, 0), modifiers));
    }
    EXPECT_EQ(timeline.pixelsPerFrame(), 6.0);
    EXPECT_EQ(timeline.firstVisibleFrame(), 450);
    EXPECT_TRUE(zooms.empty());

    EXPECT_TRUE(sendWheel(timeline, QPointF(300, 40), QPoint(120, 1)));
    EXPECT_EQ(zooms.size(), 1u);
}

TEST_F(FrameTimelineWidgetTest, ShiftWheelPansButKeepsTheCurrentFrameInView)
{
    // At 32 pixels per frame, centring frame 50 among 19 gives 50 - 19 / 2 = 41 in integer
    // division.
    timeline.zoomAbout(0, kMaxZoom); // 19 frames in view
    timeline.setFrameState(100, 50);
    ASSERT_EQ(timeline.firstVisibleFrame(), 41);

    struct Step {
        int delta;
        int expectedFirst;
        const char* what;
    };
    // Each step starts where the previous one ended, and a full notch is 20 frames. 41 + 20 = 61
    // would start past frame 50, so the view is pulled back to 50; 40 - 20 = 20 would end at frame
    // 38, so 50 is centred again at 41.
    const Step steps[] = {
        {-120, 50, "back a notch would hide frame 50 left: the view starts at it"},
        {60, 40, "half a notch forward: 10 frames"},
        {15, 37, "an eighth of a notch: 2.5 frames, rounded away from zero"},
        {-15, 40, "and back"},
        {120, 41, "a notch forward would hide frame 50 right: it is centred"},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(sendWheel(timeline, QPointF(300, 40), QPoint(0, s.delta), Qt::ShiftModifier));
        EXPECT_EQ(timeline.firstVisibleFrame(), s.expectedFirst) << s.what;
    }
    EXPECT_EQ(timeline.currentFrame(), 50);
    EXPECT_EQ(timeline.pixelsPerFrame(), 32.0);
    EXPECT_EQ(zooms.size(), 1u);
    EXPECT_TRUE(requested.empty());

    timeline.setFrameState(0, 0);
    EXPECT_TRUE(sendWheel(timeline, QPointF(300, 40), QPoint(0, -120), Qt::ShiftModifier));
    EXPECT_EQ(timeline.firstVisibleFrame(), 0);
}

TEST_F(FrameTimelineWidgetTest, ResizingKeepsTheCurrentFrameInView)
{
    timeline.setFrameState(1000, 500); // frames 450..549 in view
    // 450..466 would lose frame 500 on the right, so it is centred: 500 - 17 / 2 = 492 in integer
    // division.
    resizeTo(100); // 17 frames fit
    EXPECT_EQ(timeline.firstVisibleFrame(), 492);
    // 492..691 still contains 500, so growing does not scroll. At 7000 pixels 1167 frames would
    // fit, more than there are, which forces the start to 0.
    resizeTo(1200); // 200 fit
    EXPECT_EQ(timeline.firstVisibleFrame(), 492);
    resizeTo(7000); // all fit
    EXPECT_EQ(timeline.firstVisibleFrame(), 0);
}

TEST_F(FrameTimelineWidgetTest, WithoutFramesOnlyThePlaceholderIsPainted)
{
    const QImage expected = textOnBackground(timeline.size(), QPointF(12, 34), kPlaceholder);
    EXPECT_TRUE(render(timeline) == expected);
    // Rendering with frames in between shows that the placeholder really goes away and comes back.
    timeline.setFrameState(10, 3);
    EXPECT_FALSE(render(timeline) == expected);
    timeline.setFrameState(0, 3);
    EXPECT_TRUE(render(timeline) == expected);
}

// The step is the smallest whole number of frames that covers 55 pixels: ceil(55 / 6) = 10,
// ceil(55 / 32) = 2, ceil(55 / 7.8) = 8 and 55 / 0.2 = 275.
TEST_F(FrameTimelineWidgetTest, TicksAndLabelsStandAtLeastFiftyFivePixelsApart)
{
    struct Case {
        double zoom;
        double pixelsPerFrame;
        int count;
        int current; // away from the ticks, so the playhead covers none
        int step;
    };
    const Case cases[] = {
        {1.0, 6.0, 1000, 3, 10},
        {kMaxZoom, 32.0, 1000, 3, 2},
        {1.3, 7.8, 1000, 3, 8}, // positions are rounded, not cut: 124.8 → 125
        {kMinZoom, 0.2, 10000, 100, 275},
    };
    for (const Case& c : cases) {
        FrameTimelineWidget widget;
        widget.resize(600, 88);
        widget.zoomAbout(0, c.zoom);
        widget.setFrameState(c.count, c.current);
        ASSERT_DOUBLE_EQ(widget.pixelsPerFrame(), c.pixelsPerFrame);
        // The tick positions below place frame 0 at x 0, so they hold only for an unscrolled view.
        ASSERT_EQ(widget.firstVisibleFrame(), 0);

        std::vector<int> ticks;
        for (int frame = 0; std::lround(frame * widget.pixelsPerFrame()) < 600; frame += c.step)
            ticks.push_back(static_cast<int>(std::lround(frame * widget.pixelsPerFrame())));
        const QImage image = render(widget);
        EXPECT_EQ(columnsOf(image, 18, kTick), ticks) << c.pixelsPerFrame << " px per frame";
        EXPECT_EQ(columnsOf(image, 31, kTick), ticks) << c.pixelsPerFrame << " px per frame";
        EXPECT_TRUE(columnsOf(image, 32, kTick).empty());

        // Each label starts just right of its tick; nothing else is written above the ticks.
        std::set<int> labelled;
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) == kBackground)
                    continue;
                // Together with the step back below, this finds the last tick at or before x - 2.
                // With ticks at 0 and 60, text at x 61 would be charged to tick 0 and fail the 40
                // pixel limit.
                auto tick = std::upper_bound(ticks.begin(), ticks.end(), x - 2);
                ASSERT_NE(tick, ticks.begin()) << "text at " << x << ", " << y;
                --tick;
                EXPECT_LT(x - *tick, 40) << "text at " << x << ", " << y;
                labelled.insert(*tick);
            }
        EXPECT_EQ(labelled, std::set<int>(ticks.begin(), ticks.end())) << c.pixelsPerFrame;
    }
}

TEST_F(FrameTimelineWidgetTest, CellsAreDrawnFromThreePixelsPerFrameAndOneBarBelow)
{
    struct Case {
        double zoom;
        int period; // 0: one bar across the width
        int cellWidth;
    };
    const Case cases[] = {
        {1.0, 6, 5},
        {kMaxZoom, 32, 31},
        {0.5, 3, 2},
        {2.9 / 6.0, 0, 0},
        {kMinZoom, 0, 0},
    };
    for (const Case& c : cases) {
        FrameTimelineWidget widget;
        widget.resize(600, 88);
        widget.zoomAbout(0, c.zoom);
        // The frames must fill the width at the smallest zoom too: 100000 * 0.2 = 20000 pixels.
        // Starting at frame 0 lets x % period give the place within a cell.
        widget.setFrameState(100000, 0);
        const QImage image = render(widget);
        for (int y : {37, 50, 62}) {
            for (int x = 3; x < image.width(); ++x) { // the playhead covers the first columns
                const bool inCell = c.period == 0 || x % c.period < c.cellWidth;
                EXPECT_EQ(image.pixelColor(x, y), inCell ? kCell : kBackground)
                    << "x " << x << ", y " << y << " at " << widget.pixelsPerFrame();
            }
        }
        // Column 300 lies inside a cell at each tested zoom (300 % 32 = 12), so background here
        // shows that the cells span only rows 37 to 62.
        EXPECT_EQ(image.pixelColor(300, 36), kBackground);
        EXPECT_EQ(image.pixelColor(300, 63), kBackground);
    }
}

TEST_F(FrameTimelineWidgetTest, ThePlayheadStandsAtTheCurrentFrame)
{
    timeline.setFrameState(1000, 500); // frames 450..549: frame 500 at x 300
    for (int y : {20, 50, 66}) {
        const std::vector<int> columns = columnsOf(render(timeline), y, kPlayhead);
        ASSERT_FALSE(columns.empty()) << "y " << y;
        // Frame 500 starts at (500 - 450) * 6 = 300, and the line may reach one pixel to either
        // side.
        EXPECT_GE(columns.front(), 299) << "y " << y;
        EXPECT_LE(columns.back(), 301) << "y " << y;
    }
    EXPECT_TRUE(columnsOf(render(timeline), 75, kPlayhead).empty());
}

TEST_F(FrameTimelineWidgetTest, TheCaptionShowsZeroBasedIndices)
{
    struct Case {
        int count;
        int current;
        const char* first;
        const char* last;
    };
    const Case cases[] = {{1, 0, "0", "0"}, {100, 42, "42", "99"}};
    const QRect captionArea(0, 70, 600, 18); // below the playhead
    for (const Case& c : cases) {
        timeline.setFrameState(c.count, c.current);
        // The last index is count - 1, so 100 frames end at 99. One arg call with both texts fills
        // %1 and %2 together.
        const QImage expected = textOnBackground(timeline.size(), QPointF(8, 82),
                                                 kCaption.arg(QLatin1String(c.first), QLatin1String(c.last)));
        EXPECT_TRUE(render(timeline).copy(captionArea) == expected.copy(captionArea)) << c.count;
    }
}

// Hands the widget's texts back untranslated and notes what was asked for.
class RecordingTranslator : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        asked.insert(QString::fromUtf8(context) + QLatin1Char('|') + QString::fromUtf8(sourceText));
        // A null string tells Qt that no translation was found, so the source text is used.
        return {};
    }
    mutable std::set<QString> asked;
};

TEST(FrameTimelineWidget, ItsTextsAreTranslatable)
{
    RecordingTranslator translator;
    // This has to come before the widget is built, because the tooltip is already set once
    // construction ends.
    QCoreApplication::installTranslator(&translator);
    {
        FrameTimelineWidget widget;
        widget.resize(600, 88);
        // Both states have to be painted: this grab draws the placeholder, the one after
        // setFrameState the caption.
        widget.grab();
        widget.setFrameState(10, 0);
        widget.grab();
    }
    QCoreApplication::removeTranslator(&translator);
    // The context is the fully qualified class name, so renaming or moving the class would detach
    // existing translations and fail here.
    const QString context = QStringLiteral("orvane::FrameTimelineWidget|");
    for (const QString& text : {kToolTip, kPlaceholder, kCaption})
        EXPECT_EQ(translator.asked.count(context + text), 1u) << text.toStdString();
}

} // namespace
} // namespace orvane

/*
 * Draws the light frame timeline and turns mouse and wheel input into a current frame, a zoom and
 * a scroll position. Those three and the frame count decide what is painted. Code that changes
 * them calls `clampScroll` before asking for a repaint, since painting relies on a scroll position
 * that is in range. User selection goes out through `frameRequested`, while `setFrameState` brings
 * the owner's state in without emitting it, so the two can be connected in a loop.
 */
#include "shell/FrameTimelineWidget.h"

#include <QFont>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

constexpr double kMinPixelsPerFrame = 0.2;
constexpr double kMaxPixelsPerFrame = 32.0;
constexpr double kZoomStep = 1.3;
constexpr int kPanFramesPerNotch = 20;
constexpr double kMinLabelSpacing = 55.0;
// Below this the cells would be slivers, so the track is drawn as one bar.
constexpr double kMinCellPixels = 3.0;

// Vertical layout in widget pixels: labels above the ticks, then the track from 37 to 63, with the
// playhead crossing both down to 68. The status text sits below at baseline 82, which the minimum
// height of 88 leaves room for.
constexpr int kTickTop = 18;
constexpr int kTickBottom = 31;
constexpr int kLabelBaseline = 12;
constexpr int kTrackTop = 37;
constexpr int kTrackHeight = 26;
constexpr int kPlayheadBottom = 68;

const QColor kBackground(0x3e, 0x44, 0x52);
const QColor kText(0xd9, 0xd9, 0xd9);
const QColor kTick(0x8c, 0xa0, 0xbb);
const QColor kCell(0x52, 0x59, 0x6d);
const QColor kPlayhead(0x8e, 0xbb, 0xdb);

// Rounds halves away from zero and saturates, so far-off frames cannot overflow an int.
int roundToInt(double value)
{
    constexpr double kLimit = 1e9;
    return static_cast<int>(std::lround(std::clamp(value, -kLimit, kLimit)));
}

int clampToInt(double value, int low, int high)
{
    // Clamps while still a double, because casting a value outside the int range is undefined. The
    // cast drops any fraction, and `low` must not exceed `high`.
    return static_cast<int>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

int labelStep(double pixelsPerFrame)
{
    // Frames between labels: at 10 pixels per frame ceil(5.5) gives every 6th frame. Never 0, as
    // `paintEvent` divides by it.
    return std::max(static_cast<int>(std::ceil(kMinLabelSpacing / pixelsPerFrame)), 1);
}

QFont timelineFont()
{
    // The first family is not on every system; the others cover Latin and Chinese text.
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSize(9);
    return font;
}

} // namespace

FrameTimelineWidget::FrameTimelineWidget(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("WorkbenchTimelineRuler"));
    setMinimumHeight(88);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(tr("滚轮缩放时间轴；Shift + 滚轮平移；拖动定位帧"));
}

QSize FrameTimelineWidget::sizeHint() const
{
    return {600, 88};
}

int FrameTimelineWidget::visibleFrames() const
{
    // Counts frames whose left edge falls on a pixel of the widget, so the last may be cut off. At
    // width 601 and 10 pixels per frame that is 600 / 10 + 1 = 61.
    const double span = static_cast<double>(std::max(width(), 1) - 1);
    return std::max(clampToInt(std::floor(span / pixelsPerFrame_), 0, 1'000'000'000) + 1, 1);
}

int FrameTimelineWidget::maxFirstVisibleFrame() const
{
    return std::max(frameCount_ - visibleFrames(), 0);
}

int FrameTimelineWidget::xOfFrame(int frame) const
{
    return roundToInt(static_cast<double>(frame - firstVisibleFrame_) * pixelsPerFrame_);
}

int FrameTimelineWidget::largestUsableX() const
{
    return width() >= 2 ? width() - 1 : 0;
}

void FrameTimelineWidget::setFrameState(int frameCount, int currentFrame)
{
    // Losing all frames also ends a drag, so later mouse moves do not select anything.
    if (frameCount <= 0) {
        frameCount_ = 0;
        firstVisibleFrame_ = 0;
        dragging_ = false;
        currentFrame_ = 0;
    } else {
        frameCount_ = frameCount;
        // A drag owns the playhead; list updates must not pull it away from the pointer.
        const int wanted = dragging_ ? currentFrame_ : currentFrame;
        currentFrame_ = std::clamp(wanted, 0, frameCount - 1);
    }
    clampScroll();
    update();
}

void FrameTimelineWidget::clampScroll()
{
    // Brings the scroll position into range, then moves it if the playhead is out of view. A
    // playhead to the left becomes the first visible frame; one to the right is centred as far as
    // the end allows. With 100 frames, 61 visible and frame 80 current, 80 - 30 = 50 is cut to 39.
    // Panning therefore cannot push the playhead off screen.
    const int maxFirst = maxFirstVisibleFrame();
    firstVisibleFrame_ = std::clamp(firstVisibleFrame_, 0, maxFirst);
    if (frameCount_ <= 0)
        return;
    const int visible = visibleFrames();
    if (currentFrame_ < firstVisibleFrame_)
        firstVisibleFrame_ = currentFrame_;
    else if (currentFrame_ - firstVisibleFrame_ >= visible)
        firstVisibleFrame_ = std::clamp(currentFrame_ - visible / 2, 0, maxFirst);
}

void FrameTimelineWidget::zoomAbout(double anchorX, double factor)
{
    if (!std::isfinite(factor) || factor <= 0.0)
        return;
    const double anchor = std::clamp(anchorX, 0.0, static_cast<double>(largestUsableX()));
    const double old = pixelsPerFrame_;
    // At 10 pixels per frame, first frame 20 and anchor 100, the pointer is on frame 30. Doubling
    // the zoom gives 20 + 10 - 5 = 25, and frame 30 is again at (30 - 25) * 20 = 100. The floors
    // keep whole frames, so the match can be off by part of a frame.
    pixelsPerFrame_ = std::clamp(old * factor, kMinPixelsPerFrame, kMaxPixelsPerFrame);
    // Keeps the frame under the anchor where it is.
    const double shifted = static_cast<double>(firstVisibleFrame_) + std::floor(anchor / old)
                           - std::floor(anchor / pixelsPerFrame_);
    firstVisibleFrame_ = clampToInt(shifted, 0, frameCount_);
    clampScroll();
    update();
    Q_EMIT zoomChanged(pixelsPerFrame_);
}

void FrameTimelineWidget::selectFrameAt(double x)
{
    if (frameCount_ <= 0)
        return;
    // A pointer dragged outside the widget holds at the frame on that edge instead of scrolling
    // on. Space after the last frame selects the last frame.
    const double clampedX = std::clamp(x, 0.0, static_cast<double>(largestUsableX()));
    const double frame = std::floor(clampedX / pixelsPerFrame_) + static_cast<double>(firstVisibleFrame_);
    currentFrame_ = clampToInt(frame, 0, frameCount_ - 1);
    clampScroll();
    update();
    // Emitted last, when the state is settled, and also when the frame has not changed.
    Q_EMIT frameRequested(currentFrame_);
}

void FrameTimelineWidget::zoomIn()
{
    zoomAbout(width() / 2.0, kZoomStep);
}

void FrameTimelineWidget::zoomOut()
{
    zoomAbout(width() / 2.0, 1.0 / kZoomStep);
}

void FrameTimelineWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || frameCount_ <= 0) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // Set before selecting, so that a `setFrameState` call made in response to the signal cannot
    // replace the frame under the pointer.
    dragging_ = true;
    selectFrameAt(event->position().x());
    event->accept();
}

void FrameTimelineWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    selectFrameAt(event->position().x());
    event->accept();
}

void FrameTimelineWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !dragging_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Cleared before the final selection, so a `setFrameState` call made in response to it is
    // taken as given.
    dragging_ = false;
    selectFrameAt(event->position().x());
    event->accept();
}

void FrameTimelineWidget::wheelEvent(QWheelEvent* event)
{
    // A wheel notch is 120 units; finer devices give fractions of a step. Two steps zoom by 1.3 *
    // 1.3 = 1.69, and half a step with Shift pans 10 frames.
    const double steps = event->angleDelta().y() / 120.0;
    if (std::abs(steps) <= 1e-12) {
        // Horizontal-only scrolling is left to the parent.
        event->ignore();
        return;
    }
    if (event->modifiers() & Qt::ShiftModifier) {
        const double panned = static_cast<double>(firstVisibleFrame_)
                              - static_cast<double>(std::lround(steps * kPanFramesPerNotch));
        firstVisibleFrame_ = clampToInt(panned, 0, std::max(frameCount_ - 1, 0));
        clampScroll();
        update();
    } else {
        zoomAbout(event->position().x(), std::pow(kZoomStep, steps));
    }
    event->accept();
}

void FrameTimelineWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The number of visible frames depends on the width, so a resize can leave the scroll position
    // out of range or the playhead hidden.
    clampScroll();
    update();
}

void FrameTimelineWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(timelineFont());
    painter.fillRect(rect(), kBackground);

    if (frameCount_ <= 0) {
        painter.setPen(kText);
        painter.drawText(QPointF(12, 34), tr("灯光帧轨道 · 导入视频或生成效果后显示"));
        return;
    }

    const int step = labelStep(pixelsPerFrame_);
    const bool drawCells = pixelsPerFrame_ >= kMinCellPixels;
    // One pixel less than the frame's width leaves a gap between neighbouring cells.
    const int cellWidth = std::max(roundToInt(pixelsPerFrame_) - 1, 1);
    const double lastOnScreen =
        static_cast<double>(firstVisibleFrame_) + std::ceil(static_cast<double>(width()) / pixelsPerFrame_);
    // The lower bound is valid because `clampScroll` keeps the first visible frame at or below the
    // last frame.
    const int last = clampToInt(lastOnScreen, firstVisibleFrame_, frameCount_ - 1);
    for (int i = firstVisibleFrame_; i <= last; ++i) {
        const int x = xOfFrame(i);
        // Tests the frame number itself, not its place on screen, so labels stay with their frames
        // while scrolling.
        if (i % step == 0) {
            painter.setPen(kTick);
            painter.drawLine(x, kTickTop, x, kTickBottom);
            painter.setPen(kText);
            painter.drawText(QPointF(x + 3, kLabelBaseline), QString::number(i));
        }
        if (drawCells)
            painter.fillRect(QRect(x, kTrackTop, cellWidth, kTrackHeight), kCell);
    }
    if (!drawCells)
        painter.fillRect(QRect(0, kTrackTop, width(), kTrackHeight), kCell);

    // Drawn after the cells so that it stays on top of them.
    const int playheadX = xOfFrame(currentFrame_);
    painter.setPen(QPen(kPlayhead, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawLine(playheadX, kTickTop, playheadX, kPlayheadBottom);

    painter.setPen(kText);
    // Frames count from 0, so 100 frames show 99 as the end.
    painter.drawText(QPointF(8, 82),
                     tr("帧 %1 / %2  ·  滚轮缩放，Shift+滚轮平移").arg(currentFrame_).arg(frameCount_ - 1));
}

} // namespace orvane

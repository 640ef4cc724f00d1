/*
 * Works out, in whole pixels, where the handles of a rectangle lie and which one a point hits, how
 * a drag spans, moves or resizes the rectangle, and where buttons and label go beside it. The
 * functions keep no state. Moving and resizing take the rectangle as it was at the press and the
 * whole distance since, so clamping at one mouse move never adds up over the next. Handles and
 * resizing reckon edges as x + width and y + height, since QRect::right() and bottom() lie one
 * pixel less.
 */
#include "output/RecordingRegionGeometry.h"

#include "model/ProjectLimits.h"

#include <algorithm>
#include <cstdlib>

namespace orvane {
namespace {

constexpr int kHandleReach = 8;

// The upper limit first, so a lower limit above it wins.
int limited(int value, int low, int high)
{
    // std::clamp is undefined when low exceeds high, which happens for a region wider than its
    // bounds: with low 0 and high 100 - 120 = -20 this gives 0.
    return std::max(std::min(value, high), low);
}

} // namespace

QPoint recordingHandlePoint(const QRect& region, int handle)
{
    const int x = region.x();
    const int y = region.y();
    const int right = x + region.width();
    const int bottom = y + region.height();
    // Halved after adding, with the odd pixel cut off: x 10 and width 5 give 25 / 2 = 12.
    const int middleX = (2 * x + region.width()) / 2;
    const int middleY = (2 * y + region.height()) / 2;
    switch (handle) {
    case 0: return {x, y};
    case 1: return {middleX, y};
    case 2: return {right, y};
    case 3: return {right, middleY};
    case 4: return {right, bottom};
    case 5: return {middleX, bottom};
    case 6: return {x, bottom};
    default: return {x, middleY};
    }
}

Qt::CursorShape recordingHandleCursor(int handle)
{
    switch (handle) {
    case 0:
    case 4: return Qt::SizeFDiagCursor;
    case 1:
    case 5: return Qt::SizeVerCursor;
    case 2:
    case 6: return Qt::SizeBDiagCursor;
    default: return Qt::SizeHorCursor;
    }
}

int recordingHandleAt(const QRect& region, const QPoint& point)
{
    // An empty rectangle ends here too, so a press with nothing selected takes hold of no handle.
    if (region.width() < kMinRecordingRegionSide || region.height() < kMinRecordingRegionSide)
        return -1;
    for (int handle = 0; handle < 8; ++handle) {
        const QPoint d = point - recordingHandlePoint(region, handle);
        // Reaches can overlap on a small region, and the lower number wins: at width 16 a point 8
        // pixels along the top edge belongs to the corner, not to the middle handle.
        if (std::abs(d.x()) <= kHandleReach && std::abs(d.y()) <= kHandleReach)
            return handle;
    }
    return -1;
}

bool isConfirmableRecordingRegion(const QRect& region)
{
    return region.width() >= kMinRecordingRegionSide && region.height() >= kMinRecordingRegionSide;
}

QRect spanRecordingRegion(const QPoint& from, const QPoint& to, const QRect& bounds)
{
    // Not QRect::normalized(), which drops a corner of a rectangle spanned backwards.
    const QPoint topLeft(std::min(from.x(), to.x()), std::min(from.y(), to.y()));
    const QPoint bottomRight(std::max(from.x(), to.x()), std::max(from.y(), to.y()));
    // This constructor counts both corners as inside: x from 10 to 19 makes width 10, and two
    // equal points make a 1 × 1 rectangle.
    return QRect(topLeft, bottomRight) & bounds;
}

QRect moveRecordingRegion(const QRect& pressRegion, const QPoint& delta, const QSize& bounds)
{
    const QPoint topLeft = pressRegion.topLeft() + delta;
    // Only the position is limited; the size stays that of the press, even at an edge.
    return {limited(topLeft.x(), 0, bounds.width() - pressRegion.width()),
            limited(topLeft.y(), 0, bounds.height() - pressRegion.height()), pressRegion.width(),
            pressRegion.height()};
}

QRect resizeRecordingRegion(const QRect& pressRegion, int handle, const QPoint& delta, const QSize& bounds)
{
    int left = pressRegion.x();
    int top = pressRegion.y();
    int right = left + pressRegion.width();
    int bottom = top + pressRegion.height();
    const int side = kMinRecordingRegionSide;
    // The side opposite the dragged one stays put and sets the limit. With left 100, right 200 and
    // a minimum of 16, a drag of 150 to the right stops left at 184, so the sides never cross.
    if (handle == 0 || handle == 6 || handle == 7)
        left = limited(left + delta.x(), 0, right - side);
    if (handle == 2 || handle == 3 || handle == 4)
        right = limited(right + delta.x(), left + side, bounds.width());
    if (handle == 0 || handle == 1 || handle == 2)
        top = limited(top + delta.y(), 0, bottom - side);
    if (handle == 4 || handle == 5 || handle == 6)
        bottom = limited(bottom + delta.y(), top + side, bounds.height());
    return {left, top, right - left, bottom - top};
}

QPoint recordingButtonRowPosition(const QSize& dialogSize, const QRect& region)
{
    const int maxX = std::max(dialogSize.width() - kRecordingButtonRowWidth, 0);
    int x = 0;
    int y = 0;
    if (region.isValid()) {
        x = limited(region.x(), 0, maxX);
        y = region.y() + region.height() + 12;
    } else {
        x = limited(dialogSize.width() / 2 - kRecordingButtonRowWidth / 2, 0, maxX);
        y = 60;
    }
    // 32 is the height of the buttons; 44 is that height and the same gap of 12. A region that
    // fills the screen leaves no room above either, and the row then lies at the top, inside it.
    if (y + 32 > dialogSize.height())
        y = std::max(region.y() - 44, 0);
    return {x, y};
}

QPoint recordingSizeLabelPosition(const QRect& region)
{
    return {region.x() + 12, region.y() < 30 ? region.y() + 22 : region.y() - 8};
}

} // namespace orvane

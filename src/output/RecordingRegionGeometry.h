#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace orvane {

// Geometry of the recording region selector, in the coordinates of the screen it covers.
// Handles 0..7 run clockwise from the top-left corner; right and bottom are one past the last
// pixel (x + width, y + height).

QPoint recordingHandlePoint(const QRect& region, int handle);
Qt::CursorShape recordingHandleCursor(int handle);
// The first handle within 8 pixels of point on both axes; -1 for none, and always for a region
// 15 pixels or less in either direction.
int recordingHandleAt(const QRect& region, const QPoint& point);
// At least the recording minimum both ways, so it may be confirmed.
bool isConfirmableRecordingRegion(const QRect& region);

// The rectangle with both points as corners, both included, cut to bounds.
QRect spanRecordingRegion(const QPoint& from, const QPoint& to, const QRect& bounds);
// pressRegion moved by delta and kept inside bounds.
QRect moveRecordingRegion(const QRect& pressRegion, const QPoint& delta, const QSize& bounds);
// pressRegion with the sides of handle moved by delta, never below the minimum nor past bounds.
QRect resizeRecordingRegion(const QRect& pressRegion, int handle, const QPoint& delta, const QSize& bounds);

// Top-left of the confirm and cancel buttons: below the region, above it when there is no room,
// near the top centre without a region.
QPoint recordingButtonRowPosition(const QSize& dialogSize, const QRect& region);
inline constexpr int kRecordingButtonRowWidth = 210;

// Baseline start of the "w × h" label: above the region, inside it near the screen's top.
QPoint recordingSizeLabelPosition(const QRect& region);

} // namespace orvane

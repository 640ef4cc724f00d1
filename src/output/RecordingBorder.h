#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace orvane {

// A 2-pixel line in color with white dashes (3 on, 3 off) over it; advancing dashOffset makes
// the dashes march. The painter's pen and brush are left changed.
void drawRecordingBorder(QPainter& painter, const QRectF& rect, int dashOffset, const QColor& color);

} // namespace orvane

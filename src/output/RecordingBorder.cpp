/*
 * Strokes the same rectangle twice, a solid coloured line first and white dashes over it, so that
 * the colour shows through the gaps between the dashes.
 */
#include "output/RecordingBorder.h"

#include <QPainter>
#include <QPen>

namespace orvane {

void drawRecordingBorder(QPainter& painter, const QRectF& rect, int dashOffset, const QColor& color)
{
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRect(rect);
    QPen dashes(Qt::white, 2, Qt::CustomDashLine, Qt::SquareCap, Qt::BevelJoin);
    dashes.setDashPattern({3, 3});
    dashes.setDashOffset(dashOffset);
    painter.setPen(dashes);
    painter.drawRect(rect);
}

} // namespace orvane

/*
 * Paints the icon of a point array into a small transparent pixmap and returns it wrapped in a
 * QIcon. The kind picks one of three drawings, which share the stroke pen and the dot fill;
 * nothing is cached between calls.
 */
#include "tools/PointArrayIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <numbers>

namespace orvane {

QIcon makePointArrayIcon(int kind)
{
    const QColor stroke(0xb9, 0xd4, 0xe9);
    const QColor dotFill(0x38, 0x42, 0x52);

    QPixmap pixmap(64, 64);
    // With a ratio of 2 the 64 by 64 pixels are drawn as 32 by 32 logical units, so the
    // coordinates below stay within 0 to 32.
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    {
        // The painter's block ends before the pixmap is handed to the icon, so painting is
        // finished by then.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPen solid(stroke, 1.4, Qt::SolidLine);
        painter.setPen(solid);
        if (kind == 0) {
            for (const QPointF& corner : {QPointF(4, 4), QPointF(17, 4), QPointF(4, 17), QPointF(17, 17)})
                painter.drawRect(QRectF(corner, QSizeF(9, 9)));
        } else if (kind == 1) {
            QPainterPath path(QPointF(3, 25));
            path.cubicTo(14, 26, 15, 4, 29, 8);
            painter.drawPath(path);
            painter.setBrush(dotFill);
            for (const QPointF& centre : {QPointF(4, 25), QPointF(14, 18), QPointF(21, 9), QPointF(29, 8)})
                painter.drawEllipse(centre, 3, 3);
        } else {
            painter.setPen(QPen(QColor(0x68, 0x7e, 0x94), 1, Qt::DashLine));
            painter.drawEllipse(QRectF(5, 5, 22, 22));
            painter.setPen(solid);
            painter.setBrush(dotFill);
            for (int k = 0; k < 6; ++k) {
                // Steps of 60 degrees: k = 3 gives (5, 16), the leftmost point of the dashed
                // circle.
                const double angle = k * std::numbers::pi / 3;
                painter.drawEllipse(QPointF(16 + 11 * std::cos(angle), 16 + 11 * std::sin(angle)), 2.8, 2.8);
            }
        }
    }
    return QIcon(pixmap);
}

} // namespace orvane

/*
 * Draws the sampled array, its path and its centre, scaled and centred to fit the widget. The
 * public fields are plain data that paintEvent reads afresh, so whoever changes them has to call
 * update() for the change to show. With no points, just the background is painted.
 */
#include "tools/PointArrayPreview.h"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>

namespace orvane {

PointArrayPreview::PointArrayPreview(QWidget* parent) : QWidget(parent) {}

void PointArrayPreview::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x25, 0x2d, 0x38));
    painter.setRenderHint(QPainter::Antialiasing);
    if (points.empty())
        return;

    // Starts at a real point rather than at (0, 0), which would otherwise be pulled into the view.
    // The path and a shown centre widen it too, so neither falls outside.
    QRectF bounds(points.front(), QSizeF(0, 0));
    const auto include = [&](QPointF p) {
        bounds.setLeft(std::min(bounds.left(), p.x()));
        bounds.setRight(std::max(bounds.right(), p.x()));
        bounds.setTop(std::min(bounds.top(), p.y()));
        bounds.setBottom(std::max(bounds.bottom(), p.y()));
    };
    for (const QPointF& p : points)
        include(p);
    for (const QPointF& p : path)
        include(p);
    if (showCentre)
        include(centre);

    // The smaller ratio fits both directions and leaves 20 pixels per side. Extents of 100 by 20
    // in a 440 by 240 widget give 4 and 10, so 4 is used. The floor of 1.0 prevents division by
    // zero for a single point.
    const double scale = std::min((height() - 40) / std::max(bounds.height(), 1.0),
                                  (width() - 40) / std::max(bounds.width(), 1.0));
    const QPointF middle = bounds.center();
    const QPointF widgetMiddle(width() / 2.0, height() / 2.0);
    const auto toWidget = [&](QPointF p) { return widgetMiddle + (p - middle) * scale; };

    if (path.size() >= 2) {
        QPolygonF line;
        line.reserve(static_cast<qsizetype>(path.size()));
        for (const QPointF& p : path)
            line << toWidget(p);
        painter.setPen(QPen(QColor(0x67, 0x7f, 0x97), 1, Qt::DashLine));
        painter.drawPolyline(line);
    }

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x91, 0xc9, 0xed));
    for (const QPointF& p : points)
        painter.drawEllipse(toWidget(p), 2.5, 2.5);

    if (showCentre) {
        const QPointF c = toWidget(centre);
        painter.setPen(QPen(QColor(0xe3, 0xbe, 0x79), 1.5, Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(c - QPointF(6, 0), c + QPointF(6, 0));
        painter.drawLine(c - QPointF(0, 6), c + QPointF(0, 6));
    }
}

} // namespace orvane

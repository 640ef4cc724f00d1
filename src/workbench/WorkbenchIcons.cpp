/*
 * Paints the workbench's icons with QPainter strokes and keeps the results in one process-wide
 * hash. Each public paint function makes a text key and hands it to paintedOnce with a closure; on
 * a miss the closure sets up a pen and calls paintIcon, which opens a painter on a transparent
 * pixmap and runs a draw function on it. Named icons are picked by string in drawNamed, numeric
 * ones by the switches in drawTool and drawPlayback, whose false result becomes a null icon that
 * is stored too. paintToolIcon passes the transport ids on to paintPlaybackIcon. The hash has no
 * lock, so calls must stay on the GUI thread.
 */
#include "workbench/WorkbenchIcons.h"

#include <QCoreApplication>
#include <QFont>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include <initializer_list>

namespace orvane {

namespace {

// The stroke colour of the tool, transport, account and menu icons, and the fill of the few solid
// shapes in drawTool. Named icons use the caller's colour instead.
const QColor kToolColor(0xbf, 0xc3, 0xcb);

// Paints on a fresh transparent square canvas; `draw` returns false when it has nothing to
// draw, which makes the icon null.
template <typename Draw>
QIcon paintIcon(int edge, qreal ratio, const QPen& pen, Draw&& draw)
{
    // `edge` counts device pixels, while the draw functions work in logical units of edge / ratio:
    // 48 at ratio 2 gives a 24 x 24 canvas.
    QPixmap pixmap(edge, edge);
    // Must be set before the painter opens, because the painter takes its logical coordinate
    // system from the pixmap at that moment.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, so it is cleared before the first stroke.
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is handed to QIcon; copying a pixmap
        // that is still being painted on would force a deep copy.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(pen);
        // Shapes are outlines unless a draw function sets a brush itself or calls fillRect.
        painter.setBrush(Qt::NoBrush);
        if (!draw(painter))
            return QIcon();
    }
    return QIcon(pixmap);
}

void line(QPainter& p, qreal x1, qreal y1, qreal x2, qreal y2)
{
    p.drawLine(QLineF(x1, y1, x2, y2));
}

void polyline(QPainter& p, std::initializer_list<QPointF> points)
{
    p.drawPolyline(QPolygonF(QList<QPointF>(points)));
}

void polygon(QPainter& p, std::initializer_list<QPointF> points)
{
    p.drawPolygon(QPolygonF(QList<QPointF>(points)));
}

void rect(QPainter& p, qreal x, qreal y, qreal w, qreal h)
{
    p.drawRect(QRectF(x, y, w, h));
}

void roundedRect(QPainter& p, qreal x, qreal y, qreal w, qreal h, qreal radius)
{
    p.drawRoundedRect(QRectF(x, y, w, h), radius, radius);
}

void ellipse(QPainter& p, qreal x, qreal y, qreal w, qreal h)
{
    p.drawEllipse(QRectF(x, y, w, h));
}

void circle(QPainter& p, qreal cx, qreal cy, qreal radius)
{
    p.drawEllipse(QPointF(cx, cy), radius, radius);
}

// Angles in degrees, counter-clockwise from three o'clock.
void arc(QPainter& p, qreal x, qreal y, qreal w, qreal h, int startDegrees, int spanDegrees)
{
    // QPainter measures arcs in sixteenths of a degree, so a half turn of 180 is passed on as
    // 2880. A negative start lies clockwise from three o'clock.
    p.drawArc(QRectF(x, y, w, h), startDegrees * 16, spanDegrees * 16);
}

// Exact, case-sensitive comparison against each candidate; lets several names share one branch of
// drawNamed.
bool isOneOf(const QString& name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names) {
        if (name == QLatin1String(candidate))
            return true;
    }
    return false;
}

// ---- named icons (24 x 24) ----

void drawPerson(QPainter& p, qreal cx)
{
    // The head spans y 4 to 10 and the shoulder arc peaks at y 10, so the two touch. The figure
    // reaches 5 units to either side of `cx`.
    circle(p, cx, 7, 3);
    arc(p, cx - 5, 10, 10, 9, 0, 180);
}

void drawFolder(QPainter& p)
{
    polygon(p, {{3, 7}, {3, 19}, {21, 19}, {21, 8}, {12, 8}, {10, 5}, {3, 5}});
}

void drawSheet(QPainter& p)
{
    roundedRect(p, 5, 3, 14, 18, 1);
    for (const qreal y : {8.0, 12.0, 16.0})
        line(p, 9, y, 16, y);
}

// Coordinates are logical pixels of the 24 x 24 canvas that paintNamedIcon sets up. Names are
// tested in turn and the last branch catches the rest, so something is drawn for any string. Pen
// and transform changes made in a branch need no undoing, since the painter ends right after this
// call.
void drawNamed(QPainter& p, const QString& name)
{
    if (isOneOf(name, {"contacts", "profileCard", "profile"})) {
        drawPerson(p, 12);
    } else if (name == QLatin1String("chat")) {
        roundedRect(p, 3, 4, 18, 13, 4);
        line(p, 6, 17, 6, 21);
        line(p, 6, 21, 10, 17);
    } else if (name == QLatin1String("notifications")) {
        arc(p, 6, 3, 12, 14, 0, 180);
        line(p, 6, 10, 5, 18);
        line(p, 18, 10, 19, 18);
        line(p, 5, 18, 19, 18);
        // The lower half of a small circle, hanging from the bell's bottom edge at y 20 down to y
        // 22, with its sides starting below the line at y 18.
        arc(p, 10, 18, 4, 4, 180, 180);
    } else if (name == QLatin1String("connected")) {
        // Moves the origin to the canvas centre before turning, so the links rotate about the
        // middle and can be given in coordinates symmetric around zero. With y pointing down, -40
        // turns them counter-clockwise.
        p.translate(12, 12);
        p.rotate(-40);
        roundedRect(p, -10, -4, 13, 8, 4);
        roundedRect(p, -3, -4, 13, 8, 4);
        // Copies the current pen so that the bar keeps the icon's colour and changes just its
        // width, cap and join.
        QPen bar = p.pen();
        bar.setWidthF(2);
        bar.setCapStyle(Qt::RoundCap);
        bar.setJoinStyle(Qt::BevelJoin);
        p.setPen(bar);
        line(p, -4, 0, 4, 0);
    } else if (isOneOf(name, {"locked", "unlocked"})) {
        roundedRect(p, 5, 10, 14, 11, 2);
        if (name == QLatin1String("locked")) {
            // The arc's box runs from y 2 to 16, so its upper half ends at y 9 on both sides; the
            // two short legs carry it down to the body's top edge at y 10.
            arc(p, 8, 2, 8, 14, 0, 180);
            line(p, 8, 8, 8, 10);
            line(p, 16, 8, 16, 10);
        } else {
            // The open shackle is shifted right and gets a left leg alone. Its right end stops at
            // (20, 9), above the body and just past the body's right edge at x 19, which is what
            // tells it from the closed one.
            arc(p, 11, 2, 9, 14, 0, 180);
            line(p, 11, 8, 11, 10);
        }
        circle(p, 12, 14, 1);
        line(p, 12, 15, 12, 18);
    } else if (name == QLatin1String("devices")) {
        roundedRect(p, 2, 4, 15, 11, 1);
        line(p, 9, 15, 9, 19);
        line(p, 6, 19, 12, 19);
        roundedRect(p, 16, 10, 6, 12, 1);
    } else if (name == QLatin1String("receive")) {
        roundedRect(p, 3, 3, 18, 13, 1);
        line(p, 9, 20, 15, 20);
        line(p, 12, 16, 12, 20);
        line(p, 12, 5, 12, 13);
        line(p, 8, 9, 12, 13);
        line(p, 12, 13, 16, 9);
    } else if (name == QLatin1String("overview")) {
        rect(p, 3, 3, 7, 7);
        rect(p, 14, 3, 7, 7);
        rect(p, 3, 14, 7, 7);
        rect(p, 14, 14, 7, 7);
    } else if (name == QLatin1String("public")) {
        QPainterPath cloud(QPointF(7, 18));
        cloud.cubicTo(0, 18, 1, 9, 7, 10);
        cloud.cubicTo(8, 1, 18, 3, 18, 10);
        cloud.cubicTo(25, 10, 23, 18, 18, 18);
        cloud.closeSubpath();
        p.drawPath(cloud);
    } else if (name == QLatin1String("growth")) {
        ellipse(p, 5, 2, 14, 14);
        polyline(p, {{8, 16}, {7, 22}, {12, 19}, {17, 22}, {16, 16}});
        polyline(p, {{8, 9}, {11, 12}, {16, 6}});
    } else if (name == QLatin1String("ledger")) {
        ellipse(p, 3, 3, 13, 13);
        // Runs counter-clockwise from 200 degrees through the bottom and right to 60 degrees (200
        // + 220 - 360). The gap at the upper left is where the first coin lies in front.
        arc(p, 9, 9, 13, 13, 200, 220);
        line(p, 8, 6, 11, 6);
        line(p, 9.5, 6, 9.5, 13);
        line(p, 8, 13, 11, 13);
    } else if (name == QLatin1String("shop")) {
        roundedRect(p, 4, 7, 16, 14, 2);
        // The handle's box is centred on y 7, the top edge of the bag, so the half arc ends
        // exactly on it.
        arc(p, 8, 2, 8, 10, 0, 180);
    } else if (isOneOf(name, {"orders", "audit"})) {
        drawSheet(p);
        if (name == QLatin1String("audit"))
            roundedRect(p, 9, 1, 6, 4, 1);
        else
            line(p, 7, 8, 7, 16);
    } else if (isOneOf(name, {"all", "mine", "shared", "team", "grants"})) {
        // These five names share the folder and differ by the mark drawn on it. "team" and
        // "grants" both reach the last branch and look the same.
        drawFolder(p);
        if (name == QLatin1String("all")) {
            line(p, 6, 2, 19, 2);
            line(p, 19, 2, 22, 5);
        } else if (name == QLatin1String("mine")) {
            line(p, 5, 16, 7, 11);
            line(p, 7, 11, 22, 11);
        } else if (name == QLatin1String("shared")) {
            line(p, 12, 10, 12, 17);
            line(p, 9, 14, 12, 17);
            line(p, 12, 17, 15, 14);
        } else {
            circle(p, 9, 12, 1.5);
            circle(p, 16, 15, 1.5);
            line(p, 10.5, 12.5, 14.5, 14.5);
        }
    } else if (name == QLatin1String("users")) {
        drawPerson(p, 9);
        // The second person stands behind the first, so both arcs leave out the side facing it:
        // this one runs from -80 to 140 degrees, round the right side.
        arc(p, 15, 4, 5, 6, -80, 220);
        arc(p, 13, 11, 10, 9, 0, 150);
    } else if (name == QLatin1String("invitations")) {
        roundedRect(p, 3, 6, 18, 12, 2);
        line(p, 15, 7, 15, 9);
        line(p, 15, 11, 15, 13);
        line(p, 15, 15, 15, 17);
    } else if (name == QLatin1String("groups")) {
        circle(p, 5, 12, 2.5);
        circle(p, 18, 5, 2.5);
        circle(p, 18, 19, 2.5);
        line(p, 7.5, 11, 15.5, 6);
        line(p, 7.5, 13, 15.5, 18);
    } else if (name == QLatin1String("trash")) {
        line(p, 4, 6, 20, 6);
        rect(p, 7, 3, 10, 3);
        roundedRect(p, 6, 6, 12, 15, 1);
        line(p, 10, 10, 10, 17);
        line(p, 14, 10, 14, 17);
    } else if (name == QLatin1String("session")) {
        // Spans 70 to 290 degrees, counter-clockwise through the left side, which leaves the right
        // side open for the arrow to pass through.
        arc(p, 3, 3, 14, 18, 70, 220);
        line(p, 11, 12, 22, 12);
        line(p, 18, 8, 22, 12);
        line(p, 18, 16, 22, 12);
    } else {
        ellipse(p, 4, 4, 16, 16);
        line(p, 12, 8, 12, 16);
        line(p, 8, 12, 16, 12);
    }
}

// ---- tool icons (24 x 24 grid) ----

// Two strokes of `length` from each corner along the edges, towards the centre.
void drawCornerBrackets(QPainter& p, qreal length)
{
    for (const qreal x : {2.0, 22.0}) {
        for (const qreal y : {2.0, 22.0}) {
            const qreal dx = x < 12 ? length : -length;
            const qreal dy = y < 12 ? length : -length;
            line(p, x, y, x + dx, y);
            line(p, x, y, x, y + dy);
        }
    }
}

void drawFoldedPage(QPainter& p)
{
    // The outline cuts the upper right corner from (14, 2) to (22, 8); the two lines after it meet
    // at (14, 8) and complete the folded flap.
    polygon(p, {{4, 2}, {14, 2}, {22, 8}, {22, 23}, {4, 23}});
    line(p, 14, 2, 14, 8);
    line(p, 14, 8, 22, 8);
}

void drawGenericPage(QPainter& p)
{
    roundedRect(p, 3, 2, 18, 21, 2);
    line(p, 7, 8, 17, 8);
    line(p, 7, 13, 17, 13);
}

void useRoundPen(QPainter& p, qreal width)
{
    // Replaces the whole pen, colour included, for the rest of the icon.
    p.setPen(QPen(kToolColor, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

void drawDots(QPainter& p, std::initializer_list<QPointF> centres, qreal radius)
{
    // Uses the painter's current brush: solid dots where the caller set one, rings otherwise.
    for (const QPointF& centre : centres)
        p.drawEllipse(centre, radius, radius);
}

// Returns false for ids without a picture.
bool drawTool(QPainter& p, int id)
{
    // Shapes use the 24 x 24 grid, but paintToolIcon leaves a margin of 4 units around it. Strokes
    // on the grid's edge and curves that bulge slightly past it, such as the cloud of 183, are
    // therefore not clipped.
    switch (id) {
    case 1:
        polygon(p, {{2, 7}, {2, 3}, {8, 3}, {10, 5}, {22, 5}, {22, 21}, {2, 21}});
        line(p, 7, 14, 17, 14);
        line(p, 13, 10, 17, 14);
        line(p, 13, 18, 17, 14);
        return true;
    case 2:
        rect(p, 2, 1, 20, 22);
        rect(p, 5, 2, 12, 7);
        rect(p, 5, 13, 14, 8);
        return true;
    case 3: {
        drawFoldedPage(p);
        QFont font;
        font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans")});
        font.setBold(true);
        // The pixel size is in grid units here, so the letters grow with the painter's scale just
        // as the strokes do. The text takes the colour of the pen.
        font.setPixelSize(7);
        p.setFont(font);
        p.drawText(QRectF(4, 11, 18, 10), Qt::AlignCenter, QStringLiteral("DXF"));
        return true;
    }
    case 6:
        drawFoldedPage(p);
        line(p, 13, 10, 13, 19);
        line(p, 9, 15, 18, 15);
        return true;
    case 4:
    case 5: {
        useRoundPen(p, 1.8);
        if (id == 5) {
            // Mirrors the arrow of id 4 by mapping x to 24 - x: the tip at 3 lands on 21. The
            // translation must come first; with the calls swapped, x would become -x - 24, off the
            // canvas.
            p.translate(24, 0);
            p.scale(-1, 1);
        }
        // Three strokes leave the tip at (3, 8): the two barbs, then the shaft that bends round.
        // Each moveTo returns to the tip without drawing.
        QPainterPath arrow(QPointF(3, 8));
        arrow.lineTo(9, 2);
        arrow.moveTo(3, 8);
        arrow.lineTo(9, 14);
        arrow.moveTo(3, 8);
        arrow.lineTo(14, 8);
        arrow.cubicTo(20, 8, 23, 11, 23, 16);
        arrow.cubicTo(23, 21, 19, 23, 14, 23);
        p.drawPath(arrow);
        return true;
    }
    case 10:
        polygon(p, {{2, 0}, {21, 12}, {12, 14}, {8, 24}});
        return true;
    case 11:
        ellipse(p, 1, 1, 22, 22);
        p.drawPoint(QPointF(12, 12));
        return true;
    case 12:
        useRoundPen(p, 1.8);
        // The brush makes the dots solid. With half the 1.8 pen added, each reaches 2.7 units from
        // its centre, which still leaves gaps in a column spaced 8 apart.
        p.setBrush(kToolColor);
        drawDots(p, {{3, 3}, {3, 11}, {3, 19}, {10, 3}, {10, 11}, {10, 19}}, 1.8);
        p.setBrush(Qt::NoBrush);
        polyline(p, {{16, 14}, {19, 18}, {24, 8}});
        return true;
    case 13:
        line(p, 2, 12, 22, 12);
        line(p, 12, 2, 12, 22);
        line(p, 2, 12, 6, 8);
        line(p, 2, 12, 6, 16);
        line(p, 22, 12, 18, 8);
        line(p, 22, 12, 18, 16);
        return true;
    case 14:
        rect(p, 2, 2, 13, 13);
        rect(p, 9, 9, 13, 13);
        return true;
    case 15:
        ellipse(p, 3, 3, 18, 18);
        line(p, 21, 3, 21, 10);
        line(p, 21, 10, 14, 10);
        return true;
    case 16:
        line(p, 12, 1, 12, 23);
        polygon(p, {{2, 5}, {8, 12}, {2, 19}});
        polygon(p, {{22, 5}, {16, 12}, {22, 19}});
        return true;
    case 17:
    case 52:
        rect(p, 5, 6, 14, 17);
        line(p, 2, 4, 22, 4);
        return true;
    case 18:
    case 21:
        ellipse(p, 1, 1, 6, 6);
        ellipse(p, 17, 17, 6, 6);
        line(p, 4, 8, 4, 16);
        line(p, 4, 16, 20, 16);
        return true;
    case 19:
        line(p, 2, 7, 22, 7);
        line(p, 22, 7, 17, 2);
        line(p, 22, 7, 17, 12);
        line(p, 22, 17, 2, 17);
        line(p, 2, 17, 7, 12);
        line(p, 2, 17, 7, 22);
        return true;
    case 20:
        line(p, 2, 22, 22, 2);
        rect(p, 3, 4, 6, 6);
        rect(p, 15, 14, 6, 6);
        return true;
    case 22:
        drawCornerBrackets(p, 6);
        return true;
    case 51:
        drawCornerBrackets(p, 7);
        return true;
    case 23:
        rect(p, 1, 3, 22, 18);
        ellipse(p, 6, 6, 4, 4);
        polyline(p, {{2, 20}, {10, 11}, {15, 16}, {19, 10}});
        return true;
    case 24:
        rect(p, 1, 5, 17, 15);
        rect(p, 5, 1, 17, 15);
        return true;
    case 30:
    case 121:
        rect(p, 3, 4, 18, 16);
        rect(p, 9, 9, 6, 6);
        for (const qreal x : {6.0, 12.0, 18.0}) {
            line(p, x, 1, x, 4);
            line(p, x, 20, x, 23);
        }
        return true;
    case 31:
    case 32:
        rect(p, 1, 2, 9, 8);
        rect(p, 14, 14, 9, 8);
        polyline(p, {{5, 12}, {5, 18}, {12, 18}});
        polyline(p, {{19, 12}, {19, 6}, {12, 6}});
        return true;
    case 40:
        rect(p, 2, 3, 20, 18);
        polygon(p, {{9, 6}, {16, 12}, {9, 18}});
        return true;
    case 41:
        line(p, 3, 3, 21, 3);
        line(p, 12, 3, 12, 23);
        line(p, 7, 23, 17, 23);
        return true;
    case 42:
        line(p, 5, 20, 20, 5);
        line(p, 8, 2, 8, 8);
        line(p, 5, 5, 11, 5);
        line(p, 19, 15, 19, 23);
        line(p, 15, 19, 23, 19);
        return true;
    case 50:
    case 122:
        rect(p, 2, 2, 20, 20);
        for (const qreal at : {9.0, 16.0}) {
            line(p, at, 2, at, 22);
            line(p, 2, at, 22, at);
        }
        return true;
    case 54:
        rect(p, 2, 3, 20, 17);
        line(p, 7, 3, 7, 20);
        line(p, 17, 3, 17, 20);
        line(p, 8, 23, 17, 23);
        line(p, 17, 23, 14, 20);
        return true;
    case 60:
        rect(p, 4, 12, 16, 10);
        line(p, 12, 1, 12, 16);
        line(p, 12, 16, 7, 11);
        line(p, 12, 16, 17, 11);
        return true;
    case 61:
        ellipse(p, 2, 2, 20, 20);
        line(p, 6, 12, 10, 16);
        line(p, 10, 16, 18, 7);
        return true;
    case 111:
    case 114: {
        // Both ids show the same four points; 111 joins the first to the last with one straight
        // line, 114 runs through all four in order.
        const QPointF points[] = {{2, 21}, {8, 3}, {15, 18}, {22, 0}};
        for (const QPointF& point : points)
            p.drawEllipse(point, 1.5, 1.5);
        if (id == 111)
            p.drawLine(points[0], points[3]);
        else
            p.drawPolyline(points, 4);
        return true;
    }
    case 112:
        ellipse(p, 3, 3, 18, 18);
        drawDots(p, {{12, 2}, {22, 12}, {12, 22}, {2, 12}}, 2);
        return true;
    case 113:
        for (const qreal x : {0.0, 8.0, 16.0}) {
            for (const qreal y : {0.0, 8.0, 16.0})
                rect(p, x, y, 5, 5);
        }
        return true;
    case 115: {
        QPainterPath curve(QPointF(2, 20));
        curve.cubicTo(6, 0, 18, 24, 22, 4);
        p.drawPath(curve);
        // The two straight lines join the curve's ends to its control points, (6, 0) and (18, 24),
        // and the squares mark those points. Changing the curve means moving these as well.
        line(p, 2, 20, 6, 0);
        line(p, 22, 4, 18, 24);
        rect(p, 4, 0, 4, 4);
        rect(p, 16, 20, 4, 4);
        return true;
    }
    case 120:
        ellipse(p, 2, 2, 20, 20);
        line(p, 5, 19, 19, 5);
        return true;
    case 123:
        ellipse(p, 2, 2, 20, 20);
        line(p, 12, 6, 12, 12);
        line(p, 12, 12, 17, 15);
        return true;
    case 149:
        rect(p, 2, 5, 20, 15);
        line(p, 12, 8, 12, 17);
        line(p, 7, 12, 17, 12);
        return true;
    case 151:
        rect(p, 2, 6, 20, 15);
        rect(p, 7, 3, 8, 3);
        ellipse(p, 8, 10, 8, 8);
        return true;
    case 152:
        rect(p, 8, 6, 14, 16);
        rect(p, 3, 2, 14, 16);
        return true;
    case 153:
        rect(p, 5, 5, 17, 18);
        line(p, 8, 2, 18, 2);
        line(p, 8, 10, 18, 10);
        return true;
    case 154:
        rect(p, 2, 4, 13, 16);
        rect(p, 9, 4, 13, 16);
        line(p, 15, 9, 15, 15);
        line(p, 12, 12, 18, 12);
        return true;
    case 155:
        rect(p, 6, 7, 12, 15);
        line(p, 3, 5, 21, 5);
        line(p, 9, 3, 15, 3);
        line(p, 10, 10, 10, 19);
        line(p, 14, 10, 14, 19);
        return true;
    case 182:
        rect(p, 1, 4, 18, 18);
        drawDots(p, {{5, 9}, {10, 9}, {15, 9}, {5, 15}, {10, 15}, {15, 15}}, 1.2);
        line(p, 14, 8, 23, 0);
        line(p, 17, 0, 23, 0);
        line(p, 23, 0, 23, 6);
        return true;
    case 183: {
        QPainterPath cloud(QPointF(5, 20));
        cloud.cubicTo(-1, 20, -1, 11, 5, 11);
        cloud.cubicTo(4, 2, 16, 0, 19, 9);
        cloud.cubicTo(26, 9, 27, 20, 20, 20);
        cloud.closeSubpath();
        p.drawPath(cloud);
        polygon(p, {{10, 10}, {16, 14}, {10, 18}});
        return true;
    }
    case 184:
        rect(p, 2, 4, 20, 16);
        return true;
    case 185:
        ellipse(p, 2, 4, 20, 16);
        return true;
    case 186:
        rect(p, 2, 2, 20, 20);
        p.fillRect(QRectF(6, 6, 12, 12), kToolColor);
        return true;
    default:
        // Ids from 1 to 123 without a case of their own get the generic page, 7 for example. Zero,
        // negative ids and those from 124 up without a case return false, so the icon is null.
        if (id < 1 || id > 123)
            return false;
        drawGenericPage(p);
        return true;
    }
}

// A play-style triangle in the 40 x 40 space: base at x0, tip at x1.
void triangle(QPainter& p, qreal x0, qreal x1)
{
    // The tip's side sets the direction: triangle(p, 4, 35) points right, triangle(p, 35, 8)
    // points left. The height is centred on y 20.
    polygon(p, {{x0, 4}, {x1, 20}, {x0, 36}});
}

bool drawPlayback(QPainter& p, int id)
{
    // Coordinates are in a 40 x 40 space centred on (20, 20), the point paintPlaybackIcon shrinks
    // about. A new id here must also be added to the switch in paintToolIcon, or that function
    // will not route it here.
    switch (id) {
    case 43:
        triangle(p, 4, 35);
        return true;
    case 150:
        rect(p, 6, 5, 9, 30);
        rect(p, 25, 5, 9, 30);
        return true;
    case 44:
        rect(p, 5, 5, 30, 30);
        return true;
    case 45:
        // Ids 45 and 46 mirror each other about x 20: the bar at 4 becomes 36, and the triangle's
        // 35 and 8 become 5 and 32.
        line(p, 4, 4, 4, 36);
        triangle(p, 35, 8);
        return true;
    case 46:
        triangle(p, 5, 32);
        line(p, 36, 4, 36, 36);
        return true;
    case 55:
        line(p, 2, 4, 2, 36);
        triangle(p, 18, 4);
        triangle(p, 35, 19);
        return true;
    case 56:
        triangle(p, 4, 17);
        triangle(p, 19, 33);
        line(p, 37, 4, 37, 36);
        return true;
    default:
        return false;
    }
}

// Painted icons by what they show: the same icon is asked for by many buttons and pages, and a
// QIcon is shared, not copied. GUI thread only, like the pixmaps inside; emptied with the
// application, before the pixmaps would outlive it.
QHash<QString, QIcon>& paintedIcons()
{
    // The hash is allocated once and never deleted, so no static destructor touches it at exit.
    // The initialiser merely registers the cleanup; when that runs it calls paintedIcons again, by
    // which time the pointer is set.
    static QHash<QString, QIcon>* icons = [] {
        auto* made = new QHash<QString, QIcon>;
        qAddPostRoutine([] { paintedIcons().clear(); });
        return made;
    }();
    return *icons;
}

template <typename Paint>
QIcon paintedOnce(const QString& key, Paint&& paint)
{
    // The key must name everything that changes the picture, or two different icons would share
    // one entry. Null icons are stored as well, so an id without a picture is tried once per key.
    QHash<QString, QIcon>& icons = paintedIcons();
    const auto found = icons.constFind(key);
    if (found != icons.constEnd())
        return *found;
    const QIcon icon = paint();
    icons.insert(key, icon);
    return icon;
}

} // namespace

QIcon paintNamedIcon(const QString& name, const QColor& color)
{
    // The colour goes in as its 32-bit ARGB number, so the same name in another colour or opacity
    // gets its own entry: opaque red adds 4294901760. Each unknown name is stored separately
    // although they all show the circled plus.
    return paintedOnce(QStringLiteral("named:%1:%2").arg(name).arg(color.rgba()), [&] {
        const QPen pen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        // 48 device pixels at ratio 2 give 24 logical units, so drawNamed's grid needs no scaling.
        return paintIcon(48, 2, pen, [&](QPainter& p) {
            drawNamed(p, name);
            return true;
        });
    });
}

QIcon paintToolIcon(int actionId, int size)
{
    switch (actionId) {
    // Transport ids leave here before `size` is used; their icon has one fixed logical edge of 40.
    // This list has to match the cases of drawPlayback.
    case 43: case 44: case 45: case 46: case 55: case 56: case 150:
        return paintPlaybackIcon(actionId);
    default:
        break;
    }
    return paintedOnce(QStringLiteral("tool:%1:%2").arg(actionId).arg(size), [&] {
        // Up to 32 the logical edge is 32 whatever `size` says; above it the edge is `size`, at
        // twice the pixel density. Size 40 gives 80 pixels at ratio 2.
        const bool large = size > 32;
        // Id 12 gets 64 pixels at ratio 2 at the small size: still 32 logical units, but with
        // finer pixels for its dots.
        const int edge = large ? 2 * size : (actionId == 12 ? 64 : 32);
        const qreal ratio = large || actionId == 12 ? 2 : 1;
        const QPen pen(kToolColor, 1.6, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        return paintIcon(edge, ratio, pen, [&](QPainter& p) {
            // The shapes are laid out on a 24 x 24 grid inside a 32 x 32 square.
            if (large)
                p.scale(size / 32.0, size / 32.0);
            // Follows the scale, so the margin grows with the picture: at size 40 the factor is
            // 1.25, the margin 5 and the grid 30, which together fill 5 + 30 + 5 = 40.
            p.translate(4, 4);
            return drawTool(p, actionId);
        });
    });
}

QIcon paintPlaybackIcon(int actionId)
{
    return paintedOnce(QStringLiteral("playback:%1").arg(actionId), [&] {
        // Drawn through the 0.75 scale below, a width of 8/3 comes out as 2.
        const QPen pen(kToolColor, 8.0 / 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        return paintIcon(80, 2, pen, [&](QPainter& p) {
            // Shrink about the centre so the pen ends up 2 wide.
            p.translate(20, 20);
            // With the translations around it, a coordinate c becomes 20 + 0.75 * (c - 20): the
            // triangles' 4 and 36 land on 8 and 32, leaving a border of about 7 units outside the
            // pen.
            p.scale(0.75, 0.75);
            p.translate(-20, -20);
            return drawPlayback(p, actionId);
        });
    });
}

QIcon paintAccountIcon()
{
    return paintedOnce(QStringLiteral("account"), [] {
        const QPen pen(kToolColor, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        return paintIcon(64, 2, pen, [](QPainter& p) {
            // The canvas is 32 logical units wide. The circle runs from 1.5 to 30.5, so the outer
            // edge of the 2-wide pen stays half a unit inside the pixmap.
            ellipse(p, 1.5, 1.5, 29, 29);
            ellipse(p, 12, 7.5, 8, 8);
            QPainterPath shoulders(QPointF(6.5, 25.5));
            // The control points pull the curve up without it reaching them: it peaks at y 20.25
            // in the middle, clear of the head, which ends at 15.5.
            shoulders.cubicTo(7.5, 18.5, 24.5, 18.5, 25.5, 25.5);
            p.drawPath(shoulders);
            return true;
        });
    });
}

QIcon paintMenuIcon()
{
    return paintedOnce(QStringLiteral("menu"), [] {
        const QPen pen(kToolColor, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin);
        return paintIcon(32, 1, pen, [](QPainter& p) {
            // The lines are 10 apart around the centre at 16 and leave 6 units at either end.
            for (const qreal y : {6.0, 16.0, 26.0})
                line(p, 6, y, 26, y);
            return true;
        });
    });
}

} // namespace orvane

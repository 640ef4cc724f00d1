/*
 * Builds the editor's tool buttons from their captions and paints the editor's own icons with
 * QPainter. makeEditorToolButton picks the widget class from the caption text alone, and the two
 * custom classes replace paintEvent completely, so the style draws nothing on them. Painted icons
 * pass through paintedIcon, which prepares the pixmap and painter and hands the drawing to a
 * callback that works in logical units. animationEditorIcon paints nothing itself and chooses
 * between an injected source and a style icon.
 */
#include "animation/AnimationEditorButtons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QtDebug>

#include <exception>
#include <initializer_list>

namespace orvane {

namespace {

// A transparent square of `edge` device pixels at `ratio`, drawn antialiased with `pen`.
template <typename Draw>
QIcon paintedIcon(int edge, qreal ratio, const QPen& pen, Draw&& draw)
{
    QPixmap pixmap(edge, edge);
    // The ratio is set before the painter opens, so callbacks draw in device pixels divided by it:
    // 32 pixels at ratio 2 give a 16 by 16 area, 36 give 18 by 18.
    pixmap.setDevicePixelRatio(ratio);
    // A new QPixmap holds undefined pixels, so it has to be cleared before drawing.
    pixmap.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap goes to QIcon, because a pixmap
        // should not be copied while it is being painted on.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        draw(painter);
    }
    return QIcon(pixmap);
}

QPen roundPen(const QColor& color, qreal width)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void polyline(QPainter& painter, std::initializer_list<QPointF> points)
{
    painter.drawPolyline(QPolygonF(QList<QPointF>(points)));
}

void line(QPainter& painter, qreal x1, qreal y1, qreal x2, qreal y2) { painter.drawLine(QLineF(x1, y1, x2, y2)); }

void drawGlyph(QPainter& painter, int glyph)
{
    switch (glyph) {
    case kGlyphDuplicate:
        painter.drawRect(QRectF(2, 2, 8, 9));
        painter.drawRect(QRectF(6, 5, 8, 9));
        break;
    case kGlyphSplit:
        painter.drawEllipse(QRectF(1.5, 1.5, 4, 4));
        painter.drawEllipse(QRectF(1.5, 10.5, 4, 4));
        line(painter, 5, 5, 13.5, 13);
        line(painter, 5, 11, 13.5, 3);
        break;
    case kGlyphDelete:
        line(painter, 2, 4, 14, 4);
        line(painter, 6, 2, 10, 2);
        painter.drawRect(QRectF(4, 4, 8, 10));
        line(painter, 7, 7, 7, 11);
        line(painter, 9, 7, 9, 11);
        break;
    case kGlyphUp:
        line(painter, 8, 13, 8, 3);
        polyline(painter, {{3.5, 7.5}, {8, 3}, {12.5, 7.5}});
        break;
    case kGlyphDown:
        // Mirrors the up arrow: y becomes 16 - y, so its tip at (8, 3) lands on (8, 13). The 16 is
        // the logical height of the glyph area and has to follow any change to it.
        painter.translate(0, 16);
        painter.scale(1, -1);
        drawGlyph(painter, kGlyphUp);
        break;
    case kGlyphCollapsed:
        polyline(painter, {{6, 3}, {11, 8}, {6, 13}});
        break;
    case kGlyphExpanded:
        polyline(painter, {{3, 6}, {8, 11}, {13, 6}});
        break;
    case kGlyphFitLength:
        line(painter, 1.5, 3, 1.5, 13);
        line(painter, 14.5, 3, 14.5, 13);
        line(painter, 3, 8, 13, 8);
        polyline(painter, {{5.5, 5.5}, {3, 8}, {5.5, 10.5}});
        polyline(painter, {{10.5, 5.5}, {13, 8}, {10.5, 10.5}});
        break;
    default:
        break;
    }
}

} // namespace

// The width is measured with the slash still in the text, although paintEvent drops it. The extra
// 22 pixels cover the 9 pixel inset on both sides of the caption.
QSize AuthoringTab::sizeHint() const { return QSize(fontMetrics().horizontalAdvance(text()) + 22, 24); }

void AuthoringTab::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    QPainterPath plate;
    plate.moveTo(7, 0);
    plate.lineTo(w, 0);
    plate.lineTo(w - 7, h);
    plate.lineTo(0, h);
    plate.closeSubpath();
    const bool checked = isChecked();
    painter.fillPath(plate, QColor(checked ? "#52596d" : "#3e4452"));

    // Trimming first makes the slash the last character even when spaces follow it; the second
    // trim below removes the space before it, so "Layers /" is drawn as "Layers".
    QString caption = text().trimmed();
    caption.chop(1); // the trailing "/" marks a tab
    painter.setPen(QColor(checked ? "#a1ccdf" : "#d9d9d9"));
    painter.drawText(QRectF(rect()).adjusted(9, 0, -9, 0), Qt::AlignCenter, caption.trimmed());
    if (checked) {
        painter.setPen(QPen(QColor("#8ebbdb"), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        // The slant ends the plate's bottom edge at w - 7, so the line stops just short of that.
        painter.drawLine(QPointF(3, h - 1), QPointF(w - 8, h - 1));
    }
}

void CaptureToolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    painter.setPen(Qt::NoPen);
    // Pressed is tested before hover, since a button held down is normally under the mouse too.
    painter.setBrush(QColor(isDown() ? "#3b5668" : underMouse() ? "#567281" : "#496171"));
    painter.drawPolygon(QPolygonF({QPointF(12, 2), QPointF(w - 2, 2), QPointF(w - 12, h - 2), QPointF(2, h - 2)}));

    const QSize iconArea = iconSize();
    icon().paint(&painter, QRect(QPoint((w - iconArea.width()) / 2, 10), iconArea), Qt::AlignCenter,
                 isEnabled() ? QIcon::Normal : QIcon::Disabled);
    painter.setPen(QColor("#d2dae5"));
    // The caption band runs from h - 27 to h - 5: on a button 60 pixels high that is 33 to 55,
    // below the icon that starts at 10.
    painter.drawText(QRectF(rect()).adjusted(10, h - 27, -10, -5), Qt::AlignCenter, text());
    painter.setPen(QPen(QColor("#8ebbdb"), 1));
    painter.drawLine(QPointF(3, h - 2), QPointF(w - 13, h - 2));
}

QToolButton* makeEditorToolButton(QWidget* parent, const QString& caption, std::function<void()> action)
{
    QToolButton* button = nullptr;
    if (caption.endsWith(QLatin1Char('/')))
        button = new AuthoringTab(parent);
    else if (caption == QString::fromUtf8(kCaptureCaption))
        button = new CaptureToolButton(parent);
    else
        button = new QToolButton(parent);
    button->setText(caption);
    button->setToolTip(caption);
    // Auto raise also makes QToolButton repaint when the mouse enters or leaves, which keeps the
    // hover colour of CaptureToolButton current.
    button->setAutoRaise(true);
    // This explicit minimum wins over the height of 24 that AuthoringTab hints.
    button->setMinimumHeight(25);
    button->setIconSize(QSize(14, 14));
    // The button is also the context object, so the connection and the action it holds go away
    // with the button.
    QObject::connect(button, &QToolButton::clicked, button, [action = std::move(action)] {
        if (!action)
            return;
        // The editor's commands report their own failures; this only keeps one from crossing
        // the event loop.
        try {
            action();
        } catch (const std::exception& error) {
            qWarning("%s", error.what());
        }
    });
    return button;
}

QIcon makeKeyframeIcon(bool clockStyle, bool keyed)
{
    return paintedIcon(clockStyle ? 32 : 36, 2.0, roundPen(QColor("#cbd4df"), 1.3), [&](QPainter& painter) {
        if (clockStyle) {
            painter.drawEllipse(QRectF(2, 2, 12, 12));
            line(painter, 8, 4, 8, 8);
            line(painter, 8, 8, 11, 10);
            return;
        }
        // Only the diamond reads keyed; without it the brush stays empty and just the outline is
        // drawn.
        if (keyed)
            painter.setBrush(QColor("#a1d0e2"));
        painter.drawPolygon(QPolygonF({QPointF(9, 1.5), QPointF(16.5, 9), QPointF(9, 16.5), QPointF(1.5, 9)}));
    });
}

QIcon makeEditorGlyphIcon(int glyph)
{
    return paintedIcon(32, 2.0, roundPen(QColor("#cbd4df"), 1.2),
                       [glyph](QPainter& painter) { drawGlyph(painter, glyph); });
}

QIcon makeRecordingIcon()
{
    return paintedIcon(40, 1.0, QPen(QColor(196, 215, 230), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin),
                       [](QPainter& painter) {
                           painter.drawRoundedRect(QRectF(3, 5, 34, 25), 3, 3);
                           line(painter, 20, 30, 20, 35);
                           line(painter, 12, 35, 28, 35);
                           // The outline pen is dropped so that the dot is a plain disc, 12 units
                           // across.
                           painter.setPen(Qt::NoPen);
                           painter.setBrush(QColor(245, 78, 78));
                           painter.drawEllipse(QPointF(20, 17), 6, 6);
                       });
}

QIcon animationEditorIcon(const AnimationIconSource& source, int index,
                          std::optional<QStyle::StandardPixmap> fallback, const QStyle* style)
{
    if (source) {
        QIcon icon = source(index);
        // A null icon counts as no answer from the source, so the fallback still gets its turn.
        if (!icon.isNull())
            return icon;
    }
    return fallback && style ? style->standardIcon(*fallback) : QIcon();
}

} // namespace orvane

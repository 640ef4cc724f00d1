/*
 * Paints the two dashboard charts with plain QPainter calls. Both widgets take their data and
 * colours once, in the constructor, and have no setters, so new figures mean new widgets. Each
 * paint event derives its geometry afresh: the ring turns fractions into arcs laid end to end, the
 * bars scale each day's count against the largest one.
 */
#include "cloud/workspace/CloudDashboardCharts.h"

#include <QDate>
#include <QJsonObject>
#include <QPainter>
#include <QPen>

#include <algorithm>

namespace orvane {

namespace {

// The stroke is centred on its circle, so 5.5 px fall outside it; the 11 px inset in `paintEvent`
// keeps that within the widget. Change both together.
constexpr int kRingPen = 11;

// An entry that is no object, or has no whole-number count, reads as 0.
qint64 dayCount(const QJsonValue& day)
{
    return day.toObject().value(QLatin1String("count")).toInteger(0);
}

} // namespace

Ring::Ring(QList<double> values, QList<QColor> colours, QString centreText, QString caption, QColor trackColour,
           QColor textColour, QWidget* parent)
    : QWidget(parent),
      values_(std::move(values)),
      colours_(std::move(colours)),
      centreText_(std::move(centreText)),
      caption_(std::move(caption)),
      trackColour_(trackColour),
      textColour_(textColour)
{
    setObjectName(QStringLiteral("CloudChart"));
    setFixedSize(145, 145);
    setAccessibleName(centreText_ + QLatin1Char(' ') + caption_);
}

Ring::~Ring() = default;

void Ring::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(11, 11, width() - 22, height() - 22);
    const auto pen = [](const QColor& colour) {
        return QPen(QBrush(colour), kRingPen, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    };
    painter.setPen(pen(trackColour_));
    painter.drawEllipse(circle);

    // Qt counts angles in sixteenths of a degree, anticlockwise from 3 o'clock, so this is 12
    // o'clock and the negative span below runs clockwise. A value of 0.25 spans 1440 units and
    // ends at 3 o'clock.
    int start = 90 * 16;
    for (qsizetype i = 0; i < values_.size(); ++i) {
        // Limits each value alone, not their sum: values adding up to more than 1 run on over the
        // first arcs.
        const double value = std::clamp(values_.at(i), 0.0, 1.0);
        const int span = static_cast<int>(value * 360 * 16);
        painter.setPen(pen(i < colours_.size() ? colours_.at(i) : trackColour_));
        painter.drawArc(circle, start, -span);
        start -= span;
    }

    painter.setPen(textColour_);
    QFont large = font();
    large.setPointSize(21);
    large.setBold(true);
    painter.setFont(large);
    painter.drawText(QRect(0, 46, width(), 38), Qt::AlignCenter, centreText_);
    painter.setFont(font());
    painter.drawText(QRect(0, 87, width(), 25), Qt::AlignCenter, caption_);
}

WeekBars::WeekBars(QWidget* parent, QJsonArray days, QColor barColour, QColor trackColour, QColor textColour)
    : QWidget(parent),
      days_(std::move(days)),
      barColour_(barColour),
      trackColour_(trackColour),
      textColour_(textColour)
{
}

WeekBars::~WeekBars() = default;

void WeekBars::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Starting at 1 keeps the division below valid when no day has a count.
    qint64 most = 1;
    for (const QJsonValue& day : std::as_const(days_))
        most = std::max(most, dayCount(day));
    const qsizetype n = days_.size();
    const double slot = static_cast<double>(width()) / static_cast<double>(std::max<qsizetype>(n, 1));
    const double bar = std::min(slot * 0.55, 32.0);
    // Leaves 24 px above for the count and 26 px below for the date. At height 165 the track is
    // 115 px high.
    const int plot = std::max(height() - 50, 0);

    for (qsizetype i = 0; i < n; ++i) {
        const QJsonObject day = days_.at(i).toObject();
        const qint64 count = dayCount(day);
        const double index = static_cast<double>(i);
        const double x = (index + 0.5) * slot - bar / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(trackColour_);
        painter.drawRoundedRect(QRectF(x, 24, bar, plot), 4, 4);
        if (count > 0) {
            painter.setBrush(barColour_);
            // With counts 2 and 8 on a 100 px track, the bars are 25 and 100 px high, growing up
            // from the track's foot.
            const double h = static_cast<double>(count) * plot / static_cast<double>(most);
            painter.drawRoundedRect(QRectF(x, plot + 24 - h, bar, h), 4, 4);
        }
        painter.setPen(textColour_);
        painter.drawText(QRectF(index * slot, 0, slot, 22), Qt::AlignCenter, QString::number(count));
        const QDate date = QDate::fromString(day.value(QLatin1String("date")).toString(), QStringLiteral("yyyy-MM-dd"));
        painter.drawText(QRectF(index * slot, height() - 23, slot, 23), Qt::AlignCenter,
                         date.toString(QStringLiteral("MM/dd")));
    }
}

} // namespace orvane

/*
 * Scrolls record titles one at a time from right to left across a flat tool button. setItems()
 * loads the records and starts the timer; each tick passes the time really elapsed to advance(),
 * which moves the shared offset and goes on to the next record once the title has left.
 * paintEvent() draws at that offset, and a click hands the current record to the handler. The
 * index means something only while there are records.
 */
#include "cloud/AnnouncementWidgets.h"
#include "model/ToolTipText.h"

#include <QTextDocument>
#include <QPainter>

#include <algorithm>

namespace orvane {

namespace {

constexpr int kTickMs = 30;
constexpr double kPixelsPerSecond = 48.0;
constexpr qint64 kLongestStepMs = 200;

} // namespace

AnnouncementTicker::AnnouncementTicker(QWidget* parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("WorkbenchAnnouncementTicker"));
    // The button carries the title as its text, so its size hint grows with it; an ignored width
    // keeps a long title from widening the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(0);
    setFixedHeight(22);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("color:#ffd98b;background:transparent;border:0;padding:0;font-size:13px;"));
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, &AnnouncementTicker::tick);
    connect(this, &QToolButton::clicked, this, [this] {
        if (items_.isEmpty() || !clickedHandler)
            return;
        clickedHandler(items_.at(index_).toObject());
    });
    hide();
}

void AnnouncementTicker::setItems(const QJsonArray& items)
{
    items_ = items;
    index_ = 0;
    offset_ = width();
    setVisible(!items_.isEmpty());
    if (items_.isEmpty()) {
        timer_.stop();
    } else {
        showRecord();
        clock_.start();
        timer_.start();
    }
    update();
}

QString AnnouncementTicker::title() const
{
    return items_.at(index_).toObject().value(QLatin1String("title")).toString();
}

void AnnouncementTicker::showRecord()
{
    const QString text = title();
    setText(text);
    setToolTip(plainToolTip(text));
    setAccessibleName(text);
}

void AnnouncementTicker::tick()
{
    if (!isVisible() || items_.isEmpty()) {
        // Restarting here keeps the hidden time out of the first step after the ticker shows
        // again.
        clock_.start();
        return;
    }
    advance(clock_.restart());
}

void AnnouncementTicker::advance(qint64 elapsedMs)
{
    if (items_.isEmpty())
        return;
    // A 30 ms tick moves the title 30 * 48 / 1000 = 1.44 pixels left; a stall of 5 s moves it 9.6
    // pixels.
    offset_ -= static_cast<double>(std::clamp<qint64>(elapsedMs, 0, kLongestStepMs)) * kPixelsPerSecond / 1000.0;
    if (offset_ < -static_cast<double>(fontMetrics().horizontalAdvance(title()))) {
        // With a single record the index stays 0 and the same title enters again.
        index_ = (index_ + 1) % static_cast<int>(items_.size());
        offset_ = width();
        showRecord();
    }
    update();
}

void AnnouncementTicker::paintEvent(QPaintEvent*)
{
    if (items_.isEmpty())
        return;
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::ButtonText));
    const QFontMetrics metrics(font());
    const int baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter.drawText(QPointF(offset_, baseline), title());
    if (hasFocus()) {
        QPen pen(QColor(QStringLiteral("#ffd98b")), 1, Qt::DotLine, Qt::SquareCap, Qt::BevelJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect().adjusted(1, 1, -2, -2));
    }
}

} // namespace orvane

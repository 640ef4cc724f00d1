/*
 * Shows a frameless window 6 pixels larger than a rectangle on each side and leaves the inside out
 * of both its mask and its painting. showAround sets position, mask and colour before showing; the
 * timer, which runs only while the window is shown, moves the dashes and asks for a repaint.
 */
#include "output/RecordingRegionIndicator.h"

#include "output/RecordingBorder.h"

#include <QPainter>
#include <QRegion>

namespace orvane {
namespace {

constexpr int kMargin = 6;

} // namespace

RecordingRegionIndicator::RecordingRegionIndicator(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                          | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("RecordingRegionIndicator"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Six steps of 80 ms make one round of the dashes.
        phase_ = (phase_ + 1) % 6;
        update();
    });
}

QRegion RecordingRegionIndicator::frameArea() const
{
    // In the window's own coordinates, where the surrounded rectangle begins at the margin.
    return QRegion(rect()) - QRegion(QRect(QPoint(kMargin, kMargin), region_.size()));
}

void RecordingRegionIndicator::showAround(const QRect& globalRegion, bool recording)
{
    region_ = globalRegion;
    setGeometry(globalRegion.adjusted(-kMargin, -kMargin, kMargin, kMargin));
    setMask(frameArea());
    recording_ = recording;
    update();
    show();
}

void RecordingRegionIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    timer_.start();
}

void RecordingRegionIndicator::hideEvent(QHideEvent* event)
{
    timer_.stop();
    QWidget::hideEvent(event);
}

void RecordingRegionIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setClipRegion(frameArea());
    const QColor color = recording_ ? QColor(220, 55, 55) : QColor(24, 130, 195);
    // Three pixels outside the rectangle all round, the middle of the margin of 6.
    drawRecordingBorder(painter, QRectF(3, 3, region_.width() + 6, region_.height() + 6), phase_, color);
}

} // namespace orvane

/*
 * Turns mouse and keyboard input into a rectangle on a see-through overlay, in the overlay's own
 * coordinates. A press notes the position, the region of that moment and the kind of drag; each
 * move and the release work the region out afresh from these, and then place the buttons and
 * repaint. The button, a double click and Return all end in confirm(), which accepts only a large
 * enough region on a screen that still exists.
 */
#include "output/RecordingRegionSelector.h"

#include "output/RecordingBorder.h"
#include "output/RecordingRegionGeometry.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegion>
#include <QScreen>

namespace orvane {
namespace {

const QColor kRegionBlue(24, 130, 195);

} // namespace

RecordingRegionSelector::RecordingRegionSelector(QScreen* screen, const QRect& initialRegion, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , screen_(screen)
{
    setObjectName(QStringLiteral("RecordingRegionSelector"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Moves arrive without a button held too, which the hover cursor needs.
    setAttribute(Qt::WA_MouseTracking);
    setModal(true);
    setCursor(Qt::CrossCursor);
    // Keys belong to the overlay: a focused button would take Return for itself.
    setFocusPolicy(Qt::StrongFocus);

    if (screen != nullptr) {
        // Not through winId(): that marks the overlay native, and Qt then gives every child of the
        // parent window a native window of its own, which covers the lamp canvas's OpenGL window
        // for the rest of the session.
        setScreen(screen);
        setGeometry(screen->geometry());
        // Needs the geometry set just before, as rect() is the overlay's. A region of an earlier,
        // larger screen is cut here, and dropped when too little of it is left.
        region_ = initialRegion & rect();
        if (!isConfirmableRecordingRegion(region_))
            region_ = QRect();
        connect(screen, &QObject::destroyed, this, &QDialog::reject);
        // The region is in this geometry's coordinates, so a real change ends the choice; a signal
        // that brings the geometry the overlay already has is let pass.
        connect(screen, &QScreen::geometryChanged, this, [this](const QRect& geometry) {
            if (geometry != this->geometry())
                reject();
        });
    }

    confirmButton_ = new QPushButton(QStringLiteral("确认区域"), this);
    confirmButton_->setObjectName(QStringLiteral("RecordingRegionConfirm"));
    cancelButton_ = new QPushButton(QStringLiteral("取消"), this);
    for (QPushButton* button : {confirmButton_, cancelButton_}) {
        button->setFocusPolicy(Qt::NoFocus);
        // Push buttons in a dialog are auto-default unless told otherwise, and the dialog would
        // click one on Return.
        button->setAutoDefault(false);
        button->setCursor(Qt::ArrowCursor);
    }
    connect(confirmButton_, &QPushButton::clicked, this, &RecordingRegionSelector::confirm);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    setStyleSheet(QStringLiteral(
        "QPushButton {background:#455b6c;color:#eef5fa;border:1px solid #8ca6ba;border-radius:4px;"
        "padding:4px 12px;} QPushButton:disabled {color:#8496a3;}"));

    animationTimer_.setInterval(80);
    connect(&animationTimer_, &QTimer::timeout, this, &RecordingRegionSelector::advanceDashes);
    layoutButtons();
}

void RecordingRegionSelector::confirm()
{
    // Checked again although the button is disabled for such a region: the keys and the double
    // click don't pass through the button.
    if (screen_ && isConfirmableRecordingRegion(region_))
        accept();
}

void RecordingRegionSelector::advanceDashes()
{
    dashOffset_ = (dashOffset_ + 1) % 6;
    // Repaints only a band of 9 pixels to either side of the border, which holds the dashes and
    // the handles of radius 5. In a region 18 pixels or less across the inner rectangle is empty,
    // and the whole of it is repainted.
    if (!region_.isEmpty())
        update(QRegion(region_.adjusted(-9, -9, 9, 9)) - QRegion(region_.adjusted(9, 9, -9, -9)));
}

void RecordingRegionSelector::layoutButtons()
{
    confirmButton_->setEnabled(isConfirmableRecordingRegion(region_));
    const QPoint row = recordingButtonRowPosition(size(), region_);
    // 104 for the first button, a gap of 6 and 90 for the second make 200, within the row width of
    // 210 by which the position was limited.
    confirmButton_->setGeometry(row.x(), row.y(), 104, 32);
    cancelButton_->setGeometry(row.x() + 110, row.y(), 90, 32);
}

void RecordingRegionSelector::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    animationTimer_.start();
}

void RecordingRegionSelector::hideEvent(QHideEvent* event)
{
    animationTimer_.stop();
    QDialog::hideEvent(event);
}

void RecordingRegionSelector::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(8, 15, 25, 100));
    if (!region_.isEmpty()) {
        // A hole in the veil through which the screen shows.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(region_, Qt::transparent);
        // Back to normal drawing, or the border and handles would punch holes as well.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drawRecordingBorder(painter, region_, dashOffset_, kRegionBlue);
        painter.setPen(QPen(kRegionBlue, 1));
        painter.setBrush(Qt::white);
        for (int handle = 0; handle < 8; ++handle)
            painter.drawEllipse(recordingHandlePoint(region_, handle), 5, 5);
        painter.setPen(Qt::white);
        painter.drawText(recordingSizeLabelPosition(region_),
                         QStringLiteral("%1 × %2").arg(region_.width()).arg(region_.height()));
    }
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignHCenter | Qt::AlignTop,
                     QStringLiteral("拖动框选 · 拖动内部移动 · 八个调整点缩放 · 双击或 Enter 确认 · Esc 取消"));
}

void RecordingRegionSelector::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QDialog::mousePressEvent(event);
        return;
    }
    pressPos_ = event->position().toPoint();
    pressRegion_ = region_;
    // Handles are asked first because their reach extends into the region, where the press would
    // otherwise count as a move.
    handle_ = recordingHandleAt(region_, pressPos_);
    if (handle_ >= 0) {
        dragMode_ = Resizing;
    } else if (region_.contains(pressPos_)) {
        dragMode_ = Moving;
    } else {
        dragMode_ = Drawing;
        // A press outside gives up the old region. A plain click there leaves 1 × 1 pixel after
        // the release, which can't be confirmed.
        region_ = QRect();
    }
    event->accept();
}

void RecordingRegionSelector::applyDrag(const QPoint& position)
{
    // Starts from the values of the press each time, so a drag past an edge and back returns the
    // region to where the pointer is.
    switch (dragMode_) {
    case Drawing:
        region_ = spanRecordingRegion(pressPos_, position, rect());
        break;
    case Moving:
        region_ = moveRecordingRegion(pressRegion_, position - pressPos_, size());
        break;
    case Resizing:
        region_ = resizeRecordingRegion(pressRegion_, handle_, position - pressPos_, size());
        break;
    default:
        break;
    }
}

void RecordingRegionSelector::updateHoverCursor(const QPoint& position)
{
    const int handle = recordingHandleAt(region_, position);
    if (handle >= 0)
        setCursor(recordingHandleCursor(handle));
    else
        setCursor(region_.contains(position) ? Qt::SizeAllCursor : Qt::CrossCursor);
}

void RecordingRegionSelector::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    if (dragMode_ == None) {
        updateHoverCursor(position);
        return;
    }
    applyDrag(position);
    layoutButtons();
    update();
    event->accept();
}

void RecordingRegionSelector::mouseReleaseEvent(QMouseEvent* event)
{
    // Another button let go in the middle of a drag doesn't end it.
    if (event->button() != Qt::LeftButton || dragMode_ == None) {
        QDialog::mouseReleaseEvent(event);
        return;
    }
    const QPoint position = event->position().toPoint();
    // The release can lie elsewhere than the last move reported.
    applyDrag(position);
    dragMode_ = None;
    handle_ = -1;
    updateHoverCursor(position);
    layoutButtons();
    update();
    event->accept();
}

void RecordingRegionSelector::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The first click of the pair has already run as press and release: inside the region it was a
    // move by nothing, so the region is still the one the user saw. Outside, it left a single
    // pixel, which confirm() turns down.
    if (event->button() == Qt::LeftButton && region_.contains(event->position().toPoint()))
        confirm();
    event->accept();
}

void RecordingRegionSelector::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        confirm();
        event->accept();
        return;
    }
    // Escape is handled here, by QDialog's own reject.
    QDialog::keyPressEvent(event);
}

} // namespace orvane

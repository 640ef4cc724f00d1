#pragma once

#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QTimer>

class QPushButton;
class QScreen;

namespace orvane {

// A modal, dimmed overlay over one whole screen in which the user drags out the rectangle to
// record, moves it, resizes it by eight handles and confirms (button, double-click, Return or
// Enter) or cancels (button, Escape). Run it with exec(); when accepted, region() is the choice.
class RecordingRegionSelector : public QDialog {
    Q_OBJECT

public:
    // initialRegion in the screen's logical coordinates; dropped when under 16 × 16.
    RecordingRegionSelector(QScreen* screen, const QRect& initialRegion, QWidget* parent = nullptr);

    // In the screen's own logical coordinates; empty while nothing is selected.
    QRect region() const { return region_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum DragMode { None = 0, Drawing = 1, Moving = 2, Resizing = 3 };

    void confirm();
    void advanceDashes();
    void layoutButtons();
    void applyDrag(const QPoint& position);
    void updateHoverCursor(const QPoint& position);

    QPointer<QScreen> screen_;
    QRect region_;
    QRect pressRegion_;
    QPoint pressPos_;
    int dragMode_ = None;
    int handle_ = -1;
    int dashOffset_ = 0;
    QTimer animationTimer_;
    QPushButton* confirmButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

} // namespace orvane

#pragma once

#include <QWidget>

namespace orvane {

// The ruler and frame track of the workbench's timeline bar: frame numbers, one cell per frame of
// the current effect and a playhead. It holds no frames; the workbench tells it the frame count
// and the current frame, and it reports the frame the user picks.
class FrameTimelineWidget : public QWidget {
    Q_OBJECT

public:
    explicit FrameTimelineWidget(QWidget* parent = nullptr);

    QSize sizeHint() const override;

    // Called whenever the frame list changes or its current row moves. While the user drags,
    // the widget keeps its own current frame.
    void setFrameState(int frameCount, int currentFrame);
    // Keeps the first visible frame in range and the current frame in view.
    void clampScroll();
    // Zooms by `factor` keeping the frame under `anchorX` where it is.
    void zoomAbout(double anchorX, double factor);
    // Picks the frame under `x` and reports it (also when it did not change).
    void selectFrameAt(double x);

    int frameCount() const { return frameCount_; }
    int currentFrame() const { return currentFrame_; }
    int firstVisibleFrame() const { return firstVisibleFrame_; }
    double pixelsPerFrame() const { return pixelsPerFrame_; }
    bool isDragging() const { return dragging_; }
    // Frames that fit in the width, at least 1.
    int visibleFrames() const;

Q_SIGNALS:
    void frameRequested(int frame);
    void zoomChanged(double pixelsPerFrame);

public Q_SLOTS:
    void zoomIn();
    void zoomOut();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int maxFirstVisibleFrame() const;
    // Left edge of a frame's cell, rounded half away from zero.
    int xOfFrame(int frame) const;
    // Pointer positions are clamped to this so a click off either end still picks a frame.
    int largestUsableX() const;

    int frameCount_ = 0;
    int currentFrame_ = 0;
    int firstVisibleFrame_ = 0;
    double pixelsPerFrame_ = 6.0;
    bool dragging_ = false;
};

} // namespace orvane

#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace orvane {

// Calls `shown` once, when the window's first frame is on screen: its first exposure has painted
// and flushed its widgets and, when it holds an OpenGL canvas, the canvas has swapped its first
// frame. Start-up ends
// there, not at show(), which only asks the platform for a window. The bare window of the start-up
// benchmark builds this same file, so both sides stop their clocks at the same event.
class FirstFrameWatch final : public QObject {
public:
    // Owned by `window`.
    FirstFrameWatch(QWidget& window, bool waitForCanvas, std::function<void()> shown);

    // Connect the canvas's frame-swapped signal here.
    void canvasFrameSwapped();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finishWhenBoth();

    bool painted_ = false;
    bool swapped_ = false;
    std::function<void()> shown_;
};

} // namespace orvane

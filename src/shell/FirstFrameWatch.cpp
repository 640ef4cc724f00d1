#include "shell/FirstFrameWatch.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace orvane {

FirstFrameWatch::FirstFrameWatch(QWidget& window, bool waitForCanvas, std::function<void()> shown)
    : QObject(&window), swapped_(!waitForCanvas), shown_(std::move(shown))
{
    window.installEventFilter(this);
}

void FirstFrameWatch::canvasFrameSwapped()
{
    swapped_ = true;
    finishWhenBoth();
}

bool FirstFrameWatch::eventFilter(QObject* watched, QEvent* event)
{
    // The window's platform window exists once it is shown. Its first exposure paints and flushes
    // the widgets in the same call; a paint event alone would not do, as a window that an OpenGL
    // canvas fills may get none.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        watched->removeEventFilter(this);
        if (QWindow* platformWindow = static_cast<QWidget*>(watched)->windowHandle())
            platformWindow->installEventFilter(this);
    } else if (event->type() == QEvent::Expose && watched->isWindowType() && static_cast<QWindow*>(watched)->isExposed()) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            painted_ = true;
            finishWhenBoth();
        });
    }
    return false;
}

void FirstFrameWatch::finishWhenBoth()
{
    if (!painted_ || !swapped_ || !shown_)
        return;
    std::exchange(shown_, {})();
}

} // namespace orvane

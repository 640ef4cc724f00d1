#include "shell/FirstFrameWatch.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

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
    if (event->type() == QEvent::Paint) {
        watched->removeEventFilter(this);
        // The backing store is flushed right after the paint, in the same call.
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

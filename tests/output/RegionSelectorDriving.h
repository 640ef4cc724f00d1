#pragma once

#include "output/RecordingRegionSelector.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>

namespace orvane::test {

// Runs `act` on the region selector once it is open (it runs its own event loop).
inline void whenRegionSelectorOpens(const std::function<void(RecordingRegionSelector&)>& act)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* selector = qobject_cast<RecordingRegionSelector*>(widget);
            if (selector != nullptr && selector->isVisible()) {
                poll->deleteLater();
                poll->stop();
                act(*selector);
                return;
            }
        }
    });
    poll->start(10);
}

// Draws `region` in the selector once it is open and confirms it. A point at the selector's top
// left corner would be taken for its middle, as QTest takes a null point.
inline void drawRegionWhenTheSelectorOpens(const QRect& region)
{
    whenRegionSelectorOpens([region](RecordingRegionSelector& selector) {
        QTest::mousePress(&selector, Qt::LeftButton, {}, region.topLeft());
        QTest::mouseMove(&selector, region.bottomRight());
        QTest::mouseRelease(&selector, Qt::LeftButton, {}, region.bottomRight());
        QTest::keyClick(selector.windowHandle(), Qt::Key_Return);
    });
}

} // namespace orvane::test

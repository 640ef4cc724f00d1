#pragma once

#include "output/ScreenRecordingService.h"
#include "support/WaitFor.h"

#include <QColor>
#include <QPalette>
#include <QSignalSpy>
#include <QWidget>

#include <memory>

namespace orvane::test {

// Everything one service reports.
struct RecordingSignals {
    explicit RecordingSignals(ScreenRecordingService& service)
        : states(&service, &ScreenRecordingService::stateChanged)
        , saved(&service, &ScreenRecordingService::saved)
        , failed(&service, &ScreenRecordingService::failed)
        , progress(&service, &ScreenRecordingService::progress)
        , previews(&service, &ScreenRecordingService::previewReady)
    {
    }
    bool ended() const { return !saved.isEmpty() || !failed.isEmpty(); }
    QString failure() const { return failed.isEmpty() ? QString() : failed.last().first().toString(); }
    QList<int> stateList() const
    {
        QList<int> list;
        for (const QList<QVariant>& arguments : states)
            list.append(arguments.first().toInt());
        return list;
    }

    QSignalSpy states;
    QSignalSpy saved;
    QSignalSpy failed;
    QSignalSpy progress;
    QSignalSpy previews;
};

// Stops the service, from the event loop, once it reported `ms` of recording; then waits for the
// end. False when the recording never got that far or never ended.
inline bool recordFor(ScreenRecordingService& service, RecordingSignals& spies, qint64 ms)
{
    const QMetaObject::Connection stopper = QObject::connect(
        &service, &ScreenRecordingService::progress, &service,
        [&service, ms](qint64 durationMs, qint64) {
            if (durationMs >= ms)
                QMetaObject::invokeMethod(&service, [&service] { service.stop(); }, Qt::QueuedConnection);
        });
    const bool ended = waitFor([&] { return spies.ended(); }, static_cast<int>(ms) + 60'000);
    QObject::disconnect(stopper);
    return ended;
}

// A frameless top-level window of one colour at a place of the screen.
inline std::unique_ptr<QWidget> colouredWindow(const QRect& geometry, const QColor& colour)
{
    auto window = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
    QPalette palette;
    palette.setColor(QPalette::Window, colour);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    window->setGeometry(geometry);
    return window;
}

} // namespace orvane::test

#pragma once

#include "output/RecordingClock.h"
#include "output/ScreenRecordingService.h"
#include "support/WaitFor.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPalette>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
    void clear()
    {
        for (QSignalSpy* spy : {&states, &saved, &failed, &progress, &previews})
            spy->clear();
    }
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

// What a test can tell of when a recording on the real clock stopped: the service had recorded at
// least the first and at most the second figure (the test's own time since before the start).
struct StopWindow {
    qint64 earliestMs = -1;
    qint64 latestMs = -1;
};

// Stops the service, from the event loop, once it reported `ms` of recording; then waits for the
// end. False when the recording never got that far or never ended. sinceStart was started before
// the service's start.
inline bool recordFor(ScreenRecordingService& service, RecordingSignals& spies, qint64 ms,
                      const QElapsedTimer& sinceStart, StopWindow& window)
{
    const QMetaObject::Connection stopper = QObject::connect(
        &service, &ScreenRecordingService::progress, &service, [&, ms](qint64 durationMs, qint64) {
            if (durationMs < ms || window.earliestMs >= 0)
                return;
            window.earliestMs = durationMs;
            QMetaObject::invokeMethod(
                &service,
                [&] {
                    service.stop();
                    window.latestMs = sinceStart.elapsed();
                },
                Qt::QueuedConnection);
        });
    const bool ended = waitFor([&] { return spies.ended(); }, static_cast<int>(ms) + 60'000);
    QObject::disconnect(stopper);
    return ended;
}

// A video of `frames` at `fps` lasts as long as a recording stopped within `window`, to a frame:
// frames 0 to the last one due at the stop.
inline void expectFramesOfTheRecording(qint64 frames, int fps, const StopWindow& window)
{
    EXPECT_GE(frames, window.earliestMs * fps / 1000 + 1) << "stopped after " << window.earliestMs << " ms";
    EXPECT_LE(frames, window.latestMs * fps / 1000 + 1) << "stopped before " << window.latestMs << " ms";
}

inline const QString kOverloadText = QStringLiteral("录制负载过高，视频编码无法跟上，请降低帧率或缩小区域。");

// The time of a recording, moved by the test, and its capture tick, given by the test.
struct ManualTime {
    std::int64_t nanoseconds = 0;
    std::function<void()> tick; // the service's, while it ticks

    void advanceMs(std::int64_t ms) { nanoseconds += ms * 1'000'000; }
    void tickOnce()
    {
        if (const std::function<void()> current = tick) // the tick may replace itself
            current();
    }
};

class ManualRecordingClock final : public RecordingClock {
public:
    explicit ManualRecordingClock(ManualTime& time) : time_(time) {}
    std::int64_t nanoseconds() const override { return time_.nanoseconds; }
    void startTicks(int, std::function<void()> tick) override { time_.tick = std::move(tick); }
    void stopTicks() override { time_.tick = nullptr; }

private:
    ManualTime& time_;
};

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

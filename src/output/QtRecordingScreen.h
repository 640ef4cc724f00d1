#pragma once

#include "output/RecordingScreen.h"

#include <QMetaObject>
#include <QSize>

#include <memory>
#include <thread>

namespace orvane {

// The part of a captured image (device pixels) that shows region (logical pixels) of a screen of
// screenSize, with even sides for the encoder; empty when nothing of at least 2 × 2 remains.
QRect recordingCropRect(const QSize& imageSize, const QSize& screenSize, const QRect& region);

// Grabs the screen with QScreen::grabWindow at the recording rate on a thread of its own (Qt 6.4
// has no screen-capture class) and keeps the newest crop. Grabbing gives no error text, so the
// error callback is never called: a platform that cannot grab simply delivers no frames.
class QtRecordingScreen final : public RecordingScreen {
public:
    QtRecordingScreen();
    ~QtRecordingScreen() override;
    QtRecordingScreen(const QtRecordingScreen&) = delete;
    QtRecordingScreen& operator=(const QtRecordingScreen&) = delete;

    void start(QScreen* screen, const QRect& region, int fps, ErrorCallback onError) override;
    QImage latestFrame() override;
    void stop() override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    QSize screenSize_;
    QRect region_;
    QMetaObject::Connection screenRemoved_;
    std::jthread thread_;
};

} // namespace orvane

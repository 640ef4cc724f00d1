#pragma once

#include "output/RecordingScreen.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QTimer>

namespace orvane {

// The part of a captured image (device pixels) that shows region (logical pixels) of a screen of
// screenSize, with even sides for the encoder; empty when nothing of at least 2 × 2 remains.
QRect recordingCropRect(const QSize& imageSize, const QSize& screenSize, const QRect& region);

// Grabs the screen with QScreen::grabWindow at the recording rate (Qt 6.4 has no screen-capture
// class) and keeps the newest crop. The grab runs on the GUI thread: pixmaps made and freed on
// another thread raced the GUI thread's painting. Grabbing gives no error text, so the error
// callback is never called: a platform that cannot grab simply delivers no frames.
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
    void grab();

    // Qt deletes a removed screen; the guard lets a grab never meet a dead one.
    QPointer<QScreen> screen_;
    QRect grabbedRegion_;
    QTimer timer_;
    QImage latest_;
};

} // namespace orvane

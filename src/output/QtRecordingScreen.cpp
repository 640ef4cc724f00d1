/*
 * Grabs a region of a screen on a timer and keeps the newest picture for the recorder to fetch at
 * its own pace. Start clips the region to the screen, each grab replaces the stored picture, and
 * stop forgets both. A grab that yields nothing leaves the previous picture in place.
 */
#include "output/QtRecordingScreen.h"

#include <QGuiApplication>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace orvane {

// A 1920 × 1080 image of a 1280 × 720 screen has scale 1.5: region (11, 10, 101, 50) gives x 16, y
// 15, and sides 151 and 75, trimmed to 150 and 74.
QRect recordingCropRect(const QSize& imageSize, const QSize& screenSize, const QRect& region)
{
    if (imageSize.isEmpty() || screenSize.isEmpty())
        return {};
    const QRect r = region & QRect(QPoint(0, 0), screenSize);
    if (r.isEmpty())
        return {};
    const double sx = static_cast<double>(imageSize.width()) / screenSize.width();
    const double sy = static_cast<double>(imageSize.height()) / screenSize.height();
    const int x = std::clamp(static_cast<int>(std::floor(sx * r.x())), 0, imageSize.width() - 1);
    const int y = std::clamp(static_cast<int>(std::floor(sy * r.y())), 0, imageSize.height() - 1);
    int w = std::min(static_cast<int>(std::floor(sx * r.width())), imageSize.width() - x);
    int h = std::min(static_cast<int>(std::floor(sy * r.height())), imageSize.height() - y);
    w -= w % 2;
    h -= h % 2;
    if (w < 2 || h < 2)
        return {};
    return {x, y, w, h};
}

QtRecordingScreen::QtRecordingScreen()
{
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { grab(); });
}

QtRecordingScreen::~QtRecordingScreen()
{
    stop();
}

void QtRecordingScreen::start(QScreen* screen, const QRect& region, int fps, ErrorCallback)
{
    stop();
    if (screen == nullptr)
        return;
    screen_ = screen;
    // Only the region is grabbed: a whole 1080p screen costs several times as much.
    grabbedRegion_ = region & QRect(QPoint(0, 0), screen->size());
    if (grabbedRegion_.isEmpty())
        return;
    // Whole milliseconds, rounded down: 60 fps gives 16 ms. The clamp keeps a zero rate out of the
    // division, and the direct grab below spares the first frame a wait.
    timer_.start(std::max(1, 1000 / std::clamp(fps, 1, 1000)));
    grab();
}

void QtRecordingScreen::grab()
{
    if (screen_.isNull()) {
        timer_.stop();
        return;
    }
    const QImage image = screen_->grabWindow(0, grabbedRegion_.x(), grabbedRegion_.y(), grabbedRegion_.width(),
                                             grabbedRegion_.height())
                             .toImage();
    if (image.isNull())
        return;
    // The image already shows just the region, so the region stands in for the screen and the crop
    // merely trims odd sides.
    const QRect crop = recordingCropRect(image.size(), grabbedRegion_.size(), QRect(QPoint(0, 0), grabbedRegion_.size()));
    latest_ = crop.isEmpty() ? QImage() : image.copy(crop);
}

QImage QtRecordingScreen::latestFrame()
{
    return latest_;
}

void QtRecordingScreen::stop()
{
    timer_.stop();
    screen_.clear();
    grabbedRegion_ = QRect();
    latest_ = QImage();
}

} // namespace orvane

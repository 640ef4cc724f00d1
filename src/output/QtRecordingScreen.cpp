#include "output/QtRecordingScreen.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace orvane {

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

struct QtRecordingScreen::Shared {
    // Held while grabbing; the GUI thread takes it to withdraw the screen before Qt deletes it.
    std::mutex screenMutex;
    QScreen* screen = nullptr;
    std::mutex frameMutex;
    std::condition_variable_any wake;
    QImage latest;
};

QtRecordingScreen::QtRecordingScreen() : shared_(std::make_shared<Shared>()) {}

QtRecordingScreen::~QtRecordingScreen()
{
    stop();
}

void QtRecordingScreen::start(QScreen* screen, const QRect& region, int fps, ErrorCallback)
{
    stop();
    if (screen == nullptr)
        return;
    screenSize_ = screen->size();
    region_ = region;
    {
        std::lock_guard lock(shared_->screenMutex);
        shared_->screen = screen;
    }
    // screenRemoved comes before the screen object is deleted, so a grab never meets a dead one.
    screenRemoved_ = QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, qGuiApp,
                                      [shared = shared_](QScreen* removed) {
                                          std::lock_guard lock(shared->screenMutex);
                                          if (shared->screen == removed)
                                              shared->screen = nullptr;
                                      });

    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::clamp(fps, 1, 1000));
    // Only the region is grabbed: a whole 1080p screen costs several times as much.
    const QRect grabbedRegion = region_ & QRect(QPoint(0, 0), screenSize_);
    thread_ = std::jthread([shared = shared_, grabbedRegion, period](std::stop_token stop) {
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            QPixmap grabbed;
            if (!grabbedRegion.isEmpty()) {
                std::lock_guard lock(shared->screenMutex);
                if (shared->screen == nullptr)
                    return;
                grabbed = shared->screen->grabWindow(0, grabbedRegion.x(), grabbedRegion.y(), grabbedRegion.width(),
                                                     grabbedRegion.height());
            }
            if (!grabbed.isNull()) {
                const QImage image = grabbed.toImage();
                const QRect crop = recordingCropRect(image.size(), grabbedRegion.size(),
                                                     QRect(QPoint(0, 0), grabbedRegion.size()));
                QImage frame = crop.isEmpty() ? QImage() : image.copy(crop);
                std::lock_guard lock(shared->frameMutex);
                shared->latest = std::move(frame);
            }
            next = std::max(next + period, std::chrono::steady_clock::now());
            std::unique_lock lock(shared->frameMutex);
            shared->wake.wait_until(lock, stop, next, [] { return false; });
        }
    });
}

QImage QtRecordingScreen::latestFrame()
{
    std::lock_guard lock(shared_->frameMutex);
    return shared_->latest;
}

void QtRecordingScreen::stop()
{
    QObject::disconnect(screenRemoved_);
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    {
        std::lock_guard lock(shared_->screenMutex);
        shared_->screen = nullptr;
    }
    std::lock_guard lock(shared_->frameMutex);
    shared_->latest = QImage();
}

} // namespace orvane

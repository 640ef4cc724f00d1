#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

class QScreen;

namespace orvane {

// The picture source of a screen recording: the newest image of one screen, cropped to the
// recorded region.
class RecordingScreen {
public:
    using ErrorCallback = std::function<void(const QString& message)>;

    virtual ~RecordingScreen() = default;
    // region is in the screen's own logical coordinates. onError receives the source's own text.
    virtual void start(QScreen* screen, const QRect& region, int fps, ErrorCallback onError) = 0;
    // The newest cropped picture; null while there is none or the crop is empty.
    virtual QImage latestFrame() = 0;
    virtual void stop() = 0;
};

} // namespace orvane

#pragma once

#include <QRect>
#include <QTimer>
#include <QWidget>

namespace orvane {

// A click-through frame with a marching dashed border around the recorded rectangle: blue while
// idle, red while a recording starts or runs. It never covers a recorded pixel.
class RecordingRegionIndicator : public QWidget {
    Q_OBJECT

public:
    explicit RecordingRegionIndicator(QWidget* parent = nullptr);

    // globalRegion in global logical coordinates.
    void showAround(const QRect& globalRegion, bool recording);

    QRect region() const { return region_; }
    bool isRecording() const { return recording_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRegion frameArea() const;

    QRect region_;
    bool recording_ = false;
    int phase_ = 0;
    QTimer timer_;
};

} // namespace orvane

#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

struct GenerationControl;

// The first video stream as ffprobe states it.
struct VideoInfo {
    QSize size{0, 0};                 // stored frame size, before rotation
    std::int32_t rotation = 0;        // 0, ±90, ±180 or ±270; positive turns clockwise for display
    double frameRate = 0.0;           // nominal; 0 when unknown
    std::int32_t frameCount = 0;      // stated or estimated; 0 when unknown
    bool frameCountEstimated = false; // frameCount came from duration × rate

    // The size as shown: width and height swapped for a quarter turn.
    QSize displaySize() const { return rotation % 180 != 0 ? size.transposed() : size; }
};

// One decoded frame of the listing, in decoding order.
struct FrameTiming {
    double timestamp = 0.0; // best-effort presentation time in seconds
    bool hasTimestamp = false;
    double duration = 0.0; // seconds
    bool hasDuration = false;
};

// What the dialogs learn about a local video; on failure `error` holds the text, the size is
// invalid and the numbers are 0.
struct MediaSourceInfo {
    QSize size{-1, -1}; // display size
    double frameRate = 0.0;
    std::int32_t frameCount = 0;
    bool frameCountEstimated = false;
    QString error;
};

// Geometry and rates of the file's first video stream. Refuses anything that is not a plain
// right-angle rotation. Throws std::runtime_error with the user-facing text.
VideoInfo readInfo(const QString& ffprobePath, const QString& videoPath, GenerationControl& control);

// Every frame's time, listed by decoding the whole stream; refuses a changing frame size and
// more than `maxFrames` frames (never truncates). Stores the running count in `control.scanned`.
std::vector<FrameTiming> readFrameTimings(const QString& ffprobePath, const QString& videoPath, const VideoInfo& info,
                                          std::size_t maxFrames, GenerationControl& control);

// Whole-millisecond durations whose running sum follows the rounded end times, so no drift
// builds up; each within 1..60,000 ms. Throws when the timing cannot be kept.
std::vector<std::int32_t> computeFrameDurations(const std::vector<FrameTiming>& timings, const VideoInfo& info);

// readInfo for the dialogs, with the default ffprobe; never throws.
MediaSourceInfo readMediaSourceInfo(const QString& videoPath, GenerationControl& control);

} // namespace orvane

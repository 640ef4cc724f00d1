#pragma once

#include "generation/GeneratedFrames.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace orvane {

// One video opened for a playing video layer: random frame reads, consecutive times decoding
// forward. Destroying it stops its decoder.
class AnimationVideoSource {
public:
    virtual ~AnimationVideoSource() = default;
    // The frame shown at a media time, in display orientation. Throws std::runtime_error with the
    // user-facing text (offline file, file changed since opening, time beyond the clip, cancel).
    virtual QImage frameAt(std::int64_t mediaUs, GenerationControl& control) = 0;
};

// Opens a video for random frame reads, scaled to fit `maxSide` (0: full size). Throws
// std::runtime_error with the user-facing text.
using AnimationVideoOpener =
    std::function<std::unique_ptr<AnimationVideoSource>(const QString& path, GenerationControl& control, int maxSide)>;

// The program's own video decoder, an ffmpeg child process per open video.
std::unique_ptr<AnimationVideoSource> openAnimationVideo(const QString& path, GenerationControl& control, int maxSide);

} // namespace orvane

/*
 * Puts the program's frame reader behind the interface that playing video layers read through. The
 * wrapper owns the reader and forwards each read unchanged, so whatever opening or reading throws
 * reaches the caller as it is.
 */
#include "animation/AnimationVideoSource.h"

#include "generation/VideoFrameReader.h"

#include <utility>

namespace orvane {

namespace {

class FrameReaderVideo final : public AnimationVideoSource {
public:
    explicit FrameReaderVideo(VideoFrameReaderPtr reader) : reader_(std::move(reader)) {}

    QImage frameAt(std::int64_t mediaUs, GenerationControl& control) override
    {
        return reader_->frameAt(mediaUs, control);
    }

private:
    VideoFrameReaderPtr reader_;
};

} // namespace

std::unique_ptr<AnimationVideoSource> openAnimationVideo(const QString& path, GenerationControl& control, int maxSide)
{
    return std::make_unique<FrameReaderVideo>(openVideoFrameReader(path, control, maxSide));
}

} // namespace orvane

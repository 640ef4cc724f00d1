#include "animation/AnimationVideoSource.h"

#include <stdexcept>

namespace orvane {

// The frame reader is not part of the program yet: video layers answer with the fallback text
// until it is, and only this function changes then.
std::unique_ptr<AnimationVideoSource> openAnimationVideo(const QString&, GenerationControl&, int)
{
    throw std::runtime_error(kVideoDecoderUnavailableMessage);
}

} // namespace orvane

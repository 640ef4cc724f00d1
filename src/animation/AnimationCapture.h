#pragma once

#include "animation/AnimationVideoSource.h"
#include "generation/GeneratedFrames.h"
#include "model/ProjectDocument.h"

#include <cstdint>
#include <string>

namespace orvane {

// Renders [firstUs, endUs) of the composition at its own frame rate onto the full canvas, samples
// every picture at the lamps and spools the frames into a temporary frame store. Frame durations
// follow the frame boundaries rounded to whole milliseconds, so they add up to the range's length
// in milliseconds. An end below 0 means the composition's end. Never throws: a failure drops the
// frames and becomes the error text; a cancel leaves no frames, the cancelled flag and no text.
// Runs on a worker thread; `document` is the job's own copy. An empty opener uses the program's
// video decoder.
GeneratedFrames captureAnimationFrames(const ProjectDocument& document, const std::string& compositionId,
                                       std::int64_t firstUs, std::int64_t endUs, GenerationControl& control,
                                       AnimationVideoOpener openVideo = {});

} // namespace orvane

#pragma once

#include "model/ProjectDocument.h"
#include "model/SamplingProfile.h"

#include <QSize>

#include <string>

namespace orvane {

inline constexpr const char* kInvalidCanvasMappingMessage = "Invalid animation canvas mapping.";
inline constexpr const char* kCanvasTooLargeMessage = "Animation canvas exceeds supported pixel dimensions.";

// Ties the animation canvas's pixels to the project's design coordinates.
struct AnimationCanvasMapping {
    SamplingProfile sampling; // the sampled design rectangle
    QSize canvasSize;         // (-1, -1) until built
    std::string signature;    // lower-case hex SHA-256 of canvas size, rectangle and lamp layout; empty until built
};

// The same document always gives the same mapping; a capture whose recorded signature differs
// from a fresh one no longer matches the lamps. Throws std::runtime_error with one of the two
// messages above.
AnimationCanvasMapping buildAnimationCanvasMapping(const ProjectDocument& document);

} // namespace orvane

#pragma once

#include "model/FramePayload.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Where a captured effect came from in the animation editor.
struct AnimationCaptureSource {
    std::string compositionId;
    std::string mappingSignature; // 64 characters
    std::uint64_t revision = 0;
    std::int64_t firstUs = 0;
    std::int64_t endUs = 0;
    std::int32_t fps = 0;
    bool manuallyEdited = false;

    friend bool operator==(const AnimationCaptureSource&, const AnimationCaptureSource&) = default;
};

// One frame: its identity and duration; copying shares the colour payload.
struct AnimationFrame {
    std::uint64_t id = 0;
    std::int32_t durationMs = 40;
    FramePayload payload;
};

struct TimelineEffect {
    std::uint64_t id = 0;
    std::string name;
    std::vector<AnimationFrame> frames;
    std::optional<AnimationCaptureSource> animationSource;
};

} // namespace orvane

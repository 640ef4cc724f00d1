#pragma once

#include <memory>

namespace orvane {

struct TemplateMapping;

// The region and grid used when lamp colours are sampled from video.
struct SamplingProfile {
    bool enabled = false;
    bool gridCenter = false;
    double left = 0.0;
    double top = 0.0;
    double width = 640.0;
    double height = 480.0;
    double gridOriginX = 0.0;
    double gridOriginY = 0.0;
    double gridStep = 20.0;
    std::shared_ptr<const TemplateMapping> templateMapping; // immutable, replaced whole

    // Whether the profile and its mapping are usable; `enabled` is not looked at.
    bool isValid() const;
};

// Finite and greater than zero.
bool isPositiveFinite(double value);

} // namespace orvane

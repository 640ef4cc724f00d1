#pragma once

#include "model/AnimationModel.h"

#include <optional>
#include <string>

namespace orvane {

// The first rule of the animation model that the data breaks, as one English sentence.
std::optional<std::string> validateAnimationAuthoring(const AnimationAuthoring& authoring);

} // namespace orvane

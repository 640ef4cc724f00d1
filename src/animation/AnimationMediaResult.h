#pragma once

#include "model/AnimationModel.h"

#include <QString>

#include <vector>

namespace orvane {

// What every media job answers: the assets found or made, or the reason it failed. A cancelled
// job has neither.
struct AnimationMediaResult {
    std::vector<AnimationMediaAsset> assets; // empty whenever `error` is set
    QString error;
};

} // namespace orvane

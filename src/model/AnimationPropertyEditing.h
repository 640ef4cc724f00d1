#pragma once

// The rules by which the editor changes a layer's animated properties and keyframes. Each works
// on a copy of the selected layer at a layer-local time t (animationLayerTime) and answers whether
// the copy goes on to the layer edit; a locked layer is left alone and answers false. Values that
// are not finite throw std::invalid_argument "Invalid animation key."; callers drop the copy.

#include "model/AnimationEditing.h"
#include "model/AnimationModel.h"

#include <cstdint>

namespace orvane {

// Sets property 0..5 at t in the property's own unit (opacity 0..1: the editor's percent divided
// by 100). With the aspect lock, setting width or height scales the other in proportion; when
// only the set one is animated, the other first gets a key at time 0 so that both animate.
bool setAnimationLayerValue(AnimationLayer& layer, int property, double value, std::int64_t t);
// Without keys: one linear key at t holding the base value. With keys: the value at t becomes the
// base value and every key goes (the editor asks before this).
bool toggleAnimationProperty(AnimationLayer& layer, int property, std::int64_t t);
// A key at t holding the value shown there, with the interpolation; an existing key at t keeps
// its value and takes the interpolation.
bool addAnimationKeyframe(AnimationLayer& layer, int property, std::int64_t t, AnimationInterpolation interpolation);
// Removes the keys at exactly t; the last one leaves its value as the base value. False when no
// key lies at t (no edit).
bool deleteAnimationKeyframe(AnimationLayer& layer, int property, std::int64_t t);

// What fitting a layer treats as its content: its media's pixel size, a text layer's box, or
// else the layer's own size at t.
AnimationSize animationLayerContentSize(const AnimationAuthoring& authoring, const AnimationLayer& layer,
                                        std::int64_t t);
// Mode 1 fits the content inside the canvas, 2 fills it, 3 stretches it (aspect lock off); other
// modes from 1 on fit inside, below 1 do nothing. The layer is centred whatever its anchor and
// unrotated, all at t.
bool fitAnimationLayer(AnimationLayer& layer, int mode, double canvasWidth, double canvasHeight,
                       double contentWidth, double contentHeight, std::int64_t t);

} // namespace orvane

/*
 * Applies property edits to a single layer at the layer-local time t: setting values, switching
 * animation on or off, adding and deleting keys, and fitting to a canvas. An empty key list means
 * the base value applies, so the value shown at t is carried over whenever a property gains its
 * first key or loses its last. The editing functions leave a locked layer alone and return false;
 * true means the edit was applied, not that a value differs.
 */
#include "model/AnimationPropertyEditing.h"

#include <vector>

namespace orvane {

namespace {

constexpr auto kLinear = static_cast<std::uint32_t>(AnimationInterpolation::Linear);

bool isSize(int property)
{
    return property == kAnimationPropertyWidth || property == kAnimationPropertyHeight;
}

} // namespace

bool setAnimationLayerValue(AnimationLayer& layer, int property, double value, std::int64_t t)
{
    if (layer.locked)
        return false;
    AnimatedProperty& target = animationProperty(layer, property);
    if (layer.lockAspect && isSize(property)) {
        AnimatedProperty& other = animationProperty(
            layer, property == kAnimationPropertyWidth ? kAnimationPropertyHeight : kAnimationPropertyWidth);
        // Read before the target is written, because the other side is scaled by the ratio of new
        // to old value.
        const double old = target.valueAt(t);
        // Once one side is animated, the other needs a key too; without one, setKey would change
        // its base value for the whole layer instead of only around t.
        if (!target.keys.empty() && other.keys.empty())
            other.keys.push_back(AnimationKeyframe{0, other.value, kLinear});
        // With width 200 and height 100, a new width of 300 sets the height to 100 * 300 / 200 =
        // 150.
        if (old > 0.0) // without a size there is no proportion to keep
            other.setKey(t, other.valueAt(t) * value / old);
    }
    target.setKey(t, value);
    return true;
}

bool toggleAnimationProperty(AnimationLayer& layer, int property, std::int64_t t)
{
    if (layer.locked)
        return false;
    AnimatedProperty& target = animationProperty(layer, property);
    // The first key is pushed directly, since setKey on an empty list only changes the base value.
    if (target.keys.empty()) {
        target.keys.push_back(AnimationKeyframe{t, target.value, kLinear});
    } else {
        // Must be evaluated before the keys are cleared, so the property freezes at what it showed
        // at t.
        target.value = target.valueAt(t);
        target.keys.clear();
    }
    return true;
}

bool addAnimationKeyframe(AnimationLayer& layer, int property, std::int64_t t, AnimationInterpolation interpolation)
{
    if (layer.locked)
        return false;
    AnimatedProperty& target = animationProperty(layer, property);
    const double shown = target.valueAt(t);
    if (target.keys.empty())
        target.keys.push_back(AnimationKeyframe{t, shown, kLinear});
    else
        target.setKey(t, shown);
    // The new key lies on the existing curve, so the value at t stays, but the span after it now
    // follows the given interpolation.
    for (AnimationKeyframe& key : target.keys)
        if (key.timeUs == t)
            key.interpolation = static_cast<std::uint32_t>(interpolation);
    return true;
}

bool deleteAnimationKeyframe(AnimationLayer& layer, int property, std::int64_t t)
{
    if (layer.locked)
        return false;
    AnimatedProperty& target = animationProperty(layer, property);
    // Taken before erasing, because it becomes the base value if the last key goes.
    const double shown = target.valueAt(t);
    if (std::erase_if(target.keys, [&](const AnimationKeyframe& key) { return key.timeUs == t; }) == 0)
        return false;
    if (target.keys.empty())
        target.value = shown;
    return true;
}

AnimationSize animationLayerContentSize(const AnimationAuthoring& authoring, const AnimationLayer& layer,
                                        std::int64_t t)
{
    // A found asset decides the size whatever the layer's kind. Layers without one, other than
    // text, use their own size at t and so keep their current proportions.
    if (const AnimationMediaAsset* asset = findAnimationAsset(authoring, layer.assetId))
        return {static_cast<double>(asset->width), static_cast<double>(asset->height)};
    if (layer.kind == AnimationLayerKind::Text)
        return {kAnimationTextLayerWidth, kAnimationTextLayerHeight};
    return {layer.width.valueAt(t), layer.height.valueAt(t)};
}

bool fitAnimationLayer(AnimationLayer& layer, int mode, double canvasWidth, double canvasHeight,
                       double contentWidth, double contentHeight, std::int64_t t)
{
    // Mode 2 covers the canvas and 3 stretches to it; other modes from 1 up fit inside.
    if (mode < 1 || layer.locked)
        return false;
    const bool stretch = mode == 3;
    const AnimationSize size = stretch ? AnimationSize{canvasWidth, canvasHeight}
                                       : fitAnimationSize(contentWidth, contentHeight, canvasWidth, canvasHeight,
                                                          mode == 2);
    // Both sides are set directly rather than through setAnimationLayerValue, whose aspect link
    // would rescale one after the other.
    layer.width.setKey(t, size.width);
    layer.height.setKey(t, size.height);
    // Places the anchor so that the box is centred: canvas width 1000, size 400 and anchorX 0 give
    // 500 - 200 = 300, the box's left edge.
    layer.x.setKey(t, canvasWidth * 0.5 + size.width * (layer.anchorX - 0.5));
    layer.y.setKey(t, canvasHeight * 0.5 + size.height * (layer.anchorY - 0.5));
    layer.rotation.setKey(t, 0.0);
    layer.lockAspect = !stretch;
    return true;
}

} // namespace orvane

/*
 * Evaluates and edits keyframed properties, and answers lookups and time questions about layers
 * and compositions. Reading and setting a value both use binary search, so a property's keys must
 * stay in strictly increasing time order. Key times are local to the layer, so a composition time
 * has to be converted with animationLayerTime before it is used on a property. The lookups return
 * pointers into the caller's vectors, and these dangle once the vector reallocates.
 */
#include "model/AnimationModel.h"

#include "model/ProjectLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane {

double AnimatedProperty::valueAt(std::int64_t timeUs) const
{
    if (keys.empty())
        return value;
    // Finds the first key strictly later than timeUs, so a time exactly on a key belongs to the
    // span that key starts and reads its value.
    const auto next = std::upper_bound(keys.begin(), keys.end(), timeUs,
                                       [](std::int64_t t, const AnimationKeyframe& key) { return t < key.timeUs; });
    // Nothing is extrapolated: times before the first key hold its value, and times from the last
    // key on hold the last value.
    if (next == keys.begin())
        return next->value;
    if (next == keys.end())
        return keys.back().value;
    const AnimationKeyframe& k0 = *(next - 1);
    const AnimationKeyframe& k1 = *next;
    if (k0.interpolation == static_cast<std::uint32_t>(AnimationInterpolation::Hold))
        return k0.value;
    // Strictly increasing times keep the divisor above zero. With keys at 0 and 1,000,000, time
    // 250,000 gives d = 0.25, which EaseInOut turns into 0.0625 * 2.5 = 0.15625.
    double d = static_cast<double>(timeUs - k0.timeUs) / static_cast<double>(k1.timeUs - k0.timeUs);
    if (k0.interpolation == static_cast<std::uint32_t>(AnimationInterpolation::EaseInOut))
        d = d * d * (3.0 - 2.0 * d);
    return k0.value + (k1.value - k0.value) * d;
}

void AnimatedProperty::setKey(std::int64_t timeUs, double newValue)
{
    // Checked before anything is written, so a throw leaves the property as it was. A negative
    // time is refused even when there are no keys and the time would not be used.
    if (!std::isfinite(newValue) || timeUs < 0)
        throw std::invalid_argument("Invalid animation key.");
    if (keys.empty()) {
        value = newValue;
        return;
    }
    const auto at = std::lower_bound(keys.begin(), keys.end(), timeUs,
                                     [](const AnimationKeyframe& key, std::int64_t t) { return key.timeUs < t; });
    // Overwriting an existing key keeps its interpolation. Inserting at the lower bound keeps the
    // list sorted and free of duplicate times.
    if (at != keys.end() && at->timeUs == timeUs)
        at->value = newValue;
    else
        keys.insert(at, AnimationKeyframe{timeUs, newValue, static_cast<std::uint32_t>(AnimationInterpolation::Linear)});
}

AnimatedProperty& animationProperty(AnimationLayer& layer, int index)
{
    // Casting const away is sound here because the caller's layer was not const.
    return const_cast<AnimatedProperty&>(animationProperty(static_cast<const AnimationLayer&>(layer), index));
}

const AnimatedProperty& animationProperty(const AnimationLayer& layer, int index)
{
    switch (index) {
    case 0: return layer.x;
    case 1: return layer.y;
    case 2: return layer.width;
    case 3: return layer.height;
    case 4: return layer.rotation;
    case 5: return layer.opacity;
    default: throw std::invalid_argument("Unknown animation property.");
    }
}

void trimAnimationLayer(AnimationLayer& layer, std::int64_t deltaUs)
{
    if (deltaUs < -kMaxAnimationTimeUs || deltaUs > kMaxAnimationTimeUs)
        throw std::invalid_argument("Invalid animation trim offset.");
    // Keys may become negative and are kept: a key at 200,000 trimmed by 500,000 lands at -300,000
    // and still shapes the values from time 0 on. A throw partway leaves the earlier keys already
    // shifted.
    for (int index = 0; index < kAnimationPropertyCount; ++index) {
        for (AnimationKeyframe& key : animationProperty(layer, index).keys) {
            const std::int64_t shifted = key.timeUs - deltaUs; // both within ±3.6e9: no overflow
            if (shifted < -kMaxAnimationTimeUs || shifted > kMaxAnimationTimeUs)
                throw std::invalid_argument("Trimmed keyframe exceeds the supported time range.");
            key.timeUs = shifted;
        }
    }
}

const AnimationComposition* findAnimationComposition(const AnimationAuthoring& authoring, const std::string& id)
{
    for (const AnimationComposition& composition : authoring.compositions)
        if (composition.id == id)
            return &composition;
    return nullptr;
}

AnimationComposition* findAnimationComposition(AnimationAuthoring& authoring, const std::string& id)
{
    return const_cast<AnimationComposition*>(
        findAnimationComposition(static_cast<const AnimationAuthoring&>(authoring), id));
}

const AnimationMediaAsset* findAnimationAsset(const AnimationAuthoring& authoring, const std::string& id)
{
    for (const AnimationMediaAsset& asset : authoring.assets)
        if (asset.id == id)
            return &asset;
    return nullptr;
}

const AnimationLayer* findAnimationLayer(const AnimationComposition& composition, const std::string& id)
{
    for (const AnimationLayer& layer : composition.layers)
        if (layer.id == id)
            return &layer;
    return nullptr;
}

std::int64_t animationLayerTime(const AnimationLayer& layer, std::int64_t compositionTimeUs)
{
    return compositionTimeUs <= layer.startUs ? 0 : compositionTimeUs - layer.startUs;
}

std::int64_t animationLayerEndUs(const AnimationLayer& layer)
{
    std::int64_t end = 0;
    // A sum overflows only when both terms have the same sign, so the sign of the duration tells
    // which limit was crossed.
    if (__builtin_add_overflow(layer.startUs, layer.durationUs, &end))
        return layer.durationUs > 0 ? std::numeric_limits<std::int64_t>::max()
                                    : std::numeric_limits<std::int64_t>::min();
    return end;
}

std::int64_t animationLayersEndUs(const AnimationComposition& composition)
{
    // Starting from 0 also means that layers ending before time 0 never give a negative result.
    std::int64_t end = 0;
    for (const AnimationLayer& layer : composition.layers)
        end = std::max(end, animationLayerEndUs(layer));
    return end;
}

} // namespace orvane

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

enum class AnimationLayerKind : std::int32_t {
    Video = 0,
    Image = 1,
    Solid = 2,
    Text = 3,
    Rectangle = 4,
    Ellipse = 5,
    Audio = 6,
};

enum class AnimationInterpolation : std::uint32_t {
    Linear = 0,
    EaseInOut = 1,
    Hold = 2,
};

struct AnimationKeyframe {
    std::int64_t timeUs = 0; // relative to the layer's start
    double value = 0.0;
    std::uint32_t interpolation = 0; // an AnimationInterpolation; shapes the span to the next key

    friend bool operator==(const AnimationKeyframe&, const AnimationKeyframe&) = default;
};

struct AnimatedProperty {
    double value = 0.0; // used only while there are no keys
    std::vector<AnimationKeyframe> keys; // strictly increasing times

    // Value at a layer-local time (composition time minus the layer's start).
    double valueAt(std::int64_t timeUs) const;
    // Sets the value at a layer-local time: the base value when there are no keys, else the
    // key at that time, inserting a linear key when there is none.
    void setKey(std::int64_t timeUs, double value);

    friend bool operator==(const AnimatedProperty&, const AnimatedProperty&) = default;
};

struct AnimationMediaAsset {
    std::string id;
    std::string name;
    std::string path;
    AnimationLayerKind kind = AnimationLayerKind::Video;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t durationUs = 0;
    std::int64_t sourceBytes = 0;
    std::int64_t sourceModifiedMs = 0;
    bool hasAudio = false;
    std::vector<double> waveform;

    friend bool operator==(const AnimationMediaAsset&, const AnimationMediaAsset&) = default;
};

struct AnimationLayer {
    std::string id;
    std::string name;
    std::string assetId;
    AnimationLayerKind kind = AnimationLayerKind::Rectangle;
    bool visible = true;
    bool locked = false;
    bool solo = false;
    bool lockAspect = true;
    bool audioEnabled = true;
    double audioVolume = 1.0;
    std::int64_t startUs = 0;
    std::int64_t durationUs = 10'000'000;
    std::int64_t sourceOffsetUs = 0;
    AnimatedProperty x{512.0, {}};
    AnimatedProperty y{384.0, {}};
    AnimatedProperty width{256.0, {}};
    AnimatedProperty height{256.0, {}};
    AnimatedProperty rotation{0.0, {}};
    AnimatedProperty opacity{1.0, {}};
    double anchorX = 0.5;
    double anchorY = 0.5;
    std::uint32_t rgba = 0x00B7FFFFu; // 0xRRGGBBAA
    std::string text = "Orvane";
    std::string fontFamily;
    double fontSize = 64.0;

    friend bool operator==(const AnimationLayer&, const AnimationLayer&) = default;
};

struct AnimationComposition {
    std::string id;
    std::string name;
    std::uint64_t revision = 1;
    std::int64_t durationUs = 10'000'000;
    std::int32_t fps = 25;
    std::vector<AnimationLayer> layers; // paint order: first is the bottom

    friend bool operator==(const AnimationComposition&, const AnimationComposition&) = default;
};

// The animation material a project stores.
struct AnimationAuthoring {
    std::vector<AnimationMediaAsset> assets;
    std::vector<AnimationComposition> compositions;

    friend bool operator==(const AnimationAuthoring&, const AnimationAuthoring&) = default;
};

inline constexpr int kAnimationPropertyCount = 6;
inline constexpr int kAnimationPropertyX = 0;
inline constexpr int kAnimationPropertyY = 1;
inline constexpr int kAnimationPropertyWidth = 2;
inline constexpr int kAnimationPropertyHeight = 3;
inline constexpr int kAnimationPropertyRotation = 4;
inline constexpr int kAnimationPropertyOpacity = 5;

// Property 0..5 of a layer: x, y, width, height, rotation, opacity.
AnimatedProperty& animationProperty(AnimationLayer& layer, int index);
const AnimatedProperty& animationProperty(const AnimationLayer& layer, int index);

// Moves every key of the layer's six properties earlier by deltaUs (the layer's start moved
// by that much while its content stays in place). Works in place: callers use a copy.
void trimAnimationLayer(AnimationLayer& layer, std::int64_t deltaUs);

const AnimationComposition* findAnimationComposition(const AnimationAuthoring& authoring,
                                                     const std::string& id);
AnimationComposition* findAnimationComposition(AnimationAuthoring& authoring, const std::string& id);
const AnimationMediaAsset* findAnimationAsset(const AnimationAuthoring& authoring, const std::string& id);
// The first layer with that identity, as the editor's selection names it.
const AnimationLayer* findAnimationLayer(const AnimationComposition& composition, const std::string& id);

// The layer-local time of a composition time; a time before the layer reads its first instant.
std::int64_t animationLayerTime(const AnimationLayer& layer, std::int64_t compositionTimeUs);
// startUs + durationUs, saturated: edited layers may carry any times until validation refuses them.
std::int64_t animationLayerEndUs(const AnimationLayer& layer);
// The latest end of the composition's layers; 0 without layers.
std::int64_t animationLayersEndUs(const AnimationComposition& composition);

} // namespace orvane

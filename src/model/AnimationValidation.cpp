/*
 * Checks a whole animation model against its limits and returns a sentence for the first rule
 * broken, or nothing when all hold. Total counts come first, then the assets, then each
 * composition followed by its layers and their keyframes. One set of identities is handed through
 * all these checks, so an asset, a composition and a layer can't share an id. Assets must be
 * checked before layers, because the trim test of a layer relies on media durations already known
 * to be in range. The model itself is only read.
 */
#include "model/AnimationValidation.h"

#include "model/ProjectLimits.h"

#include <cmath>
#include <unordered_set>

namespace orvane {

namespace {

// The length limit counts bytes. An id is limited to ASCII letters, digits, '-' and '_'.
bool validIdentity(const std::string& id)
{
    if (id.empty() || id.size() > kMaxAnimationIdentityBytes)
        return false;
    for (const char ch : id) {
        // Unsigned, a byte of a multi-byte character compares above 'z' and is refused.
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                        || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The limit is in bytes, so a name with multi-byte characters reaches it with fewer characters.
bool validName(const std::string& name) { return !name.empty() && name.size() <= kMaxAnimationNameBytes; }

bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }
bool finiteIn(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Range of property 0..5 (x, y, width, height, rotation, opacity).
bool propertyValueValid(int index, double v)
{
    // Width and height have their own lower bound and opacity is a fraction. Position and rotation
    // share one symmetric range, so they may be negative.
    switch (index) {
    case 2:
    case 3: return finiteIn(v, kMinAnimationLayerSide, kMaxAnimationPlacement);
    case 5: return finiteIn(v, 0.0, 1.0);
    default: return finiteIn(v, -kMaxAnimationPlacement, kMaxAnimationPlacement);
    }
}

// Enters the identity; false when it is already taken.
bool claim(std::unordered_set<std::string>& ids, const std::string& id) { return ids.insert(id).second; }

std::optional<std::string> checkAsset(const AnimationMediaAsset& asset, std::unordered_set<std::string>& ids)
{
    const auto kind = asset.kind;
    const bool mediaKind = kind == AnimationLayerKind::Video || kind == AnimationLayerKind::Image
                           || kind == AnimationLayerKind::Audio;
    // The chain stops at the first failure, so an id is claimed only once it and the name are well
    // formed. Audio assets need a width and height of at least 1 too. Widening one factor makes
    // the pixel product 64-bit: 50,000 x 50,000 is 2.5 billion, more than a 32-bit int holds.
    const bool valid = validIdentity(asset.id) && validName(asset.name) && claim(ids, asset.id)
                       && !asset.path.empty() && asset.path.size() <= kMaxAnimationPathBytes && mediaKind
                       && asset.width >= 1 && asset.height >= 1
                       && std::int64_t{asset.width} * asset.height <= kMaxAnimationMediaPixels
                       && inRange(asset.durationUs, 0, kMaxAnimationTimeUs) && asset.sourceBytes >= 0
                       && asset.sourceModifiedMs >= 0;
    if (!valid)
        return "Invalid animation media asset.";

    // A waveform requires hasAudio, but an asset with audio may have an empty one.
    bool audioValid = asset.waveform.size() <= kMaxAnimationWaveform && (asset.hasAudio || asset.waveform.empty());
    if (kind == AnimationLayerKind::Audio)
        audioValid = audioValid && asset.hasAudio && asset.durationUs >= kMinAnimationDurationUs;
    for (double peak : asset.waveform)
        audioValid = audioValid && finiteIn(peak, 0.0, 1.0);
    if (!audioValid)
        return "Invalid audio duration or waveform.";
    return std::nullopt;
}

std::optional<std::string> checkLayer(const AnimationLayer& layer, const AnimationAuthoring& authoring,
                                      std::unordered_set<std::string>& ids)
{
    // An enum variable can hold a number that has no enumerator, so the range is tested on the raw
    // value.
    const auto kindValue = static_cast<std::int32_t>(layer.kind);
    const bool valid = validIdentity(layer.id) && validName(layer.name) && claim(ids, layer.id)
                       && kindValue >= 0 && kindValue <= 6 && inRange(layer.startUs, 0, kMaxAnimationTimeUs)
                       && inRange(layer.durationUs, kMinAnimationDurationUs, kMaxAnimationTimeUs)
                       && inRange(layer.sourceOffsetUs, 0, kMaxAnimationTimeUs)
                       && layer.text.size() <= kMaxAnimationTextBytes
                       && layer.fontFamily.size() <= kMaxAnimationNameBytes
                       && finiteIn(layer.fontSize, 1.0, kMaxAnimationFontSize)
                       && finiteIn(layer.anchorX, 0.0, 1.0) && finiteIn(layer.anchorY, 0.0, 1.0)
                       && finiteIn(layer.audioVolume, 0.0, 1.0);
    if (!valid)
        return "Invalid animation layer.";

    const bool timed = layer.kind == AnimationLayerKind::Video || layer.kind == AnimationLayerKind::Audio;
    if (timed || layer.kind == AnimationLayerKind::Image) {
        // Only media layers are looked up; the assetId of other kinds is not examined.
        const AnimationMediaAsset* asset = findAnimationAsset(authoring, layer.assetId);
        if (!asset || asset->kind != layer.kind)
            return "Animation layer refers to missing or incompatible media.";
        // The offset test comes first, so the remainder is positive. With 10 s of media and an
        // offset of 4 s, a duration of 6 s passes and anything longer fails. Images skip this, as
        // a still doesn't run out.
        if (timed && (layer.sourceOffsetUs >= asset->durationUs
                      || asset->durationUs - layer.sourceOffsetUs < layer.durationUs))
            return "Video/audio layer trim extends beyond its media duration.";
    }

    for (int index = 0; index < kAnimationPropertyCount; ++index) {
        const AnimatedProperty& property = animationProperty(layer, index);
        // The base value must be valid even when keys exist.
        if (!propertyValueValid(index, property.value) || property.keys.size() > kMaxAnimationKeys)
            return "Invalid animated property.";
        // Starts one below the lowest permitted time, so a first key exactly at that time still
        // passes. After it, times must strictly rise: 0, 500, 500 fails at the third key.
        std::int64_t previous = -kMaxAnimationTimeUs - 1;
        for (const AnimationKeyframe& key : property.keys) {
            if (key.timeUs <= previous || !inRange(key.timeUs, -kMaxAnimationTimeUs, kMaxAnimationTimeUs)
                || !propertyValueValid(index, key.value) || key.interpolation > 2)
                return "Invalid, duplicate or unordered animation keyframe.";
            previous = key.timeUs;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> validateAnimationAuthoring(const AnimationAuthoring& authoring)
{
    if (authoring.assets.size() > kMaxAnimationAssets
        || authoring.compositions.size() > kMaxAnimationCompositions)
        return "Animation asset or composition count exceeds the limit.";

    std::unordered_set<std::string> ids;
    for (const AnimationMediaAsset& asset : authoring.assets)
        if (auto error = checkAsset(asset, ids))
            return error;

    for (const AnimationComposition& composition : authoring.compositions) {
        bool valid = validIdentity(composition.id) && validName(composition.name)
                     && claim(ids, composition.id) && composition.revision != 0
                     && inRange(composition.durationUs, kMinAnimationDurationUs, kMaxAnimationTimeUs)
                     && composition.fps >= 1 && composition.fps <= kMaxAnimationFps
                     && composition.layers.size() <= kMaxAnimationLayers;
        // Computed only when the checks above passed, since the bound on the product depends on
        // them.
        if (valid) {
            // Both factors are bounded, so the product fits in 64 bits.
            const std::int64_t scaled = composition.durationUs * composition.fps;
            // Rounds up, so a begun frame counts: at 30 fps, 1,000,000 us give 30 frames and
            // 1,000,001 us give 31.
            const std::int64_t frames = (scaled + 999'999) / 1'000'000;
            valid = frames <= kMaxAnimationFrames;
        }
        if (!valid)
            return "Invalid animation composition duration, FPS, identity or layer count.";
        for (const AnimationLayer& layer : composition.layers)
            if (auto error = checkLayer(layer, authoring, ids))
                return error;
    }
    return std::nullopt;
}

} // namespace orvane

/*
 * Edits animation compositions, their layers and their media assets in place. Small helpers find,
 * move, insert and erase in the vectors; the layer commands build on them and return whether the
 * revision should rise, without raising it themselves. editAnimationComposition does the counting,
 * around a change handed to it as a function. When a layer edit is planned, or a layer added from
 * an asset or deleted, audio leaves the revision alone unless the composition's duration changes.
 * Times are whole microseconds, and the last functions convert to them from the seconds in the
 * time boxes.
 */
#include "model/AnimationEditing.h"

#include "model/ProjectLimits.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace orvane {

namespace {

// The time boxes show three decimals: a box within half a millisecond shows the stored time.
constexpr std::int64_t kTimeBoxPrecisionUs = 500;

// These kinds play from a source with a time of its own, so they take their length from the asset
// and need their source offset moved when they are split.
bool isTimedMedia(AnimationLayerKind kind)
{
    return kind == AnimationLayerKind::Video || kind == AnimationLayerKind::Audio;
}

// Gives an iterator and not a pointer, because callers insert after it or work out its index. It
// is end() when no layer has the id.
std::vector<AnimationLayer>::iterator findLayer(AnimationComposition& composition, const std::string& layerId)
{
    return std::find_if(composition.layers.begin(), composition.layers.end(),
                        [&](const AnimationLayer& layer) { return layer.id == layerId; });
}

AnimationCommandResult madeLayer(bool raiseRevision, std::string layerId)
{
    return AnimationCommandResult{true, raiseRevision, std::nullopt, std::move(layerId)};
}

// Carries a text that says why the command was turned down. The commands return an empty result
// instead when the layer does not exist.
AnimationCommandResult refused(const AnimationEditorText& text)
{
    return AnimationCommandResult{false, false, text, {}};
}

AnimationEditorText builtinLayerName(AnimationLayerKind kind)
{
    switch (kind) {
    case AnimationLayerKind::Text: return {"文字", "Text"};
    case AnimationLayerKind::Ellipse: return {"椭圆", "Ellipse"};
    case AnimationLayerKind::Solid: return {"纯色", "Solid"};
    default: return {"矩形", "Rectangle"};
    }
}

} // namespace

std::string newAnimationId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// Scales the content by one factor, so its aspect ratio stays. For 1920 x 1080 on a 1000 x 1000
// canvas the factors are about 0.521 and 0.926: fitting takes the smaller and gives 1000 x 562.5,
// filling takes the larger and gives about 1778 x 1000.
AnimationSize fitAnimationSize(double contentWidth, double contentHeight, double canvasWidth, double canvasHeight,
                               bool fill)
{
    const double across = canvasWidth / contentWidth;
    const double down = canvasHeight / contentHeight;
    if (fill ? across >= down : across <= down)
        return {canvasWidth, contentHeight * across};
    return {contentWidth * down, canvasHeight};
}

// The layer ends up at index `to`, and those between shift by one place. With A B C D, moving 0 to
// 2 gives B C A D, and moving 3 to 1 gives A D B C. Equal or out-of-range indexes change nothing
// and answer false.
bool moveAnimationLayer(AnimationComposition& composition, std::size_t from, std::size_t to)
{
    std::vector<AnimationLayer>& layers = composition.layers;
    if (from == to || from >= layers.size() || to >= layers.size())
        return false;
    const auto at = [&](std::size_t index) { return layers.begin() + static_cast<std::ptrdiff_t>(index); };
    if (from < to)
        std::rotate(at(from), at(from) + 1, at(to) + 1);
    else
        std::rotate(at(to), at(from), at(from) + 1);
    return true;
}

// Erases each layer with this id and returns how many there were, so zero means it was not found.
// The composition's duration is left to the caller.
std::size_t removeAnimationLayers(AnimationComposition& composition, const std::string& layerId)
{
    return std::erase_if(composition.layers, [&](const AnimationLayer& layer) { return layer.id == layerId; });
}

std::size_t removeAnimationCompositions(AnimationAuthoring& authoring, const std::string& compositionId)
{
    return std::erase_if(authoring.compositions,
                         [&](const AnimationComposition& composition) { return composition.id == compositionId; });
}

// Touches the asset list alone; layers that name the asset in assetId stay as they are.
std::size_t removeAnimationAssets(AnimationAuthoring& authoring, const std::string& assetId)
{
    return std::erase_if(authoring.assets, [&](const AnimationMediaAsset& asset) { return asset.id == assetId; });
}

void replaceAnimationAssets(AnimationAuthoring& authoring, std::vector<AnimationMediaAsset> assets)
{
    authoring.assets = std::move(assets);
}

// Inserting may reallocate the vector, so iterators and pointers to layers held by the caller are
// invalid after a success. An unknown afterId leaves the composition unchanged.
bool insertAnimationLayerAfter(AnimationComposition& composition, const std::string& afterId, AnimationLayer layer)
{
    const auto after = findLayer(composition, afterId);
    if (after == composition.layers.end())
        return false;
    composition.layers.insert(after + 1, std::move(layer));
    return true;
}

// Finds the layer to overwrite by the id of the new one, so this cannot be used to change an id.
bool replaceAnimationLayer(AnimationComposition& composition, const AnimationLayer& layer)
{
    const auto stored = findLayer(composition, layer.id);
    if (stored == composition.layers.end())
        return false;
    *stored = layer;
    return true;
}

// Applies the change and then counts the revision up by one if asked to. Nothing is returned on
// success, a message on failure.
std::optional<std::string> editAnimationComposition(AnimationComposition& composition,
                                                    const std::function<void(AnimationComposition&)>& change,
                                                    bool raiseRevision)
{
    const auto exhausted = [&] {
        return raiseRevision && composition.revision == std::numeric_limits<std::uint64_t>::max();
    };
    // Tested before the change, so a composition whose revision cannot rise any further is not
    // touched.
    if (exhausted())
        return "Animation revision exhausted.";
    change(composition);
    // The change has been applied by now; this keeps the increment from wrapping the revision
    // round to zero.
    if (exhausted()) // the change set the revision itself
        return "Animation revision exhausted.";
    if (raiseRevision)
        ++composition.revision;
    return std::nullopt;
}

std::optional<std::string> editAnimationComposition(AnimationAuthoring& authoring, const std::string& compositionId,
                                                    const std::function<void(AnimationComposition&)>& change,
                                                    bool raiseRevision)
{
    AnimationComposition* composition = findAnimationComposition(authoring, compositionId);
    if (!composition)
        return "Animation no longer exists.";
    return editAnimationComposition(*composition, change, raiseRevision);
}

// Works out what storing the edited layer would mean and alters nothing itself. An unknown id or
// an edit equal to the stored layer gives a plan with no change and the present duration.
AnimationLayerEditPlan planAnimationLayerEdit(const AnimationComposition& composition, const AnimationLayer& edited)
{
    AnimationLayerEditPlan plan;
    plan.durationUs = composition.durationUs;
    const AnimationLayer* stored = findAnimationLayer(composition, edited.id);
    if (!stored || *stored == edited)
        return plan;

    // Name, lock, aspect lock and sound settings never change what the layer renders.
    AnimationLayer settled = *stored;
    settled.name = edited.name;
    settled.locked = edited.locked;
    settled.lockAspect = edited.lockAspect;
    settled.audioEnabled = edited.audioEnabled;
    settled.audioVolume = edited.audioVolume;
    const bool soundOnly = stored->kind == AnimationLayerKind::Audio && edited.kind == AnimationLayerKind::Audio;
    // The fields that do not count were copied from the edit into `settled`, so a difference that
    // remains is one that counts. A new start or duration is among them, as is a field added to
    // the layer later unless it is copied above.
    const bool content = !soundOnly && !(settled == edited);
    const bool timing = stored->startUs != edited.startUs || stored->durationUs != edited.durationUs;

    // A locked layer may still be shown, hidden, soloed, renamed, unlocked and have its sound set.
    if (stored->locked && edited.locked && (content || timing) && stored->visible == edited.visible
        && stored->solo == edited.solo) {
        plan.refused = true;
        return plan;
    }
    if (timing) {
        // The stored layer is told apart by its address and measured as edited. The duration can
        // grow but not shrink here: in a 5 s composition, a layer moved to end at 7 s makes it 7
        // s, and one moved to end at 3 s leaves 5 s.
        for (const AnimationLayer& layer : composition.layers)
            plan.durationUs = std::max(plan.durationUs, animationLayerEndUs(&layer == stored ? edited : layer));
    }
    plan.changed = true;
    // An audio edit has no content change, so it raises the revision just when it makes the
    // composition longer.
    plan.raiseRevision = content || plan.durationUs != composition.durationUs;
    return plan;
}

// Cuts a layer in two at the playhead. A layer from 2 s lasting 5 s, cut at 4 s, becomes one from
// 2 s lasting 2 s and one from 4 s lasting 3 s; for video and audio the second also starts 2 s
// further into its source. A locked or unknown layer gives the empty result.
AnimationCommandResult splitAnimationLayer(AnimationComposition& composition, const std::string& layerId,
                                           std::int64_t playheadUs, std::string newId)
{
    const auto first = findLayer(composition, layerId);
    if (first == composition.layers.end() || first->locked)
        return {};
    // Both parts must last longer than a millisecond.
    if (playheadUs < first->startUs || playheadUs - first->startUs < kMinAnimationDurationUs
        || playheadUs - first->startUs > first->durationUs - kMinAnimationDurationUs - 1)
        return refused(kAnimationPlayheadOutsideClipText);
    const std::int64_t offset = playheadUs - first->startUs;

    AnimationLayer second = *first;
    trimAnimationLayer(second, offset); // the only step that can throw: nothing is changed yet
    second.id = std::move(newId);
    second.name += " 2";
    second.startUs = playheadUs;
    second.durationUs -= offset;
    if (isTimedMedia(second.kind))
        second.sourceOffsetUs += offset;
    // Has to come before the insertion, which may invalidate `first`.
    first->durationUs = offset;
    // Copied out first, because the layer is moved away before its id is returned.
    std::string secondId = second.id;
    insertAnimationLayerAfter(composition, layerId, std::move(second));
    return madeLayer(true, std::move(secondId));
}

// Removes the layer and shortens the composition to the end of those that remain. If a 10 s
// composition is left with layers ending at 6 s it becomes 6 s; it is not lengthened, and removing
// the last layer keeps the duration.
AnimationCommandResult deleteAnimationLayer(AnimationComposition& composition, const std::string& layerId)
{
    const AnimationLayer* layer = findAnimationLayer(composition, layerId);
    if (!layer)
        return {};
    if (layer->locked)
        return refused(kAnimationLayerLockedText);
    // Read before the removal, after which `layer` no longer points at this layer.
    const bool sound = layer->kind == AnimationLayerKind::Audio;
    const std::int64_t before = composition.durationUs;
    removeAnimationLayers(composition, layerId);
    if (!composition.layers.empty()) {
        const std::int64_t end = std::max(kMinAnimationDurationUs, animationLayersEndUs(composition));
        composition.durationUs = std::min(composition.durationUs, end);
    }
    return AnimationCommandResult{true, !(sound && composition.durationUs == before), std::nullopt, {}};
}

AnimationCommandResult duplicateAnimationLayer(AnimationComposition& composition, const std::string& layerId,
                                               std::string newId)
{
    const AnimationLayer* layer = findAnimationLayer(composition, layerId);
    if (!layer)
        return {};
    // Copied before push_back, which may reallocate the vector under `layer`. The copy keeps the
    // original's times and goes to the end of the list.
    AnimationLayer copy = *layer;
    copy.id = std::move(newId);
    copy.name += " copy";
    composition.layers.push_back(std::move(copy));
    return madeLayer(true, composition.layers.back().id);
}

// An index past the end is refused by moveAnimationLayer; a negative one has to be caught here,
// before the cast to an unsigned type.
bool moveAnimationLayerTo(AnimationComposition& composition, const std::string& layerId, int targetIndex)
{
    const auto layer = findLayer(composition, layerId);
    if (layer == composition.layers.end() || layer->locked || targetIndex < 0)
        return false;
    return moveAnimationLayer(composition, static_cast<std::size_t>(layer - composition.layers.begin()),
                              static_cast<std::size_t>(targetIndex));
}

AnimationCommandResult addAnimationAssetLayer(AnimationComposition& composition, const AnimationMediaAsset& asset,
                                              std::int64_t playheadUs, double canvasWidth, double canvasHeight,
                                              std::string layerId)
{
    AnimationLayer layer;
    layer.id = std::move(layerId);
    layer.name = asset.name;
    layer.assetId = asset.id;
    layer.kind = asset.kind;
    layer.startUs = playheadUs;
    // Video and audio last as long as their asset. Other kinds fill the time left: at 4 s in a 10
    // s composition they last 6 s, and at or past the end they get the minimum.
    layer.durationUs = isTimedMedia(asset.kind) ? asset.durationUs
                                                : std::max(kMinAnimationDurationUs, composition.durationUs - playheadUs);
    const AnimationSize size = fitAnimationSize(asset.width, asset.height, canvasWidth, canvasHeight, false);
    layer.x.value = canvasWidth * 0.5;
    layer.y.value = canvasHeight * 0.5;
    layer.width.value = size.width;
    layer.height.value = size.height;

    const std::int64_t before = composition.durationUs;
    // The first timed media sets the composition's duration, even to a shorter one: a 3 s clip at
    // 0 in an empty 10 s composition makes it 3 s. After that, adding can just lengthen it.
    if (composition.layers.empty() && isTimedMedia(layer.kind))
        composition.durationUs = animationLayerEndUs(layer);
    else
        composition.durationUs = std::max({before, animationLayersEndUs(composition), animationLayerEndUs(layer)});
    // Decided while `layer` still holds its content, since the next line moves it away.
    const bool raise = !(layer.kind == AnimationLayerKind::Audio && composition.durationUs == before);
    composition.layers.push_back(std::move(layer));
    return madeLayer(raise, composition.layers.back().id);
}

// Adds a drawn layer at the centre of the canvas, lasting from the playhead to the composition's
// end. A solid covers the canvas and text gets a fixed box; the other kinds keep the size a new
// AnimationLayer starts with.
AnimationCommandResult addAnimationBuiltinLayer(AnimationComposition& composition, AnimationLayerKind kind,
                                                std::int64_t playheadUs, double canvasWidth, double canvasHeight,
                                                bool english, std::string layerId)
{
    AnimationLayer layer;
    layer.id = std::move(layerId);
    layer.kind = kind;
    layer.name = std::string(builtinLayerName(kind).in(english));
    layer.startUs = playheadUs;
    layer.durationUs = std::max(kMinAnimationDurationUs, composition.durationUs - playheadUs);
    layer.x.value = canvasWidth * 0.5;
    layer.y.value = canvasHeight * 0.5;
    if (kind == AnimationLayerKind::Solid) {
        layer.width.value = canvasWidth;
        layer.height.value = canvasHeight;
    } else if (kind == AnimationLayerKind::Text) {
        layer.width.value = kAnimationTextLayerWidth;
        layer.height.value = kAnimationTextLayerHeight;
    }
    composition.layers.push_back(std::move(layer));
    return madeLayer(true, composition.layers.back().id);
}

// Gives each layer a new id as well, so a layer id does not occur in both compositions. The layers
// still name the same assets, and the revision starts again at 1.
AnimationComposition duplicateAnimationComposition(const AnimationComposition& source, std::string newId)
{
    AnimationComposition copy = source;
    copy.id = std::move(newId);
    copy.name += " copy";
    copy.revision = 1;
    for (AnimationLayer& layer : copy.layers)
        layer.id = newAnimationId();
    return copy;
}

// Sets the duration to exactly where the last layer ends, longer or shorter. It answers false when
// there are no layers or the duration already matches, so the caller can tell that nothing
// changed.
bool fitAnimationCompositionDuration(AnimationComposition& composition)
{
    if (composition.layers.empty())
        return false;
    const std::int64_t end = animationLayersEndUs(composition);
    if (end == composition.durationUs)
        return false;
    composition.durationUs = end;
    return true;
}

// Changes the keys that lie exactly at the playhead, in all properties of the layer at once. Keys
// that already have the interpolation are skipped, so true means that something really changed.
bool setAnimationKeyInterpolation(AnimationLayer& layer, std::int64_t playheadUs, AnimationInterpolation interpolation)
{
    const std::int64_t time = animationLayerTime(layer, playheadUs);
    const auto value = static_cast<std::uint32_t>(interpolation);
    bool changed = false;
    for (int index = 0; index < kAnimationPropertyCount; ++index) {
        for (AnimationKeyframe& key : animationProperty(layer, index).keys) {
            if (key.timeUs == time && key.interpolation != value) {
                key.interpolation = value;
                changed = true;
            }
        }
    }
    return changed;
}

// Rounds to the nearest microsecond, so 1.2345678 s becomes 1,234,568, and clamps to the
// saturation limit on both sides. The limits are tested before rounding because llround has no
// defined result for a value that does not fit.
std::int64_t animationSecondsToUs(double seconds)
{
    const double us = seconds * 1'000'000.0;
    constexpr auto bound = static_cast<double>(kAnimationTimeSaturationUs);
    // Written as a negation because every comparison with NaN is false; NaN therefore ends at the
    // lower limit.
    if (!(us > -bound)) // a NaN too
        return -kAnimationTimeSaturationUs;
    if (us >= bound)
        return kAnimationTimeSaturationUs;
    return static_cast<std::int64_t>(std::llround(us));
}

// Keeps the stored time when the box merely shows it rounded. A stored 1,234,567 appears as 1.235,
// which is 433 away and within 500, so it stays; typing 1.236 is 1,433 away and gives 1,236,000.
std::int64_t animationBoxTimeUs(std::int64_t storedUs, double boxSeconds)
{
    const std::int64_t typed = animationSecondsToUs(boxSeconds);
    // Keeps the subtraction below from overflowing: a stored time beyond the limits is not
    // compared, and the typed one replaces it.
    const bool comparable = storedUs >= -kAnimationTimeSaturationUs && storedUs <= kAnimationTimeSaturationUs;
    return comparable && std::abs(typed - storedUs) <= kTimeBoxPrecisionUs ? storedUs : typed;
}

void applyAnimationLayerTimes(AnimationLayer& layer, double inSeconds, double outSeconds, double sourceOffsetSeconds)
{
    const std::int64_t start = animationBoxTimeUs(layer.startUs, inSeconds);
    // The old end is read before the start and duration are overwritten, as it describes the layer
    // with its old times.
    const std::int64_t end = animationBoxTimeUs(animationLayerEndUs(layer), outSeconds);
    layer.sourceOffsetUs = animationBoxTimeUs(layer.sourceOffsetUs, sourceOffsetSeconds);
    layer.startUs = start;
    layer.durationUs = end - start;
}

} // namespace orvane

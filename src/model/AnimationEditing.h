#pragma once

// The editing rules of compositions and their layers, free of widgets. The editor runs a command
// on a copy of the stored composition (or layer) to learn its outcome, then commits the result as
// one project edit through editAnimationComposition; the operations never touch `revision`.

#include "model/AnimationModel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A text of the editor in both interface languages.
struct AnimationEditorText {
    std::string_view chinese;
    std::string_view english;

    std::string_view in(bool englishInterface) const { return englishInterface ? english : chinese; }
    friend bool operator==(const AnimationEditorText&, const AnimationEditorText&) = default;
};

inline constexpr AnimationEditorText kAnimationLayerLockedText{"此图层已锁定。", "This layer is locked."};
inline constexpr AnimationEditorText kAnimationPlayheadOutsideClipText{"播放头必须位于片段内部。",
                                                                       "The playhead must be inside the clip."};

// Size a new text layer gets, and the content size that fitting a text layer assumes.
inline constexpr double kAnimationTextLayerWidth = 420.0;
inline constexpr double kAnimationTextLayerHeight = 108.0;

struct AnimationSize {
    double width = 0.0;
    double height = 0.0;
};

// The content scaled in proportion to fit inside the canvas or, with `fill`, to cover it. The
// limiting side takes the canvas's size exactly.
AnimationSize fitAnimationSize(double contentWidth, double contentHeight, double canvasWidth, double canvasHeight,
                               bool fill);

// What a command did to the composition handed to it.
struct AnimationCommandResult {
    bool changed = false;                       // false: make no edit
    bool raiseRevision = false;                 // the change alters what the composition renders
    std::optional<AnimationEditorText> refusal; // for the message line; none when nothing is said
    std::string layerId;                        // the layer the command made, to be selected
};

// A fresh identity for a composition or layer: a UUID without braces.
std::string newAnimationId();

// --- operations on the records

// Moves the layer at `from` to `to`; the layers between shift one place towards `from`. False,
// changing nothing, when the indices are equal or either lies outside the list.
bool moveAnimationLayer(AnimationComposition& composition, std::size_t from, std::size_t to);
// Each removes every record with the identity and answers how many went. Layers naming a removed
// asset stay as they are: the editor removes only assets no layer uses.
std::size_t removeAnimationLayers(AnimationComposition& composition, const std::string& layerId);
std::size_t removeAnimationCompositions(AnimationAuthoring& authoring, const std::string& compositionId);
std::size_t removeAnimationAssets(AnimationAuthoring& authoring, const std::string& assetId);
void replaceAnimationAssets(AnimationAuthoring& authoring, std::vector<AnimationMediaAsset> assets);
// Inserts directly after the first layer with `afterId`; false, inserting nothing, without one.
bool insertAnimationLayerAfter(AnimationComposition& composition, const std::string& afterId,
                               AnimationLayer layer);
// Replaces the first layer with the same identity; false when there is none.
bool replaceAnimationLayer(AnimationComposition& composition, const AnimationLayer& layer);

// --- the editor's composition and layer commands

// Runs `change` and, when asked, raises `revision`: "Animation revision exhausted." at 2^64 − 1.
// A refusal found before the change leaves the composition untouched; the session drops its
// working copy on any refusal anyway.
std::optional<std::string> editAnimationComposition(AnimationComposition& composition,
                                                    const std::function<void(AnimationComposition&)>& change,
                                                    bool raiseRevision);
// The same on the composition with that identity: "Animation no longer exists." without one.
std::optional<std::string> editAnimationComposition(AnimationAuthoring& authoring, const std::string& compositionId,
                                                    const std::function<void(AnimationComposition&)>& change,
                                                    bool raiseRevision);

// How a changed copy of a layer would be committed. It is judged against the stored layer with
// its identity: the one the commit replaces.
struct AnimationLayerEditPlan {
    bool refused = false;       // the layer is locked: show kAnimationLayerLockedText, make no edit
    bool changed = false;       // false: no stored layer differs, make no edit (and keep redo)
    bool raiseRevision = false; // content changed or the composition grew
    std::int64_t durationUs = 0; // the composition's duration after the edit: grown, never shrunk
};
AnimationLayerEditPlan planAnimationLayerEdit(const AnimationComposition& composition, const AnimationLayer& edited);

// Splits the first layer with the identity at a composition time; the second part, which
// continues the media and keeps every key at its composition time, goes directly after the first.
// A missing or locked layer changes nothing; a playhead less than 1 ms from either end is refused.
// Throws std::invalid_argument when a key would leave the time range (the composition is then
// unchanged).
AnimationCommandResult splitAnimationLayer(AnimationComposition& composition, const std::string& layerId,
                                           std::int64_t playheadUs, std::string newId = newAnimationId());
// Removes the layers with the identity; the composition shrinks to its last remaining layer but
// keeps its length when none remains. A locked layer is refused.
AnimationCommandResult deleteAnimationLayer(AnimationComposition& composition, const std::string& layerId);
// Appends a copy named "<name> copy" on top; locked layers may be copied.
AnimationCommandResult duplicateAnimationLayer(AnimationComposition& composition, const std::string& layerId,
                                               std::string newId = newAnimationId());
// Moves an unlocked layer to a list index; a missing or locked layer, an index outside the list
// or the layer's own index change nothing.
bool moveAnimationLayerTo(AnimationComposition& composition, const std::string& layerId, int targetIndex);
// Appends a layer showing the asset from the playhead, fitted inside the canvas and centred. The
// first video or sound of an empty composition sets its length; otherwise it only grows.
AnimationCommandResult addAnimationAssetLayer(AnimationComposition& composition, const AnimationMediaAsset& asset,
                                              std::int64_t playheadUs, double canvasWidth, double canvasHeight,
                                              std::string layerId = newAnimationId());
// Appends a Text, Rectangle, Ellipse or Solid layer from the playhead to the end, centred; its
// name is in the interface language. The duration stays.
AnimationCommandResult addAnimationBuiltinLayer(AnimationComposition& composition, AnimationLayerKind kind,
                                                std::int64_t playheadUs, double canvasWidth, double canvasHeight,
                                                bool english, std::string layerId = newAnimationId());
// A copy named "<name> copy" at revision 1, its layers under fresh identities.
AnimationComposition duplicateAnimationComposition(const AnimationComposition& source, std::string newId = newAnimationId());
// Sets the duration to the latest layer end, shrinking too; false without layers or change.
bool fitAnimationCompositionDuration(AnimationComposition& composition);
// Gives every key at the layer-local playhead of all six properties the interpolation; false
// when no key changed (then the layer is no edit).
bool setAnimationKeyInterpolation(AnimationLayer& layer, std::int64_t playheadUs,
                                  AnimationInterpolation interpolation);

// --- time boxes (seconds with three decimals)

// Seconds to whole microseconds, rounded to the nearest; saturates far outside every valid time
// (a NaN at the lower end) so that validation refuses it and differences cannot overflow.
std::int64_t animationSecondsToUs(double seconds);
// The time a box of seconds stands for: the stored one while the box still shows it (rounded to
// the millisecond), so that leaving a box unedited keeps microsecond times.
std::int64_t animationBoxTimeUs(std::int64_t storedUs, double boxSeconds);
// Applies the In, Out and Source offset boxes to the layer, each only if it was edited: a new In
// keeps the end, a new Out keeps the start.
void applyAnimationLayerTimes(AnimationLayer& layer, double inSeconds, double outSeconds,
                              double sourceOffsetSeconds);

} // namespace orvane

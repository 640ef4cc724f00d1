/*
 * Exercises the editing operations on animation compositions, from reordering, splitting, deleting
 * and adding layers to converting typed seconds into microseconds. The tests build small
 * compositions with the helpers at the top, run an operation on a local value, and compare layer
 * order, times and the returned result. Results tell apart an edit that changed something, one
 * that was refused with a text, and one that must raise the composition's revision. Edits of a
 * single layer take two steps: a plan is computed against the stored composition, then the edit is
 * committed with the planned duration and revision flag. The fixture holds the stored composition
 * those plans are compared with.
 */
#include "model/AnimationEditing.h"

#include "model/AnimationValidation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane {
namespace {

// Times here are whole microseconds, so 10 * kSecond is 10,000,000.
constexpr std::int64_t kSecond = 1'000'000;
// Adding one to this value would wrap to 0, which is why a composition holding it can take no
// further content edit.
constexpr std::uint64_t kLastRevision = std::numeric_limits<std::uint64_t>::max();

AnimationLayer makeLayer(std::string id, std::int64_t startUs, std::int64_t durationUs,
                         AnimationLayerKind kind = AnimationLayerKind::Rectangle)
{
    AnimationLayer layer;
    // The id is copied before the next line moves the string into the name. Swapping the two lines
    // would leave the layer with a moved-from id.
    layer.id = id;
    layer.name = std::move(id);
    layer.kind = kind;
    layer.startUs = startUs;
    layer.durationUs = durationUs;
    return layer;
}

// The duration is taken as given and not worked out from the layers, so a test can start with
// layers that end before or after the composition does. The id is fixed, and tests look the
// composition up as "comp".
AnimationComposition composition(std::vector<AnimationLayer> layers, std::int64_t durationUs = 10 * kSecond)
{
    AnimationComposition result;
    result.id = "comp";
    result.name = "Comp";
    result.durationUs = durationUs;
    result.layers = std::move(layers);
    return result;
}

// Joins the layer ids from bottom to top with no separator, so "AVV2B" stands for A, V, V2, B. Ids
// in a test need to stay unambiguous when run together.
std::string order(const AnimationComposition& c)
{
    std::string ids;
    for (const AnimationLayer& layer : c.layers)
        ids += layer.id;
    return ids;
}

// The default size is 16:9, which the fitting test relies on. Only sound assets report audio, so a
// video asset built here counts as silent.
AnimationMediaAsset asset(std::string id, AnimationLayerKind kind, std::int64_t durationUs, int width = 1920,
                          int height = 1080)
{
    AnimationMediaAsset result;
    result.id = id;
    result.name = id + " file";
    result.path = "/media/" + id;
    result.kind = kind;
    result.width = width;
    result.height = height;
    result.durationUs = durationUs;
    result.hasAudio = kind == AnimationLayerKind::Audio;
    return result;
}

TEST(AnimationEditing, MoveLayerShiftsTheLayersBetween)
{
    const AnimationComposition abcde = composition(
        {makeLayer("A", 0, kSecond), makeLayer("B", 0, kSecond), makeLayer("C", 0, kSecond),
         makeLayer("D", 0, kSecond), makeLayer("E", 0, kSecond)});
    // Both positions are indexes, and "to" is where the layer ends up after it has been taken out.
    // For 1 to 3, removing B from ABCDE leaves ACDE, and putting it back at index 3 gives ACDBE.
    struct Case {
        std::size_t from, to;
        bool moved;
        const char* expected;
    };
    const Case cases[] = {
        {1, 3, true, "ACDBE"}, {3, 0, true, "DABCE"}, {0, 4, true, "BCDEA"},
        {2, 2, false, "ABCDE"}, {5, 0, false, "ABCDE"}, {0, 5, false, "ABCDE"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one move from changing the starting order of the next.
        AnimationComposition moved = abcde;
        EXPECT_EQ(moveAnimationLayer(moved, c.from, c.to), c.moved) << c.from << "->" << c.to;
        EXPECT_EQ(order(moved), c.expected) << c.from << "->" << c.to;
    }

    AnimationComposition three = composition({makeLayer("A", 0, kSecond), makeLayer("B", 0, kSecond),
                                              makeLayer("C", 0, kSecond)});
    EXPECT_TRUE(moveAnimationLayerTo(three, "A", 2));
    EXPECT_EQ(order(three), "BCA") << "the bottom layer goes on top";
    // The move above left the order BCA, so index 0 is now B, the layer the next call tries to
    // move.
    three.layers[0].locked = true;
    EXPECT_FALSE(moveAnimationLayerTo(three, "B", 2)) << "a locked layer stays";
    // With three layers the last valid index is 2, so 3 is one past the end. Refused calls must
    // not disturb the order, which the final check confirms.
    EXPECT_FALSE(moveAnimationLayerTo(three, "C", 3));
    EXPECT_FALSE(moveAnimationLayerTo(three, "C", -1));
    EXPECT_FALSE(moveAnimationLayerTo(three, "Z", 0));
    EXPECT_FALSE(moveAnimationLayerTo(three, "C", 1)) << "already there";
    EXPECT_EQ(order(three), "BCA");
}

TEST(AnimationEditing, RemoveByIdentityTakesEveryMatch)
{
    AnimationAuthoring authoring;
    // The id "a" appears twice on purpose: removal must take both matches and return how many
    // went, not stop at the first.
    authoring.assets = {asset("a", AnimationLayerKind::Image, 0), asset("b", AnimationLayerKind::Image, 0),
                        asset("a", AnimationLayerKind::Image, 0)};
    authoring.compositions = {composition({makeLayer("L", 0, kSecond), makeLayer("M", 0, kSecond),
                                           makeLayer("L", 0, kSecond)})};
    // M points at the asset about to be removed. Removing an asset does not cascade to layers, so
    // this reference outlives it.
    authoring.compositions[0].layers[1].assetId = "a";

    EXPECT_EQ(removeAnimationAssets(authoring, "a"), 2u);
    ASSERT_EQ(authoring.assets.size(), 1u);
    EXPECT_EQ(authoring.assets[0].id, "b");
    EXPECT_EQ(authoring.compositions[0].layers[1].assetId, "a") << "layers naming the asset stay";
    EXPECT_EQ(removeAnimationLayers(authoring.compositions[0], "L"), 2u);
    EXPECT_EQ(order(authoring.compositions[0]), "M");
    EXPECT_EQ(removeAnimationCompositions(authoring, "comp"), 1u);
    EXPECT_TRUE(authoring.compositions.empty());

    AnimationComposition c = composition({makeLayer("A", 0, kSecond), makeLayer("B", 0, kSecond)});
    EXPECT_TRUE(insertAnimationLayerAfter(c, "A", makeLayer("X", 0, kSecond)));
    // An unknown anchor inserts nothing; the new layer is not appended as a fallback.
    EXPECT_FALSE(insertAnimationLayerAfter(c, "Z", makeLayer("Y", 0, kSecond)));
    EXPECT_EQ(order(c), "AXB");
}

TEST(AnimationEditing, SplitContinuesMediaAndKeepsKeysInPlace)
{
    // The layer covers 1 s to 11 s of the composition and starts playing its media at 2 s. Key
    // times count from the layer's own start, so x reaches 500 at layer time 5 s, which is 6 s in
    // the composition.
    AnimationLayer video = makeLayer("V", kSecond, 10 * kSecond, AnimationLayerKind::Video);
    video.assetId = "clip";
    video.sourceOffsetUs = 2 * kSecond;
    video.x.keys = {{0, 0.0, 0}, {5 * kSecond, 500.0, 0}};
    AnimationComposition c = composition({makeLayer("A", 0, kSecond), video, makeLayer("B", 0, kSecond)}, 20 * kSecond);
    const AnimationComposition before = c;

    const std::int64_t playhead = 5 * kSecond; // 4 s into the layer
    const AnimationCommandResult result = splitAnimationLayer(c, "V", playhead, "V2");
    EXPECT_TRUE(result.changed);
    EXPECT_TRUE(result.raiseRevision);
    EXPECT_EQ(result.layerId, "V2");
    ASSERT_EQ(order(c), "AVV2B");
    const AnimationLayer& first = c.layers[1];
    const AnimationLayer& second = c.layers[2];
    EXPECT_EQ(first.durationUs, 4 * kSecond);
    // The key at layer time 5 s lies beyond the new 4 s end but still shapes the curve leading up
    // to the cut. Dropping it would change the motion of the first part.
    EXPECT_EQ(first.x.keys, before.layers[1].x.keys) << "the first part keeps keys past its end";
    EXPECT_EQ(second.name, "V 2");
    EXPECT_EQ(second.startUs, playhead);
    EXPECT_EQ(second.durationUs, 6 * kSecond);
    // The media offset moves on by the time already played: 2 s plus 4 s gives 6 s, so playback
    // runs on across the cut.
    EXPECT_EQ(second.sourceOffsetUs, 6 * kSecond);
    ASSERT_EQ(second.x.keys.size(), 2u);
    // The second part starts 4 s later, so its keys shift back by 4 s to stay at the same
    // composition time: 0 becomes -4 s and 5 s becomes 1 s. A key before the layer's start is
    // therefore legal and must be kept.
    EXPECT_EQ(second.x.keys[0].timeUs, -4 * kSecond);
    EXPECT_EQ(second.x.keys[1].timeUs, kSecond);
    // Samples both layers at the same composition time. At 6 s the second part is at layer time 1
    // s and the original at 5 s, and both must give the same x.
    for (std::int64_t t : {5 * kSecond, 6 * kSecond, 7 * kSecond})
        EXPECT_DOUBLE_EQ(second.x.valueAt(t - second.startUs), video.x.valueAt(t - video.startUs)) << t;

    AnimationComposition shapes = composition({makeLayer("S", 0, 10 * kSecond)});
    shapes.layers[0].sourceOffsetUs = 7;
    splitAnimationLayer(shapes, "S", 3 * kSecond, "S2");
    EXPECT_EQ(shapes.layers[1].sourceOffsetUs, 7) << "only video and sound continue their media";
}

TEST(AnimationEditing, SplitNeedsMoreThanAMillisecondEachSide)
{
    const AnimationComposition c = composition({makeLayer("L", 2 * kSecond, 10 * kSecond)}, 20 * kSecond);
    struct Case {
        std::int64_t intoLayer;
        bool split;
    };
    // The two edges differ by a microsecond. A first part of exactly 1000 µs is enough, but the
    // second must be longer than 1000 µs: cutting at 10 s - 1001 leaves 1001 and splits, while 10
    // s - 1000 leaves 1000 and is refused.
    const Case cases[] = {
        {999, false}, {1000, true}, {10 * kSecond - 1001, true}, {10 * kSecond - 1000, false},
        {500, false}, {-kSecond, false}, {10 * kSecond, false},
    };
    for (const Case& each : cases) {
        AnimationComposition edited = c;
        const AnimationCommandResult result = splitAnimationLayer(edited, "L", 2 * kSecond + each.intoLayer, "L2");
        EXPECT_EQ(result.changed, each.split) << each.intoLayer;
        if (each.split)
            continue;
        // A refused split must leave the whole composition equal to the original, not just its
        // layer count.
        EXPECT_EQ(edited, c);
        ASSERT_TRUE(result.refusal) << each.intoLayer;
        EXPECT_EQ(result.refusal->in(true), "The playhead must be inside the clip.");
        EXPECT_EQ(result.refusal->in(false), "播放头必须位于片段内部。");
    }

    // A split of a locked layer gives no refusal text, unlike deleteAnimationLayer, which reports
    // the lock. Callers cannot take a missing refusal as proof that something changed.
    AnimationComposition locked = c;
    locked.layers[0].locked = true;
    const AnimationCommandResult result = splitAnimationLayer(locked, "L", 5 * kSecond);
    EXPECT_FALSE(result.changed);
    EXPECT_FALSE(result.refusal) << "a locked layer is passed over silently";

    // A valid key at the far end of the time range cannot move further: nothing changes.
    AnimationComposition farKey = c;
    // The key sits one hour before the layer's start. Splitting 3 s into the layer would push it
    // to -3,603,000,000 µs.
    farKey.layers[0].opacity.keys = {{-3'600'000'000, 1.0, 0}};
    // An empty result from the validator means the data is valid, which shows that the split
    // causes the failure and not the starting data.
    ASSERT_FALSE(validateAnimationAuthoring(AnimationAuthoring{{}, {farKey}}));
    EXPECT_THROW(splitAnimationLayer(farKey, "L", 5 * kSecond), std::invalid_argument);
    // The exception must leave no half-made split: still one layer, at its full length.
    EXPECT_EQ(order(farKey), "L");
    EXPECT_EQ(farKey.layers[0].durationUs, 10 * kSecond);
}

TEST(AnimationEditing, DeleteShrinksToTheLastRemainingLayer)
{
    // B ends at 30 s and A at 12 s, so deleting B pulls the end of the composition back to 12 s.
    AnimationComposition c = composition({makeLayer("A", 0, 12 * kSecond), makeLayer("B", 5 * kSecond, 25 * kSecond)},
                                         30 * kSecond);
    AnimationCommandResult result = deleteAnimationLayer(c, "B");
    EXPECT_TRUE(result.changed);
    EXPECT_TRUE(result.raiseRevision);
    EXPECT_EQ(c.durationUs, 12 * kSecond);
    deleteAnimationLayer(c, "A");
    EXPECT_TRUE(c.layers.empty());
    EXPECT_EQ(c.durationUs, 12 * kSecond) << "an emptied composition keeps its length";

    // Removing sound changes what is rendered only when the composition shrinks.
    struct Case {
        std::int64_t pictureEnd, soundEnd;
        bool raise;
    };
    // The composition lasts 10 s in both cases. With the picture ending at 10 s, removing the
    // sound leaves the length alone. With the picture ending at 7 s, the composition shrinks from
    // 10 s to 7 s, so the revision must rise.
    for (const Case& each : {Case{10 * kSecond, 5 * kSecond, false}, Case{7 * kSecond, 10 * kSecond, true}}) {
        AnimationComposition withSound = composition(
            {makeLayer("A", 0, each.pictureEnd), makeLayer("S", 0, each.soundEnd, AnimationLayerKind::Audio)});
        EXPECT_EQ(deleteAnimationLayer(withSound, "S").raiseRevision, each.raise) << each.soundEnd;
    }

    AnimationComposition locked = composition({makeLayer("A", 0, kSecond)});
    locked.layers[0].locked = true;
    result = deleteAnimationLayer(locked, "A");
    EXPECT_FALSE(result.changed);
    ASSERT_TRUE(result.refusal);
    EXPECT_EQ(*result.refusal, kAnimationLayerLockedText);
    EXPECT_EQ(result.refusal->in(true), "This layer is locked.");
    EXPECT_EQ(order(locked), "A");
    EXPECT_FALSE(deleteAnimationLayer(locked, "missing").changed);
}

TEST(AnimationEditing, DuplicatesGetNewIdentities)
{
    AnimationComposition c = composition({makeLayer("A", 0, kSecond), makeLayer("B", 0, kSecond)});
    // Locking the original shows that a lock does not prevent duplication and that the copy
    // inherits it.
    c.layers[0].locked = true;
    const AnimationCommandResult result = duplicateAnimationLayer(c, "A", "A2");
    EXPECT_TRUE(result.raiseRevision);
    ASSERT_EQ(order(c), "ABA2") << "the copy lands on top";
    EXPECT_EQ(c.layers[2].name, "A copy");
    EXPECT_TRUE(c.layers[2].locked);

    // A revision other than 1 makes it visible that the copy starts again at 1 instead of carrying
    // the number over.
    c.revision = 9;
    const AnimationComposition copy = duplicateAnimationComposition(c, "other");
    EXPECT_EQ(copy.id, "other");
    EXPECT_EQ(copy.name, "Comp copy");
    EXPECT_EQ(copy.revision, 1u);
    ASSERT_EQ(copy.layers.size(), 3u);
    for (std::size_t i = 0; i < copy.layers.size(); ++i) {
        EXPECT_NE(copy.layers[i].id, c.layers[i].id);
        EXPECT_EQ(copy.layers[i].name, c.layers[i].name);
    }
    // The original and its copy must be valid side by side in one document, which the new
    // composition and layer ids are there to allow.
    AnimationAuthoring both{{}, {c, copy}};
    EXPECT_FALSE(validateAnimationAuthoring(both));
}

// A composition with a locked video layer and a locked sound layer, as the editor stores them.
class AnimationLayerEditTest : public ::testing::Test {
protected:
    // The video is index 0 and the sound index 1. Both end at 4 s inside a 10 s composition, so
    // small timing edits cannot change the composition's length.
    AnimationLayerEditTest()
    {
        AnimationLayer video = makeLayer("V", 0, 4 * kSecond, AnimationLayerKind::Video);
        video.locked = true;
        AnimationLayer sound = makeLayer("S", 0, 4 * kSecond, AnimationLayerKind::Audio);
        sound.locked = true;
        stored = composition({video, sound});
    }
    // Returns a reference into the stored composition. Tests copy it before editing, because a
    // plan compares the edited layer with the stored one and would see no difference if both were
    // the same object.
    const AnimationLayer& layer(std::size_t index) const { return stored.layers[index]; }

    AnimationComposition stored;
};

TEST_F(AnimationLayerEditTest, LockedLayersChangeOnlyStateAndSound)
{
    struct Case {
        const char* what;
        std::size_t index;
        void (*edit)(AnimationLayer&);
        bool refused;
        bool raise;
    };
    // Each row changes one field of a locked layer. Hiding or soloing the video is allowed and
    // raises the revision; name, lock, volume and aspect lock are allowed without raising it.
    // Moving the sound layer's x passes, while changing its start is refused. The aspect lock row
    // counts on lockAspect starting out true, since the edit would otherwise change nothing.
    const Case cases[] = {
        {"move", 0, [](AnimationLayer& l) { l.x.value += 10; }, true, false},
        {"retime", 0, [](AnimationLayer& l) { l.startUs += kSecond; }, true, false},
        {"trim media", 0, [](AnimationLayer& l) { l.sourceOffsetUs = 1; }, true, false},
        {"hide", 0, [](AnimationLayer& l) { l.visible = false; }, false, true},
        {"solo", 0, [](AnimationLayer& l) { l.solo = true; }, false, true},
        {"rename", 0, [](AnimationLayer& l) { l.name = "renamed"; }, false, false},
        {"unlock", 0, [](AnimationLayer& l) { l.locked = false; }, false, false},
        {"volume", 0, [](AnimationLayer& l) { l.audioVolume = 0.5; }, false, false},
        {"aspect lock", 0, [](AnimationLayer& l) { l.lockAspect = false; }, false, false},
        {"sound moved", 1, [](AnimationLayer& l) { l.x.value += 10; }, false, false},
        {"sound retimed", 1, [](AnimationLayer& l) { l.startUs += kSecond; }, true, false},
    };
    for (const Case& c : cases) {
        AnimationLayer edited = layer(c.index);
        c.edit(edited);
        const AnimationLayerEditPlan plan = planAnimationLayerEdit(stored, edited);
        EXPECT_EQ(plan.refused, c.refused) << c.what;
        EXPECT_EQ(plan.changed, !c.refused) << c.what;
        EXPECT_EQ(plan.raiseRevision, c.raise) << c.what;
        // The planned duration is filled in for refused edits too, and equals the stored one.
        EXPECT_EQ(plan.durationUs, stored.durationUs) << c.what;
    }
}

TEST_F(AnimationLayerEditTest, UnchangedLayerIsNoEdit)
{
    for (const AnimationLayer& unchanged : stored.layers) {
        const AnimationLayerEditPlan plan = planAnimationLayerEdit(stored, unchanged);
        EXPECT_FALSE(plan.changed) << unchanged.id;
        EXPECT_FALSE(plan.refused) << unchanged.id;
        EXPECT_FALSE(plan.raiseRevision) << unchanged.id;
    }
    // A layer whose id is not in the composition plans no change; it is not treated as an
    // insertion.
    EXPECT_FALSE(planAnimationLayerEdit(stored, makeLayer("gone", 0, kSecond)).changed);

    // Leaving the time boxes as they show a microsecond layer keeps it unchanged.
    AnimationLayer precise = layer(0);
    // Unlocked, because a refused edit also reports no change, and the final check would then pass
    // for the wrong reason.
    precise.locked = false;
    precise.startUs = 1'234'567;
    precise.durationUs = 2'345'678;
    precise.sourceOffsetUs = 17;
    stored.layers[0] = precise;
    // To three decimals the start 1,234,567 µs shows as 1.235, the end 3,580,245 µs as 3.580 and
    // the offset 17 µs as 0.000. Feeding those values back must not round the stored times to
    // milliseconds.
    applyAnimationLayerTimes(precise, 1.235, 3.580, 0.0);
    EXPECT_FALSE(planAnimationLayerEdit(stored, precise).changed);
}

TEST_F(AnimationLayerEditTest, DurationGrowsWithTheLayerAndNeverShrinks)
{
    // With the locks left on, the timing edits below would be refused before the duration rule
    // came into play.
    stored.layers[0].locked = false;
    stored.layers[1].locked = false;
    AnimationLayer longer = layer(0);
    longer.durationUs = 12 * kSecond + 5;
    AnimationLayerEditPlan plan = planAnimationLayerEdit(stored, longer);
    EXPECT_EQ(plan.durationUs, 12 * kSecond + 5);
    EXPECT_TRUE(plan.raiseRevision);

    // A sound layer that grows the composition changes what it renders too.
    AnimationLayer sound = layer(1);
    // Starting at 9 s and lasting 4 s, the sound ends at 13 s. The baseline is still 10 s, as
    // planning the longer video did not alter the stored composition.
    sound.startUs = 9 * kSecond;
    plan = planAnimationLayerEdit(stored, sound);
    EXPECT_EQ(plan.durationUs, 13 * kSecond);
    EXPECT_TRUE(plan.raiseRevision);

    // Makes the grown state the stored one, so that shortening the layer to 1 s can show the
    // composition keeping its length.
    stored.durationUs = 12 * kSecond + 5;
    stored.layers[0] = longer;
    AnimationLayer shorter = longer;
    shorter.durationUs = kSecond;
    plan = planAnimationLayerEdit(stored, shorter);
    EXPECT_TRUE(plan.changed);
    EXPECT_EQ(plan.durationUs, 12 * kSecond + 5);
}

TEST_F(AnimationLayerEditTest, RevisionRisesOnlyForContent)
{
    stored.layers[0].locked = false;
    AnimationAuthoring authoring{{}, {stored}};
    // Mirrors the order an edit needs: plan against the current composition first, then replace
    // the layer, set the planned duration and pass on the revision flag. Planning after the
    // replacement would compare the layer with itself. The returned value is empty on success and
    // holds an error text otherwise.
    const auto commit = [&](AnimationLayer edited) {
        const AnimationLayerEditPlan plan = planAnimationLayerEdit(authoring.compositions[0], edited);
        return editAnimationComposition(
            authoring, "comp",
            [&](AnimationComposition& c) {
                replaceAnimationLayer(c, edited);
                c.durationUs = plan.durationUs;
            },
            plan.raiseRevision);
    };
    AnimationLayer renamed = layer(0);
    renamed.name = "renamed";
    EXPECT_FALSE(commit(renamed));
    EXPECT_EQ(authoring.compositions[0].revision, 1u);
    EXPECT_EQ(authoring.compositions[0].layers[0].name, "renamed");

    // Built from the renamed layer, so x is the only difference from what is stored now and
    // accounts for the rise to revision 2.
    AnimationLayer moved = renamed;
    moved.x.value = 7;
    EXPECT_FALSE(commit(moved));
    EXPECT_EQ(authoring.compositions[0].revision, 2u);

    authoring.compositions[0].revision = kLastRevision;
    // Kept to show that a commit failing for want of a revision number changes nothing at all,
    // including the layer.
    const AnimationComposition exhausted = authoring.compositions[0];
    moved.x.value = 8;
    EXPECT_EQ(commit(moved), "Animation revision exhausted.");
    EXPECT_EQ(authoring.compositions[0], exhausted);
    // Sets x to the stored 7 so that only the name differs. A differing x would count as content
    // and fail like the move above, while a rename needs no new revision and still succeeds.
    renamed.x.value = 7;
    renamed.name = "still renamable";
    EXPECT_FALSE(commit(renamed));
    EXPECT_EQ(authoring.compositions[0].revision, kLastRevision);

    EXPECT_EQ(editAnimationComposition(authoring, "gone", [](AnimationComposition&) {}, false),
              "Animation no longer exists.");
}

TEST(AnimationEditing, AddedMediaLayersFitTheCanvasAndTimeline)
{
    const AnimationMediaAsset video = asset("video", AnimationLayerKind::Video, 3 * kSecond);
    const AnimationMediaAsset image = asset("image", AnimationLayerKind::Image, 0, 400, 800);
    const AnimationMediaAsset sound = asset("sound", AnimationLayerKind::Audio, 5 * kSecond);
    struct Case {
        const char* what;
        const AnimationMediaAsset& media;
        std::int64_t playheadUs;
        bool empty;
        std::int64_t layerDurationUs;
        std::int64_t compositionUs;
        bool raise;
    };
    // Video and sound keep their own length and set the composition's when it is empty; otherwise
    // they can only extend it, as 9 s + 3 s gives 12 s. An image runs to the end, so at 4 s it
    // gets 6 s. At 9,999,500 µs only 500 µs remain, so it gets the minimum of 1000 and the
    // composition grows to 10,000,500. Sound raises the revision only when it changes the length.
    const Case cases[] = {
        {"first video sets the length", video, 0, true, 3 * kSecond, 3 * kSecond, true},
        {"first sound sets the length", sound, 0, true, 5 * kSecond, 5 * kSecond, true},
        {"later video only grows", video, 0, false, 3 * kSecond, 10 * kSecond, true},
        {"video past the end", video, 9 * kSecond, false, 3 * kSecond, 12 * kSecond, true},
        {"sound inside", sound, kSecond, false, 5 * kSecond, 10 * kSecond, false},
        {"sound past the end", sound, 6 * kSecond, false, 5 * kSecond, 11 * kSecond, true},
        {"image to the end", image, 4 * kSecond, true, 6 * kSecond, 10 * kSecond, true},
        {"image at the last instant", image, 9'999'500, false, 1000, 10'000'500, true},
    };
    for (const Case& c : cases) {
        AnimationComposition edited = composition({});
        // A layer filling the 10 s turns off the rule that the first video or sound sets the
        // length.
        if (!c.empty)
            edited.layers.push_back(makeLayer("B", 0, 10 * kSecond));
        const AnimationCommandResult result = addAnimationAssetLayer(edited, c.media, c.playheadUs, 800, 600, "new");
        ASSERT_EQ(edited.layers.back().id, "new") << c.what;
        const AnimationLayer& added = edited.layers.back();
        EXPECT_EQ(result.layerId, "new");
        EXPECT_EQ(added.startUs, c.playheadUs) << c.what;
        EXPECT_EQ(added.durationUs, c.layerDurationUs) << c.what;
        EXPECT_EQ(edited.durationUs, c.compositionUs) << c.what;
        EXPECT_EQ(result.raiseRevision, c.raise) << c.what;
    }

    AnimationAuthoring authoring{{video}, {composition({})}};
    addAnimationAssetLayer(authoring.compositions[0], video, 0, 800, 600, "layer");
    const AnimationLayer& placed = authoring.compositions[0].layers[0];
    EXPECT_EQ(placed.name, "video file");
    EXPECT_EQ(placed.assetId, "video");
    EXPECT_EQ(placed.kind, AnimationLayerKind::Video);
    // The 1920x1080 video is scaled by the smaller of 800/1920 and 600/1080, giving 800 by 450.
    // Its position is the canvas centre, 400 by 300.
    EXPECT_DOUBLE_EQ(placed.width.value, 800.0);
    EXPECT_DOUBLE_EQ(placed.height.value, 450.0);
    EXPECT_DOUBLE_EQ(placed.x.value, 400.0);
    EXPECT_DOUBLE_EQ(placed.y.value, 300.0);
    EXPECT_FALSE(validateAnimationAuthoring(authoring));

    AnimationComposition tall = composition({});
    addAnimationAssetLayer(tall, image, 0, 800, 600, "tall");
    // For the 400x800 image the height is the limit: 600/800 is 0.75, so the width becomes 300.
    EXPECT_DOUBLE_EQ(tall.layers[0].width.value, 300.0);
    EXPECT_DOUBLE_EQ(tall.layers[0].height.value, 600.0);
}

TEST(AnimationEditing, BuiltinLayersReachTheEndWithoutChangingIt)
{
    struct Case {
        AnimationLayerKind kind;
        bool english;
        const char* name;
        double width, height;
    };
    // The solid takes the canvas size, while text and the shapes listed have fixed sizes. The
    // language flag affects the layer name.
    const Case cases[] = {
        {AnimationLayerKind::Text, true, "Text", 420, 108},
        {AnimationLayerKind::Text, false, "文字", 420, 108},
        {AnimationLayerKind::Solid, true, "Solid", 800, 600},
        {AnimationLayerKind::Ellipse, false, "椭圆", 256, 256},
        {AnimationLayerKind::Rectangle, true, "Rectangle", 256, 256},
    };
    for (const Case& c : cases) {
        AnimationComposition edited = composition({});
        const AnimationCommandResult result =
            addAnimationBuiltinLayer(edited, c.kind, 4 * kSecond, 800, 600, c.english, "new");
        EXPECT_TRUE(result.raiseRevision);
        const AnimationLayer& added = edited.layers.back();
        EXPECT_EQ(added.name, c.name);
        EXPECT_EQ(added.kind, c.kind);
        // Placed at 4 s in a 10 s composition, the layer gets the remaining 6 s and the
        // composition keeps its length.
        EXPECT_EQ(added.durationUs, 6 * kSecond);
        EXPECT_DOUBLE_EQ(added.width.value, c.width) << c.name;
        EXPECT_DOUBLE_EQ(added.height.value, c.height) << c.name;
        EXPECT_DOUBLE_EQ(added.x.value, 400.0);
        EXPECT_EQ(edited.durationUs, 10 * kSecond);
    }
    AnimationComposition late = composition({});
    // Only 1 µs is left here, so the layer gets the 1000 µs minimum instead of a sliver.
    addAnimationBuiltinLayer(late, AnimationLayerKind::Rectangle, 10 * kSecond - 1, 800, 600, true, "late");
    EXPECT_EQ(late.layers[0].durationUs, 1000);
}

TEST(AnimationEditing, FitDurationFollowsTheLatestLayer)
{
    // A ends at 4 s and B at 3 s. The latest end decides, not the last layer in the list.
    AnimationComposition c = composition({makeLayer("A", 0, 4 * kSecond), makeLayer("B", kSecond, 2 * kSecond)});
    EXPECT_TRUE(fitAnimationCompositionDuration(c));
    EXPECT_EQ(c.durationUs, 4 * kSecond);
    // Already fitted, so the second call reports no change. An empty composition has no end to
    // follow and keeps its 10 s.
    EXPECT_FALSE(fitAnimationCompositionDuration(c));
    AnimationComposition empty = composition({});
    EXPECT_FALSE(fitAnimationCompositionDuration(empty));
    EXPECT_EQ(empty.durationUs, 10 * kSecond);
}

TEST(AnimationEditing, InterpolationOfTheKeysAtThePlayhead)
{
    // The layer starts at 2 s, so a playhead at 3 s is layer time 1 s. That hits the second x key
    // and the opacity key, and leaves the x key at 0 alone.
    AnimationLayer layer = makeLayer("L", 2 * kSecond, 10 * kSecond);
    layer.x.keys = {{0, 1.0, 0}, {kSecond, 2.0, 0}};
    layer.opacity.keys = {{kSecond, 0.5, 0}};
    const AnimationLayer before = layer;

    EXPECT_TRUE(setAnimationKeyInterpolation(layer, 3 * kSecond, AnimationInterpolation::Hold));
    EXPECT_EQ(layer.x.keys[0].interpolation, 0u);
    // Keys store the mode as a number: Hold reads back as 2 here, and EaseInOut as 1 further down.
    EXPECT_EQ(layer.x.keys[1].interpolation, 2u);
    EXPECT_EQ(layer.opacity.keys[0].interpolation, 2u);
    EXPECT_FALSE(setAnimationKeyInterpolation(layer, 3 * kSecond, AnimationInterpolation::Hold));

    layer = before;
    EXPECT_TRUE(setAnimationKeyInterpolation(layer, 0, AnimationInterpolation::EaseInOut))
        << "a playhead before the layer acts on its first instant";
    EXPECT_EQ(layer.x.keys[0].interpolation, 1u);
    layer = before;
    // One microsecond past the first key is already no match: the playhead must hit a key exactly,
    // and the layer stays untouched.
    EXPECT_FALSE(setAnimationKeyInterpolation(layer, 2 * kSecond + 1, AnimationInterpolation::Hold));
    EXPECT_EQ(layer, before);
}

TEST(AnimationEditing, SecondsBecomeMicroseconds)
{
    struct Case {
        double seconds;
        std::int64_t us;
    };
    // Conversion rounds to the nearest microsecond, so 2.4999994 s gives 2,499,999. Huge values
    // and infinity are clamped to 10^15 µs either way, and a NaN ends up at the lower limit, so no
    // input reaches an out-of-range integer conversion.
    const Case cases[] = {
        {1.001, 1'001'000}, {0.0015, 1500}, {3600.0, 3'600'000'000}, {-0.25, -250'000}, {2.4999994, 2'499'999},
        {1e30, 1'000'000'000'000'000}, {-1e30, -1'000'000'000'000'000},
        {std::nan(""), -1'000'000'000'000'000}, {std::numeric_limits<double>::infinity(), 1'000'000'000'000'000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(animationSecondsToUs(c.seconds), c.us) << c.seconds;
}

TEST(AnimationEditing, TimeBoxesApplyOnlyTheEditedValue)
{
    // The stored 1,234,567 µs shows as 1.235, so a box still reading 1.235 counts as unedited and
    // keeps the exact time. A different reading is taken literally: 1.234 gives 1,234,000.
    EXPECT_EQ(animationBoxTimeUs(1'234'567, 1.235), 1'234'567);
    EXPECT_EQ(animationBoxTimeUs(1'234'567, 1.234), 1'234'000);
    EXPECT_EQ(animationBoxTimeUs(1'234'567, 1.236), 1'236'000);
    EXPECT_EQ(animationBoxTimeUs(1'234'567, 1.233), 1'233'000);

    AnimationLayer stored = makeLayer("L", 1'234'567, 2'345'678); // ends at 3,580,245
    stored.sourceOffsetUs = 17;
    struct Case {
        const char* what;
        double in, out, offset;
        std::int64_t startUs, durationUs, sourceOffsetUs;
    };
    // In and out are both composition times, so a new in point changes start and duration
    // together: 3,580,245 - 2,000,000 leaves 1,580,245. A new out of 5 s gives 5,000,000 -
    // 1,234,567 = 3,765,433. An out before the in yields a negative duration that is passed
    // through unclamped, so callers must be ready for one.
    const Case cases[] = {
        {"untouched", 1.235, 3.580, 0.0, 1'234'567, 2'345'678, 17},
        {"new in keeps the end", 2.0, 3.580, 0.0, 2'000'000, 1'580'245, 17},
        {"new out keeps the start", 1.235, 5.0, 0.0, 1'234'567, 3'765'433, 17},
        {"new offset", 1.235, 3.580, 0.5, 1'234'567, 2'345'678, 500'000},
        {"out before in", 1.5, 1.0, 0.0, 1'500'000, -500'000, 17},
    };
    for (const Case& c : cases) {
        AnimationLayer edited = stored;
        applyAnimationLayerTimes(edited, c.in, c.out, c.offset);
        EXPECT_EQ(edited.startUs, c.startUs) << c.what;
        EXPECT_EQ(edited.durationUs, c.durationUs) << c.what;
        EXPECT_EQ(edited.sourceOffsetUs, c.sourceOffsetUs) << c.what;
    }
}

} // namespace
} // namespace orvane

/*
 * Checks keyframed properties, layer trimming, record comparison, lookup and time arithmetic of
 * the animation model. Times are integer microseconds, and a layer's keys are timed from the
 * layer's start. A property is read from its keys, or from its base value when it has none. The
 * tests build small records by hand, call one function and compare the result; refused calls are
 * expected to throw std::invalid_argument.
 */
#include "model/AnimationModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

// Builds a ramp from 0 at time 0 to 100 at one second. The tested mode goes on the first key
// because the key at a segment's left end decides its interpolation.
AnimatedProperty twoKeys(AnimationInterpolation first)
{
    return AnimatedProperty{0.0, {{0, 0.0, static_cast<std::uint32_t>(first)}, {kSecond, 100.0, 0}}};
}

TEST(AnimatedProperty, ValueAtInterpolates)
{
    struct Case {
        AnimationInterpolation interpolation;
        std::int64_t time;
        double expected;
    };
    // At a quarter of the segment the EaseInOut result matches t*t*(3 - 2t) = 0.0625 * 2.5 =
    // 0.15625, hence 15.625 against 25 for Linear. Hold stays at 0 up to the last microsecond and
    // jumps to 100 exactly on the second key.
    const Case cases[] = {
        {AnimationInterpolation::Linear, kSecond / 4, 25.0},
        {AnimationInterpolation::EaseInOut, kSecond / 4, 15.625},
        {AnimationInterpolation::Hold, kSecond / 4, 0.0},
        {AnimationInterpolation::Hold, kSecond - 1, 0.0},
        {AnimationInterpolation::Hold, kSecond, 100.0},
        {AnimationInterpolation::Linear, -5 * kSecond, 0.0},  // before the first key
        {AnimationInterpolation::Linear, 9 * kSecond, 100.0}, // after the last key
        {AnimationInterpolation::Linear, 0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(twoKeys(c.interpolation).valueAt(c.time), c.expected)
            << "interpolation " << static_cast<int>(c.interpolation) << " at " << c.time;
    }

    const AnimatedProperty unknownInterpolation{0.0, {{0, 0.0, 7}, {kSecond, 100.0, 0}}};
    EXPECT_DOUBLE_EQ(unknownInterpolation.valueAt(kSecond / 2), 50.0);
    // Key times may be negative. Time 0 lies halfway between -2 s and 2 s, giving 10 + 0.5 * 20 =
    // 20, and the base value 5 plays no part.
    const AnimatedProperty negative{5.0, {{-2 * kSecond, 10.0, 0}, {2 * kSecond, 30.0, 0}}};
    EXPECT_DOUBLE_EQ(negative.valueAt(0), 20.0);
    EXPECT_DOUBLE_EQ((AnimatedProperty{42.0, {}}.valueAt(123)), 42.0);
}

TEST(AnimatedProperty, SetKey)
{
    AnimatedProperty plain{1.0, {}};
    // Without keys, setKey ignores the time and overwrites the base value, so the second call
    // wins.
    plain.setKey(0, 5.0);
    plain.setKey(kSecond, 6.0);
    EXPECT_TRUE(plain.keys.empty()) << "setting a value never creates the first key";
    EXPECT_EQ(plain.value, 6.0);

    AnimatedProperty keyed{0.0, {{0, 1.0, static_cast<std::uint32_t>(AnimationInterpolation::Hold)}, {2 * kSecond, 3.0, 0}}};
    // A key already at that time gets the new value and keeps its Hold mode, while a new time gets
    // a key sorted into place with mode 0.
    keyed.setKey(0, 9.0);
    EXPECT_EQ(keyed.keys[0].value, 9.0);
    EXPECT_EQ(keyed.keys[0].interpolation, static_cast<std::uint32_t>(AnimationInterpolation::Hold));
    keyed.setKey(kSecond, 4.0);
    ASSERT_EQ(keyed.keys.size(), 3u);
    EXPECT_EQ(keyed.keys[1].timeUs, kSecond);
    EXPECT_EQ(keyed.keys[1].interpolation, 0u);
    keyed.setKey(5 * kSecond, 8.0);
    EXPECT_EQ(keyed.keys.back().timeUs, 5 * kSecond);

    const AnimatedProperty before = keyed;
    EXPECT_THROW(keyed.setKey(-1, 1.0), std::invalid_argument);
    EXPECT_THROW(keyed.setKey(0, std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_THROW(keyed.setKey(0, std::nan("")), std::invalid_argument);
    EXPECT_EQ(keyed, before);
}

TEST(AnimationLayer, PropertiesByIndexAndTrim)
{
    AnimationLayer layer;
    EXPECT_EQ(animationProperty(layer, 0).value, 512.0);
    EXPECT_EQ(animationProperty(layer, 1).value, 384.0);
    EXPECT_EQ(animationProperty(layer, 2).value, 256.0);
    EXPECT_EQ(animationProperty(layer, 5).value, 1.0);
    try {
        animationProperty(layer, 6);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unknown animation property.");
    }
    EXPECT_THROW(animationProperty(layer, -1), std::invalid_argument);

    // Trimming subtracts the offset from each key time and drops no key: the x key at 0 moves to
    // -1 s and the one at 1 s to 0.
    layer.x.keys = {{0, 1.0, 0}, {kSecond, 2.0, 0}};
    layer.opacity.keys = {{500'000, 0.5, 0}};
    trimAnimationLayer(layer, kSecond);
    EXPECT_EQ(layer.x.keys[0].timeUs, -kSecond);
    EXPECT_EQ(layer.x.keys[1].timeUs, 0);
    EXPECT_EQ(layer.opacity.keys[0].timeUs, -500'000);

    try {
        trimAnimationLayer(layer, 3'600'000'001);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid animation trim offset.");
    }
    // The offset of one second is acceptable on its own, but it would push this key from -3,600 s
    // to -3,601 s, outside the key range.
    AnimationLayer edge;
    edge.y.keys = {{-3'600'000'000, 0.0, 0}};
    try {
        trimAnimationLayer(edge, kSecond);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Trimmed keyframe exceeds the supported time range.");
    }
}

TEST(AnimationRecords, EqualityAndLookup)
{
    AnimationLayer a;
    a.x.keys = {{0, 1.0, 0}, {kSecond, 2.0, 0}};
    AnimationLayer b = a;
    EXPECT_EQ(a, b);
    b.x.keys[0].interpolation = 2;
    EXPECT_NE(a, b);
    AnimationLayer nan;
    nan.audioVolume = std::nan("");
    EXPECT_NE(nan, nan);

    AnimationMediaAsset one;
    one.waveform = {0.1, 0.2};
    AnimationMediaAsset two = one;
    EXPECT_EQ(one, two);
    two.waveform[1] = 0.3;
    EXPECT_NE(one, two);

    AnimationAuthoring authoring;
    authoring.compositions.resize(2);
    authoring.compositions[0].id = "c";
    authoring.compositions[0].name = "first";
    authoring.compositions[1].id = "c";
    authoring.compositions[1].name = "second";
    ASSERT_NE(findAnimationComposition(authoring, "c"), nullptr);
    EXPECT_EQ(findAnimationComposition(authoring, "c")->name, "first");
    EXPECT_EQ(findAnimationComposition(authoring, "C"), nullptr);
    EXPECT_EQ(findAnimationAsset(authoring, "c"), nullptr);

    AnimationComposition& composition = authoring.compositions[0];
    composition.layers.resize(3);
    composition.layers[0].id = "a";
    composition.layers[1] = composition.layers[2] = composition.layers[0];
    // The lookup returns a pointer into the composition's own vector, so resizing layers
    // afterwards would invalidate it.
    EXPECT_EQ(findAnimationLayer(composition, "a"), &composition.layers[0]);
    EXPECT_EQ(findAnimationLayer(composition, "z"), nullptr);
}

TEST(AnimationRecords, LayerTimes)
{
    AnimationComposition composition;
    composition.layers.resize(2);
    AnimationLayer& layer = composition.layers[0];
    layer.startUs = kSecond;
    EXPECT_EQ(animationLayerTime(layer, 3 * kSecond), 2 * kSecond);
    EXPECT_EQ(animationLayerTime(layer, 0), 0) << "before its start a layer shows its first instant";
    layer.durationUs = 4 * kSecond;
    // The edited layer ends at 1 + 4 = 5 s, but the untouched second layer ends at 10 s and the
    // latest end counts.
    EXPECT_EQ(animationLayersEndUs(composition), 10 * kSecond);
    EXPECT_EQ(animationLayersEndUs(AnimationComposition{}), 0);

    // The end time saturates at the 64-bit limits in both directions, for instance 1 s plus the
    // maximum stays at the maximum. Plain signed addition would overflow, which is undefined
    // behaviour.
    layer.durationUs = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(animationLayerEndUs(layer), std::numeric_limits<std::int64_t>::max());
    layer.startUs = -kSecond;
    layer.durationUs = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(animationLayerEndUs(layer), std::numeric_limits<std::int64_t>::min());
}

TEST(AnimationRecords, NewCompositionAndLayerDefaults)
{
    const AnimationComposition composition;
    EXPECT_EQ(composition.revision, 1u);
    EXPECT_EQ(composition.durationUs, 10'000'000);
    EXPECT_EQ(composition.fps, 25);
    const AnimationLayer layer;
    EXPECT_EQ(layer.kind, AnimationLayerKind::Rectangle);
    EXPECT_TRUE(layer.visible);
    EXPECT_TRUE(layer.lockAspect);
    EXPECT_TRUE(layer.audioEnabled);
    EXPECT_EQ(layer.audioVolume, 1.0);
    EXPECT_EQ(layer.rgba, 0x00B7FFFFu);
    EXPECT_EQ(layer.text, "Orvane");
    EXPECT_EQ(layer.fontSize, 64.0);
    EXPECT_EQ(layer.anchorX, 0.5);
}

} // namespace
} // namespace orvane

/*
 * Exercises the commands that change one layer at a given layer time: setting a value, toggling
 * animation, adding or deleting a key, and fitting to a canvas. Each command reports through its
 * bool whether it acted. A set value normally goes into the base value of a property without keys
 * and into a key at that time otherwise. Width and height are coupled while the aspect lock is on,
 * so one call can change both.
 */
#include "model/AnimationPropertyEditing.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace orvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr auto kHold = static_cast<std::uint32_t>(AnimationInterpolation::Hold);
constexpr auto kEase = static_cast<std::uint32_t>(AnimationInterpolation::EaseInOut);

// Sets just the id and the size; the rest keeps its defaults, such as x at 512 and the aspect lock
// switched on, which the tests rely on.
AnimationLayer sized(double width, double height)
{
    AnimationLayer layer;
    layer.id = "L";
    layer.width.value = width;
    layer.height.value = height;
    return layer;
}

TEST(AnimationPropertyEditing, AspectLockKeepsTheProportion)
{
    AnimationLayer plain = sized(200, 100);
    EXPECT_TRUE(setAnimationLayerValue(plain, kAnimationPropertyWidth, 300, 0));
    EXPECT_DOUBLE_EQ(plain.width.value, 300);
    // The height follows the ratio of new to old width: 100 * 300 / 200 = 150. The call on the
    // height then scales the width back, 300 * 50 / 150 = 100.
    EXPECT_DOUBLE_EQ(plain.height.value, 150);
    EXPECT_TRUE(plain.height.keys.empty());
    setAnimationLayerValue(plain, kAnimationPropertyHeight, 50, 0);
    EXPECT_DOUBLE_EQ(plain.width.value, 100);

    // Only the width animates: the height starts animating from its base value.
    AnimationLayer animated = sized(200, 100);
    animated.width.keys = {{0, 200, 0}, {2 * kSecond, 200, 0}};
    // At 1 s the width reads 200, so the factor is 1.5 and the height gets 150 there. The extra
    // height key at 0 holds the former 100.
    setAnimationLayerValue(animated, kAnimationPropertyWidth, 300, kSecond);
    EXPECT_EQ(animated.width.keys,
              (std::vector<AnimationKeyframe>{{0, 200, 0}, {kSecond, 300, 0}, {2 * kSecond, 200, 0}}));
    EXPECT_EQ(animated.height.keys, (std::vector<AnimationKeyframe>{{0, 100, 0}, {kSecond, 150, 0}}));

    AnimationLayer free = sized(200, 100);
    free.lockAspect = false;
    setAnimationLayerValue(free, kAnimationPropertyWidth, 300, 0);
    EXPECT_DOUBLE_EQ(free.height.value, 100);
    setAnimationLayerValue(free, kAnimationPropertyOpacity, 0.35, 0);
    EXPECT_DOUBLE_EQ(free.opacity.value, 0.35);

    AnimationLayer keyed = sized(200, 100);
    keyed.x.keys = {{0, 0, 0}};
    setAnimationLayerValue(keyed, kAnimationPropertyX, 40, 3 * kSecond);
    EXPECT_EQ(keyed.x.keys, (std::vector<AnimationKeyframe>{{0, 0, 0}, {3 * kSecond, 40, 0}}));
}

TEST(AnimationPropertyEditing, ToggleKeepsTheValueShown)
{
    AnimationLayer layer = sized(200, 100);
    layer.startUs = kSecond;
    // Key times count from the layer's start, so 2 s on the composition's timeline becomes 1 s for
    // a layer starting at 1 s.
    const std::int64_t t = animationLayerTime(layer, 2 * kSecond);
    EXPECT_TRUE(toggleAnimationProperty(layer, kAnimationPropertyX, t));
    EXPECT_EQ(layer.x.keys, (std::vector<AnimationKeyframe>{{kSecond, 512, 0}}));

    layer.x.keys = {{0, 0, 0}, {2 * kSecond, 100, 0}};
    // Switching animation off drops the keys and stores the value seen at t as the base value:
    // halfway from 0 to 100 is 50.
    toggleAnimationProperty(layer, kAnimationPropertyX, t);
    EXPECT_TRUE(layer.x.keys.empty());
    EXPECT_DOUBLE_EQ(layer.x.value, 50);
}

TEST(AnimationPropertyEditing, AddAndDeleteKeys)
{
    AnimationLayer layer = sized(200, 100);
    layer.x.keys = {{0, 10, 0}, {2 * kSecond, 30, 0}};
    addAnimationKeyframe(layer, kAnimationPropertyX, 0, AnimationInterpolation::Hold);
    EXPECT_EQ(layer.x.keys, (std::vector<AnimationKeyframe>{{0, 10, kHold}, {2 * kSecond, 30, 0}}))
        << "an existing key takes only the interpolation";
    // Hold is put back to mode 0, otherwise the key added at 1 s would take 10 instead of the
    // interpolated 20.
    layer.x.keys[0].interpolation = 0;
    addAnimationKeyframe(layer, kAnimationPropertyX, kSecond, AnimationInterpolation::EaseInOut);
    EXPECT_EQ(layer.x.keys[1], (AnimationKeyframe{kSecond, 20, kEase}));
    // Rotation has no keys yet; unlike setting a value, this command creates the first one, from
    // the base value 0.
    addAnimationKeyframe(layer, kAnimationPropertyRotation, 3 * kSecond, AnimationInterpolation::Hold);
    EXPECT_EQ(layer.rotation.keys, (std::vector<AnimationKeyframe>{{3 * kSecond, 0, kHold}}));

    EXPECT_TRUE(deleteAnimationKeyframe(layer, kAnimationPropertyX, 0));
    EXPECT_EQ(layer.x.keys.size(), 2u);
    EXPECT_DOUBLE_EQ(layer.x.value, 512) << "keys remain: the base value stays";

    AnimationLayer single = sized(200, 100);
    single.opacity.keys = {{kSecond, 0.25, 0}};
    const AnimationLayer before = single;
    EXPECT_FALSE(deleteAnimationKeyframe(single, kAnimationPropertyOpacity, 2 * kSecond));
    EXPECT_EQ(single, before);
    EXPECT_TRUE(deleteAnimationKeyframe(single, kAnimationPropertyOpacity, kSecond));
    EXPECT_TRUE(single.opacity.keys.empty());
    EXPECT_DOUBLE_EQ(single.opacity.value, 0.25) << "the last key leaves its value";
}

TEST(AnimationPropertyEditing, LockedLayersAreLeftAlone)
{
    AnimationLayer locked = sized(200, 100);
    locked.locked = true;
    // The key at 0 gives the toggle and delete commands something to act on, so that their refusal
    // comes from the lock.
    locked.x.keys = {{0, 1, 0}};
    const AnimationLayer before = locked;
    const std::function<bool(AnimationLayer&)> commands[] = {
        [](AnimationLayer& l) { return setAnimationLayerValue(l, kAnimationPropertyWidth, 9, 0); },
        [](AnimationLayer& l) { return toggleAnimationProperty(l, kAnimationPropertyX, 0); },
        [](AnimationLayer& l) { return addAnimationKeyframe(l, kAnimationPropertyY, 0, AnimationInterpolation::Hold); },
        [](AnimationLayer& l) { return deleteAnimationKeyframe(l, kAnimationPropertyX, 0); },
        [](AnimationLayer& l) { return fitAnimationLayer(l, 1, 100, 100, 10, 10, 0); },
    };
    for (const auto& command : commands) {
        EXPECT_FALSE(command(locked));
        EXPECT_EQ(locked, before);
    }
}

TEST(AnimationPropertyEditing, FitCentresTheContent)
{
    struct Case {
        int mode;
        double width, height;
        bool lockAspect;
    };
    // Mode 1 takes the smaller scale, 1000 / 1920, so 1080 becomes 562.5; mode 2 takes the larger,
    // 1000 / 1080; mode 3 stretches to the canvas and releases the aspect lock. Mode 7 acts like
    // mode 1.
    const Case cases[] = {
        {1, 1000, 562.5, true}, {2, 1920.0 * 1000 / 1080, 1000, true}, {3, 1000, 1000, false}, {7, 1000, 562.5, true},
    };
    for (const Case& c : cases) {
        AnimationLayer layer = sized(10, 10);
        layer.lockAspect = !c.lockAspect;
        layer.rotation.value = 30;
        EXPECT_TRUE(fitAnimationLayer(layer, c.mode, 1000, 1000, 1920, 1080, 0));
        EXPECT_DOUBLE_EQ(layer.width.value, c.width) << c.mode;
        EXPECT_DOUBLE_EQ(layer.height.value, c.height) << c.mode;
        EXPECT_DOUBLE_EQ(layer.x.value, 500) << c.mode;
        EXPECT_DOUBLE_EQ(layer.y.value, 500) << c.mode;
        EXPECT_DOUBLE_EQ(layer.rotation.value, 0) << c.mode;
        EXPECT_EQ(layer.lockAspect, c.lockAspect) << c.mode;
    }

    AnimationLayer untouched = sized(10, 10);
    EXPECT_FALSE(fitAnimationLayer(untouched, 0, 1000, 1000, 1920, 1080, 0));
    EXPECT_EQ(untouched, sized(10, 10));

    // The anchor still lands on the canvas centre's offset; an animated size gets a key at t.
    AnimationLayer corner = sized(10, 10);
    corner.anchorX = 0;
    corner.anchorY = 0;
    corner.width.keys = {{0, 10, 0}};
    fitAnimationLayer(corner, 1, 1000, 1000, 1920, 1080, kSecond);
    EXPECT_DOUBLE_EQ(corner.x.value, 0);
    // Position is where the anchor lies. The fitted box is 1000 x 562.5 centred on 500, so its
    // top-left corner is at x = 0 and y = 218.75.
    EXPECT_DOUBLE_EQ(corner.y.value, 500 - 562.5 / 2);
    EXPECT_EQ(corner.width.keys, (std::vector<AnimationKeyframe>{{0, 10, 0}, {kSecond, 1000, 0}}));
}

TEST(AnimationPropertyEditing, ContentSizeOfMediaTextAndShapes)
{
    AnimationAuthoring authoring;
    AnimationMediaAsset picture;
    picture.id = "picture";
    picture.width = 640;
    picture.height = 480;
    authoring.assets = {picture};

    AnimationLayer image = sized(1, 1);
    image.assetId = "picture";
    AnimationLayer text = sized(1, 1);
    text.kind = AnimationLayerKind::Text;
    AnimationLayer shape = sized(200, 100);
    shape.width.keys = {{0, 200, 0}, {2 * kSecond, 400, 0}};

    const auto size = [&](const AnimationLayer& layer) {
        const AnimationSize s = animationLayerContentSize(authoring, layer, kSecond);
        return std::pair{s.width, s.height};
    };
    EXPECT_EQ(size(image), (std::pair{640.0, 480.0}));
    EXPECT_EQ(size(text), (std::pair{420.0, 108.0}));
    EXPECT_EQ(size(shape), (std::pair{300.0, 100.0}));

    // Size and fit use the same time, 0. Measured there the shape is 200 x 100, and the smaller
    // scale, 1000 / 200 = 5, gives 1000 x 500.
    const AnimationSize own = animationLayerContentSize(authoring, shape, 0);
    fitAnimationLayer(shape, 1, 1000, 1000, own.width, own.height, 0);
    EXPECT_DOUBLE_EQ(shape.width.valueAt(0), 1000);
    EXPECT_DOUBLE_EQ(shape.height.valueAt(0), 500) << "a shape keeps its proportions";
}

} // namespace
} // namespace orvane

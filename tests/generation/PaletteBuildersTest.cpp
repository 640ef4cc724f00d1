/*
 * Pins the exact colours and messages of the palette builders. The expected values follow from
 * whole-number steps of 256 / steps, where the division drops the remainder, so a change in
 * rounding shows up as a different colour. Bad parameters must throw std::invalid_argument with a
 * fixed text.
 */
#include "generation/PaletteBuilders.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

// Gives an opaque colour without white. The casts keep just the low eight bits, so pass 0 to 255.
Color rgb(int r, int g, int b)
{
    return Color{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), 255, 0};
}

TEST(PaletteBuilders, GradientStartsAtBlackAndClimbsByWholeSteps)
{
    EXPECT_EQ(makeGradientPalette(6, 1, false), (std::vector<Color>{rgb(0, 0, 0)}));
    // 256 / 3 gives 85, hence 0, 85 and 170, here in reverse order.
    EXPECT_EQ(makeGradientPalette(0, 3, true), (std::vector<Color>{rgb(170, 0, 0), rgb(85, 0, 0), rgb(0, 0, 0)}));

    const std::vector<Color> yellows = makeGradientPalette(3, 256, false);
    ASSERT_EQ(yellows.size(), 256u);
    EXPECT_EQ(yellows.front(), rgb(0, 0, 0));
    EXPECT_EQ(yellows[100], rgb(100, 100, 0));
    EXPECT_EQ(yellows.back(), rgb(255, 255, 0));
    // Seven steps of 36 stop short of full brightness.
    EXPECT_EQ(makeGradientPalette(5, 7, false).back(), rgb(0, 216, 216));
}

TEST(PaletteBuilders, RainbowSegmentsCarryTheColourOn)
{
    // Two steps of 128: green climbs 0, 128 in segment 0, then red falls 255, 127 in segment 1.
    EXPECT_EQ(makeLegacyRainbowPalette(0, 2, false), (std::vector<Color>{rgb(255, 0, 0), rgb(255, 128, 0)}));
    EXPECT_EQ(makeLegacyRainbowPalette(1, 2, false), (std::vector<Color>{rgb(255, 255, 0), rgb(127, 255, 0)}));
    EXPECT_EQ(makeLegacyRainbowPalette(1, 2, true), (std::vector<Color>{rgb(127, 255, 0), rgb(255, 255, 0)}));

    const std::vector<Color> last = makeLegacyRainbowPalette(6, 256, false);
    ASSERT_EQ(last.size(), 256u);
    EXPECT_EQ(last.front(), rgb(255, 255, 255));
    EXPECT_EQ(last[1], rgb(255, 238, 238)); // falls by 17, not by the step
    // Fifteen falls of 17 make 255, so green and blue are used up long before this entry and are
    // still 0 here.
    EXPECT_EQ(last.back(), rgb(255, 0, 0));
    // Seven steps rise to 7 × 36 = 252 and fall back to 252 − 252 = 0 … 3 where they stop short.
    EXPECT_EQ(makeLegacyRainbowPalette(1, 7, false).front(), rgb(255, 252, 0));
    EXPECT_EQ(makeLegacyRainbowPalette(2, 7, false).front(), rgb(3, 252, 0));
}

TEST(PaletteBuilders, CustomGradientStartsOneStepOnAndRepeatsTheEnd)
{
    // The step is 1 and the first entry already lies one step past the start, so 255 is reached at
    // index 254 and the last entry repeats it.
    const std::vector<Color> reds = makeLegacyCustomGradient(rgb(0, 0, 0), rgb(255, 0, 0), 256);
    ASSERT_EQ(reds.size(), 256u);
    EXPECT_EQ(reds.front(), rgb(1, 0, 0));
    EXPECT_EQ(reds[254], rgb(255, 0, 0));
    EXPECT_EQ(reds[255], rgb(255, 0, 0));

    // Steps of 128 stop at the end colour: 0 + 128 = 128, then 255 instead of 256. In the falling
    // case below, 200 - 128 = 72, then 0.
    EXPECT_EQ(makeLegacyCustomGradient(rgb(0, 0, 0), rgb(255, 0, 0), 2),
              (std::vector<Color>{rgb(128, 0, 0), rgb(255, 0, 0)}));
    EXPECT_EQ(makeLegacyCustomGradient(rgb(10, 20, 30), rgb(10, 20, 30), 16), (std::vector<Color>{rgb(10, 20, 30)}));
    // Channels move toward their own ends, down as well as up.
    EXPECT_EQ(makeLegacyCustomGradient(rgb(200, 0, 50), rgb(0, 100, 50), 2),
              (std::vector<Color>{rgb(72, 100, 50), rgb(0, 100, 50)}));
}

TEST(PaletteBuilders, RefusesBadParametersWithTheirMessages)
{
    const Color black = rgb(0, 0, 0);
    // This colour and the next are off by one in a single field, the smallest departure from a
    // valid colour.
    Color whiteChannel = black;
    whiteChannel.w = 1;
    Color translucent = black;
    translucent.a = 254;
    // Channel 9 with 257 steps breaks two rules, and the expected text fixes that the steps are
    // checked first.
    const struct {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"gradient steps 0", [] { makeGradientPalette(0, 0, false); }, "invalid gradient steps"},
        {"gradient steps 257 before a bad channel", [] { makeGradientPalette(9, 257, false); }, "invalid gradient steps"},
        {"gradient channel 7", [] { makeGradientPalette(7, 8, false); }, "invalid gradient channel"},
        {"rainbow segment 7", [] { makeLegacyRainbowPalette(7, 8, false); }, "invalid legacy rainbow palette parameters"},
        {"rainbow steps 0", [] { makeLegacyRainbowPalette(0, 0, false); }, "invalid legacy rainbow palette parameters"},
        {"custom start white 1", [&] { makeLegacyCustomGradient(whiteChannel, black, 8); },
         "invalid legacy RGB custom gradient parameters"},
        {"custom end translucent", [&] { makeLegacyCustomGradient(black, translucent, 8); },
         "invalid legacy RGB custom gradient parameters"},
        {"custom steps 257", [&] { makeLegacyCustomGradient(black, black, 257); },
         "invalid legacy RGB custom gradient parameters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& refused) {
            EXPECT_EQ(refused.what(), c.message);
        }
    }
}

} // namespace
} // namespace orvane

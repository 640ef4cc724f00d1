/*
 * Checks how a region chosen in logical screen coordinates becomes a crop rectangle in the pixels
 * of the captured picture, and that the recorder's sleep and clock agree with the standard steady
 * clock. The two parts share no state.
 */
#include "output/QtRecordingScreen.h"
#include "output/RecordingClock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane {
namespace {

struct CropCase {
    const char* what;
    QSize image;
    QSize screen;
    QRect region;
    QRect expected;
};

TEST(RecordingCropTest, MapsTheLogicalRegionToEvenDevicePixels)
{
    // The region is cut to the screen first, then scaled, then brought to even sides. From 1910 a
    // width of 100 is cut to 10 and doubled to 20. A side that falls to zero gives an empty
    // rectangle.
    const CropCase cases[] = {
        {"a 4K picture of a 1080p screen", {3840, 2160}, {1920, 1080}, {10, 10, 101, 51}, {20, 20, 202, 102}},
        {"one pixel wide", {1920, 1080}, {1920, 1080}, {0, 0, 1, 50}, {}},
        {"odd sides lose their last pixel", {1920, 1080}, {1920, 1080}, {5, 7, 101, 51}, {5, 7, 100, 50}},
        {"a region partly off the screen is cut first", {1920, 1080}, {1920, 1080}, {1900, -20, 100, 100},
         {1900, 0, 20, 80}},
        {"scaled after cutting", {3840, 2160}, {1920, 1080}, {1910, 1070, 100, 100}, {3820, 2140, 20, 20}},
        {"a fractional scale rounds down", {2880, 1620}, {1920, 1080}, {1, 1, 11, 11}, {1, 1, 16, 16}},
        {"a region off the screen", {1920, 1080}, {1920, 1080}, {1920, 0, 50, 50}, {}},
        {"no picture", {}, {1920, 1080}, {0, 0, 100, 100}, {}},
        {"no screen size", {1920, 1080}, {}, {0, 0, 100, 100}, {}},
    };
    for (const CropCase& c : cases)
        EXPECT_EQ(recordingCropRect(c.image, c.screen, c.region), c.expected) << c.what;
}

TEST(RecordingClockTest, SleepsAtLeastAsLongAsAsked)
{
    const auto begun = std::chrono::steady_clock::now();
    const std::int64_t begunNs = steadyClockNanoseconds();
    sleepForMilliseconds(15);
    // Only a lower bound is checked, since the system may wake the thread later.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(15));
    EXPECT_GE(steadyClockNanoseconds() - begunNs, 15'000'000);
}

} // namespace
} // namespace orvane

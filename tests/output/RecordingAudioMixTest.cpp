/*
 * Drives a two-source audio mixer through a clock that the tests set by hand, and checks the
 * interleaved stereo it hands back. The usual path is at(0), restart() to fix frame 0, at() to the
 * moment a block ends, push(), then read(). Arrival time marks the end of a block, so the clock
 * has to move before the push. Reading moves the reader on, which decides what the next read
 * returns and which later blocks still fit into the ring.
 */
#include "output/RecordingAudioMix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orvane {
namespace {

// The mixer's clock, moved by the test: blocks land exactly where their arrival puts them.
class MixTest : public ::testing::Test {
protected:
    // The clock lambda captures the fixture, so a mix sees each later change of nowNs but must not
    // outlive the test that made it.
    RecordingAudioMix makeMix(int rate)
    {
        return RecordingAudioMix(rate, [this] { return nowNs; });
    }
    // Rounds to the nearest nanosecond instead of cutting off: 100 / 44100 s is 2267573.7 ns and
    // becomes 2267574.
    void at(double seconds) { nowNs = std::llround(seconds * 1e9); }

    // Starts at 0 for each test, so a test that never calls at() restarts its mix at time zero.
    std::int64_t nowNs = 0;
};

// The vector is interleaved, so 480 stereo frames, 10 ms at 48000 Hz, take 960 samples.
std::vector<float> filled(std::size_t frames, int channels, float value)
{
    return std::vector<float>(frames * static_cast<std::size_t>(channels), value);
}

// Index of the first frame whose left sample equals value, or -1.
std::int64_t firstFrameOf(const std::vector<float>& stereo, float value)
{
    // The comparison is exact: it finds only values that come through the mixer unchanged, such as
    // a constant level or the first sample of a ramp.
    for (std::size_t i = 0; i < stereo.size(); i += 2)
        if (stereo[i] == value)
            return static_cast<std::int64_t>(i / 2);
    return -1;
}

TEST_F(MixTest, TakesOnlyTheTwoRecordingRatesAndKeepsTwoSeconds)
{
    for (int rate : {0, 22050, 44000, 96000}) {
        // Catching by hand lets the message be compared as well as the type. ADD_FAILURE does not
        // stop the test, so the remaining rates are still tried.
        try {
            makeMix(rate);
            ADD_FAILURE() << rate << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Recording audio sample rate must be 44100 or 48000 Hz.");
        }
    }
    // Capacity counts frames, not samples: 2 × 44100 = 88200.
    EXPECT_EQ(makeMix(44100).capacity(), 88200);
    EXPECT_EQ(makeMix(48000).capacity(), 96000);
}

TEST_F(MixTest, ResamplesMono44100IntoEqualStereoAndCarriesTheFraction)
{
    RecordingAudioMix mix = makeMix(48000);
    at(0);
    mix.restart();
    // Ten blocks of 100 frames, each arriving as it ends; 100 input frames make 108.84 output frames.
    constexpr int kBlock = 100;
    // Runs from 0.1 to 0.5995 over the 1000 input frames and never touches 0, so a zero in the
    // output can only be a frame nobody wrote.
    const auto ramp = [](int inputFrame) { return 0.1f + static_cast<float>(inputFrame) / 2000.0f; };
    for (int b = 0; b < 10; ++b) {
        std::vector<float> block(kBlock);
        for (int j = 0; j < kBlock; ++j)
            block[static_cast<std::size_t>(j)] = ramp(b * kBlock + j);
        at((b + 1) * kBlock / 44100.0);
        mix.push(RecordingAudioMix::kMicrophone, block, 44100, 1);
    }

    const std::vector<float> out = mix.read(2000);
    const std::int64_t first = firstFrameOf(out, ramp(0));
    ASSERT_GE(first, 0);
    std::int64_t written = 0;
    for (std::size_t m = 0; m < out.size() / 2; ++m) {
        ASSERT_EQ(out[2 * m], out[2 * m + 1]) << "frame " << m;
        // Frames outside the written stretch are skipped and not counted; the final count then
        // shows any frame lost between blocks.
        if (out[2 * m] == 0.0f)
            continue;
        ++written;
        // Output frame k sits at input position k × 44100 / 48000, give or take the one input
        // frame that a block boundary may hold back.
        const double expected = 0.1 + static_cast<double>(static_cast<std::int64_t>(m) - first) * 44100.0 / 48000.0 / 2000.0;
        // The tolerance is one step of the ramp, which is one input frame. For example, 480 frames
        // after the first, the position is input frame 441 and the value 0.1 + 441 / 2000 =
        // 0.3205.
        EXPECT_NEAR(out[2 * m], expected, 1.0 / 2000.0) << "frame " << m;
    }
    // floor(10 × 108.84): dropping the fraction in each block would give 1080.
    EXPECT_EQ(written, 1088);
}

// lateMs counts from the moment the second block would have ended on time, 20 ms; expectedStart is
// its first output frame.
struct LateCase {
    int lateMs;
    std::int64_t expectedStart;
};

TEST_F(MixTest, ALateBlockContinuesUnlessItIsOverOneTenthOfASecondLate)
{
    // At 50 ms late the clock alone would put the block at 70 × 48 - 480 = 2880, yet it must
    // follow the first one at 480. At 150 ms late it arrives at 170 ms, ends at frame 8160 and
    // starts at 7680, leaving a gap.
    for (const LateCase& c : {LateCase{50, 480}, LateCase{150, 170 * 48 - 480}}) {
        RecordingAudioMix mix = makeMix(48000);
        at(0);
        mix.restart();
        at(0.010);
        mix.push(RecordingAudioMix::kSystemAudio, filled(480, 2, 0.25f), 48000, 2);
        at(0.020 + c.lateMs / 1000.0);
        mix.push(RecordingAudioMix::kSystemAudio, filled(480, 2, 0.5f), 48000, 2);

        const std::vector<float> out = mix.read(mix.capacity());
        EXPECT_EQ(firstFrameOf(out, 0.25f), 0) << c.lateMs << " ms late";
        EXPECT_EQ(firstFrameOf(out, 0.5f), c.expectedStart) << c.lateMs << " ms late";
    }
}

TEST_F(MixTest, SumsBothSourcesWithinFullScale)
{
    struct Case {
        float system;
        float microphone;
        float expected;
    };
    for (const Case& c : {Case{1.0f, 1.0f, 1.0f}, Case{-1.0f, -1.0f, -1.0f}, Case{0.5f, 0.25f, 0.75f},
                          Case{0.5f, -0.5f, 0.0f}}) {
        RecordingAudioMix mix = makeMix(48000);
        at(0);
        mix.restart();
        at(0.010);
        mix.push(RecordingAudioMix::kSystemAudio, filled(480, 2, c.system), 48000, 2);
        // Pushed at the same clock reading as the system block, so both cover frames 0 to 479. The
        // single channel has to reach both sides.
        mix.push(RecordingAudioMix::kMicrophone, filled(480, 1, c.microphone), 48000, 1);
        const std::vector<float> out = mix.read(480);
        ASSERT_EQ(out.size(), 960u);
        for (float sample : out)
            ASSERT_FLOAT_EQ(sample, c.expected) << c.system << " + " << c.microphone;
    }
}

TEST_F(MixTest, NonFiniteSamplesBecomeSilenceWithoutSpoilingTheirNeighbours)
{
    RecordingAudioMix mix = makeMix(48000);
    at(0);
    mix.restart();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each sample is judged alone: the frame {0.4, -inf} keeps its left side and loses only its
    // right. The finite 2.0 and -3.0 are limited to full scale, not silenced.
    const std::vector<float> in{0.1f, 0.1f, 0.2f, 0.2f, nan, nan, 0.4f, -inf, inf, 0.5f, 2.0f, -3.0f};
    const std::vector<float> expected{0.1f, 0.1f, 0.2f, 0.2f, 0.0f, 0.0f, 0.4f, 0.0f, 0.0f, 0.5f, 1.0f, -1.0f};
    at(6 / 48000.0);
    mix.push(RecordingAudioMix::kSystemAudio, in, 48000, 2);
    EXPECT_EQ(mix.read(6), expected);
}

TEST_F(MixTest, ThirdAndLaterChannelsAreIgnored)
{
    RecordingAudioMix mix = makeMix(44100);
    at(0);
    mix.restart();
    std::vector<float> block;
    // 441 frames are 10 ms at 44100 Hz. The loud 0.9 in the last two channels would show if it
    // were mixed into either side.
    for (int i = 0; i < 441; ++i)
        block.insert(block.end(), {0.1f, 0.2f, 0.9f, 0.9f});
    at(0.010);
    mix.push(RecordingAudioMix::kSystemAudio, block, 44100, 4);
    const std::vector<float> out = mix.read(441);
    for (std::size_t i = 0; i < out.size(); i += 2) {
        ASSERT_FLOAT_EQ(out[i], 0.1f);
        ASSERT_FLOAT_EQ(out[i + 1], 0.2f);
    }
}

TEST_F(MixTest, RefusesReadsOutsideOneToCapacityWithoutMoving)
{
    RecordingAudioMix mix = makeMix(48000);
    mix.restart();
    for (int frames : {0, -1, mix.capacity() + 1})
        EXPECT_TRUE(mix.read(frames).empty()) << frames;
    EXPECT_EQ(mix.readPosition(), 0);
    // With nothing pushed, a read still returns its full length in silence, two samples per frame.
    EXPECT_EQ(mix.read(mix.capacity()).size(), 2u * static_cast<std::size_t>(mix.capacity()));
    EXPECT_EQ(mix.readPosition(), mix.capacity());
}

TEST_F(MixTest, DropsMalformedBlocksSilently)
{
    struct Case {
        const char* what;
        int source;
        std::size_t samples;
        int rate;
        int channels;
        bool accepted;
    };
    // The limits are tried from both sides: 16000 mono samples at 8000 Hz are exactly two seconds,
    // and one more is too long.
    const Case cases[] = {
        {"an ordinary block", 0, 960, 48000, 2, true},
        {"the lowest rate, two seconds long", 1, 16000, 8000, 1, true},
        {"the highest rate and most channels", 0, 3840 * 32, 384000, 32, true},
        {"a third source", 2, 960, 48000, 2, false},
        {"a negative source", -1, 960, 48000, 2, false},
        {"a rate below 8000", 0, 960, 7999, 2, false},
        {"a rate above 384000", 0, 960, 384001, 2, false},
        {"no channels", 0, 960, 48000, 0, false},
        {"33 channels", 0, 33 * 10, 48000, 33, false},
        {"a partial frame", 0, 961, 48000, 2, false},
        {"no samples", 0, 0, 48000, 2, false},
        {"over two seconds", 1, 16001, 8000, 1, false},
    };
    for (const Case& c : cases) {
        RecordingAudioMix mix = makeMix(48000);
        at(0);
        mix.restart();
        // One second in, a two-second block reaches back before frame 0, but its later half still
        // lands in the ring and can be found.
        at(1.0);
        mix.push(c.source, std::vector<float>(c.samples, 0.5f), c.rate, c.channels);
        const std::vector<float> out = mix.read(mix.capacity());
        EXPECT_EQ(firstFrameOf(out, 0.5f) >= 0, c.accepted) << c.what;
    }
}

TEST_F(MixTest, HearsNothingBeforeRestartAndForgetsAtRestart)
{
    RecordingAudioMix mix = makeMix(48000);
    at(0.010);
    mix.push(RecordingAudioMix::kSystemAudio, filled(480, 2, 0.5f), 48000, 2);
    at(0);
    mix.restart();
    EXPECT_EQ(firstFrameOf(mix.read(mix.capacity()), 0.5f), -1);

    at(0.010);
    mix.push(RecordingAudioMix::kSystemAudio, filled(480, 2, 0.5f), 48000, 2);
    // The block is still unread and the reader stands at 96000; restarting must drop the one and
    // take the other back to 0.
    mix.restart();
    EXPECT_EQ(mix.readPosition(), 0);
    EXPECT_EQ(firstFrameOf(mix.read(mix.capacity()), 0.5f), -1);
}

TEST_F(MixTest, KeepsOnlyTheTwoSecondsAheadOfTheReaderAndEmptiesWhatWasRead)
{
    RecordingAudioMix mix = makeMix(48000);
    at(0);
    mix.restart();
    at(0.010);
    mix.push(RecordingAudioMix::kSystemAudio, filled(480, 2, 0.25f), 48000, 2);
    // Ends 2.5 s in: beyond the ring while the reader is at 0, so it is dropped.
    at(2.5);
    mix.push(RecordingAudioMix::kMicrophone, filled(480, 2, 0.5f), 48000, 2);

    EXPECT_EQ(mix.read(480), filled(480, 2, 0.25f));
    // These frames share ring slots with the ones just read, which must now be silent.
    std::vector<float> rest = mix.read(mix.capacity());
    // The reader is now at 96480. This read runs to 192480 and so passes frames 119520 to 119999,
    // where the dropped block would have been.
    std::vector<float> later = mix.read(mix.capacity());
    rest.insert(rest.end(), later.begin(), later.end());
    EXPECT_EQ(rest, std::vector<float>(rest.size(), 0.0f));
}

} // namespace
} // namespace orvane

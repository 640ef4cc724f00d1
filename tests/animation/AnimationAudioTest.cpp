/*
 * Checks the sound functions from mixing clips into a stereo 32-bit float wave file, through
 * decoding files to samples and running the probe tool, to measuring length and waveform. Most
 * tests generate small media files with levels known in advance, call one function on them and
 * compare the samples, header bytes or error text with values worked out by hand. The fixture
 * supplies a temporary folder and the cancel flag that the calls take by reference. Bad input is
 * run through a helper that turns a thrown error into its text, where an empty text means success.
 */
#include "animation/AnimationAudio.h"

#include "SoundTestMedia.h"
#include "support/ErrorText.h"
#include "support/TestFiles.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace orvane {
namespace {

// GoogleTest builds a new fixture object for each test, so file names such as quarter.wav can be
// reused between tests and a flag set in one test does not reach the next.
class AnimationAudioTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return QDir(folder.path()).filePath(name); }
    // Every sample of `values` from frame `first` up to `end` (exclusive) equals `expected`.
    static ::testing::AssertionResult allEqual(const std::vector<float>& values, std::size_t first, std::size_t end,
                                                float expected)
    {
        // The comparison is exact, which works because the tests use levels such as 0.125 or 0.75
        // that a float holds without rounding. `end` is not checked against the size of `values`,
        // so callers must establish the length first.
        for (std::size_t i = first; i < end; ++i) {
            if (values[i] != expected)
                return ::testing::AssertionFailure() << "frame " << i << " is " << values[i] << ", not " << expected;
        }
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir folder;
    // Stays false for normal runs; a test that sets it must make its other checks first, since
    // later calls that see it stop with "Canceled."
    std::atomic<bool> cancel{false};
};

TEST_F(AnimationAudioTest, MixedFileHeaderFollowsTheWaveLayout)
{
    for (const int rate : {44100, 48000}) {
        const QString out = path(QStringLiteral("mixed-%1.wav").arg(rate));
        // No clips are given, so the length comes from the 0.5 s argument alone.
        mixAnimationAudio({}, 0.5, out, cancel, rate);
        const QByteArray file = test::readAll(out);
        // Half a second is 22,050 frames at 44.1 kHz and 24,000 at 48 kHz.
        const std::uint64_t frames = static_cast<std::uint64_t>(rate) / 2;
        // A frame is two channels of 4-byte floats, hence 8 bytes after the 44-byte header: 44 + 8
        // * 24,000 = 192,044 bytes at 48 kHz. It is an ASSERT because the checks below read at
        // fixed offsets.
        ASSERT_EQ(file.size(), static_cast<qsizetype>(44 + 8 * frames)) << rate;
        EXPECT_EQ(file.left(4), QByteArray("RIFF"));
        // The RIFF size leaves out its own tag and size field, 8 bytes, so 36 of the 44 header
        // bytes are counted along with the samples.
        EXPECT_EQ(test::littleEndian(file, 4, 4), 36 + 8 * frames);
        EXPECT_EQ(file.mid(8, 8), QByteArray("WAVEfmt "));
        EXPECT_EQ(test::littleEndian(file, 16, 4), 16u);
        EXPECT_EQ(test::littleEndian(file, 20, 2), 3u) << "IEEE float";
        EXPECT_EQ(test::littleEndian(file, 22, 2), 2u);
        EXPECT_EQ(test::littleEndian(file, 24, 4), static_cast<std::uint64_t>(rate));
        // Bytes per second are the rate times the 8-byte frame, 384,000 at 48 kHz; a new sample
        // type or channel count would have to change this field, the frame size and the bits per
        // sample together.
        EXPECT_EQ(test::littleEndian(file, 28, 4), static_cast<std::uint64_t>(rate) * 8);
        EXPECT_EQ(test::littleEndian(file, 32, 2), 8u);
        EXPECT_EQ(test::littleEndian(file, 34, 2), 32u);
        EXPECT_EQ(file.mid(36, 4), QByteArray("data"));
        EXPECT_EQ(test::littleEndian(file, 40, 4), 8 * frames);
        // Without clips every sample is silence.
        EXPECT_EQ(file.mid(44).count('\0'), file.size() - 44);
    }
}

TEST_F(AnimationAudioTest, OverlappingClipsAddUpWithTheirGains)
{
    const QDir dir(folder.path());
    // 0.25 is a power of two, so the scaled sums below come out exact and can be compared without
    // a tolerance.
    const QString quarter = test::makeFloatWave(dir, QStringLiteral("quarter.wav"), QStringLiteral("0.25"),
                                                QStringLiteral("0.25"), 1.0);
    const QString out = path(QStringLiteral("mixed.wav"));
    // The first clip covers 0..1 s at gain 1, the second 0.5..1.5 s at gain 2.
    mixAnimationAudio({{quarter, 0.0, 0.0, 1.0, 1.0}, {quarter, 0.0, 0.5, 1.0, 2.0}}, 2.0, out, cancel, 48000);
    const test::MixedSamples mixed = test::readMixedSamples(test::readAll(out));
    // 2 s at 48 kHz. The frame ranges below index up to this length, so a shorter result has to
    // end the test here.
    ASSERT_EQ(mixed.left.size(), 96000u);
    for (const auto* channel : {&mixed.left, &mixed.right}) {
        EXPECT_TRUE(allEqual(*channel, 0, 24000, 0.25f));
        // Both clips sound from 0.5 s to 1 s: 0.25 * 1 + 0.25 * 2 = 0.75.
        EXPECT_TRUE(allEqual(*channel, 24000, 48000, 0.75f));
        // Only the second clip is left, at 0.25 * 2.
        EXPECT_TRUE(allEqual(*channel, 48000, 72000, 0.5f));
        // Past 1.5 s no clip covers the mix, and it is filled with silence up to the requested
        // length.
        EXPECT_TRUE(allEqual(*channel, 72000, 96000, 0.0f));
    }
}

TEST_F(AnimationAudioTest, ClipTakesItsSourceRangeAndIsCutAtTheEnd)
{
    // Left rises by 0.125 every second, right stays at -0.5.
    const QString ramp = test::makeFloatWave(QDir(folder.path()), QStringLiteral("ramp.wav"),
                                             QStringLiteral("floor(t)/8"), QStringLiteral("-0.5"), 4.0);
    const QString out = path(QStringLiteral("mixed.wav"));
    // Source 1..3 s placed at 0.5 s in a 2 s mix: only 1.5 s of it fits.
    mixAnimationAudio({{ramp, 1.0, 0.5, 2.0, 1.0}}, 2.0, out, cancel, 48000);
    const test::MixedSamples mixed = test::readMixedSamples(test::readAll(out));
    ASSERT_EQ(mixed.left.size(), 96000u);
    EXPECT_TRUE(allEqual(mixed.left, 0, 24000, 0.0f));
    // Frame 24,000 is 0.5 s in the mix and 1 s in the source, where floor(1)/8 = 0.125.
    EXPECT_TRUE(allEqual(mixed.left, 24000, 72000, 0.125f));
    // Frame 72,000 is 1.5 s in the mix and 2 s in the source, so the level steps to 0.25. The mix
    // ends at source second 2.5, and the last half second of the clip is dropped.
    EXPECT_TRUE(allEqual(mixed.left, 72000, 96000, 0.25f));
    EXPECT_TRUE(allEqual(mixed.right, 0, 24000, 0.0f));
    // The constant right channel shows that the channels are not swapped or blended, and that a
    // negative level keeps its sign.
    EXPECT_TRUE(allEqual(mixed.right, 24000, 96000, -0.5f));
}

TEST_F(AnimationAudioTest, ClipsThatCannotSoundAreSkippedAndInvalidOnesRefused)
{
    const QString quarter = test::makeFloatWave(QDir(folder.path()), QStringLiteral("quarter.wav"),
                                                QStringLiteral("0.25"), QStringLiteral("0.25"), 1.0);
    const QString missing = path(QStringLiteral("missing.wav"));
    const double nan = std::nan("");
    const struct {
        const char* what;
        VideoAudioClip clip;
        // Empty when the mix must succeed; otherwise the beginning of the expected message.
        std::string error;
    } cases[] = {
        // Skipped clips are never decoded, so even a missing file passes.
        {"starts at the end", {missing, 0.0, 2.0, 1.0, 1.0}, ""},
        {"starts after the end", {missing, 0.0, 3.0, 1.0, 1.0}, ""},
        {"gain 0", {missing, 0.0, 0.0, 1.0, 0.0}, ""},
        {"gain 2.5", {quarter, 0.0, 0.0, 1.0, 2.5}, "Invalid animation audio clip."},
        {"negative gain", {quarter, 0.0, 0.0, 1.0, -0.1}, "Invalid animation audio clip."},
        {"negative start", {quarter, 0.0, -1.0, 1.0, 1.0}, "Invalid animation audio clip."},
        {"negative offset", {quarter, -0.5, 0.0, 1.0, 1.0}, "Invalid animation audio clip."},
        {"zero duration", {quarter, 0.0, 0.0, 0.0, 1.0}, "Invalid animation audio clip."},
        {"NaN duration", {quarter, 0.0, 0.0, nan, 1.0}, "Invalid animation audio clip."},
        {"source range", {quarter, 1e15, 0.0, 1.0, 1.0}, "Audio source range is too large."},
        {"missing file", {missing, 0.0, 0.0, 1.0, 1.0}, "Cannot decode audio: "},
    };
    for (const auto& test : cases) {
        const QString out = path(QStringLiteral("mixed.wav"));
        // Each case is a single clip in a 2 s mix, so a start of 2.0 lies exactly at the end and
        // already counts as outside.
        const std::string error = test::errorOf([&] { mixAnimationAudio({test.clip}, 2.0, out, cancel, 48000); });
        if (test.error.empty()) {
            EXPECT_EQ(error, "") << test.what;
            const QByteArray file = test::readAll(out);
            // A skipped clip does not shorten the file: 2 s are still written, 96,000 frames of 8
            // bytes.
            EXPECT_EQ(file.size(), 44 + 8 * 96000) << test.what;
            EXPECT_EQ(file.mid(44).count('\0'), file.size() - 44) << test.what;
        } else {
            // Only the beginning is compared, because the decoding error goes on with details that
            // are not fixed here.
            EXPECT_EQ(error.substr(0, test.error.size()), test.error) << test.what << ": " << error;
        }
    }
}

TEST_F(AnimationAudioTest, RateAndLengthAreCheckedBeforeAnyFileExists)
{
    const struct {
        int rate;
        // The upper bound follows from the 32-bit sizes in the header: 11,200 s * 48,000 * 8 =
        // 4,300,800,000 bytes, above 4,294,967,296. At the other end, 0.000001 s is 0.048 of a
        // frame, which rounds to zero.
        double seconds;
        const char* error;
    } cases[] = {
        {22050, 1.0, "Audio sample rate must be 44100 or 48000 Hz."},
        {96000, 1.0, "Audio sample rate must be 44100 or 48000 Hz."},
        {48000, 0.0, "Mixed audio exceeds WAVE size limits."},
        {48000, -1.0, "Mixed audio exceeds WAVE size limits."},
        {48000, std::nan(""), "Mixed audio exceeds WAVE size limits."},
        {48000, 11'200.0, "Mixed audio exceeds WAVE size limits."}, // beyond 4 GiB of samples
        {48000, 0.000001, "Mixed audio exceeds WAVE size limits."}, // rounds to no frame
    };
    for (const auto& test : cases) {
        const QString out = path(QStringLiteral("never.wav"));
        EXPECT_EQ(test::errorOf([&] { mixAnimationAudio({}, test.seconds, out, cancel, test.rate); }), test.error)
            << test.rate << " Hz, " << test.seconds << " s";
        // All cases share one path, so a file created before the check in any of them would show
        // up here.
        EXPECT_FALSE(QFileInfo::exists(out));
    }
}

TEST_F(AnimationAudioTest, UnreadableSoundIsAnErrorNotSilence)
{
    const QString garbage = path(QStringLiteral("garbage.mp3"));
    test::writeAll(garbage, QByteArray(4096, 'x'));
    // This file holds a cover picture but no sound stream, so a readable container is not enough
    // for decoding to succeed.
    const QString cover = test::makeCoverOnly(QDir(folder.path()), QStringLiteral("cover.mp4"));
    for (const QString& file : {garbage, cover, path(QStringLiteral("missing.wav"))}) {
        const std::string error = test::errorOf([&] {
            decodeAudioPcm(file, 48000, 2, cancel, [](const float*, qsizetype) { return true; });
        });
        EXPECT_FALSE(error.empty()) << file.toStdString();
    }
    // Set after the loop above, as otherwise those errors could come from the cancellation instead
    // of the files.
    cancel = true;
    const QString quarter = test::makeFloatWave(QDir(folder.path()), QStringLiteral("quarter.wav"),
                                                QStringLiteral("0.25"), QStringLiteral("0.25"), 1.0);
    // The clip is valid and would sound, which leaves the flag as the reason for the failure.
    EXPECT_EQ(test::errorOf([&] { mixAnimationAudio({{quarter, 0.0, 0.0, 1.0, 1.0}}, 1.0, path(QStringLiteral("m.wav")), cancel, 48000); }),
              "Canceled.");
    EXPECT_EQ(test::errorOf([&] { inspectAnimationAudio(quarter, cancel); }), "Canceled.");
}

TEST_F(AnimationAudioTest, DecodingStartsAtTheAskedFrame)
{
    // The left channel is a quarter of the time in seconds, so each sample tells where it was.
    const QString ramp = test::makeFloatWave(QDir(folder.path()), QStringLiteral("ramp.wav"), QStringLiteral("t/4"),
                                             QStringLiteral("0"), 2.0);
    // The file has 96,000 frames, so the expected count is 96,000 less the start, and zero from
    // the end onwards.
    const struct {
        std::int64_t from;
        qint64 frames;
    } cases[] = {{0, 96000}, {48000, 48000}, {72000, 24000}, {96000, 0}, {200000, 0}};
    for (const auto& test : cases) {
        std::vector<float> left;
        decodeAudioPcm(ramp, 48000, 2, cancel, [&left](const float* samples, qsizetype frames) {
            // Samples arrive in blocks with left and right interleaved, so frame i has its left
            // sample at 2 * i.
            for (qsizetype i = 0; i < frames; ++i)
                left.push_back(samples[2 * i]);
            return true;
        }, test.from);
        EXPECT_NEAR(static_cast<double>(left.size()), static_cast<double>(test.frames), 2.0) << "from " << test.from;
        // The starts at and beyond the end may yield nothing, and front() on an empty vector is
        // undefined.
        if (!left.empty()) {
            // A start at frame 72,000 is 1.5 s, so the first sample should be 0.375. The ramp
            // rises by about 0.000005 a frame, so the tolerance admits a shift of some 19 frames.
            EXPECT_NEAR(left.front(), static_cast<double>(test.from) / 48000.0 / 4, 1e-4) << "from " << test.from;
        }
    }
    // Past the end there is nothing to decode, which is no error; a broken file still is one.
    const QString garbage = path(QStringLiteral("garbage.wav"));
    test::writeAll(garbage, QByteArray(4096, 'x'));
    // The start is non-zero here too, so the leniency about starts past the end must not hide a
    // file that cannot be decoded.
    EXPECT_FALSE(test::errorOf([&] {
                     decodeAudioPcm(garbage, 48000, 2, cancel, [](const float*, qsizetype) { return true; }, 48000);
                 }).empty());
}

TEST_F(AnimationAudioTest, ProbeRunnerNeedsItsToolAndReportsItsFailure)
{
    // An empty program path is refused with its own message, distinct from a tool that ran and
    // failed.
    EXPECT_EQ(test::errorOf([&] { runFfprobe(QString(), {}, cancel, [](const QByteArray&) {}); }),
              "Bundled FFmpeg component is missing.");
    const std::string error = test::errorOf([&] {
        // The shell plays the tool, which gives control over its error output and exit code
        // without a broken media file.
        runFfprobe(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo broken >&2; exit 3")}, cancel,
                   [](const QByteArray&) {});
    });
    // The tool's error output becomes the end of the message, without the line break that echo
    // adds.
    EXPECT_EQ(error, "Cannot decode audio: broken");
    QByteArray heard;
    runFfprobe(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo warning >&2; printf out")},
               cancel, [&heard](const QByteArray& chunk) { heard += chunk; });
    // An exact match also shows that error output is not mixed into the chunks handed to the
    // callback.
    EXPECT_EQ(heard, QByteArray("out")) << "warnings on a clean exit are no failure";
}

TEST_F(AnimationAudioTest, InspectionTellsSoundFromPictures)
{
    const QDir dir(folder.path());
    const struct {
        const char* what;
        QString file;
        bool hasAudio;
        bool hasVideo;
        double seconds;
        // Defaults to zero so that rows without sound can leave it out; they are not compared with
        // it.
        double peak = 0.0;
    } cases[] = {
        {"float wave", test::makeFloatWave(dir, QStringLiteral("tone.wav"), QStringLiteral("0.5*sin(2*PI*440*t)"),
                                           QStringLiteral("0"), 1.5),
         true, false, 1.5, 0.5 * std::sqrt(0.5)}, // the mono mix weighs each channel by √½
        // ffmpeg's test tone has a level of 1/8.
        {"mp3 with a cover", test::makeMp3WithCover(dir, QStringLiteral("song.mp3")), true, false, 1.0, 0.125},
        {"video with sound", test::makeVideoWithSound(dir, QStringLiteral("clip.mp4")), true, true, 1.0, 0.125},
        {"video without sound", test::testVideos().mp4, false, true, 0.0},
        {"cover only", test::makeCoverOnly(dir, QStringLiteral("cover.mp4")), false, false, 0.0},
    };
    for (const auto& test : cases) {
        const AnimationAudioInfo info = inspectAnimationAudio(test.file, cancel);
        EXPECT_EQ(info.hasAudio, test.hasAudio) << test.what;
        // A cover picture does not count as video, which is why the mp3 and the cover-only file
        // expect false.
        EXPECT_EQ(info.hasVideo, test.hasVideo) << test.what;
        // Without sound the length stays 0 even when the file has a video with a length of its
        // own, and there is no waveform to examine further.
        if (!test.hasAudio) {
            EXPECT_EQ(info.durationUs, 0) << test.what;
            EXPECT_TRUE(info.waveform.empty()) << test.what;
            continue;
        }
        // Compressed sound carries encoder padding of a few dozen milliseconds.
        EXPECT_NEAR(double(info.durationUs) / 1e6, test.seconds, 0.06) << test.what;
        // Has to stop the test on failure, since the next check dereferences the largest element.
        ASSERT_EQ(info.waveform.size(), 1024u) << test.what;
        EXPECT_NEAR(*std::max_element(info.waveform.begin(), info.waveform.end()), test.peak, 0.02) << test.what;
        EXPECT_TRUE(std::all_of(info.waveform.begin(), info.waveform.end(),
                                [](double peak) { return peak >= 0.0 && peak <= 1.0; }))
            << test.what;
    }
}

// The length a file states for its first sound stream is what its decoding gives, up to the
// padding of compressed sound; a file without sound states none, and one the tool cannot read is
// an error.
TEST_F(AnimationAudioTest, TheStatedLengthIsWhatTheDecodingGives)
{
    const QDir dir(folder.path());
    const struct {
        const char* what;
        QString file;
        // Zero for the uncompressed wave, whose 110,250 frames at 44.1 kHz become exactly 120,000
        // at 48 kHz; compressed files get room for padding.
        double toleranceSeconds;
    } cases[] = {
        // Resampled from 44.1 kHz to the decoding's 48 kHz.
        {"float wave", test::makeFloatWave(dir, QStringLiteral("tone.wav"), QStringLiteral("0.5*sin(2*PI*440*t)"),
                                           QStringLiteral("0"), 2.5, 44100),
         0.0},
        {"mp3 with a cover", test::makeMp3WithCover(dir, QStringLiteral("song.mp3")), 0.06},
        {"video with sound", test::makeVideoWithSound(dir, QStringLiteral("clip.mp4"), 3.0), 0.06},
    };
    for (const auto& test : cases) {
        const std::int64_t statedUs = probeAudioLengthUs(test.file, cancel);
        std::int64_t frames = 0;
        decodeAudioPcm(test.file, 48000, 2, cancel, [&frames](const float*, qsizetype count) {
            frames += count;
            return true;
        });
        // The extra microsecond covers rounding of the stated length and is far less than one
        // frame, about 21 µs.
        EXPECT_NEAR(static_cast<double>(statedUs) / 1e6, static_cast<double>(frames) / 48000.0,
                    test.toleranceSeconds + 1e-6)
            << test.what;
    }
    // -1 tells "no sound stream" apart from a length and from a file that cannot be read, which
    // throws.
    EXPECT_EQ(probeAudioLengthUs(test::testVideos().mp4, cancel), -1) << "a video without sound";
    const QString garbage = path(QStringLiteral("garbage.wav"));
    test::writeAll(garbage, QByteArray(4096, 'x'));
    EXPECT_THROW(probeAudioLengthUs(garbage, cancel), std::runtime_error);
}

TEST_F(AnimationAudioTest, WaveformBucketsFollowTheExpectedSampleCount)
{
    // Two seconds at the waveform's own rate: 16,000 samples, 15 or 16 to a bucket, so the level
    // change at 1 s falls exactly between buckets 511 and 512.
    const QString file = test::makeTwoLevelWave(QDir(folder.path()), QStringLiteral("steps.wav"), -0.5, 0.25, 2.0,
                                                8000);
    // 16,000 / 1,024 = 15.625 samples a bucket, so bucket 512 begins at sample 512 * 15.625 =
    // 8,000, exactly 1 s. A split that used 15 or 16 throughout would move the step.
    const AnimationAudioInfo info = inspectAnimationAudio(file, cancel);
    EXPECT_EQ(info.durationUs, 2'000'000);
    ASSERT_EQ(info.waveform.size(), 1024u);
    // The first level is -0.5 but is expected as 0.5: a bucket holds a magnitude, not a signed
    // sample.
    for (std::size_t i = 0; i < 1024; ++i)
        ASSERT_EQ(info.waveform[i], i < 512 ? 0.5 : 0.25) << "bucket " << i;

    // Loud samples are capped at 1.
    const QString loud = test::makeTwoLevelWave(QDir(folder.path()), QStringLiteral("loud.wav"), 3.0, -2.0, 0.5, 8000);
    // Both levels, 3.0 and -2.0, lie outside the range, so the cap is checked for either sign.
    const AnimationAudioInfo capped = inspectAnimationAudio(loud, cancel);
    EXPECT_TRUE(std::all_of(capped.waveform.begin(), capped.waveform.end(), [](double peak) { return peak == 1.0; }));
}

TEST_F(AnimationAudioTest, AudioLengthMustLieBetweenAMillisecondAndAnHour)
{
    const QString tiny = test::makeFloatWave(QDir(folder.path()), QStringLiteral("tiny.wav"), QStringLiteral("0.1"),
                                             QStringLiteral("0.1"), 0.0005);
    // Half a millisecond is below the lower bound, and the file is refused although it has sound.
    EXPECT_EQ(test::errorOf([&] { inspectAnimationAudio(tiny, cancel); }),
              "Audio duration must be between 1 ms and 1 hour.");
    const QString short1 = test::makeFloatWave(QDir(folder.path()), QStringLiteral("ms.wav"), QStringLiteral("0.1"),
                                               QStringLiteral("0.1"), 0.001);
    // The bound itself is accepted: exactly 1 ms gives 1,000 µs.
    EXPECT_EQ(inspectAnimationAudio(short1, cancel).durationUs, 1000);
}

} // namespace
} // namespace orvane

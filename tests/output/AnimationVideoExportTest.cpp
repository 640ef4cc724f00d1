/*
 * Exports short animations to real video files and checks the results from outside, by stream
 * counts, frame counts, sizes and decoded pixels. The fixture's prepare() builds a tone file, a
 * document with one red and one sounding layer, and the export options; tests alter this state and
 * call run() or failureOf(). The same state feeds animationSoundClips directly, so the choice of
 * audible layers is checked without encoding. Frame timing and letterboxing are checked as plain
 * functions on cases worked out by hand.
 */
#include "output/AnimationVideoExport.h"

#include "RecordingMedia.h"
#include "animation/AnimationTestMaterial.h"
#include "support/ErrorText.h"
#include "support/TestFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

// Red is the top byte and alpha the lowest; read as ARGB the same number would be opaque blue.
constexpr std::uint32_t kRed = 0xFF0000FFu;

class AnimationVideoExportTest : public ::testing::Test {
protected:
    AnimationVideoExportTest() { prepare(); }

    // A 10 s, 25 fps composition of a red canvas and a sounding layer, exported at 1920 x 1080.
    void prepare()
    {
        cancel = false;
        sound = dir.filePath(QStringLiteral("sound.wav"));
        // The tone lasts 12 s, longer than the 10 s layer, so the file's end does not limit the
        // sound. With -y ffmpeg overwrites the file when prepare() runs again, which also restores
        // it after a case has replaced its contents.
        test::runFfmpegTool(QStringLiteral("ffmpeg"),
                            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                             QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=12:sample_rate=48000"),
                             QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                             QStringLiteral("pcm_f32le"), QStringLiteral("-y"), sound});
        document = test::wideCanvasDocument();
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        // The tone has to exist by now, because soundAsset() reads its size and modification time
        // from disk.
        authoring.assets.push_back(soundAsset("song", sound));
        // Tests address the layers by position: layers[0] is the red picture and layers[1] the
        // voice.
        authoring.compositions.push_back(test::compositionOf(
            "c", {test::fullLayer("red", AnimationLayerKind::Solid, kRed), soundLayer("voice")}));
        options = VideoExportOptions();
        options.outputPath = dir.filePath(QStringLiteral("out.mp4"));
        options.width = 1920;
        options.height = 1080;
        options.logoFile.clear();
        options.logoOpacity = 0.0;
    }

    static AnimationMediaAsset soundAsset(const std::string& id, const QString& file)
    {
        AnimationMediaAsset asset = test::mediaAsset(id, AnimationLayerKind::Audio, file, 1, 1, 12'000'000);
        // A nonzero size recorded here that differs from the size on disk later marks the file as
        // replaced.
        asset.sourceBytes = QFileInfo(file).size();
        asset.sourceModifiedMs = QFileInfo(file).lastModified().toMSecsSinceEpoch();
        return asset;
    }
    static AnimationLayer soundLayer(const std::string& id, const std::string& asset = "song")
    {
        AnimationLayer layer = test::mediaLayer(id, AnimationLayerKind::Audio, asset);
        layer.durationUs = 10'000'000;
        return layer;
    }
    AnimationComposition& composition() { return document.editableAnimationAuthoring().compositions[0]; }
    bool run(QString* error)
    {
        return exportAnimationVideo(document, "c", options, cancel, {}, error);
    }
    std::string failureOf()
    {
        QString error;
        EXPECT_FALSE(run(&error));
        return error.toStdString();
    }

    // Must stand before dir: members are initialised in declaration order and dir takes its path
    // from folder. The folder and the files in it are deleted with the fixture.
    QTemporaryDir folder;
    QDir dir{folder.path()};
    QString sound;
    ProjectDocument document;
    VideoExportOptions options;
    std::atomic<bool> cancel{false};
};

TEST_F(AnimationVideoExportTest, TenSecondsWithSoundAtFullHd)
{
    // The mix is written into the temporary folder and removed with it.
    QTemporaryDir temporary;
    const QByteArray formerTemp = qgetenv("TMPDIR");
    // Qt's temporary folders follow TMPDIR on Unix, so the exporter's scratch files land in a
    // folder that holds nothing else and can be checked for leftovers.
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    QString error;
    const bool written = run(&error);
    // Put back before the first assertion, because a failing ASSERT leaves the test at once and
    // would let the changed variable reach later tests.
    qputenv("TMPDIR", formerTemp);
    ASSERT_TRUE(written) << error.toStdString();
    EXPECT_TRUE(QDir(temporary.path()).isEmpty()) << "the mixing folder is gone";

    const test::ProbedRecording probed = test::probeRecording(options.outputPath);
    EXPECT_EQ(probed.videoStreams, 1);
    EXPECT_EQ(probed.frames, 250);
    EXPECT_EQ(probed.size, QSize(1920, 1080));
    EXPECT_EQ(probed.frameRate, QStringLiteral("25/1"));
    EXPECT_NEAR(probed.duration, 10.0, 0.05);
    ASSERT_EQ(probed.audioStreams, 1);
    EXPECT_EQ(probed.audioRate, 48000);
    EXPECT_EQ(probed.audioChannels, 2);
    EXPECT_NEAR(probed.audioDuration, 10.0, 0.05);
}

TEST_F(AnimationVideoExportTest, SilentCompositionLetterboxedWithoutASoundTrack)
{
    composition().durationUs = 1'000'000;
    // The voice is the only sounding layer, so without it there are no clips, and the file must
    // have no audio stream at all instead of a silent one.
    composition().layers[1].audioEnabled = false;
    options.audioSampleRate = 44100;
    QString error;
    ASSERT_TRUE(run(&error)) << error.toStdString();
    const test::ProbedRecording probed = test::probeRecording(options.outputPath);
    EXPECT_EQ(probed.frames, 25);
    EXPECT_EQ(probed.audioStreams, 0);

    // The 2048 x 1024 canvas is drawn 1920 x 960 at (0, 60) on black.
    const QImage frame = test::decodedFrame(options.outputPath, QSize(1920, 1080), 12);
    ASSERT_FALSE(frame.isNull());
    // The scale is 1920 / 2048 = 0.9375, so 1024 rows become 960 and (1080 - 960) / 2 = 60 rows
    // stay black above and below. Rows 59 and 60, and 1019 and 1020, lie on the two sides of each
    // edge. Colours are compared loosely, since video encoding does not keep them exactly.
    for (const auto& [y, colour] : {std::pair{0, QColor(Qt::black)}, std::pair{59, QColor(Qt::black)},
                                    std::pair{60, QColor(Qt::red)}, std::pair{540, QColor(Qt::red)},
                                    std::pair{1019, QColor(Qt::red)}, std::pair{1020, QColor(Qt::black)},
                                    std::pair{1079, QColor(Qt::black)}}) {
        for (const int x : {0, 960, 1919})
            EXPECT_TRUE(test::closeColour(frame.pixel(x, y), colour)) << x << ", " << y;
    }
}

TEST_F(AnimationVideoExportTest, FailuresComeBackAsText)
{
    const QString bigLogo = dir.filePath(QStringLiteral("logo.png"));
    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(Qt::white);
    ASSERT_TRUE(small.save(bigLogo, "PNG"));
    // Its size can be read, its compressed pixels cannot.
    QByteArray broken = test::readAll(bigLogo);
    // The chunk's data starts right after its four-letter type, hence the + 4 below; the header
    // chunk before it stays whole, so the size is still readable.
    const qsizetype pixels = broken.indexOf("IDAT");
    ASSERT_GT(pixels, 0);
    broken.replace(pixels + 4, 6, QByteArray(6, '\xff'));
    const QString brokenLogo = dir.filePath(QStringLiteral("broken.png"));
    test::writeAll(brokenLogo, broken);
    {
        // Bytes after the picture's end do not stop it decoding, only the size limit refuses it.
        QFile file(bigLogo);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_TRUE(file.write(QByteArray(17 * 1024 * 1024, '\0')) > 0);
    }
    // Shows that the padded logo still decodes, so its refusal below can only come from the file
    // size.
    ASSERT_FALSE(QImage(bigLogo).isNull());

    // arrange runs on a freshly prepared fixture. An empty error means that some text is required
    // but its wording is left open.
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"cancelled", [this] { cancel = true; }, "Canceled."},
        {"composition gone", [this] { document.editableAnimationAuthoring().compositions.clear(); },
         "Animation no longer exists."},
        {"invalid data", [this] { composition().fps = 0; }, ""},
        {"sample rate", [this] { options.audioSampleRate = 22050; }, "Audio sample rate must be 44100 or 48000 Hz."},
        {"17 MiB logo", [this, bigLogo] { options.logoFile = bigLogo; }, "Logo image is invalid or too large."},
        {"not a picture", [this] { options.logoFile = sound; }, "Logo image is invalid or too large."},
        {"broken logo", [this, brokenLogo] { options.logoFile = brokenLogo; }, "Cannot decode Logo image."},
        {"replaced sound", [this] { test::writeAll(sound, "replaced"); },
         "Audio media is missing or was replaced: song file"},
    };
    for (const auto& test : cases) {
        // Undoes the former case: cancel flag, document, options and the contents of the tone file
        // are all set anew. The output path has to follow, since the options are reset here.
        prepare();
        options.outputPath = dir.filePath(QStringLiteral("never.mp4"));
        test.arrange();
        const std::string error = failureOf();
        if (test.error.empty()) {
            EXPECT_FALSE(error.empty()) << test.what;
        } else {
            EXPECT_EQ(error, test.error) << test.what;
        }
        EXPECT_FALSE(QFileInfo::exists(options.outputPath)) << test.what;
    }
}

TEST_F(AnimationVideoExportTest, AudibleLayersBecomeClips)
{
    // Each change works on a copy, so cases do not add up and the fixture's composition stays as
    // prepared.
    const auto clipsWith = [this](std::function<void(AnimationComposition&)> change) {
        AnimationComposition changed = composition();
        change(changed);
        return animationSoundClips(*document.animationAuthoring, changed);
    };
    const std::vector<VideoAudioClip> plain = clipsWith([](AnimationComposition&) {});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].path, QFileInfo(sound).absoluteFilePath());

    // Start 2 s, 0.5 s into the file, 9 s long in a 10 s composition: only 8 s fit.
    const std::vector<VideoAudioClip> placed = clipsWith([](AnimationComposition& c) {
        c.layers[1].startUs = 2'000'000;
        c.layers[1].sourceOffsetUs = 500'000;
        c.layers[1].durationUs = 9'000'000;
        c.layers[1].audioVolume = 1.5;
    });
    ASSERT_EQ(placed.size(), 1u);
    // Microseconds become seconds, and the length is cut to 10 - 2 = 8. These values are exact in
    // binary, so plain equality holds.
    EXPECT_EQ(placed[0].start, 2.0);
    EXPECT_EQ(placed[0].sourceOffset, 0.5);
    EXPECT_EQ(placed[0].duration, 8.0);
    EXPECT_EQ(placed[0].gain, 1.5);

    // The composition ends at 10'000'000 µs: a start there leaves nothing to hear, while one
    // microsecond earlier still gives a clip. A solo layer silences the layers without solo, even
    // when it is only a picture.
    const struct {
        const char* what;
        std::function<void(AnimationComposition&)> change;
        std::size_t clips;
    } cases[] = {
        {"hidden", [](AnimationComposition& c) { c.layers[1].visible = false; }, 0},
        {"sound off", [](AnimationComposition& c) { c.layers[1].audioEnabled = false; }, 0},
        {"volume 0", [](AnimationComposition& c) { c.layers[1].audioVolume = 0.0; }, 0},
        {"starts at the end", [](AnimationComposition& c) { c.layers[1].startUs = 10'000'000; }, 0},
        {"ends just inside", [](AnimationComposition& c) { c.layers[1].startUs = 9'999'999; }, 1},
        {"picture solo", [](AnimationComposition& c) { c.layers[0].solo = true; }, 0},
        {"sound solo",
         [](AnimationComposition& c) {
             c.layers[1].solo = true;
             // The copy is taken with solo set and then loses it, so of one solo and one ordinary
             // voice only the first may sound.
             c.layers.push_back(c.layers[1]);
             c.layers.back().id = "unsolo";
             c.layers.back().solo = false;
         },
         1},
        {"two voices", [](AnimationComposition& c) { c.layers.push_back(c.layers[1]); }, 2},
    };
    for (const auto& test : cases)
        EXPECT_EQ(clipsWith(test.change).size(), test.clips) << test.what;

    // A replaced file is refused by name; an unrecorded size only needs a readable file.
    document.editableAnimationAuthoring().assets[0].sourceBytes = 0;
    test::writeAll(sound, "other");
    EXPECT_EQ(animationSoundClips(*document.animationAuthoring, composition()).size(), 1u);
    // The file now holds the five bytes of "other", so a recorded size of 5000 cannot match.
    document.editableAnimationAuthoring().assets[0].sourceBytes = 5000;
    EXPECT_EQ(test::errorOf([this] { animationSoundClips(*document.animationAuthoring, composition()); }),
              "Audio media is missing or was replaced: song file");
}

TEST_F(AnimationVideoExportTest, FrameCountAndMixLength)
{
    // The frame count rounds up and the mix lasts exactly that many frames: 1'000'001 µs at 25 fps
    // is 25.000025 frames, so 26 frames and 26 / 25 = 1.04 s.
    const struct {
        std::int64_t durationUs;
        std::int32_t fps;
        std::int64_t frames;
        double seconds;
    } cases[] = {
        {10'000'000, 25, 250, 10.0},
        {1'000, 1, 1, 1.0},
        {1'033'333, 30, 31, 31.0 / 30.0},
        {1'000'001, 25, 26, 26.0 / 25.0},
    };
    for (const auto& test : cases) {
        AnimationComposition c;
        c.durationUs = test.durationUs;
        c.fps = test.fps;
        const AnimationExportTiming timing = animationExportTiming(c);
        EXPECT_EQ(timing.frames, test.frames) << test.durationUs << " µs at " << test.fps;
        EXPECT_DOUBLE_EQ(timing.mixSeconds, test.seconds) << test.durationUs << " µs at " << test.fps;
    }
}

TEST(AnimationExportLetterbox, FitsCentredOnBlack)
{
    // The canvas is 2:1, so in 1000 x 300 the height limits it to 600 x 300, with (1000 - 600) / 2
    // = 200 black columns on each side.
    QImage canvas(2048, 1024, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::red);
    const struct {
        QSize size;
        QRect drawn;
    } cases[] = {
        {QSize(1920, 1080), QRect(0, 60, 1920, 960)},
        {QSize(1000, 1000), QRect(0, 250, 1000, 500)},
        {QSize(1000, 300), QRect(200, 0, 600, 300)},
    };
    for (const auto& test : cases) {
        const QImage frame = letterboxAnimationFrame(canvas, test.size);
        EXPECT_EQ(frame.size(), test.size);
        EXPECT_EQ(frame.format(), QImage::Format_RGB888);
        for (const QPoint& inside : {test.drawn.topLeft(), test.drawn.bottomRight(), test.drawn.center()})
            EXPECT_EQ(frame.pixelColor(inside), QColor(Qt::red)) << inside.x() << ", " << inside.y();
        // The comparisons count as 0 or 1, so each point leaves the picture by one pixel, only
        // along the axis that has bars: (0, 60) becomes (0, 59), and the inclusive corner (1919,
        // 1019) becomes (1919, 1020). A size without bars would not move the points and cannot be
        // listed here.
        for (const QPoint& outside : {test.drawn.topLeft() - QPoint(test.drawn.left() > 0, test.drawn.top() > 0),
                                      test.drawn.bottomRight() + QPoint(test.drawn.left() > 0, test.drawn.top() > 0)})
            EXPECT_EQ(frame.pixelColor(outside), QColor(Qt::black)) << outside.x() << ", " << outside.y();
    }
}

} // namespace
} // namespace orvane

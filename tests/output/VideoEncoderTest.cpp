/*
 * Checks the MP4 encode in two layers: first the argument list and the encoder choice as plain
 * text functions, then whole encodes through VideoExporter::encodeMp4. The fixture gives each test
 * its own temporary folder and an error text that is emptied before each encode. Failure cases
 * swap the global encoder locator for a scripted tool or an empty path, so it has to be put back
 * before a later test needs the real ffmpeg. The last two tests run that ffmpeg and read the
 * finished file back. After failed encodes the folder is listed, to show that no partial file
 * stayed behind.
 */
#include "output/VideoExporter.h"

#include "support/TestFiles.h"
#include "VideoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

namespace orvane {
namespace {

// Splits at every single space and keeps empty parts, so a doubled space in a list would add an
// empty argument. Arguments that contain a space themselves, such as the music path below, have to
// be appended separately.
QStringList words(const char* text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

// The red channel follows the frame index and wraps after 255 (frame 300 gets 44), so neighbouring
// frames differ. The images are RGB32 although the encoder is told rgb24, which leaves the
// conversion to the exporter.
VideoFrameSource flatFrames(int width, int height)
{
    return [width, height](quint64 index) {
        QImage frame(width, height, QImage::Format_RGB32);
        frame.fill(QColor(static_cast<int>(index % 256), 80, 160));
        return frame;
    };
}

// Names in the folder other than `keep`: what an encode left behind.
QStringList leftovers(const QString& folder, const QStringList& keep)
{
    // Hidden is needed because partial files start with a dot, and System because Qt lists
    // dangling links only with it. Subfolders are not listed.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : keep)
        names.removeAll(name);
    return names;
}

TEST(EncoderArguments, TheThreeExampleListsWithTheMusicDeparture)
{
    // These are the arguments up to the video input, written for the default options: 1280 x 720
    // at 25 fps.
    const QStringList input = words("-hide_banner -loglevel error -f rawvideo -pix_fmt rgb24 -s:v 1280x720 -r 25 -i "
                                    "pipe:0");
    VideoExportOptions options;
    EXPECT_EQ(buildEncoderArguments(options, 300, QStringLiteral("libx264"), QStringLiteral("/v/.a.u.partial.mp4")),
              input + words("-map 0:v:0 -c:v libx264 -preset medium -crf 20 -an -pix_fmt yuv420p -frames:v 300 "
                            "-movflags +faststart -y /v/.a.u.partial.mp4"));

    // With music the frame count is left out: "-frames:v" would close the whole output when the
    // video reaches it and cut the sound short. The music path is absolute and marked as a file.
    options.musicFile = QStringLiteral("/music/a b.wav");
    // The loop flag has to stand before the "-i" it applies to, since ffmpeg reads input options
    // ahead of their input.
    options.loopMusic = true;
    options.musicDelaySeconds = 1.5;
    QStringList music = input;
    music << QStringLiteral("-stream_loop") << QStringLiteral("-1") << QStringLiteral("-i")
          << QStringLiteral("file:/music/a b.wav");
    // The numbers follow from the options: 300 frames at 25 fps last 12 s, the delay of 1.5 s
    // becomes 1500 ms, 1280 × 720 × 25 × 0.12 gives 2764800 bits per second, and the key frame
    // distance of 50 is two seconds of frames. apad lengthens short music without end, so atrim
    // and "-t" are what set the end.
    music << words("-map 0:v:0 -map 1:a:0 -c:v libopenh264 -b:v 2764800 -allow_skip_frames 0 -g 50 -c:a aac "
                   "-profile:a aac_low -b:a 128k -ar 48000 -ac 2 -af "
                   "volume=1,adelay=1500:all=1,apad,atrim=duration=12,asetpts=N/SR/TB -t 12 -pix_fmt yuv420p "
                   "-movflags +faststart -y /v/p.mp4");
    EXPECT_EQ(buildEncoderArguments(options, 300, QStringLiteral("libopenh264"), QStringLiteral("/v/p.mp4")), music);

    VideoExportOptions toolbox;
    toolbox.width = 1920;
    toolbox.height = 1080;
    // Without high quality the factor is 0.06 instead of 0.12: 1920 × 1080 × 25 × 0.06 = 3110400.
    toolbox.highQuality = false;
    EXPECT_EQ(buildEncoderArguments(toolbox, 300, QStringLiteral("h264_videotoolbox"), QStringLiteral("p.mp4")),
              words("-hide_banner -loglevel error -f rawvideo -pix_fmt rgb24 -s:v 1920x1080 -r 25 -i pipe:0 -map "
                    "0:v:0 -c:v h264_videotoolbox -b:v 3110400 -allow_sw 1 -realtime 0 -g 50 -an -pix_fmt yuv420p "
                    "-frames:v 300 -movflags +faststart -y p.mp4"));
}

TEST(EncoderArguments, NumbersQualityAndRelativeMusic)
{
    VideoExportOptions options;
    options.fps = 29.97;
    options.highQuality = false;
    const QStringList x264 = buildEncoderArguments(options, 100, QStringLiteral("libx264"), QStringLiteral("p"));
    EXPECT_EQ(x264.at(x264.indexOf(QStringLiteral("-r")) + 1), QStringLiteral("29.97"));
    EXPECT_EQ(x264.at(x264.indexOf(QStringLiteral("-crf")) + 1), QStringLiteral("26"));
    // libx264 is steered by its quality factor alone, so neither a bit rate nor a key frame
    // distance may appear beside it.
    EXPECT_FALSE(x264.contains(QStringLiteral("-b:v")) || x264.contains(QStringLiteral("-g")));

    // Small frames: the bit rate floor of 500,000, halved against high quality but never below it.
    options.width = 64;
    options.height = 64;
    // Changes the shared options, so highQuality stays false for the music check further down. By
    // size alone, 64 × 64 × 29.97 × 0.12 would give only about 14,700 bits per second, so both
    // answers come from the floor.
    const auto bitRate = [&](bool high) {
        options.highQuality = high;
        const QStringList list = buildEncoderArguments(options, 100, QStringLiteral("libopenh264"), QStringLiteral("p"));
        EXPECT_FALSE(list.contains(QStringLiteral("-crf")));
        return list.at(list.indexOf(QStringLiteral("-b:v")) + 1);
    };
    EXPECT_EQ(bitRate(true), QStringLiteral("1000000"));
    EXPECT_EQ(bitRate(false), QStringLiteral("500000"));

    // A relative music name that reads like a protocol still names a file in the current folder.
    options.musicFile = QStringLiteral("data:tone.wav");
    options.musicVolume = 0.35;
    options.musicDelaySeconds = 0.0005; // rounds half away from zero: 1 ms
    const QStringList list = buildEncoderArguments(options, 100, QStringLiteral("libx264"), QStringLiteral("p"));
    // The search starts at index 13 because the first 13 entries end with "-i pipe:0"; from there
    // the next "-i" is the music input.
    EXPECT_EQ(list.at(list.indexOf(QStringLiteral("-i"), 13) + 1),
              QStringLiteral("file:") + QDir::current().absoluteFilePath(QStringLiteral("data:tone.wav")));
    EXPECT_FALSE(list.contains(QStringLiteral("-stream_loop")));
    // The length is 100 frames / 29.97 fps = 3.33667000334 s, written with twelve significant
    // digits so that the sound does not end visibly early or late.
    EXPECT_TRUE(list.contains(
        QStringLiteral("volume=0.35,adelay=1:all=1,apad,atrim=duration=3.33667000334,asetpts=N/SR/TB")));
    EXPECT_FALSE(list.contains(QStringLiteral("-frames:v")));
}

TEST(EncoderChoice, ListingPatterns)
{
    // With both encoders listed, libx264 is the answer.
    EXPECT_EQ(pickH264Encoder(QStringLiteral(" V....D libx264              H.264\n V..... libopenh264 x\n")),
              QStringLiteral("libx264"));
    // The name has to match as a whole word: libx264rgb does not count as libx264, so the choice
    // falls to libopenh264.
    EXPECT_EQ(pickH264Encoder(QStringLiteral(" V....D libx264rgb  H.264 RGB\n V..... libopenh264 OpenH264\n")),
              QStringLiteral("libopenh264"));
    EXPECT_EQ(pickH264Encoder(QStringLiteral(" V..... h264_videotoolbox VT\n")), QStringLiteral("h264_videotoolbox"));
    // A name counts only behind video flags. An audio line and a line without flags both give an
    // empty answer.
    EXPECT_EQ(pickH264Encoder(QStringLiteral(" A..... libx264 misfiled\n libx264 no flags\n")), QString());
}

class EncoderTest : public ::testing::Test {
protected:
    QString target() const { return dir.path() + QStringLiteral("/show.mp4"); }
    // Empties the error first, so a text read after the call comes from this encode and not from
    // an earlier one.
    bool encode(quint64 frames, const VideoExportOptions& options, const VideoFrameSource& source,
                std::atomic<bool>* cancel = nullptr, const VideoProgress& progress = {})
    {
        error.clear();
        return VideoExporter::encodeMp4(frames, options, source, cancel, progress, &error);
    }
    // Frames of 64 x 48 keep an encode short. A source used with these options has to deliver that
    // same size, as a differing frame ends the encode.
    VideoExportOptions small() const
    {
        VideoExportOptions options;
        options.outputPath = target();
        options.width = 64;
        options.height = 48;
        return options;
    }

    QTemporaryDir dir;
    QString error;
};

TEST_F(EncoderTest, RequestChecksComeBeforeAnyTool)
{
    // Without a tool an accepted request gets as far as the probe.
    const auto saved = videoEncoderToolLocator();
    // The accessor returns a reference to a global function, so the old one is copied here and
    // assigned back at the end.
    videoEncoderToolLocator() = [] { return QString(); };
    const QString invalid = QStringLiteral("Invalid video frame count, dimensions, FPS or output path.");
    const QString accepted = QStringLiteral("未找到随程序提供的视频编码组件。");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.mp4")));
    // The link points at a file that does not exist yet. It is refused for being a link, and its
    // own name ends in .mp4 so that the suffix cannot be the reason.
    ASSERT_TRUE(QFile::link(target(), dir.filePath(QStringLiteral("link.mp4"))));
    // Each row starts from valid options and changes what it names, and most rows sit right at a
    // limit. 8192 × 2048 is 16,777,216 pixels and passes, while 8192 × 4096 is twice that and
    // fails although both sides are even. The 8194 x 2 row has few pixels, so only its width can
    // refuse it.
    const struct {
        const char* what;
        quint64 frames;
        std::function<void(VideoExportOptions&)> change;
        QString error;
    } cases[] = {
        {"1 frame", 1, [](VideoExportOptions&) {}, accepted},
        {"100,000 frames", 100'000, [](VideoExportOptions&) {}, accepted},
        {"0 frames", 0, [](VideoExportOptions&) {}, invalid},
        {"100,001 frames", 100'001, [](VideoExportOptions&) {}, invalid},
        {"odd height", 1, [](VideoExportOptions& o) { o.height = 721; }, invalid},
        {"too wide", 1, [](VideoExportOptions& o) { o.width = 8194, o.height = 2; }, invalid},
        {"too many pixels", 1, [](VideoExportOptions& o) { o.width = 8192, o.height = 4096; }, invalid},
        {"8192 x 2048", 1, [](VideoExportOptions& o) { o.width = 8192, o.height = 2048; }, accepted},
        {"fps 0.5", 1, [](VideoExportOptions& o) { o.fps = 0.5; }, invalid},
        {"fps 120.5", 1, [](VideoExportOptions& o) { o.fps = 120.5; }, invalid},
        {"fps NaN", 1, [](VideoExportOptions& o) { o.fps = std::nan(""); }, invalid},
        {"fps 1", 1, [](VideoExportOptions& o) { o.fps = 1; }, accepted},
        {"fps 120", 1, [](VideoExportOptions& o) { o.fps = 120; }, accepted},
        {"suffix MP4", 1, [this](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("A.MP4")); },
         accepted},
        {".mov", 1, [this](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("a.mov")); }, invalid},
        {"folder", 1, [this](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("folder.mp4")); },
         invalid},
        {"link", 1, [this](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("link.mp4")); },
         invalid},
        {"missing folder", 1,
         [this](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("none/a.mp4")); }, invalid},
        {"32 kHz", 1, [](VideoExportOptions& o) { o.audioSampleRate = 32000; },
         QStringLiteral("Audio sample rate must be 44100 or 48000 Hz.")},
        {"44.1 kHz", 1, [](VideoExportOptions& o) { o.audioSampleRate = 44100; }, accepted},
    };
    for (const auto& test : cases) {
        VideoExportOptions options;
        options.outputPath = target();
        test.change(options);
        // The 2 x 2 frames do not fit the requested sizes. That does not matter here, because even
        // an accepted request ends at the missing tool, before a frame is used.
        EXPECT_FALSE(encode(test.frames, options, flatFrames(2, 2))) << test.what;
        EXPECT_EQ(error, test.error) << test.what;
    }
    // Valid options with an empty function as source are refused with the same text as bad
    // numbers.
    EXPECT_FALSE(encode(1, small(), VideoFrameSource()));
    EXPECT_EQ(error, invalid) << "no frame source";
    EXPECT_EQ(leftovers(dir.path(), {QStringLiteral("link.mp4")}), QStringList());
    videoEncoderToolLocator() = saved;
}

TEST_F(EncoderTest, ProbeReadsTheListing)
{
    // The doubled backslash reaches the script as the two characters \n, which its printf turns
    // into a line break. The last row shows that a failing exit code counts even when the listing
    // itself is complete.
    const struct {
        const char* listing;
        int exitCode;
        bool aac;
        QString answer;
    } cases[] = {
        {test::FakeEncoderTool::kFullListing, 0, true, QString()},
        {" V..... libopenh264  OpenH264\\n", 0, false, QString()},
        {" V..... libopenh264  OpenH264\\n", 0, true, QStringLiteral("当前视频组件不支持 AAC 音频编码。")},
        {" V..... mpeg4  MPEG-4\\n A..... aac AAC\\n", 0, false, QStringLiteral("当前视频组件不支持 H.264 编码。")},
        {test::FakeEncoderTool::kFullListing, 1, false, QStringLiteral("无法查询视频编码器。")},
    };
    for (const auto& probe : cases) {
        // Each pass rewrites the same script file, and the destructor puts the locator back before
        // the next pass.
        const test::FakeEncoderTool tool(dir.path(), QStringLiteral("exit 0"), probe.listing, probe.exitCode);
        EXPECT_EQ(probeVideoEncoders(probe.aac), probe.answer) << probe.listing;
    }
    {
        // A silent export never asks for AAC; one with music does.
        const test::FakeEncoderTool tool(dir.path(), QStringLiteral("exit 0"), " V....D libx264 x264\\n");
        // The music file is not created, so the AAC answer also shows that the encoder probe comes
        // before a complaint about the file.
        VideoExportOptions options = small();
        options.musicFile = dir.filePath(QStringLiteral("m.wav"));
        EXPECT_FALSE(encode(2, options, flatFrames(64, 48)));
        EXPECT_EQ(error, QStringLiteral("当前视频组件不支持 AAC 音频编码。"));
    }

    const auto saved = videoEncoderToolLocator();
    videoEncoderToolLocator() = [this] { return dir.filePath(QStringLiteral("absent")); };
    // Only the beginning is compared, because the reason behind the colon comes from the system.
    EXPECT_TRUE(probeVideoEncoders(false).startsWith(QStringLiteral("无法启动视频编码组件：")));
    videoEncoderToolLocator() = saved;
    EXPECT_EQ(probeVideoEncoders(true), QString()) << "the program's own ffmpeg";
}

TEST_F(EncoderTest, EncoderFailuresEndWithTheirTextsAndTakeNothingAlong)
{
    // An earlier video at the target has to survive each failure, which is why the encode writes
    // to a partial file beside it.
    test::writeAll(target(), "the previous video");
    QByteArray longTail;
    // Grows past 20,000 bytes so that it exceeds the 16,384 bytes of error output that are kept.
    // It is plain ASCII, so cutting it at a byte cannot split a character.
    for (int i = 0; longTail.size() < 20'000; ++i)
        longTail += "line " + QByteArray::number(i) + "\n";
    test::writeAll(dir.filePath(QStringLiteral("tail.txt")), longTail);
    const QString keep[] = {QStringLiteral("show.mp4"), QStringLiteral("fake-ffmpeg.sh"), QStringLiteral("tail.txt")};
    // The exit 1 and tiny result scripts read their whole input, so only the exit code or the few
    // bytes written can fail them. The early exit script takes 1000 of the 20 × 9,216 bytes and
    // ends with code 0, so the broken pipe is what gives it away.
    const struct {
        const char* what;
        QString body;
        QString error;
    } cases[] = {
        {"exit 1", QStringLiteral("echo partial > \"$last\"; cat > /dev/null; echo 'x264 [error]: broken' >&2; exit 1"),
         QStringLiteral("H.264/AAC 视频编码失败。\nx264 [error]: broken\n")},
        {"early exit", QStringLiteral("echo partial > \"$last\"; head -c 1000 > /dev/null; echo 'gave up' >&2; exit 0"),
         QStringLiteral("视频编码器提前退出。\ngave up\n")},
        {"tiny result", QStringLiteral("echo partial > \"$last\"; cat > /dev/null"),
         QStringLiteral("编码结果无效或无法读取。")},
        {"long error output", QStringLiteral("cat > /dev/null; cat '%1' >&2; exit 3").arg(dir.filePath("tail.txt")),
         QStringLiteral("H.264/AAC 视频编码失败。\n") + QString::fromUtf8(longTail.right(16'384))},
    };
    for (const auto& test : cases) {
        const test::FakeEncoderTool tool(dir.path(), test.body);
        EXPECT_FALSE(encode(20, small(), flatFrames(64, 48))) << test.what;
        EXPECT_EQ(error, test.error) << test.what;
        EXPECT_EQ(test::readAll(target()), "the previous video") << test.what;
        EXPECT_EQ(leftovers(dir.path(), {keep[0], keep[1], keep[2]}), QStringList()) << test.what;
    }
}

TEST_F(EncoderTest, BadFramesAndCancelRemoveThePartialFile)
{
    test::writeAll(target(), "the previous video");
    const test::FakeEncoderTool tool(dir.path(), QStringLiteral("echo partial > \"$last\"; cat > /dev/null"));
    const QStringList keep{QStringLiteral("show.mp4"), QStringLiteral("fake-ffmpeg.sh")};
    VideoExportOptions options = small();
    // One frame is now 1280 × 720 × 3 = 2,764,800 bytes, far more than a pipe usually buffers, so
    // the encoder has to read while frames are written.
    options.width = 1280;
    options.height = 720;

    // The third frame is one pixel narrow.
    QStringList seenWhileEncoding;
    const VideoFrameSource narrowThird = [&](quint64 index) {
        if (index == 2) {
            // Frames are rendered ahead of the pipe: give the encoder its start.
            QElapsedTimer clock;
            clock.start();
            // Waits at most ten seconds, so a partial file that does not appear fails the checks
            // below instead of hanging the test.
            while (leftovers(dir.path(), keep).isEmpty() && clock.elapsed() < 10'000)
                QThread::msleep(5);
            seenWhileEncoding = leftovers(dir.path(), keep);
        }
        return QImage(index == 2 ? 1279 : 1280, 720, QImage::Format_RGB888);
    };
    std::vector<int> progress;
    EXPECT_FALSE(encode(5, options, narrowThird, nullptr, [&](int done, int total) {
        progress.push_back(done);
        EXPECT_EQ(total, 5);
    }));
    EXPECT_EQ(error, QStringLiteral("视频帧像素步长无效。"));
    // Only frames handed to the encoder are counted, in order: at most the two good ones.
    EXPECT_LE(progress.size(), 2u);
    // Counts have to run 1, 2 without gaps. Fewer than two are allowed, since the bad third frame
    // may be found before the good ones are written.
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], static_cast<int>(i + 1));
    EXPECT_EQ(seenWhileEncoding.size(), 1) << "the partial file existed while the frames went out";
    EXPECT_TRUE(seenWhileEncoding.value(0).startsWith(QStringLiteral(".show.")));
    EXPECT_TRUE(seenWhileEncoding.value(0).endsWith(QStringLiteral(".partial.mp4")));
    EXPECT_EQ(leftovers(dir.path(), keep), QStringList());

    // Cancelled after the second frame.
    std::atomic<bool> cancel{false};
    // The flag is raised from inside the progress callback, so the encode has to look at it
    // between frames; 48 of the 50 are still to come.
    EXPECT_FALSE(encode(50, options, flatFrames(1280, 720), &cancel, [&](int done, int) {
        if (done == 2)
            cancel = true;
    }));
    EXPECT_EQ(error, QStringLiteral("已取消视频导出。"));
    EXPECT_EQ(test::readAll(target()), "the previous video");
    EXPECT_EQ(leftovers(dir.path(), keep), QStringList());

    {
        // An encoder that stops reading in the middle of the first large frame.
        const test::FakeEncoderTool quitter(dir.path(), QStringLiteral("head -c 1000 > /dev/null; echo 'gave up' >&2"));
        // The quitter writes its script to the same path as the outer tool. Its destructor
        // restores the locator but not the file, so the throwing source below still runs against
        // the quitting script.
        EXPECT_FALSE(encode(5, options, flatFrames(1280, 720)));
        EXPECT_EQ(error, QStringLiteral("视频编码器提前退出。\ngave up\n"));
    }

    // A frame source that throws ends the encode with its text.
    EXPECT_FALSE(encode(5, options, [](quint64) -> QImage { throw std::runtime_error("源帧坏了"); }));
    EXPECT_EQ(error, QStringLiteral("源帧坏了"));
    EXPECT_EQ(leftovers(dir.path(), keep), QStringList());
}

TEST_F(EncoderTest, PaddedImageLinesArePackedForThePipe)
{
    // 66 × 3 bytes a line: the image pads each line to 200 bytes, the pipe must not see the padding.
    VideoExportOptions options = small();
    options.width = 66;
    // Red on the left, blue from column 33 on: a shift of the lines moves this edge and shows up
    // in the samples below.
    const VideoFrameSource halves = [](quint64) {
        QImage frame(66, 48, QImage::Format_RGB888);
        frame.fill(Qt::red);
        for (int y = 0; y < 48; ++y)
            for (int x = 33; x < 66; ++x)
                frame.setPixelColor(x, y, Qt::blue);
        return frame;
    };
    ASSERT_TRUE(encode(3, options, halves)) << error.toStdString();
    const QByteArray first = test::firstFrameRgb(target());
    ASSERT_EQ(first.size(), 66 * 48 * 3);
    for (const int y : {2, 24, 45}) {
        const auto left = static_cast<qsizetype>((y * 66 + 10) * 3);
        const auto right = static_cast<qsizetype>((y * 66 + 55) * 3);
        EXPECT_GT(static_cast<unsigned char>(first[left]), 200) << y;
        EXPECT_LT(static_cast<unsigned char>(first[left + 2]), 60) << y;
        EXPECT_LT(static_cast<unsigned char>(first[right]), 60) << y;
        EXPECT_GT(static_cast<unsigned char>(first[right + 2]), 200) << y;
    }
}

TEST_F(EncoderTest, MusicLastsAsLongAsTheVideo)
{
    // A relative name that ffmpeg would otherwise take for its "data:" protocol.
    const QString previous = QDir::currentPath();
    // The current folder belongs to the whole process. It is put back before the result is
    // asserted, so a failed encode cannot leave later tests in a folder that is about to be
    // deleted.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    test::writeTone(dir.filePath(QStringLiteral("data:tone.wav")), 5);
    VideoExportOptions options;
    options.outputPath = target();
    options.musicFile = QStringLiteral("data:tone.wav");
    // Five seconds of tone after a delay of 1.5 s would end at 6.5 s; looping carries the sound on
    // to the end of the video.
    options.loopMusic = true;
    options.musicDelaySeconds = 1.5;
    const bool saved = encode(300, options, flatFrames(1280, 720));
    QDir::setCurrent(previous);
    ASSERT_TRUE(saved) << error.toStdString();

    const test::ProbedVideo probed = test::probeVideo(target());
    EXPECT_EQ(probed.video.codec, QStringLiteral("h264"));
    EXPECT_EQ(probed.video.frames, 300);
    EXPECT_NEAR(probed.video.seconds, 12.0, 1e-6);
    ASSERT_TRUE(probed.hasAudio);
    EXPECT_EQ(probed.audio.codec, QStringLiteral("aac"));
    // AAC stores sound in blocks of 1024 samples, about 21 ms at 48 kHz, so its length cannot be
    // held to the microsecond like the video's.
    EXPECT_NEAR(probed.audio.seconds, 12.0, 0.04) << "within one video frame";
}

} // namespace
} // namespace orvane

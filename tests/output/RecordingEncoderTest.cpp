/*
 * Checks how frames and sound become one MP4: the choice of encoder, the two command lines, and
 * whole recordings with working and scripted tools. A recording goes from start() through a probe
 * to the video run, announced by ready; writeFrame() and writeAudio() then feed it until
 * finishInput(), and a finishing run joins the parts. It ends in completed or failed, and both
 * come through the event loop once a run is under way, so the tests wait for them before they look
 * at files. Until then the parts lie beside the output under longer names.
 */
#include "RecordingLeftovers.h"
#include "RecordingMedia.h"

#include "output/RecordingEncoder.h"
#include "output/RecordingJournal.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace orvane {
namespace {

// Shaped like the tool's own encoder list: flags, whose first letter tells video from audio, then
// the name, then a free description. Only the first two may decide a match.
const QString kLibx264Line = QStringLiteral(" V....D libx264              libx264 H.264 / AVC (codec h264)\n");
const QString kAacLine = QStringLiteral(" A..... aac                  AAC (Advanced Audio Coding)\n");

TEST(RecordingEncoderChoiceTest, PicksTheFirstH264EncoderOfOursThatTheListOffers)
{
    const QString videotoolbox = QStringLiteral(" V....D h264_videotoolbox    VideoToolbox H.264 Encoder\n");
    const QString openh264 = QStringLiteral(" V....D libopenh264          OpenH264 H.264 (codec h264)\n");
    struct Case {
        const char* what;
        QString list;
        QString expected;
    };
    // The order of preference is fixed and does not follow the list: libx264 wins although
    // libopenh264 is listed before it, and videotoolbox wins from the last line.
    const Case cases[] = {
        {"libx264 before libopenh264", openh264 + kLibx264Line, QStringLiteral("libx264")},
        {"videotoolbox before both", kLibx264Line + openh264 + videotoolbox, QStringLiteral("h264_videotoolbox")},
        {"libopenh264 alone", openh264, QStringLiteral("libopenh264")},
        {"a longer name is another encoder",
         QStringLiteral(" V....D libx264rgb           libx264 H.264 RGB (codec h264)\n"), QString()},
        {"an audio line of that name", QStringLiteral(" A..... libx264   oddity\n"), QString()},
        {"the name only in a description",
         QStringLiteral(" V....D h264_nvenc           like libx264 but on NVIDIA\n"), QString()},
        {"nothing", QString(), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseRecordingVideoEncoder(c.list), c.expected) << c.what;

    EXPECT_TRUE(listsAacEncoder(kLibx264Line + kAacLine));
    // Names are compared whole, so aac_at does not count as aac; the next check shows that the
    // name on a video line does not count either.
    EXPECT_FALSE(listsAacEncoder(kLibx264Line + QStringLiteral(" A..... aac_at    AudioToolbox AAC\n")));
    EXPECT_FALSE(listsAacEncoder(QStringLiteral(" V..... aac  not audio\n")));
}

TEST(RecordingEncoderChoiceTest, VideoArgumentsCarryTheEncoderOptionsAndBitrate)
{
    const QStringList head{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                           QStringLiteral("-f"),           QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                           QStringLiteral("rgb24"),        QStringLiteral("-s:v")};
    // Fragments and an empty header at the front are what make an unfinished file playable. The
    // fragment length is in microseconds, so 200000 is 0.2 s, and -n refuses to overwrite an
    // existing file.
    const QStringList tail{QStringLiteral("-pix_fmt"),       QStringLiteral("yuv420p"),
                           QStringLiteral("-flush_packets"), QStringLiteral("1"),
                           QStringLiteral("-movflags"),      QStringLiteral("+frag_keyframe+empty_moov+default_base_moof"),
                           QStringLiteral("-frag_duration"), QStringLiteral("200000"),
                           QStringLiteral("-n"),             QStringLiteral("/r/a.mp4.video.mp4")};
    struct Case {
        QString encoder;
        QSize size;
        int fps;
        QStringList options;
    };
    // The bitrate is a fifth of a bit per pixel: 1280 × 720 × 25 / 5 = 4608000. For 320 × 240 at
    // 15 that would be 230400, so the floor of 1000000 applies. libx264 works by quality and gets
    // no bitrate.
    const Case cases[] = {
        {QStringLiteral("libx264"), {1280, 720}, 25,
         {QStringLiteral("-preset"), QStringLiteral("veryfast"), QStringLiteral("-crf"), QStringLiteral("20"), QStringLiteral("-bf"), QStringLiteral("0"),
          QStringLiteral("-x264-params"), QStringLiteral("rc-lookahead=5:sync-lookahead=0")}},
        {QStringLiteral("libopenh264"), {320, 240}, 15,
         {QStringLiteral("-b:v"), QStringLiteral("1000000"), QStringLiteral("-allow_skip_frames"), QStringLiteral("0")}},
        {QStringLiteral("libopenh264"), {1280, 720}, 25,
         {QStringLiteral("-b:v"), QStringLiteral("4608000"), QStringLiteral("-allow_skip_frames"), QStringLiteral("0")}},
        {QStringLiteral("h264_videotoolbox"), {3840, 2160}, 60,
         {QStringLiteral("-b:v"), QStringLiteral("99532800"), QStringLiteral("-allow_sw"), QStringLiteral("1"),
          QStringLiteral("-realtime"), QStringLiteral("1")}},
    };
    for (const Case& c : cases) {
        // Order matters here, because the tool applies options to the next file named: size and
        // rate before -i describe the raw input, and those after it belong to the output. A -g
        // equal to the frame rate asks for a key frame at least once a second.
        const QStringList expected = head
            + QStringList{QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height()), QStringLiteral("-r"),
                          QString::number(c.fps), QStringLiteral("-i"), QStringLiteral("pipe:0"),
                          QStringLiteral("-an"), QStringLiteral("-c:v"), c.encoder}
            + c.options + QStringList{QStringLiteral("-g"), QString::number(c.fps)} + tail;
        EXPECT_EQ(recordingVideoArguments(c.encoder, c.size, c.fps, QStringLiteral("/r/a.mp4.video.mp4")), expected)
            << c.encoder.toStdString() << " " << c.size.width();
    }
}

TEST(RecordingEncoderChoiceTest, FinishingLastsExactlyAsLongAsTheFrames)
{
    struct Case {
        std::int64_t frames;
        int fps;
        const char* duration;
    };
    for (const Case& c : {Case{250, 25, "10.000000"}, Case{1, 60, "0.016667"}, Case{50, 25, "2.000000"}}) {
        const QStringList arguments = recordingFinishingArguments(
            QStringLiteral("v.mp4"), QStringLiteral("a.f32"), 44100, c.frames, c.fps, QStringLiteral("f.mp4"));
        const qsizetype at = arguments.indexOf(QStringLiteral("-t"));
        // Has to stop the test: with an index of -1, the line below would compare the first
        // argument instead.
        ASSERT_GE(at, 0);
        EXPECT_EQ(arguments.at(at + 1), QString::fromLatin1(c.duration)) << c.frames << " at " << c.fps;
    }
    // Raw samples carry no header, so format, rate and channels must stand before their -i. The
    // apad filter adds silence without end, and it is -t that stops it at the length of the video.
    EXPECT_EQ(recordingFinishingArguments(QStringLiteral("v.mp4"), QStringLiteral("a.f32"), 44100, 50, 25,
                                          QStringLiteral("f.mp4")),
              (QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                           QStringLiteral("-i"), QStringLiteral("v.mp4"), QStringLiteral("-f"), QStringLiteral("f32le"),
                           QStringLiteral("-ar"), QStringLiteral("44100"), QStringLiteral("-ac"), QStringLiteral("2"),
                           QStringLiteral("-i"), QStringLiteral("a.f32"), QStringLiteral("-map"), QStringLiteral("0:v:0"),
                           QStringLiteral("-map"), QStringLiteral("1:a:0"), QStringLiteral("-c:v"), QStringLiteral("copy"),
                           QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("192k"),
                           QStringLiteral("-ar"), QStringLiteral("44100"), QStringLiteral("-af"), QStringLiteral("apad"),
                           QStringLiteral("-t"), QStringLiteral("2.000000"), QStringLiteral("-movflags"),
                           QStringLiteral("+faststart"), QStringLiteral("-n"), QStringLiteral("f.mp4")}));
    // Without sound the video is copied alone.
    EXPECT_EQ(recordingFinishingArguments(QStringLiteral("v.mp4"), QString(), 48000, 50, 25, QStringLiteral("f.mp4")),
              (QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                           QStringLiteral("-i"), QStringLiteral("v.mp4"), QStringLiteral("-map"), QStringLiteral("0:v:0"),
                           QStringLiteral("-c:v"), QStringLiteral("copy"), QStringLiteral("-t"), QStringLiteral("2.000000"),
                           QStringLiteral("-movflags"), QStringLiteral("+faststart"), QStringLiteral("-n"),
                           QStringLiteral("f.mp4")}));
}

// One encoder writing into a temporary folder, with its signals recorded.
class RecordingEncoderTest : public ::testing::Test {
protected:
    // The name holds characters outside ASCII, so each test also takes such a path through the
    // tool's arguments and back.
    QString outputPath() const { return folder.filePath(QStringLiteral("录屏_test.mp4")); }
    QStringList filesLeft() const { return QDir(folder.path()).entryList(QDir::Files, QDir::Name); }
    // True for either outcome, so a wait on it returns at once when a recording fails instead of
    // running into its timeout.
    bool ended() const { return !completed.isEmpty() || !failed.isEmpty(); }
    QString failure() const { return failed.isEmpty() ? QString() : failed.first().first().toString(); }

    // Starts and waits for the video run.
    void startRecording(QSize size, bool sound)
    {
        // start() returns while the probe is still running; frames can be written only once ready
        // has come.
        encoder.start(outputPath(), size, 25, sound, 48000);
        ASSERT_TRUE(test::waitFor([&] { return !ready.isEmpty() || ended(); })) << "the encoder never became ready";
        // An early failure also ends the wait above; its message is then printed here.
        ASSERT_EQ(ready.count(), 1) << failure().toStdString();
    }

    // The order of these members matters: the encoder is built from the journal's path and the
    // spies connect to the encoder. Destruction runs backwards, so the encoder is gone before its
    // folders are removed.
    QTemporaryDir folder;
    QTemporaryDir journal;
    RecordingEncoder encoder{QString(), journal.path()};
    QSignalSpy ready{&encoder, &RecordingEncoder::ready};
    QSignalSpy completed{&encoder, &RecordingEncoder::completed};
    QSignalSpy failed{&encoder, &RecordingEncoder::failed};
};

TEST_F(RecordingEncoderTest, FiftySolidFramesBecomeATwoSecondVideoAndNothingElseStays)
{
    // Both rounds use the same encoder, which must accept a new start after it has returned to
    // Idle.
    for (const bool sound : {false, true}) {
        SCOPED_TRACE(sound ? "with sound" : "without sound");
        // The first round's video would block the second, as an existing output is never replaced.
        QFile::remove(outputPath());
        // Without clearing, the signals of the first round would satisfy the waits of the second.
        completed.clear();
        ready.clear();
        startRecording({320, 240}, sound);
        EXPECT_EQ(encoder.stage(), RecordingEncoder::Video);
        QImage frame(320, 240, QImage::Format_RGB32);
        frame.fill(QColor(30, 200, 60));
        int written = 0;
        while (written < 50) {
            // A refused frame is offered again, not skipped, so exactly 50 accepted frames make 2
            // s at 25 a second.
            if (encoder.writeFrame(frame))
                ++written;
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5); // the pipe drains
        }
        EXPECT_EQ(encoder.framesWritten(), 50);
        if (sound) {
            // A little short: the end is padded with silence.
            const std::vector<float> tone = test::toneSeconds(1.5);
            EXPECT_TRUE(encoder.writeAudio(tone));
            // Sound is stereo, so three samples are a frame and a half and the whole block is
            // refused.
            EXPECT_FALSE(encoder.writeAudio(std::span<const float>(tone.data(), 3))) << "half a frame";
        } else {
            EXPECT_FALSE(encoder.writeAudio(test::toneSeconds(0.1))) << "no sound file without sound";
        }
        encoder.finishInput();
        EXPECT_FALSE(encoder.writeFrame(frame)) << "a frame after the end";
        ASSERT_TRUE(test::waitFor([&] { return ended(); }, 60000));
        ASSERT_EQ(completed.count(), 1) << failure().toStdString();
        EXPECT_EQ(completed.first().first().toString(), outputPath());
        EXPECT_EQ(encoder.stage(), RecordingEncoder::Idle);
        EXPECT_EQ(filesLeft(), QStringList{QStringLiteral("录屏_test.mp4")});

        const test::ProbedRecording probed = test::probeRecording(outputPath());
        EXPECT_EQ(probed.videoStreams, 1);
        EXPECT_EQ(probed.frames, 50);
        EXPECT_EQ(probed.size, QSize(320, 240));
        EXPECT_EQ(probed.frameRate, QStringLiteral("25/1"));
        EXPECT_NEAR(probed.duration, 2.0, 0.03);
        // Frame 49 is the last, counting from 0. The colour is only compared closely because
        // conversion to yuv420p and encoding both shift it a little.
        EXPECT_TRUE(test::closeColour(test::decodedFrame(outputPath(), {320, 240}, 49).pixel(160, 120),
                                      QColor(30, 200, 60)));
        EXPECT_EQ(probed.audioStreams, sound ? 1 : 0);
        if (sound) {
            EXPECT_EQ(probed.audioRate, 48000);
            EXPECT_EQ(probed.audioChannels, 2);
            EXPECT_NEAR(probed.audioDuration, 2.0, 0.03);
            // The tone for 1.5 s, then the padding's silence.
            const std::vector<float> heard = test::decodedSound(outputPath(), 48000);
            // Two samples per frame: 95000 frames are 1.98 s, enough for the windows below, the
            // last of which ends at 1.95 s.
            ASSERT_GE(heard.size(), 2u * 95000u);
            // A sine with a peak of 0.5 has an RMS of 0.5 / √2, about 0.354. Both windows keep
            // away from the change at 1.5 s, where the codec may smear one part into the other.
            EXPECT_NEAR(test::rms(heard, 0.2, 1.2), 0.5 / std::sqrt(2.0), 0.02);
            EXPECT_LT(test::rms(heard, 1.6, 1.95), 0.01);
        }
    }
}

TEST_F(RecordingEncoderTest, RefusesSizesRatesAndPathsItCannotEncode)
{
    struct Case {
        const char* what;
        QString path;
        QSize size;
        int fps;
        int rate;
        bool accepted;
    };
    const QString path = outputPath();
    // The size limit is on the pixel count with both sides even: 3840 × 2160 is just allowed, and
    // two more rows are too many.
    const Case cases[] = {
        {"4K", path, {3840, 2160}, 25, 48000, true},
        {"an odd width", path, {1919, 1080}, 25, 48000, false},
        {"an odd height", path, {1920, 1079}, 25, 48000, false},
        {"over 4K pixels", path, {3840, 2162}, 25, 48000, false},
        {"no size", path, {}, 25, 48000, false},
        {"no frame rate", path, {320, 240}, 0, 48000, false},
        {"61 frames a second", path, {320, 240}, 61, 48000, false},
        {"60 frames a second at 44.1 kHz", path, {320, 240}, 60, 44100, true},
        {"22.05 kHz", path, {320, 240}, 25, 22050, false},
        {"no output", QString(), {320, 240}, 25, 48000, false},
    };
    for (const Case& c : cases) {
        failed.clear();
        encoder.start(c.path, c.size, c.fps, true, c.rate);
        // Checked without running the event loop: a refusal is reported inside start() and leaves
        // the encoder idle, while an accepted start is already probing.
        EXPECT_EQ(encoder.stage(), c.accepted ? RecordingEncoder::Probing : RecordingEncoder::Idle) << c.what;
        if (c.accepted) {
            EXPECT_TRUE(failed.isEmpty()) << c.what;
        } else {
            ASSERT_EQ(failed.count(), 1) << c.what;
            EXPECT_EQ(failure(), QStringLiteral("录制视频参数无效。\n录制位置：") + c.path) << c.what;
        }
        // Stops the accepted probes before they reach the video run, so the next case starts from
        // Idle and the folder stays empty.
        encoder.cancel();
    }
    EXPECT_TRUE(filesLeft().isEmpty());
}

TEST_F(RecordingEncoderTest, ALateFailureKeepsTheTemporaryFiles)
{
    startRecording({64, 48}, true);
    EXPECT_TRUE(encoder.writeAudio(test::toneSeconds(0.5)));
    // No frame at all: the video run ends well but holds nothing.
    encoder.finishInput();
    // The reason comes only after the video run has ended, so the failure has to be waited for.
    ASSERT_TRUE(test::waitFor([&] { return ended(); }, 60000));
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failure(), QStringLiteral("没有录到有效画面。\n录制位置：") + outputPath());
    // Both parts stay for the user, since half a second of sound was recorded; only the final name
    // must not appear.
    EXPECT_TRUE(filesLeft().contains(QStringLiteral("录屏_test.mp4.audio.f32")));
    EXPECT_TRUE(filesLeft().contains(QStringLiteral("录屏_test.mp4.video.mp4")));
    EXPECT_FALSE(filesLeft().contains(QStringLiteral("录屏_test.mp4")));
    EXPECT_TRUE(QDir(journal.path()).isEmpty()) << "the failure told where the files are: no later start takes them";
}

// Whether a process whose arguments hold `argument` keeps the file at `path` open.
bool processWithArgumentHoldsOpen(const QString& argument, const QString& path)
{
    // The links under /proc show resolved paths, so a temporary folder reached through a symbolic
    // link would not match without this.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir processes(QStringLiteral("/proc"));
    for (const QString& pid : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile commandLine(processes.filePath(pid + QStringLiteral("/cmdline")));
        // The arguments are separated by zero bytes; splitting there compares whole arguments, so
        // a longer path that merely contains this one does not match. Processes that cannot be
        // read are passed over.
        if (!commandLine.open(QIODevice::ReadOnly) || !commandLine.readAll().split('\0').contains(QFile::encodeName(argument)))
            continue;
        const QDir descriptors(processes.filePath(pid + QStringLiteral("/fd")));
        // Each entry is a link named after a descriptor number, and its target is the open file.
        for (const QString& fd : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            if (QFileInfo(descriptors.filePath(fd)).symLinkTarget() == target)
                return true;
    }
    return false;
}

// The program goes away while it records: the video written until then plays up to its last
// whole fragment, the sound until then is on disk, and the note names the recording for the next
// start. The video run holds the note too, so that a run outliving its program keeps it.
TEST(RecordingEncoderCutOffTest, LeavesAPlayableVideoItsSoundAndItsNote)
{
    QTemporaryDir folder;
    QTemporaryDir notes;
    const QString output = folder.filePath(QStringLiteral("录屏_cut.mp4"));
    const QString video = output + QStringLiteral(".video.mp4");
    // Held in an optional so that the test can destroy the encoder halfway and then look at what
    // it left behind.
    std::optional<RecordingEncoder> encoder(std::in_place, QString(), notes.path());
    // A key frame each second: the first two seconds are whole fragments while the run goes on.
    ASSERT_NO_FATAL_FAILURE(test::recordUntilOnDisk(*encoder, output, 75, 3.0, 50));
    const QStringList held = QDir(notes.path()).entryList(QDir::Files);
    ASSERT_EQ(held.size(), 1);
    const QString note = notes.filePath(held.first());
    EXPECT_TRUE(processWithArgumentHoldsOpen(video, note));
    RecordingJournal other;
    // The claim has to fail while the encoder lives and succeed after it is gone; together the two
    // show that the hold on the note ends with the recording.
    EXPECT_EQ(other.claim(note), RecordingJournal::Busy) << "a running recording is nobody else's";

    encoder.reset(); // as its program dies
    EXPECT_GE(test::framesOnDisk(video), 50);
    // Three seconds of 48000 stereo frames at four bytes a sample: 1152000 bytes, so none of the
    // sound was still waiting in memory.
    EXPECT_EQ(QFileInfo(output + QStringLiteral(".audio.f32")).size(), 3 * 48000 * 2 * 4);
    // The entry is read only after a successful claim, so anything else stops the test here.
    ASSERT_EQ(other.claim(note), RecordingJournal::Taken);
    EXPECT_EQ(other.entry().outputPath, output);
    EXPECT_EQ(other.entry().fps, 25);
    EXPECT_EQ(other.entry().audioSampleRate, 48000);
    EXPECT_TRUE(other.entry().recordsAudio);
}

// A recording that ends before its first frame holds nothing worth keeping.
TEST_F(RecordingEncoderTest, ADiscardedRecordingLeavesNoFile)
{
    startRecording({64, 48}, true);
    // Makes sure there is a file to remove; otherwise the empty folder below would prove nothing.
    ASSERT_TRUE(filesLeft().contains(QStringLiteral("录屏_test.mp4.audio.f32")));
    encoder.discard();
    EXPECT_EQ(encoder.stage(), RecordingEncoder::Idle);
    EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(QLatin1Char(' ')).toStdString();
    // Gives queued signals the chance to arrive, so that the check below really shows that
    // discarding reports neither success nor failure.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ended());
}

TEST_F(RecordingEncoderTest, NeverReplacesAFileOfTheOutputName)
{
    // Written before the start: the recording is accepted all the same, and the clash comes to
    // light only when the finished video is to take its name.
    test::writeAll(outputPath(), "someone else's");
    startRecording({64, 48}, false);
    QImage frame(64, 48, QImage::Format_RGB32);
    frame.fill(Qt::blue);
    ASSERT_TRUE(encoder.writeFrame(frame));
    encoder.finishInput();
    ASSERT_TRUE(test::waitFor([&] { return ended(); }, 60000));
    EXPECT_EQ(failure(), QStringLiteral("无法完成录屏文件保存，临时文件保留在：") + outputPath()
                  + QStringLiteral(".finishing.mp4\n录制位置：") + outputPath());
    EXPECT_EQ(test::readAll(outputPath()), QByteArray("someone else's"));
    // The finished copy and the video it was made from both survive, so nothing recorded is lost
    // to the clash.
    EXPECT_TRUE(filesLeft().contains(QStringLiteral("录屏_test.mp4.video.mp4")));
    EXPECT_TRUE(filesLeft().contains(QStringLiteral("录屏_test.mp4.finishing.mp4")));
}

class FakeEncoderTest : public ::testing::Test {};

TEST_F(FakeEncoderTest, ReportsWhatAToolWithoutTheRightEncodersOrRunsDoes)
{
    // 100000 bytes of error text; the failure shows the last 2000 of them.
    QByteArray longError;
    // The same repeating alphabet that the awk script prints, 97 being the letter a, so the end of
    // the error text can be compared byte for byte.
    for (int i = 0; i < 100000; ++i)
        longError.append(static_cast<char>('a' + i % 26));
    struct Case {
        const char* what;
        QByteArray script;
        bool sound;
        QString message;
    };
    // The script answers each run of the tool. The first asks for the encoder list; the case that
    // passes it exits at once on the video run too, which is reported as ending early. The crash
    // prints nothing, so its message has no text after the colon.
    const Case cases[] = {
        {"no H.264 encoder", "echo ' V....D mpeg4   MPEG-4 part 2'; echo ' A..... aac   AAC'\n", false,
         QStringLiteral("视频组件不支持H.264或AAC录音编码。")},
        {"no AAC encoder for the sound", "echo ' V....D libx264   H.264'\n", true,
         QStringLiteral("视频组件不支持H.264或AAC录音编码。")},
        {"no AAC encoder is fine without sound",
         "case \"$*\" in *-encoders*) echo ' V....D libx264   H.264'; exit 0;; esac\nexit 0\n", false,
         QStringLiteral("视频编码提前结束。")},
        {"a probe that fails",
         "awk 'BEGIN { for (i = 0; i < 100000; i++) printf \"%c\", 97 + i % 26 }' >&2\nexit 3\n", false,
         QStringLiteral("录制视频处理失败：") + QString::fromLatin1(longError.right(2000))},
        {"a probe that crashes", "kill -SEGV $$\n", false, QStringLiteral("录制视频处理失败：")},
    };
    for (const Case& c : cases) {
        test::FakeFfmpeg fake(c.script);
        QTemporaryDir folder;
        const QString output = folder.filePath(QStringLiteral("out.mp4"));
        // Declared after the fake tool and the folder, so it is destroyed before the files it
        // uses.
        RecordingEncoder encoder(fake.base.path(), QString());
        QSignalSpy failed(&encoder, &RecordingEncoder::failed);
        QSignalSpy completed(&encoder, &RecordingEncoder::completed);
        encoder.start(output, {64, 48}, 25, c.sound, 48000);
        ASSERT_TRUE(test::waitFor([&] { return !failed.isEmpty() || !completed.isEmpty(); }, 15000)) << c.what;
        ASSERT_EQ(failed.count(), 1) << c.what;
        // The message is always followed by a line with the output path; the cases hold only the
        // part before it.
        EXPECT_EQ(failed.first().first().toString(), c.message + QStringLiteral("\n录制位置：") + output) << c.what;
        EXPECT_EQ(encoder.stage(), RecordingEncoder::Idle) << c.what;
    }
}

TEST_F(FakeEncoderTest, WithoutAToolTheRecordingFailsAtOnce)
{
    QTemporaryDir empty;
    RecordingEncoder encoder(empty.path(), QString());
    QSignalSpy failed(&encoder, &RecordingEncoder::failed);
    encoder.start(QStringLiteral("/nowhere/out.mp4"), {64, 48}, 25, false, 48000);
    // No waiting here: the missing tool is reported before start() returns.
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.first().first().toString(), QStringLiteral("未找到Orvane视频组件。\n录制位置：/nowhere/out.mp4"));
}

} // namespace
} // namespace orvane

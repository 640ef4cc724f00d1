/*
 * Checks the recording service from its small rules up to finished video files. The rule tests
 * call plain functions; the others share a fixture in which a hand-moved clock and explicit ticks
 * decide when frames fall due, while a real ffmpeg child encodes them. A recording goes through
 * start(), ticks until it runs, clock steps of one frame, stop() and more ticks until it has
 * ended. In the state lists 1 is starting, 2 recording, 3 the phase after a stop or failure, and 0
 * idle.
 */
#include "../RecordingLeftovers.h"
#include "../RecordingMedia.h"
#include "../ServiceRecording.h"

#include "output/RecordingRecovery.h"
#include "output/ScreenRecordingService.h"
#include "support/ChildProcesses.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace orvane {
namespace {

TEST(ScreenRecordingRulesTest, FileNamesCarryTheLocalTimeAndEightHexDigits)
{
    // The identifier's first eight digits go into the name in lower case, ABCDEF01 becoming
    // abcdef01, and the date and time parts are padded with zeros.
    const QString name = recordingFileName(QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5)),
                                           QUuid(QStringLiteral("{ABCDEF01-2345-6789-abcd-ef0123456789}")));
    EXPECT_EQ(name, QStringLiteral("录屏_20250102_030405_abcdef01.mp4"));
    const QString fresh = recordingFileName(QDateTime::currentDateTime(), QUuid::createUuid());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^录屏_\\d{8}_\\d{6}_[0-9a-f]{8}\\.mp4$")).match(fresh).hasMatch())
        << fresh.toStdString();
}

TEST(ScreenRecordingRulesTest, FreeSpaceFloorsAtStartAndWhileRecording)
{
    struct Case {
        std::int64_t bytes;
        bool refusesStart;
        bool stopsRecording;
    };
    // The floor itself is still enough: 268435456 is 256 × 1024 × 1024 bytes and allows a start,
    // one byte less does not; 67108864 is 64 × 1024 × 1024 and lets a recording go on. Between the
    // two a running recording continues although a new one is refused. A count of 0 refuses both,
    // but -1 refuses neither.
    for (const Case& c : {Case{268435456, false, false}, Case{268435455, true, false}, Case{67108864, true, false},
                          Case{67108863, true, true}, Case{0, true, true}, Case{-1, false, false}}) {
        EXPECT_EQ(isTooLittleSpaceToStart(c.bytes), c.refusesStart) << c.bytes;
        EXPECT_EQ(isTooLittleSpaceToGoOn(c.bytes), c.stopsRecording) << c.bytes;
    }
}

TEST(ScreenRecordingRulesTest, AStalledTickRepeatsTheLastFrameBeforeTheNewOne)
{
    struct Case {
        const char* what;
        std::int64_t last;
        std::int64_t due;
        std::vector<bool> rounds; // true: the new picture
    };
    // A round is a frame to write. From last 5 to due 8, frames 6 and 7 repeat the old picture and
    // 8 takes the new one. A gap of eight is cut to four repeats in one call, without the new
    // picture. Before frame 0, last is -1 and there is nothing to repeat, so the first round has
    // to bring a new picture even when frames 1 and 2 are already due.
    const Case cases[] = {
        {"frame 0", -1, 0, {true}},
        {"nothing due", 5, 5, {}},
        {"the next frame", 5, 6, {true}},
        {"three periods", 5, 8, {false, false, true}},
        {"eight periods: four repeats and no new picture", 5, 13, {false, false, false, false}},
        {"a first tick that comes late", -1, 2, {true, false, true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recordingFrameRounds(c.last, c.due), c.rounds) << c.what;
}

// A service on a clock that the test moves, and a folder to record into, on the offscreen screen.
class ServiceTest : public ::testing::Test {
protected:
    // options() leaves the frame rate at its default, so this constant has to match that default.
    static constexpr std::int64_t kFrameMs = 40; // 25 fps

    // The notes of recordings in progress go to the test folders.
    static void SetUpTestSuite() { QStandardPaths::setTestModeEnabled(true); }
    // Runs also after a failed assertion, and before the service is destroyed: a stopped process
    // does not act on SIGTERM until it is continued.
    void TearDown() override { releaseEncoder(); }

    // The encoder's video run stops reading (SIGSTOP), as on a machine too busy to run it.
    void holdEncoder()
    {
        const std::vector<pid_t> encoders = test::runningChildren(::getpid(), "ffmpeg");
        ASSERT_EQ(encoders.size(), 1u);
        heldEncoder = encoders.front();
        ::kill(heldEncoder, SIGSTOP);
    }
    void releaseEncoder()
    {
        // Setting the id to 0 makes a second call do nothing. The check matters as well: kill()
        // with 0 would signal the whole process group of the test.
        if (heldEncoder > 0)
            ::kill(std::exchange(heldEncoder, 0), SIGCONT);
    }

    // A red window over the region, for the recording to see.
    void showRedWindow(const QRect& region)
    {
        window = test::colouredWindow(region, Qt::red);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // Ticks until the recording runs; frame 0 goes out as it begins.
    void startRecording(const QRect& region)
    {
        spies.clear();
        frame = 0;
        service.start(options(region));
        ASSERT_EQ(service.state(), ScreenRecordingService::Starting) << spies.failure().toStdString();
        // The wait ends on any state but Starting, so a failed start is reported at once, not
        // after a minute. The clock is ticked but not moved, which keeps the recording at frame 0.
        ASSERT_TRUE(test::waitFor(
            [&] {
                time.tickOnce();
                return service.state() != ScreenRecordingService::Starting;
            },
            60'000));
        ASSERT_EQ(service.state(), ScreenRecordingService::Recording) << spies.failure().toStdString();
    }
    // Moves the clock one frame at a time up to frame `last`, ticking until the encoder took each.
    void recordUpTo(std::int64_t last)
    {
        while (frame < last) {
            // One frame falls due per step, and the next step waits for the preview of this one;
            // that is why a recording made this way has no repeats.
            time.advanceMs(kFrameMs);
            ++frame;
            const qsizetype previews = spies.previews.count();
            ASSERT_TRUE(test::waitFor(
                [&] {
                    time.tickOnce();
                    return spies.previews.count() > previews || spies.ended();
                },
                60'000));
            ASSERT_FALSE(spies.ended()) << spies.failure().toStdString();
        }
    }
    // Stops and ticks until the recording ended.
    void stopRecording()
    {
        service.stop();
        // The clock stands still from here, so the ticks write what was due at the stop and no new
        // frames are added.
        ASSERT_TRUE(test::waitFor(
            [&] {
                time.tickOnce();
                return spies.ended();
            },
            60'000));
    }

    ScreenRecordingOptions options(const QRect& region) const
    {
        ScreenRecordingOptions result;
        result.screen = screen;
        result.region = region;
        result.outputDirectory = folder.filePath(QStringLiteral("录屏"));
        result.systemAudio = false;
        return result;
    }
    QStringList recordings() const
    {
        // Takes whatever files the folder holds, not just finished videos, so that temporary files
        // left behind show up in the comparisons.
        return QDir(folder.filePath(QStringLiteral("录屏"))).entryList(QDir::Files, QDir::Name);
    }

    QScreen* screen = QGuiApplication::primaryScreen();
    QTemporaryDir folder;
    test::ManualTime time;
    // Held here so that a test can end it as the program's end does.
    std::unique_ptr<ScreenRecordingService> ownedService =
        std::make_unique<ScreenRecordingService>(nullptr, std::make_unique<test::ManualRecordingClock>(time));
    // Dangles once ownedService is reset; a test that ends the service that way must not use this
    // reference afterwards.
    ScreenRecordingService& service = *ownedService;
    test::RecordingSignals spies{service};
    std::int64_t frame = 0; // the last one the clock reached
    std::unique_ptr<QWidget> window;
    pid_t heldEncoder = 0;
};

TEST_F(ServiceTest, RefusesRequestsItCannotRecordWithoutStarting)
{
    const QSize size = screen->size();
    test::writeAll(folder.filePath(QStringLiteral("file")), "x");
    const QString regionText = QStringLiteral("请选择同一显示器内至少16×16的录制区域。");
    struct Case {
        const char* what;
        std::function<void(ScreenRecordingOptions&)> change;
        QString message; // empty: accepted
    };
    // The cases change a valid 64 × 64 request. The edges are exact: at x = width - 40 a width of
    // 40 ends on the last column and 41 goes one past it. The fps 0 case also has a wrong sample
    // rate, and the region text shows that the frame rate is judged first. A folder that does not
    // exist yet is accepted as long as it could be made.
    const Case cases[] = {
        {"16 × 16", [](ScreenRecordingOptions& o) { o.region = {0, 0, 16, 16}; }, {}},
        {"15 × 16", [](ScreenRecordingOptions& o) { o.region = {0, 0, 15, 16}; }, regionText},
        {"16 × 15", [](ScreenRecordingOptions& o) { o.region = {0, 0, 16, 15}; }, regionText},
        {"up to the last column", [size](ScreenRecordingOptions& o) { o.region = {size.width() - 40, 0, 40, 40}; }, {}},
        {"one column past it", [size](ScreenRecordingOptions& o) { o.region = {size.width() - 40, 0, 41, 40}; },
         regionText},
        {"above the screen", [](ScreenRecordingOptions& o) { o.region = {0, -1, 40, 40}; }, regionText},
        {"no screen", [](ScreenRecordingOptions& o) { o.screen = nullptr; }, regionText},
        {"fps 0 before the sample rate", [](ScreenRecordingOptions& o) { o.fps = 0; o.audioSampleRate = 1; },
         regionText},
        {"fps 61", [](ScreenRecordingOptions& o) { o.fps = 61; }, regionText},
        {"fps 60", [](ScreenRecordingOptions& o) { o.fps = 60; }, {}},
        {"22.05 kHz", [](ScreenRecordingOptions& o) { o.audioSampleRate = 22050; },
         QStringLiteral("音频采样率必须为44.1 kHz或48 kHz。")},
        {"44.1 kHz", [](ScreenRecordingOptions& o) { o.audioSampleRate = 44100; }, {}},
        {"a microphone that is none", [](ScreenRecordingOptions& o) { o.microphone = true; },
         QStringLiteral("没有可用的麦克风。")},
        {"no folder", [](ScreenRecordingOptions& o) { o.outputDirectory.clear(); },
         QStringLiteral("此文件夹不能保存录屏：文件或文件夹不存在")},
        {"a folder inside a file",
         [this](ScreenRecordingOptions& o) { o.outputDirectory = folder.filePath(QStringLiteral("file/sub")); },
         QStringLiteral("此文件夹不能保存录屏：路径中的一部分不是文件夹")},
        {"a folder in a kernel folder", [](ScreenRecordingOptions& o) { o.outputDirectory = QStringLiteral("/proc/new"); },
         QStringLiteral("此文件夹不能保存录屏：不是普通文件夹")},
        {"a folder not made yet",
         [this](ScreenRecordingOptions& o) { o.outputDirectory = folder.filePath(QStringLiteral("new/sub")); }, {}},
    };
    for (const Case& c : cases) {
        ScreenRecordingOptions request = options({0, 0, 64, 64});
        c.change(request);
        spies.states.clear();
        spies.failed.clear();
        service.start(request);
        // A refusal is reported by the failure alone: the state stays Idle and no state signal is
        // sent.
        if (!c.message.isEmpty()) {
            EXPECT_EQ(spies.failure(), c.message) << c.what;
            EXPECT_TRUE(spies.states.isEmpty()) << c.what;
            EXPECT_EQ(service.state(), ScreenRecordingService::Idle) << c.what;
            continue;
        }
        EXPECT_EQ(spies.stateList(), QList<int>{1}) << c.what;
        EXPECT_TRUE(spies.failed.isEmpty()) << c.what;
        // Stopping while it starts leaves nothing.
        service.stop();
        ASSERT_TRUE(test::waitFor([&] { return service.state() == ScreenRecordingService::Idle; })) << c.what;
        // 2 is missing because the recording never ran, and the stop then ends in the too-short
        // failure instead of a file.
        EXPECT_EQ(spies.stateList(), (QList<int>{1, 3, 0})) << c.what;
        EXPECT_EQ(spies.failure(), QStringLiteral("录制过短，未生成有效视频。")) << c.what;
    }
    EXPECT_TRUE(spies.saved.isEmpty());
    EXPECT_TRUE(recordings().isEmpty());
}

TEST_F(ServiceTest, RecordsARedWindowIntoAVideoOfTheRegion)
{
    const QRect region(100, 60, 320, 240);
    // A fatal assertion in a helper returns from the helper alone; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(showRedWindow(region));

    ASSERT_NO_FATAL_FAILURE(startRecording(region));
    service.start(options(region)); // ignored while one runs
    EXPECT_EQ(spies.stateList(), (QList<int>{1, 2}));
    ASSERT_NO_FATAL_FAILURE(recordUpTo(75)); // three seconds
    ASSERT_NO_FATAL_FAILURE(stopRecording());
    ASSERT_EQ(spies.saved.count(), 1) << spies.failure().toStdString();
    EXPECT_TRUE(spies.failed.isEmpty());
    EXPECT_EQ(spies.stateList(), (QList<int>{1, 2, 3, 0}));
    EXPECT_EQ(service.state(), ScreenRecordingService::Idle);

    const QString path = spies.saved.first().first().toString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(options(region).outputDirectory).absolutePath());
    EXPECT_EQ(recordings(), QStringList{QFileInfo(path).fileName()}) << "temporary files stayed";
    const test::ProbedRecording probed = test::probeRecording(path);
    EXPECT_EQ(probed.size, QSize(320, 240));
    EXPECT_EQ(probed.frameRate, QStringLiteral("25/1"));
    EXPECT_EQ(probed.frames, 76) << "frames 0 to 75";
    EXPECT_EQ(probed.audioStreams, 0);
    const QImage first = test::decodedFrame(path, probed.size);
    // The colour is compared for closeness, as video encoding can shift it a little.
    EXPECT_TRUE(test::closeColour(first.pixel(160, 120), Qt::red)) << QColor(first.pixel(160, 120)).name().toStdString();

    // Progress once a second with the repeats so far; previews of the recorded picture.
    QList<QPair<qint64, qint64>> progress;
    for (const QList<QVariant>& arguments : spies.progress)
        progress.append({arguments.at(0).toLongLong(), arguments.at(1).toLongLong()});
    // With steps of 40 ms every 25th frame falls on a full second, so four reports come, from 0 to
    // 3000 ms. The repeats stay at 0 because recordUpTo() waits for the encoder.
    EXPECT_EQ(progress, (QList<QPair<qint64, qint64>>{{0, 0}, {1000, 0}, {2000, 0}, {3000, 0}}));
    EXPECT_EQ(spies.previews.count(), 76);
    const QImage preview = spies.previews.last().first().value<QImage>();
    // The 320 × 240 picture is scaled by 3 on both sides, which keeps its proportions.
    EXPECT_EQ(preview.size(), QSize(960, 720));
}

// Also after a tick that came more than two seconds late, as on a busy machine: the encoder was
// never behind.
TEST_F(ServiceTest, AStopWritesTheFramesStillDueAsRepeatsAlsoAfterALateTick)
{
    const QRect region(40, 40, 64, 48);
    ASSERT_NO_FATAL_FAILURE(showRedWindow(region));
    struct Case {
        const char* what;
        std::int64_t dueAtStop; // frame 10 was the last one written
        qint64 frames;          // 0: the overload failure
    };
    // Frame 10 is written, so a stop at 60 leaves 50 frames or 2000 ms to fill in, and at 61 it is
    // 2040 ms, just past two seconds. The file has one frame more than the due number because
    // frames count from 0.
    const Case cases[] = {
        {"nothing more due", 10, 11},
        {"more than the encoder takes at once", 49, 50},
        {"two seconds of frames behind", 60, 61},
        {"more than two seconds behind after a late tick", 61, 62},
        {"ten seconds behind after a late tick", 260, 261},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(startRecording(region)) << c.what;
        ASSERT_NO_FATAL_FAILURE(recordUpTo(10)) << c.what;
        time.advanceMs((c.dueAtStop - 10) * kFrameMs); // no tick comes before the stop
        ASSERT_NO_FATAL_FAILURE(stopRecording()) << c.what;
        EXPECT_EQ(spies.stateList(), (QList<int>{1, 2, 3, 0})) << c.what;
        if (c.frames == 0) {
            EXPECT_EQ(spies.failure(), test::kOverloadText) << c.what;
            EXPECT_TRUE(spies.saved.isEmpty()) << c.what;
            continue;
        }
        ASSERT_EQ(spies.saved.count(), 1) << c.what << ": " << spies.failure().toStdString();
        const QString path = spies.saved.first().first().toString();
        const test::ProbedRecording probed = test::probeRecording(path);
        EXPECT_EQ(probed.frames, c.frames) << c.what;
        const QImage last = test::decodedFrame(path, probed.size, static_cast<int>(c.frames - 1));
        EXPECT_TRUE(test::closeColour(last.pixel(32, 24), Qt::red)) << c.what;
        QFile::remove(path);
    }
}

// The encoder stops taking frames for a while, as one that starts late or is held up on a busy
// machine: a backlog of more than two seconds of frames that it catches up within five seconds
// leaves the recording going, with every frame due; one that lasts longer fails it as overloaded.
TEST_F(ServiceTest, OnlyABacklogThatLastsFailsTheRecordingAsOverloaded)
{
    const QRect region(40, 40, 64, 48);
    ASSERT_NO_FATAL_FAILURE(showRedWindow(region));
    const struct {
        const char* what;
        std::int64_t heldMs;
        bool overloaded;
    } cases[] = {
        {"held four seconds", 4000, false},
        {"held nine seconds", 9000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startRecording(region));
        ASSERT_NO_FATAL_FAILURE(recordUpTo(10));
        ASSERT_NO_FATAL_FAILURE(holdEncoder());
        // Four seconds of clock are 100 rounds and nine are 225, whatever real time they take. The
        // frame number is advanced by hand, because recordUpTo() would wait for the encoder that
        // is being held. The loop ends early once the service gives up.
        for (std::int64_t ms = 0; ms < c.heldMs && !spies.ended(); ms += kFrameMs) {
            time.advanceMs(kFrameMs);
            ++frame;
            time.tickOnce();
            QCoreApplication::processEvents();
        }
        // Confirms the premise: more than 50 frames, two seconds at 25 fps, were due and not
        // handed over. Without it the test could pass with no real backlog.
        EXPECT_GT(frame - service.framesHanded(), 2 * 25) << "the encoder was never two seconds behind";
        if (c.overloaded) {
            ASSERT_TRUE(test::waitFor([&] { return spies.ended(); }));
            EXPECT_EQ(spies.failure(), test::kOverloadText);
            EXPECT_TRUE(spies.saved.isEmpty());
            releaseEncoder();
            continue;
        }
        releaseEncoder();
        // Frames 0 to frame are frame + 1 in number, so a count above frame means that the last
        // one due has been handed over.
        ASSERT_TRUE(test::waitFor([&] {
            time.tickOnce();
            return service.framesHanded() > frame || spies.ended();
        })) << "the encoder did not catch up";
        ASSERT_FALSE(spies.ended()) << spies.failure().toStdString();
        ASSERT_NO_FATAL_FAILURE(stopRecording());
        ASSERT_EQ(spies.saved.count(), 1) << spies.failure().toStdString();
        const QString path = spies.saved.first().first().toString();
        EXPECT_EQ(test::probeRecording(path).frames, frame + 1);
        QFile::remove(path);
    }
}

TEST_F(ServiceTest, AStopWhoseFramesTheEncoderNeverTakesFailsInsteadOfSavingAShortVideo)
{
    const QRect region(100, 60, 320, 240);
    ASSERT_NO_FATAL_FAILURE(showRedWindow(region));
    ASSERT_NO_FATAL_FAILURE(startRecording(region));
    ASSERT_NO_FATAL_FAILURE(recordUpTo(10));

    // The encoder stops reading, so its pipe fills up with the repeats.
    ASSERT_NO_FATAL_FAILURE(holdEncoder());
    // Forty more frames fall due at once; at 320 × 240 each has 76,800 pixels, so together they
    // are far more than a pipe usually holds.
    time.advanceMs(40 * kFrameMs);
    service.stop();
    // Each round moves the clock one second, up to a minute, so the service's patience runs out
    // without the test waiting that long.
    for (int second = 0; second < 60 && !spies.ended(); ++second) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        time.advanceMs(1000);
        time.tickOnce();
    }
    ASSERT_TRUE(test::waitFor([&] { return spies.ended(); }));
    EXPECT_EQ(spies.failure(), test::kOverloadText);
    EXPECT_TRUE(spies.saved.isEmpty());
    EXPECT_EQ(spies.stateList().last(), ScreenRecordingService::Idle);
}

TEST_F(ServiceTest, WithoutASoundServerTheSystemSoundFailsTheRecording)
{
    QTemporaryDir nowhere;
    const QByteArray former = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:" + nowhere.path().toUtf8() + "/none");
    // Runs when the test leaves, also through a failed assertion. A null value means the variable
    // was not set, and it is removed again instead of being left empty.
    const auto restore = qScopeGuard([&] {
        if (former.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", former);
    });

    ScreenRecordingOptions request = options({0, 0, 64, 64});
    request.systemAudio = true;
    service.start(request);
    ASSERT_TRUE(test::waitFor([&] { return spies.ended(); }));
    EXPECT_EQ(spies.failure(), QStringLiteral("系统声音采集不可用（0x88890010）。请检查默认播放设备。"));
    EXPECT_EQ(spies.stateList(), (QList<int>{1, 3, 0}));
    EXPECT_TRUE(spies.saved.isEmpty());
}

// The program ends while it records (the service goes away, as at a SIGTERM): the recording keeps
// its note and its files, and the next start finishes them.
TEST_F(ServiceTest, ARecordingCutByTheProgramsEndIsFinishedAtTheNextStart)
{
    const QRect region(40, 40, 64, 48);
    ASSERT_NO_FATAL_FAILURE(showRedWindow(region));
    ASSERT_NO_FATAL_FAILURE(startRecording(region));
    ASSERT_NO_FATAL_FAILURE(recordUpTo(50));
    const QDir recorded(options(region).outputDirectory);
    QString video;
    // The encoder writes to disk behind the frames it is given, so the test waits until 25 of them
    // are really there; those are what the recovery can count on. The file is found by its suffix
    // because no saved signal has announced its name.
    ASSERT_TRUE(test::waitFor([&] {
        const QStringList files = recorded.entryList({QStringLiteral("*.video.mp4")}, QDir::Files);
        video = files.isEmpty() ? QString() : recorded.filePath(files.first());
        return !video.isEmpty() && test::framesOnDisk(video) >= 25;
    }));
    // No stop() comes first: destroying the service in mid-recording is the cut being tested.
    ownedService.reset();
    // The temporary file has the final name plus this suffix, so cutting it off gives the path the
    // recovery must report.
    const QString output = video.chopped(QStringLiteral(".video.mp4").size());

    RecordingRecovery recovery;
    QSignalSpy recovered(&recovery, &RecordingRecovery::recovered);
    recovery.start();
    ASSERT_TRUE(test::waitFor([&] { return recovery.isDone(); }, 120'000));
    // Other recordings whose notes lie in the test folders may be reported too, so this one is
    // searched for among them.
    ASSERT_TRUE(std::any_of(recovered.begin(), recovered.end(),
                            [&](const QList<QVariant>& arguments) { return arguments.first().toString() == output; }));
    EXPECT_EQ(recordings(), QStringList{QFileInfo(output).fileName()});
    // Frames not yet on disk at the cut may be lost, so the check is for at least 25 and not for
    // the 51 that were recorded.
    EXPECT_GE(test::probeRecording(output).frames, 25);
}

} // namespace
} // namespace orvane

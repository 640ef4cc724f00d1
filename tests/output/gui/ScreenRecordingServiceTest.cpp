#include "../RecordingMedia.h"
#include "../ServiceRecording.h"

#include "output/ScreenRecordingService.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ScreenRecordingRulesTest, FileNamesCarryTheLocalTimeAndEightHexDigits)
{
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

// A service and a folder to record into, on the offscreen screen.
class ServiceTest : public ::testing::Test {
protected:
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
        return QDir(folder.filePath(QStringLiteral("录屏"))).entryList(QDir::Files, QDir::Name);
    }

    QScreen* screen = QGuiApplication::primaryScreen();
    QTemporaryDir folder;
    ScreenRecordingService service;
    test::RecordingSignals spies{service};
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
         QStringLiteral("无法创建录屏保存目录。")},
        {"a folder inside a file",
         [this](ScreenRecordingOptions& o) { o.outputDirectory = folder.filePath(QStringLiteral("file/sub")); },
         QStringLiteral("无法创建录屏保存目录。")},
    };
    for (const Case& c : cases) {
        ScreenRecordingOptions request = options({0, 0, 64, 64});
        c.change(request);
        spies.states.clear();
        spies.failed.clear();
        service.start(request);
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
        EXPECT_EQ(spies.stateList(), (QList<int>{1, 3, 0})) << c.what;
        EXPECT_EQ(spies.failure(), QStringLiteral("录制过短，未生成有效视频。")) << c.what;
    }
    EXPECT_TRUE(spies.saved.isEmpty());
    EXPECT_TRUE(recordings().isEmpty());
}

TEST_F(ServiceTest, RecordsARedWindowIntoAVideoOfTheRegion)
{
    const QRect region(100, 60, 320, 240);
    const std::unique_ptr<QWidget> window = test::colouredWindow(region, Qt::red);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    service.start(options(region));
    ASSERT_EQ(service.state(), ScreenRecordingService::Starting);
    service.start(options(region)); // ignored while one runs
    EXPECT_EQ(spies.states.count(), 1);
    ASSERT_TRUE(test::recordFor(service, spies, 3000));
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
    EXPECT_GE(probed.frames, 75);
    EXPECT_LE(probed.frames, 80);
    EXPECT_EQ(probed.audioStreams, 0);
    const QImage first = test::decodedFrame(path, probed.size);
    EXPECT_TRUE(test::closeColour(first.pixel(160, 120), Qt::red)) << QColor(first.pixel(160, 120)).name().toStdString();

    // Progress once a second with the repeats so far; previews of the recorded picture.
    ASSERT_GE(spies.progress.count(), 3);
    EXPECT_GE(spies.progress.last().first().toLongLong(), 3000);
    ASSERT_FALSE(spies.previews.isEmpty());
    const QImage preview = spies.previews.last().first().value<QImage>();
    EXPECT_EQ(preview.size(), QSize(960, 720));
}

TEST_F(ServiceTest, WithoutASoundServerTheSystemSoundFailsTheRecording)
{
    QTemporaryDir nowhere;
    const QByteArray former = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:" + nowhere.path().toUtf8() + "/none");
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

} // namespace
} // namespace orvane

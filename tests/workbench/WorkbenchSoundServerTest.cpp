#include "RecordingPage.h"

#include "model/AnimationModel.h"
#include "output/RecordingMedia.h"
#include "output/RegionSelectorDriving.h"
#include "output/ScreenRecordingPanel.h"
#include "output/ScreenRecordingService.h"
#include "output/ServiceRecording.h"
#include "output/sound/SoundServer.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace orvane {
namespace {

// The window is watched this long; ORVANE_SOUND_FREEZE_SECONDS asks for another length by hand.
// Qt's back end gives up on a server that does not answer after about 30 s and tries again 3 s
// later, so the default covers two rounds.
int watchSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("ORVANE_SOUND_FREEZE_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 70;
}

// A sound server that has stopped answering (SIGSTOP) before the program first uses sound: the
// animation page and its recording panel open, and the window keeps answering all along.
TEST(WorkbenchSoundServer, AStoppedServerNeverHoldsTheWindow)
{
    const int seconds = watchSeconds();
    test::HangGuard hang("the window beside a stopped sound server", seconds + 120);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // This process's sound goes to this server, which it has not met yet (CTest runs each test
    // in a process of its own).
    qputenv("PULSE_SERVER", server.address());
    server.silence({"the daemon stopped", true});
    const auto resume = qScopeGuard([&server] { server.resume(); });

    MainWindow window;
    window.setPrompter(std::make_unique<test::FakePrompter>());
    QElapsedTimer step;
    qint64 longestMs = 0;
    const auto measured = [&](const auto& work) {
        step.start();
        work();
        longestMs = std::max(longestMs, step.elapsed());
    };
    measured([&] { window.workbench()->setWorkspaceMode(AnimationWorkspace); });
    auto* panel = window.findChild<QWidget*>(QStringLiteral("ScreenRecordingPanel"));
    ASSERT_NE(panel, nullptr);
    measured([&] { panel->show(); });

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000)
        measured([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); });
    EXPECT_LT(longestMs, 1000) << "the window waited for the stopped sound server";
}

// Sends this process's sound to the server, which it has not met yet (CTest runs each test in a
// process of its own).
void useServer(const test::SoundServer& server)
{
    qputenv("PULSE_SERVER", server.address());
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

// An input device "TestMic" that hears what sink "t" plays; Qt lists it as an input, the sink's
// own monitor not.
void addMicrophone(const test::SoundServer& server)
{
    const QByteArray module = server.run(QStringLiteral("pactl"),
                                         {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                                          QStringLiteral("master=t.monitor"), QStringLiteral("source_name=mic"),
                                          QStringLiteral("source_properties=device.description=TestMic")});
    if (module.trimmed().isEmpty())
        ADD_FAILURE() << "no input device was made";
}

// Mean power of interleaved samples in decibels relative to full scale; −90 dB or below is silence.
double meanVolumeDb(const std::vector<float>& samples)
{
    double energy = 0.0;
    for (float sample : samples)
        energy += static_cast<double>(sample) * sample;
    const double mean = samples.empty() ? 0.0 : energy / static_cast<double>(samples.size());
    return 10.0 * std::log10(std::max(mean, 1e-10));
}

// An input device present before the program first uses sound: the list of the panel names it
// without the user touching it, and a recording with the microphone ticked records it.
TEST(WorkbenchSoundServer, TheMicrophoneTheListShowsIsTheOneRecorded)
{
    test::HangGuard hang("a recording with the microphone", 300);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    ASSERT_NO_FATAL_FAILURE(addMicrophone(server));
    useServer(server);

    test::RecordingPage page;
    auto* list = page.child<QComboBox>("RecordingMicrophoneDevice");
    ASSERT_TRUE(test::waitFor([&] { return list->count() > 0; }, 60'000)) << "the sound thread listed no input";
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(list->currentText(), QStringLiteral("TestMic")) << "the placeholder reads as no microphone";

    page.child<QCheckBox>("RecordingSystemAudio")->setChecked(false); // the microphone alone carries the tone
    QTest::mouseClick(page.child<QCheckBox>("RecordingMicrophone"), Qt::LeftButton);
    ASSERT_TRUE(page.child<QCheckBox>("RecordingMicrophone")->isChecked());
    EXPECT_TRUE(list->isEnabled());
    EXPECT_EQ(list->currentText(), QStringLiteral("TestMic"));

    // The tone starts before the recording and outlasts it.
    const std::unique_ptr<QProcess> player = server.playTone(440.0, 0.5, 30.0);
    QSignalSpy saved(page.panel, &ScreenRecordingPanel::saved);
    ASSERT_TRUE(page.start()) << page.hint().toStdString();
    ASSERT_TRUE(test::waitFor([&] { return page.hint().startsWith(QStringLiteral("● 录制中 00:03")); }, 60'000))
        << page.hint().toStdString();
    page.child<QPushButton>("RecordingStop")->click();
    ASSERT_TRUE(test::waitFor([&] { return !saved.isEmpty() || page.service().state() == ScreenRecordingService::Idle; },
                              120'000));
    player->kill();
    player->waitForFinished();
    if (page.hint() == test::kOverloadText)
        GTEST_SKIP() << "the encoder could not keep up on this machine";
    ASSERT_EQ(saved.count(), 1) << page.hint().toStdString();

    const QString path = saved.first().first().toString();
    EXPECT_EQ(page.hint(), QStringLiteral("已保存：") + path);
    const test::ProbedRecording probed = test::probeRecording(path);
    ASSERT_EQ(probed.audioStreams, 1);
    const std::vector<float> sound = test::decodedSound(path, 48000);
    const double volume = meanVolumeDb(sound);
    std::printf("microphone recording: %s, %.3f s, mean volume %.1f dB\n", qPrintable(list->currentText()),
                probed.duration, volume);
    EXPECT_GT(volume, -30.0) << "the recording's sound is silent";
    EXPECT_EQ(page.files(), QStringList{QFileInfo(path).fileName()}) << "temporary files stayed";
}

// The sound server ends while a recording with the system sound or the microphone runs: the
// recording ends as a stop would, the file keeps the seconds recorded until then and joins the
// media library, and the panel tells why the recording ended.
TEST(WorkbenchSoundServer, ARecordingKeepsWhatItRecordedWhenTheSoundServerEnds)
{
    test::HangGuard hang("recordings whose sound server ends", 600);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // Qt lists the inputs of the server it first met; a server started anew has none.
    ASSERT_NO_FATAL_FAILURE(addMicrophone(server));
    useServer(server);
    const QString systemSoundLost = QStringLiteral("系统声音设备已断开或采集失败（0x88890004）。");
    const QString microphoneLost = QStringLiteral("麦克风采集中断，请检查输入设备。");
    constexpr qint64 kServerEndsAtMs = 3000;
    const struct {
        const char* what;
        bool microphone; // else the system sound
        void (test::SoundServer::*end)();
        const QString& reason;
    } cases[] = {
        {"the microphone's server killed", true, &test::SoundServer::kill, microphoneLost},
        {"the system sound's server stopped", false, &test::SoundServer::stop, systemSoundLost},
        {"the system sound's server killed", false, &test::SoundServer::kill, systemSoundLost},
    };

    test::RecordingPage page;
    ASSERT_TRUE(test::waitFor([&] { return page.child<QComboBox>("RecordingMicrophoneDevice")->count() > 0; }))
        << "the sound thread listed no input";
    for (const auto& c : cases) {
        if (&c != &cases[0])
            server.restart(); // on the same socket, as the service is started again
        ASSERT_TRUE(server.isRunning()) << c.what << ": " << server.failure().toStdString();
        page.child<QCheckBox>("RecordingSystemAudio")->setChecked(!c.microphone);
        page.child<QCheckBox>("RecordingMicrophone")->setChecked(c.microphone);
        const std::unique_ptr<QProcess> player = server.playTone(440.0, 0.5, 30.0);
        QSignalSpy saved(page.panel, &ScreenRecordingPanel::saved);
        QSignalSpy failed(&page.service(), &ScreenRecordingService::failed);
        // The server ends at the progress report of three seconds, which tells how long the
        // recording ran by then.
        qint64 endedAtMs = -1;
        const QMetaObject::Connection ender = QObject::connect(
            &page.service(), &ScreenRecordingService::progress, &page.service(), [&](qint64 durationMs, qint64) {
                if (endedAtMs >= 0 || durationMs < kServerEndsAtMs)
                    return;
                endedAtMs = durationMs;
                (server.*c.end)();
            });
        ASSERT_TRUE(page.start()) << c.what << ": " << page.hint().toStdString();
        ASSERT_TRUE(test::waitFor([&] { return !saved.isEmpty() || !failed.isEmpty(); }, 120'000)) << c.what;
        QObject::disconnect(ender);
        player->waitForFinished();
        if (failed.count() == 1 && failed.first().first().toString() == test::kOverloadText)
            GTEST_SKIP() << "the encoder could not keep up on this machine";
        ASSERT_EQ(saved.count(), 1) << c.what << ": " << page.hint().toStdString();
        ASSERT_GE(endedAtMs, kServerEndsAtMs) << c.what;

        const QString path = saved.first().first().toString();
        EXPECT_EQ(page.hint(), c.reason + QStringLiteral("\n已保存：") + path) << c.what;
        EXPECT_EQ(page.files(), QStringList{QFileInfo(path).fileName()}) << c.what << ": temporary files stayed";
        const test::ProbedRecording probed = test::probeRecording(path);
        EXPECT_EQ(probed.videoStreams, 1) << c.what;
        ASSERT_EQ(probed.audioStreams, 1) << c.what;
        std::printf("%s at %.3f s: a recording of %.3f s\n", c.what, static_cast<double>(endedAtMs) / 1000.0,
                    probed.duration);
        EXPECT_NEAR(probed.duration, static_cast<double>(endedAtMs) / 1000.0, 0.5) << c.what;
        // The sound until the server ended is in the file.
        std::vector<float> sound = test::decodedSound(path, 48000);
        sound.resize(std::min<std::size_t>(sound.size(), 2 * 48000 * 2));
        EXPECT_GT(meanVolumeDb(sound), -30.0) << c.what << ": the recording's sound is silent";
        EXPECT_TRUE(test::waitFor([&] { return page.libraryHolds(path); }))
            << c.what << ": the recording did not reach the media library";
        QFile::remove(path);
    }
}

} // namespace
} // namespace orvane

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
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace orvane {
namespace {

// The window is watched this long; ORVANE_SOUND_FREEZE_SECONDS asks for another length by hand.
// libpulse gives up on a server that does not answer after about 30 s, so the default covers two
// rounds of that.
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
    // A wait for the server lasts until libpulse gives up (about 30 s); a busy machine's own pauses
    // stay far below 10 s.
    EXPECT_LT(longestMs, 10'000) << "the window waited for the stopped sound server";
}

// Sends this process's sound to the server, which it has not met yet (CTest runs each test in a
// process of its own).
void useServer(const test::SoundServer& server)
{
    qputenv("PULSE_SERVER", server.address());
}

// An input device "TestMic" that hears what sink "t" plays; it is listed as an input, the sink's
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

const QString kMicrophoneAway =
    QStringLiteral("所选麦克风当前不可用，重新连接后录制会自动使用它；要现在录制，请取消勾选“麦克风”。");
const QString kMicrophoneAwayRefused =
    QStringLiteral("所选麦克风当前不可用，未开始录制。请重新连接它，或取消勾选“麦克风”后再录制。");
const QString kTestMicAway = QStringLiteral("TestMic（不可用）");

// The input device "TestMic" of the server, listed by the panel without a step of the user, and
// the one a recording takes.
bool panelListsTheMicrophone(const test::RecordingPage& page)
{
    auto* list = page.child<QComboBox>("RecordingMicrophoneDevice");
    return test::waitFor([&] { return list->count() == 1 && list->currentText() == QStringLiteral("TestMic"); },
                         60'000);
}

// The note the panel shows beside the microphone, empty while it shows none.
QString microphoneNote(const test::RecordingPage& page)
{
    const auto* note = page.child<QLabel>("RecordingMicrophoneNote");
    return note != nullptr && note->isVisible() ? note->text() : QString();
}

// Picks the entry named `text` in the list as a click into its popup does.
void pickInList(QComboBox* list, const QString& text)
{
    const int index = list->findText(text);
    ASSERT_GE(index, 0) << text.toStdString() << " is not listed";
    ASSERT_TRUE(list->isEnabled()) << "the list is closed to the user";
    list->setCurrentIndex(index);
    Q_EMIT list->activated(index);
}

// Who ticks "麦克风" for a recording: the user, or nobody since an earlier one.
enum class Tick { ByTheUser, LeftAsItWas };

// What one recording through the panel left: its file, the hint, and its sound decoded.
struct PanelRecording {
    QString path;
    QString hint;
    bool overloaded = false;
    std::vector<float> sound; // interleaved stereo at 48 kHz
    double seconds = 0.0;
    double stoppedAt = -1.0; // how long it had run when it went to saving (seconds)
};

// Records with the microphone alone for `seconds` (or until `during` ends it; it is called once a
// second with the seconds recorded) and returns what was saved.
PanelRecording recordWithTheMicrophone(test::RecordingPage& page, int seconds, Tick tick,
                                       const std::function<void(int second)>& during = {})
{
    PanelRecording result;
    page.child<QCheckBox>("RecordingSystemAudio")->setChecked(false);
    auto* box = page.child<QCheckBox>("RecordingMicrophone");
    if (!box->isChecked() && tick == Tick::ByTheUser)
        QTest::mouseClick(box, Qt::LeftButton);
    if (!box->isChecked()) {
        ADD_FAILURE() << (tick == Tick::ByTheUser ? "the microphone cannot be ticked" : "the microphone's tick went");
        return result;
    }
    QSignalSpy saved(page.panel, &ScreenRecordingPanel::saved);
    QSignalSpy failed(&page.service(), &ScreenRecordingService::failed);
    int told = 0;
    const QMetaObject::Connection reports = QObject::connect(
        &page.service(), &ScreenRecordingService::progress, &page.service(), [&](qint64 durationMs, qint64) {
            while (told < durationMs / 1000) {
                ++told;
                if (during)
                    during(told);
                if (told >= seconds && page.service().state() == ScreenRecordingService::Recording)
                    page.child<QPushButton>("RecordingStop")->click();
            }
        });
    QElapsedTimer running;
    const QMetaObject::Connection states = QObject::connect(
        &page.service(), &ScreenRecordingService::stateChanged, &page.service(), [&](int state) {
            if (state == ScreenRecordingService::Recording)
                running.start();
            else if (state == ScreenRecordingService::Stopping && running.isValid() && result.stoppedAt < 0)
                result.stoppedAt = static_cast<double>(running.elapsed()) / 1000.0;
        });
    const auto disconnect = qScopeGuard([&] {
        QObject::disconnect(reports);
        QObject::disconnect(states);
    });
    if (!page.start()) {
        ADD_FAILURE() << "the recording did not start: " << page.hint().toStdString();
        return result;
    }
    const bool ended = test::waitFor([&] { return !saved.isEmpty() || !failed.isEmpty(); }, 180'000);
    result.hint = page.hint();
    if (!ended) {
        ADD_FAILURE() << "the recording did not end: " << result.hint.toStdString();
        return result;
    }
    if (!failed.isEmpty()) {
        result.overloaded = failed.first().first().toString() == test::kOverloadText;
        if (!result.overloaded)
            ADD_FAILURE() << "the recording failed: " << result.hint.toStdString();
        return result;
    }
    result.path = saved.first().first().toString();
    result.sound = test::decodedSound(result.path, 48000);
    result.seconds = test::probeRecording(result.path).duration;
    return result;
}

// The same with a tone playing into the sink the microphone hears, from before the start to after
// the end.
PanelRecording recordTheMicrophone(test::RecordingPage& page, const test::SoundServer& server, int seconds,
                                   Tick tick = Tick::ByTheUser, const std::function<void(int second)>& during = {})
{
    const std::unique_ptr<QProcess> player = server.playTone(440.0, 0.5, seconds + 30.0);
    if (!test::waitFor([&] { return server.sinkSounds(); }))
        ADD_FAILURE() << "the tone did not sound before the start";
    PanelRecording result = recordWithTheMicrophone(page, seconds, tick, during);
    player->kill();
    player->waitForFinished();
    return result;
}

// Where the 440 Hz tone sounds in a recording: its first loud frame and the longest silence after
// it, up to a little before the end (seconds).
struct ToneSpan {
    double onset = -1.0;
    double longestGap = 0.0;
    double gapAt = 0.0; // where the longest silence ends
};

ToneSpan toneSpan(const std::vector<float>& stereo, double endMarginSeconds)
{
    ToneSpan span;
    const std::size_t frames = stereo.size() / 2;
    const auto margin = static_cast<std::size_t>(endMarginSeconds * 48000);
    std::size_t run = 0;
    bool begun = false;
    for (std::size_t frame = 0; frame + margin < frames; ++frame) {
        const bool loud = std::abs(stereo[2 * frame]) >= 0.05f;
        if (!begun) {
            if (loud) {
                begun = true;
                span.onset = static_cast<double>(frame) / 48000.0;
            }
            continue;
        }
        // A sine of this level is below the threshold for a few samples at each zero crossing.
        run = loud ? 0 : run + 1;
        if (static_cast<double>(run) / 48000.0 > span.longestGap) {
            span.longestGap = static_cast<double>(run) / 48000.0;
            span.gapAt = static_cast<double>(frame) / 48000.0;
        }
    }
    return span;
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
    // The microphone case comes first: a server started anew has no "TestMic".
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

// The microphone follows its server wherever it comes from, without a step of the user: a server
// that starts only after the panel listed no input, and one that is killed during a recording and
// comes back eight seconds later. Each time the next recording with the microphone has its tone;
// the tick stays while the server is away, the panel says so, and a start then is refused. An input
// that goes during a recording ends it as a stop, with the file kept and the tick too.
TEST(WorkbenchSoundServer, TheMicrophoneFollowsItsServerAndItsDevice)
{
    test::HangGuard hang("recordings whose microphone goes and comes back", 600);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    useServer(server);
    server.kill(); // no server when the program starts

    test::RecordingPage page;
    auto* box = page.child<QCheckBox>("RecordingMicrophone");
    auto* list = page.child<QComboBox>("RecordingMicrophoneDevice");
    test::waitFor([] { return false; }, 2'000);
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(microphoneNote(page), QString()) << "nothing was ticked";
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(box->toolTip(), QStringLiteral("未检测到麦克风，请连接录音输入设备。"));

    server.restart();
    ASSERT_TRUE(server.isRunning()) << server.failure().toStdString();
    ASSERT_NO_FATAL_FAILURE(addMicrophone(server));
    ASSERT_TRUE(panelListsTheMicrophone(page)) << "a server started after the program";
    EXPECT_TRUE(box->isEnabled());
    PanelRecording late = recordTheMicrophone(page, server, 4);
    if (late.overloaded)
        GTEST_SKIP() << "the encoder could not keep up on this machine";
    ASSERT_FALSE(late.path.isEmpty());
    EXPECT_EQ(late.hint, QStringLiteral("已保存：") + late.path);
    std::printf("server started late: %.3f s, mean volume %.1f dB\n", late.seconds, meanVolumeDb(late.sound));
    EXPECT_GT(meanVolumeDb(late.sound), -30.0) << "a server started after the program: the recording is silent";

    // Killed three seconds into a recording, back eight seconds later.
    PanelRecording cut = recordTheMicrophone(page, server, 30, Tick::LeftAsItWas, [&](int second) {
        if (second == 3)
            server.kill();
    });
    ASSERT_FALSE(cut.path.isEmpty()) << cut.hint.toStdString();
    EXPECT_EQ(cut.hint, QStringLiteral("麦克风采集中断，请检查输入设备。\n已保存：") + cut.path);
    QElapsedTimer away;
    away.start();
    EXPECT_TRUE(test::waitFor([&] { return list->findText(QStringLiteral("TestMic")) < 0; }))
        << "the input of a killed server is still listed";
    EXPECT_TRUE(box->isChecked()) << "the tick went with the server";
    EXPECT_TRUE(box->isEnabled()) << "a tick that cannot be taken back";
    EXPECT_EQ(list->currentText(), kTestMicAway);
    EXPECT_EQ(microphoneNote(page), kMicrophoneAway) << "nothing says the microphone is away";
    page.child<QPushButton>("RecordingStart")->click();
    EXPECT_EQ(page.hint(), kMicrophoneAwayRefused);
    EXPECT_EQ(page.service().state(), ScreenRecordingService::Idle) << "a recording without its microphone began";
    test::waitFor([] { return false; }, static_cast<int>(std::max<qint64>(0, 8'000 - away.elapsed())));
    server.restart();
    ASSERT_TRUE(server.isRunning()) << server.failure().toStdString();
    ASSERT_NO_FATAL_FAILURE(addMicrophone(server));
    ASSERT_TRUE(panelListsTheMicrophone(page)) << "a server back after eight seconds";
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(microphoneNote(page), QString()) << "the microphone is back, the panel says it is away";
    EXPECT_NE(page.hint(), kMicrophoneAwayRefused) << "the refusal outlived its cause";
    PanelRecording again = recordTheMicrophone(page, server, 4, Tick::LeftAsItWas);
    ASSERT_FALSE(again.path.isEmpty()) << again.hint.toStdString();
    EXPECT_EQ(again.hint, QStringLiteral("已保存：") + again.path);
    std::printf("server back after 8 s: %.3f s, mean volume %.1f dB\n", again.seconds, meanVolumeDb(again.sound));
    EXPECT_GT(meanVolumeDb(again.sound), -30.0) << "a server back after eight seconds: the recording is silent";

    // The input goes while the server stays.
    PanelRecording removed = recordTheMicrophone(page, server, 30, Tick::LeftAsItWas, [&](int second) {
        if (second == 2)
            server.run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QStringLiteral("module-remap-source")});
    });
    ASSERT_FALSE(removed.path.isEmpty()) << removed.hint.toStdString();
    EXPECT_EQ(removed.hint, QStringLiteral("麦克风采集中断，请检查输入设备。\n已保存：") + removed.path);
    // Ended once the input went, with what was recorded until then.
    EXPECT_GE(removed.stoppedAt, 2.0);
    EXPECT_NEAR(removed.seconds, removed.stoppedAt, 0.5);
    EXPECT_TRUE(test::waitFor([&] { return page.libraryHolds(removed.path); }));
    EXPECT_TRUE(test::waitFor([&] { return list->findText(QStringLiteral("TestMic")) < 0; }))
        << "the input that went is listed";
    EXPECT_TRUE(box->isChecked()) << "the tick went with the input";
    EXPECT_EQ(list->currentText(), kTestMicAway);
    EXPECT_EQ(microphoneNote(page), kMicrophoneAway) << "nothing says the microphone is away";
    ASSERT_NO_FATAL_FAILURE(addMicrophone(server));
    ASSERT_TRUE(panelListsTheMicrophone(page)) << "an input plugged in again";
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(microphoneNote(page), QString()) << "the microphone is back, the panel says it is away";
}

// An input "name" that hears one channel of sink "t", named for people as `description`; returns
// its module.
QByteArray addChannelInput(const test::SoundServer& server, const QString& name, const QString& channel,
                           const QString& description)
{
    const QByteArray module = server
                                  .run(QStringLiteral("pactl"),
                                       {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                                        QStringLiteral("master=t.monitor"), QStringLiteral("source_name=") + name,
                                        QStringLiteral("master_channel_map=") + channel,
                                        QStringLiteral("channel_map=mono"),
                                        QStringLiteral("source_properties=device.description=") + description})
                                  .trimmed();
    if (module.isEmpty())
        ADD_FAILURE() << "no input " << name.toStdString() << " was made";
    return module;
}

void setDefaultInput(const test::SoundServer& server, const QString& name)
{
    server.run(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), name});
}

// Plays 440 Hz on the left and 880 Hz on the right of sink "t" for `seconds`.
std::unique_ptr<QProcess> playTwoTones(const test::SoundServer& server, const QString& folder, int seconds)
{
    const QString path = QDir(folder).filePath(QStringLiteral("two-tones.wav"));
    const QString length = QString::number(seconds);
    test::runFfmpegTool(QStringLiteral("ffmpeg"),
                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                         QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=f=440:d=") + length,
                         QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                         QStringLiteral("sine=f=880:d=") + length, QStringLiteral("-filter_complex"),
                         QStringLiteral("[0][1]amerge=inputs=2"), QStringLiteral("-ar"), QStringLiteral("48000"), path});
    if (!QFileInfo::exists(path))
        ADD_FAILURE() << "the two tones were not made";
    auto player = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(server.address()));
    player->setProcessEnvironment(environment);
    player->start(QStringLiteral("paplay"), {QStringLiteral("--device=t"), path});
    return player;
}

// The frequency a recording's sound has, leaving out its first half second.
double recordedFrequency(const PanelRecording& recording)
{
    const std::size_t skip = std::min<std::size_t>(recording.sound.size(), 2 * 24000);
    const std::span<const float> sound = std::span<const float>(recording.sound).subspan(skip);
    return test::measureTone(sound, 2, 0, 48000).frequency;
}

// Two inputs, one at 440 Hz and one at 880 Hz. While the user has chosen no input of their own,
// the list's current entry is the server's default input as it changes, ticked or not, and a
// recording takes it. An input the user picked in the list stays chosen however the default moves;
// when it goes it is not replaced by another one: it stays chosen, the panel says it is away and
// refuses a start, and once it is back it is chosen again without a step of the user.
TEST(WorkbenchSoundServer, TheMicrophoneFollowsTheDefaultInputUntilTheUserChoosesOne)
{
    test::HangGuard hang("recordings that follow the default input", 600);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    const QString low = QStringLiteral("low");
    const QString high = QStringLiteral("high");
    const auto addHigh = [&] {
        return addChannelInput(server, high, QStringLiteral("front-right"), QStringLiteral("HighMic"));
    };
    ASSERT_FALSE(addChannelInput(server, low, QStringLiteral("front-left"), QStringLiteral("LowMic")).isEmpty());
    QByteArray highModule = addHigh();
    ASSERT_FALSE(highModule.isEmpty());
    setDefaultInput(server, low);
    const QTemporaryDir tones;
    const std::unique_ptr<QProcess> player = playTwoTones(server, tones.path(), 300);
    const auto silence = qScopeGuard([&player] {
        player->kill();
        player->waitForFinished();
    });
    useServer(server);

    test::RecordingPage page;
    auto* box = page.child<QCheckBox>("RecordingMicrophone");
    auto* list = page.child<QComboBox>("RecordingMicrophoneDevice");
    const auto shows = [&](const QString& text) { return test::waitFor([&] { return list->currentText() == text; }); };
    const auto entries = [list] {
        QStringList texts;
        for (int index = 0; index < list->count(); ++index)
            texts.append(list->itemText(index));
        return texts;
    };
    // Records three seconds with the microphone and tells the frequency heard.
    const auto recordedHz = [&](Tick tick) {
        const PanelRecording recording = recordWithTheMicrophone(page, 3, tick);
        EXPECT_FALSE(recording.overloaded) << "the recorder took itself for overloaded";
        if (recording.path.isEmpty())
            return 0.0;
        EXPECT_EQ(recording.hint, QStringLiteral("已保存：") + recording.path) << "the microphone broke off";
        return recordedFrequency(recording);
    };
    ASSERT_TRUE(shows(QStringLiteral("LowMic"))) << list->currentText().toStdString();
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("LowMic"), QStringLiteral("HighMic")}));

    // Unticked, then ticked: the default moves and the list and the recording go with it.
    ASSERT_FALSE(box->isChecked());
    setDefaultInput(server, high);
    EXPECT_TRUE(shows(QStringLiteral("HighMic"))) << "unticked: " << list->currentText().toStdString();
    const double toHigh = recordedHz(Tick::ByTheUser);
    std::printf("default input moved to HighMic: %.1f Hz\n", toHigh);
    EXPECT_NEAR(toHigh, 880.0, 20.0) << "the recording is not of the default input";
    setDefaultInput(server, low);
    EXPECT_TRUE(shows(QStringLiteral("LowMic"))) << "ticked: " << list->currentText().toStdString();
    const double toLow = recordedHz(Tick::LeftAsItWas);
    std::printf("default input back on LowMic: %.1f Hz\n", toLow);
    EXPECT_NEAR(toLow, 440.0, 20.0) << "the recording is not of the default input";
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("LowMic"), QStringLiteral("HighMic")}));

    // The user's own pick stays while the default moves to it and away again. An input plugged in
    // after each move shows that the list has taken the move in.
    ASSERT_NO_FATAL_FAILURE(pickInList(list, QStringLiteral("HighMic")));
    for (const QString& input : {high, low}) {
        setDefaultInput(server, input);
        const QByteArray spare =
            addChannelInput(server, QStringLiteral("spare"), QStringLiteral("front-left"), QStringLiteral("SpareMic"));
        EXPECT_TRUE(test::waitFor([&] { return list->findText(QStringLiteral("SpareMic")) >= 0; }));
        EXPECT_EQ(list->currentText(), QStringLiteral("HighMic")) << "the default replaced the user's choice";
        server.run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromLatin1(spare)});
        EXPECT_TRUE(test::waitFor([&] { return list->findText(QStringLiteral("SpareMic")) < 0; }));
    }
    EXPECT_EQ(list->currentText(), QStringLiteral("HighMic")) << "the default replaced the user's choice";
    const double chosenHz = recordedHz(Tick::LeftAsItWas);
    EXPECT_NEAR(chosenHz, 880.0, 20.0) << "the recording is not of the chosen input";

    // The chosen input goes: nothing takes its place, and a start says why it is refused.
    server.run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::fromLatin1(highModule)});
    EXPECT_TRUE(shows(QStringLiteral("HighMic（不可用）"))) << list->currentText().toStdString();
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("LowMic"), QStringLiteral("HighMic（不可用）")}));
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(microphoneNote(page), kMicrophoneAway) << "nothing says the chosen microphone is away";
    const QStringList before = page.files();
    page.child<QPushButton>("RecordingStart")->click();
    EXPECT_EQ(page.hint(), kMicrophoneAwayRefused);
    EXPECT_EQ(page.service().state(), ScreenRecordingService::Idle) << "a recording without its microphone began";
    EXPECT_EQ(page.files(), before);

    // Back: chosen again, and the panel takes its notes back.
    highModule = addHigh();
    EXPECT_TRUE(shows(QStringLiteral("HighMic"))) << list->currentText().toStdString();
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("LowMic"), QStringLiteral("HighMic")}));
    EXPECT_EQ(microphoneNote(page), QString()) << "the microphone is back, the panel says it is away";
    EXPECT_NE(page.hint(), kMicrophoneAwayRefused) << "the refusal outlived its cause";
    const double backHz = recordedHz(Tick::LeftAsItWas);
    EXPECT_NEAR(backHz, 880.0, 20.0) << "the recording is not of the chosen input";
}

// The microphone's sound is in the file from the start of the recording and without a dropout to
// its end, with every core of the machine busy: the first words of a narration are kept.
TEST(WorkbenchSoundServer, TheMicrophoneIsHeardFromTheStartWithEveryCoreBusy)
{
    test::HangGuard hang("a microphone recording on a busy machine", 400);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    ASSERT_NO_FATAL_FAILURE(addMicrophone(server));
    useServer(server);
    test::RecordingPage page;
    ASSERT_TRUE(panelListsTheMicrophone(page));

    std::atomic<bool> busy = true;
    std::vector<std::thread> loads;
    for (unsigned core = 0; core < std::max(2u, std::thread::hardware_concurrency()); ++core)
        loads.emplace_back([&busy] {
            volatile std::uint64_t spin = 0;
            while (busy.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    const auto stopLoads = qScopeGuard([&] {
        busy = false;
        for (std::thread& load : loads)
            load.join();
    });
    for (int round = 0; round < 2; ++round) {
        PanelRecording recording = recordTheMicrophone(page, server, 4);
        if (recording.overloaded)
            GTEST_SKIP() << "the encoder could not keep up on this machine";
        ASSERT_FALSE(recording.path.isEmpty());
        const ToneSpan span = toneSpan(recording.sound, 0.15);
        std::printf("recording %d: %.3f s, tone from %.3f s, longest dropout %.1f ms ending at %.3f s\n", round,
                    recording.seconds, span.onset, span.longestGap * 1000.0, span.gapAt);
        EXPECT_GE(span.onset, 0.0) << "no tone";
        EXPECT_LE(span.onset, 0.3) << "the start of the microphone's sound is missing";
        EXPECT_LE(span.longestGap, 0.02) << "the microphone's sound drops out";
        QFile::remove(recording.path);
    }
}

} // namespace
} // namespace orvane

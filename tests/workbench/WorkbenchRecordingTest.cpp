#include "RecordingPage.h"

#include "output/RecordingMedia.h"
#include "output/RecordingRecovery.h"
#include "output/ServiceRecording.h"
#include "output/sound/SoundServer.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace orvane {
namespace {

// The question of a close with unsaved changes.
const QString kUnsavedQuestion = QStringLiteral("工程尚未保存: 当前工程有未保存的更改。");

void pressQuit(MainWindow& window)
{
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keySequence(QApplication::focusWidget() ? QApplication::focusWidget() : &window,
                       QKeySequence(QStringLiteral("Ctrl+Q")));
}

// "保存后关闭" of the main menu: the project is saved (into `projectFile`), then the window closes.
void saveAndClose(test::RecordingPage& page, const QString& projectFile)
{
    page.prompter->files.push_back(projectFile);
    QTimer::singleShot(0, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("保存后关闭"))
                action->trigger();
        menu->close();
    });
    test::namedChild<QToolButton>(page.window, "WorkbenchMainMenu")->click();
}

// Ctrl+Q while a recording runs: the recording is stopped and saved, joins the media library, and
// the quit goes on from there with the question about unsaved changes (the library changed), also
// after "保存后关闭" saved the project before the recording was added. A recording that fails while
// it is saved keeps the window open with its failure in view; the next Ctrl+Q quits.
TEST(WorkbenchRecording, CtrlQWhileRecordingSavesTheRecordingAndQuits)
{
    test::HangGuard hang("quitting while recording", 600);
    // No sound server: the recording has no sound.
    qputenv("PULSE_SERVER", "unix:/nonexistent/orvane-test/none");
    const struct {
        const char* what;
        bool fromTheMenu; // "保存后关闭", else Ctrl+Q
        PromptButton answer;
        bool failSaving;
        bool closedAfterTheFirst;
    } cases[] = {
        {"changes discarded", false, PromptButton::Discard, false, true},
        {"the question cancelled", false, PromptButton::Cancel, false, false},
        {"the recording fails while it is saved", false, PromptButton::Discard, true, false},
        {"save and close, the question cancelled", true, PromptButton::Cancel, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RecordingPage page;
        page.prompter->setDefaultAnswer(c.answer);
        page.child<QCheckBox>("RecordingSystemAudio")->setChecked(false);
        QSignalSpy saved(page.panel, &ScreenRecordingPanel::saved);
        QSignalSpy failed(&page.service(), &ScreenRecordingService::failed);
        ASSERT_TRUE(page.start()) << page.hint().toStdString();
        ASSERT_TRUE(test::waitFor([&] { return page.hint().startsWith(QStringLiteral("● 录制中 00:01")); }))
            << page.hint().toStdString();
        if (c.failSaving) {
            ASSERT_TRUE(QDir(page.folder.path()).removeRecursively()); // the finishing finds no video
        }

        QTemporaryDir projects;
        if (c.fromTheMenu) {
            ASSERT_NO_FATAL_FAILURE(saveAndClose(page, projects.filePath(QStringLiteral("p.vdx"))));
            ASSERT_FALSE(page.window.session().isModified()) << "the project was not saved";
        } else {
            ASSERT_NO_FATAL_FAILURE(pressQuit(page.window));
        }
        EXPECT_TRUE(page.window.isVisible()) << "the recording is saved first";
        ASSERT_TRUE(test::waitFor([&] { return !saved.isEmpty() || !failed.isEmpty(); }, 120'000));
        if (failed.count() == 1 && failed.first().first().toString() == test::kOverloadText)
            GTEST_SKIP() << "the encoder could not keep up on this machine";
        if (c.failSaving) {
            ASSERT_EQ(failed.count(), 1);
            EXPECT_EQ(page.hint(), failed.first().first().toString());
        } else {
            ASSERT_EQ(saved.count(), 1) << page.hint().toStdString();
            const QString path = saved.first().first().toString();
            ASSERT_TRUE(test::waitFor([&] { return page.libraryHolds(path); })) << "not in the media library";
            EXPECT_TRUE(QFileInfo::exists(path));
        }
        if (c.closedAfterTheFirst) {
            EXPECT_TRUE(test::waitFor([&] { return !page.window.isVisible(); })) << "the quit did not go on";
            EXPECT_EQ(page.prompter->shown(), QStringList{kUnsavedQuestion});
            continue;
        }
        if (c.failSaving) {
            EXPECT_TRUE(page.prompter->shown().isEmpty()) << "nothing changed";
        } else {
            ASSERT_TRUE(test::waitFor([&] { return !page.prompter->shown().isEmpty(); })) << "the quit did not go on";
            EXPECT_EQ(page.prompter->shown(), QStringList{kUnsavedQuestion});
        }
        QTest::qWait(100);
        EXPECT_TRUE(page.window.isVisible());
        // The next Ctrl+Q quits.
        page.prompter->setDefaultAnswer(PromptButton::Discard);
        ASSERT_NO_FATAL_FAILURE(pressQuit(page.window));
        EXPECT_FALSE(page.window.isVisible()) << "the second Ctrl+Q did not quit";
    }
}

// In the role of the program that is killed: records with the system sound into the folder given
// and reports on standard output how much of the recording its encoder was handed, until it is
// killed.
const char* const kKilledRecordingFolder = "ORVANE_TEST_KILLED_RECORDING_FOLDER";

void recordUntilKilled()
{
    test::RecordingPage page;
    page.child<QCheckBox>("RecordingSystemAudio")->setChecked(true);
    page.child<QCheckBox>("RecordingMicrophone")->setChecked(false);
    // The panel's lowest rate: what is checked is the recovery, and a machine with every core busy
    // keeps up with it where a higher rate may fail the recording as overloaded.
    auto* rates = page.child<QComboBox>("RecordingFrameRate");
    rates->setCurrentIndex(0);
    const int fps = rates->currentData().toInt();
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&page, fps] {
        if (page.service().state() != ScreenRecordingService::Recording)
            return;
        std::printf("handed %lld ms\n", static_cast<long long>(page.service().framesHanded() * 1000 / fps));
        std::fflush(stdout);
    });
    report.start(40);
    if (!page.start(qEnvironmentVariable(kKilledRecordingFolder))) {
        std::printf("no recording: %s\n", qPrintable(page.hint()));
        std::fflush(stdout);
        return;
    }
    test::waitFor([&] { return page.service().state() == ScreenRecordingService::Idle; }, 300'000);
    std::printf("the recording ended: %s\n", qPrintable(page.hint()));
    std::fflush(stdout);
}

// Mean power of interleaved samples in decibels relative to full scale.
double meanVolumeDb(const std::vector<float>& samples, std::size_t first, std::size_t last)
{
    double energy = 0.0;
    for (std::size_t i = first; i < last; ++i)
        energy += static_cast<double>(samples[i]) * samples[i];
    const double mean = last > first ? energy / static_cast<double>(last - first) : 0.0;
    return 10.0 * std::log10(std::max(mean, 1e-10));
}

// The program dies by SIGKILL while it records the system sound (a tone): alone, its encoder run
// sees its input end and finishes the video itself; with its whole process group, the run dies
// too. The next start finishes what was left into an MP4 with video and the tone, puts it into
// the media library and says so once; nothing else stays in the folder.
TEST(WorkbenchRecording, ARecordingOfAKilledProgramIsRecoveredAtTheNextStart)
{
    if (qEnvironmentVariableIsSet(kKilledRecordingFolder)) {
        recordUntilKilled();
        return;
    }
    test::HangGuard hang("recovering recordings of a killed program", 900);
    test::SoundServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.failure().toStdString();
    // Settings and notes of both runs in a home of their own.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    qputenv("PULSE_SERVER", server.address());
    const std::unique_ptr<QProcess> tone = server.playTone(440.0, 0.5, 600.0);
    const auto silence = qScopeGuard([&tone] {
        tone->kill();
        tone->waitForFinished();
    });

    const struct {
        const char* what;
        bool withItsEncoder; // the process group
        qint64 killedAtMs;
    } cases[] = {
        {"the program alone", false, 6000},
        {"the program with its encoder run", true, 7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kKilledRecordingFolder), folder.path());
        program.setProcessEnvironment(environment);
        program.setChildProcessModifier([] { ::setpgid(0, 0); });
        program.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=WorkbenchRecording.ARecordingOfAKilledProgramIsRecoveredAtTheNextStart")});
        ASSERT_TRUE(program.waitForStarted());
        QByteArray output;
        // Killed once its encoder was handed that much of the recording: on a busy machine the
        // encoder may trail the clock by up to two seconds before the recording counts as overloaded.
        qint64 handedMs = 0;
        const auto due = [&] {
            output += program.readAllStandardOutput();
            static const QRegularExpression handed(QStringLiteral("handed (\\d+) ms"));
            for (const QRegularExpressionMatch& match : handed.globalMatch(QString::fromUtf8(output)))
                handedMs = std::max(handedMs, match.captured(1).toLongLong());
            return handedMs >= c.killedAtMs;
        };
        ASSERT_TRUE(test::waitFor([&] { return due() || program.state() == QProcess::NotRunning; }, 120'000));
        if (output.contains(test::kOverloadText.toUtf8())) {
            program.kill();
            program.waitForFinished();
            GTEST_SKIP() << "the encoder could not keep up on this machine: " << output.right(300).toStdString();
        }
        ASSERT_TRUE(due()) << output.toStdString() << program.readAllStandardError().toStdString();
        ::kill(c.withItsEncoder ? -static_cast<pid_t>(program.processId()) : static_cast<pid_t>(program.processId()),
               SIGKILL);
        ASSERT_TRUE(program.waitForFinished(30'000));
        ASSERT_EQ(program.exitStatus(), QProcess::CrashExit);
        const QStringList left = QDir(folder.path()).entryList(QDir::Files);
        ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](const QString& name) { return name.endsWith(QStringLiteral(".video.mp4")); }))
            << left.join(u' ').toStdString();

        QString path;
        {
            // The next start, as the program starts.
            MainWindow window;
            auto fake = std::make_unique<test::FakePrompter>();
            test::FakePrompter* prompter = fake.get();
            window.setPrompter(std::move(fake));
            window.show();
            window.workbench()->recoverRecordings();
            auto* status = window.findChild<QLabel*>(QStringLiteral("WorkbenchStatus"));
            ASSERT_NE(status, nullptr);
            const QString told = QStringLiteral("上次录屏意外中断，已恢复：");
            ASSERT_TRUE(test::waitFor([&] { return status->text().startsWith(told); }, 120'000))
                << status->text().toStdString();
            path = status->text().mid(told.size());
            EXPECT_EQ(QFileInfo(path).absolutePath(), folder.path());
            const auto inLibrary = [&] {
                const std::shared_ptr<AnimationAuthoring> authoring = window.session().document().animationAuthoring;
                return authoring && std::any_of(authoring->assets.begin(), authoring->assets.end(),
                                                [&](const AnimationMediaAsset& asset) {
                                                    return QString::fromStdString(asset.path) == path;
                                                });
            };
            EXPECT_TRUE(test::waitFor(inLibrary)) << "the recovered recording is not in the media library";
            EXPECT_EQ(status->text(), told + path) << "the message went";
            EXPECT_TRUE(prompter->shown().isEmpty()) << prompter->shown().join(u'\n').toStdString();
            EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QFileInfo(path).fileName()});
        }

        const test::ProbedRecording probed = test::probeRecording(path);
        std::printf("%s at %lld ms: a recovered recording of %.3f s\n", c.what, static_cast<long long>(c.killedAtMs),
                    probed.duration);
        EXPECT_EQ(probed.videoStreams, 1);
        ASSERT_EQ(probed.audioStreams, 1);
        EXPECT_GE(probed.duration, 5.0);
        EXPECT_NEAR(probed.audioDuration, probed.duration, 0.1);
        // The tone in every half second but the last second.
        const std::vector<float> sound = test::decodedSound(path, 48000);
        const std::size_t second = 2 * 48000;
        for (std::size_t from = 0; from + second / 2 + second <= sound.size(); from += second / 2) {
            EXPECT_GT(meanVolumeDb(sound, from, from + second / 2), -30.0)
                << "silence at " << static_cast<double>(from) / static_cast<double>(second) << " s";
        }

        // The start after: nothing more to recover, nothing said.
        MainWindow again;
        again.setPrompter(std::make_unique<test::FakePrompter>());
        again.show();
        again.workbench()->recoverRecordings();
        auto* recovery = again.findChild<RecordingRecovery*>();
        ASSERT_NE(recovery, nullptr);
        ASSERT_TRUE(test::waitFor([&] { return recovery->isDone(); }));
        EXPECT_FALSE(again.findChild<QLabel*>(QStringLiteral("WorkbenchStatus"))->text().contains(QStringLiteral("已恢复")));
    }
}

} // namespace
} // namespace orvane

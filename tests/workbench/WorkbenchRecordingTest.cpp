#include "RecordingPage.h"

#include "output/RecordingMedia.h"
#include "output/RecordingRecovery.h"
#include "output/sound/SoundServer.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace orvane {
namespace {

// In the role of the program that is killed: records with the system sound into the folder given
// and reports each second of recording on standard output, until it is killed.
const char* const kKilledRecordingFolder = "ORVANE_TEST_KILLED_RECORDING_FOLDER";

void recordUntilKilled()
{
    test::RecordingPage page;
    page.child<QCheckBox>("RecordingSystemAudio")->setChecked(true);
    page.child<QCheckBox>("RecordingMicrophone")->setChecked(false);
    QObject::connect(&page.service(), &ScreenRecordingService::progress, [](qint64 durationMs, qint64) {
        std::printf("recorded %lld ms\n", static_cast<long long>(durationMs));
        std::fflush(stdout);
    });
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
        const QByteArray due = QByteArray("recorded ") + QByteArray::number(c.killedAtMs / 1000);
        ASSERT_TRUE(test::waitFor(
            [&] {
                output += program.readAllStandardOutput();
                return output.contains(due) || program.state() == QProcess::NotRunning;
            },
            120'000));
        ASSERT_TRUE(output.contains(due)) << output.toStdString() << program.readAllStandardError().toStdString();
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

// The start after a program died while it recorded, as the user meets it: every recording it left
// behind reaches the media library and the status line names it; one that cannot be finished yet
// is named with where its files are and why.

#include "animation/AnimationEditorWidget.h"
#include "model/AnimationModel.h"
#include "output/RecordingEncoder.h"
#include "output/RecordingJournal.h"
#include "output/RecordingLeftovers.h"
#include "output/RecordingMedia.h"
#include "output/RecordingRecovery.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace orvane {
namespace {

const QString kRecovered = QStringLiteral("上次录屏意外中断，已恢复：");
// Set for the test's own process in the role of a start in a read-only folder, at home where its
// parent is.
const char* const kReadOnlyStart = "ORVANE_TEST_READ_ONLY_START";

// A start of the program as main makes it: the main window shown, then the recovery.
class NextStart {
public:
    NextStart()
    {
        auto fake = std::make_unique<test::FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
        window.show();
        window.workbench()->recoverRecordings();
    }

    RecordingRecovery& recovery() const { return *window.findChild<RecordingRecovery*>(); }
    QString status() const { return window.findChild<QLabel*>(QStringLiteral("WorkbenchStatus"))->text(); }
    // How many entries of the media library are the file.
    qsizetype libraryEntries(const QString& path) const
    {
        const std::shared_ptr<AnimationAuthoring> authoring = window.session().document().animationAuthoring;
        if (!authoring)
            return 0;
        return std::count_if(authoring->assets.begin(), authoring->assets.end(),
                             [&](const AnimationMediaAsset& asset) { return QString::fromStdString(asset.path) == path; });
    }

    MainWindow window;
    test::FakePrompter* prompter = nullptr; // the window's
};

// A home of its own, where the notes of recordings in progress are kept, and a recording folder.
class WorkbenchRecordingRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = qgetenv("HOME");
        if (!qEnvironmentVariableIsSet(kReadOnlyStart))
            qputenv("HOME", QFile::encodeName(home.path()));
        QStandardPaths::setTestModeEnabled(true);
    }
    void TearDown() override { qputenv("HOME", home_); }

    QString output(const char* name) const { return folder.filePath(QString::fromUtf8(name)); }
    QStringList files() const { return QDir(folder.path()).entryList(QDir::Files, QDir::Name); }
    QStringList notes() const { return QDir(recordingJournalFolder()).entryList(QDir::Files | QDir::Hidden); }

    // What a program killed while it recorded leaves: the note, the video on disk up to its last
    // whole fragment and the sound handed on until then.
    static void leaveRecording(const QString& path, int frames, double soundSeconds)
    {
        RecordingEncoder encoder(QString(), recordingJournalFolder());
        ASSERT_NO_FATAL_FAILURE(test::recordUntilOnDisk(encoder, path, frames, soundSeconds, frames - 25));
    }

    QTemporaryDir home;
    QTemporaryDir folder;

private:
    QByteArray home_;
};

// Several recordings left behind, and an edit of the project (a peer's, a field that commits)
// while a recovered recording is read for the library: each one reaches the library once, and
// the one notice names them all.
TEST_F(WorkbenchRecordingRecovery, EveryRecoveredRecordingReachesTheLibraryAndIsNamed)
{
    const struct {
        const char* what;
        bool second;
        bool editWhileRead;
    } cases[] = {
        {"two recordings", true, false},
        {"an edit while the recording is read", false, true},
        {"two recordings and an edit while the first is read", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The longer one is read for the library longer than the other one takes to finish.
        const QString first = output("录屏_a.mp4");
        const QString second = output("录屏_b.mp4");
        ASSERT_NO_FATAL_FAILURE(leaveRecording(first, 500, 20.0));
        if (c.second) {
            ASSERT_NO_FATAL_FAILURE(leaveRecording(second, 75, 3.0));
        }
        const QStringList recordings = c.second ? QStringList{first, second} : QStringList{first};

        NextStart start;
        bool edited = false;
        if (c.editWhileRead) {
            // After the workbench's own answer: its import is under way.
            QObject::connect(&start.recovery(), &RecordingRecovery::recovered, &start.window, [&] {
                if (std::exchange(edited, true))
                    return;
                EXPECT_TRUE(start.window.session().editDocument(QStringLiteral("meanwhile"),
                                                                [](ProjectDocument&) { return std::nullopt; }));
            });
        }
        const bool all = test::waitFor(
            [&] {
                return std::all_of(recordings.begin(), recordings.end(),
                                   [&](const QString& path) { return start.libraryEntries(path) == 1; });
            },
            180'000);
        EXPECT_TRUE(all) << "in the library: " << start.libraryEntries(first) << ", " << start.libraryEntries(second)
                         << "; the status: " << start.status().toStdString();
        EXPECT_EQ(edited, c.editWhileRead);
        // Several are each named by the file name, so the status line holds them all.
        const QString named = c.second ? QStringLiteral("上次意外中断的 2 个录屏已恢复：录屏_a.mp4；录屏_b.mp4")
                                       : kRecovered + first;
        EXPECT_EQ(start.status().toStdString(), named.toStdString());
        // The recordings of the start reach the library in one import, which counts them all.
        if (!c.editWhileRead) {
            const auto* editor = start.window.findChild<AnimationEditorWidget*>();
            ASSERT_NE(editor, nullptr);
            const QString imported = QStringLiteral("已导入素材库：%1 项。双击或拖入画布建立图层。").arg(recordings.size());
            EXPECT_TRUE(test::waitFor([&] { return editor->message() == imported; }, 60'000))
                << editor->message().toStdString();
        }
        EXPECT_TRUE(start.prompter->shown().isEmpty()) << start.prompter->shown().join(u'\n').toStdString();
        EXPECT_TRUE(start.recovery().isDone());
        QStringList names;
        for (const QString& path : recordings)
            names << QFileInfo(path).fileName();
        EXPECT_EQ(files(), names) << "the recordings alone";
        EXPECT_TRUE(notes().isEmpty());
        for (const QString& path : recordings)
            QFile::remove(path);
    }
}

// In the role of the next start in a folder that takes no file: prints what the status line and
// the boxes say once the recovery has done what it could.
void startInReadOnlyFolder()
{
    NextStart start;
    if (!test::waitFor([&] { return start.recovery().isDone() && !start.prompter->shown().isEmpty(); }, 120'000))
        std::printf("the recovery did not end with a box\n");
    QTest::qWait(100); // no second box
    std::printf("status: %s\n", start.status().toUtf8().constData());
    for (const QString& box : start.prompter->shown())
        std::printf("box: %s\n", box.toUtf8().constData());
    std::fflush(stdout);
}

// Killed 6 s into a recording; at the next start the recording folder is read-only (here through
// a read-only mount of it, which binds root too): the status says that the recording could not be
// finished yet, where its files are and the system's reason; nothing is touched. A later start in
// the writable folder recovers it.
TEST_F(WorkbenchRecordingRecovery, ARecordingThatCannotBeFinishedIsNamedWithWhereAndWhy)
{
    if (qEnvironmentVariableIsSet(kReadOnlyStart)) {
        startInReadOnlyFolder();
        return;
    }
    const QString path = output("录屏_left.mp4");
    ASSERT_NO_FATAL_FAILURE(leaveRecording(path, 150, 6.0));
    const QStringList left = files();
    const QByteArray video = test::readAll(path + QStringLiteral(".video.mp4"));

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kReadOnlyStart), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setStandardInputFile(QProcess::nullDevice());
    // A mount of its own, seen by that process alone.
    program.start(QStringLiteral("unshare"),
                  {QStringLiteral("--map-root-user"), QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("mount --bind -o ro \"$0\" \"$0\" || exit 77; exec \"$@\""), folder.path(),
                   QCoreApplication::applicationFilePath(),
                   QStringLiteral("--gtest_filter=WorkbenchRecordingRecovery.ARecordingThatCannotBeFinishedIsNamedWithWhereAndWhy")});
    if (!program.waitForStarted())
        GTEST_SKIP() << "no unshare here";
    ASSERT_TRUE(program.waitForFinished(180'000));
    QStringList said; // what the start showed
    for (const QString& line : QString::fromUtf8(program.readAllStandardOutput()).split(u'\n'))
        if (line.startsWith(QStringLiteral("status: ")) || line.startsWith(QStringLiteral("box: ")))
            said << line;
    if (program.exitCode() == 77)
        GTEST_SKIP() << "no read-only mount here: " << program.readAllStandardError().toStdString();
    ASSERT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

    // The recording by its name, the reason in the interface's language.
    const QString told = QStringLiteral("上次意外中断的录屏 录屏_left.mp4 暂时无法完成（文件系统为只读），文件保留在 ")
                         + folder.path() + QStringLiteral("，下次启动时再试。");
    EXPECT_EQ(said.join(u'\n').toStdString(),
              (QStringLiteral("status: ") + told + QStringLiteral("\nbox: Orvane: ") + told).toStdString());
    EXPECT_EQ(files(), left) << "nothing is touched";
    EXPECT_EQ(test::readAll(path + QStringLiteral(".video.mp4")), video);
    ASSERT_EQ(notes().size(), 1) << "the note stays for the next start";

    NextStart writable;
    EXPECT_TRUE(test::waitFor([&] { return writable.libraryEntries(path) == 1; }, 120'000))
        << writable.status().toStdString();
    EXPECT_EQ(writable.status().toStdString(), (kRecovered + path).toStdString());
    EXPECT_EQ(files(), QStringList{QFileInfo(path).fileName()});
    EXPECT_TRUE(notes().isEmpty());
    EXPECT_GE(test::probeRecording(path).frames, 125);
}

// The finishing of a recording ends in three steps: the finished MP4 takes the recording's name,
// the temporary files go, the note goes. A program killed at any moment of it leaves a state that
// the next start ends as any recovery: the recording in the library and named, one MP4 of it and
// nothing else.
TEST_F(WorkbenchRecordingRecovery, AFinishingCutShortAtAnyMomentEndsAsAnyRecovery)
{
    const struct {
        const char* what;
        bool named; // the finished file took the recording's name
        bool videoLeft;
        bool soundLeft;
    } cases[] = {
        {"before the finished file took its name", false, true, true},
        {"as the finished file took its name", true, true, true},
        {"once the video went", true, false, true},
        {"once the sound went", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = output("录屏_left.mp4");
        const QString video = path + QStringLiteral(".video.mp4");
        const QString sound = path + QStringLiteral(".audio.f32");
        const QString finishing = path + QStringLiteral(".finishing.mp4");
        ASSERT_NO_FATAL_FAILURE(leaveRecording(path, 75, 3.0));
        const qint64 frames = test::framesOnDisk(video);
        ASSERT_GT(frames, 0);
        test::runFfmpegTool(QStringLiteral("ffmpeg"),
                            recordingFinishingArguments(video, sound, 48000, frames, 25, finishing));
        if (c.named) {
            ASSERT_TRUE(QFile::rename(finishing, path));
        }
        if (!c.videoLeft) {
            ASSERT_TRUE(QFile::remove(video));
        }
        if (!c.soundLeft) {
            ASSERT_TRUE(QFile::remove(sound));
        }
        const QByteArray finished = test::readAll(c.named ? path : finishing);
        ASSERT_FALSE(finished.isEmpty());

        {
            NextStart start;
            EXPECT_TRUE(test::waitFor([&] { return start.libraryEntries(path) == 1; }, 120'000))
                << start.status().toStdString();
            EXPECT_EQ(start.status().toStdString(), (kRecovered + path).toStdString());
            EXPECT_TRUE(test::waitFor([&] { return start.recovery().isDone(); }));
        }
        EXPECT_EQ(files(), QStringList{QFileInfo(path).fileName()});
        EXPECT_TRUE(notes().isEmpty());
        if (c.named) {
            EXPECT_EQ(test::readAll(path), finished) << "the finished file is kept as it is";
        } else {
            EXPECT_EQ(test::probeRecording(path).frames, frames);
        }
        QFile::remove(path);
    }
}

} // namespace
} // namespace orvane

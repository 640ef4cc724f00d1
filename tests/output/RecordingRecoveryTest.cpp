#include "RecordingLeftovers.h"
#include "RecordingMedia.h"

#include "output/RecordingEncoder.h"
#include "output/RecordingJournal.h"
#include "output/RecordingRecovery.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace orvane {
namespace {

TEST(RecordingJournalTest, ANoteIsHeldByItsRecordingAndTheRunsItSharedItWith)
{
    QTemporaryDir notes;
    const RecordingJournalEntry entry{QStringLiteral("/recordings/录屏_a.mp4"), 30, 44100, true};
    QString note;
    QProcess run;
    {
        RecordingJournal recording;
        ASSERT_TRUE(recording.begin(notes.path(), entry));
        const QStringList written = QDir(notes.path()).entryList(QDir::Files | QDir::Hidden);
        ASSERT_EQ(written, QStringList{QStringLiteral("录屏_a.mp4.json")}) << "written under its own name only";
        note = notes.filePath(written.first());
        RecordingJournal other;
        EXPECT_EQ(other.claim(note), RecordingJournal::Busy);
        recording.shareWith(run);
        run.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        ASSERT_TRUE(run.waitForStarted());
    } // the recording's program goes; the run it started lives on

    RecordingJournal later;
    EXPECT_EQ(later.claim(note), RecordingJournal::Busy) << "a run still writing holds it";
    run.kill();
    run.waitForFinished();
    ASSERT_EQ(later.claim(note), RecordingJournal::Taken);
    EXPECT_EQ(later.entry().outputPath, entry.outputPath);
    EXPECT_EQ(later.entry().fps, 30);
    EXPECT_EQ(later.entry().audioSampleRate, 44100);
    EXPECT_TRUE(later.entry().recordsAudio);
    later.end();
    EXPECT_FALSE(QFile::exists(note));
    EXPECT_EQ(RecordingJournal().claim(note), RecordingJournal::Gone);

    // Something that does not read as a note goes when it is found.
    for (const QByteArray& junk : {QByteArray(), QByteArray("{\"output\":\"relative.mp4\",\"fps\":25,"
                                                             "\"audioSampleRate\":48000}")}) {
        test::writeAll(note, junk);
        EXPECT_EQ(RecordingJournal().claim(note), RecordingJournal::Gone);
        EXPECT_FALSE(QFile::exists(note));
    }
}

// A recording folder and a journal folder, and what a recovery of that journal does.
class RecordingRecoveryTest : public ::testing::Test {
protected:
    QString output() const { return folder.filePath(QStringLiteral("录屏_left.mp4")); }
    QString video() const { return output() + QStringLiteral(".video.mp4"); }
    QString sound() const { return output() + QStringLiteral(".audio.f32"); }
    QStringList files() const { return QDir(folder.path()).entryList(QDir::Files, QDir::Name); }
    QStringList notes() const { return QDir(journal.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    // The note a recording writes, left by a program that died.
    void leaveNote(bool recordsAudio)
    {
        RecordingJournal note;
        ASSERT_TRUE(note.begin(journal.path(), {output(), 25, 48000, recordsAudio}));
    }

    // Runs a recovery until it has nothing left to do; the files it recovered. What it could not
    // finish goes to `unfinished` as "path: reason".
    QStringList recover(const QString& ffmpegBaseDirectory = {})
    {
        RecordingRecovery recovery(journal.path(), ffmpegBaseDirectory);
        QSignalSpy recovered(&recovery, &RecordingRecovery::recovered);
        QSignalSpy notFinished(&recovery, &RecordingRecovery::notFinished);
        recovery.start();
        EXPECT_TRUE(test::waitFor([&] { return recovery.isDone(); }, 120'000));
        QStringList paths;
        for (const QList<QVariant>& arguments : recovered)
            paths << arguments.first().toString();
        unfinished.clear();
        for (const QList<QVariant>& arguments : notFinished)
            unfinished << arguments.at(0).toString() + QStringLiteral(": ") + arguments.at(1).toString();
        return paths;
    }

    QTemporaryDir folder;
    QTemporaryDir journal;
    QStringList unfinished;
};

// A recording whose program died 2 s in (after 3 s of frames and sound were handed on, of which
// two whole seconds of video reached the disk) becomes the MP4 a stop would have made of what is
// on disk, as soon as its program is gone; a recovery that starts while it still records leaves
// it alone until then.
TEST_F(RecordingRecoveryTest, ARecordingLeftBehindBecomesItsMp4)
{
    const struct {
        const char* what;
        bool recordsAudio;
        bool soundFileLost;
    } cases[] = {
        {"with sound", true, false},
        {"without sound", false, false},
        {"with sound whose file is gone", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RecordingEncoder> recording(std::in_place, QString(), journal.path());
        ASSERT_NO_FATAL_FAILURE(test::recordUntilOnDisk(*recording, output(), 75, c.recordsAudio ? 3.0 : 0.0, 50));

        RecordingRecovery recovery(journal.path());
        QSignalSpy recovered(&recovery, &RecordingRecovery::recovered);
        recovery.start();
        EXPECT_FALSE(recovery.isDone()) << "it waits for the running recording";
        recording.reset(); // its program dies
        if (c.soundFileLost) {
            ASSERT_TRUE(QFile::remove(sound()));
        }
        ASSERT_TRUE(test::waitFor([&] { return recovery.isDone(); }, 120'000));
        ASSERT_EQ(recovered.count(), 1);
        EXPECT_EQ(recovered.first().first().toString(), output());
        EXPECT_EQ(files(), QStringList{QStringLiteral("录屏_left.mp4")});
        EXPECT_TRUE(notes().isEmpty());

        const test::ProbedRecording probed = test::probeRecording(output());
        EXPECT_EQ(probed.videoStreams, 1);
        EXPECT_GE(probed.frames, 50);
        EXPECT_NEAR(probed.duration, static_cast<double>(probed.frames) / 25.0, 0.05);
        const bool withSound = c.recordsAudio && !c.soundFileLost;
        ASSERT_EQ(probed.audioStreams, withSound ? 1 : 0);
        if (withSound) {
            EXPECT_NEAR(probed.audioDuration, probed.duration, 0.05) << "the sound is cut to the video";
            const std::vector<float> heard = test::decodedSound(output(), 48000);
            ASSERT_GE(heard.size(), 2u * 90000u);
            EXPECT_NEAR(test::rms(heard, 0.2, 1.8), 0.5 / std::sqrt(2.0), 0.02);
        }
        QFile::remove(output());
    }
}

// The encoder run of a recording whose program died may still be writing (its input closed, it
// finishes the file): the recovery waits for it, however long, and then takes what it wrote.
TEST_F(RecordingRecoveryTest, WaitsForARunThatStillWritesTheRecording)
{
    {
        RecordingEncoder recording(QString(), journal.path());
        ASSERT_NO_FATAL_FAILURE(test::recordUntilOnDisk(recording, output(), 50, 2.0, 25));
    }
    // A process that outlived the program holds the note, as the encoder run would.
    ASSERT_EQ(notes().size(), 1);
    QProcess writer;
    {
        RecordingJournal held;
        ASSERT_EQ(held.claim(journal.filePath(notes().first())), RecordingJournal::Taken);
        held.shareWith(writer);
        writer.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        ASSERT_TRUE(writer.waitForStarted());
    }
    const QStringList before = files();

    RecordingRecovery recovery(journal.path());
    QSignalSpy recovered(&recovery, &RecordingRecovery::recovered);
    recovery.start();
    QTest::qWait(2500); // two more looks at the note
    ASSERT_EQ(writer.state(), QProcess::Running);
    EXPECT_FALSE(recovery.isDone());
    EXPECT_TRUE(recovered.isEmpty());
    EXPECT_EQ(files(), before) << "nothing is touched while the run writes";

    writer.kill();
    writer.waitForFinished();
    ASSERT_TRUE(test::waitFor([&] { return recovery.isDone(); }, 120'000));
    ASSERT_EQ(recovered.count(), 1);
    EXPECT_EQ(files(), QStringList{QStringLiteral("录屏_left.mp4")});
    EXPECT_GE(test::probeRecording(output()).frames, 25);
}

// A power cut may leave the header of the last fragment half written, which makes a reader refuse
// the whole video: only that fragment is lost.
TEST_F(RecordingRecoveryTest, AHalfWrittenFragmentHeaderCostsOnlyItsFragment)
{
    {
        RecordingEncoder recording(QString(), journal.path());
        ASSERT_NO_FATAL_FAILURE(test::recordUntilOnDisk(recording, output(), 75, 3.0, 50));
    }
    const qint64 whole = test::framesOnDisk(video());
    // Part of a fragment header, as the last one written: a part at which a reader refuses the
    // file (where it is cut decides whether a reader takes the rest as the file's end).
    const QByteArray written = test::readAll(video());
    const qsizetype header = written.lastIndexOf("moof") - 4;
    ASSERT_GT(header, 0);
    const auto headerSize = static_cast<qsizetype>(qFromBigEndian<quint32>(written.constData() + header));
    bool refused = false;
    for (int tenths = 1; tenths < 10 && !refused; ++tenths) {
        test::writeAll(video(), written + written.mid(header, headerSize * tenths / 10));
        refused = test::framesOnDisk(video()) == -1;
    }
    ASSERT_TRUE(refused) << "a reader takes every part of a header as the file's end";

    EXPECT_EQ(recover(), QStringList{output()});
    EXPECT_EQ(test::probeRecording(output()).frames, whole);
    EXPECT_EQ(files(), QStringList{QStringLiteral("录屏_left.mp4")});
}

// Without a single frame on disk there is nothing to keep: the files and the note go without a
// word, as a recording stopped before its first frame leaves nothing.
TEST_F(RecordingRecoveryTest, AVideoWithoutAFrameLeavesNothing)
{
    const struct {
        const char* what;
        std::function<void(const QString& video)> make;
    } cases[] = {
        {"a video file of no byte", [](const QString& path) { test::writeAll(path, QByteArray()); }},
        {"a video of its header alone",
         [](const QString& path) {
             test::runFfmpegTool(QStringLiteral("ffmpeg"),
                                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                                  QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                                  QStringLiteral("-s:v"), QStringLiteral("64x48"), QStringLiteral("-i"),
                                  QStringLiteral("/dev/null"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                  QStringLiteral("-movflags"),
                                  QStringLiteral("+frag_keyframe+empty_moov+default_base_moof"), path});
             ASSERT_GT(QFileInfo(path).size(), 0);
         }},
        {"no video file at all", [](const QString&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(leaveNote(true));
        c.make(video());
        test::writeAll(sound(), QByteArray(48000 * 8, '\0'));
        EXPECT_TRUE(recover().isEmpty());
        EXPECT_TRUE(files().isEmpty()) << files().join(u' ').toStdString();
        EXPECT_TRUE(notes().isEmpty());
    }
}

// A finishing run that fails (a full disk, a broken tool) loses nothing: the files and the note
// stay for the next start, and the recording is told with the tool's last word on it.
TEST_F(RecordingRecoveryTest, AFinishingThatFailsKeepsEverythingForTheNextStart)
{
    const test::FakeFfmpeg tools("echo 'Input #0, mov,mp4' >&2\necho 'Error writing trailer: No space left on device' >&2\n"
                                 "exit 1\n",
                                 "echo 50\n");
    ASSERT_NO_FATAL_FAILURE(leaveNote(true));
    test::writeAll(video(), "the video");
    test::writeAll(sound(), "the sound");
    EXPECT_TRUE(recover(tools.base.path()).isEmpty());
    // The tool's reason in the system's words is told in the interface's.
    EXPECT_EQ(unfinished, QStringList{output() + QStringLiteral(": 磁盘空间不足")});
    EXPECT_EQ(files(), (QStringList{QStringLiteral("录屏_left.mp4.audio.f32"), QStringLiteral("录屏_left.mp4.video.mp4")}));
    EXPECT_EQ(test::readAll(video()), QByteArray("the video"));
    ASSERT_EQ(notes().size(), 1);
    RecordingJournal kept;
    EXPECT_EQ(kept.claim(journal.filePath(notes().first())), RecordingJournal::Taken);
}

} // namespace
} // namespace orvane

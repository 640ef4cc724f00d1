/*
 * Checks the store that brings media files into a project: inspecting paths to make library
 * entries, making new folders in the application data, and copying entries into a target folder.
 * The tests work on real files in a temporary folder, so measuring, decoding and copying are all
 * exercised. One GenerationControl serves the calls of a test, and nothing here resets its cancel
 * flag, so cancelling has to come last. A failed run returns an error text and no assets; a
 * cancelled one returns neither.
 */
#include "animation/AnimationMediaStore.h"

#include "SoundTestMedia.h"
#include "generation/GeneratedFrames.h"
#include "generation/PaletteVideo.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace orvane {
namespace {

class AnimationMediaStoreTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    // Entries store the canonical path, which differs from the plain one when the temporary folder
    // is itself reached through a link.
    QString canonical(const QString& file) const { return QFileInfo(file).canonicalFilePath(); }
    QString picture(const QString& name, int width, int height) const
    {
        // One bit a pixel keeps even the largest pictures small and quick to write.
        QImage image(width, height, QImage::Format_Mono);
        image.fill(0);
        const QString file = path(name);
        EXPECT_TRUE(image.save(file, "PNG")) << name.toStdString();
        return file;
    }
    QString wave(const QString& name, double seconds = 1.0) const
    {
        return test::makeFloatWave(dir, name, QStringLiteral("0.5"), QStringLiteral("-0.5"), seconds);
    }
    // With the default empty library no file is known yet, so each one gets a new id.
    AnimationMediaResult inspect(const QStringList& paths, const std::vector<AnimationMediaAsset>& library = {})
    {
        return inspectAnimationMedia(paths, library, control);
    }

    QTemporaryDir folder;
    // Built from folder, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    QDir dir{folder.path()};
    GenerationControl control;
};

TEST_F(AnimationMediaStoreTest, SoundAndVideoBecomeEntriesWithTheirInspection)
{
    const QString tone = test::makeTwoLevelWave(dir, QStringLiteral("tone.wav"), 0.5, 0.5, 1.5, 48000);
    const QString song = test::makeMp3WithCover(dir, QStringLiteral("song.mp3"));
    const QString clip = test::makeVideoWithSound(dir, QStringLiteral("clip.mp4"));
    const AnimationMediaResult result = inspect({tone, song, clip, test::testVideos().mp4});
    ASSERT_EQ(result.error, QString());
    ASSERT_EQ(result.assets.size(), 4u);

    const AnimationMediaAsset& audio = result.assets[0];
    EXPECT_EQ(audio.kind, AnimationLayerKind::Audio);
    EXPECT_EQ(audio.name, "tone.wav");
    EXPECT_EQ(audio.path, canonical(tone).toStdString());
    EXPECT_EQ(audio.id.size(), 36u);
    // Sound has no picture; its entry holds 1 by 1, not 0 by 0.
    EXPECT_EQ(audio.width, 1);
    EXPECT_EQ(audio.height, 1);
    EXPECT_EQ(audio.durationUs, 1'500'000);
    EXPECT_TRUE(audio.hasAudio);
    // The number of values does not follow the length: this 1.5 s tone and the 1 s clip below both
    // get 1024.
    ASSERT_EQ(audio.waveform.size(), 1024u);
    EXPECT_NEAR(*std::max_element(audio.waveform.begin(), audio.waveform.end()), 0.5, 0.05);
    EXPECT_EQ(audio.sourceBytes, QFileInfo(tone).size());
    EXPECT_EQ(audio.sourceModifiedMs, QFileInfo(tone).lastModified().toMSecsSinceEpoch());
    // Size and modification time were stored at the import, so a file left alone since then must
    // count as unchanged.
    EXPECT_TRUE(animationMediaFileUnchanged(audio));

    // The cover picture makes no video: the song imports as sound, with its waveform.
    const AnimationMediaAsset& mp3 = result.assets[1];
    EXPECT_EQ(mp3.kind, AnimationLayerKind::Audio);
    EXPECT_TRUE(mp3.hasAudio);
    ASSERT_EQ(mp3.waveform.size(), 1024u);
    EXPECT_NEAR(*std::max_element(mp3.waveform.begin(), mp3.waveform.end()), 0.125, 0.02) << "ffmpeg's sine level";

    const AnimationMediaAsset& video = result.assets[2];
    EXPECT_EQ(video.kind, AnimationLayerKind::Video);
    EXPECT_EQ(std::pair(video.width, video.height), std::pair(48, 32));
    EXPECT_EQ(video.durationUs, 1'000'000);
    EXPECT_TRUE(video.hasAudio);
    EXPECT_EQ(video.waveform.size(), 1024u);

    const AnimationMediaAsset& silent = result.assets[3];
    EXPECT_EQ(silent.kind, AnimationLayerKind::Video);
    EXPECT_EQ(std::pair(silent.width, silent.height), std::pair(64, 48));
    EXPECT_EQ(silent.durationUs, 4'000'000);
    EXPECT_FALSE(silent.hasAudio);
    // A video without sound has no waveform at all, rather than 1024 zeros.
    EXPECT_TRUE(silent.waveform.empty());

    for (std::size_t i = 0; i < result.assets.size(); ++i)
        for (std::size_t j = i + 1; j < result.assets.size(); ++j)
            EXPECT_NE(result.assets[i].id, result.assets[j].id);
}

TEST_F(AnimationMediaStoreTest, KnownFilesKeepTheirIdentityAndNewOnesAppearOnce)
{
    const QString tone = wave(QStringLiteral("tone.wav"));
    const QString other = wave(QStringLiteral("other.wav"));
    ASSERT_TRUE(QFile::link(other, path(QStringLiteral("link.wav"))));
    // The folder must exist, because the system walks through it to resolve sub/../tone.wav.
    ASSERT_TRUE(dir.mkdir(QStringLiteral("sub")));

    const AnimationMediaResult first = inspect({tone});
    ASSERT_EQ(first.assets.size(), 1u);
    // An entry whose file does not exist, placed first in the library. Qt gives an empty canonical
    // path for it, and the search must go on past it to the entry for tone.wav.
    AnimationMediaAsset gone = first.assets[0];
    gone.id = "gone";
    gone.path = path(QStringLiteral("deleted.wav")).toStdString();
    const std::vector<AnimationMediaAsset> library{gone, first.assets[0]};

    // The known file through another spelling of its path, twice; the new file directly and
    // through a link.
    const AnimationMediaResult again = inspect({path(QStringLiteral("sub/../tone.wav")), other,
                                                path(QStringLiteral("link.wav")), tone},
                                               library);
    ASSERT_EQ(again.error, QString());
    // Four paths give three entries. A known file is returned for each mention, at positions 0 and
    // 2, while the new file and the link to it resolve to one path and make one entry.
    ASSERT_EQ(again.assets.size(), 3u);
    EXPECT_EQ(again.assets[0], first.assets[0]);
    EXPECT_EQ(again.assets[1].path, canonical(other).toStdString());
    EXPECT_NE(again.assets[1].id, first.assets[0].id);
    EXPECT_EQ(again.assets[2], first.assets[0]);

    // Without a library (relocation) the same file is a fresh entry.
    const AnimationMediaResult fresh = inspect({tone});
    ASSERT_EQ(fresh.assets.size(), 1u);
    EXPECT_NE(fresh.assets[0].id, first.assets[0].id);
}

TEST_F(AnimationMediaStoreTest, PicturesAreMeasuredAgainstTheLimits)
{
    // 8192 by 2048 is exactly 16,777,216 pixels, so both limits allow their own value. 8193 by 1
    // breaks the side limit with few pixels, and 4097 by 4097, with 16,785,409, breaks only the
    // limit on the area.
    const struct {
        int width;
        int height;
        bool accepted;
    } cases[] = {
        {8192, 2048, true},
        {1, 8192, true},
        {8193, 1, false},
        {1, 8193, false},
        {4097, 4097, false}, // within 8192 a side, above 16,777,216 pixels
    };
    for (const auto& test : cases) {
        const QString file = picture(QStringLiteral("p%1x%2.png").arg(test.width).arg(test.height), test.width,
                                     test.height);
        const AnimationMediaResult result = inspect({file});
        if (test.accepted) {
            ASSERT_EQ(result.error, QString()) << test.width << "x" << test.height;
            ASSERT_EQ(result.assets.size(), 1u);
            EXPECT_EQ(result.assets[0].kind, AnimationLayerKind::Image);
            EXPECT_EQ(std::pair(result.assets[0].width, result.assets[0].height), std::pair(test.width, test.height));
            EXPECT_FALSE(result.assets[0].hasAudio);
        } else {
            EXPECT_EQ(result.error, QStringLiteral("Image exceeds supported dimensions."))
                << test.width << "x" << test.height;
            EXPECT_TRUE(result.assets.empty());
        }
    }
}

TEST_F(AnimationMediaStoreTest, OneFailingFileDropsTheWholeRun)
{
    const QString a = wave(QStringLiteral("a.wav"));
    const QString b = picture(QStringLiteral("b.png"), 4, 4);
    const QString cover = test::makeCoverOnly(dir, QStringLiteral("cover.mp4"));
    // 0.0005 s is 500 microseconds, half of the shortest length allowed.
    const QString tiny = test::makeFloatWave(dir, QStringLiteral("tiny.wav"), QStringLiteral("0.1"),
                                             QStringLiteral("0.1"), 0.0005);
    const QString notes = path(QStringLiteral("notes.wav"));
    test::writeAll(notes, "not a sound");
    const struct {
        const char* what;
        // A path that cannot be read is quoted in the error as it was passed in, so
        // gone/../missing.wav is not tidied up.
        QString third;
        QString error; // a prefix
    } cases[] = {
        {"missing", QStringLiteral("gone/../missing.wav"), QStringLiteral("Cannot read media: gone/../missing.wav")},
        {"folder", folder.path(), QStringLiteral("Cannot read media: ") + folder.path()},
        {"cover only", cover, QStringLiteral("Media has no playable video or audio stream.")},
        {"half a millisecond", tiny, QStringLiteral("Audio duration must be between 1 ms and 1 hour.")},
        {"not media", notes, QStringLiteral("Cannot decode audio: ")},
    };
    for (const auto& test : cases) {
        // The bad file stands between good ones: entries already made must be dropped, and the
        // good files after it must not save the run.
        const AnimationMediaResult result = inspect({a, b, test.third, a, b});
        EXPECT_TRUE(result.assets.empty()) << test.what;
        EXPECT_TRUE(result.error.startsWith(test.error)) << test.what << ": " << result.error.toStdString();
        // A text with a full stop at its end is complete and must match exactly; the others end in
        // a path or go on with details of the decoding.
        if (test.error.endsWith(QLatin1Char('.'))) {
            EXPECT_EQ(result.error, test.error) << test.what;
        }
    }

    // The missing file would give an error in a normal run, so the empty text shows that the
    // cancel takes precedence.
    control.cancelled = true;
    const AnimationMediaResult cancelled = inspect({a, b, path(QStringLiteral("missing.wav"))});
    EXPECT_TRUE(cancelled.assets.empty());
    EXPECT_EQ(cancelled.error, QString()) << "a cancelled run says nothing";
}

TEST_F(AnimationMediaStoreTest, PersistentFoldersAreNewEachTime)
{
    // Test mode moves the application data to a separate place and keeps the user's own untouched.
    // It holds for the whole process, so it is set before the location is asked for and cleared at
    // the end. The checks between are EXPECT, not ASSERT, so a failed one still lets the test
    // reach that last line.
    QStandardPaths::setTestModeEnabled(true);
    const QString base = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                             .filePath(QStringLiteral("animation-media"));
    const QString first = createPersistentMediaFolder();
    const QString second = createPersistentMediaFolder();
    EXPECT_NE(first, second);
    for (const QString& made : {first, second}) {
        EXPECT_TRUE(QFileInfo(made).isDir());
        EXPECT_EQ(QFileInfo(made).absolutePath(), QFileInfo(base).absoluteFilePath());
        EXPECT_EQ(QFileInfo(made).fileName().size(), 36);
        EXPECT_TRUE(QDir(made).isEmpty());
        // These folders lie outside the temporary one, so its clean-up would not remove them.
        QDir(made).removeRecursively();
    }
    QStandardPaths::setTestModeEnabled(false);
}

class MediaCollectionTest : public AnimationMediaStoreTest {
protected:
    // Makes an entry by hand, without inspection. The kind is Audio even for the mp4 files, as
    // collecting goes by id, name and path.
    AnimationMediaAsset asset(const std::string& id, const QString& file) const
    {
        AnimationMediaAsset made;
        made.id = id;
        made.name = QFileInfo(file).fileName().toStdString();
        made.path = file.toStdString();
        made.kind = AnimationLayerKind::Audio;
        return made;
    }
    // Not created here, so the first collection in a test has to make both levels itself unless
    // the test made them.
    QString target() const { return path(QStringLiteral("collected/media")); }
    // Hidden files are listed too, so a leftover temporary file with a dotted name would show up.
    QStringList collected() const { return QDir(target()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    static PaletteVideoRecipe recipe()
    {
        PaletteVideoRecipe made;
        made.palette = {Color{255, 0, 0, 255, 0}, Color{0, 0, 255, 255, 0}};
        made.columns = 8;
        made.rows = 2;
        made.frameCount = 10;
        made.frameSize = QSize(64, 48);
        made.bounds = {0, 0, 10, 5};
        return made;
    }
};

TEST_F(MediaCollectionTest, CopiesEveryFileUnderItsIdentityWithPaletteParameters)
{
    const QString tone = wave(QStringLiteral("tone.wav"));
    const QString video = path(QStringLiteral("palette.mp4"));
    test::writeAll(video, QByteArray(3 * 1024 * 1024 + 17, 'v')); // more than one copy chunk
    // Puts the recipe in a file beside the video, named after it with .orvane-palette.json added.
    // The entry does not mention that file, so collecting must find it by name.
    writePaletteVideoPreset(recipe(), video);

    const AnimationMediaResult result = collectAnimationMedia({asset("a", tone), asset("p", video)}, target(), control);
    ASSERT_EQ(result.error, QString());
    ASSERT_EQ(result.assets.size(), 2u);
    EXPECT_EQ(collected(), (QStringList{QStringLiteral("a-tone.wav"), QStringLiteral("p-palette.mp4"),
                                        QStringLiteral("p-palette.mp4.orvane-palette.json")}));
    const QString copiedVideo = QDir(target()).absoluteFilePath(QStringLiteral("p-palette.mp4"));
    // The returned entry describes the copy: path, size and time are those of the new file, while
    // the id is kept.
    EXPECT_EQ(result.assets[1].path, copiedVideo.toStdString());
    EXPECT_EQ(result.assets[1].id, "p");
    EXPECT_EQ(result.assets[1].sourceBytes, 3 * 1024 * 1024 + 17);
    EXPECT_EQ(result.assets[1].sourceModifiedMs, QFileInfo(copiedVideo).lastModified().toMSecsSinceEpoch());
    EXPECT_EQ(test::readAll(copiedVideo), test::readAll(video));
    // Looked up through the name of the copied video, so the parameters must have been renamed
    // along with it.
    EXPECT_EQ(readPaletteVideoPreset(copiedVideo), recipe());
    // Counts assets, not files: two entries produced three files.
    EXPECT_EQ(control.total.load(), 2);
    EXPECT_EQ(control.progress.load(), 2);
}

TEST_F(MediaCollectionTest, RefusesToOverwriteAndKeepsWhatWasCollectedBefore)
{
    const QString tone = wave(QStringLiteral("tone.wav"));
    const QString video = path(QStringLiteral("palette.mp4"));
    test::writeAll(video, "video");
    writePaletteVideoPreset(recipe(), video);
    ASSERT_TRUE(QDir().mkpath(target()));

    // The id leads the name, so one source can be collected twice in a run. The place for b is
    // taken while the place for a is free.
    test::writeAll(QDir(target()).filePath(QStringLiteral("b-tone.wav")), "earlier");
    const AnimationMediaResult taken = collectAnimationMedia({asset("a", tone), asset("b", tone)}, target(), control);
    EXPECT_TRUE(taken.assets.empty());
    EXPECT_EQ(taken.error,
              QStringLiteral("Media destination already exists: ") + QDir(target()).absoluteFilePath("b-tone.wav"));
    EXPECT_EQ(test::readAll(QDir(target()).filePath(QStringLiteral("b-tone.wav"))), QByteArray("earlier"));
    // The copy for a was finished before b was refused. It is not undone, although the result
    // lists no assets.
    EXPECT_TRUE(QFileInfo::exists(QDir(target()).filePath(QStringLiteral("a-tone.wav")))) << "earlier assets stay";

    // Only the place of the parameters is taken. The video itself could be copied, but it must not
    // stay behind without them.
    test::writeAll(QDir(target()).filePath(QStringLiteral("p-palette.mp4.orvane-palette.json")), "{}");
    const AnimationMediaResult side = collectAnimationMedia({asset("p", video)}, target(), control);
    EXPECT_EQ(side.error, QStringLiteral("Collected palette parameters already exist."));
    EXPECT_FALSE(QFileInfo::exists(QDir(target()).filePath(QStringLiteral("p-palette.mp4"))))
        << "the copied video goes again";

    const AnimationMediaResult missing =
        collectAnimationMedia({asset("m", path(QStringLiteral("missing.wav")))}, target(), control);
    EXPECT_EQ(missing.error, QStringLiteral("Cannot open media for copying."));
    const AnimationMediaResult nowhere = collectAnimationMedia({asset("a", tone)}, QString(), control);
    EXPECT_EQ(nowhere.error, QStringLiteral("Cannot create media directory."));
    // A plain file can never be a parent folder, so creating plain/x fails whatever the
    // permissions are.
    test::writeAll(path(QStringLiteral("plain")), "a file, not a folder");
    const AnimationMediaResult blocked = collectAnimationMedia({asset("a", tone)}, path(QStringLiteral("plain/x")), control);
    EXPECT_EQ(blocked.error, QStringLiteral("Cannot create media directory."));
}

TEST_F(MediaCollectionTest, CancellingDuringACopyLeavesNoPartialFile)
{
    const QString tone = wave(QStringLiteral("tone.wav"));
    // A pipe as the source: the test decides how much arrives before the cancel.
    const QString stream = path(QStringLiteral("stream.wav"));
    // Opening a pipe for writing waits for a reader, so the feeder rests until collecting reaches
    // b, by which time a is copied. Collecting must open the pipe, or the join below never
    // returns.
    ASSERT_EQ(::mkfifo(QFile::encodeName(stream).constData(), 0600), 0);
    std::thread feeder([&] {
        // A copier that has already given up closes its end; the write must not kill the tests.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // Blocks the signal for this thread alone; a write to a closed pipe then returns -1, which
        // ends the loop.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int fd = ::open(QFile::encodeName(stream).constData(), O_WRONLY);
        const std::string block(1024 * 1024, 's');
        // A pipe normally holds far less than 1 MiB, so a write may wait for the copier or pass on
        // only a part, and sent keeps the place. After a full loop the copier has read most of the
        // block and is in the middle of its copy.
        for (std::size_t sent = 0; sent < block.size();) {
            const ssize_t written = ::write(fd, block.data() + sent, block.size() - sent);
            if (written <= 0)
                break;
            sent += static_cast<std::size_t>(written);
        }
        // Set before the last byte is sent, so that a copier woken by that byte already finds the
        // flag raised.
        control.cancelled = true;
        [[maybe_unused]] const ssize_t last = ::write(fd, "!", 1); // wakes a copier waiting for more
        ::close(fd);
    });
    const AnimationMediaResult result = collectAnimationMedia({asset("a", tone), asset("b", stream)}, target(), control);
    // The feeder uses locals of this test by reference, and a std::thread must be joined before it
    // is destroyed.
    feeder.join();
    EXPECT_TRUE(result.assets.empty());
    EXPECT_EQ(result.error, QString());
    // Nothing of b is left, not even a hidden part, while the finished copy of a stays; progress
    // therefore counts a alone.
    EXPECT_EQ(collected(), QStringList{QStringLiteral("a-tone.wav")});
    EXPECT_EQ(control.progress.load(), 1);
}

} // namespace
} // namespace orvane

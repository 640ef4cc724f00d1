/*
 * Runs the worker program on media files made on the spot and checks what it derives from videos,
 * pictures, avatars and controller files. The input usually lies under a name without a suffix,
 * and its kind and original name go to the worker as separate arguments. Results come back through
 * test::WorkerRun: the status is checked first, then the derived files by role and the metadata.
 * Input that cannot be derived still ends with exit code 0 and says so in the status, while a call
 * with missing arguments ends with 2. The video cases need working ffmpeg and ffprobe tools.
 */
#include "ExportProjects.h"
#include "WorkerRun.h"

#include "generation/FfmpegTools.h"
#include "generation/GeneratedFrames.h"
#include "output/ControllerPublishing.h"
#include "support/TestFiles.h"

#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The codec arguments follow the input, so ffmpeg applies them to the output file. With the
// default of 2 seconds at 25 frames a second the clip has 50 frames. The ASSERTs need a void
// function and leave this helper alone: after a failure the caller goes on, and its own ASSERT on
// the rename stops the test if no file was made.
void makeVideo(const QString& path, const QString& size, const QStringList& codec, int seconds = 2)
{
    QProcess ffmpeg;
    ffmpeg.start(ffmpegToolPath(), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                                              QStringLiteral("lavfi"), QStringLiteral("-i"),
                                              QStringLiteral("testsrc=size=%1:rate=25").arg(size), QStringLiteral("-t"),
                                              QString::number(seconds)}
                                       + codec + QStringList{QStringLiteral("-y"), path});
    // Also false when ffmpeg could not be started, not just after the 120 seconds.
    ASSERT_TRUE(ffmpeg.waitForFinished(120'000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
}

// Gives the bare codec name of the first video stream. The result is empty when ffprobe does not
// run or finds no such stream, which is what the caller tests for.
QString videoCodecOf(const QString& path)
{
    QProcess probe;
    probe.start(ffprobeToolPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                    QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                    QStringLiteral("stream=codec_name"), QStringLiteral("-of"),
                                    QStringLiteral("default=nw=1:nk=1"), path});
    probe.waitForFinished(60'000);
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// The format is told from the bytes. Data that does not decode gives a null image of size 0 by 0,
// so the callers' size checks fail without a separate test.
QImage pictureOf(const test::WorkerRun& run, const QString& role)
{
    return QImage::fromData(run.bytesOf(role));
}

TEST(MediaDerivation, AVideoGetsAThumbnailOfItsShapeAndAnMp4Preview)
{
    struct Case {
        const char* name;
        const char* size;
        QStringList codec;
        QSize thumbnail;
    };
    // A thumbnail fits into 640 by 360, keeps its shape and is not enlarged: 1280x720 is halved,
    // 320x240 stays, and 480x640 is scaled by 360 / 640 = 0.5625 to 270x360.
    const Case cases[] = {
        {"clip.mp4", "1280x720", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, {640, 360}},
        {"clip.avi", "320x240", {"-c:v", "mpeg4"}, {320, 240}},
        {"clip.mkv", "480x640", {"-c:v", "ffv1"}, {270, 360}}, // no MP4 holds this codec: encoded anew
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("stored"));
        const QString source = dir.filePath(QString::fromLatin1(c.name));
        // Made under its real name first, because ffmpeg picks the container from the suffix; the
        // rename below then takes the suffix away.
        makeVideo(source, QString::fromLatin1(c.size), c.codec);
        ASSERT_TRUE(QFile::rename(source, input));
        const test::WorkerRun run =
            test::runWorker(QStringLiteral("video"), input, QString::fromLatin1(c.name), dir.filePath("out"));
        ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString() << run.errors.toStdString();
        EXPECT_EQ(pictureOf(run, QStringLiteral("thumbnail")).size(), c.thumbnail);
        EXPECT_EQ(run.files().value("preview").value("content_type").toString(), QStringLiteral("video/mp4"));
        EXPECT_FALSE(videoCodecOf(run.pathOf(QStringLiteral("preview"))).isEmpty()) << "the preview plays";
    }
}

TEST(MediaDerivation, APictureGetsAThumbnailAndAPreviewNeverLargerThanItself)
{
    struct Case {
        const char* name;
        QSize size;
        const char* format;
        QSize thumbnail;
        QSize preview;
    };
    // Thumbnails fit into 640 by 360, so 1000x500 is scaled by 0.64 to 640x320. The preview has a
    // larger limit: 4000 pixels of width come down to 1920, a factor of 0.48, which turns 1000
    // rows into 480. The icon is below both limits and keeps its size.
    const Case cases[] = {
        {"wide.png", {1000, 500}, "PNG", {640, 320}, {1000, 500}},
        {"panorama.jpg", {4000, 1000}, "JPG", {640, 160}, {1920, 480}},
        {"icon.bmp", {48, 32}, "BMP", {48, 32}, {48, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QImage picture(c.size, QImage::Format_RGB32);
        picture.fill(QColor(30, 120, 200));
        const QString input = dir.filePath(QStringLiteral("stored"));
        // The format has to be named, since the file name has no suffix to tell it from.
        ASSERT_TRUE(picture.save(input, c.format));
        const test::WorkerRun run =
            test::runWorker(QStringLiteral("image"), input, QString::fromLatin1(c.name), dir.filePath("out"));
        ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();
        EXPECT_EQ(pictureOf(run, QStringLiteral("thumbnail")).size(), c.thumbnail);
        EXPECT_EQ(pictureOf(run, QStringLiteral("preview")).size(), c.preview);
        // PNG whatever the input was, also for the JPG and BMP cases.
        EXPECT_EQ(run.files().value("preview").value("content_type").toString(), QStringLiteral("image/png"));
    }
}

TEST(MediaDerivation, MediaThatDoesNotDecodeFailsWithItsReason)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("stored"));
    // One input serves all the cases, so the differing reasons come from the kind and the name
    // alone. The two controller cases differ just in the suffix, .bin or .zip.
    test::writeAll(input, QByteArray(2000, 'x'));
    struct Case {
        const char* kind;
        const char* name;
        const char* detail;
    };
    const Case cases[] = {
        {"video", "clip.mp4", "视频无法解码，未生成封面。"},
        {"image", "photo.png", "图片无法解码，未生成封面。"},
        {"avatar", "me.png", "头像图片无法解码。"},
        {"controller", "show.bin", "控制器文件不是可识别的协议文件。"},
        {"controller", "show.zip", "控制器压缩包格式无效。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::WorkerRun run = test::runWorker(QString::fromLatin1(c.kind), input, QString::fromLatin1(c.name),
                                                    dir.filePath(QStringLiteral("out-") + c.name));
        // Undecodable media is a result the worker reports, not a failed call, hence exit code 0
        // beside the status "failed".
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.status(), QStringLiteral("failed"));
        EXPECT_EQ(run.detail(), QString::fromUtf8(c.detail));
        EXPECT_TRUE(run.files().isEmpty());
    }
}

TEST(MediaDerivation, AnAvatarIsTheCroppedSquareOrAPreset)
{
    QTemporaryDir dir;
    // Left half red, right half blue.
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::red);
    // The painter is a temporary that ends with this statement, so painting is finished before the
    // picture is saved.
    QPainter(&picture).fillRect(100, 0, 100, 100, Qt::blue);
    const QString input = dir.filePath(QStringLiteral("stored"));
    ASSERT_TRUE(picture.save(input, "PNG"));
    // The square's top left corner and its side, in pixels of the 200x100 source.
    const auto crop = [](double x, double y, double size) {
        return QJsonObject{{QStringLiteral("x"), x}, {QStringLiteral("y"), y}, {QStringLiteral("size"), size}};
    };
    struct Case {
        const char* what;
        QJsonObject options;
        QColor colour; // invalid: the run fails
    };
    // The refused squares reach 150 + 100 = 250 of 200 columns, reach 50 + 60 = 110 of 100 rows,
    // or have no side at all. The first case ends exactly at the right edge, 100 + 100 = 200, and
    // is still allowed.
    const Case cases[] = {
        {"the right half", crop(100, 0, 100), Qt::blue},
        {"the left half", crop(0, 0, 100), Qt::red},
        {"a square inside the red half", crop(20, 30, 50), Qt::red},
        {"past the right edge", crop(150, 0, 100), QColor()},
        {"past the bottom edge", crop(0, 50, 60), QColor()},
        {"no square at all", crop(10, 10, 0), QColor()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::WorkerRun run = test::runWorker(QStringLiteral("avatar"), input, QStringLiteral("me.png"),
                                                    dir.filePath(QStringLiteral("out-") + c.what), c.options);
        // A square outside the picture is refused, not clipped to fit, and all three such cases
        // give the same reason.
        if (!c.colour.isValid()) {
            EXPECT_EQ(run.status(), QStringLiteral("failed"));
            EXPECT_EQ(run.detail(), QStringLiteral("头像裁剪范围超出原图。"));
            continue;
        }
        ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();
        const QImage avatar = pictureOf(run, QStringLiteral("avatar"));
        ASSERT_EQ(avatar.size(), QSize(256, 256));
        // Two pixels in from opposite corners, and the middle. A crop shifted across the border
        // between red and blue would show the other colour at one of these points.
        for (const QPoint at : {QPoint(2, 2), QPoint(128, 128), QPoint(253, 253)})
            EXPECT_EQ(avatar.pixelColor(at).rgb(), c.colour.rgb()) << at.x() << "," << at.y();
    }

    // The options now name a preset in place of a square. A name the worker does not know has to
    // fail and not fall back to some other picture.
    const test::WorkerRun preset = test::runWorker(QStringLiteral("avatar"), input, QStringLiteral("avatar"),
                                                   dir.filePath("preset"), {{QStringLiteral("preset"), "ocean"}});
    ASSERT_EQ(preset.status(), QStringLiteral("ready"));
    EXPECT_EQ(pictureOf(preset, QStringLiteral("avatar")).size(), QSize(256, 256));
    const test::WorkerRun unknown = test::runWorker(QStringLiteral("avatar"), input, QStringLiteral("avatar"),
                                                    dir.filePath("unknown"), {{QStringLiteral("preset"), "nebula"}});
    EXPECT_EQ(unknown.status(), QStringLiteral("failed"));
}

TEST(MediaDerivation, AControllerFileIsPackagedAsTheExportLaysItOut)
{
    QTemporaryDir dir;
    GenerationControl control;
    // One controller with one port of five lamps, and one pattern of seven frames. The file read
    // below is the export's file for that pattern, and the 7 comes back as frame_count.
    const ControllerOutputResult exported =
        publishProtocolFiles(dir.path(), test::wiredProject({{5}}, {7}), ControllerOutputOptions{}, control);
    ASSERT_TRUE(exported.error.isEmpty());
    const QByteArray protocol = test::readAll(dir.filePath(QStringLiteral("VDQM/NX-C8-1/0.bin")));
    const QString input = dir.filePath(QStringLiteral("stored"));
    test::writeAll(input, protocol);

    // The given model names the folder inside the package, so the entry is NX-C8/0.bin although
    // the export wrote to NX-C8-1 and the input was called show.bin.
    const test::WorkerRun run =
        test::runWorker(QStringLiteral("controller"), input, QStringLiteral("show.bin"), dir.filePath("out"),
                        {{QStringLiteral("controller_model"), "NX-C8"}});
    ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();
    const QByteArray package = run.bytesOf(QStringLiteral("package"));
    EXPECT_EQ(test::zipEntries(package), (QMap<QString, QByteArray>{{QStringLiteral("NX-C8/0.bin"), protocol}}));
    EXPECT_EQ(run.metadata().value("frame_count").toInt(), 7);
    // Size and digest describe the zip as delivered, not the protocol file inside it.
    EXPECT_EQ(run.metadata().value("package_byte_size").toInteger(), package.size());
    EXPECT_EQ(run.metadata().value("package_sha256").toString(),
              QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));

    // A zip of controller files is its own package; any other controller file keeps its original only.
    const QString zipped = dir.filePath(QStringLiteral("stored-zip"));
    test::writeAll(zipped, package);
    const test::WorkerRun again =
        test::runWorker(QStringLiteral("controller"), zipped, QStringLiteral("show.zip"), dir.filePath("out-zip"));
    ASSERT_EQ(again.status(), QStringLiteral("ready"));
    // Compared byte for byte, so the zip must pass through as it came; packing it again with other
    // time stamps would fail here.
    EXPECT_EQ(again.bytesOf(QStringLiteral("package")), package);
    // The same bytes were accepted as show.bin, so here it is the name's suffix that makes them
    // unsupported.
    const test::WorkerRun other =
        test::runWorker(QStringLiteral("controller"), input, QStringLiteral("show.hex"), dir.filePath("out-hex"));
    EXPECT_EQ(other.status(), QStringLiteral("unsupported"));
    EXPECT_TRUE(other.files().isEmpty());
}

TEST(MediaDerivation, AKindItDoesNotDeriveIsUnsupportedAndABadCallIsAUsageError)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("stored"));
    test::writeAll(input, "text");
    const test::WorkerRun run =
        test::runWorker(QStringLiteral("document"), input, QStringLiteral("notes.txt"), dir.filePath("out"));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.status(), QStringLiteral("unsupported"));
    EXPECT_FALSE(run.detail().isEmpty());

    QProcess process;
    // The call names a kind but no input, name or output. Standard output must stay empty, so that
    // a caller who reads a manifest from it gets nothing to mistake for one.
    process.start(test::workerProgram(), {QStringLiteral("derive"), QStringLiteral("--kind"), QStringLiteral("image")});
    ASSERT_TRUE(process.waitForFinished(60'000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty()) << "no manifest for a call it cannot read";
}

} // namespace
} // namespace orvane

/*
 * Builds the video fixtures with ffmpeg and supplies the formula that predicts their pixels. The
 * first call of testVideos runs makeVideos and keeps the result in a static, so later callers
 * share one set of files. Both the fixtures and the reference output of other tests go through
 * runFfmpeg, which reports a failed run as a test failure. The rotated file is remuxed from the
 * first mp4, so that one has to be written before it.
 */
#include "TestVideos.h"

#include "generation/FfmpegTools.h"
#include "support/TestDocuments.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane::test {

namespace {

// r, g and b of frame N, written for ffmpeg's geq filter and mirrored in expectedPixel.
const char* const kPattern = "format=gbrp,geq=r='mod(2*N+1+100*gte(X\\,32)\\,256)':g='mod(255-2*N\\,256)'"
                             ":b='20+180*gte(X\\,32)+30*gte(Y\\,24)'";

TestVideos makeVideos()
{
    // Static, so that the directory and its files outlive this call; it is removed when the
    // process exits normally.
    static QTemporaryDir directory;
    TestVideos videos;
    videos.folder = directory.path();
    videos.mp4 = directory.filePath(QStringLiteral("colours.mp4"));
    videos.mkv = directory.filePath(QStringLiteral("colours.mkv"));
    videos.rotatedMp4 = directory.filePath(QStringLiteral("rotated.mp4"));
    videos.notAVideo = directory.filePath(QStringLiteral("notes.mp4"));

    // Four seconds at 25 frames a second give frames 0 to 99, which is where kTestVideoFrames
    // comes from.
    const QString source = QStringLiteral("color=c=black:s=64x48:r=25:d=4,%1").arg(QString::fromLatin1(kPattern));
    // A quantiser of 0 makes x264 lossless, and the RGB encoder avoids a YUV conversion that would
    // round the colours. Keyframes come at most 10 frames apart, so seeks have places to land.
    const QStringList lossless{QStringLiteral("-c:v"), QStringLiteral("libx264rgb"), QStringLiteral("-qp"),
                               QStringLiteral("0"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                               QStringLiteral("-g"), QStringLiteral("10")};
    runFfmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source} + lossless
              + QStringList{videos.mp4});
    runFfmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source} + lossless
              + QStringList{QStringLiteral("-output_ts_offset"), QStringLiteral("1.5"), videos.mkv});
    // Streams are copied, not encoded again, so the stored picture stays 64 × 48 and only the
    // rotation is added.
    runFfmpeg({QStringLiteral("-i"), videos.mp4, QStringLiteral("-c"), QStringLiteral("copy"),
               QStringLiteral("-metadata:s:v"), QStringLiteral("rotate=90"), videos.rotatedMp4});
    QFile text(videos.notAVideo);
    EXPECT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("These are meeting notes, not a video.\n");
    return videos;
}

} // namespace

const TestVideos& testVideos()
{
    static const TestVideos videos = makeVideos();
    return videos;
}

Color expectedPixel(int n, int x, int y)
{
    Color color;
    // For n = 99 and x = 40 the sum is 198 + 1 + 100 = 299, stored as 43. Blue peaks at 230 and
    // needs no wrap.
    color.r = static_cast<std::uint8_t>((2 * n + 1 + (x >= 32 ? 100 : 0)) % 256);
    color.g = static_cast<std::uint8_t>((255 - 2 * n) % 256);
    color.b = static_cast<std::uint8_t>(20 + (x >= 32 ? 180 : 0) + (y >= 24 ? 30 : 0));
    color.a = 255;
    color.w = 0;
    return color;
}

QByteArray runFfmpeg(const QStringList& arguments)
{
    QProcess process;
    // Keeps error text out of the returned bytes, which callers compare as raw pixels.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(ffmpegToolPath(), QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                                QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-y")}
                                        + arguments);
    EXPECT_TRUE(process.waitForFinished(120'000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

ProjectDocument gridLampDocument()
{
    LightGraph graph = line(1, 1, 0);
    std::uint64_t lampId = 1;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            graph.points.push_back(lamp(lampId++, 10.0 * column, 10.0 * row));
    return documentWith({graph});
}

} // namespace orvane::test

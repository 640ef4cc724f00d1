/*
 * Checks the video frame reader against ffmpeg itself: a frame requested by its time in
 * microseconds must have the same RGBA bytes as a separate ffmpeg run gives for that frame number.
 * The tests also watch decoderStarts, which tells a request served by the running decoder or from
 * kept frames from one that needed a restart. Times outside the video, cancellation and a file
 * replaced during use are recognised by their messages.
 */
#include "generation/VideoFrameReader.h"

#include "TestVideos.h"
#include "generation/GeneratedFrames.h"
#include "support/ErrorText.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::errorOf;
using test::testVideos;

QByteArray bytesOf(const QImage& image)
{
    // The pixels can be compared as one byte string only if rows have no padding: 64 pixels must
    // take exactly 256 bytes. The returned array is a copy and does not depend on the image
    // afterwards.
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(image.bytesPerLine(), image.width() * 4);
    return QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
}

// Frame n exactly as ffmpeg itself picks it, turned for display as ffmpeg does by default.
QByteArray ffmpegFrame(const QString& path, int n, const QStringList& extraFilters = {})
{
    // The backslash keeps the comma inside eq(n,N) from ending the select filter. Extra filters
    // follow the selection, so scaling is applied to the chosen frame.
    const QString filters = (QStringList{QStringLiteral("select=eq(n\\,%1)").arg(n)} + extraFilters).join(QLatin1Char(','));
    return test::runFfmpeg({QStringLiteral("-i"), path, QStringLiteral("-vf"), filters, QStringLiteral("-frames:v"),
                            QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                            QStringLiteral("-pix_fmt"), QStringLiteral("rgba"), QStringLiteral("pipe:1")});
}

constexpr std::int64_t kFrameUs = 40'000;

TEST(VideoFrameReader, FramesMatchFfmpegByteForByteAfterAnyJump)
{
    for (const QString& path : {testVideos().mp4, testVideos().mkv}) {
        SCOPED_TRACE(path.toStdString());
        GenerationControl control;
        VideoFrameReaderPtr reader = openVideoFrameReader(path, control, 0);
        // The mkv's timestamps start at 1.5 s, yet it lasts 4 s here and its frame 0 is found at
        // time 0: reader times count from the start of the picture.
        EXPECT_EQ(reader->durationUs(), 100 * kFrameUs);
        EXPECT_EQ(reader->frameCount(), 100u);

        // Forward within reach decodes through; backwards restarts with an exact seek.
        const struct {
            int frame;
            // Total starts after the step. Going from 1 to 50 decodes onwards, 7 lies behind 50
            // and costs the second start, 32 lies behind 33 and costs the third, and 99 is again
            // reached by decoding.
            int startsAfter;
        } steps[] = {{0, 1}, {1, 1}, {50, 1}, {7, 2}, {33, 2}, {32, 3}, {99, 3}};
        for (const auto& step : steps) {
            // Asks for the last microsecond of the frame: frame 7 is requested at 319'999, which
            // must not round up to frame 8.
            const QImage image = reader->frameAt(step.frame * kFrameUs + 39'999, control);
            EXPECT_EQ(bytesOf(image), ffmpegFrame(path, step.frame)) << "frame " << step.frame;
            EXPECT_EQ(reader->decoderStarts(), step.startsAfter) << "frame " << step.frame;
        }
    }
}

TEST(VideoFrameReader, RequestsInsideOneFrameReuseIt)
{
    GenerationControl control;
    VideoFrameReaderPtr reader = openVideoFrameReader(testVideos().mp4, control, 0);
    const QImage first = reader->frameAt(3 * kFrameUs, control);
    const QImage again = reader->frameAt(3 * kFrameUs + 20'000, control);
    // constBits does not detach, so equal pointers prove shared pixels; equal contents would also
    // result from a second decode.
    EXPECT_EQ(first.constBits(), again.constBits()) << "the same image, not a new decode";
    EXPECT_EQ(reader->decoderStarts(), 1);
}

TEST(VideoFrameReader, ScaledReaderSeeksEarlierAndKeepsRecentFrames)
{
    GenerationControl control;
    VideoFrameReaderPtr reader = openVideoFrameReader(testVideos().mp4, control, 32);
    const QImage first = reader->frameAt(0, control);
    EXPECT_EQ(first.size(), QSize(32, 24));
    EXPECT_EQ(bytesOf(first), ffmpegFrame(testVideos().mp4, 0, {QStringLiteral("scale=32:24")}));

    reader->frameAt(3 * kFrameUs, control); // two frames ahead: decoded through
    EXPECT_EQ(reader->decoderStarts(), 1);
    const QImage far = reader->frameAt(9 * kFrameUs, control); // five ahead: a seek
    EXPECT_EQ(reader->decoderStarts(), 2);
    EXPECT_EQ(bytesOf(far), ffmpegFrame(testVideos().mp4, 9, {QStringLiteral("scale=32:24")}));

    // Back and forth among recent frames needs no decoder at all.
    EXPECT_EQ(bytesOf(reader->frameAt(3 * kFrameUs, control)), bytesOf(reader->frameAt(3 * kFrameUs, control)));
    // Frames 0, 3 and 9 have all been delivered before, so the count stays at the 2 reached by the
    // seek.
    reader->frameAt(0, control);
    reader->frameAt(9 * kFrameUs, control);
    EXPECT_EQ(reader->decoderStarts(), 2);
}

TEST(VideoFrameReader, RotatedVideoComesBackInDisplayOrientation)
{
    GenerationControl control;
    VideoFrameReaderPtr reader = openVideoFrameReader(testVideos().rotatedMp4, control, 0);
    const QImage image = reader->frameAt(12 * kFrameUs, control);
    EXPECT_EQ(image.size(), QSize(48, 64));
    EXPECT_EQ(bytesOf(image), ffmpegFrame(testVideos().rotatedMp4, 12));

    // The limit of 32 applies to the longer side as displayed: 48 × 64 becomes 24 × 32.
    VideoFrameReaderPtr scaled = openVideoFrameReader(testVideos().rotatedMp4, control, 32);
    EXPECT_EQ(scaled->frameAt(0, control).size(), QSize(24, 32));
}

TEST(VideoFrameReader, TimesOutsideTheVideoAndChangedFilesFail)
{
    GenerationControl control;
    VideoFrameReaderPtr reader = openVideoFrameReader(testVideos().mkv, control, 0);
    const std::int64_t total = reader->durationUs();
    // The valid range is half open. The last frame covers 3'960'000 to 3'999'999, and 4'000'000 is
    // already outside.
    EXPECT_EQ(bytesOf(reader->frameAt(total - 1, control)), ffmpegFrame(testVideos().mkv, 99));
    for (const std::int64_t outside : {total, std::int64_t{-1}})
        EXPECT_EQ(QString::fromStdString(errorOf([&] { reader->frameAt(outside, control); })),
                  QStringLiteral("视频图层超出原始素材时长，请重新设置裁剪范围。"));

    control.cancelled = true;
    EXPECT_EQ(QString::fromStdString(errorOf([&] { reader->frameAt(50 * kFrameUs, control); })), QStringLiteral("已取消"));
    control.cancelled = false;
    EXPECT_EQ(bytesOf(reader->frameAt(50 * kFrameUs, control)), ffmpegFrame(testVideos().mkv, 50))
        << "a failed request leaves the reader usable";

    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(QFile::copy(testVideos().mp4, copy));
    VideoFrameReaderPtr changing = openVideoFrameReader(copy, control, 0);
    changing->frameAt(0, control);
    ASSERT_TRUE(QFile::remove(copy));
    // The replacement is a playable video too, so the error has to come from noticing the change
    // and not from unreadable content.
    ASSERT_TRUE(QFile::copy(testVideos().rotatedMp4, copy));
    EXPECT_EQ(QString::fromStdString(errorOf([&] { changing->frameAt(kFrameUs, control); })),
              QStringLiteral("视频素材在处理期间已改变，未提交结果。"));

    const QString gone = dir.filePath(QStringLiteral("gone.mp4"));
    EXPECT_EQ(QString::fromStdString(errorOf([&] { openVideoFrameReader(gone, control, 0); })),
              QStringLiteral("视频素材离线或内置解码器缺失：%1").arg(gone));
    // Closing a null reader is allowed; the test only needs this call to return.
    closeVideoFrameReader(nullptr);
}

} // namespace
} // namespace orvane

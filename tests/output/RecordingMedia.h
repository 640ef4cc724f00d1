/*
 * Inspects recordings from outside by running ffprobe and ffmpeg as child processes and turning
 * their standard output into values a test can compare. One helper runs a tool to its end and
 * hands back its bytes; the probing, frame and sound helpers each build an argument list, go
 * through it and parse what comes back. Tool failures are reported as non-fatal test failures, so
 * a caller goes on with whatever output there was. Nothing is cached: each call starts a new
 * process and reads the file as it is then.
 */
#pragma once

#include "generation/FfmpegTools.h"

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orvane::test {

// Standard output of one run of the ffmpeg or ffprobe copy beside the tests.
inline QByteArray runFfmpegTool(const QString& tool, const QStringList& arguments)
{
    QProcess process;
    // With an empty input ffmpeg cannot wait for keys or swallow the input of the test program.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(resolveFfmpegTool(tool), arguments);
    // A tool that never starts, runs past a minute or exits with a code other than 0 ends up here;
    // its error output goes into the failure message.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        ADD_FAILURE() << tool.toStdString() << " failed: " << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

// What one probe found. A kind of stream the file lacks leaves its fields at zero or empty, so
// check the stream counts before relying on the rest.
struct ProbedRecording {
    int videoStreams = 0;
    int audioStreams = 0;
    qint64 frames = 0;
    QSize size;
    QString frameRate;
    double duration = 0.0;      // the container's
    double audioDuration = 0.0; // the sound stream's
    int audioRate = 0;
    int audioChannels = 0;
};

inline ProbedRecording probeRecording(const QString& path)
{
    // -count_frames makes ffprobe decode the streams, so the frame count comes from what can be
    // read and not from a header. Output that is not JSON gives an empty object and thus a result
    // of defaults.
    const QJsonObject root =
        QJsonDocument::fromJson(runFfmpegTool(QStringLiteral("ffprobe"),
                                              {QStringLiteral("-v"), QStringLiteral("error"),
                                               QStringLiteral("-count_frames"), QStringLiteral("-show_entries"),
                                               QStringLiteral("stream=codec_type,codec_name,width,height,"
                                                              "nb_read_frames,r_frame_rate,duration,"
                                                              "sample_rate,channels:format=duration"),
                                               QStringLiteral("-of"), QStringLiteral("json"), path}))
            .object();
    ProbedRecording probed;
    // ffprobe writes durations, frame counts and the sample rate as JSON strings but width, height
    // and channels as numbers. Calling toInt() directly on a string value would give 0, hence the
    // detour through toString().
    probed.duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        if (stream.value(QStringLiteral("codec_type")).toString() == QStringLiteral("video")) {
            ++probed.videoStreams;
            // With several video streams the last one listed wins, while the count above still
            // shows that there were more.
            probed.frames = stream.value(QStringLiteral("nb_read_frames")).toString().toLongLong();
            probed.size = QSize(stream.value(QStringLiteral("width")).toInt(), stream.value(QStringLiteral("height")).toInt());
            // Kept as the fraction ffprobe prints, such as "25/1".
            probed.frameRate = stream.value(QStringLiteral("r_frame_rate")).toString();
        } else if (stream.value(QStringLiteral("codec_type")).toString() == QStringLiteral("audio")) {
            ++probed.audioStreams;
            probed.audioDuration = stream.value(QStringLiteral("duration")).toString().toDouble();
            probed.audioRate = stream.value(QStringLiteral("sample_rate")).toString().toInt();
            probed.audioChannels = stream.value(QStringLiteral("channels")).toInt();
        }
    }
    return probed;
}

// Frame `index` of a recording of `size`, decoded to RGB.
inline QImage decodedFrame(const QString& path, const QSize& size, int index = 0)
{
    // The comma inside eq() is escaped because a bare one would end the filter. Frames count from
    // 0, and -frames:v 1 stops after the chosen one.
    const QByteArray rgb = runFfmpegTool(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-vf"),
         QStringLiteral("select=eq(n\\,%1)").arg(index), QStringLiteral("-frames:v"), QStringLiteral("1"),
         QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
         QStringLiteral("pipe:1")});
    // Three bytes a pixel without padding: 64 × 48 gives 9216. An index past the last frame yields
    // no bytes and fails here, as does a wrong size.
    const qsizetype expected = static_cast<qsizetype>(size.width()) * size.height() * 3;
    if (rgb.size() != expected) {
        ADD_FAILURE() << "decoded " << rgb.size() << " bytes, not " << expected;
        return {};
    }
    QImage image(size, QImage::Format_RGB888);
    // QImage pads each row to a multiple of four bytes and rgb24 does not, so rows are copied
    // singly: at width 50 a row is 150 bytes in the pipe but 152 in the image.
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(image.scanLine(y), rgb.constData() + static_cast<qsizetype>(y) * size.width() * 3,
                    static_cast<std::size_t>(size.width()) * 3);
    return image;
}

// The sound of a recording as interleaved stereo floats at `rate`.
inline std::vector<float> decodedSound(const QString& path, int rate)
{
    // -ac 2 and -ar convert whatever the file holds, so mono or another rate still arrives as
    // stereo at `rate`; the file's own values come from the probe.
    const QByteArray raw = runFfmpegTool(
        QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                   QStringLiteral("-vn"), QStringLiteral("-f"), QStringLiteral("f32le"),
                                   QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-ar"),
                                   QString::number(rate), QStringLiteral("pipe:1")});
    // One second at 48 kHz is 384000 bytes, or 96000 floats. The bytes are taken as they are,
    // which needs a little-endian host to match f32le.
    std::vector<float> samples(static_cast<std::size_t>(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

// Near enough for a colour that went through YUV 4:2:0 and back.
inline bool closeColour(QRgb pixel, QColor expected, int tolerance = 24)
{
    // Each channel is judged alone and alpha is ignored: at the default tolerance an expected
    // green of 200 accepts 176 to 224.
    return std::abs(qRed(pixel) - expected.red()) <= tolerance && std::abs(qGreen(pixel) - expected.green()) <= tolerance
        && std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

} // namespace orvane::test

/*
 * Helpers for tests that write or read real video files. The reading side runs ffprobe and ffmpeg
 * as child processes through one common function and turns their output into small structs or raw
 * pixels. The other side replaces the encoder by a shell script, through the global locator that
 * the exporter asks for its tool. Failed tool runs are reported as test failures but do not stop
 * the caller.
 */
#pragma once

#include "generation/FfmpegTools.h"
#include "output/VideoExporter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace orvane::test {

// What ffprobe says about the streams of a video.
struct ProbedStream {
    QString codec;
    QString pixelFormat;
    // Stays 0 when ffprobe gives no count or no number for the stream.
    int frames = 0;
    double seconds = 0.0;
};

// The audio entry means something only when hasAudio is set. With several streams of one kind the
// last one listed is kept.
struct ProbedVideo {
    ProbedStream video;
    ProbedStream audio;
    bool hasAudio = false;
};

// Waits up to 60 s and returns the standard output. A timeout or a non-zero exit code is recorded
// as a failure, yet the function still returns what it has, so callers must cope with empty
// output.
inline QByteArray runTool(const QString& tool, const QStringList& arguments)
{
    QProcess process;
    process.start(tool, arguments, QIODevice::ReadOnly);
    EXPECT_TRUE(process.waitForFinished(60'000)) << tool.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

inline ProbedVideo probeVideo(const QString& path)
{
    const QJsonObject root = QJsonDocument::fromJson(runTool(
        ffprobeToolPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                            QStringLiteral("stream=codec_type,codec_name,pix_fmt,nb_frames,duration"),
                            QStringLiteral("-of"), QStringLiteral("json"), path})).object();
    ProbedVideo probed;
    for (const QJsonValue value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        // The values fill ProbedStream in the order of its fields, so reordering those changes
        // what is read. ffprobe writes the frame count and duration as JSON strings, hence the way
        // through toString(); a direct toInt() on the value would give 0.
        ProbedStream entry{stream.value(QStringLiteral("codec_name")).toString(),
                           stream.value(QStringLiteral("pix_fmt")).toString(),
                           stream.value(QStringLiteral("nb_frames")).toString().toInt(),
                           stream.value(QStringLiteral("duration")).toString().toDouble()};
        if (stream.value(QStringLiteral("codec_type")).toString() == QLatin1String("audio")) {
            probed.audio = entry;
            probed.hasAudio = true;
        } else {
            probed.video = entry;
        }
    }
    return probed;
}

// The first decoded frame of a video as packed RGB24 bytes.
inline QByteArray firstFrameRgb(const QString& path)
{
    // The "-" sends the frame to standard output. Lines follow each other without padding, so the
    // size is width × height × 3 bytes.
    return runTool(ffmpegToolPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                      QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
                                      QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                                      QStringLiteral("-")});
}

// A stereo sine tone of `seconds` as 16-bit WAVE.
inline void writeTone(const QString& path, int seconds)
{
    // The sine source has one channel, and "-ac 2" makes it stereo. The file name has to end in
    // .wav, as ffmpeg picks the format from it.
    runTool(ffmpegToolPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                               QStringLiteral("lavfi"), QStringLiteral("-i"),
                               QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), QStringLiteral("-ar"),
                               QStringLiteral("48000"), QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-y"),
                               path});
}

// Puts a scripted stand-in for the encoder tool in place for the lifetime of the object. The script
// lists `listing` for "-encoders"; for an encode, $last is the partial file and `body` runs.
class FakeEncoderTool {
public:
    static constexpr const char* kFullListing = " V....D libx264              libx264 H.264 / AVC\\n"
                                                " A..... aac                  AAC (Advanced Audio Coding)\\n";

    // The script stays in the folder after the object is gone, so checks for leftover files have
    // to expect fake-ffmpeg.sh.
    FakeEncoderTool(const QString& folder, const QString& body, const char* listing = kFullListing,
                    int listingExit = 0)
        : path_(folder + QStringLiteral("/fake-ffmpeg.sh")), saved_(videoEncoderToolLocator())
    {
        // The listing becomes the format of a quoted printf, so it must not hold a single quote or
        // a stray percent sign. The empty loop leaves the last argument in $last, which works
        // because the encoder arguments end with the output path.
        const QString script = QStringLiteral("#!/bin/sh\n"
                                              "if [ \"$2\" = \"-encoders\" ]; then printf '%1'; exit %2; fi\n"
                                              "for last; do :; done\n"
                                              "%3\n")
                                   .arg(QString::fromUtf8(listing), QString::number(listingExit), body);
        QFile file(path_);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script.toUtf8());
        // Closed before use, so the text is on disk and the system does not refuse to run a file
        // still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString path = path_;
        // Captures a copy of the path rather than the object, so the function does not depend on
        // the object's lifetime.
        videoEncoderToolLocator() = [path] { return path; };
    }
    ~FakeEncoderTool() { videoEncoderToolLocator() = saved_; }
    // A copy would put the saved locator back a second time, possibly over a newer one.
    FakeEncoderTool(const FakeEncoderTool&) = delete;
    FakeEncoderTool& operator=(const FakeEncoderTool&) = delete;

private:
    QString path_;
    std::function<QString()> saved_;
};

} // namespace orvane::test

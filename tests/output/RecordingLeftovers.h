#pragma once

#include "generation/FfmpegTools.h"
#include "output/RecordingEncoder.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace orvane::test {

// Seconds of a 440 Hz tone at half scale, interleaved stereo at 48 kHz.
inline std::vector<float> toneSeconds(double seconds)
{
    std::vector<float> samples;
    const auto frames = static_cast<int>(seconds * 48000);
    for (int i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
        samples.insert(samples.end(), {value, value});
    }
    return samples;
}

// Root-mean-square level of both channels of interleaved 48 kHz stereo between two times.
inline double rms(const std::vector<float>& stereo, double from, double to)
{
    double energy = 0.0;
    const auto first = static_cast<std::size_t>(from * 48000) * 2;
    const auto last = static_cast<std::size_t>(to * 48000) * 2;
    for (std::size_t i = first; i < last; ++i)
        energy += static_cast<double>(stereo[i]) * stereo[i];
    return std::sqrt(energy / static_cast<double>(last - first));
}

// The frames a video file holds as it is now, read as a player would; -1 when it cannot be read.
inline qint64 framesOnDisk(const QString& videoPath)
{
    QProcess probe;
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.start(resolveFfmpegTool(QStringLiteral("ffprobe")),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                 QStringLiteral("-count_packets"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=nb_read_packets"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), videoPath});
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return -1;
    bool counted = false;
    const qint64 frames = probe.readAllStandardOutput().trimmed().toLongLong(&counted);
    return counted ? frames : -1;
}

// Feeds a started encoder `frames` frames of one colour and `soundSeconds` of the tone.
inline void feedRecording(RecordingEncoder& encoder, const QSize& size, int frames, double soundSeconds)
{
    QImage frame(size, QImage::Format_RGB32);
    frame.fill(QColor(30, 200, 60));
    for (int written = 0; written < frames;) {
        if (encoder.writeFrame(frame))
            ++written;
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5); // the pipe drains
    }
    if (soundSeconds > 0.0) {
        EXPECT_TRUE(encoder.writeAudio(toneSeconds(soundSeconds)));
    }
}

// Starts the encoder on `output` (64 × 48 at 25 frames a second), hands it `frames` frames and
// `soundSeconds` of the tone (none without sound) and waits until `readable` of the frames can be
// read from its video file, while it still runs.
inline void recordUntilOnDisk(RecordingEncoder& encoder, const QString& output, int frames, double soundSeconds,
                              qint64 readable)
{
    bool ready = false;
    const QMetaObject::Connection readiness =
        QObject::connect(&encoder, &RecordingEncoder::ready, [&ready] { ready = true; });
    encoder.start(output, {64, 48}, 25, soundSeconds > 0.0, 48000);
    const bool started = waitFor([&] { return ready || encoder.stage() == RecordingEncoder::Idle; });
    QObject::disconnect(readiness);
    ASSERT_TRUE(started && ready) << "the encoder never became ready";
    feedRecording(encoder, {64, 48}, frames, soundSeconds);
    const QString video = output + QStringLiteral(".video.mp4");
    ASSERT_TRUE(waitFor([&] { return framesOnDisk(video) >= readable; })) << "the video cannot be read while it is written";
}

// An ffmpeg and an ffprobe of the test's own, shell scripts, in tools/ffmpeg under a folder of
// their own.
class FakeFfmpeg {
public:
    explicit FakeFfmpeg(const QByteArray& script, const QByteArray& probeScript = "exit 1\n")
    {
        QDir(base.path()).mkpath(QStringLiteral("tools/ffmpeg"));
        write(QStringLiteral("ffmpeg"), script);
        write(QStringLiteral("ffprobe"), probeScript);
    }
    QTemporaryDir base;

private:
    void write(const QString& tool, const QByteArray& script)
    {
        const QString path = base.filePath(QStringLiteral("tools/ffmpeg/") + tool);
        writeAll(path, "#!/bin/sh\n" + script);
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeUser);
    }
};

} // namespace orvane::test

#pragma once

// Sounds and videos with sound, made with the bundled ffmpeg, and a reader of mixed WAVE files.

#include "../generation/TestVideos.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orvane::test {

// A stereo 32-bit float WAVE file of `seconds` at `rate` whose channels follow ffmpeg expressions
// of t (seconds): at the mix rate and in stereo, the decoder hands the samples on unchanged.
inline QString makeFloatWave(const QDir& folder, const QString& name, const QString& left, const QString& right,
                             double seconds, int rate = 48000)
{
    const QString path = folder.filePath(name);
    runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
               QStringLiteral("aevalsrc=%1|%2:s=%3:d=%4").arg(left, right).arg(rate).arg(seconds), QStringLiteral("-c:a"),
               QStringLiteral("pcm_f32le"), path});
    return path;
}

// A mono 32-bit float WAVE file: the first half of `seconds` at `first`, the rest at `second`.
inline QString makeTwoLevelWave(const QDir& folder, const QString& name, double first, double second, double seconds,
                                int rate)
{
    const QString path = folder.filePath(name);
    runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
               QStringLiteral("aevalsrc=if(lt(t\\,%1)\\,%2\\,%3):s=%4:d=%5")
                   .arg(seconds / 2)
                   .arg(first)
                   .arg(second)
                   .arg(rate)
                   .arg(seconds),
               QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), path});
    return path;
}

// A one-second MP3 tone with a cover picture (a still video stream marked as attached picture).
inline QString makeMp3WithCover(const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
               QStringLiteral("sine=frequency=440:duration=1:sample_rate=44100"), QStringLiteral("-f"),
               QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("color=red:size=32x32:duration=1"),
               QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-map"), QStringLiteral("1:v"),
               QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
               QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-disposition:v"),
               QStringLiteral("attached_pic"), path});
    return path;
}

// Only a cover picture: neither sound nor a moving picture.
inline QString makeCoverOnly(const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
               QStringLiteral("color=red:size=32x32:duration=1"), QStringLiteral("-frames:v"), QStringLiteral("1"),
               QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-disposition:v"),
               QStringLiteral("attached_pic"), path});
    return path;
}

// A 48 × 32 video of `seconds` at 25 frames a second with a stereo tone.
inline QString makeVideoWithSound(const QDir& folder, const QString& name, double seconds = 1.0)
{
    const QString path = folder.filePath(name);
    runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
               QStringLiteral("color=blue:size=48x32:rate=25:duration=%1").arg(seconds), QStringLiteral("-f"),
               QStringLiteral("lavfi"), QStringLiteral("-i"),
               QStringLiteral("sine=frequency=440:duration=%1:sample_rate=48000").arg(seconds), QStringLiteral("-c:v"),
               QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
               QStringLiteral("aac"), QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-shortest"), path});
    return path;
}

// The left and right samples of a mixed file, after its 44-byte header.
struct MixedSamples {
    std::vector<float> left;
    std::vector<float> right;
};

inline MixedSamples readMixedSamples(const QByteArray& file)
{
    MixedSamples samples;
    for (qsizetype at = 44; at + 8 <= file.size(); at += 8) {
        float pair[2];
        std::memcpy(pair, file.constData() + at, sizeof pair);
        samples.left.push_back(pair[0]);
        samples.right.push_back(pair[1]);
    }
    return samples;
}

} // namespace orvane::test

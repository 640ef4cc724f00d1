#pragma once

#include "model/AnimationModel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvane {

// What a media file offers the animation editor's sound features.
struct AnimationAudioInfo {
    bool hasAudio = false;
    bool hasVideo = false;         // a moving picture, not an attached cover picture
    std::int64_t durationUs = 0;   // audio length; 0 without audio
    std::vector<double> waveform;  // 1024 peaks in 0..1 with audio, else empty
};

// One stretch of a file's sound placed on the mix timeline. Times in seconds.
struct VideoAudioClip {
    QString path;
    double sourceOffset = 0.0;
    double start = 0.0;
    double duration = 0.0;
    double gain = 1.0; // 0..2
};

// True when any layer of the composition, of any kind, is marked solo: then only solo layers sound.
bool animationSoloActive(const AnimationComposition& composition);
// Whether a layer's sound belongs in the preview or the export, its timing aside: its media has
// sound, the layer is visible with its sound on and above zero volume, and solo lets it through.
bool animationLayerSounds(const AnimationLayer& layer, const AnimationMediaAsset* asset, bool soloActive);

inline constexpr int kAnimationWaveformPeaks = 1024;
inline constexpr int kAnimationWaveformRate = 8000;

// Interleaved float samples of `frames` frames. Answer false to end the decode early.
using AudioPcmReceiver = std::function<bool(const float* samples, qsizetype frames)>;
using ToolChunkReceiver = std::function<void(const QByteArray& chunk)>;

// Probes the file and, with sound, reads its waveform. Throws std::runtime_error.
AnimationAudioInfo inspectAnimationAudio(const QString& path, const std::atomic<bool>& cancel);

// Writes the clips' sound, summed, into a stereo 32-bit float WAVE file of `seconds` at
// `sampleRate` (44100 or 48000). The file is touched region by region, so memory stays at one
// decoded buffer. A failure may leave a partial file. Throws std::runtime_error.
void mixAnimationAudio(const std::vector<VideoAudioClip>& clips, double seconds, const QString& outputPath,
                       const std::atomic<bool>& cancel, int sampleRate);

// Decodes the file's first sound stream as float samples at `sampleRate` and `channels` through
// the bundled ffmpeg, which resamples from the source's own rate, starting `fromFrame` frames (at
// `sampleRate`) into the sound. A file that decodes to no sample at all is an error: "Audio
// contains no decodable samples."; a start at or past the end decodes nothing without one. The
// time the receiver keeps a chunk counts toward no time-out. Throws std::runtime_error.
void decodeAudioPcm(const QString& path, int sampleRate, int channels, const std::atomic<bool>& cancel,
                    const AudioPcmReceiver& receiver, std::int64_t fromFrame = 0);

// The length of the file's first sound stream as its file states it, in microseconds; -1 when it
// states none. Decoders may give a few samples more or less. Throws std::runtime_error.
std::int64_t probeAudioLengthUs(const QString& path, const std::atomic<bool>& cancel);

// Runs the probe tool to its end, handing each chunk of standard output to `receiver`. Throws
// std::runtime_error: missing tool, start failure, cancel, time-out, crash or non-zero exit.
void runFfprobe(const QString& toolPath, const QStringList& arguments, const std::atomic<bool>& cancel,
                const ToolChunkReceiver& receiver);

} // namespace orvane

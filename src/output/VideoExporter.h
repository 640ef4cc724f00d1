#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>

namespace orvane {

class ProjectDocument;

// The options of every MP4 export (effect videos, animation exports, palette videos).
struct VideoExportOptions {
    QString outputPath;           // must end in .mp4
    std::int32_t width = 1280;
    std::int32_t height = 720;
    double fps = 25.0;
    bool highQuality = true;      // x264 CRF 20 instead of 26; doubled bit rate for other encoders
    bool includeBaseImages = false; // effect videos: visible reference images behind the lamps
    QString musicFile;            // empty: a silent video
    bool loopMusic = false;
    double musicVolume = 1.0;     // 0..2
    std::int32_t audioSampleRate = 48000; // 44100 or 48000
    double musicDelaySeconds = 0.0; // 0..86400
    QString logoFile;             // file or resource path; empty: no logo
    double logoWidthPercent = 14.0; // 5..50 of the frame width
    double logoOpacity = 0.8;
    std::int32_t logoCorner = 3;  // 0 top left, 1 top right, 2 bottom left, 3 bottom right
};

// Called once per frame, indices 0, 1, ... in order, on the encoding thread.
using VideoFrameSource = std::function<QImage(quint64 frameIndex)>;
// (frames handed to the encoder, frames in total)
using VideoProgress = std::function<void(int done, int total)>;

// Where the encoder tool lives: the program's own ffmpeg unless replaced (tests put a scripted
// stand-in here). An empty answer means there is none.
std::function<QString()>& videoEncoderToolLocator();

// Empty when the encoder tool is usable (with an AAC encoder when `requireAac`), else the reason.
// Blocks with bounded waits; needs no event loop.
QString probeVideoEncoders(bool requireAac);

// The H.264 encoder an encoder listing offers, in order of preference; empty when none.
QString pickH264Encoder(const QString& listing);

// The complete encoder argument list of one encode. With music the frame count is not passed:
// the pipe ends after the last frame and "-t" bounds the output, so the sound track is not cut
// where the video stream ends.
QStringList buildEncoderArguments(const VideoExportOptions& options, int frameCount, const QString& encoder,
                                  const QString& partialPath);

class VideoExporter {
public:
    // Encodes `frameCount` frames from `source` into options.outputPath, replacing an existing file
    // only once the new one is complete. False with *error set (when given) on failure or cancel;
    // the target is then unchanged and no partial file remains. Blocks; needs no event loop.
    static bool encodeMp4(quint64 frameCount, const VideoExportOptions& options, const VideoFrameSource& source,
                          std::atomic<bool>* cancel, const VideoProgress& progress, QString* error);

    // One video frame per frame of the effect at `effectIndex`. `document` must stay alive and
    // unchanged until this returns.
    static bool exportMp4(const ProjectDocument& document, quint64 effectIndex, const VideoExportOptions& options,
                          std::atomic<bool>* cancel, const VideoProgress& progress, QString* error);
};

} // namespace orvane

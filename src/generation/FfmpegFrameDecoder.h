#pragma once

#include "generation/GeneratedFrames.h"

#include <QString>

#include <cstdint>

namespace orvane {

class ProjectDocument;

// What the frame generation dialog asks of one video sampling run.
struct MediaDecodeOptions {
    QString sourcePath;
    QString ffmpegPath;  // empty: the bundled tool
    QString ffprobePath; // empty: the bundled tool
    bool previewOnly = false;
    std::int32_t firstFrame = 0;  // 0-based source frame
    std::int32_t lastFrame = -1;  // inclusive; -1 = to the end of the video
    std::uint64_t maxFrames = 0;  // most frames the caller accepts
};

// Samples local videos onto the lamps through the bundled ffmpeg tools, keeping every source
// frame's own duration, and brings network videos into local cache files.
class FfmpegFrameDecoder {
public:
    // One lamp frame per selected source frame; all or nothing. Never throws: failures end in
    // the record's error (or cancelled).
    GeneratedFrames decode(const MediaDecodeOptions& options, const ProjectDocument& document,
                           GenerationControl& control) const;

    // Downloads an HTTP(S) video (seconds 0) or records a live source for 1..600 seconds into
    // `targetPath`, which exists only on success. Returns an empty text on success, else the
    // user-facing failure text; never throws.
    static QString cacheNetworkVideo(const QString& url, const QString& targetPath, int seconds,
                                     GenerationControl& control);
};

} // namespace orvane

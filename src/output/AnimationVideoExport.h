#pragma once

#include "animation/AnimationAudio.h"
#include "model/AnimationModel.h"
#include "model/ProjectDocument.h"
#include "output/VideoExporter.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// Writes one composition as an MP4 at the options' size with the sound of its audible layers,
// mixed into a temporary WAVE file first. Sets the options' frame rate and music fields itself.
// Blocks; runs on the export job's thread. Failures come back in *error, never as exceptions.
bool exportAnimationVideo(ProjectDocument document, const std::string& compositionId, VideoExportOptions options,
                          std::atomic<bool>& cancel, const VideoProgress& progress, QString* error = nullptr);

// The clips of a composition's sound: one per audible layer that starts before the end, in layer
// order. Throws std::runtime_error when such a layer's file is missing or was replaced.
std::vector<VideoAudioClip> animationSoundClips(const AnimationAuthoring& authoring,
                                                const AnimationComposition& composition);

// An export's frame count, ⌈duration × fps⌉, and its sound's length, frames / fps seconds.
struct AnimationExportTiming {
    std::int64_t frames = 0;
    double mixSeconds = 0.0;
};
AnimationExportTiming animationExportTiming(const AnimationComposition& composition);

// A rendered canvas fitted into a black `size` picture (24-bit RGB), centred, proportions kept.
// Throws std::runtime_error when the picture cannot be allocated.
QImage letterboxAnimationFrame(const QImage& rendered, QSize size);

// A custom logo as the export draws it: orientation applied, at most 16 MiB and 16 million
// pixels. Throws std::runtime_error.
QImage readAnimationExportLogo(const QString& path);

} // namespace orvane

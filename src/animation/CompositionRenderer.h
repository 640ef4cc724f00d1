#pragma once

#include "animation/AnimationCanvasMapping.h"
#include "animation/AnimationPictureCache.h"
#include "animation/AnimationVideoSource.h"
#include "model/AnimationModel.h"
#include "model/ProjectDocument.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orvane {

inline constexpr const char* kAnimationMissingMessage = "Animation no longer exists.";
inline constexpr const char* kAnimationTimeOutsideMessage = "Animation time is outside the composition.";
inline constexpr const char* kAnimationCanvasMemoryMessage = "Not enough memory for the animation canvas.";
inline constexpr const char* kAnimationVideoBudgetMessage =
    "Active video layers exceed the 8-layer / 256 MiB decoded-frame budget. Reduce simultaneous videos or use "
    "smaller proxy media.";
inline constexpr const char* kAnimationCanceledMessage = "Canceled.";
inline constexpr const char* kAnimationMediaMissingPrefix =
    "Media is missing or was replaced outside Orvane. Relocate it before previewing or capturing: ";
inline constexpr const char* kAnimationImageOfflinePrefix = "Image media is offline or exceeds the pixel limit: ";
inline constexpr const char* kAnimationImageDecodePrefix = "Cannot decode image: ";

// Draws one composition at any time onto a picture of the animation canvas. It owns its own copy
// of the project and keeps decoded pictures and the videos of playing layers open between frames,
// so consecutive frames decode forward. Used by one thread at a time.
class CompositionRenderer {
public:
    ~CompositionRenderer();
    CompositionRenderer(const CompositionRenderer&) = delete;
    CompositionRenderer& operator=(const CompositionRenderer&) = delete;

    const ProjectDocument& document() const { return document_; }
    const std::string& compositionId() const { return compositionId_; }
    const AnimationCanvasMapping& mapping() const { return mapping_; }
    // The size of the pictures it renders: the canvas, or the canvas fitted into the preview square.
    QSize outputSize() const;
    const AnimationPictureCache& pictures() const { return pictures_; }
    std::size_t openVideoCount() const { return videos_.size(); }

private:
    CompositionRenderer() = default;

    friend std::unique_ptr<CompositionRenderer> openCompositionRenderer(ProjectDocument, std::string, int,
                                                                        AnimationVideoOpener);
    friend void updateCompositionRenderer(CompositionRenderer&, ProjectDocument);
    friend QImage renderCompositionFrame(CompositionRenderer&, std::int64_t, GenerationControl&);

    QImage picture(const AnimationMediaAsset& asset);
    AnimationVideoSource& video(const std::string& layerId, const AnimationMediaAsset& asset,
                                GenerationControl& control);

    ProjectDocument document_;
    std::string compositionId_;
    const AnimationComposition* composition_ = nullptr; // inside document_'s authoring data
    AnimationCanvasMapping mapping_;
    std::int32_t maxPreviewSize_ = 0;
    AnimationPictureCache pictures_;
    std::map<std::string, std::unique_ptr<AnimationVideoSource>> videos_; // by layer identity
    AnimationVideoOpener openVideo_;
};

// A renderer of `compositionId` on its own document. maxPreviewSize 0 renders at the canvas size;
// n >= 1 fits the output into an n x n square, scaling small canvases up. An empty opener uses the
// program's video decoder. Throws std::runtime_error: the composition is missing, the animation
// data is invalid, or the canvas mapping cannot be built.
std::unique_ptr<CompositionRenderer> openCompositionRenderer(ProjectDocument document, std::string compositionId,
                                                             int maxPreviewSize, AnimationVideoOpener openVideo = {});

// Gives the renderer a newer document of the same project. Decoded pictures stay while the media
// list is unchanged, and so do the videos of layers that still show the same media. Throws what
// opening throws; the renderer is then unchanged.
void updateCompositionRenderer(CompositionRenderer& renderer, ProjectDocument document);

// The composition at `timeUs` as an opaque ARGB32 premultiplied picture of outputSize(). Only the
// control's cancel flag is read, before each layer. Throws std::runtime_error with the texts above
// and those of the video decoder; the renderer stays usable.
QImage renderCompositionFrame(CompositionRenderer& renderer, std::int64_t timeUs, GenerationControl& control);

} // namespace orvane

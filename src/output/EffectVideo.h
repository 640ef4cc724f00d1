#pragma once

#include "model/TimelineEffect.h"
#include "output/DiscCoverage.h"
#include "output/VideoExporter.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane {

class ProjectDocument;

// Empty when the effect at `effectIndex` may be exported with `options`, else the first problem.
QString validateVideoExport(const ProjectDocument& document, quint64 effectIndex, const VideoExportOptions& options);

// Draws the frames of one effect: each line lamp a disc in its colour on black, the design fitted
// to the frame, optionally over the visible reference images, with an optional logo. Holds a
// reference to the effect's frames: the document must outlive the renderer unchanged. What every
// frame shares (the backgrounds, each lamp's disc coverage, the logo) is drawn once, by the first
// frame drawn; after that, threads may draw frames at the same time.
class VideoFrameRenderer {
public:
    // Throws std::runtime_error with a user-facing text when the effect cannot be drawn.
    VideoFrameRenderer(const ProjectDocument& document, quint64 effectIndex, const VideoExportOptions& options);
    ~VideoFrameRenderer();
    VideoFrameRenderer(const VideoFrameRenderer&) = delete;
    VideoFrameRenderer& operator=(const VideoFrameRenderer&) = delete;

    // A width × height 24-bit RGB frame; throws std::runtime_error.
    QImage renderFrame(quint64 frameIndex) const;

    quint64 frameCount() const { return frames_->size(); }

private:
    struct Prepared;
    const Prepared& prepared() const;

    struct Background {
        QImage image;
        double x;
        double y;
        double scale;
        double rotation; // degrees
        double opacity;
    };

    const std::vector<AnimationFrame>* frames_;
    VideoExportOptions options_;
    std::uint64_t lampCount_ = 0;
    // The lamps as discs on the frame, in slot order; given up once their coverage is kept.
    mutable std::vector<CoverageDisc> lamps_;
    std::vector<Background> backgrounds_;
    QImage logo_;
    double minX_;
    double minY_;
    double maxX_;
    double maxY_;
    double scale_ = 0.0; // design units to frame pixels
    double offsetX_ = 0.0;
    double offsetY_ = 0.0;
    mutable std::mutex prepareMutex_;
    mutable std::unique_ptr<Prepared> prepared_;
};

// One rendered frame for the preview, at 1280 × 720 or 1920 × 1080; a null image with *error set
// on failure.
QImage renderVideoPreviewFrame(const ProjectDocument& document, quint64 effectIndex, quint64 frameIndex,
                               const VideoExportOptions& options, QString* error);

// Preview frames one after another: what every frame shares is drawn once and kept while the
// document, the effect and the picture options (size, reference images, logo) stay the same, so
// moving through the frames of a large project redraws only the lamps.
class VideoPreviewRenderer {
public:
    VideoPreviewRenderer();
    ~VideoPreviewRenderer();
    VideoPreviewRenderer(const VideoPreviewRenderer&) = delete;
    VideoPreviewRenderer& operator=(const VideoPreviewRenderer&) = delete;

    // As renderVideoPreviewFrame. `document` must stay alive and unchanged while it is kept.
    QImage frame(const ProjectDocument& document, quint64 effectIndex, quint64 frameIndex,
                 const VideoExportOptions& options, QString* error);
    // Draws everything again next time: a logo file may have changed under the same name.
    void forget();

private:
    std::unique_ptr<VideoFrameRenderer> renderer_;
    const ProjectDocument* document_ = nullptr;
    quint64 effectIndex_ = 0;
    VideoExportOptions options_;
};

// Reads an image file (or compiled-in resource) within the video size limits; throws
// std::runtime_error.
QImage loadVideoImage(const QString& path);

// Where a logo of `logoSize` goes on a frame of `frameSize`, `margin` pixels from the edges, as
// wide as the options allow and at most as tall as the frame between the margins.
QRectF videoLogoRect(QSize frameSize, QSize logoSize, double margin, const VideoExportOptions& options);

// The logo of animation exports: 2 % margin, smooth scaling, the options' opacity and corner.
void drawVideoLogo(QImage& frame, const QImage& logo, const VideoExportOptions& options);

// Throws std::runtime_error carrying the UTF-8 bytes of `message`.
[[noreturn]] void throwRuntimeError(const QString& message);

} // namespace orvane

/*
 * Turns one composition of a project into a picture for a given time. Opening and updating
 * validate the document and rebuild the canvas mapping before the renderer takes the document
 * over, so drawing can rely on checked data. Rendering a frame first counts the playing video
 * layers against a budget and closes the readers of the others, then paints the layers in list
 * order over black. Decoded pictures and open videos live in the renderer between frames, pictures
 * by asset and videos by layer. Failures leave as std::runtime_error.
 */
#include "animation/CompositionRenderer.h"

#include "model/AnimationValidation.h"
#include "model/ProjectLimits.h"

#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// The text box a text layer lays out in before it is stretched onto the layer.
constexpr double kTextBoxWidth = 420.0;
constexpr double kTextBoxHeight = 108.0;

// What the video reader says of a video it cannot open; an opener that answers nothing says the same.
constexpr const char* kAnimationVideoOfflinePrefix = "视频素材离线或内置解码器缺失：";

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The result points into the document's authoring data, so it is valid only while that data lives.
// The whole authoring data is validated, not just the composition asked for.
const AnimationComposition& checkedComposition(const ProjectDocument& document, const std::string& compositionId)
{
    if (!document.animationAuthoring)
        fail(kAnimationMissingMessage);
    if (const auto invalid = validateAnimationAuthoring(*document.animationAuthoring))
        fail(*invalid);
    const AnimationComposition* composition = findAnimationComposition(*document.animationAuthoring, compositionId);
    if (!composition)
        fail(kAnimationMissingMessage);
    return *composition;
}

// Dereferences the authoring data unchecked, so the document must have passed checkedComposition.
const AnimationMediaAsset& assetOf(const ProjectDocument& document, const AnimationLayer& layer)
{
    // Validation guarantees the asset; a renderer never draws unvalidated data.
    const AnimationMediaAsset* asset = findAnimationAsset(*document.animationAuthoring, layer.assetId);
    if (!asset)
        fail("Animation layer refers to missing or incompatible media.");
    return *asset;
}

// The file must still be the one taken in: same size and modification time when they were recorded.
void checkMediaFile(const AnimationMediaAsset& asset)
{
    const QFileInfo info(QString::fromStdString(asset.path));
    bool present = info.exists() && info.isFile();
    // A recorded size below 1 means nothing to compare with, and the file's existence is enough.
    // Otherwise the time must match to the millisecond, so a file saved again at the same size is
    // refused too.
    if (present && asset.sourceBytes >= 1)
        present = info.size() == asset.sourceBytes && info.lastModified().toMSecsSinceEpoch() == asset.sourceModifiedMs;
    if (!present)
        fail(kAnimationMediaMissingPrefix + asset.name);
}

QColor colorOf(std::uint32_t rgba)
{
    // Red sits in the top byte and alpha in the lowest: 0xFF800040 gives red 255, green 128, blue
    // 0 and alpha 64.
    return QColor(static_cast<int>(rgba >> 24), static_cast<int>((rgba >> 16) & 0xFF),
                  static_cast<int>((rgba >> 8) & 0xFF), static_cast<int>(rgba & 0xFF));
}

class DrawRules {
public:
    DrawRules(const AnimationComposition& composition, std::int64_t timeUs) : timeUs_(timeUs)
    {
        // Looks at the whole composition, not at the moment: a solo layer that is hidden or not
        // playing still keeps the layers without solo from being drawn. Solo on an audio layer has
        // no effect on the picture.
        solo_ = std::any_of(composition.layers.begin(), composition.layers.end(), [](const AnimationLayer& layer) {
            return layer.solo && layer.kind != AnimationLayerKind::Audio;
        });
    }

    bool drawable(const AnimationLayer& layer) const
    {
        // The end is exclusive: a layer from 1,000,000 to 3,000,000 us is drawn at the first time
        // and not at the second, so of two layers that meet there only the later one shows.
        return layer.kind != AnimationLayerKind::Audio && layer.visible && (layer.solo || !solo_)
               && layer.startUs <= timeUs_ && timeUs_ < animationLayerEndUs(layer);
    }

private:
    std::int64_t timeUs_;
    bool solo_ = false;
};

// Expects the painter's origin at the layer's anchor, already rotated. It changes font, pen, clip
// and scale and leaves the caller's restore() to undo them.
void drawText(QPainter& painter, const AnimationLayer& layer, const QRectF& rect, double width, double height)
{
    // Glyphs need the graphical application's font database; without one there is nothing to draw with.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        fail("Text layers need the graphical application.");
    QFont font;
    if (!layer.fontFamily.empty())
        font.setFamily(QString::fromStdString(layer.fontFamily));
    // Qt wants a pixel size above zero, so 0.4, which rounds to 0, becomes 1. The size counts in
    // text box units: a layer 216 high draws its glyphs at twice this height.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(layer.fontSize))));
    painter.setFont(font);
    painter.setPen(colorOf(layer.rgba));
    // Set before the scaling, because the rectangle is in the layer's own units; afterwards it
    // would be stretched a second time.
    painter.setClipRect(rect);
    // Laid out in a fixed box and stretched with the layer, so resizing the layer stretches the glyphs.
    painter.scale(width / kTextBoxWidth, height / kTextBoxHeight);
    // With both anchors at 0.5 the box starts at (-210, -54), which the scaling maps exactly onto
    // the layer's rectangle.
    painter.drawText(QRectF(-layer.anchorX * kTextBoxWidth, -layer.anchorY * kTextBoxHeight, kTextBoxWidth, kTextBoxHeight),
                     Qt::AlignCenter | Qt::TextWordWrap, QString::fromStdString(layer.text));
}

} // namespace

CompositionRenderer::~CompositionRenderer() = default;

QSize CompositionRenderer::outputSize() const
{
    const QSize canvas = mapping_.canvasSize;
    if (maxPreviewSize_ < 1)
        return canvas;
    // The tighter side decides: a 1920 x 1080 canvas in a 480 square takes 0.25, not 0.44, and
    // gives 480 x 270. A very thin canvas still keeps one pixel on its short side.
    const double scale = std::min(static_cast<double>(maxPreviewSize_) / canvas.width(),
                                  static_cast<double>(maxPreviewSize_) / canvas.height());
    return QSize(std::max(1, static_cast<int>(std::lround(canvas.width() * scale))),
                 std::max(1, static_cast<int>(std::lround(canvas.height() * scale))));
}

// Cached by asset identity, not by path, so the cache has to be emptied when the media list
// changes; updateCompositionRenderer does that.
QImage CompositionRenderer::picture(const AnimationMediaAsset& asset)
{
    if (QImage cached = pictures_.find(asset.id); !cached.isNull())
        return cached;
    QImageReader reader(QString::fromStdString(asset.path));
    reader.setAutoTransform(true);
    // The size is asked for before decoding, so an oversized picture is refused without allocating
    // its pixels. A format that cannot tell its size is refused as well.
    const QSize announced = reader.size();
    if (announced.width() < 1 || announced.height() < 1
        || std::int64_t{announced.width()} * announced.height() > kMaxAnimationMediaPixels)
        fail(kAnimationImageOfflinePrefix + asset.name);
    QImage decoded = reader.read();
    if (decoded.isNull())
        fail(kAnimationImageDecodePrefix + asset.name);
    // Painting converts other formats on every frame; convert once.
    if (decoded.format() != QImage::Format_ARGB32_Premultiplied && decoded.format() != QImage::Format_RGB32)
        decoded.convertTo(decoded.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // The conversion needs memory of its own and can leave a null image, which must not enter the
    // cache: the lookup above takes null for absent.
    if (decoded.isNull())
        fail(kAnimationCanvasMemoryMessage);
    pictures_.insert(asset.id, decoded);
    return decoded;
}

// Each layer has its own source, even when two show the same file, since they may play at
// different places in it.
AnimationVideoSource& CompositionRenderer::video(const std::string& layerId, const AnimationMediaAsset& asset,
                                                 GenerationControl& control)
{
    // The lookup inserts an empty slot, so both failure paths below erase it again; otherwise
    // openVideoCount would count a video that never opened.
    auto& slot = videos_[layerId];
    if (!slot) {
        try {
            slot = openVideo_ ? openVideo_(QString::fromStdString(asset.path), control, maxPreviewSize_)
                              : openAnimationVideo(QString::fromStdString(asset.path), control, maxPreviewSize_);
        } catch (...) {
            videos_.erase(layerId);
            throw;
        }
        if (!slot) {
            videos_.erase(layerId);
            fail(std::string(kAnimationVideoOfflinePrefix) + asset.path);
        }
    }
    return *slot;
}

std::unique_ptr<CompositionRenderer> openCompositionRenderer(ProjectDocument document, std::string compositionId,
                                                             int maxPreviewSize, AnimationVideoOpener openVideo)
{
    const AnimationComposition& composition = checkedComposition(document, compositionId);
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<CompositionRenderer> renderer(new CompositionRenderer);
    renderer->mapping_ = buildAnimationCanvasMapping(document);
    renderer->composition_ = &composition;
    renderer->document_ = std::move(document); // the authoring data, and so the composition, stay where they are
    renderer->compositionId_ = std::move(compositionId);
    renderer->maxPreviewSize_ = std::max(0, maxPreviewSize);
    renderer->openVideo_ = std::move(openVideo);
    return renderer;
}

void updateCompositionRenderer(CompositionRenderer& renderer, ProjectDocument document)
{
    // This and the mapping are all that validates the new document, and both run before the
    // renderer is touched, so a refused document leaves it as it was.
    const AnimationComposition& composition = checkedComposition(document, renderer.compositionId_);
    AnimationCanvasMapping mapping = buildAnimationCanvasMapping(document);

    if (document.animationAuthoring->assets == renderer.document_.animationAuthoring->assets) {
        // A video stays open only while its layer shows the same media in the same way.
        for (auto it = renderer.videos_.begin(); it != renderer.videos_.end();) {
            // The renderer still holds the old document here, which is why the new composition is
            // stored only after this loop.
            const AnimationLayer* before = findAnimationLayer(*renderer.composition_, it->first);
            const AnimationLayer* after = findAnimationLayer(composition, it->first);
            const bool keep = before && after && before->assetId == after->assetId && before->kind == after->kind;
            it = keep ? std::next(it) : renderer.videos_.erase(it);
        }
    } else {
        renderer.pictures_.clear();
        renderer.videos_.clear();
    }
    renderer.mapping_ = std::move(mapping);
    renderer.composition_ = &composition;
    renderer.document_ = std::move(document);
}

QImage renderCompositionFrame(CompositionRenderer& renderer, std::int64_t timeUs, GenerationControl& control)
{
    const AnimationComposition& composition = *renderer.composition_;
    if (timeUs < 0 || timeUs >= composition.durationUs)
        fail(kAnimationTimeOutsideMessage);

    const QSize canvas = renderer.mapping_.canvasSize;
    const QSize output = renderer.outputSize();
    QImage picture(output, QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull())
        fail(kAnimationCanvasMemoryMessage);
    // Opaque black underneath keeps the result opaque, whatever the opacity of the layers.
    picture.fill(QColor(0, 0, 0));

    const DrawRules rules(composition, timeUs);
    std::size_t videoLayers = 0;
    std::int64_t videoPixels = 0;
    for (const AnimationLayer& layer : composition.layers) {
        if (layer.kind != AnimationLayerKind::Video || !rules.drawable(layer))
            continue;
        const AnimationMediaAsset& asset = assetOf(renderer.document_, layer);
        ++videoLayers;
        // Counts the recorded size of the asset once per layer: two layers showing the same 1920 x
        // 1080 video add up to 4,147,200 pixels. The sum is complete before any decoder is opened
        // for this frame.
        videoPixels += std::int64_t{asset.width} * asset.height;
    }
    if (videoLayers > kMaxActiveVideoLayers || videoPixels > kMaxActiveVideoPixels)
        fail(kAnimationVideoBudgetMessage);
    // Readers of layers that stopped playing close at once, so at most the budget stays open.
    for (auto it = renderer.videos_.begin(); it != renderer.videos_.end();) {
        const AnimationLayer* layer = findAnimationLayer(composition, it->first);
        it = layer && rules.drawable(*layer) ? std::next(it) : renderer.videos_.erase(it);
    }

    // Declared after the picture, so when a layer throws, the painter is destroyed before the
    // image it paints on.
    QPainter painter(&picture);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // From here on coordinates are canvas units: with a 1920 wide canvas and a 480 wide output, x
    // = 960 lands on pixel 240. Each axis has its own factor because the output size is rounded.
    painter.scale(static_cast<double>(output.width()) / canvas.width(),
                  static_cast<double>(output.height()) / canvas.height());
    for (const AnimationLayer& layer : composition.layers) {
        if (control.isCancelled())
            fail(kAnimationCanceledMessage);
        if (!rules.drawable(layer))
            continue;
        // Animated values run on the layer's own clock: at 2,500,000 us a layer that starts at
        // 2,000,000 is read at 500,000.
        const std::int64_t localUs = timeUs - layer.startUs;
        const double width = layer.width.valueAt(localUs);
        const double height = layer.height.valueAt(localUs);
        // Puts the anchor at the origin: a width of 200 with anchorX 0.25 spans -50 to 150.
        const QRectF rect(-width * layer.anchorX, -height * layer.anchorY, width, height);

        // Media is fetched before the painter state changes, so a failure leaves nothing half-drawn.
        QImage media;
        if (layer.kind == AnimationLayerKind::Image || layer.kind == AnimationLayerKind::Video) {
            const AnimationMediaAsset& asset = assetOf(renderer.document_, layer);
            // Checked on every frame, even for a picture already in the cache, so a replaced file
            // is noticed while the renderer stays open.
            checkMediaFile(asset);
            media = layer.kind == AnimationLayerKind::Image
                        ? renderer.picture(asset)
                        : renderer.video(layer.id, asset, control).frameAt(localUs + layer.sourceOffsetUs, control);
        }

        painter.save();
        painter.setOpacity(layer.opacity.valueAt(localUs));
        // Moved first and then rotated, so the layer turns about its anchor; the other way round
        // its position would swing about the canvas origin.
        painter.translate(layer.x.valueAt(localUs), layer.y.valueAt(localUs));
        painter.rotate(layer.rotation.valueAt(localUs));
        painter.setPen(Qt::NoPen);
        switch (layer.kind) {
        case AnimationLayerKind::Solid:
        case AnimationLayerKind::Rectangle:
            painter.fillRect(rect, colorOf(layer.rgba));
            break;
        case AnimationLayerKind::Ellipse:
            painter.setBrush(colorOf(layer.rgba));
            painter.drawEllipse(rect);
            break;
        case AnimationLayerKind::Image:
        case AnimationLayerKind::Video:
            painter.drawImage(rect, media);
            break;
        case AnimationLayerKind::Text:
            drawText(painter, layer, rect, width, height);
            break;
        // Not reached, since drawable() turns audio layers down.
        case AnimationLayerKind::Audio:
            break;
        }
        // Also drops the clip and the stretching of a text layer, which would otherwise carry over
        // to the next one.
        painter.restore();
    }
    painter.end();
    return picture;
}

} // namespace orvane

#pragma once

#include "generation/GeneratedFrames.h"
#include "model/ProjectDocument.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>
#include <QTextDocument>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

struct LampSamplingMap;

// Font family used for every character whose own family is not installed, so Chinese text
// always has glyphs.
inline constexpr char kTextFallbackFamily[] = "Noto Sans CJK SC";

// Everything the text effect dialog collects. Sizes, offsets and gaps are raster pixels, one
// per cell of the lamp sampling grid.
struct TextEffectSettings {
    QString html;                     // the editor's rich text
    QFont font;                       // each character's own format is resolved against it
    QColor background = Qt::black;
    bool vertical = false;            // characters top to bottom, columns left to right
    bool antialias = false;
    std::int32_t motion = 0;          // 0 static, 1 left, 2 right, 3 up, 4 down
    std::int32_t horizontalOffset = 0;
    std::int32_t verticalOffset = 0;
    std::int32_t pixelsPerFrame = 1;
    std::int32_t frameDurationMs = 40;
    std::int32_t frameCount = 100;
    bool loop = false;                // the text re-enters on the other side
    bool centre = false;              // the text starts centred in the raster
    std::int32_t characterGap = 0;
    std::int32_t lineGap = 0;
    std::int32_t inkThreshold = 0;    // least glyph alpha that counts as ink (at least 1)
    std::uint64_t frameCapacity = 0;  // frames the target effect may still take
};

// Settings with the raster they were laid out for and the laid-out text: ink pixels opaque in
// their colour, everything else transparent (ARGB32).
struct TextEffectRender {
    TextEffectSettings settings;
    QSize raster;
    QImage bitmap;
};

// One grapheme cluster during layout.
struct TextCluster {
    QString text;
    QFont font;
    QColor colour;
    std::int32_t x = 0; // top left in the bitmap
    std::int32_t y = 0;
    std::int32_t advance = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t ascent = 0;
};

// A document holding the source's lines and canvas with a sampling profile whose rectangle
// covers the lamps at one raster pixel per grid cell.
struct TextSamplingSource {
    ProjectDocument document;
    QSize raster;  // invalid until set
    QString error; // empty on success
};

// Parses rich text without ever loading an image or any other resource it names.
class LocalTextDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

// The text's grapheme clusters with their resolved fonts, colours and places in the bitmap
// (line breaks included, never drawn); `bitmapSize` receives the bitmap's size. Throws as
// renderTextBitmap does.
std::vector<TextCluster> layOutTextClusters(const TextEffectSettings& settings, QSize* bitmapSize = nullptr);

// Lays the text out (horizontally or vertically, per-character fonts and colours) and draws it.
// Throws std::invalid_argument with the user-facing text, or std::bad_alloc.
QImage renderTextBitmap(const TextEffectSettings& settings);

// The raster and sampling profile for text: the project's sampling area, or (when
// `useProjectSamplingArea` is false) the lamps' bounds at their own pitch.
TextSamplingSource buildTextSamplingGrid(const ProjectDocument& document, bool useProjectSamplingArea);

// Checks the settings and lays out the text; on failure nothing, with the reason in `error`.
std::optional<TextEffectRender> renderTextEffect(const TextEffectSettings& settings, QSize raster,
                                                 QString* error = nullptr);

// Frames of one full pass of the motion (1 for static text).
int textCycleFrameCount(const TextEffectRender& render);

// Raster frame `frameIndex` (RGBA8888 of the raster size). Throws std::invalid_argument for an
// index outside 0..2,000,000 or a render without a bitmap, std::bad_alloc when out of memory.
QImage renderTextFrame(const TextEffectRender& render, int frameIndex);

// The text generation job: every raster frame sampled into a lamp frame (two or more spooled to
// a temporary frame store on the map's frame cache). Failures become the record's error.
GeneratedFrames renderTextFrames(const TextEffectRender& render, const LampSamplingMap& map, int frameCount,
                                 int frameDurationMs, std::uint64_t frameCapacity, GenerationControl& control);

} // namespace orvane

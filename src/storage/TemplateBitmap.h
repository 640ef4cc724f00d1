#pragma once

// The template picture of the lamp layout and the configuration beside it that ties every lamp to
// its pixel. Reading such a configuration back is storage/TemplateMappingFile.h.

#include "model/ProjectDocument.h"
#include "model/SamplingProfile.h"
#include "model/TemplateMapping.h"

#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

// A text of the template export and import in both interface languages.
struct TemplateText {
    const char* chinese;
    const char* english;

    QString pick(bool inEnglish) const { return QString::fromUtf8(inEnglish ? english : chinese); }
};

// The export dialog's height for a width and margin: the margins surround a lamp area that keeps
// the proportion of the lamp bounds; the result lies within 1..8192.
int fitTemplateHeight(const LampBounds& bounds, int width, int margin);

// CRC-32 (IEEE 802.3) of a whole file, read in pieces of 1 MiB; nothing when the file cannot be
// opened or read. An empty file has CRC 0.
std::optional<std::uint32_t> fileCrc32(const QString& path);

// "<folder>/<complete base name>bmpconfig.json": the configuration beside a template picture.
QString templateConfigPath(const QString& bitmapPath);

// Draws the line lamps into a BMP of `size` pixels with `margin` pixels around the lamp bounds,
// writes its configuration beside it (templateConfigPath) and returns the sampling profile that
// samples through the new mapping. `bitmapPath` must end in ".bmp" (any letter case). Empty
// on failure, with the reason in *error in Chinese, or in English when `english` is set; both
// files are written durably, and a saved picture stays when its configuration cannot be written.
// Never throws.
std::optional<SamplingProfile> exportTemplateBitmap(const ProjectDocument& document, const QString& bitmapPath,
                                                    QSize size, int margin, QString* error = nullptr,
                                                    bool english = false);

// Shared with the mapping import.
// The "format" of a template configuration.
inline constexpr char kTemplateConfigFormat[] = "OrvaneTemplateMapping";
// Throws std::invalid_argument "请先布灯或导入有效的灯点图。" (or its English form) unless the
// document holds lamps on lines, every one with a LampId, and validates.
void requireTemplateLayout(const ProjectDocument& document, bool english);
// An enabled profile sampling at the lamps through `mapping` over the given design rectangle.
SamplingProfile templateSamplingProfile(double left, double top, double width, double height,
                                        std::shared_ptr<const TemplateMapping> mapping);
// The public boundary of the export and import: clears *error, runs `work` and turns what it
// throws into *error (`outOfMemory` for std::bad_alloc) and an empty result.
std::optional<SamplingProfile> templateResult(const std::function<SamplingProfile()>& work, QString* error,
                                              const QString& outOfMemory);

} // namespace orvane

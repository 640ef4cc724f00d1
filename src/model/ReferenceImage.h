#pragma once

#include "model/LayerSettings.h"

#include <QPointF>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace orvane {

class ProjectDocument;

struct ReferenceImageLoadResult {
    std::optional<DesignLayer> layer;
    QString error;
};

// Reads a PNG, JPEG or BMP file into a new (locked, half-transparent) reference layer, checking
// its size from the header before anything is decoded. Never throws for a bad file.
ReferenceImageLoadResult loadReferenceImageLayer(const QString& path, const std::vector<DesignLayer>& layers);

// Sets the layer's scale and position so the two canvas points lie `distance` units apart in the
// image's own measure, with the pixel under p1 staying where it is.
void calibrateReferenceImage(DesignLayer& layer, QPointF p1, QPointF p2, double distance);
// Edit body: calibrates the layer `layerId` of the working copy.
std::optional<std::string> tryCalibrateReferenceImage(ProjectDocument& document, const std::string& layerId,
                                                      QPointF p1, QPointF p2, double distance);

} // namespace orvane

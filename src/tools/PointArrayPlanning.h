#pragma once

// The model headers come before any Qt header (see model/LampArray.h).
#include "model/LampArray.h"
#include "model/ProjectDocument.h"

#include <QPointF>
#include <QString>

#include <cstdint>
#include <vector>

namespace orvane {

// The lamps an array repeats: copies of the line lamps whose LampId is selected, in the order of
// the document's lines and then of their points. Background lamps never join.
std::vector<LightPoint> arraySourceGroup(const ProjectDocument& document, const std::vector<std::uint64_t>& selection);

// Extents of the group's lamps, each counted with its radius; all zero for an empty group.
LampBounds arrayGroupBounds(const std::vector<LightPoint>& group);

// The array dialog's starting values: every field set, whatever the record's own defaults are.
PointArrayParameters arrayDialogDefaults(PointArrayKind kind);

// A line a path array may follow.
struct ArrayPathChoice {
    std::int32_t lineId = 0;
    QString text; // "G<id> · <name> · <n>节点"
};

// Lines of more than one lamp, none of them in the group, on an existing visible layer; in
// document order.
std::vector<ArrayPathChoice> arrayPathChoices(const ProjectDocument& document, const std::vector<LightPoint>& group);

// Fills the path nodes of `parameters` from line `lineId`: its curve flattened when it has one,
// else its lamp positions. The path is closed when the curve is or `closed` asks for it. Throws
// std::invalid_argument "所选路径已不存在。" when the line is gone, and the curve's own texts.
void setArrayPath(PointArrayParameters& parameters, const ProjectDocument& document, std::int32_t lineId,
                  bool closed);

// What the dialog shows for one set of parameters.
struct ArrayPreview {
    std::vector<QPointF> points; // every lamp of about 6000 sampled copies, the group's own included
    std::vector<QPointF> path;   // the path polyline, closed by repeating its start
    QPointF centre;
    bool showCentre = false;
    std::uint64_t placements = 0;
    std::uint64_t total = 0; // group lamps times placements
    std::uint64_t added = 0;
    QString summary;
};

// The placements of the array with the project's capacity checks and the sampled preview.
// Throws std::invalid_argument with the user-facing text.
ArrayPreview previewPointArray(const ProjectDocument& document, const std::vector<LightPoint>& group,
                               const PointArrayParameters& parameters);

} // namespace orvane

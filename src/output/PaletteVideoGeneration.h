#pragma once

#include "animation/AnimationMediaResult.h"
#include "generation/PaletteVideo.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace orvane {

class ProjectDocument;
struct GenerationControl;

// A valid palette-video recipe for the document's design: the animation canvas size (made even),
// its bounds, the effect grid and a black, red, black palette. Throws std::runtime_error.
PaletteVideoRecipe createPaletteVideoRecipe(const ProjectDocument& document);

// Turns new media files into library entries: the animation media store with an empty library,
// unless replaced (tests put a scripted one here; an empty one restores the store).
using PaletteVideoInspector = std::function<AnimationMediaResult(const QStringList& paths, GenerationControl& control)>;
PaletteVideoInspector& paletteVideoInspector();

// Encodes the recipe into a new MP4 in `mediaFolder`, writes its preset beside it (when the recipe
// keeps its parameters) and registers it: exactly one asset, named after the recipe, on success.
// Never throws; a failed or cancelled run removes what it wrote and answers no asset (and, when
// cancelled, no error).
AnimationMediaResult generatePaletteVideo(const PaletteVideoRecipe& recipe, const QString& mediaFolder,
                                          GenerationControl& control);

} // namespace orvane

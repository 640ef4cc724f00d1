#pragma once

#include "animation/AnimationMediaResult.h"
#include "model/AnimationModel.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace orvane {

struct GenerationControl;

// One library entry per picked file, in order: a file already in `library` (same canonical path)
// comes back unchanged with its identity, a new file gets a fresh one, and a new file picked twice
// yields one entry. Any failure drops every entry. Reads only the control's cancel flag. Never
// throws.
AnimationMediaResult inspectAnimationMedia(const QStringList& paths, const std::vector<AnimationMediaAsset>& library,
                                           GenerationControl& control);

// A new, empty folder under the per-user "animation-media/" folder for generated or fetched media;
// never reused or removed. Throws std::runtime_error.
QString createPersistentMediaFolder();

// Copies every asset's file into `folder` as "<id>-<file name>" (with a palette video's side file)
// and answers the assets at their new paths. Each copy appears only complete. Reports one step of
// progress per asset. Never throws.
AnimationMediaResult collectAnimationMedia(const std::vector<AnimationMediaAsset>& assets, const QString& folder,
                                           GenerationControl& control);

// The asset's file is readable and, when its size was recorded, still has that size and
// modification time.
bool animationMediaFileUnchanged(const AnimationMediaAsset& asset);

} // namespace orvane

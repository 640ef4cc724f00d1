#pragma once

#include "shell/FrameGenerators.h"

#include <memory>

namespace orvane {

// The real generator dialogs of the "生成/输出" menu: the text and media frame generation dialog
// and the directional effect dialog, each over the request's own copy of the project.
std::unique_ptr<FrameGeneratorDialog> makeFrameGeneratorDialog(FrameGeneratorRequest request);

} // namespace orvane

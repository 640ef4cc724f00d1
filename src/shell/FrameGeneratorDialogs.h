#pragma once

#include "generation/GenerationPrompts.h"
#include "shell/FrameGenerators.h"

#include <memory>

namespace orvane {

class Prompter;

// The generation dialogs' boxes through `prompter` (which must outlive the result); colour and
// font choices stay real dialogs, which the prompter does not offer.
GenerationPrompts generationPromptsFor(Prompter& prompter);

// The real generator dialogs of the "生成/输出" menu: the text and media frame generation dialog
// and the directional effect dialog, each over the request's own copy of the project.
std::unique_ptr<FrameGeneratorDialog> makeFrameGeneratorDialog(FrameGeneratorRequest request);

} // namespace orvane

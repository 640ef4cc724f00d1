#pragma once

#include "animation/AnimationEditorEnvironment.h"

#include <functional>

namespace orvane {

class Prompter;

// The animation editor's boxes, inputs and file choices answered through the prompter that
// `prompter` returns when each one is asked (the main window may hand over its own later). The
// multiple-file choice, the colour dialog and the editor's own dialogs stay real.
AnimationEditorPrompts animationEditorPromptsFor(std::function<Prompter&()> prompter);

} // namespace orvane

/*
 * Builds the animation editor's set of prompt callbacks: it starts from the widget versions and
 * replaces six of them with lambdas that forward to a Prompter. The lambdas fetch the prompter
 * when they run, so nothing is asked of it here.
 */
#include "shell/AnimationEditorPrompts.h"

#include "shell/FrameGeneratorDialogs.h"
#include "model/Prompter.h"

#include <utility>

namespace orvane {

AnimationEditorPrompts animationEditorPromptsFor(std::function<Prompter&()> prompter)
{
    // Entries not assigned below keep their widget version.
    AnimationEditorPrompts prompts = widgetAnimationEditorPrompts();
    prompts.askYesNo = [prompter](QWidget* parent, const QString& title, const QString& text) {
        return prompter().confirm(parent, title, text);
    };
    prompts.warning = [prompter](QWidget* parent, const QString& title, const QString& text) {
        prompter().warning(parent, title, text);
    };
    prompts.inputText = [prompter](QWidget* parent, const QString& title, const QString& label,
                                   const QString& initial) { return prompter().inputText(parent, title, label, initial); };
    prompts.openFileName = [prompter](QWidget* parent, const QString& caption) {
        return prompter().openFileName(parent, caption, QString(), QString());
    };
    prompts.existingDirectory = [prompter](QWidget* parent, const QString& caption) {
        return prompter().existingDirectory(parent, caption, QString());
    };
    // The inner set is made for the prompter current when it is requested.
    prompts.paletteDialogPrompts = [prompter] { return generationPromptsFor(prompter()); };
    return prompts;
}

} // namespace orvane

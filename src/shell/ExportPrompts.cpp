/*
 * Builds the set of callbacks through which the controller export shows its boxes, each forwarding
 * to one shared `Prompter`. The callbacks hold a reference to it, not a copy, so they can be
 * copied around and still reach the same object.
 */
#include "shell/ExportPrompts.h"

#include "model/Prompter.h"

namespace orvane {

ControllerExportPrompts controllerExportPrompts(Prompter& prompter)
{
    ControllerExportPrompts prompts;
    prompts.warning = [&prompter](QWidget* parent, const QString& title, const QString& text) {
        prompter.warning(parent, title, text);
    };
    prompts.information = [&prompter](QWidget* parent, const QString& title, const QString& text) {
        prompter.information(parent, title, text);
    };
    prompts.askYesNo = [&prompter](QWidget* parent, const QString& title, const QString& text) {
        return prompter.confirm(parent, title, text);
    };
    prompts.askYesOrCancel = [&prompter](QWidget* parent, const QString& title, const QString& text) {
        const MessageRequest request{PromptIcon::Question, title, text, {}, PromptButton::Yes | PromptButton::Cancel,
                                     PromptButton::Cancel, {}};
        // Any answer other than Yes, closing the box included if that reports another button,
        // comes back as false.
        return prompter.message(parent, request) == PromptButton::Yes;
    };
    prompts.chooseFolder = [&prompter](QWidget* parent, const QString& title, const QString& start) {
        return prompter.existingDirectory(parent, title, start);
    };
    return prompts;
}

} // namespace orvane

/*
 * Runs the frame generator dialogs behind the common `FrameGeneratorDialog` interface.
 * `makeFrameGeneratorDialog` picks a wrapper by the request's kind and moves the whole request
 * into it; the real dialog is built only in `run()`, lives for that one modal call and reads the
 * wrapper's document. Accepted frames are moved out before the dialog is destroyed, and colours
 * shown meanwhile pass through `canvasPreview`.
 */
#include "shell/FrameGeneratorDialogs.h"

#include "generation/DirectionalEffectDialog.h"
#include "generation/FrameGenerationDialog.h"
#include "shell/WidgetPrompter.h"

#include <utility>

namespace orvane {

namespace {

// Hands colours to the main window's canvas preview.
std::function<void(const std::vector<Color>&)> canvasPreview(const FrameGeneratorRequest& request)
{
    // Wrapping an empty function would give a callback that looks set but throws
    // `std::bad_function_call` when called.
    if (!request.preview)
        return {};
    return [preview = request.preview](const std::vector<Color>& colors) {
        preview(std::make_shared<const ColorList>(colors));
    };
}

class DirectionalGenerator final : public FrameGeneratorDialog {
public:
    explicit DirectionalGenerator(FrameGeneratorRequest request) : request_(std::move(request)) {}

    std::optional<GeneratedEffectFrames> run() override
    {
        // Declared before the dialog so that it is destroyed after it. It stands in only when the
        // request brings no prompter.
        WidgetPrompter ownPrompter;
        DirectionalEffectDialog dialog(request_.document, request_.effectIndex,
                                       request_.prompter ? *request_.prompter : ownPrompter, request_.parent);
        dialog.setPreviewCallback(canvasPreview(request_));
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        GeneratedEffectFrames generated;
        generated.frames = dialog.takeGeneratedFrames();
        // Accepting without any frames counts as no result, the same as cancelling.
        if (generated.frames.empty())
            return std::nullopt;
        return generated;
    }

private:
    FrameGeneratorRequest request_; // owns the document the dialog reads
};

class FrameGenerationRun final : public FrameGeneratorDialog {
public:
    FrameGenerationRun(FrameGenerationDialog::Kind kind, FrameGeneratorRequest request)
        : kind_(kind), request_(std::move(request))
    {
    }

    std::optional<GeneratedEffectFrames> run() override
    {
        WidgetPrompter ownPrompter;
        FrameGenerationDialog dialog(kind_, request_.document, request_.prompter ? *request_.prompter : ownPrompter,
                                     request_.parent, request_.effectIndex, request_.pickCloudVideo);
        dialog.setLampPreview(canvasPreview(request_));
        // Acceptance alone is not enough: the result is dereferenced below, so it has to be there.
        if (dialog.exec() != QDialog::Accepted || !dialog.result())
            return std::nullopt;
        GeneratedEffectFrames generated;
        generated.frames = std::move(dialog.result()->frames);
        generated.effectName = dialog.frameLabelText();
        return generated;
    }

private:
    FrameGenerationDialog::Kind kind_;
    FrameGeneratorRequest request_; // owns the document the dialog reads
};

} // namespace

std::unique_ptr<FrameGeneratorDialog> makeFrameGeneratorDialog(FrameGeneratorRequest request)
{
    // `kind` is read before the request is moved from, and each case moves it just once because it
    // returns at once.
    switch (request.kind) {
    case FrameGeneratorKind::Directional:
        return std::make_unique<DirectionalGenerator>(std::move(request));
    case FrameGeneratorKind::Text:
        return std::make_unique<FrameGenerationRun>(FrameGenerationDialog::Text, std::move(request));
    case FrameGeneratorKind::Media:
        return std::make_unique<FrameGenerationRun>(FrameGenerationDialog::Media, std::move(request));
    }
    // Reached only when `kind` holds a value outside the three enumerators.
    return nullptr;
}

} // namespace orvane

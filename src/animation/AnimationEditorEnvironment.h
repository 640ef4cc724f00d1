#pragma once

#include "animation/AnimationAudioController.h"
#include "animation/AnimationMediaResult.h"
#include "animation/AnimationMediaStore.h"
#include "generation/FrameJob.h"
#include "generation/GenerationPrompts.h"
#include "generation/PaletteVideo.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace orvane {

class ProjectDocument;
struct GenerationControl;

// The boxes, inputs and choosers of the animation editor, so the workbench can route them through
// its prompter and tests can answer them. Every text is shown as plain text.
struct AnimationEditorPrompts {
    // Yes and No, No preselected; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> askYesNo;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    // The text entered, or nothing when the user cancels.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label,
                                         const QString& initial)>
        inputText;
    // Existing files; empty when the user cancels.
    std::function<QStringList(QWidget* parent, const QString& caption, const QString& filter)> openFileNames;
    std::function<QString(QWidget* parent, const QString& caption)> openFileName;
    std::function<QString(QWidget* parent, const QString& caption)> existingDirectory;
    // A valid colour (alpha offered), or nothing when the user cancels.
    std::function<std::optional<QColor>(QWidget* parent, const QColor& initial, const QString& title)> chooseColor;
    // Runs one of the editor's own modal dialogs (capture settings, palette video) and answers its
    // result code.
    std::function<int(QDialog& dialog)> runDialog;
    // The prompts the palette dialog asks through, fetched when it opens.
    std::function<GenerationPrompts()> paletteDialogPrompts;
};

// Real modal dialogs for every prompt.
AnimationEditorPrompts widgetAnimationEditorPrompts();

// What the screen recording panel tells the editor that hosts it.
struct AnimationRecordingEvents {
    std::function<void(const QImage& picture)> previewReady;
    std::function<void(const QString& path)> saved;
    std::function<void(bool active)> recordingChanged;
    std::function<void()> closeRequested;
};

// The parts of the editor that the subsystems beside it provide; the workbench fills them. An empty
// entry leaves that part out: the editor answers its button with the fallback text.
struct AnimationEditorEnvironment {
    AnimationEditorPrompts prompts = widgetAnimationEditorPrompts();
    // Runs a frame job behind its modal progress window (the capture).
    std::function<std::shared_ptr<GeneratedFrames>(QWidget* parent, const QString& title, int total,
                                                   const FrameJob& job)>
        runFrameJob = orvane::runFrameJob;
    // The screen recording panel, made with the editor as parent and feeding `events`.
    std::function<QWidget*(QWidget* parent, AnimationRecordingEvents events)> makeRecordingPanel;
    // The modal MP4 export of one composition; it may store a new audio sample rate.
    std::function<void(QWidget* parent, const ProjectDocument& document, const std::string& compositionId,
                       bool english)>
        exportAnimation;
    // The media store: library entries for picked files (a file already in `library` answers with
    // its entry), and copies of the library's files in a folder with the assets at their new paths.
    // Both run on a worker thread and report failures in the result.
    std::function<AnimationMediaResult(const QStringList& paths, const std::vector<AnimationMediaAsset>& library,
                                       GenerationControl& control)>
        inspectMedia = inspectAnimationMedia;
    std::function<AnimationMediaResult(const std::vector<AnimationMediaAsset>& assets, const QString& folder,
                                       GenerationControl& control)>
        collectMedia = collectAnimationMedia;
    // A new lasting folder for generated media; throws std::exception texts.
    std::function<QString()> createMediaFolder = createPersistentMediaFolder;
    // The players of the sound preview; empty for the program's media player.
    AnimationAudioPlayerFactory makeAudioPlayer;
    // A palette-video recipe for the design's lamp grid; throws std::exception texts.
    std::function<PaletteVideoRecipe(const ProjectDocument& document)> createPaletteVideoRecipe;
    // Renders a palette video into the folder and registers it; runs on a worker thread.
    std::function<AnimationMediaResult(const PaletteVideoRecipe& recipe, const QString& folder,
                                       GenerationControl& control)>
        generatePaletteVideo;
};

// The text shown for a part that is not in the program.
inline constexpr const char* kAnimationNotAvailableText = "此功能尚未完成迁移。";

} // namespace orvane
